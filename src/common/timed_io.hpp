// Socket operations bounded by a time-out, for the hand-built HTTP exchanges.
// Asio-heavy: include from .cpp files only.
//
// Each call races the operation against a timer; whichever finishes first
// cancels the other through Asio's per-operation cancellation. That is sound
// only when the two cannot complete at once on two threads: the calling
// coroutine must run on a strand or on an io_context that one thread runs.
// On an executor that several threads run, the cancellation can touch the
// socket and the timer after the caller, resumed on another thread, has freed
// them. The server's connections each live on a single-threaded loop; the
// outgoing client runs each exchange on a strand of its own (own_strand.hpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>

namespace tolvex::common {

struct TimedResult {
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool timed_out = false;
  bool ok() const { return !timed_out && !error; }
};

// Runs `op` (a deferred asynchronous operation completing with (error_code,
// size_t)) against a timer of `limit`.
template <class Executor, class Op>
boost::asio::awaitable<TimedResult> run_timed(Executor ex, Op op, std::chrono::steady_clock::duration limit) {
  namespace ex_ns = boost::asio::experimental;
  boost::asio::steady_timer timer(ex, limit);
  auto [order, ec, n, timer_ec] =
      co_await ex_ns::make_parallel_group(std::move(op), timer.async_wait(boost::asio::deferred))
          .async_wait(ex_ns::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_ec;
  TimedResult r;
  r.error = ec;
  r.bytes = n;
  r.timed_out = order[0] == 1;
  co_return r;
}

// Waits up to `limit` until `s` is ready for `what` (reading, writing); false
// on a time-out or an error.
template <class Socket>
boost::asio::awaitable<bool> wait_within(Socket& s, typename Socket::wait_type what,
                                         std::chrono::steady_clock::duration limit) {
  namespace ex_ns = boost::asio::experimental;
  boost::asio::steady_timer timer(s.get_executor(), limit);
  auto [order, ec, timer_ec] = co_await ex_ns::make_parallel_group(s.async_wait(what, boost::asio::deferred),
                                                                   timer.async_wait(boost::asio::deferred))
                                   .async_wait(ex_ns::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_ec;
  co_return order[0] == 0 && !ec;
}

template <class Stream, class Buffer>
boost::asio::awaitable<TimedResult> read_some_within(Stream& s, Buffer buf, std::chrono::steady_clock::duration limit) {
  return run_timed(s.get_executor(), s.async_read_some(buf, boost::asio::deferred), limit);
}

template <class Stream, class Buffers>
boost::asio::awaitable<TimedResult> write_within(Stream& s, Buffers bufs, std::chrono::steady_clock::duration limit) {
  return run_timed(s.get_executor(), boost::asio::async_write(s, bufs, boost::asio::deferred), limit);
}

// Writes everything without a time-out; the error code only.
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& s, Buffers bufs) {
  auto [ec, n] = co_await boost::asio::async_write(s, bufs, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace tolvex::common
