// One buffer kept for reuse: of the buffers given back, the largest (up to a
// limit) is kept, so that the next text or body written is not faulted in
// afresh once the heap has given freed pages back. Thread-safe; a buffer
// dropped is freed outside the lock.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <string>

namespace tolvex::common {

class SpareBuffer {
 public:
  explicit SpareBuffer(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

  // The kept buffer (emptied) when its capacity is at least `least` and below
  // `below`; else an empty string, and the kept one stays.
  std::string take(std::size_t least = 0, std::size_t below = std::numeric_limits<std::size_t>::max()) {
    std::string out;
    std::lock_guard lock(mutex_);
    if (kept_.capacity() >= least && kept_.capacity() < below) out.swap(kept_);
    out.clear();
    return out;
  }

  // Keeps `buffer` in place of the kept one when it is larger and within the
  // limit.
  void give(std::string buffer) {
    if (buffer.capacity() > limit_) return;
    std::lock_guard lock(mutex_);
    if (buffer.capacity() > kept_.capacity()) buffer.swap(kept_);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::string kept_;
};

}  // namespace tolvex::common
