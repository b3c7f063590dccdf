// The process-wide compute pool that every tensor kernel spreads its work over.
//
// Its size follows the one thread-count atomic the node sets
// (common::set_compute_threads, which set_compute_threads here writes too);
// while that is unset (0), TOLVEX_COMPUTE_THREADS when that variable holds a
// positive number at start, else the hardware thread count. A size change takes
// effect at the next parallel_for. One parallel_for runs at a time; other
// callers wait for it. A parallel_for issued from inside a pool task runs on
// the calling thread alone. Workers spin briefly between jobs (decode issues
// thousands of small jobs per second) and then sleep.
//
// The workers are made by start_compute_pool (the node calls it at start),
// else by the first parallel_for, and made anew when the size changes. A
// worker that cannot be made then (no task or stack room left) is done
// without: the work is spread over the workers there are, or runs on the
// caller alone.
#pragma once

#include <cstddef>
#include <system_error>
#include <type_traits>

namespace tolvex::llm {

void set_compute_threads(int n);  // n < 1 counts as 1
int compute_threads();

// Makes the workers for the current size now; the reason when one of them
// cannot be made (those made are kept).
std::error_code start_compute_pool();

using RangeFn = void (*)(void* ctx, std::size_t begin, std::size_t end);

// Calls fn(ctx, begin, end) over [0, n) in chunks of `grain` items (the last
// one shorter), spread over the pool; returns when all chunks are done. When a
// chunk throws (a buffer that finds no memory), the chunks not yet begun are
// skipped and the first exception is rethrown here once the others are done.
void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn, void* ctx);

template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& f) {
  parallel_for_raw(
      n, grain, [](void* c, std::size_t b, std::size_t e) { (*static_cast<std::remove_reference_t<F>*>(c))(b, e); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace tolvex::llm
