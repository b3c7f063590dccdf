#include "llm/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/compute_threads.hpp"
#include "common/thread.hpp"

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

// How long a waiting thread spins before it sleeps. Long enough to bridge
// the gaps between the many small jobs of one decoded token; short enough
// that a thread with nothing to do soon gives its core back, so a pool thread
// that another process pushed off its core can be moved to the freed one
// instead of every other thread waiting on it.
constexpr auto kSpin = std::chrono::microseconds(100);

// Spins until done() holds (true) or the spin time is over (false).
template <class Done>
bool spin_until(Done&& done) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > kSpin) return done();
  }
}

class Pool {
 public:
  ~Pool() { (void)resize(0); }

  std::error_code start() {
    std::lock_guard lock(dispatch_);
    sized_for_ = std::max(1, thread_setting());
    return resize(sized_for_ - 1);
  }

  void run(std::size_t n, std::size_t grain, RangeFn fn, void* ctx) {
    if (grain == 0) grain = 1;
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 0) return;
    auto inline_run = [&] {
      for (std::size_t b = 0; b < n; b += grain) fn(ctx, b, std::min(n, b + grain));
    };
    if (t_in_pool_task || chunks == 1) return inline_run();
    std::lock_guard lock(dispatch_);
    const int want = std::max(1, thread_setting());
    if (want != sized_for_) {
      // Workers that cannot be made now (no task or stack room) are done
      // without: the work is spread over those there are.
      (void)resize(want - 1);
      sized_for_ = want;
    }
    if (workers_.empty()) {
      // Calls into the pool from these chunks run inline, as from a pool
      // task: this thread holds the dispatch lock.
      struct InPoolTask {
        InPoolTask() { t_in_pool_task = true; }
        ~InPoolTask() { t_in_pool_task = false; }
      } in_task;
      inline_run();
      return;
    }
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
    if (!spin_until([&] { return done_.load(std::memory_order_acquire) == chunks; })) {
      caller_sleeps_.store(true, std::memory_order_seq_cst);
      for (std::size_t d; (d = done_.load(std::memory_order_seq_cst)) != chunks;)
        done_.wait(d, std::memory_order_seq_cst);
      caller_sleeps_.store(false, std::memory_order_relaxed);
    }
    // A chunk that threw (a kernel's buffer that found no memory) fails the
    // whole call, on the caller's thread.
    if (failed_.load(std::memory_order_acquire)) {
      std::exception_ptr failure = std::exchange(failure_, nullptr);
      failed_.store(false, std::memory_order_relaxed);
      std::rethrow_exception(failure);
    }
  }

 private:
  // Takes chunks until none is left; the chunks done are published once, at
  // the end, so the waiting caller's line is touched once per thread.
  void work() {
    const bool nested = t_in_pool_task;
    t_in_pool_task = true;
    const std::size_t chunks = job_chunks_;
    std::size_t mine = 0;
    for (;;) {
      std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) break;
      ++mine;
      // Once a chunk has thrown, the others are counted done unrun.
      if (failed_.load(std::memory_order_relaxed)) continue;
      std::size_t b = c * job_grain_;
      std::size_t e = std::min(job_n_, b + job_grain_);
      try {
        job_fn_(job_ctx_, b, e);
      } catch (...) {
        // The first failure is kept for the caller; it reads it once every
        // chunk is counted, which the counting below orders after this.
        if (!failed_.exchange(true, std::memory_order_relaxed)) failure_ = std::current_exception();
      }
    }
    if (mine && done_.fetch_add(mine, std::memory_order_seq_cst) + mine == chunks &&
        caller_sleeps_.load(std::memory_order_seq_cst))
      done_.notify_one();
    t_in_pool_task = nested;
  }

  void worker_loop(unsigned long long seen) {
    for (;;) {
      unsigned long long e = 0;
      if (!spin_until([&] {
            e = epoch_.load(std::memory_order_acquire);
            return e != seen && !(e & 1);
          })) {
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

  // Replaces the workers with `n` new ones; when one cannot be made, keeps
  // those made before it and gives the reason.
  std::error_code resize(int n) {
    if (!workers_.empty()) {
      stop_.store(true, std::memory_order_release);
      epoch_.fetch_add(2, std::memory_order_seq_cst);
      epoch_.notify_all();
      for (auto& t : workers_) t.join();
      workers_.clear();
      stop_.store(false, std::memory_order_release);
    }
    unsigned long long seen = epoch_.load();
    try {
      workers_.reserve(static_cast<std::size_t>(std::max(n, 0)));
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
    // Every worker is launched before any is waited for: they make their
    // state together. One that could not make it has ended and is dropped.
    std::error_code failed;
    for (int i = 0; i < n && !failed; ++i) {
      auto worker = common::Thread::launch(
          common::stack::kKernel, [this, seen] { worker_loop(seen); }, common::ThreadState::kAllocatorOnly);
      if (worker)
        workers_.push_back(std::move(*worker));  // room reserved above
      else
        failed = worker.error();
    }
    if (const std::error_code unprepared = common::Thread::ready_all(workers_); !failed) failed = unprepared;
    std::erase_if(workers_, [](const common::Thread& t) { return !t.joinable(); });
    return failed;
  }

  // The counters each sit on a cache line of their own: idle workers poll
  // epoch_, busy ones take chunks from next_, the caller polls done_, and
  // none of them should steal the others' line.
  static constexpr std::size_t kLine = 64;
  alignas(kLine) std::atomic<unsigned long long> epoch_{0};  // even: a job is published; odd: being replaced
  alignas(kLine) std::atomic<std::size_t> next_{0};
  alignas(kLine) std::atomic<std::size_t> done_{0};
  std::atomic<bool> caller_sleeps_{false};
  alignas(kLine) std::atomic<int> active_{0};
  std::atomic<int> sleepers_{0};
  // Written by the caller between jobs only.
  alignas(kLine) std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;  // the first chunk's exception, while failed_
  RangeFn job_fn_ = nullptr;
  void* job_ctx_ = nullptr;
  std::size_t job_n_ = 0, job_grain_ = 1, job_chunks_ = 0;
  std::mutex dispatch_;
  int sized_for_ = 0;  // the setting the workers were last made for (0: not yet)
  std::vector<common::Thread> workers_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void set_compute_threads(int n) { common::set_compute_threads(static_cast<std::size_t>(n < 1 ? 1 : n)); }
int compute_threads() { return thread_setting(); }

std::error_code start_compute_pool() { return pool().start(); }

void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn, void* ctx) { pool().run(n, grain, fn, ctx); }

}  // namespace tolvex::llm
