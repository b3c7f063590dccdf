/*
 * Computes causal attention over an f16 key/value cache and converts f32 rows to f16 for that
 * cache. attend_scalar is the portable reference. On x86-64, two vector-helper structs named V are
 * compiled in separate namespaces, with their target features enabled only for those functions:
 * one has 8 float lanes under AVX2 and one has 16 under AVX-512. attention_fn picks a kernel from
 * the requested level and head_dim. f32_to_f16_row uses the hardware conversion when the running
 * CPU has AVX2.
 */
#include "llm/attention.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

// g++ 12 reports the deliberately undefined upper lanes inside its own
// AVX-512 cast intrinsics as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tolvex::llm {
namespace {

// The reference: all scores of a query, then one softmax, then the values.
void attend_scalar(const AttentionArgs& a, std::size_t t0, std::size_t t1, std::size_t kvh) {
  // Query heads are split evenly across key/value heads: with n_head 32 and n_head_kv 8, group is
  // 4 and kvh 1 serves query heads 4 to 7.
  const std::size_t hd = a.head_dim, group = a.n_head / a.n_head_kv;
  const std::uint16_t* kh = a.k + kvh * a.head_stride;
  const std::uint16_t* vh = a.v + kvh * a.head_stride;
  // There is one buffer per thread, reused across calls and only ever grown, so concurrent calls
  // on different threads never share it.
  thread_local std::vector<float> scores;
  for (std::size_t t = t0; t < t1; ++t) {
    // Token t sits at cache position pos + t and sees that key and every earlier one: pos 10 and t
    // 2 give 13 keys.
    const std::size_t n_keys = a.pos + t + 1;
    scores.resize(n_keys);
    for (std::size_t h = kvh * group; h < (kvh + 1) * group; ++h) {
      const float* qv = a.q + (t * a.n_head + h) * hd;
      // The maximum is subtracted before exponentiation, so the largest weight is exp(0) = 1 and
      // large scores cannot overflow.
      float mx = -INFINITY;
      for (std::size_t j = 0; j < n_keys; ++j) {
        const std::uint16_t* kr = kh + j * a.pos_stride;
        float s = 0;
        for (std::size_t d = 0; d < hd; ++d) s += f16_to_f32(kr[d]) * qv[d];
        scores[j] = s * a.scale;
        mx = std::max(mx, scores[j]);
      }
      float sum = 0;
      for (std::size_t j = 0; j < n_keys; ++j) {
        scores[j] = std::exp(scores[j] - mx);
        sum += scores[j];
      }
      const float inv = 1.0f / sum;
      float* out = a.out + (t * a.n_head + h) * hd;
      // The output row is zeroed because the weighted values are accumulated into it.
      std::fill(out, out + hd, 0.0f);
      for (std::size_t j = 0; j < n_keys; ++j) {
        const std::uint16_t* vr = vh + j * a.pos_stride;
        const float w = scores[j] * inv;
        for (std::size_t d = 0; d < hd; ++d) out[d] += w * f16_to_f32(vr[d]);
      }
    }
  }
}

}  // namespace

#if defined(__x86_64__)
#include <immintrin.h>

// Both levels compute e^x for x <= 88 the same way: x = n ln2 + r with
// |r| <= ln2 / 2, e^r by its Taylor polynomial to degree 6 (relative error
// below 2e-7), 2^n through the exponent bits. Inputs below -87.3 give about
// 1e-38 instead of 0.
constexpr float kLog2e = 1.44269504088896341f, kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
// These are Horner coefficients from the degree-6 term down to the constant, so y ends as 1 + r +
// r^2/2 + ... + r^6/720.
constexpr float kExpPoly[] = {1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};

