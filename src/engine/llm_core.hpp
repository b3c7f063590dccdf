// The local language model: the model slot that caches the loaded model and
// tokenizer, their one-time load (with the tokenizer search and download), and
// llm_core, which answers one text prompt with them.
//
// Concurrency: the slot's coroutine mutex is held for the load, and again for
// the prompt assembly, the grounding look-up and the whole generation, so one
// request at a time uses the model and its key/value cache; others wait their
// turn (first come, first served) without blocking any thread. The load and
// the generation run on the engine's compute threads and are awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/async_mutex.hpp"
#include "engine/engine_state.hpp"
#include "engine/request_settings.hpp"
#include "llm/model.hpp"
#include "llm/tokenizer.hpp"

namespace tolvex::engine {

struct LoadedLlm {
  llm::Model model;
  llm::Tokenizer tokenizer;
};

// Empty until the first successful load, then kept for the life of the
// process (a later call naming another model file still uses this one).
struct ModelSlot {
  AsyncMutex mutex;
  std::optional<LoadedLlm> llm;  // read and changed only while `mutex` is held
};

inline constexpr char kTokenizerFileName[] = "tokenizer.json";
inline constexpr char kTokenizerHubPath[] = "/unsloth/Llama-3.2-1B-Instruct/resolve/main/tokenizer.json";

// The file name of `model_path`, or "Llama-3.2-1B-Tolvex.gguf" when it has none
// or it is not UTF-8.
std::string model_label(const std::filesystem::path& model_path);

// Fills the slot when it is empty. The tokenizer is models_dir/tokenizer.json;
// one there that does not load is renamed aside (common::set_aside:
// ".invalid-<unix seconds>", never over one set aside before), with a warning
// on standard error that gives its load error, which is also the error of a
// load that then finds nothing in its place. Missing, it is copied from beside the model file (and loaded from there), or
// from beside the program, or downloaded from the model hub (to a temporary
// name, renamed into place only when curl succeeded and the file loads).
// Errors: "Failed to load tokenizer from {}: {}", "Failed to open model file
// {}: {}", "Failed to read GGUF header from {}: {}", "Failed to initialize
// QLlama model weights: {}". A failed load leaves the slot empty.
boost::asio::awaitable<std::expected<void, EngineError>> ensure_llm_loaded(EngineState& engine,
                                                                          std::filesystem::path model_path);

// The answer of the local model to `prompt` (trimmed here) with the request's
// history, grounding (when web_search) and generation settings: the framed
// text and its token count, or an error text. `settings` must outlive the call.
boost::asio::awaitable<InferenceResult> llm_core(EngineState& engine, std::filesystem::path model_path,
                                                 std::string prompt, const InferenceSettings& settings);

}  // namespace tolvex::engine
