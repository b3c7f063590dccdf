/*
 * Checks record_executed_job, which adds a record to a shared in-memory list, bumps the completed
 * or failed counter and rewrites the history file from the list. The list keeps at most 100
 * records, newest first, and the file is written as indented JSON equal to the list. A failed or
 * impossible write still keeps the record and counters, and the next successful write carries
 * every record.
 */
#include "scheduler/job_history.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::scheduler {
namespace {

namespace fs = std::filesystem;

struct HistoryFixture : ::testing::Test {
  tolvex::testing::TempDir scratch;
  fs::path dir = scratch.path;
  common::Guarded<std::vector<common::ExecutedJobRecord>> history;
  std::atomic<std::uint64_t> completed{0}, failed{0};

  // Restores full owner permissions on the scratch directory before the fixture's members, scratch
  // included, are destroyed.
  void TearDown() override { fs::permissions(dir, fs::perms::owner_all); }
  JobHistoryTarget target() { return {history, completed, failed, dir / "job_history.json"}; }
  // A missing file reads as '<missing>', so a skipped write shows up as a text mismatch.
  std::string file_text() { return common::read_file(dir / "job_history.json").value_or("<missing>"); }
  static common::ExecutedJobRecord job(std::string id, std::string status = "COMPLETED", double reward = 0.5) {
    return {std::move(id), "AI Inference (Confidential User Query)", "12ms", reward, std::move(status),
            "2026-12-14T15:00:00+00:00"};
  }
};

TEST_F(HistoryFixture, OneRecordIsWrittenInTheExactFileLayout) {
  record_executed_job(target(), job("job-1", "COMPLETED", 0.0));
  // Two-space indentation, no trailing newline, and a zero reward written as 0.0.
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"id\": \"job-1\",\n"
            "    \"type\": \"AI Inference (Confidential User Query)\",\n"
            "    \"duration\": \"12ms\",\n"
            "    \"reward\": 0.0,\n"
            "    \"status\": \"COMPLETED\",\n"
            "    \"time\": \"2026-12-14T15:00:00+00:00\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(completed.load(), 1u);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(job_history_text({}), "[]");
}

TEST_F(HistoryFixture, OnlyExactCompletedCountsAsCompleted) {
  const struct {
    const char* status;
    bool completed;
  } cases[] = {{"COMPLETED", true}, {"completed", false}, {"COMPLETED ", false}, {"FAILED", false}, {"", false}};
  std::uint64_t want_completed = 0, want_failed = 0;
  for (const auto& c : cases) {
    // Only the exact string COMPLETED counts as completed; lower case, a trailing space, FAILED
    // and the empty string all count as failed.
    record_executed_job(target(), job("j", c.status));
    (c.completed ? want_completed : want_failed) += 1;
    EXPECT_EQ(completed.load(), want_completed) << '"' << c.status << '"';
    EXPECT_EQ(failed.load(), want_failed) << '"' << c.status << '"';
  }
}

TEST_F(HistoryFixture, TheHundredAndFirstRecordPushesTheOldestOut) {
  // Rewards are i times 0.25, so job-101 carries 25.25. job-1 is dropped and job-2 is the oldest
  // record kept.
  for (int i = 1; i <= 101; ++i) record_executed_job(target(), job("job-" + std::to_string(i), "COMPLETED", i * 0.25));
  EXPECT_EQ(completed.load(), 101u);
  auto in_file = json::from_text<std::vector<common::ExecutedJobRecord>>(file_text());
  ASSERT_TRUE(in_file);
  ASSERT_EQ(in_file->size(), 100u);
  EXPECT_EQ(in_file->front().id, "job-101");
  EXPECT_EQ(in_file->front().reward, 25.25);
  EXPECT_EQ(in_file->back().id, "job-2");
  EXPECT_EQ(*in_file, *history.lock());
}

TEST_F(HistoryFixture, AFailedWriteKeepsTheRecordAndTheNextWriteCatchesUp) {
  // A plain file where the data directory should be fails the write even for root.
  const fs::path data = dir / "data";
  ASSERT_TRUE(common::write_file_atomic(data, "not a directory"));
  JobHistoryTarget t{history, completed, failed, data / "job_history.json"};
  // The write fails, but the record is kept and counted.
  record_executed_job(t, job("job-1", "FAILED", 0.0));
  EXPECT_EQ(history.lock()->size(), 1u);
  EXPECT_EQ(failed.load(), 1u);

  // Once the directory exists, the next write holds both records, newest first, and the directory
  // holds only the history file.
  fs::remove(data);
  fs::create_directory(data);
  record_executed_job(t, job("job-2"));
  auto in_file = json::from_text<std::vector<common::ExecutedJobRecord>>(
      common::read_file(data / "job_history.json").value_or(""));
  ASSERT_TRUE(in_file);
  ASSERT_EQ(in_file->size(), 2u);
  EXPECT_EQ((*in_file)[0].id, "job-2");
  EXPECT_EQ((*in_file)[1].id, "job-1");
  // No temporary file is left beside the history.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST_F(HistoryFixture, AMissingDataDirectoryIsNoError) {
  // The data directory does not exist, yet the record is still kept and counted.
  JobHistoryTarget t{history, completed, failed, dir / "gone" / "job_history.json"};
  record_executed_job(t, job("job-1"));
  EXPECT_EQ(history.lock()->size(), 1u);
  EXPECT_EQ(completed.load(), 1u);
}

TEST_F(HistoryFixture, ConcurrentWritersLeaveTheFileEqualToTheList) {
  std::vector<std::thread> writers;
  // Four threads write 30 records each. i % 3 makes 10 of each thread's records FAILED, so 80 are
  // completed and 40 failed.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < 30; ++i)
        record_executed_job(target(), job(fmt::format("job-{}-{}", t, i), i % 3 ? "COMPLETED" : "FAILED"));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(completed.load(), 80u);
  EXPECT_EQ(failed.load(), 40u);
  auto in_file = json::from_text<std::vector<common::ExecutedJobRecord>>(file_text());
  ASSERT_TRUE(in_file);
  // The list holds 100 of the 120 records, and the file must match it after all writers finish.
  EXPECT_EQ(in_file->size(), 100u);
  EXPECT_EQ(*in_file, *history.lock());
}

}  // namespace
}  // namespace tolvex::scheduler
