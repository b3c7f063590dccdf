/*
 * Each call makes new locks, so schedulers built separately share no state; only copies of one
 * scheduler share it.
 */
#include "scheduler/node_scheduler.hpp"

namespace tolvex::scheduler {

NodeScheduler new_node_scheduler(std::string node_id) {
  return NodeScheduler{std::move(node_id), std::make_shared<SharedRwValue<NodeRunState>>(kIdle),
                       std::make_shared<SharedRwValue<float>>(100.0f)};
}

}  // namespace tolvex::scheduler
