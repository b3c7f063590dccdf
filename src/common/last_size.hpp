// The size of the last text (or reply) one place wrote or read, so that the
// next one starts in a buffer of about its size instead of growing by
// doubling (each size copied and faulted in anew), and asks for about that
// much room. Thread-safe; one per place, usually a static.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex::common {

class LastSize {
 public:
  std::uint64_t last() const { return last_.load(std::memory_order_relaxed); }
  // The last size and a margin.
  std::uint64_t estimate() const {
    const std::size_t last = last_.load(std::memory_order_relaxed);
    return last + last / 16 + 4096;
  }
  // An empty buffer with room for estimate().
  std::string buffer() const {
    std::string buffer;
    buffer.reserve(static_cast<std::size_t>(estimate()));
    return buffer;
  }
  void note(std::size_t size) { last_.store(size, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_{0};
};

}  // namespace tolvex::common
