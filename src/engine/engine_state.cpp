/*
 * Builds the engine's shared state and keeps its model status record. engine_state_init creates
 * the models directory and seeds the guarded status, then adds the model slot, compute pool and
 * image store. It starts the model-sync coroutine when enabled. The status functions either copy
 * the record or change it inside one locked callback, so no reader sees a half-updated record.
 */
#include "engine/engine_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <system_error>

#include "common/deployment.hpp"
#include "engine/image_store.hpp"
#include "engine/llm_core.hpp"
#include "engine/model_sync.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

EngineOptions EngineOptions::defaults() {
  EngineOptions o;
  o.model_hub_host = deployment::kModelHubHost;
  o.dictionary_host = deployment::kDictionaryHost;
  o.encyclopedia_host = deployment::kEncyclopediaHost;
  return o;
}

std::shared_ptr<EngineState> engine_state_init(fs::path models_dir, const boost::asio::any_io_executor& executor,
                                               EngineOptions options, std::shared_ptr<common::ThreadPool> compute) {
  std::error_code ec;
  // The error_code overload keeps a failure from throwing; it is ignored here.
  fs::create_directories(models_dir, ec);
  auto state = std::make_shared<EngineState>();
  // The initial status is read from `models_dir` before the path is moved into the state below.
  state->status =
      std::make_shared<common::Guarded<ModelSyncStatus>>(initial_model_status(models_dir, common::utc_now()));
  state->models_dir = std::move(models_dir);
  state->llm = std::make_shared<ModelSlot>();
  state->compute = std::move(compute);
  // Reads options.image_budget_bytes before `options` is moved on the next line; swapping these
  // two lines would size the store from a moved-from value.
  state->images = std::make_shared<ImageStore>(state->models_dir / "generated_images", options.image_budget_bytes);
  state->options = std::move(options);
  if (state->options.sync.enabled) boost::asio::co_spawn(executor, model_sync_task(state), boost::asio::detached);
  return state;
}

fs::path llm_model_path(const EngineState& engine) { return engine.models_dir / kModelFileName; }
fs::path diffusion_model_path(const EngineState& engine) { return engine.models_dir / kDiffusionFileName; }

ModelSyncStatus model_status_snapshot(EngineState& engine) { return engine.status->copy(); }

ModelSyncStatus refresh_model_status(EngineState& engine) {
  // The fingerprint, the adapter read and the stamp all happen inside one lock, so the returned
  // copy matches a single update.
  return engine.status->with([&](ModelSyncStatus& s) {
    s.base_model_hash = file_fingerprint(llm_model_path(engine));
    // Without a usable adapter the previous delta hash and epoch are kept unchanged.
    if (auto delta = load_lora_delta(engine.models_dir)) {
      s.current_epoch = std::max<std::uint64_t>(delta->epoch, 1);
      s.lora_delta_hash = delta->delta_hash;
    }
    s.last_updated = common::utc_now();
    return s;
  });
}

// Unlike refresh_model_status, the epoch is stored as given, 0 included.
void set_lora_status(EngineState& engine, std::string delta_hash, std::uint64_t epoch) {
  engine.status->with([&](ModelSyncStatus& s) {
    s.lora_delta_hash = std::move(delta_hash);
    s.current_epoch = epoch;
    s.last_updated = common::utc_now();
  });
}

}  // namespace tolvex::engine
