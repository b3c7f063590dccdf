// A value behind its own mutex. Critical sections are short and synchronous:
// never hold a lock across co_await (take it, copy or change, release).
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tolvex::common {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  // Runs fn(value) under the lock and returns its result.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard guard(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

  // The copy when the lock is free at once; nothing while another holds it
  // (for a reader that must not wait, such as one on an I/O thread).
  std::optional<T> try_copy() {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace tolvex::common
