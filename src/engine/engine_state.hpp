// The inference engine's state as the node holds it: the models directory
// (model-sync status and the loaded-model cache join it with the engine).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

namespace tolvex::engine {

struct EngineState {
  std::filesystem::path models_dir;
};

// Builds the engine state for `models_dir` and starts the model-sync task on
// `executor` (detached, in every mode). Never fails.
std::shared_ptr<EngineState> engine_state_init(std::filesystem::path models_dir,
                                               const boost::asio::any_io_executor& executor);

}  // namespace tolvex::engine
