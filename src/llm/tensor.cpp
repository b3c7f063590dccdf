#include "llm/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

std::expected<MatDims, std::string> check_matmul(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  if (a.rank() != 2 || b.rank() != 2)
    return std::unexpected(
        fmt::format("matmul needs 2-D tensors, got {} and {}", shape_text(a.shape()), shape_text(b.shape())));
  MatDims d{ta ? a.shape()[1] : a.shape()[0], ta ? a.shape()[0] : a.shape()[1], tb ? b.shape()[0] : b.shape()[1]};
  const std::size_t kb = tb ? b.shape()[1] : b.shape()[0];
  if (d.k != kb)
    return std::unexpected(fmt::format("matmul shape mismatch: {}{} x {}{}", shape_text(a.shape()), ta ? "^T" : "",
                                       shape_text(b.shape()), tb ? "^T" : ""));
  return d;
}

std::vector<float> transposed(std::span<const float> x, std::size_t rows, std::size_t cols) {
  std::vector<float> t(x.size());
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) t[j * rows + i] = x[i * cols + j];
  return t;
}

constexpr std::size_t kPanel = 16;  // columns of B per packed panel (scalar and AVX2)
constexpr std::size_t kRows = 6;    // rows of A per micro-tile (scalar and AVX2)
constexpr std::size_t kPanel512 = 32, kRows512 = 12;

// Packs B (k x n) into panels of `width` columns, zero-padded: panel p holds
// B[kk][p*width + c] at p*k*width + kk*width + c.
void pack_b(const float* b, std::size_t k, std::size_t n, std::size_t width, std::vector<float>& out) {
  const std::size_t panels = (n + width - 1) / width;
  out.assign(panels * k * width, 0.0f);
  parallel_for(panels, 1, [&](std::size_t pb, std::size_t pe) {
    for (std::size_t p = pb; p < pe; ++p) {
      const std::size_t c0 = p * width, cn = std::min(width, n - c0);
      float* dst = out.data() + p * k * width;
      for (std::size_t kk = 0; kk < k; ++kk) std::memcpy(dst + kk * width, b + kk * n + c0, cn * 4);
    }
  });
}

#if defined(__x86_64__)
template <std::size_t R>
__attribute__((target("avx2,fma"))) void tile_avx2(const float* a, std::size_t lda, const float* bp, std::size_t k,
                                                   float* c, std::size_t ldc, std::size_t cols, bool accumulate) {
  __m256 acc[R][2];
  for (std::size_t r = 0; r < R; ++r) {
    if (accumulate) {
      alignas(32) float tmp[kPanel] = {};
      std::memcpy(tmp, c + r * ldc, cols * 4);
      acc[r][0] = _mm256_load_ps(tmp);
      acc[r][1] = _mm256_load_ps(tmp + 8);
    } else {
      acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    }
  }
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m256 b0 = _mm256_loadu_ps(bp + kk * kPanel), b1 = _mm256_loadu_ps(bp + kk * kPanel + 8);
    for (std::size_t r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + kk);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    if (cols == kPanel) {
      _mm256_storeu_ps(c + r * ldc, acc[r][0]);
      _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
    } else {
      alignas(32) float tmp[kPanel];
      _mm256_store_ps(tmp, acc[r][0]);
      _mm256_store_ps(tmp + 8, acc[r][1]);
      std::memcpy(c + r * ldc, tmp, cols * 4);
    }
  }
}

// R rows of A against a 32-column panel: two vectors of accumulators per row
// (24 of the 32 registers at R = 12), the panel's two vectors loaded once
// per k step for all rows. A comes packed (see pack_a): row r of step kk at
// a[kk * kRows512 + r].
template <std::size_t R>
__attribute__((target("avx512f"))) void tile_avx512(const float* a, std::size_t, const float* bp, std::size_t k,
                                                    float* c, std::size_t ldc, std::size_t cols, bool accumulate) {
  const __mmask16 m0 = cols >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : static_cast<__mmask16>((1u << (cols - 16)) - 1);
  __m512 acc[R][2];
  for (std::size_t r = 0; r < R; ++r) {
    if (accumulate) {
      acc[r][0] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      acc[r][1] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
    } else {
      acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    }
  }
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m512 b0 = _mm512_loadu_ps(bp + kk * kPanel512), b1 = _mm512_loadu_ps(bp + kk * kPanel512 + 16);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[kk * kRows512 + r]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, m0, acc[r][0]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, acc[r][1]);
  }
}
#endif

