#include "llm/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/compute_threads.hpp"

namespace tolvex::llm {
namespace {

int initial_threads() {
  if (const char* v = std::getenv("TOLVEX_COMPUTE_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 4096) return static_cast<int>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

// The pool's size: the one thread-count setting the node keeps
// (common::compute_threads), or the start-up default while nothing set it.
int thread_setting() {
  static const int fallback = initial_threads();
  const std::size_t n = common::compute_threads();
  return n ? static_cast<int>(std::min<std::size_t>(n, 4096)) : fallback;
}

thread_local bool t_in_pool_task = false;

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

class Pool {
 public:
  ~Pool() { resize(0); }

  void run(std::size_t n, std::size_t grain, RangeFn fn, void* ctx) {
    if (grain == 0) grain = 1;
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 0) return;
    auto inline_run = [&] {
      for (std::size_t b = 0; b < n; b += grain) fn(ctx, b, std::min(n, b + grain));
    };
    if (t_in_pool_task || chunks == 1) return inline_run();
    std::lock_guard lock(dispatch_);
    int want = std::max(1, thread_setting());
    if (static_cast<int>(workers_.size()) != want - 1) resize(want - 1);
    if (workers_.empty()) return inline_run();
    // An odd epoch closes the previous job to late joiners; wait for those
    // still inside it before the job fields are rewritten.
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    while (active_.load(std::memory_order_acquire) != 0) cpu_relax();
    job_fn_ = fn;
    job_ctx_ = ctx;
    job_n_ = n;
    job_grain_ = grain;
    job_chunks_ = chunks;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) epoch_.notify_all();
    work();
    // Completion counts chunks, not workers: a worker that wakes late finds
    // nothing left and is not waited for.
    while (done_.load(std::memory_order_acquire) != chunks) cpu_relax();
  }

 private:
  void work() {
    const bool nested = t_in_pool_task;
    t_in_pool_task = true;
    for (;;) {
      std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
      if (c >= job_chunks_) break;
      std::size_t b = c * job_grain_;
      std::size_t e = std::min(job_n_, b + job_grain_);
      job_fn_(job_ctx_, b, e);
      done_.fetch_add(1, std::memory_order_release);
    }
    t_in_pool_task = nested;
  }

  void worker_loop(unsigned long long seen) {
    for (;;) {
      unsigned long long e = epoch_.load(std::memory_order_acquire);
      for (int spin = 0; (e == seen || (e & 1)) && spin < 100000; ++spin) {
        cpu_relax();
        e = epoch_.load(std::memory_order_acquire);
      }
      if (e == seen || (e & 1)) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        epoch_.wait(e, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        continue;
      }
      if (stop_.load(std::memory_order_acquire)) return;
      active_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) != e) {
        active_.fetch_sub(1, std::memory_order_release);
        continue;
      }
      seen = e;
      work();
      active_.fetch_sub(1, std::memory_order_release);
    }
  }

  void resize(int n) {
    if (!workers_.empty()) {
      stop_.store(true, std::memory_order_release);
      epoch_.fetch_add(2, std::memory_order_seq_cst);
      epoch_.notify_all();
      for (auto& t : workers_) t.join();
      workers_.clear();
      stop_.store(false, std::memory_order_release);
    }
    unsigned long long seen = epoch_.load();
    for (int i = 0; i < n; ++i) workers_.emplace_back([this, seen] { worker_loop(seen); });
  }

  std::mutex dispatch_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned long long> epoch_{0};  // even: a job is published; odd: being replaced
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
  RangeFn job_fn_ = nullptr;
  void* job_ctx_ = nullptr;
  std::size_t job_n_ = 0, job_grain_ = 1, job_chunks_ = 0;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void set_compute_threads(int n) { common::set_compute_threads(static_cast<std::size_t>(n < 1 ? 1 : n)); }
int compute_threads() { return thread_setting(); }

void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn, void* ctx) { pool().run(n, grain, fn, ctx); }

}  // namespace tolvex::llm
