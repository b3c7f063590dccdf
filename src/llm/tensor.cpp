#include "llm/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "llm/pool.hpp"
#include "llm/quant.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvex::llm {

namespace {

std::size_t product(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

struct MatDims {
  std::size_t m, k, n;
};

std::expected<MatDims, LlmError> check_matmul(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  if (a.rank() != 2 || b.rank() != 2)
    return llm_error(LlmError::Kind::Shape, fmt::format("matmul needs 2-D tensors, got {} and {}",
                                                        shape_text(a.shape()), shape_text(b.shape())));
  MatDims d{ta ? a.shape()[1] : a.shape()[0], ta ? a.shape()[0] : a.shape()[1], tb ? b.shape()[0] : b.shape()[1]};
  const std::size_t kb = tb ? b.shape()[1] : b.shape()[0];
  if (d.k != kb)
    return llm_error(LlmError::Kind::Shape, fmt::format("matmul shape mismatch: {}{} x {}{}", shape_text(a.shape()),
                                                        ta ? "^T" : "", shape_text(b.shape()), tb ? "^T" : ""));
  return d;
}

std::vector<float> transposed(std::span<const float> x, std::size_t rows, std::size_t cols) {
  std::vector<float> t(x.size());
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) t[j * rows + i] = x[i * cols + j];
  return t;
}

// The product runs in the usual blocked form: op(A) is packed into tiles of
// `mr` rows, op(B) into panels of `nr` columns (both step-major, zero-padded,
// so the micro-kernel never handles an edge). Tasks are blocks of row tiles
// against groups of panels; a task walks K in slices of `kc` steps, packs
// its own A slice, and within a slice every panel's slice stays in L1 while
// the block's row tiles stream past it from L2. B is packed once per product
// and shared: the first tasks to reach a K slice pack it together, in runs
// of steps they claim, so no task waits on a separate packing pass.

// A matrix read through strides: element (i, j) at p[i * rs + j * cs]. A
// transposed operand is the same memory with the strides swapped.
struct View {
  const float* p;
  std::size_t rs, cs;
};

// c (mr x nr, row stride ldc) = [c +] a-tile x b-panel over kc steps; a holds
// mr values per step, b holds nr values per step. `next` names kc lines of
// 64 bytes (part of the panel slice the caller multiplies next) that the
// vector kernels request into L2, one per step, while they compute.
using MicroFn = void (*)(std::size_t kc, const float* a, const float* b, float* c, std::size_t ldc, bool accumulate,
                         const float* next);

struct Level {
  MicroFn fn;
  std::size_t mr, nr, kc;
};

constexpr std::size_t kMaxTile = 12 * 32;  // mr x nr of the widest level

#if defined(__x86_64__)
// 12 rows x 32 columns: 24 accumulators, the panel's two vectors loaded once
// per step for all rows, each row's A value broadcast from the packed tile.
// The loops over rows are unrolled whole so the accumulators stay in
// registers from the first step to the store.
__attribute__((target("avx512f"))) void micro_avx512(std::size_t kc, const float* a, const float* b, float* c,
                                                     std::size_t ldc, bool accumulate, const float* next) {
  constexpr std::size_t R = 12;
  // The C tile's lines are fetched toward L2 only at first: rows a
  // power-of-two length apart share their L1 sets, and pulling all 24 lines
  // into L1 now would push out the B panel the whole loop reads. A few steps
  // before the end they are requested into L1, so the final loads and
  // stores do not wait on L2.
#pragma GCC unroll 12
  for (std::size_t r = 0; r < R; ++r) {
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T1);
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + 31), _MM_HINT_T1);
  }
  __m512 acc[R][2];
#pragma GCC unroll 12
  for (std::size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
#pragma GCC unroll 4
  for (std::size_t k = 0; k < kc; ++k) {
    if (k + 24 == kc) {
#pragma GCC unroll 12
      for (std::size_t r = 0; r < R; ++r) {
        _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + 31), _MM_HINT_T0);
      }
    }
    const __m512 b0 = _mm512_load_ps(b), b1 = _mm512_load_ps(b + 16);
    _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T1);
    next += 16;
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
    a += R;
    b += 32;
  }
  if (accumulate) {
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
      float* row = c + r * ldc;
      _mm512_storeu_ps(row, _mm512_add_ps(acc[r][0], _mm512_loadu_ps(row)));
      _mm512_storeu_ps(row + 16, _mm512_add_ps(acc[r][1], _mm512_loadu_ps(row + 16)));
    }
  } else {
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) {
      _mm512_storeu_ps(c + r * ldc, acc[r][0]);
      _mm512_storeu_ps(c + r * ldc + 16, acc[r][1]);
    }
  }
}

