/*
 * Each tick waits for an absolute due time, then moves it one period on.
 */
#include "common/interval.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tolvex::common {

Interval::Interval(boost::asio::any_io_executor ex, std::chrono::milliseconds period)
    : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // Stepping from the due time, not from now, makes late ticks fire back to back.
  next_ += period_;
}

}  // namespace tolvex::common
