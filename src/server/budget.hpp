// A count of units shared by the connections of one server: bytes of request
// bodies in flight, or requests being handled at once.
//
// acquire() takes the units at once when they are free; otherwise the task
// waits until releases free enough or its time limit passes. There is no queue
// order: every release wakes every waiter and each retries. A waiter is woken
// through its own executor (a connection's event loop, or a strand); a wake-up
// that races the start of a wait is still seen within kRecheck. Thread-safe.
// A Lease gives its units back when it is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvex::server {

class AsyncBudget : public std::enable_shared_from_this<AsyncBudget> {
 public:
  static constexpr std::chrono::milliseconds kRecheck{100};

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<AsyncBudget> budget, std::uint64_t units) : budget_(std::move(budget)), units_(units) {}
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), units_(o.units_) { o.units_ = 0; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::move(o.budget_);
        units_ = o.units_;
        o.units_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    // Takes `more`'s units into this lease; both must come from the same budget.
    void add(Lease&& more) {
      if (!budget_) budget_ = std::move(more.budget_);
      units_ += more.units_;
      more.units_ = 0;
      more.budget_.reset();
    }
    void reset() {
      if (budget_ && units_ > 0) budget_->release(units_);
      budget_.reset();
      units_ = 0;
    }

   private:
    std::shared_ptr<AsyncBudget> budget_;
    std::uint64_t units_ = 0;
  };

  // Create through std::make_shared (leases hold the budget).
  explicit AsyncBudget(std::uint64_t capacity) : capacity_(capacity) {}

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const;

  std::optional<Lease> try_acquire(std::uint64_t units);
  // The lease once `units` are taken; nullopt when `limit` passed first, and at
  // once when `units` exceeds the whole capacity. duration::max() waits forever.
  boost::asio::awaitable<std::optional<Lease>> acquire(std::uint64_t units, std::chrono::steady_clock::duration limit);

 private:
  struct Waiter;
  void release(std::uint64_t units);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tolvex::server
