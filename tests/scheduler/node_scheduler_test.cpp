/*
 * Checks NodeScheduler's run state and reputation score. A new scheduler starts Idle at 100, and
 * drain, stop and resume each store their state and return it. Copies share one state, and
 * concurrent stores and reads see only the three states.
 */
#include "scheduler/node_scheduler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvex::scheduler {
namespace {

TEST(NodeScheduler, FreshSchedulerIsIdleWithFullScore) {
  auto s = new_node_scheduler("node-abc");
  EXPECT_EQ(s.node_id, "node-abc");
  EXPECT_EQ(s.run_state(), kIdle);
  EXPECT_EQ(s.reputation_score->read(), 100.0f);
}

TEST(NodeScheduler, EveryStoreOverwritesWhateverWasHeld) {
  enum Op { Drain, Stop, Resume };
  struct Case {
    std::vector<Op> ops;
    NodeRunState last_return;
  };
  const Case cases[] = {
      {{Drain}, kDraining},
      {{Stop}, kStopped},
      {{Stop, Drain}, kDraining},  // stopped turns into draining, still no work
      {{Stop, Resume}, kIdle},
      {{Stop, Stop}, kStopped},
      {{Drain, Resume, Drain}, kDraining},
      {{Resume}, kIdle},
  };
  for (const auto& c : cases) {
    auto s = new_node_scheduler("node-x");
    // Starts as a value none of the calls returns, so a passing check shows the last call's
    // return.
    NodeRunState got = 0xff;
    // Any state may follow any other; the last call's return and the stored state must agree.
    for (Op op : c.ops) got = op == Drain ? s.drain() : op == Stop ? s.stop() : s.resume();
    EXPECT_EQ(got, c.last_return);
    EXPECT_EQ(s.run_state(), c.last_return);
    EXPECT_EQ(s.reputation_score->read(), 100.0f) << "run state calls never touch the score";
  }
}

TEST(NodeScheduler, CopiesShareOneStateButNewSchedulersStartOver) {
  auto s = new_node_scheduler("node-x");
  // A stop through the copy is seen through the original.
  const NodeScheduler copy = s;
  EXPECT_EQ(copy.stop(), kStopped);
  EXPECT_EQ(s.run_state(), kStopped);
  // A restart builds a new scheduler: always Idle and 100.0 again.
  auto restarted = new_node_scheduler("node-x");
  EXPECT_EQ(restarted.run_state(), kIdle);
}

TEST(NodeScheduler, ConcurrentStoresAndReadsSeeOnlyStoredValues) {
  auto s = new_node_scheduler("node-x");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 to 2 each store one state before reading, and thread 3 only reads.
        if (t == 0) s.drain();
        if (t == 1) s.stop();
        if (t == 2) s.resume();
        const NodeRunState v = s.run_state();
        ASSERT_TRUE(v == kIdle || v == kDraining || v == kStopped) << int(v);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tolvex::scheduler
