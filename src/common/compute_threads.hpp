// The compute pool's thread count. The node sets it from cpu_threads.json at
// start and on every change; the pool reads it. Child processes get it in
// their environment as TOLVEX_COMPUTE_THREADS (never setenv in this process:
// other threads may be reading the environment).
#pragma once

#include <cstddef>

namespace tolvex::common {

inline constexpr char kComputeThreadsEnv[] = "TOLVEX_COMPUTE_THREADS";

// 0 until the node has set it; the pool then picks its own size.
std::size_t compute_threads();
void set_compute_threads(std::size_t n);

}  // namespace tolvex::common
