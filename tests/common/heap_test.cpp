// Large blocks keep mappings of their own however many were freed before, so
// freeing one gives its memory back to the system at once.
#include "common/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvex::common {
namespace {

#if defined(__GLIBC__)
// Bytes the library holds in blocks with mappings of their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// A block written whole, which the compiler may not drop.
void* filled(std::size_t size) {
  void* block = std::malloc(size);
  if (block) std::memset(block, 1, size);
  asm volatile("" : : "g"(block) : "memory");
  return block;
}

TEST(Heap, LargeBlocksStayOutsideTheArenasAfterLargerOnesWereFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer has a heap of its own";
#endif
  keep_large_blocks_outside_arenas();
  // Freeing a large block is what would raise the library's threshold.
  std::free(filled(std::size_t{16} << 20));
  for (std::size_t size : {kLargeBlockBytes, std::size_t{4} << 20, std::size_t{12} << 20}) {
    SCOPED_TRACE(size);
    const std::size_t before = mapped_bytes();
    void* block = filled(size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(mapped_bytes(), before + size);
    std::free(block);
    EXPECT_EQ(mapped_bytes(), before);  // given back as it was freed
  }
}

// A block below the threshold freed at the top of the heap stays there for
// the next one (a model's logits, every token) instead of going back to the
// system and being faulted in again.
TEST(Heap, BlocksFreedAtTheTopOfTheHeapStayForTheNext) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer has a heap of its own";
#endif
  keep_large_blocks_outside_arenas();
  constexpr std::size_t kBlock = 600 * 1024;
  std::free(filled(kBlock));
  EXPECT_GE(mallinfo2().keepcost, kBlock);
}
#endif

}  // namespace
}  // namespace tolvex::common
