// The inference engine's share of the node state: the models directory, the
// one ModelSyncStatus that the model routes and the node status report, the
// slot that caches the loaded language model, and the threads that run the
// engine's CPU work.
//
// Built once by engine_state_init and shared for the life of the process; its
// handles never change. Locks: `status` is a short synchronous lock (copy or
// change the record, release; no other lock and no co_await while held); the
// model slot (llm_core.hpp) has its own coroutine mutex, held across a whole
// load or generation. The two are never held together.
//
// engine_state_init also starts the model-sync task (model_sync.hpp), which
// moves the status through its download and seeding states.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/guarded.hpp"
#include "engine/model_status.hpp"
#include "seed/seed_roads.hpp"

namespace tolvex::common {
class ThreadPool;
}
namespace tolvex::llm {
class Model;
}

namespace tolvex::engine {

struct ModelSlot;   // llm_core.hpp
class TokenModel;   // generation.hpp
class ImageStore;   // image_store.hpp

// Where the model-sync task finds the seed and how long each step may take
// (the seed roads' model_manifest and model_chunk rows). The node enables it
// with its job seed host and TOLVEX_SEED_PORT's port (the node port unless
// set); tests point them at loopback and shorten the waits.
struct ModelSyncOptions {
  bool enabled = false;
  std::string seed_host;
  std::uint16_t seed_port = seed::kNodePort;
  std::chrono::milliseconds tick{800};
  std::chrono::milliseconds waiting_pause{3000};  // after no source gave a manifest
  std::chrono::milliseconds manifest_connect = seed::kSeedRoads.model_manifest.limits.connect_timeout;
  std::chrono::milliseconds manifest_reply = seed::kSeedRoads.model_manifest.limits.reply_timeout;
  std::chrono::milliseconds chunk_connect = seed::kSeedRoads.model_chunk.limits.connect_timeout;
  std::chrono::milliseconds chunk_reply = seed::kSeedRoads.model_chunk.limits.reply_timeout;
  std::chrono::milliseconds curl_manifest{8000};
  std::chrono::milliseconds curl_chunk{30000};
  // Chunks fetched side by side: at most this many are held at once, each up
  // to chunk_size + 64 KiB (4 x 2 MiB chunks: about 8.3 MiB).
  std::size_t chunks_in_flight = 4;
};

// Where the engine's outside look-ups go and how long it waits for them.
// Defaults: the deployment's hosts; tests point them at loopback stand-ins.
struct EngineOptions {
  std::string model_hub_host;     // tokenizer download
  std::string dictionary_host;    // grounding: single words
  std::string encyclopedia_host;  // grounding: search and page summary
  std::chrono::milliseconds lookup_timeout{6000};
  // The tokenizer download holds the model slot: it must end.
  std::chrono::milliseconds tokenizer_download_timeout{300000};
  // Directory searched for a tokenizer.json shipped beside the program; empty:
  // the directory of /proc/self/exe.
  std::filesystem::path executable_dir;
  // Threads that run loads, generations and rasters (each fans its tensor work
  // out over the llm compute pool).
  unsigned compute_threads = 2;
  // What the generated-images directory may hold before its oldest pictures
  // are removed (image_store.hpp); 1 GiB.
  std::uint64_t image_budget_bytes = std::uint64_t{1} << 30;
  ModelSyncOptions sync;
  // What the generation loop drives instead of the loaded model itself, when
  // set: benchmarks and tests wrap the model to time or observe its calls.
  std::function<std::unique_ptr<TokenModel>(llm::Model&)> wrap_model;

  static EngineOptions defaults();
};

struct EngineState {
  std::filesystem::path models_dir;
  EngineOptions options;
  std::shared_ptr<common::Guarded<ModelSyncStatus>> status;
  std::shared_ptr<ModelSlot> llm;
  // CPU-heavy work runs here and is awaited, never on the HTTP I/O threads
  // (made at start with the node state). Null only in an engine built alone
  // (tests): the work then runs on the caller's executor.
  std::shared_ptr<common::ThreadPool> compute;
  // True while the diffusion weights download runs (at most one at a time).
  std::shared_ptr<std::atomic<bool>> diffusion_downloading = std::make_shared<std::atomic<bool>>(false);
  // The size budget of the generated-images directory; every writer of that
  // directory reports its files here.
  std::shared_ptr<ImageStore> images;
};

// Creates `models_dir` (with parents; a failure is ignored), builds the state
// with the initial model status and the `compute` threads (options.compute_threads
// of them, made by the caller at start) and starts the model-sync task on
// `executor` (unless options.sync.enabled is false). Never fails.
std::shared_ptr<EngineState> engine_state_init(std::filesystem::path models_dir,
                                               const boost::asio::any_io_executor& executor,
                                               EngineOptions options = EngineOptions::defaults(),
                                               std::shared_ptr<common::ThreadPool> compute = nullptr);

std::filesystem::path llm_model_path(const EngineState& engine);        // models_dir/Llama-3.2-1B-Tolvex.gguf
std::filesystem::path diffusion_model_path(const EngineState& engine);  // models_dir/stable-diffusion-v1-5.gguf

// A copy of the status.
ModelSyncStatus model_status_snapshot(EngineState& engine);

// Recomputes base_model_hash from the model file and, when an adapter file is
// usable, lora_delta_hash and current_epoch (0 shows as 1); stamps
// last_updated; returns a copy. Reads up to 64 KiB of the model file and the
// adapter files under the status lock.
ModelSyncStatus refresh_model_status(EngineState& engine);

// Records a new adapter state (epoch exactly as given) and stamps last_updated.
void set_lora_status(EngineState& engine, std::string delta_hash, std::uint64_t epoch);

}  // namespace tolvex::engine
