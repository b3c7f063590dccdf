// Recording a finished or refused job in the node's history and counters;
// see scheduler/job_history.hpp for the rules. Takes the job history lock:
// a caller holding the policy lock takes it first.
#pragma once

#include "common/records.hpp"

namespace tolvex::node {

struct NodeState;

// Counts the record, puts it at the front of state.job_history (at most 100)
// and rewrites <data dir>/job_history.json. Cannot fail: a write error is
// dropped and the next record's write brings the file up to date. Throws
// nothing, even with no memory left (the record is then lost), so that it can
// follow a settlement that stands.
void record_executed_job(NodeState& state, common::ExecutedJobRecord record);

}  // namespace tolvex::node
