// Running a coroutine on a strand of its own, so that it may race operations
// against each other (an I/O step against its timer through a parallel group
// or `||`) whatever executor its caller runs on.
//
// Why: when one of the raced operations completes, Asio cancels the others
// from the completion's thread, and while it starts the group it cancels them
// from the starting thread if one completed meanwhile. On an executor that
// several threads run, another operation of the group can complete on another
// thread at that very moment, the last completion resumes the coroutine there,
// and the coroutine frees the sockets, pipes and timers the cancellation is
// still touching. On a strand (or a single-threaded context) every completion
// handler and the start run one at a time, so that cannot happen.
//
// Asio-heavy: include from .cpp files only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tolvex::common {

// Runs `work` on a new strand over the caller's executor and resumes the
// caller with its result (or its exception). A cancellation of the caller is
// passed on to `work`. Costs one coroutine launch and a strand.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(work), boost::asio::use_awaitable);
}

}  // namespace tolvex::common
