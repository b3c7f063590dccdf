// The coroutine mutex when the post that resumes a waiter fails (no memory
// for the operation): the lock passes on or is freed, and a waiter that cannot
// be resumed where it runs is told so rather than left waiting. Everything
// runs on this thread's own loop, polled as the node's loops run (an exception
// that escapes a handler ends that handler only).
#include "engine/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <new>
#include <optional>

namespace tolvex::engine {
namespace {

namespace asio = boost::asio;

// An executor over an io_context whose posts throw std::bad_alloc, queuing
// nothing, while `refusals` is above zero (each refusal counts one down), as a
// post does that finds no memory for its operation.
class RefusingExecutor {
 public:
  RefusingExecutor(asio::io_context& io, std::shared_ptr<int> refusals)
      : inner_(io.get_executor()), refusals_(std::move(refusals)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  RefusingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F f) const {
    if (*refusals_ > 0) {
      --*refusals_;
      throw std::bad_alloc();
    }
    asio::require(inner_, asio::execution::blocking.never).execute(std::move(f));
  }

  bool operator==(const RefusingExecutor& other) const noexcept { return inner_ == other.inner_; }
  bool operator!=(const RefusingExecutor& other) const noexcept { return !(*this == other); }

 private:
  asio::io_context::executor_type inner_;
  std::shared_ptr<int> refusals_;
};

void poll_here(asio::io_context& io) {
  io.restart();
  for (;;) {
    try {
      io.poll();
      return;
    } catch (...) {
    }
  }
}

// One caller of lock(): the guard it holds, or that lock() threw for memory.
struct Taker {
  std::optional<AsyncMutex::Guard> guard;
  bool no_memory = false;
};

// Takes the lock; with `refuse`, the next post of the caller's executor is
// refused first (so, when the lock is free, the one that resumes it).
asio::awaitable<void> take(AsyncMutex& mutex, Taker& taker, std::shared_ptr<int> refuse = nullptr) {
  if (refuse) *refuse = 1;
  try {
    taker.guard.emplace(co_await mutex.lock());
  } catch (const std::bad_alloc&) {
    taker.no_memory = true;
  }
}

// Releases as a holder does; what a release that throws threw is dropped, so
// that the state it left is what the test sees.
void release(Taker& taker) {
  try {
    taker.guard->release();
  } catch (const std::bad_alloc&) {
  }
}

TEST(AsyncMutex, TheLockPassesOnWhateverResumingAWaiterDoes) {
  AsyncMutex mutex;
  asio::io_context io;
  auto refusals = std::make_shared<int>(0);
  const RefusingExecutor refusing(io, refusals);
  Taker first, refused, last;
  asio::co_spawn(io, take(mutex, first), asio::detached);
  poll_here(io);
  ASSERT_TRUE(first.guard);
  asio::co_spawn(refusing, take(mutex, refused), asio::detached);
  asio::co_spawn(io, take(mutex, last), asio::detached);
  poll_here(io);
  ASSERT_EQ(mutex.waiting(), 2u);

  // The first waiter's resume cannot be posted: it is told so and holds
  // nothing, and the lock goes on to the waiter after it.
  *refusals = 1;
  release(first);
  poll_here(io);
  EXPECT_EQ(*refusals, 0);
  EXPECT_TRUE(refused.no_memory);
  EXPECT_FALSE(refused.guard);
  ASSERT_TRUE(last.guard);
  EXPECT_EQ(mutex.waiting(), 0u);
  release(last);
  EXPECT_TRUE(mutex.idle());

  // With no one after it, the lock is freed.
  Taker holder, alone;
  asio::co_spawn(io, take(mutex, holder), asio::detached);
  asio::co_spawn(refusing, take(mutex, alone), asio::detached);
  poll_here(io);
  ASSERT_TRUE(holder.guard);
  ASSERT_EQ(mutex.waiting(), 1u);
  *refusals = 1;
  release(holder);
  poll_here(io);
  EXPECT_TRUE(alone.no_memory);
  EXPECT_TRUE(mutex.idle());
}

// A lock() whose own resume cannot be posted takes no lock: it throws, and
// the mutex is free for the next caller.
TEST(AsyncMutex, ALockThatCannotPostItsResumeIsNotKept) {
  AsyncMutex mutex;
  asio::io_context io;
  auto refusals = std::make_shared<int>(0);
  const RefusingExecutor refusing(io, refusals);
  Taker refused, next;
  asio::co_spawn(refusing, take(mutex, refused, refusals), asio::detached);
  poll_here(io);
  EXPECT_EQ(*refusals, 0);
  EXPECT_TRUE(refused.no_memory);
  EXPECT_TRUE(mutex.idle());
  asio::co_spawn(io, take(mutex, next), asio::detached);
  poll_here(io);
  EXPECT_TRUE(next.guard);
}

}  // namespace
}  // namespace tolvex::engine
