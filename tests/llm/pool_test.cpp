#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "llm/pool.hpp"

namespace tolvex::llm {
namespace {

TEST(Pool, EveryIndexRunsOnceAtAnyThreadCount) {
  const int saved = compute_threads();
  for (int threads : {1, 3, 8}) {
    set_compute_threads(threads);
    for (std::size_t n : {0u, 1u, 5u, 1000u}) {
      for (std::size_t grain : {1u, 7u, 64u}) {
        std::vector<std::atomic<int>> hits(n);
        parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
          EXPECT_LE(e - b, grain);
          for (std::size_t i = b; i < e; ++i) hits[i]++;
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << n << " " << grain;
      }
    }
    // A kernel that calls into the pool from a pool task runs inline (with
    // one thread too, where the whole job runs on the caller).
    std::atomic<int> total{0};
    parallel_for(8, 1, [&](std::size_t, std::size_t) {
      parallel_for(10, 1, [&](std::size_t b, std::size_t e) { total += static_cast<int>(e - b); });
    });
    EXPECT_EQ(total.load(), 80) << threads;
  }
  set_compute_threads(0);
  EXPECT_EQ(compute_threads(), 1);
  set_compute_threads(saved);
}

// Chunks on the pool's threads outlast the spin time, and the pauses between
// jobs are longer than it: the caller and the workers go to sleep while
// waiting, and every job still returns only after all of its chunks ran, each
// once (whichever threads a busy machine lets take them).
TEST(Pool, WaitersThatFellAsleepStillSeeEveryChunkFinish) {
  const int saved = compute_threads();
  set_compute_threads(4);
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::atomic<int>> hits(16);
    parallel_for(16, 1, [&](std::size_t b, std::size_t) {
      const bool worker = std::this_thread::get_id() != caller;
      std::this_thread::sleep_for(std::chrono::microseconds(worker ? 2000 : 200));
      hits[b]++;
    });
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << round << " " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  set_compute_threads(saved);
}

// A chunk that throws (a kernel's scratch buffer that finds no memory) fails
// the call on the caller's thread, wherever it ran, and leaves the pool as it
// was: the next call runs every chunk, and, once there are workers again, a
// call from the thread that saw the throw is spread over them (it is not left
// counted as inside a pool task).
TEST(Pool, AChunkThatThrowsFailsTheCallAndLeavesThePoolWhole) {
  const int saved = compute_threads();
  for (int threads : {1, 4}) {
    set_compute_threads(threads);
    for (std::size_t failing : {0u, 7u, 15u}) {
      EXPECT_THROW(parallel_for(16, 1,
                                [&](std::size_t b, std::size_t) {
                                  if (b == failing) throw std::bad_alloc();
                                }),
                   std::bad_alloc)
          << threads << " " << failing;
      std::vector<std::atomic<int>> hits(16);
      parallel_for(16, 1, [&](std::size_t b, std::size_t) { hits[b]++; });
      for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << i;
    }
  }
  // Chunk 0 waits for chunk 1 to start on another thread: only a call spread
  // over the workers gets past it before the wait gives up.
  set_compute_threads(4);
  std::atomic<bool> second_started{false};
  std::atomic<bool> spread{false};
  parallel_for(2, 1, [&](std::size_t b, std::size_t) {
    if (b == 1) {
      second_started = true;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    spread = second_started.load();
  });
  EXPECT_TRUE(spread.load());
  set_compute_threads(saved);
}

}  // namespace
}  // namespace tolvex::llm
