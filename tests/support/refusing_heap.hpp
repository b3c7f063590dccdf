// A switch for a test binary's own operator new: refuse large blocks, as the
// heap does when the process is at its address-space limit, or refuse one
// chosen block, so that the code under test meets std::bad_alloc where it
// would in production. The binary's replacement operator new takes its blocks
// from refusing_heap::allocate and throws std::bad_alloc on null.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tolvex::testing {

namespace refusing_heap {
// Blocks of at least this many bytes are refused.
inline std::atomic<std::size_t> refuse_from{std::numeric_limits<std::size_t>::max()};

// While not 0: which block to refuse, counted from 1 over the blocks that
// counted threads take (see RefuseOneBlock and RefuseOneBlockHere).
inline std::atomic<std::uint64_t> refuse_at{0};
inline std::atomic<std::uint64_t> taken{0};
inline std::atomic<bool> refused{false};
// Which threads count: all but those marked not_counted, or, while
// only_marked is set, only the one marked counted.
inline std::atomic<bool> only_marked{false};
inline thread_local bool not_counted = false;
inline thread_local bool counted = false;

// A block from malloc, or null when refused (or when malloc has none).
inline void* allocate(std::size_t size) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) return nullptr;
  if (const std::uint64_t at = refuse_at.load(std::memory_order_acquire); at != 0) {
    const bool counts = only_marked.load(std::memory_order_relaxed) ? counted : !not_counted;
    if (counts && taken.fetch_add(1) + 1 == at) {
      refused = true;
      return nullptr;
    }
  }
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

// Refuses the n-th block (from 1) that other threads take while it lives, and
// only that one: one failed allocation at a chosen point of work that runs on
// another thread. The blocks of the thread that makes it are not counted, so
// it can start that work and wait for it.
struct RefuseOneBlock {
  explicit RefuseOneBlock(std::uint64_t n) {
    refusing_heap::not_counted = true;
    refusing_heap::taken = 0;
    refusing_heap::refused = false;
    refusing_heap::refuse_at.store(n, std::memory_order_release);
  }
  ~RefuseOneBlock() {
    refusing_heap::refuse_at = 0;
    refusing_heap::not_counted = false;
  }
  RefuseOneBlock(const RefuseOneBlock&) = delete;
  RefuseOneBlock& operator=(const RefuseOneBlock&) = delete;

  // Whether the n-th block was asked for (and refused).
  bool refused() const { return refusing_heap::refused; }
};

// Refuses the n-th block (from 1) that the thread making it takes while it
// lives, and only that one: one failed allocation at a chosen point of work
// this thread does, while other threads (a saver) take theirs freely.
struct RefuseOneBlockHere {
  explicit RefuseOneBlockHere(std::uint64_t n) {
    refusing_heap::counted = true;
    refusing_heap::taken = 0;
    refusing_heap::refused = false;
    refusing_heap::only_marked = true;
    refusing_heap::refuse_at.store(n, std::memory_order_release);
  }
  ~RefuseOneBlockHere() {
    refusing_heap::refuse_at = 0;
    refusing_heap::only_marked = false;
    refusing_heap::counted = false;
  }
  RefuseOneBlockHere(const RefuseOneBlockHere&) = delete;
  RefuseOneBlockHere& operator=(const RefuseOneBlockHere&) = delete;

  // Whether the n-th block was asked for (and refused).
  bool refused() const { return refusing_heap::refused; }
};

}  // namespace tolvex::testing
