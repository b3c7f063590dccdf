#include "node/background_loops.hpp"

#include "updater/updater_state.hpp"

namespace tolvex::node {

void start_background_loops(const StartModes& modes, const std::shared_ptr<NodeState>& state,
                            const boost::asio::any_io_executor& executor) {
  if (modes.self_test) return;
  if (!modes.seed) {
    updater::spawn_updater(state->updater, executor);
    // heartbeat_task and job_poll_task join here with the mesh client.
  }
  // evolution_task joins here (normal and seed nodes) with the evolution loop.
}

}  // namespace tolvex::node
