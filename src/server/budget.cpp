#include "server/budget.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvex::server {

namespace asio = boost::asio;

// One call of grow() waiting for room; lives in that call's frame. The timer
// carries the time limit and the wake-up: a grant or a call to give way
// cancels it. Every field but the timer's own wait is read and written under
// the budget's mutex, and so are the timer's async_wait and cancel, and the
// waiting lease's units, so they never race.
struct AsyncBudget::Waiter {
  enum class State { queued, granted, gave_way, done };
  Waiter(const asio::any_io_executor& ex, Lease& lease, std::uint64_t units)
      : timer(ex), lease(lease), ticket(lease.ticket_), units(units) {}
  asio::steady_timer timer;
  Lease& lease;  // what it holds may be given back to an older waiter
  const std::uint64_t ticket;
  const std::uint64_t units;
  State state = State::queued;
  bool wait_started = false;
};

// Takes a waiter out of the queue when its frame goes away early (the task was
// destroyed while it waited): room already handed to it goes back (room it
// gave way with went back then).
struct AsyncBudget::Enlisted {
  AsyncBudget& budget;
  Waiter& waiter;
  ~Enlisted() {
    std::lock_guard g(budget.mutex_);
    if (waiter.state == Waiter::State::granted) budget.used_ -= waiter.units;
    if (waiter.state == Waiter::State::queued) budget.queue_.erase(waiter.ticket);
    if (waiter.state != Waiter::State::done) budget.serve();
    waiter.state = Waiter::State::done;
  }
};

std::uint64_t AsyncBudget::in_use() const {
  std::lock_guard g(mutex_);
  return used_;
}

std::size_t AsyncBudget::waiting() const {
  std::lock_guard g(mutex_);
  return queue_.size();
}

AsyncBudget::Lease AsyncBudget::open() {
  std::lock_guard g(mutex_);
  return Lease(shared_from_this(), next_ticket_++);
}

bool AsyncBudget::fits_now(std::uint64_t ticket, std::uint64_t units) const {
  return units <= capacity_ - used_ && (queue_.empty() || ticket < queue_.begin()->first);
}

bool AsyncBudget::make_way_for_head() {
  const std::uint64_t lacking = queue_.begin()->second->units - (capacity_ - used_);
  // The youngest waiters from `from` on hold enough.
  std::uint64_t offered = 0;
  auto from = queue_.end();
  while (offered < lacking) {
    if (from == std::next(queue_.begin())) return false;
    --from;
    offered += from->second->lease.units_;
  }
  for (auto it = from; it != queue_.end();) {
    Waiter& w = *it->second;
    if (w.lease.units_ == 0) {
      ++it;
      continue;
    }
    used_ -= w.lease.units_;
    w.lease.units_ = 0;
    w.state = Waiter::State::gave_way;
    it = queue_.erase(it);
    if (w.wait_started) w.timer.cancel();
  }
  return true;
}

void AsyncBudget::serve() {
  while (!queue_.empty()) {
    Waiter& w = *queue_.begin()->second;
    if (w.units > capacity_ - used_ && !make_way_for_head()) return;
    used_ += w.units;
    w.state = Waiter::State::granted;
    queue_.erase(queue_.begin());
    if (w.wait_started) w.timer.cancel();
  }
}

void AsyncBudget::release(std::uint64_t units) {
  std::lock_guard g(mutex_);
  used_ -= std::min(units, used_);
  serve();
}

bool AsyncBudget::try_grow(Lease& lease, std::uint64_t units) {
  if (units == 0) return true;
  if (!lease.budget_) lease = open();
  if (lease.budget_.get() != this) return false;
  std::lock_guard g(mutex_);
  if (!fits_now(lease.ticket_, units)) return false;
  used_ += units;
  lease.units_ += units;
  return true;
}

asio::awaitable<AsyncBudget::Growth> AsyncBudget::grow(Lease& lease, std::uint64_t units, Clock::duration limit) {
  if (try_grow(lease, units)) co_return Growth::taken;
  if (lease.budget_.get() != this || units > capacity_ || limit <= Clock::duration::zero()) co_return Growth::no_room;

  const auto now = Clock::now();
  const auto deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  Waiter waiter(co_await asio::this_coro::executor, lease, units);
  waiter.timer.expires_at(deadline);
  Enlisted enlisted{*this, waiter};
  // Joins the queue and starts the wait in one step under the mutex: a grant
  // or a call to give way (here or from another thread) cancels a wait
  // already started.
  static constexpr auto kResumed = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(kResumed), void(boost::system::error_code)>(
      [this, &waiter](auto handler) {
        std::lock_guard g(mutex_);
        queue_.emplace(waiter.ticket, &waiter);
        serve();
        waiter.timer.async_wait(std::move(handler));
        waiter.wait_started = true;
        if (waiter.state != Waiter::State::queued) waiter.timer.cancel();
      },
      kResumed);

  std::lock_guard g(mutex_);
  // Granted or told to give way, also when the limit passed at the same moment.
  if (waiter.state == Waiter::State::granted) {
    waiter.state = Waiter::State::done;
    lease.units_ += units;
    co_return Growth::taken;
  }
  if (waiter.state == Waiter::State::gave_way) {
    waiter.state = Waiter::State::done;
    co_return Growth::gave_way;
  }
  queue_.erase(waiter.ticket);
  waiter.state = Waiter::State::done;
  serve();  // it may have been the head that did not fit
  co_return Growth::no_room;
}

std::optional<AsyncBudget::Lease> AsyncBudget::try_acquire(std::uint64_t units) {
  Lease lease = open();
  if (!try_grow(lease, units)) return std::nullopt;
  return lease;
}

asio::awaitable<std::optional<AsyncBudget::Lease>> AsyncBudget::acquire(std::uint64_t units, Clock::duration limit) {
  Lease lease = open();
  if (co_await grow(lease, units, limit) != Growth::taken) co_return std::nullopt;
  co_return std::move(lease);
}

}  // namespace tolvex::server
