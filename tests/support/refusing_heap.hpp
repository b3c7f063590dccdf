// A switch for a test binary's own operator new: refuse large blocks, as the
// heap does when the process is at its address-space limit, so that the code
// under test meets std::bad_alloc where it would in production. The binary's
// replacement operator new takes its blocks from refusing_heap::allocate and
// throws std::bad_alloc on null.
#pragma once

#include <atomic>
#include <cstdlib>
#include <limits>

namespace tolvex::testing {

namespace refusing_heap {
// Blocks of at least this many bytes are refused.
inline std::atomic<std::size_t> refuse_from{std::numeric_limits<std::size_t>::max()};

// A block from malloc, or null when refused (or when malloc has none).
inline void* allocate(std::size_t size) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace refusing_heap

// Refuses blocks of `from` bytes and more while it lives.
struct RefuseLargeBlocks {
  explicit RefuseLargeBlocks(std::size_t from) { refusing_heap::refuse_from = from; }
  ~RefuseLargeBlocks() { refusing_heap::refuse_from = std::numeric_limits<std::size_t>::max(); }
  RefuseLargeBlocks(const RefuseLargeBlocks&) = delete;
  RefuseLargeBlocks& operator=(const RefuseLargeBlocks&) = delete;
};

}  // namespace tolvex::testing
