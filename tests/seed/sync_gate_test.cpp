// The sync gate on one thread, stepped by hand: the job (a stand-in for the
// ledger sync) blocks until the test lets it end, and snapshots a "seed
// version" when it starts, as a sync reply reflects the seed at the moment it
// is served.
#include "seed/sync_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <vector>

namespace tolvex::seed {
namespace {

namespace asio = boost::asio;

struct GateFixture {
  asio::io_context io;
  SyncGate gate;
  asio::experimental::channel<void(boost::system::error_code)> let_end{io, 16};
  int seed_version = 0;     // bumped when the "seed" applies a change
  int installed = -1;       // what the last finished run installed
  int running = 0;          // runs in flight right now
  int most_running = 0;
  bool throw_next = false;

  SyncGate::Job job() {
    return [this]() -> asio::awaitable<void> {
      const int seen = seed_version;
      most_running = std::max(most_running, ++running);
      co_await let_end.async_receive(asio::use_awaitable);
      --running;
      if (std::exchange(throw_next, false)) throw std::runtime_error("sync failed");
      installed = seen;
    };
  }

  // A caller: notes the seed version at its call and what was installed
  // when its call returned.
  struct Call {
    int version_at_call = 0;
    int installed_at_return = -2;
    bool done = false;
    bool threw = false;
  };
  void call(Call& c) {
    c.version_at_call = seed_version;
    asio::co_spawn(io, [this, &c]() -> asio::awaitable<void> {
      try {
        co_await gate.run(job());
      } catch (const std::runtime_error&) {
        c.threw = true;
      }
      c.installed_at_return = installed;
      c.done = true;
    }, asio::detached);
    poll();
  }
  void end_one_run() {
    ASSERT_TRUE(let_end.try_send(boost::system::error_code{}));
    poll();
  }
  // Runs what is ready; the context may have run out of work last time.
  void poll() {
    io.restart();
    io.poll();
  }
};

TEST(SyncGate, BurstSharesOneFollowingRunAndEveryCallerSeesChangesBeforeItsCall) {
  GateFixture f;
  GateFixture::Call first, during[3], late;

  f.call(first);  // runs the job itself
  EXPECT_EQ(f.gate.runs_started(), 1u);

  // Three callers while it runs, each after a change on the seed (the relay
  // they made was answered): the run in flight may predate the change.
  for (auto& c : during) {
    ++f.seed_version;
    f.call(c);
  }
  EXPECT_EQ(f.gate.runs_started(), 1u);
  for (auto& c : during) EXPECT_FALSE(c.done);

  f.end_one_run();  // the first run ends; one more starts for all three
  EXPECT_EQ(f.gate.runs_started(), 2u);
  for (auto& c : during) EXPECT_FALSE(c.done) << "released by a run that started before the call";

  ++f.seed_version;
  f.call(late);  // arrives during the second run: needs a third
  f.end_one_run();
  for (auto& c : during) {
    EXPECT_TRUE(c.done);
    EXPECT_GE(c.installed_at_return, c.version_at_call);
  }
  EXPECT_FALSE(late.done);
  EXPECT_EQ(f.gate.runs_started(), 3u);

  f.end_one_run();
  EXPECT_TRUE(late.done);
  EXPECT_TRUE(first.done);
  EXPECT_EQ(late.installed_at_return, late.version_at_call);
  EXPECT_EQ(f.most_running, 1);
  EXPECT_EQ(f.gate.runs_started(), 3u);

  // Idle again: the next caller runs at once, alone.
  GateFixture::Call again;
  f.call(again);
  EXPECT_EQ(f.gate.runs_started(), 4u);
  f.end_one_run();
  EXPECT_TRUE(again.done);
}

TEST(SyncGate, FailedRunReleasesWaitersAndLeavesGateUsable) {
  GateFixture f;
  GateFixture::Call runner, waiter;
  f.call(runner);
  f.call(waiter);
  f.throw_next = true;
  f.end_one_run();  // the runner's job throws: it gets the exception
  EXPECT_TRUE(runner.done);
  EXPECT_TRUE(runner.threw);
  EXPECT_TRUE(waiter.done);
  EXPECT_FALSE(waiter.threw);

  GateFixture::Call next;
  f.call(next);
  EXPECT_EQ(f.running, 1);
  f.end_one_run();
  EXPECT_TRUE(next.done);
  EXPECT_FALSE(next.threw);
}

}  // namespace
}  // namespace tolvex::seed