template <std::size_t R>
void tile_scalar(const float* a, std::size_t lda, const float* bp, std::size_t k, float* c, std::size_t ldc,
                 std::size_t cols, bool accumulate) {
  float acc[R][kPanel] = {};
  if (accumulate)
    for (std::size_t r = 0; r < R; ++r) std::memcpy(acc[r], c + r * ldc, cols * 4);
  for (std::size_t kk = 0; kk < k; ++kk)
    for (std::size_t r = 0; r < R; ++r) {
      const float av = a[r * lda + kk];
      for (std::size_t j = 0; j < kPanel; ++j) acc[r][j] += av * bp[kk * kPanel + j];
    }
  for (std::size_t r = 0; r < R; ++r) std::memcpy(c + r * ldc, acc[r], cols * 4);
}

using TileFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, std::size_t, bool);

// The micro-tiles of one level: tiles[r] handles r rows (1..rows) of A
// against one panel of `width` columns, over slices of `slice` k steps.
struct Tiles {
  std::array<TileFn, kRows512 + 1> fn{};
  std::size_t rows, width, slice;
  bool packed_a;  // the tiles read A packed by pack_a
};

// Packs A (m x k) in blocks of `rows` rows, step-major, zero-padded: block
// rb holds A[rb*rows + r][kk] at rb*k*rows + kk*rows + r. One tile then
// reads one contiguous stream instead of `rows` rows a whole row length
// apart (which, at power-of-two lengths, all fall into the same L1 sets).
void pack_a(const float* a, std::size_t m, std::size_t k, std::size_t rows, std::vector<float>& out) {
  const std::size_t blocks = (m + rows - 1) / rows;
  out.resize(blocks * k * rows);
  parallel_for(blocks, 1, [&](std::size_t bb, std::size_t be) {
    for (std::size_t blk = bb; blk < be; ++blk) {
      float* dst = out.data() + blk * k * rows;
      const std::size_t n = std::min(rows, m - blk * rows);
      const float* src = a + blk * rows * k;
      // Sixteen steps at a time: the rows' pieces stay in L1 while the
      // block is written in order.
      for (std::size_t k0 = 0; k0 < k; k0 += 16)
        for (std::size_t kk = k0; kk < std::min(k, k0 + 16); ++kk) {
          for (std::size_t r = 0; r < n; ++r) dst[kk * rows + r] = src[r * k + kk];
          for (std::size_t r = n; r < rows; ++r) dst[kk * rows + r] = 0.0f;
        }
    }
  });
}

template <std::size_t... Rs>
Tiles make_tiles(Isa isa, std::index_sequence<Rs...>) {
  Tiles t{};
#if defined(__x86_64__)
  if (isa == Isa::Avx512) {
    t.fn = {nullptr, &tile_avx512<Rs + 1>...};
    t.rows = kRows512;
    t.width = kPanel512;
    t.slice = 128;
    t.packed_a = true;
    return t;
  }
#endif
  const TileFn scalar[] = {nullptr, &tile_scalar<Rs + 1>...};
  std::copy(scalar, scalar + kRows + 1, t.fn.begin());
#if defined(__x86_64__)
  const TileFn avx2[] = {nullptr, &tile_avx2<Rs + 1>...};
  if (isa == Isa::Avx2) std::copy(avx2, avx2 + kRows + 1, t.fn.begin());
#endif
  t.rows = kRows;
  t.width = kPanel;
  t.slice = 256;
  t.packed_a = false;
  return t;
}

void gemm(const float* a, const float* b, float* c, MatDims d) {
  if (d.m == 0 || d.n == 0) return;
  if (d.k == 0) {
    std::memset(c, 0, d.m * d.n * 4);
    return;
  }
  const Isa isa = detected_isa();
  const Tiles tiles = isa == Isa::Avx512 ? make_tiles(isa, std::make_index_sequence<kRows512>{})
                                         : make_tiles(isa, std::make_index_sequence<kRows>{});
  const std::size_t width = tiles.width, rows_per = tiles.rows;
  // Packing buffers keep their pages from one product to the next.
  // (Pool tasks reach them through these pointers: a thread_local named in
  // a task would be the worker's own.)
  thread_local std::vector<float> b_buf, a_buf;
  pack_b(b, d.k, d.n, width, b_buf);
  if (tiles.packed_a) pack_a(a, d.m, d.k, rows_per, a_buf);
  const float* bp = b_buf.data();
  const float* ap = a_buf.data();
  const std::size_t panels = (d.n + width - 1) / width;
  const std::size_t row_blocks = (d.m + rows_per - 1) / rows_per;
  // A task is a group of row blocks against a group of panels, in slices of
  // K: each A tile slice stays in L1 across the panels, the panels' slices
  // in L2 across the row blocks.
  constexpr std::size_t kGroup = 16, kPanelGroup = 4;
  const std::size_t groups = (row_blocks + kGroup - 1) / kGroup;
  const std::size_t panel_groups = (panels + kPanelGroup - 1) / kPanelGroup;
  parallel_for(groups * panel_groups, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t g = t / panel_groups, pg = t % panel_groups;
      for (std::size_t k0 = 0; k0 < d.k; k0 += tiles.slice) {
        const std::size_t kn = std::min(tiles.slice, d.k - k0);
        for (std::size_t rb = g * kGroup; rb < std::min(row_blocks, (g + 1) * kGroup); ++rb) {
          const std::size_t r0 = rb * rows_per, rows = std::min(rows_per, d.m - r0);
          const float* at = tiles.packed_a ? ap + (rb * d.k + k0) * rows_per : a + r0 * d.k + k0;
          for (std::size_t p = pg * kPanelGroup; p < std::min(panels, (pg + 1) * kPanelGroup); ++p) {
            const std::size_t c0 = p * width, cols = std::min(width, d.n - c0);
            tiles.fn[rows](at, d.k, bp + p * d.k * width + k0 * width, kn, c + r0 * d.n + c0, d.n, cols,
                           k0 > 0);
          }
        }
      }
    }
  });
}

