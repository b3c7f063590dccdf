#include "seed/sync_gate.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tolvex::seed {

namespace asio = boost::asio;

struct SyncGate::Waiter {
  Waiter(const asio::any_io_executor& ex, std::uint64_t need) : wake(ex, 1), needed(need) {}
  // One message: released (a run it needed has ended) or given the next run.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Under the gate's mutex: the run that must end before the caller returns;
  // once given_run, the run the caller makes.
  std::uint64_t needed;
  bool given_run = false;
  bool taken = false;
};

// Held by a waiting caller: however the wait ends (also when the coroutine is
// destroyed), the caller leaves the queue, and a run it was given but has not
// taken goes to the next caller.
struct SyncGate::Waiting {
  SyncGate& gate;
  std::shared_ptr<Waiter> waiter;
  ~Waiting() {
    std::lock_guard lock(gate.mutex_);
    if (waiter->given_run) {
      if (!waiter->taken) gate.hand_on_locked(waiter->needed);
      return;
    }
    std::erase(gate.waiters_, waiter);
  }
};

// Held by the caller making a run: however the job ends, the run ends.
struct SyncGate::Running {
  SyncGate& gate;
  std::uint64_t generation;
  ~Running() {
    std::lock_guard lock(gate.mutex_);
    gate.end_run_locked(generation);
  }
};

std::uint64_t SyncGate::runs_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SyncGate::hand_on_locked(std::uint64_t generation) {
  if (waiters_.empty()) {
    running_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->needed = generation;  // a run it makes itself starts after its call
  next->given_run = true;
  next->wake.try_send(boost::system::error_code{});
}

void SyncGate::end_run_locked(std::uint64_t generation) {
  // Callers are queued in the order they came, so those this run served
  // (they came before it started) are at the front.
  while (!waiters_.empty() && waiters_.front()->needed <= generation) {
    waiters_.front()->wake.try_send(boost::system::error_code{});
    waiters_.pop_front();
  }
  if (waiters_.empty()) {
    running_ = false;
    return;
  }
  hand_on_locked(++started_);
}

asio::awaitable<void> SyncGate::run(Job job) {
  std::shared_ptr<Waiter> waiter;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      // The run going now may have started before this call: wait for the next.
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, started_ + 1);
      waiters_.push_back(waiter);
    } else {
      running_ = true;
      generation = ++started_;
    }
  }
  if (waiter) {
    Waiting waiting{*this, waiter};
    auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancellation can arrive in the same turn as the message: before it
    // (the wait ends with an error, the message stays in the channel) or
    // after it (the wait ends cleanly, the coroutine is marked cancelled). A
    // cancelled caller never takes a run it was given: its job would abort
    // at once, and ending that run would release the callers it was meant to
    // serve. Waiting's destructor hands the run on instead.
    const bool cancelled =
        ec || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    {
      std::lock_guard lock(mutex_);
      if (waiter->given_run && !cancelled) {
        waiter->taken = true;
        generation = waiter->needed;
      }
    }
    if (!waiter->taken) {
      if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
      co_return;  // released: a run that started after the call has ended
    }
  }
  Running running{*this, generation};
  co_await job();
}

}  // namespace tolvex::seed
