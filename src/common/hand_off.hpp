// Running a coroutine on another execution context (a thread pool: the API's
// handler pool, the engine's compute threads, the updater's and the trainer's
// worker) and resuming the caller on its own executor with the result.
// Asio-heavy: include from .cpp files, or from headers that already need Asio.
//
// Lifetime: while a hand-off is out, its work holds the caller's context (the
// io_context or pool the caller runs on): it must deliver the result there,
// and keeps that context's run() from returning meanwhile. A pool often
// outlives the event loops that feed it (the handler pool lives as long as
// the process; a test's loop or a server loop may end at any time), so the
// caller's context is not torn down while one of its hand-offs still holds it:
// destroying a context, once its threads have stopped, first waits until every
// hand-off it made has delivered its result and let go of it. That wait lasts
// as long as the work still running on the pool; work still queued on a pool
// that is destroyed is destroyed with it (its caller's coroutine with it) and
// lets go then. The result is posted to the stopped context and destroyed
// with it. A hand-off from a context to itself runs the work in place.
//
// So whatever order the owners of loops and pools end them in, no pool thread
// ever touches a loop that is gone. Every piece of work that runs on a pool
// and resumes a caller elsewhere goes through run_on (not co_spawn with
// use_awaitable, nor post to the pool).
//
// The work's result type must be default-constructible (an exception from the
// work is rethrown in the caller with it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace tolvex::common {

namespace hand_off_detail {
class HandOffs;  // the service counting a context's hand-offs (hand_off.cpp)
}

// Holds a caller's context for one hand-off: the context's destruction waits
// until every hold on it is gone. Move-only; a moved-from hold holds nothing.
class ContextHold {
 public:
  explicit ContextHold(boost::asio::execution_context& context);
  ContextHold(ContextHold&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  ContextHold& operator=(ContextHold&&) = delete;
  ~ContextHold();

 private:
  hand_off_detail::HandOffs* held_;
};

namespace hand_off_detail {

boost::asio::execution_context& context_of(const boost::asio::any_io_executor& executor);

// The completion of the work on the pool: posts the result to the caller's
// executor, then lets go of the caller's work count and, last of all, of its
// context (members are destroyed in reverse order).
template <class Resume, class T>
class Delivery {
 public:
  Delivery(boost::asio::execution_context& home_context, const boost::asio::any_io_executor& home, Resume resume)
      : hold_(home_context),
        home_(boost::asio::prefer(home, boost::asio::execution::outstanding_work.tracked)),
        resume_(std::move(resume)) {}
  Delivery(Delivery&&) = default;

  void operator()(std::exception_ptr error, T value) {
    boost::asio::post(home_, [resume = std::move(resume_), error, value = std::move(value)]() mutable {
      std::move(resume)(error, std::move(value));
    });
  }

 private:
  ContextHold hold_;
  boost::asio::any_io_executor home_;
  Resume resume_;
};

}  // namespace hand_off_detail

// Runs `work` on `target` and resumes on the caller's executor with its result
// (see the lifetime rules above).
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor target, boost::asio::awaitable<T> work) {
  static_assert(!std::is_void_v<T> && std::is_default_constructible_v<T>);
  namespace asio = boost::asio;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  asio::execution_context& home_context = hand_off_detail::context_of(home);
  if (&home_context == &hand_off_detail::context_of(target)) co_return co_await std::move(work);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [&](auto resume) {
        asio::co_spawn(target, std::move(work),
                       hand_off_detail::Delivery<decltype(resume), T>(home_context, home, std::move(resume)));
      },
      asio::use_awaitable);
}

}  // namespace tolvex::common
