#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tolvex::llm