template <class Op>
std::expected<Tensor, std::string> elementwise(const Tensor& a, const Tensor& b, const char* name, Op op) {
  if (a.shape() != b.shape())
    return std::unexpected(
        fmt::format("{}: shape mismatch {} vs {}", name, shape_text(a.shape()), shape_text(b.shape())));
  Tensor out = Tensor::zeros(a.shape());
  auto x = a.data(), y = b.data();
  auto o = out.data();
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = op(x[i], y[i]);
  return out;
}

}  // namespace

std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::expected<Tensor, std::string> Tensor::from_vector(std::vector<float> values, std::vector<std::size_t> shape) {
  if (values.size() != product(shape))
    return std::unexpected(fmt::format("cannot shape {} values as {}", values.size(), shape_text(shape)));
  Tensor t;
  t.shape_ = std::move(shape);
  t.data_ = std::move(values);
  return t;
}

Tensor Tensor::zeros(std::vector<std::size_t> shape) {
  Tensor t;
  t.data_.assign(product(shape), 0.0f);
  t.shape_ = std::move(shape);
  return t;
}

std::expected<float, std::string> Tensor::to_scalar() const {
  if (data_.size() != 1)
    return std::unexpected(fmt::format("expected a one-element tensor, got {}", shape_text(shape_)));
  return data_[0];
}

std::expected<Tensor, std::string> Tensor::reshape(std::vector<std::size_t> shape) const {
  return from_vector(data_, std::move(shape));
}

std::expected<Tensor, std::string> transpose(const Tensor& a) {
  if (a.rank() != 2) return std::unexpected(fmt::format("transpose needs a 2-D tensor, got {}", shape_text(a.shape())));
  return Tensor::from_vector(transposed(a.data(), a.shape()[0], a.shape()[1]), {a.shape()[1], a.shape()[0]});
}

std::expected<Tensor, std::string> matmul(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  auto d = check_matmul(a, b, ta, tb);
  if (!d) return std::unexpected(d.error());
  std::vector<float> at, bt;
  const float* ap = a.data().data();
  const float* bptr = b.data().data();
  if (ta) {
    at = transposed(a.data(), a.shape()[0], a.shape()[1]);
    ap = at.data();
  }
  if (tb) {
    bt = transposed(b.data(), b.shape()[0], b.shape()[1]);
    bptr = bt.data();
  }
  Tensor out = Tensor::zeros({d->m, d->n});
  gemm(ap, bptr, out.data().data(), *d);
  return out;
}

std::expected<Tensor, std::string> matmul_reference(const Tensor& a, const Tensor& b, bool ta, bool tb) {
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

std::expected<Tensor, std::string> add(const Tensor& a, const Tensor& b) {
  return elementwise(a, b, "add", [](float x, float y) { return x + y; });
}
std::expected<Tensor, std::string> sub(const Tensor& a, const Tensor& b) {
  return elementwise(a, b, "sub", [](float x, float y) { return x - y; });
}
std::expected<Tensor, std::string> mul(const Tensor& a, const Tensor& b) {
  return elementwise(a, b, "mul", [](float x, float y) { return x * y; });
}

Tensor scale(const Tensor& a, float s) {
  Tensor out = a;
  for (float& v : out.data()) v *= s;
  return out;
}

Tensor tanh(const Tensor& a) {
  Tensor out = a;
  auto d = out.data();
  parallel_for(d.size(), 16384, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) d[i] = std::tanh(d[i]);
  });
  return out;
}

std::expected<float, std::string> mean(const Tensor& a) {
  if (a.numel() == 0) return std::unexpected(std::string("mean of an empty tensor"));
  double s = 0;
  for (float v : a.data()) s += v;
  return static_cast<float>(s / static_cast<double>(a.numel()));
}

}  // namespace tolvex::llm
