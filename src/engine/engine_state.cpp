#include "engine/engine_state.hpp"

namespace tolvex::engine {

std::shared_ptr<EngineState> engine_state_init(std::filesystem::path models_dir,
                                               const boost::asio::any_io_executor& executor) {
  (void)executor;  // the model-sync task is not there yet
  auto state = std::make_shared<EngineState>();
  state->models_dir = std::move(models_dir);
  return state;
}

}  // namespace tolvex::engine
