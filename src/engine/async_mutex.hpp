// A first-come-first-served mutex for coroutines: lock() suspends the caller
// (without blocking its thread) until the lock is its own, and the returned
// guard releases it. Safe to use from any thread of any executor; a waiter is
// resumed on its own coroutine's executor. The guard may be held across
// co_await (this is what it is for: one model generation at a time while the
// I/O threads keep serving).
//
// The lock is never left held by no one who can use it. A waiter brings, in
// lock()'s own frame, its place in the queue and the room for the operation
// that resumes it (common::ResumeRoom): on an io_context's executor (the
// node's handler pool, any coroutine spawned on an io_context) neither waiting
// nor being handed the lock asks the heap for anything, and releasing it
// throws nothing. On another executor (a strand) the post that resumes a
// waiter may find no memory; then the lock passes on to the next waiter (or is
// free), and the waiter that could not be resumed is resumed at once, on the
// releasing thread, with that std::bad_alloc from lock() (holding nothing). A
// lock() that cannot post its own resume so takes no lock and throws it.
// Waiting coroutines keep their executors running as any co_spawn'ed
// coroutine does (co_spawn tracks its work until it ends).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/resume_room.hpp"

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
    void release() noexcept {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    Waiter waiter;  // lives in this frame until the waiter is resumed
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [this, &waiter](Handler handler) {
          waiter.handler.emplace(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            if (locked_) {
              enqueue_locked(waiter);
              return;
            }
            locked_ = true;
          }
          if (std::exception_ptr failed = post_resume(waiter)) {
            // Not resumed on its executor: it takes no lock.
            unlock();
            waiter.failure = failed;
            resume(waiter);
          }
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
    return waiting_;
  }

 private:
  using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void(std::exception_ptr)>::handler_type;

  struct Waiter {
    std::optional<Handler> handler;
    std::exception_ptr failure;  // what lock() throws
    Waiter* next = nullptr;
    common::ResumeRoom room;
  };

  void enqueue_locked(Waiter& w) noexcept {
    (last_ ? last_->next : first_) = &w;
    last_ = &w;
    ++waiting_;
  }
  Waiter* dequeue_locked() noexcept {
    Waiter* w = first_;
    if (w == nullptr) return nullptr;
    first_ = w->next;
    if (first_ == nullptr) last_ = nullptr;
    w->next = nullptr;
    --waiting_;
    return w;
  }

  // Resumes `w` in place; `w` may be gone once this returns.
  static void resume(Waiter& w) {
    Handler handler = std::move(*w.handler);
    w.handler.reset();
    std::move(handler)(std::exchange(w.failure, nullptr));
  }
  // Posts the resume of `w` to its executor; what the post failed with, if it did.
  static std::exception_ptr post_resume(Waiter& w) noexcept {
    try {
      common::post_in_room(boost::asio::get_associated_executor(*w.handler), w.room, [&w] { resume(w); });
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  // Hands the lock to the first waiter that can be resumed on its executor,
  // or frees it; then resumes those that could not be, with their failure.
  void unlock() noexcept {
    Waiter* failed_first = nullptr;
    Waiter* failed_last = nullptr;
    for (;;) {
      Waiter* next = nullptr;
      {
        std::lock_guard lock(mutex_);
        next = dequeue_locked();
        if (next == nullptr) locked_ = false;
      }
      if (next == nullptr) break;
      std::exception_ptr failed = post_resume(*next);
      if (!failed) break;  // the lock is next's
      next->failure = std::move(failed);
      (failed_last ? failed_last->next : failed_first) = next;
      failed_last = next;
    }
    while (Waiter* w = failed_first) {
      failed_first = w->next;
      try {
        resume(*w);
      } catch (...) {
        // What escapes the resumed coroutine is its own; the lock is not.
      }
    }
  }

  std::mutex mutex_;
  bool locked_ = false;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
};

}  // namespace tolvex::engine