// 6 rows x 16 columns: 12 of the 16 registers accumulate.
__attribute__((target("avx2,fma"))) void micro_avx2(std::size_t kc, const float* a, const float* b, float* c,
                                                    std::size_t ldc, bool accumulate, const float* next) {
  constexpr std::size_t R = 6;
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (std::size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (std::size_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
    _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T1);
    next += 16;
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
    a += R;
    b += 16;
  }
  if (accumulate) {
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
      float* row = c + r * ldc;
      _mm256_storeu_ps(row, _mm256_add_ps(acc[r][0], _mm256_loadu_ps(row)));
      _mm256_storeu_ps(row + 8, _mm256_add_ps(acc[r][1], _mm256_loadu_ps(row + 8)));
    }
  } else {
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
      _mm256_storeu_ps(c + r * ldc, acc[r][0]);
      _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
    }
  }
}
#endif

void micro_scalar(std::size_t kc, const float* a, const float* b, float* c, std::size_t ldc, bool accumulate,
                  const float*) {
  constexpr std::size_t R = 6, C = 16;
  float acc[R][C] = {};
  for (std::size_t k = 0; k < kc; ++k, a += R, b += C)
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t j = 0; j < C; ++j) acc[r][j] += a[r] * b[j];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t j = 0; j < C; ++j) c[r * ldc + j] = accumulate ? c[r * ldc + j] + acc[r][j] : acc[r][j];
}

Level level_for(Isa isa) {
#if defined(__x86_64__)
  // kc: a 256-step panel slice of 32 columns is 32 KiB, within the 48 KiB L1
  // next to the A tile's stream.
  if (isa == Isa::Avx512) return {&micro_avx512, 12, 32, 256};
  if (isa == Isa::Avx2) return {&micro_avx2, 6, 16, 256};
#endif
  (void)isa;
  return {&micro_scalar, 6, 16, 256};
}

// Rows [i0, i0 + rows) of op(A), steps [k0, k0 + k), into one tile: step
// k0 + kk's mr values at dst[kk * mr], rows past `rows` zero.
void pack_a_tile(View a, std::size_t i0, std::size_t rows, std::size_t k0, std::size_t k, std::size_t mr, float* dst) {
  if (a.rs == 1) {  // a transposed operand: each step's rows are contiguous
    for (std::size_t kk = 0; kk < k; ++kk) {
      std::memcpy(dst + kk * mr, a.p + i0 + (k0 + kk) * a.cs, rows * 4);
      std::fill(dst + kk * mr + rows, dst + (kk + 1) * mr, 0.0f);
    }
    return;
  }
  const float* src = a.p + i0 * a.rs + k0 * a.cs;
  std::size_t kk = 0;
#if defined(__x86_64__)
  // Rows along k: four steps of four rows at a time, transposed in registers.
  if (a.cs == 1)
    for (; kk + 4 <= k; kk += 4) {
      float* out = dst + kk * mr;
      std::size_t r = 0;
      for (; r + 4 <= rows; r += 4) {
        const float* s = src + r * a.rs + kk;
        __m128 x0 = _mm_loadu_ps(s), x1 = _mm_loadu_ps(s + a.rs), x2 = _mm_loadu_ps(s + 2 * a.rs),
               x3 = _mm_loadu_ps(s + 3 * a.rs);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        _mm_storeu_ps(out + r, x0);
        _mm_storeu_ps(out + mr + r, x1);
        _mm_storeu_ps(out + 2 * mr + r, x2);
        _mm_storeu_ps(out + 3 * mr + r, x3);
      }
      for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t q = r; q < rows; ++q) out[j * mr + q] = src[q * a.rs + kk + j];
        for (std::size_t q = rows; q < mr; ++q) out[j * mr + q] = 0.0f;
      }
    }
#endif
  for (; kk < k; ++kk) {
    for (std::size_t r = 0; r < rows; ++r) dst[kk * mr + r] = src[r * a.rs + kk * a.cs];
    for (std::size_t r = rows; r < mr; ++r) dst[kk * mr + r] = 0.0f;
  }
}

