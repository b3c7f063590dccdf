// Machine ceilings next to what the inference layer reaches, on N threads:
// the f32 FMA peak (a tight loop of independent fused multiply-adds at the
// widest vector level this CPU runs), the memory read bandwidth (streaming a
// 1 GiB buffer on huge pages, each thread its own part), and the dense f32
// GEMM of llm::matmul at n x n. Each repetition times a chain of back-to-back
// products (as the attestation runs them) after the bandwidth pass has
// flushed the caches; the figure is the chain's throughput, the first
// product of each chain (pool threads waking, cold caches) shown apart.
// Medians over the repetitions, the best repetition beside them: the
// machine may be shared. Beside those, each repetition's GEMM against the
// FMA peak of the same repetition (a shared machine's clock drifts from one
// repetition to the next), median and range. Not a test; run by
// bench/llm/run.sh.
//
//   tolvex-llm-kernel-bench [--threads 4] [--n 1024] [--reps 5]
#include <fmt/format.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "llm/pool.hpp"
#include "llm/quant.hpp"
#include "llm/tensor.hpp"

// g++ 12 reports the deliberately undefined upper lanes inside its own
// AVX-512 intrinsics as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of the whole process: on a shared machine the work per busy
// CPU second is steadier than per wall-clock second.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr long kFmaIters = 50'000'000;

// Twelve independent chains: enough to cover the FMA latency on two ports.
__attribute__((target("avx512f"), noinline)) float fma_loop_avx512(long iters) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
  const __m512 b = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (long it = 0; it < iters; ++it)
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], b, c);
  __m512 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
  return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"), noinline)) float fma_loop_avx2(long iters) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (long it = 0; it < iters; ++it)
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], b, c);
  __m256 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
  alignas(32) float out[8];
  _mm256_store_ps(out, s);
  return out[0];
}

template <class F>
double on_threads(int threads, F&& body) {
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true);
  for (auto& t : ts) t.join();
  return seconds(t0);
}

// GFLOP/s on the wall clock and per busy CPU second.
std::pair<double, double> fma_peak_gflops(int threads, tolvex::llm::Isa isa) {
  const double lanes = isa == tolvex::llm::Isa::Avx512 ? 16 : 8;
  std::atomic<float> sink{0};
  const double c0 = cpu_seconds();
  const double s = on_threads(threads, [&](int) {
    const float r = isa == tolvex::llm::Isa::Avx512 ? fma_loop_avx512(kFmaIters) : fma_loop_avx2(kFmaIters);
    sink.store(r);
  });
  const double flop = static_cast<double>(threads) * kFmaIters * 12 * lanes * 2;
  return {flop / s / 1e9, flop / (cpu_seconds() - c0) / 1e9};
}

// Reads the way decoding reads its weights: 64-byte loads at the widest
// level, several independent streams in flight, each line also requested
// into L2 6 KiB ahead as the decoding kernels do.
__attribute__((target("avx512f"), noinline)) float read_sum_avx512(const float* p, std::size_t n) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  for (std::size_t i = 0; i + 64 <= n; i += 64) {
    for (int j = 0; j < 4; ++j) _mm_prefetch(reinterpret_cast<const char*>(p + i + 16 * j) + 6144, _MM_HINT_T1);
    for (int j = 0; j < 4; ++j) acc[j] = _mm512_add_ps(acc[j], _mm512_loadu_ps(p + i + 16 * j));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
}

__attribute__((target("avx2"), noinline)) float read_sum_avx2(const float* p, std::size_t n) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::size_t i = 0; i + 32 <= n; i += 32)
    for (int j = 0; j < 4; ++j) acc[j] = _mm256_add_ps(acc[j], _mm256_loadu_ps(p + i + 8 * j));
  alignas(32) float out[8];
  _mm256_store_ps(out, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  return out[0];
}

// A buffer on huge pages where the kernel allows, like the model's weight
// copy: with 4 KiB pages every page boundary costs a TLB miss and stops the
// prefetcher, and the figure would understate what decoding can reach.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes_, MADV_HUGEPAGE);
    p_ = static_cast<float*>(p);
    std::fill(p_, p_ + size(), 1.0f);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { munmap(p_, bytes_); }
  const float* data() const { return p_; }
  std::size_t size() const { return bytes_ / sizeof(float); }

 private:
  std::size_t bytes_;
  float* p_ = nullptr;
};

