// The heap the node runs on (common/heap.cpp), linked into this test binary
// with the same settings: a large buffer freed and taken again costs no new
// page faults, and memory freed goes back to the system with nobody trimming.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/heap_in_use.hpp"

namespace tolvex::common {
namespace {

// The sanitizers bring heaps of their own.
using tolvex::testing::kSanitizerHeap;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A block written whole, which the compiler may not drop.
void* filled(std::size_t size) {
  void* block = std::malloc(size);
  if (block) std::memset(block, 1, size);
  asm volatile("" : : "g"(block) : "memory");
  return block;
}

long page_faults_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What every sync does: a whole-ledger buffer freed, then one of the same
// size taken and written again.
TEST(Heap, ALargeBufferFreedAndTakenAgainCostsNoNewPageFaults) {
  if (kSanitizerHeap) GTEST_SKIP() << "the sanitizer's heap";
  for (std::size_t size : {kMiB, 4 * kMiB, 16 * kMiB, 24 * kMiB}) {
    SCOPED_TRACE(size);
    std::free(filled(size));
    const long before = page_faults_of_this_thread();
    void* again = filled(size);
    const long faults = page_faults_of_this_thread() - before;
    std::free(again);
    const long pages = static_cast<long>(size / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_LT(faults, pages / 8);
  }
}

// The records of a replaced ledger: many small blocks made on several
// threads, freed on another (as the state a sync replaced is). Nothing trims;
// the resident size falls back by itself.
TEST(Heap, SmallBlocksFreedOnAnotherThreadGoBackToTheSystemByThemselves) {
  if (kSanitizerHeap) GTEST_SKIP() << "the sanitizer's heap";
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 32 * kMiB;
  constexpr std::size_t kBlock = 200;
  const std::size_t before = resident_bytes();
  std::vector<std::vector<void*>> blocks(kThreads);
  {
    std::vector<std::jthread> makers;
    for (auto& mine : blocks)
      makers.emplace_back([&mine] {
        for (std::size_t made = 0; made < kPerThread; made += kBlock) mine.push_back(filled(kBlock));
      });
  }
  ASSERT_GE(resident_bytes(), before + kThreads * kPerThread / 2);
  for (auto& theirs : blocks)
    for (void* block : theirs) std::free(block);
  blocks = {};

  // Waits for the heap's own purge: seconds, never a trim.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (resident_bytes() > before + 16 * kMiB && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(resident_bytes(), before + 16 * kMiB);
}

}  // namespace
}  // namespace tolvex::common