// Steps [k0, k1) of op(B) (n columns) into every panel: step kk of panel p at
// dst[p * panel + kk * nr], columns past n zero.
void pack_b_steps(View b, std::size_t k0, std::size_t k1, std::size_t n, std::size_t nr, std::size_t panel,
                  float* dst) {
  const std::size_t panels = (n + nr - 1) / nr;
  if (b.cs == 1) {  // each step's columns are contiguous: read the rows in order
    // Whole panels are copied with a size known here, so the copies are
    // inlined instead of a library call per panel and step.
    const std::size_t full = n / nr;
    auto copy_full = [&]<std::size_t NR>(std::size_t kk) {
      for (std::size_t p = 0; p < full; ++p) std::memcpy(dst + p * panel + kk * NR, b.p + kk * b.rs + p * NR, NR * 4);
    };
    for (std::size_t kk = k0; kk < k1; ++kk) {
      if (nr == 32)
        copy_full.operator()<32>(kk);
      else if (nr == 16)
        copy_full.operator()<16>(kk);
      for (std::size_t p = nr == 32 || nr == 16 ? full : 0; p < panels; ++p) {
        const std::size_t cols = std::min(nr, n - p * nr);
        float* out = dst + p * panel + kk * nr;
        std::memcpy(out, b.p + kk * b.rs + p * nr, cols * 4);
        std::fill(out + cols, out + nr, 0.0f);
      }
    }
    return;
  }
  // A transposed operand: each column is contiguous in k.
  for (std::size_t p = 0; p < panels; ++p)
    for (std::size_t j = 0; j < nr; ++j) {
      const std::size_t col = p * nr + j;
      float* out = dst + p * panel + j;
      for (std::size_t kk = k0; kk < k1; ++kk) out[kk * nr] = col < n ? b.p[col * b.cs + kk * b.rs] : 0.0f;
    }
}

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

float* aligned64(float* p) {
  const std::size_t misalign = reinterpret_cast<std::uintptr_t>(p) % 64 / 4;
  return p + (misalign ? 16 - misalign : 0);
}

// One tile's product into C, through a scratch tile where it overhangs C.
void run_tile(const Level& lv, std::size_t kc, const float* ap, const float* bp, float* c, std::size_t ldc,
              std::size_t rows, std::size_t cols, bool accumulate, const float* next) {
  if (rows == lv.mr && cols == lv.nr) return lv.fn(kc, ap, bp, c, ldc, accumulate, next);
  alignas(64) float tmp[kMaxTile];
  if (accumulate)
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(tmp + r * lv.nr, c + r * ldc, cols * 4);
  lv.fn(kc, ap, bp, tmp, lv.nr, accumulate, next);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(c + r * ldc, tmp + r * lv.nr, cols * 4);
}

