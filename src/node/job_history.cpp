/*
 * Passes the node's history, counters and history file path to the scheduler's recorder, and
 * swallows std::bad_alloc so recording never throws.
 */
#include "node/job_history.hpp"

#include <new>

#include "node/node_state.hpp"
#include "scheduler/job_history.hpp"

namespace tolvex::node {

void record_executed_job(NodeState& state, common::ExecutedJobRecord record) {
  try {
    scheduler::record_executed_job(
        {*state.job_history, state.completed_jobs, state.failed_jobs, state.data_dir / "job_history.json"},
        std::move(record));
  } catch (const std::bad_alloc&) {
    // No memory even for the file's name.
  }
}

}  // namespace tolvex::node
