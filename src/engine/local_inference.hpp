// run_local_inference: the engine's one entry for answering a request on this
// machine. Every compute road calls it (the peer-to-peer compute route, the
// reasoning-tree branches, the mesh job's local leg, the worker job cycle).
//
// Contract for callers:
//   - Arguments: the node's EngineState, the prompt exactly as received (not
//     trimmed), and the request's InferenceSettings (start from
//     default_request_settings()); both are borrowed and must outlive the call.
//   - Result: the answer text and a token count (what the caller prices), or
//     an error text that the caller reports unchanged after its own prefix.
//     Among the errors: kModelNotFound with the models directory, the model
//     load errors, "Prompt too long: {} tokens exceed the context of {} tokens".
//     An answer that links a generated image contains "/api/images/".
//   - The routing, in this order: the model files are scanned (metadata only);
//     an image request (extract_image_subject) is rendered whether or not a
//     model is there; an arithmetic prompt is answered at once with
//     max(bytes / 3, 4) tokens; with no model file the "not found" error;
//     otherwise the language model answers with the chosen file.
//   - Concurrency: any number of calls may run at once from any executor; the
//     model runs one generation at a time (callers queue on the model slot, in
//     arrival order) and all CPU work runs on the engine's compute threads, so
//     the caller's thread is never blocked. The call takes none of the node
//     state's locks.
//   - Nothing is cached between calls except the loaded model.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "engine/engine_state.hpp"
#include "engine/request_settings.hpp"

namespace tolvex::engine {

inline constexpr char kModelNotFound[] =
    "Local neural model weights (Llama-3.2-1B-Tolvex.gguf) not found in {}. Wait for P2P mesh download to complete "
    "or place the GGUF file in the models directory.";

// Smallest size of a usable model file (a file of exactly 50,000,000 bytes is not one).
inline constexpr std::uintmax_t kMinModelFileBytes = 50000001;

// True when some path of `list` equals `path` component by component
// (doubled separators and inner "." components make no difference).
bool paths_contain(const std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// The directories scanned for model files, in order: `models_dir` (always),
// "./tolvex_data/models" and "../tolvex_data/models" when they exist and are
// not already listed, then %LOCALAPPDATA%/Tolvex/tolvex_data/models likewise.
std::vector<std::filesystem::path> model_search_dirs(const std::filesystem::path& models_dir,
                                                     const common::EnvLookup& env);

// Files of those directories, in directory-listing order, whose extension is
// exactly "gguf" or "safetensors" and whose size (following links) is at least
// kMinModelFileBytes. Unreadable directories and entries are skipped.
std::vector<std::filesystem::path> find_model_files(const std::vector<std::filesystem::path>& dirs);

// The language model among the found files: "Llama-3.2-1B-Tolvex.gguf" when
// one is there, else the first that is not the diffusion weights
// ("stable-diffusion-v1-5.gguf"); nothing when no file qualifies.
std::optional<std::filesystem::path> choose_model_file(const std::vector<std::filesystem::path>& files);

boost::asio::awaitable<InferenceResult> run_local_inference(EngineState& engine, std::string prompt,
                                                            const InferenceSettings& settings);

}  // namespace tolvex::engine