// clang ignores the GCC target pragma; it takes the same target as an attribute.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif
namespace kernels::avx2 {
namespace {
// Eight-lane float operations for AVX2; load_half reads eight f16 values and widens them with the
// F16C conversion.
struct V {
  using reg = __m256;
  static constexpr std::size_t W = 8;
  static reg zero() { return _mm256_setzero_ps(); }
  static reg set1(float x) { return _mm256_set1_ps(x); }
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static reg load_half(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void store(float* p, reg x) { _mm256_storeu_ps(p, x); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  static float hsum(reg v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
  static float hmax(reg v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // Lane i of the result: the sum of the lanes of v[i].
  static reg reduce_many(const reg* v) {
    // Unpacking and adding pairs leaves each input in two lanes of every 128-bit half, and the
    // 64-bit unpacks leave it in one lane per half. The final permutes add the two halves, so
    // v[0..3] land in the low half and v[4..7] in the high half.
    reg w[4], x[2];
    for (int i = 0; i < 4; ++i)
      w[i] = add(_mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]));
    for (int i = 0; i < 2; ++i) {
      const __m256d c = _mm256_castps_pd(w[2 * i]), d = _mm256_castps_pd(w[2 * i + 1]);
      x[i] = add(_mm256_castpd_ps(_mm256_unpacklo_pd(c, d)), _mm256_castpd_ps(_mm256_unpackhi_pd(c, d)));
    }
    return add(_mm256_permute2f128_ps(x[0], x[1], 0x20), _mm256_permute2f128_ps(x[0], x[1], 0x31));
  }
  static reg exp(reg x) {
    // Clamping keeps n at -126 or above (-87.3 times log2 e is about -125.95), so n + 127 is at
    // least 1 and the exponent bits form a normal power of two.
    x = _mm256_max_ps(x, set1(-87.3f));
    const reg n = _mm256_round_ps(mul(x, set1(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // n ln 2 is removed in two steps. kLn2Hi has few enough mantissa bits that n * kLn2Hi is exact
    // for these n, and kLn2Lo takes off the rest of ln 2.
    reg r = _mm256_fnmadd_ps(n, set1(kLn2Hi), x);
    r = _mm256_fnmadd_ps(n, set1(kLn2Lo), r);
    reg y = set1(kExpPoly[0]);
    for (int i = 1; i < 7; ++i) y = fma(y, r, set1(kExpPoly[i]));
    // 2^n is built directly by shifting n + 127 into the exponent field of a float with a zero
    // mantissa.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return mul(y, _mm256_castsi256_ps(e));
  }
  static float exp1(float x) { return _mm256_cvtss_f32(exp(set1(x))); }
};
#include "llm/attention_tiled.inc"
}  // namespace

void f32_to_f16_row(const float* x, std::uint16_t* y, std::size_t n) {
  std::size_t i = 0;
  // Eight floats are converted per instruction with round-to-nearest-even; the remaining n % 8 go
  // through the scalar f32_to_f16.
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) y[i] = f32_to_f16(x[i]);
}
}  // namespace kernels::avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")
#endif
namespace kernels::avx512 {
namespace {
// Sixteen-lane counterpart of the AVX2 helpers; the horizontal sum and max use the AVX-512 reduce
// intrinsics.
struct V {
  using reg = __m512;
  static constexpr std::size_t W = 16;
  static reg zero() { return _mm512_setzero_ps(); }
  static reg set1(float x) { return _mm512_set1_ps(x); }
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static reg load_half(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static void store(float* p, reg x) { _mm512_storeu_ps(p, x); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  static reg fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  static float hsum(reg v) { return _mm512_reduce_add_ps(v); }
  static reg max(reg a, reg b) { return _mm512_max_ps(a, b); }
  static float hmax(reg v) { return _mm512_reduce_max_ps(v); }
  // Lane i of the result: the sum of the lanes of v[i].
  static reg reduce_many(const reg* v) {
    reg w[8], x[4];
    for (int i = 0; i < 8; ++i)
      w[i] = add(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
    for (int i = 0; i < 4; ++i) {
      const __m512d c = _mm512_castps_pd(w[2 * i]), d = _mm512_castps_pd(w[2 * i + 1]);
      x[i] = add(_mm512_castpd_ps(_mm512_unpacklo_pd(c, d)), _mm512_castpd_ps(_mm512_unpackhi_pd(c, d)));
    }
    // After the pair and 64-bit rounds, each x[i] holds four inputs in every 128-bit block.
    // Shuffles 0x88 and 0xDD pick the even and odd blocks, and two rounds of them leave the total
    // of input i in lane i.
    const reg z01 = add(_mm512_shuffle_f32x4(x[0], x[1], 0x88), _mm512_shuffle_f32x4(x[0], x[1], 0xDD));
    const reg z23 = add(_mm512_shuffle_f32x4(x[2], x[3], 0x88), _mm512_shuffle_f32x4(x[2], x[3], 0xDD));
    return add(_mm512_shuffle_f32x4(z01, z23, 0x88), _mm512_shuffle_f32x4(z01, z23, 0xDD));
  }
  static reg exp(reg x) {
    x = _mm512_max_ps(x, set1(-87.3f));
    const reg n = _mm512_roundscale_ps(mul(x, set1(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    reg r = _mm512_fnmadd_ps(n, set1(kLn2Hi), x);
    r = _mm512_fnmadd_ps(n, set1(kLn2Lo), r);
    reg y = set1(kExpPoly[0]);
    for (int i = 1; i < 7; ++i) y = fma(y, r, set1(kExpPoly[i]));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return mul(y, _mm512_castsi512_ps(e));
  }
  static float exp1(float x) { return _mm512_cvtss_f32(exp(set1(x))); }
};
#include "llm/attention_tiled.inc"
}  // namespace
}  // namespace kernels::avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

// Without AVX2, or off x86-64, each element goes through the scalar f32_to_f16.
void f32_to_f16_row(const float* x, std::uint16_t* y, std::size_t n) {
#if defined(__x86_64__)
  if (detected_isa() >= Isa::Avx2) return kernels::avx2::f32_to_f16_row(x, y, n);
#endif
  for (std::size_t i = 0; i < n; ++i) y[i] = f32_to_f16(x[i]);
}

AttentionFn attention_fn(Isa isa, std::size_t head_dim) {
  // A level above what this CPU supports gets nullptr rather than a kernel using instructions the
  // CPU lacks.
  if (static_cast<int>(isa) > static_cast<int>(detected_isa())) return nullptr;
#if defined(__x86_64__)
  // A requested AVX-512 level can still fall to the AVX2 kernel: head_dim 72 fails 72 % 16 but
  // passes 72 % 8. A head_dim such as 100 passes neither and gets the scalar reference.
  if (isa == Isa::Avx512 && head_dim % 16 == 0) return kernels::avx512::attend;
  if (isa >= Isa::Avx2 && head_dim % 8 == 0) return kernels::avx2::attend;
#endif
  (void)head_dim;
  return attend_scalar;
}

}  // namespace tolvex::llm
