// A fixed-period schedule for the node's background loops: ticks are due at
// the start and then every period after it; the first tick completes at once,
// and when a round overruns, every tick whose time has passed completes at once
// (missed ticks fire back to back; none is skipped, the schedule never shifts).
// One Interval belongs to one loop coroutine; it is not shared between threads.
//
// A round of such a loop runs through guarded_round: a round that fails (no
// memory for it, a library's error) ends that round only, logged without
// taking memory, and the loop goes on at its next tick.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>

#include "common/thread.hpp"

namespace tolvex::common {

class Interval {
 public:
  Interval(boost::asio::any_io_executor ex, std::chrono::milliseconds period);
  // Waits until the next tick is due.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

// Runs `round()` (a coroutine) once; an exception from it is logged as a
// failed round of `loop` (static text) and goes no further.
template <class Round>
boost::asio::awaitable<void> guarded_round(const char* loop, Round round) {
  std::exception_ptr fault;
  try {
    co_await round();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) log_fault(loop, fault);
}

}  // namespace tolvex::common
