/*
 * Checks that executed jobs written through record_executed_job outlive the node state that
 * recorded them. A second node state built on the same data directory reads back the same history
 * and rebuilds the completed and failed counters from each record's status.
 */
#include "node/job_history.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "node/node_state_new.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

TEST(JobHistory, RecordedJobsSurviveARestartWithTheirCounts) {
  boost::asio::io_context runtime;
  testing::TempDir host, data;
  NodeStateOptions o;
  o.network = network_config_from(common::environment_from({}));
  o.network.seed_host = "127.0.0.1";
  o.host_probe = HostProbe{host.path, 4};
  auto first = node_state_new(data.path, false, o, runtime.get_executor());
  ASSERT_TRUE(first) << first.error().message;
  // One FAILED and one COMPLETED record, so each counter ends at exactly 1 and a mix-up between
  // them would show.
  record_executed_job(**first, {"job-1", "Policy Blocked (Confidential Query)", "3ms", 0.0, "FAILED",
                                "2026-12-14T15:00:00+00:00"});
  record_executed_job(**first, {"job-2", "AI Inference (Confidential User Query)", "40ms", 1.23, "COMPLETED",
                                "2026-12-14T15:00:01+00:00"});
  EXPECT_EQ((*first)->completed_jobs.load(), 1u);
  EXPECT_EQ((*first)->failed_jobs.load(), 1u);

  auto second = node_state_new(data.path, false, o, runtime.get_executor());
  ASSERT_TRUE(second) << second.error().message;
  // Both states must list equal records, and the later-recorded job-2 comes first, so the history
  // keeps the newest entry at the front.
  EXPECT_EQ((*second)->job_history->copy(), (*first)->job_history->copy());
  EXPECT_EQ((*second)->job_history->copy().front().id, "job-2");
  EXPECT_EQ((*second)->completed_jobs.load(), 1u);
  EXPECT_EQ((*second)->failed_jobs.load(), 1u);
}

}  // namespace
}  // namespace tolvex::node
