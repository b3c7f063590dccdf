/*
 * Formats history timestamps and records each executed job. Recording counts the job, puts it at
 * the front of the shared history under its lock and rewrites job_history.json from the whole
 * list.
 */
#include "scheduler/job_history.hpp"

#include <new>

#include "common/file_io.hpp"
#include "common/json_codec.hpp"

namespace tolvex::scheduler {

std::string history_time(common::UtcTime t) {
  std::string text = common::rfc3339(t);
  // A trailing 'Z' becomes the offset form, so "T12:00:00Z" turns into "T12:00:00+00:00".
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string job_history_text(const std::vector<common::ExecutedJobRecord>& records) {
  return json::to_text(records, true);
}

void record_executed_job(const JobHistoryTarget& target, common::ExecutedJobRecord record) {
  (record.status == "COMPLETED" ? target.completed_jobs : target.failed_jobs).fetch_add(1, std::memory_order_relaxed);
  auto history = target.history.lock();
  try {
    history->insert(history->begin(), std::move(record));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (history->size() > kJobHistoryLimit) history->resize(kJobHistoryLimit);
  try {
    history->reserve(kJobHistoryLimit + 1);  // the next record goes in without asking the heap
    (void)common::write_file_atomic(target.file, job_history_text(*history));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tolvex::scheduler