// c (m x n, row-major) = op(A) x op(B).
void gemm(View a, View b, float* c, MatDims d) {
  if (d.m == 0 || d.n == 0) return;
  if (d.k == 0) {
    std::memset(c, 0, d.m * d.n * 4);
    return;
  }
  const Level lv = level_for(detected_isa());
  const std::size_t tiles = (d.m + lv.mr - 1) / lv.mr, panels = (d.n + lv.nr - 1) / lv.nr;
  const std::size_t b_panel = d.k * lv.nr;
  // The packed B keeps its pages from one product to the next (64-byte
  // aligned for the kernels' loads). Pool tasks reach it through this
  // pointer: a thread_local named in a task is the worker's own.
  thread_local std::vector<float> b_buf;
  if (b_buf.size() < panels * b_panel + 16) b_buf.resize(panels * b_panel + 16);
  float* bp = aligned64(b_buf.data());
  // Per K slice: runs of kBSteps steps handed out to packers, runs packed.
  constexpr std::size_t kBSteps = 32;
  const std::size_t slices = (d.k + lv.kc - 1) / lv.kc, runs_per_slice = (lv.kc + kBSteps - 1) / kBSteps;
  struct SliceState {
    std::atomic<std::size_t> claimed{0}, packed{0};
  };
  const std::unique_ptr<SliceState[]> state(new SliceState[slices]);
  auto b_slice_ready = [&](std::size_t s) {
    const std::size_t k0 = s * lv.kc, k1 = std::min(d.k, k0 + lv.kc);
    const std::size_t runs = std::min(runs_per_slice, (k1 - k0 + kBSteps - 1) / kBSteps);
    SliceState& st = state[s];
    for (std::size_t r; (r = st.claimed.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      pack_b_steps(b, k0 + r * kBSteps, std::min(k1, k0 + (r + 1) * kBSteps), d.n, lv.nr, b_panel, bp);
      st.packed.fetch_add(1, std::memory_order_release);
    }
    // Every claimed run is being packed by a running task that waits on
    // nothing before it finishes, so this ends.
    while (st.packed.load(std::memory_order_acquire) < runs) cpu_relax();
  };
  // Tasks are row blocks first: a block's A slice (at most kMaxBlockTiles
  // tiles) stays in L2 while all of the task's panels pass, and each panel's
  // slice serves all of the block's tiles from L1.
  constexpr std::size_t kMaxBlockTiles = 64;
  // A product of a few hundred thousand steps is over before the pool's
  // threads would have woken: it runs on the calling thread.
  constexpr std::size_t kPooledWork = std::size_t{1} << 18;
  const bool small = d.m * d.n * d.k < kPooledWork;
  const std::size_t threads = small ? 1 : static_cast<std::size_t>(compute_threads());
  // Task i multiplies row tiles [t0, t1) by panels [p0, p1).
  struct Task {
    std::size_t t0, t1, p0, p1;
  };
  std::vector<Task> work;
  if (threads > 1 && tiles >= 4 * threads) {
    // Blocks shrink as the product goes on (each half of what is left per
    // thread): the first ones are large, so a panel slice serves many
    // tiles, and the last ones are single tiles, cut into groups of about
    // eight panels, so the threads run out of work together, also when one
    // of them ran late.
    for (std::size_t t0 = 0; t0 < tiles;) {
      const std::size_t left = tiles - t0;
      const std::size_t size = std::min({left, (left + 2 * threads - 1) / (2 * threads), kMaxBlockTiles});
      const std::size_t pieces = size == 1 ? std::clamp<std::size_t>(panels / 8, 1, 8) : 1;
      for (std::size_t q = 0; q < pieces; ++q)
        work.push_back({t0, t0 + size, q * panels / pieces, (q + 1) * panels / pieces});
      t0 += size;
    }
  } else {
    // Few row tiles (or one thread): equal blocks, up to four per thread (of
    // at least four tiles) so that a block's C rows stay in L2 between K
    // slices, and the panels split too where there are fewer tiles than
    // threads.
    const std::size_t per_thread = std::clamp<std::size_t>(tiles / (4 * threads), 1, 4);
    const std::size_t blocks =
        std::max(std::min(tiles, threads * per_thread), (tiles + kMaxBlockTiles - 1) / kMaxBlockTiles);
    const std::size_t col_blocks = std::min(panels, (threads + blocks - 1) / blocks);
    for (std::size_t r = 0; r < blocks; ++r)
      for (std::size_t q = 0; q < col_blocks; ++q)
        work.push_back({r * tiles / blocks, (r + 1) * tiles / blocks, q * panels / col_blocks,
                        (q + 1) * panels / col_blocks});
  }
  const std::size_t tasks = work.size();
  // While a panel's tiles run, the next panel's slice is requested into L2
  // (kc lines per tile, a tile at a time) so that its first tile does not
  // wait on it; the last panel of a slice names its own lines.
  const std::size_t parts = lv.nr / 16;
  parallel_for(tasks, small ? tasks : 1, [&](std::size_t begin, std::size_t end) {
    // This worker's packed A slice, kept from one product to the next.
    thread_local std::vector<float> a_buf;
    for (std::size_t task = begin; task < end; ++task) {
      const auto [t0, t1, p0, p1] = work[task];
      const std::size_t a_tile = lv.kc * lv.mr;
      if (a_buf.size() < (t1 - t0) * a_tile + 16) a_buf.resize((t1 - t0) * a_tile + 16);
      float* ap = aligned64(a_buf.data());
      for (std::size_t s = 0; s < slices; ++s) {
        const std::size_t k0 = s * lv.kc, kc = std::min(lv.kc, d.k - k0);
        for (std::size_t t = t0; t < t1; ++t)
          pack_a_tile(a, t * lv.mr, std::min(lv.mr, d.m - t * lv.mr), k0, kc, lv.mr, ap + (t - t0) * a_tile);
        b_slice_ready(s);
        for (std::size_t p = p0; p < p1; ++p) {
          const std::size_t j0 = p * lv.nr, cols = std::min(lv.nr, d.n - j0);
          const float* bs = bp + p * b_panel + k0 * lv.nr;
          const float* next = p + 1 < p1 ? bs + b_panel : bs;
          for (std::size_t t = t0; t < t1; ++t) {
            const std::size_t i0 = t * lv.mr, rows = std::min(lv.mr, d.m - i0);
            run_tile(lv, kc, ap + (t - t0) * a_tile, bs, c + i0 * d.n + j0, d.n, rows, cols, k0 > 0,
                     next + (t - t0) % parts * kc * 16);
          }
        }
      }
    }
  });
}

template <class Op>
std::expected<Tensor, LlmError> elementwise(const Tensor& a, const Tensor& b, const char* name, Op op) {
  if (a.shape() != b.shape())
    return llm_error(LlmError::Kind::Shape,
                     fmt::format("{}: shape mismatch {} vs {}", name, shape_text(a.shape()), shape_text(b.shape())));
  Tensor out = Tensor::zeros(a.shape());
  auto x = a.data(), y = b.data();
  auto o = out.data();
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = op(x[i], y[i]);
  return out;
}

}  // namespace

