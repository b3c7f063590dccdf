// The node's job history: newest first, at most 100 records, written whole to
// job_history.json after every change. record_executed_job is its only
// writer; it also keeps the completed/failed counters the telemetry reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "common/records.hpp"

namespace tolvex::scheduler {

inline constexpr std::size_t kJobHistoryLimit = 100;

// What recording touches of the node state. The file is written under the
// history lock, so a caller holding another lock (the policy lock on a policy
// rejection) takes that one first.
struct JobHistoryTarget {
  common::Guarded<std::vector<common::ExecutedJobRecord>>& history;
  std::atomic<std::uint64_t>& completed_jobs;
  std::atomic<std::uint64_t>& failed_jobs;
  std::filesystem::path file;  // <data dir>/job_history.json
};

// The "time" of a history record, whoever writes it: RFC 3339 with the offset
// written "+00:00" and the fewest fraction digits (none, 3, 6 or 9) that are exact.
std::string history_time(common::UtcTime t);

// The file text: a two-space pretty JSON array ("[]" when empty), keys in
// record order, no line feed at the end.
std::string job_history_text(const std::vector<common::ExecutedJobRecord>& records);

// Counts the record (status exactly "COMPLETED" is completed, anything else
// failed), inserts it at the front, keeps the 100 newest and replaces the file
// by rename. A failed write is dropped: the record stays in memory and
// counted, and the next successful write brings the file up to date. Throws
// nothing, so that it can follow a settlement that stands: the history keeps
// room for the next record once it has one, a write that finds no memory is
// dropped as a failed one is, and a record that finds no room is only counted.
void record_executed_job(const JobHistoryTarget& target, common::ExecutedJobRecord record);

}  // namespace tolvex::scheduler
