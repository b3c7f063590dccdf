#include "scheduler/job_history.hpp"

#include "common/file_io.hpp"
#include "common/json_codec.hpp"

namespace tolvex::scheduler {

std::string history_time(common::UtcTime t) {
  std::string text = common::rfc3339(t);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string job_history_text(const std::vector<common::ExecutedJobRecord>& records) {
  return json::to_text(records, true);
}

void record_executed_job(const JobHistoryTarget& target, common::ExecutedJobRecord record) {
  (record.status == "COMPLETED" ? target.completed_jobs : target.failed_jobs).fetch_add(1, std::memory_order_relaxed);
  auto history = target.history.lock();
  history->insert(history->begin(), std::move(record));
  if (history->size() > kJobHistoryLimit) history->resize(kJobHistoryLimit);
  (void)common::write_file_atomic(target.file, job_history_text(*history));
}

}  // namespace tolvex::scheduler