std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::expected<Tensor, LlmError> Tensor::from_vector(std::vector<float> values, std::vector<std::size_t> shape) {
  if (values.size() != product(shape))
    return llm_error(LlmError::Kind::Shape,
                     fmt::format("cannot shape {} values as {}", values.size(), shape_text(shape)));
  Tensor t;
  t.shape_ = std::move(shape);
  t.data_.assign(values.begin(), values.end());
  return t;
}

Tensor Tensor::uninitialized(std::vector<std::size_t> shape) {
  Tensor t;
  t.data_.resize(product(shape));
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::zeros(std::vector<std::size_t> shape) {
  Tensor t;
  t.data_.assign(product(shape), 0.0f);
  t.shape_ = std::move(shape);
  return t;
}

std::expected<float, LlmError> Tensor::to_scalar() const {
  if (data_.size() != 1)
    return llm_error(LlmError::Kind::Shape, fmt::format("expected a one-element tensor, got {}", shape_text(shape_)));
  return data_[0];
}

std::expected<Tensor, LlmError> Tensor::reshape(std::vector<std::size_t> shape) const {
  if (data_.size() != product(shape))
    return llm_error(LlmError::Kind::Shape,
                     fmt::format("cannot shape {} values as {}", data_.size(), shape_text(shape)));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

std::expected<Tensor, LlmError> transpose(const Tensor& a) {
  if (a.rank() != 2)
    return llm_error(LlmError::Kind::Shape, fmt::format("transpose needs a 2-D tensor, got {}", shape_text(a.shape())));
  return Tensor::from_vector(transposed(a.data(), a.shape()[0], a.shape()[1]), {a.shape()[1], a.shape()[0]});
}

std::expected<Tensor, LlmError> matmul(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  auto d = check_matmul(a, b, ta, tb);
  if (!d) return std::unexpected(d.error());
  const std::size_t acols = a.shape()[1], bcols = b.shape()[1];
  const View av = ta ? View{a.data().data(), 1, acols} : View{a.data().data(), acols, 1};
  const View bv = tb ? View{b.data().data(), 1, bcols} : View{b.data().data(), bcols, 1};
  Tensor out = Tensor::uninitialized({d->m, d->n});
  gemm(av, bv, out.data().data(), *d);
  return out;
}

std::expected<Tensor, LlmError> matmul_reference(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  auto d = check_matmul(a, b, ta, tb);
  if (!d) return std::unexpected(d.error());
  Tensor out = Tensor::zeros({d->m, d->n});
  auto x = a.data(), y = b.data();
  auto c = out.data();
  const std::size_t acols = a.shape()[1], bcols = b.shape()[1];
  for (std::size_t i = 0; i < d->m; ++i)
    for (std::size_t j = 0; j < d->n; ++j) {
      float s = 0;
      for (std::size_t k = 0; k < d->k; ++k) {
        const float av = ta ? x[k * acols + i] : x[i * acols + k];
        const float bv = tb ? y[j * bcols + k] : y[k * bcols + j];
        s += av * bv;
      }
      c[i * d->n + j] = s;
    }
  return out;
}

std::expected<Tensor, LlmError> add(const Tensor& a, const Tensor& b) {
  return elementwise(a, b, "add", [](float x, float y) { return x + y; });
}
std::expected<Tensor, LlmError> sub(const Tensor& a, const Tensor& b) {
  return elementwise(a, b, "sub", [](float x, float y) { return x - y; });
}
std::expected<Tensor, LlmError> mul(const Tensor& a, const Tensor& b) {
  return elementwise(a, b, "mul", [](float x, float y) { return x * y; });
}

Tensor scale(const Tensor& a, float s) {
  Tensor out = a;
  for (float& v : out.data()) v *= s;
  return out;
}

Tensor tanh(Tensor a) {
  Tensor out = std::move(a);
  auto d = out.data();
  parallel_for(d.size(), 16384, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) d[i] = std::tanh(d[i]);
  });
  return out;
}

std::expected<float, LlmError> mean(const Tensor& a) {
  if (a.numel() == 0) return llm_error(LlmError::Kind::Empty, "mean of an empty tensor");
  double s = 0;
  for (float v : a.data()) s += v;
  return static_cast<float>(s / static_cast<double>(a.numel()));
}

}  // namespace tolvex::llm
