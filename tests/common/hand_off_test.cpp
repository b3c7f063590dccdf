#include "common/hand_off.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvex::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the work handed off until opened; tells when the first work started.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::atomic<int> started{0};
  std::promise<void> first_started;
  void open() { open_promise.set_value(); }
};

// What one caller saw of its hand-off.
struct Seen {
  std::thread::id work_thread;
  std::thread::id resumed_thread;
  std::atomic<bool> resumed{false};
  std::atomic<bool> frame_gone{false};
  // Set in the loop's step that hands the work off: once that step has run,
  // the work is queued on the target.
  std::promise<void> handing_off;
  int value = 0;
  std::string error;
};

asio::awaitable<int> held_work(Gate& gate, Seen& seen, bool fail) {
  seen.work_thread = std::this_thread::get_id();
  if (gate.started++ == 0) gate.first_started.set_value();
  gate.opened.wait();
  if (fail) throw std::runtime_error("work failed");
  co_return 7;
}

// Hands held_work off to `target` and records how it came back. Its frame
// marks `seen` when it is destroyed, resumed or not.
asio::awaitable<void> caller(asio::any_io_executor target, Gate& gate, Seen& seen, bool fail = false) {
  struct MarkGone {
    Seen& seen;
    ~MarkGone() { seen.frame_gone = true; }
  } mark{seen};
  try {
    seen.handing_off.set_value();
    seen.value = co_await run_on(target, held_work(gate, seen, fail));
  } catch (const std::runtime_error& e) {
    seen.error = e.what();
  }
  seen.resumed_thread = std::this_thread::get_id();
  seen.resumed = true;
}

TEST(HandOff, ResumesOnTheCallersLoopWithTheResultOrTheWorksError) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "work throws" : "work returns");
    asio::thread_pool target(1);
    Gate gate;
    gate.open();
    Seen seen;
    asio::io_context io;
    asio::co_spawn(io, caller(target.get_executor(), gate, seen, fail), asio::detached);
    // run() returns once the caller is done.
    std::thread::id loop_thread;
    std::thread([&] {
      loop_thread = std::this_thread::get_id();
      io.run();
    }).join();
    ASSERT_TRUE(seen.resumed);
    EXPECT_EQ(seen.resumed_thread, loop_thread);
    EXPECT_NE(seen.work_thread, loop_thread);
    EXPECT_EQ(seen.value, fail ? 0 : 7);
    EXPECT_EQ(seen.error, fail ? "work failed" : "");
  }
}

// The caller's context is stopped and destroyed while its work still runs on
// the pool: the destruction waits for the work, whose result then goes down
// with the context (the caller is never resumed). Without the wait the pool
// thread would deliver into a context that is gone.
TEST(HandOff, EndingTheCallersContextWaitsUntilItsWorkLetsGo) {
  for (bool caller_on_pool : {false, true}) {
    SCOPED_TRACE(caller_on_pool ? "caller on a thread pool" : "caller on an io_context");
    asio::thread_pool target(1);
    Gate gate;
    Seen seen;
    auto io = std::make_unique<asio::io_context>();
    auto pool = std::make_unique<asio::thread_pool>(1);
    const asio::any_io_executor home =
        caller_on_pool ? asio::any_io_executor(pool->get_executor()) : asio::any_io_executor(io->get_executor());
    asio::co_spawn(home, caller(target.get_executor(), gate, seen), asio::detached);
    std::thread io_thread([&] { io->run(); });
    gate.first_started.get_future().wait();
    io->stop();
    pool->stop();
    io_thread.join();
    pool->join();

    auto ended = std::async(std::launch::async, [&] {
      io.reset();
      pool.reset();
    });
    // Only a wait that does not end shows here; a slow machine can only hide it.
    EXPECT_TRUE(ended.wait_for(200ms) == std::future_status::timeout) << "the context went while its work held it";
    gate.open();
    ended.wait();
    EXPECT_FALSE(seen.resumed);
    EXPECT_TRUE(seen.frame_gone);
  }
}

// Work still queued on a pool that ends is destroyed with it, and lets its
// caller's context go: that context then ends without waiting, and both
// callers go down with it (the one whose work ran, and the one whose work
// never did: a coroutine is unwound on its own executor).
TEST(HandOff, WorkLeftQueuedOnAnEndingPoolLetsItsCallerGo) {
  auto target = std::make_unique<asio::thread_pool>(1);
  Gate gate;
  Seen first, second;
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(*io, caller(target->get_executor(), gate, first), asio::detached);
  asio::co_spawn(*io, caller(target->get_executor(), gate, second), asio::detached);
  std::thread io_thread([&] { io->run(); });
  // Both are handed off (a stop ends the loop only after the step it is in),
  // one runs on the pool's thread and the other waits behind it.
  first.handing_off.get_future().wait();
  second.handing_off.get_future().wait();
  gate.first_started.get_future().wait();
  io->stop();
  io_thread.join();

  target->stop();
  gate.open();
  target.reset();
  EXPECT_EQ(gate.started, 1) << "the second work never ran";

  auto ended = std::async(std::launch::async, [&] { io.reset(); });
  ASSERT_TRUE(ended.wait_for(60s) == std::future_status::ready) << "the context waits for work that is gone";
  EXPECT_FALSE(first.resumed || second.resumed);
  EXPECT_TRUE(first.frame_gone && second.frame_gone);
}

}  // namespace
}  // namespace tolvex::common
