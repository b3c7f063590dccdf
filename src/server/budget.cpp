#include "server/budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

namespace tolvex::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct AsyncBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

std::uint64_t AsyncBudget::in_use() const {
  std::lock_guard g(mutex_);
  return used_;
}

std::optional<AsyncBudget::Lease> AsyncBudget::try_acquire(std::uint64_t units) {
  std::lock_guard g(mutex_);
  if (units > capacity_ - used_) return std::nullopt;
  used_ += units;
  return Lease(shared_from_this(), units);
}

asio::awaitable<std::optional<AsyncBudget::Lease>> AsyncBudget::acquire(std::uint64_t units, Clock::duration limit) {
  if (units > capacity_) co_return std::nullopt;
  if (auto lease = try_acquire(units)) co_return std::move(*lease);
  const auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  const auto deadline = limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
  for (;;) {
    // A fresh waiter per round: a wake-up posted for an earlier round may still
    // be pending and must not touch a timer that is waited on again.
    auto waiter = std::make_shared<Waiter>(ex);
    {
      std::lock_guard g(mutex_);
      if (units <= capacity_ - used_) {
        used_ += units;
        co_return Lease(shared_from_this(), units);
      }
      const auto now = Clock::now();
      if (now >= deadline) co_return std::nullopt;
      waiter->timer.expires_at(std::min(deadline, now + kRecheck));
      waiters_.push_back(waiter);
    }
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard g(mutex_);
    std::erase(waiters_, waiter);
  }
}

void AsyncBudget::release(std::uint64_t units) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard g(mutex_);
    used_ -= std::min(units, used_);
    woken.swap(waiters_);
  }
  for (auto& w : woken) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

}  // namespace tolvex::server
