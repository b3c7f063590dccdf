#include "node/job_history.hpp"

#include "node/node_state.hpp"
#include "scheduler/job_history.hpp"

namespace tolvex::node {

void record_executed_job(NodeState& state, common::ExecutedJobRecord record) {
  scheduler::record_executed_job(
      {*state.job_history, state.completed_jobs, state.failed_jobs, state.data_dir / "job_history.json"},
      std::move(record));
}

}  // namespace tolvex::node
