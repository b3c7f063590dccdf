#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/interval.hpp"
#include "common/thread.hpp"
#include "common/thread_pool.hpp"

namespace tolvex::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The size the thread asked for is the stack it runs on (std::thread cannot
// choose one), rounded up to pages and to the system's least. The C library
// may hand a thread the stack of one that ended if it is no more than four
// times as large, which costs no new address space.
TEST(Thread, RunsItsBodyOnAStackOfTheSizeAskedFor) {
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  for (const std::size_t asked : {std::size_t{1}, stack::kKernel, stack::kEventLoop + 1, stack::kCompute}) {
    std::size_t got = 0;
    auto thread = Thread::start(asked, [&got] {
      pthread_attr_t attr;
      ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
      ::pthread_attr_getstacksize(&attr, &got);
      ::pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread) << thread.error().message();
    thread->join();
    const std::size_t wanted = std::max(asked, least);
    EXPECT_GE(got, wanted) << asked;
    EXPECT_LE(got, 4 * ((wanted + 4095) / 4096 * 4096)) << asked;
  }
}

// An exception escaping a thread's body ends that thread only.
TEST(Thread, ABodyThatThrowsEndsItsThreadOnly) {
  auto thread = Thread::start(stack::kKernel, [] { throw std::runtime_error("no way on"); });
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->is_current());
  thread->join();
  EXPECT_FALSE(thread->joinable());
}

// Threads launched together each run their body once waited for, and one
// joined or detached without being waited for first is waited for then (its
// hand-over outlives its report).
TEST(Thread, LaunchedThreadsRunOnceReadyAndMayBeJoinedOrDetachedUnwaited) {
  std::atomic<int> ran = 0;
  std::vector<Thread> launched;
  for (int i = 0; i < 8; ++i) {
    auto t = Thread::launch(stack::kKernel, [&ran] { ran.fetch_add(1); });
    ASSERT_TRUE(t) << t.error().message();
    launched.push_back(std::move(*t));
  }
  for (std::size_t i = 0; i < launched.size(); ++i) {
    if (i % 4 == 0) {
      EXPECT_FALSE(launched[i].ready());
    }
    if (i % 2 == 0)
      launched[i].join();
    else
      launched[i].detach();
    EXPECT_FALSE(launched[i].joinable());
  }
  while (ran.load() < 8) std::this_thread::yield();
}

// A handler that throws (Asio's own completions do, when a post finds no
// memory) ends itself, not the loop: the handlers after it run, and the loop
// returns once it is out of work.
TEST(RunCatching, AHandlerThatThrowsEndsOnlyItself) {
  asio::io_context io;
  int ran = 0;
  asio::post(io, [] { throw std::bad_alloc(); });
  asio::post(io, [&] { ++ran; });
  asio::post(io, [] { throw std::runtime_error("a library's error"); });
  asio::post(io, [&] { ++ran; });
  run_catching(io);
  EXPECT_EQ(ran, 2);
}

// The same on a pool's one thread: work that throws leaves it serving.
TEST(RunCatching, APoolThreadGoesOnAfterWorkThatThrows) {
  auto pool = ThreadPool::start(1, stack::kEventLoop);
  ASSERT_TRUE(pool);
  asio::post((*pool)->executor(), [] { throw std::bad_alloc(); });
  std::promise<void> served;
  asio::post((*pool)->executor(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
}

// A background loop's round that fails ends that round only: the loop goes
// on to its next tick.
TEST(GuardedRound, AFailedRoundEndsThatRoundOnly) {
  asio::io_context io;
  int rounds = 0, whole = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Interval interval(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        for (; rounds < 4; ++rounds) {
          co_await interval.tick();
          co_await guarded_round("test round failed", [&]() -> asio::awaitable<void> {
            if (rounds == 1) throw std::bad_alloc();
            if (rounds == 2) throw std::runtime_error("a library's error");
            ++whole;
            co_return;
          });
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(rounds, 4);
  EXPECT_EQ(whole, 2);
}

}  // namespace
}  // namespace tolvex::common
