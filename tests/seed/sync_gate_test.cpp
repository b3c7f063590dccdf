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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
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
  EXPECT_TRUE(first.done) << "the first caller runs only its own run";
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

TEST(SyncGate, FailedRunGoesToItsCallerAndTheNextRunStillHappens) {
  GateFixture f;
  GateFixture::Call runner, waiter;
  f.call(runner);
  f.call(waiter);
  f.throw_next = true;
  f.end_one_run();  // the runner's job throws: it gets the exception
  EXPECT_TRUE(runner.done);
  EXPECT_TRUE(runner.threw);
  EXPECT_FALSE(waiter.done) << "the failed run started before the waiter's call";
  EXPECT_EQ(f.running, 1);
  f.end_one_run();
  EXPECT_TRUE(waiter.done);
  EXPECT_FALSE(waiter.threw);

  GateFixture::Call next;
  f.call(next);
  EXPECT_EQ(f.running, 1);
  f.end_one_run();
  EXPECT_TRUE(next.done);
  EXPECT_FALSE(next.threw);
}

// Callers keep coming, three during every run, for as long as the test
// goes on: each is answered by the end of the run after the one going at
// its call, the first one by the end of its own run.
TEST(SyncGate, UnderEndlessTrafficNoCallerWaitsBeyondTheRunAfterItsCall) {
  GateFixture f;
  std::deque<GateFixture::Call> calls;  // stable addresses
  std::vector<std::uint64_t> run_at_call;
  auto arrive = [&] {
    ++f.seed_version;
    run_at_call.push_back(f.gate.runs_started());
    f.call(calls.emplace_back());
  };
  arrive();
  for (int run = 1; run <= 12; ++run) {
    for (int i = 0; i < 3; ++i) arrive();
    f.end_one_run();
    SCOPED_TRACE(::testing::Message() << "after run " << run);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Run r was going at the call: by the end of run r + 1 it is answered.
      if (run_at_call[i] + 1 > static_cast<std::uint64_t>(run)) continue;
      EXPECT_TRUE(calls[i].done) << "caller " << i << " came during run " << run_at_call[i];
      EXPECT_GE(calls[i].installed_at_return, calls[i].version_at_call) << "caller " << i;
    }
    EXPECT_EQ(f.gate.runs_started(), static_cast<std::uint64_t>(run + 1));
  }
  EXPECT_TRUE(calls.front().done);
  EXPECT_EQ(f.most_running, 1);
  f.end_one_run();  // the traffic stops: the last run serves everyone left
  for (const auto& c : calls) EXPECT_TRUE(c.done);
  EXPECT_EQ(f.gate.runs_started(), 13u);
}

TEST(SyncGate, CancelledWaiterLeavesTheQueue) {
  GateFixture f;
  GateFixture::Call runner, kept;
  f.call(runner);
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::co_spawn(f.io, f.gate.run(f.job()), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
    cancelled = e != nullptr;
  }));
  f.poll();
  f.call(kept);
  cancel.emit(asio::cancellation_type::terminal);
  f.poll();
  EXPECT_TRUE(cancelled);
  f.end_one_run();
  EXPECT_EQ(f.gate.runs_started(), 2u);  // the next run goes to the caller still waiting
  f.end_one_run();
  EXPECT_TRUE(kept.done);
  EXPECT_EQ(f.gate.runs_started(), 2u);
}

// A waiter cancelled in the same turn as it is handed the next run (just
// before the hand-over, or after it but before it resumes) must not make that
// run: it reports the cancellation and the run goes to the next waiter, whose
// own job then runs before it is released.
TEST(SyncGate, WaiterCancelledAsItIsHandedTheRunPassesItOn) {
  for (const bool cancel_before_hand_over : {true, false}) {
    SCOPED_TRACE(cancel_before_hand_over ? "cancelled just before the hand-over" : "cancelled just after it");
    GateFixture f;
    asio::cancellation_signal cancel;
    // The first caller's run: when it ends, the run is handed to the next
    // waiter; the cancellation comes in that same turn.
    bool first_done = false;
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      co_await f.gate.run([&]() -> asio::awaitable<void> {
        co_await f.let_end.async_receive(asio::use_awaitable);
        if (cancel_before_hand_over) cancel.emit(asio::cancellation_type::terminal);
      });
      if (!cancel_before_hand_over) cancel.emit(asio::cancellation_type::terminal);
      first_done = true;
    }, asio::detached);
    f.poll();

    bool cancelled_job_started = false;
    std::exception_ptr cancelled_error;
    bool cancelled_done = false;
    asio::co_spawn(f.io, f.gate.run([&]() -> asio::awaitable<void> {
      cancelled_job_started = true;
      co_return;
    }), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
      cancelled_error = e;
      cancelled_done = true;
    }));
    f.poll();
    GateFixture::Call kept;
    ++f.seed_version;  // a change the kept caller must see
    f.call(kept);

    f.end_one_run();
    EXPECT_TRUE(first_done);
    ASSERT_TRUE(cancelled_done);
    EXPECT_FALSE(cancelled_job_started) << "a cancelled waiter made the run";
    ASSERT_TRUE(cancelled_error) << "the cancellation was not reported";
    try {
      std::rethrow_exception(cancelled_error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "not a system_error";
    }
    EXPECT_FALSE(kept.done) << "released by a run that ran no job";
    EXPECT_EQ(f.running, 1) << "the kept caller makes the run";
    EXPECT_EQ(f.gate.runs_started(), 2u);

    f.end_one_run();
    EXPECT_TRUE(kept.done);
    EXPECT_EQ(kept.installed_at_return, kept.version_at_call);
    EXPECT_EQ(f.gate.runs_started(), 2u);

    // The gate is idle again.
    GateFixture::Call next;
    f.call(next);
    EXPECT_EQ(f.gate.runs_started(), 3u);
    f.end_one_run();
    EXPECT_TRUE(next.done);
  }
}

}  // namespace
}  // namespace tolvex::seed
