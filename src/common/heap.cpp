#include "common/heap.hpp"

#include <atomic>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvex::common {

void keep_large_blocks_outside_arenas() {
#if defined(__GLIBC__)
  // Setting it also stops the library from moving it (and the trim
  // threshold) as blocks are freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeapTopBytes));
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  static std::atomic<std::int64_t> last_ns{0};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_ns.load(std::memory_order_relaxed);
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  if (now - last < second || !last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
#endif
}

void release_free_heap_now() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tolvex::common
