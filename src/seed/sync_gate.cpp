#include "seed/sync_gate.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolvex::seed {

namespace asio = boost::asio;

struct SyncGate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex, std::uint64_t need) : wake(ex, 1), needed(need) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::uint64_t needed;
};

std::uint64_t SyncGate::runs_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SyncGate::finish_run_locked(std::uint64_t generation) {
  finished_ = generation;
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
    if (w->needed > finished_) return false;
    w->wake.try_send(boost::system::error_code{});
    return true;
  });
}

asio::awaitable<void> SyncGate::run(Job job) {
  std::shared_ptr<Waiter> waiter;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      // The run going now may have started before this call: wait for the next.
      another_wanted_ = true;
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, started_ + 1);
      waiters_.push_back(waiter);
    } else {
      running_ = true;
      generation = ++started_;
    }
  }
  if (waiter) {
    co_await waiter->wake.async_receive(asio::use_awaitable);
    co_return;
  }

  // This caller runs the job, then once more for as long as someone asked
  // during a run. Whatever ends the runs (also an exception or the coroutine
  // being destroyed) hands the gate back and releases the waiters.
  struct Release {
    SyncGate& gate;
    std::uint64_t& generation;
    bool done = false;
    ~Release() {
      if (done) return;
      std::lock_guard lock(gate.mutex_);
      gate.running_ = false;
      gate.another_wanted_ = false;
      gate.finished_ = gate.started_;
      for (auto& w : gate.waiters_) w->wake.try_send(boost::system::error_code{});
      gate.waiters_.clear();
    }
  } release{*this, generation};

  for (;;) {
    co_await job();
    std::lock_guard lock(mutex_);
    finish_run_locked(generation);
    if (!another_wanted_) {
      running_ = false;
      release.done = true;
      co_return;
    }
    another_wanted_ = false;
    generation = ++started_;
  }
}

}  // namespace tolvex::seed