double read_bandwidth_gbs(int threads, const ReadBuffer& buf, tolvex::llm::Isa isa) {
  const std::size_t per = buf.size() / static_cast<std::size_t>(threads) / 64 * 64;
  std::atomic<float> sink{0};
  const double s = on_threads(threads, [&](int t) {
    const float* p = buf.data() + static_cast<std::size_t>(t) * per;
    sink.store(isa == tolvex::llm::Isa::Avx512 ? read_sum_avx512(p, per) : read_sum_avx2(p, per));
  });
  return static_cast<double>(per) * static_cast<double>(threads) * 4 / s / 1e9;
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = std::stoi(arg(argc, argv, "--threads", "4"));
  const std::size_t n = std::stoul(arg(argc, argv, "--n", "1024"));
  const int reps = std::stoi(arg(argc, argv, "--reps", "5"));
  const tolvex::llm::Isa isa = tolvex::llm::detected_isa();
  if (isa == tolvex::llm::Isa::Scalar) {
    fmt::print(stderr, "this benchmark needs AVX2\n");
    return 1;
  }
  constexpr int kChain = 5;  // products per timed chain
  std::vector<double> peak, peak_cpu, bw, gemm, gemm_cpu, first;
  const ReadBuffer buf(std::size_t{1} << 30);  // 1 GiB, touched once here
  tolvex::llm::set_compute_threads(threads);
  std::vector<float> av(n * n), bv(n * n);
  for (std::size_t i = 0; i < av.size(); ++i) {
    av[i] = static_cast<float>((i * 7) % 13) * 0.1f - 0.6f;
    bv[i] = static_cast<float>((i * 5) % 11) * 0.1f - 0.5f;
  }
  auto a = *tolvex::llm::Tensor::from_vector(av, {n, n});
  auto b = *tolvex::llm::Tensor::from_vector(bv, {n, n});
  (void)tolvex::llm::matmul(a, b);  // warm-up
  for (int r = 0; r < reps; ++r) {
    const auto [p, pc] = fma_peak_gflops(threads, isa);
    peak.push_back(p);
    peak_cpu.push_back(pc);
    bw.push_back(read_bandwidth_gbs(threads, buf, isa));
    const double flop = 2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < kChain; ++i) {
      auto c = tolvex::llm::matmul(a, b);
      if (i == 0) first.push_back(flop / seconds(t0) / 1e9);
    }
    gemm.push_back(kChain * flop / seconds(t0) / 1e9);
    gemm_cpu.push_back(kChain * flop / (cpu_seconds() - c0) / 1e9);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double p = median(peak), g = median(gemm);
  const double best_p = *std::max_element(peak.begin(), peak.end());
  const double best_g = *std::max_element(gemm.begin(), gemm.end());
  fmt::print("fma_peak_gflops {:.1f} ({} threads, {}; best {:.1f})\n", p, threads, tolvex::llm::isa_name(isa), best_p);
  fmt::print("read_bandwidth_gbs {:.1f} ({} threads; best {:.1f})\n", median(bw), threads,
             *std::max_element(bw.begin(), bw.end()));
  fmt::print(
      "gemm_gflops {:.1f} (n={}, {} threads) = {:.0f}% of the FMA peak; best {:.1f} = {:.0f}% of the best peak\n", g, n,
      threads, 100 * g / p, best_g, 100 * best_g / best_p);
  fmt::print("gemm first product of a chain {:.1f} GFLOP/s\n", median(first));
  std::vector<double> ratio;
  for (std::size_t r = 0; r < gemm.size(); ++r) ratio.push_back(100 * gemm[r] / peak[r]);
  fmt::print("gemm against the same repetition's FMA peak: median {:.0f}% (from {:.0f}% to {:.0f}%)\n", median(ratio),
             *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  const double pc = median(peak_cpu), gc = median(gemm_cpu);
  fmt::print("per busy CPU second: fma peak {:.1f}, gemm {:.1f} GFLOP = {:.0f}%\n", pc, gc, 100 * gc / pc);
  return 0;
}
