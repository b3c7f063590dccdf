// A first-come-first-served mutex for coroutines: lock() suspends the caller
// (without blocking its thread) until the lock is its own, and the returned
// guard releases it. Safe to use from any thread of any executor; a waiter is
// resumed on its own coroutine's executor. The guard may be held across
// co_await (this is what it is for: one model generation at a time while the
// I/O threads keep serving).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tolvex::engine {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            boost::asio::post(ex, std::move(handler));
            return;
          }
          // The work guard keeps a waiter's executor running while it waits.
          waiters_.emplace_back([h = std::move(handler), work = boost::asio::make_work_guard(ex)]() mutable {
            auto target = work.get_executor();
            boost::asio::post(target, std::move(h));
            work.reset();
          });
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // True when nobody holds the lock (a snapshot; for tests and status only).
  bool idle() {
    std::lock_guard lock(mutex_);
    return !locked_;
  }
  // How many callers wait for the lock (a snapshot; for tests and status only).
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();  // ownership passes straight to the next waiter
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace tolvex::engine
