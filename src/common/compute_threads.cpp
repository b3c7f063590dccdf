/*
 * Holds the process-wide compute thread count in one atomic.
 */
#include "common/compute_threads.hpp"

#include <atomic>

namespace tolvex::common {
namespace {
std::atomic<std::size_t> g_compute_threads{0};
}

// Relaxed ordering is enough because no other data is published with the count.
std::size_t compute_threads() { return g_compute_threads.load(std::memory_order_relaxed); }
void set_compute_threads(std::size_t n) { g_compute_threads.store(n, std::memory_order_relaxed); }

}  // namespace tolvex::common
