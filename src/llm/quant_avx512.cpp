// AVX-512 (F, BW, VL) dot-product kernels for the K formats that dominate
// decoding: 64-byte vectors halve the instruction count of the AVX2 path.
// The row panels (prompt processing and decoding of the float and 32-wide
// formats) are here too, the packed ones with VNNI. Each function carries its
// own target attribute and is only handed out after a run-time CPU check.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "llm/kernels.hpp"

// g++ 12 reports the deliberately undefined upper lanes inside its own
// AVX-512 cast and broadcast intrinsics as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

namespace tolvex::llm::kernels::avx512 {

TARGET inline float h2f(std::uint16_t h) { return _cvtsh_ss(h); }

// Weights streamed once per token are requested twice ahead: into L1 a
// little before use, and into L2 far enough ahead that one thread keeps
// enough reads in flight to stream at the memory's pace (the hardware
// prefetcher alone left single-token decoding well short of it).
constexpr int kPrefetch = 1536;
constexpr int kPrefetchL2 = 6144;

// idx[i] = base + i / group for 32 int16 lanes.
TARGET inline __m512i lane_groups(int base, int group) {
  alignas(64) std::int16_t idx[32];
  for (int i = 0; i < 32; ++i) idx[i] = static_cast<std::int16_t>(base + i / group);
  return _mm512_load_si512(idx);
}

// Up to four activation rows against one weight row: the weight block is
// decoded once per group. For one row it is the plain dot product; every
// row's float operations are the same whatever the group size, so batched
// and single-token results agree bit for bit.
template <int R, int N>
TARGET void q4_k_tile(const BlockQ4_K* const* xs, const BlockQ8K* const* ys, std::size_t nb, float* out) {
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  // 32 bytes of qs hold 64 consecutive elements: low nibbles then high
  // nibbles. Broadcast to both halves and shift the upper half by 4.
  const __m512i sh4 =
      _mm512_set_epi64(0x0004000400040004, 0x0004000400040004, 0x0004000400040004, 0x0004000400040004, 0, 0, 0, 0);
  const __m512i idx0 = lane_groups(0, 16), idx1 = lane_groups(2, 16), idx2 = lane_groups(4, 16),
                idx3 = lane_groups(6, 16);
  const __m128i mdup = _mm_set_epi8(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8);
  const __m128i k3f = _mm_set1_epi8(0x3f), k0f = _mm_set1_epi8(0x0f), k03 = _mm_set1_epi8(0x03);
  __m512 acc[R][N];
  __m256 accm[R][N];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) {
      acc[r][t] = _mm512_setzero_ps();
      accm[r][t] = _mm256_setzero_ps();
    }
  for (std::size_t i = 0; i < nb; ++i)
    for (int r = 0; r < R; ++r) {
      const BlockQ4_K* x = xs[r];
      // Decoding streams each weight once; fetch well ahead of use.
      _mm_prefetch(reinterpret_cast<const char*>(x + i) + kPrefetch, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(x + i) + kPrefetch + 64, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(x + i) + kPrefetch + 128, _MM_HINT_T0);
      for (int l = 0; l < 3; ++l)
        _mm_prefetch(reinterpret_cast<const char*>(x + i) + kPrefetchL2 + 64 * l, _MM_HINT_T1);
      // Six-bit scales and mins: bytes 0-3 / 4-7 hold the low six bits of
      // scales 0-3 / mins 0-3, bytes 8-11 the low nibbles of scales 4-7 and
      // mins 4-7, whose top bits sit in bits 6-7 of bytes 0-7.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].scales));  // reads 4 bytes of qs
      const __m128i lo6 = _mm_and_si128(v, k3f);                                         // [s_lo, m_lo, ...]
      const __m128i u2 = _mm_shuffle_epi32(v, 0xAA);
      const __m128i nib = _mm_blend_epi32(_mm_and_si128(u2, k0f), _mm_and_si128(_mm_srli_epi16(u2, 4), k0f), 0x2);
      const __m128i top = _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(v, 6), k03), 4);
      const __m128i hi = _mm_or_si128(nib, top);       // [s_hi, m_hi, ...]
      const __m128i sm = _mm_unpacklo_epi32(lo6, hi);  // s_lo, s_hi, m_lo, m_hi
      const __m256i m16 = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(sm, mdup));
      const __m512i sc = _mm512_zextsi256_si512(_mm256_cvtepu8_epi16(sm));
      const __m512i s[4] = {_mm512_permutexvar_epi16(idx0, sc), _mm512_permutexvar_epi16(idx1, sc),
                            _mm512_permutexvar_epi16(idx2, sc), _mm512_permutexvar_epi16(idx3, sc)};
      __m512i q[4];
      for (int j = 0; j < 4; ++j)
        q[j] = _mm512_and_si512(
            _mm512_srlv_epi16(
                _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qs + 32 * j))), sh4),
            m4);
      const float d = h2f(x[i].d), dmin = h2f(x[i].dmin);
      for (int t = 0; t < N; ++t) {
        const BlockQ8K& y = ys[t][i];
        const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
        accm[r][t] =
            _mm256_fmadd_ps(_mm256_set1_ps(y.d * dmin), _mm256_cvtepi32_ps(_mm256_madd_epi16(bs, m16)), accm[r][t]);
        __m512i sumi = _mm512_madd_epi16(_mm512_maddubs_epi16(q[0], _mm512_loadu_si512(y.qs)), s[0]);
        for (int j = 1; j < 4; ++j)
          sumi = _mm512_add_epi32(
              sumi, _mm512_madd_epi16(_mm512_maddubs_epi16(q[j], _mm512_loadu_si512(y.qs + 64 * j)), s[j]));
        acc[r][t] = _mm512_fmadd_ps(_mm512_set1_ps(y.d * d), _mm512_cvtepi32_ps(sumi), acc[r][t]);
      }
    }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) {
      __m128 s = _mm_add_ps(_mm256_castps256_ps128(accm[r][t]), _mm256_extractf128_ps(accm[r][t], 1));
      s = _mm_add_ps(s, _mm_movehl_ps(s, s));
      s = _mm_add_ss(s, _mm_movehdup_ps(s));
      out[r * N + t] = _mm512_reduce_add_ps(acc[r][t]) - _mm_cvtss_f32(s);
    }
}

template <int N>
TARGET void q4_k_rows(const BlockQ4_K* x, const BlockQ8K* const* ys, std::size_t nb, float* out) {
  q4_k_tile<1, N>(&x, ys, nb, out);
}

template <int R, int N>
TARGET void q6_k_tile(const BlockQ6_K* const* xs, const BlockQ8K* const* ys, std::size_t nb, float* out) {
  const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30);
  // qh shift per half of the vector: 0 for the first 32 bytes, 2 for the rest.
  const __m512i sh =
      _mm512_set_epi64(0x0002000200020002, 0x0002000200020002, 0x0002000200020002, 0x0002000200020002, 0, 0, 0, 0);
  const __m512i idx0 = lane_groups(0, 8), idx1 = lane_groups(4, 8), idx2 = lane_groups(8, 8), idx3 = lane_groups(12, 8);
  __m512 acc[R][N];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) acc[r][t] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i)
    for (int r = 0; r < R; ++r) {
      const BlockQ6_K* x = xs[r];
      for (int l = 0; l < 4; ++l) {
        _mm_prefetch(reinterpret_cast<const char*>(x + i) + kPrefetch + 64 * l, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(x + i) + kPrefetchL2 + 64 * l, _MM_HINT_T1);
      }
      const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].scales)));
      const __m512i sc = _mm512_zextsi256_si512(sc16);
      const __m512i s[4] = {_mm512_permutexvar_epi16(idx0, sc), _mm512_permutexvar_epi16(idx1, sc),
                            _mm512_permutexvar_epi16(idx2, sc), _mm512_permutexvar_epi16(idx3, sc)};
      __m512i q[4];
      for (int h = 0; h < 2; ++h) {
        const __m512i ql = _mm512_loadu_si512(x[i].ql + 64 * h);
        const __m512i qh = _mm512_srlv_epi16(
            _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qh + 32 * h))), sh);
        q[2 * h] = _mm512_or_si512(_mm512_and_si512(ql, m4), _mm512_and_si512(_mm512_slli_epi16(qh, 4), m30));
        q[2 * h + 1] = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), m4), _mm512_and_si512(qh, m30));
      }
      const float d = h2f(x[i].d);
      for (int t = 0; t < N; ++t) {
        const BlockQ8K& y = ys[t][i];
        const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
        const __m256i corr = _mm256_slli_epi32(_mm256_madd_epi16(bs, sc16), 5);
        __m512i sumi = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_zextsi256_si512(corr));
        for (int k = 0; k < 4; ++k)
          sumi = _mm512_add_epi32(
              sumi, _mm512_madd_epi16(_mm512_maddubs_epi16(q[k], _mm512_loadu_si512(y.qs + 64 * k)), s[k]));
        acc[r][t] = _mm512_fmadd_ps(_mm512_set1_ps(y.d * d), _mm512_cvtepi32_ps(sumi), acc[r][t]);
      }
    }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) out[r * N + t] = _mm512_reduce_add_ps(acc[r][t]);
}

template <int N>
TARGET void q6_k_rows(const BlockQ6_K* x, const BlockQ8K* const* ys, std::size_t nb, float* out) {
  q6_k_tile<1, N>(&x, ys, nb, out);
}

TARGET float dot_q4_k(const void* w, const void* a, std::size_t n) {
  const BlockQ8K* ys[1] = {static_cast<const BlockQ8K*>(a)};
  float out;
  q4_k_rows<1>(static_cast<const BlockQ4_K*>(w), ys, n / 256, &out);
  return out;
}

TARGET float dot_q6_k(const void* w, const void* a, std::size_t n) {
  const BlockQ8K* ys[1] = {static_cast<const BlockQ8K*>(a)};
  float out;
  q6_k_rows<1>(static_cast<const BlockQ6_K*>(w), ys, n / 256, &out);
  return out;
}

template <class B, template <int> class K, std::size_t... Ns>
void rows_dispatch_impl(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out,
                        std::index_sequence<Ns...>) {
  using Fn = void (*)(const B*, const BlockQ8K* const*, std::size_t, float*);
  static constexpr Fn table[] = {&K<static_cast<int>(Ns) + 1>::run...};
  table[n_act - 1](static_cast<const B*>(w), reinterpret_cast<const BlockQ8K* const*>(acts), n / 256, out);
}

template <int N>
struct Q4kRows {
  static void run(const BlockQ4_K* x, const BlockQ8K* const* ys, std::size_t nb, float* out) {
    q4_k_rows<N>(x, ys, nb, out);
  }
};
template <int N>
struct Q6kRows {
  static void run(const BlockQ6_K* x, const BlockQ8K* const* ys, std::size_t nb, float* out) {
    q6_k_rows<N>(x, ys, nb, out);
  }
};

template <class B, template <int> class K>
void rows_dispatch(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  rows_dispatch_impl<B, K>(w, acts, n_act, n, out, std::make_index_sequence<kMaxMultiDot>{});
}

void multi_q4_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  rows_dispatch<BlockQ4_K, Q4kRows>(w, acts, n_act, n, out);
}
void multi_q6_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  rows_dispatch<BlockQ6_K, Q6kRows>(w, acts, n_act, n, out);
}

// ---- the 32-wide formats: two blocks per 64-byte vector ----

// Two 32-byte halves in one vector.
TARGET inline __m512i join(__m256i lo, __m256i hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}
TARGET inline __m256i nibbles(const std::uint8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i m4 = _mm_set1_epi8(0x0F);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m4), _mm_and_si128(b, m4));
}
// 32 bits to 32 bytes of 0x10 / 0x00.
TARGET inline __m256i bits_to_0x10(const std::uint8_t* qh) {
  std::uint32_t bits;
  std::memcpy(&bits, qh, 4);
  return _mm256_maskz_set1_epi8(bits, 0x10);
}
TARGET inline __m256i act_bytes(const BlockQ8A& y) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs));
}

// quants() gives a block's 32 elements as unsigned bytes (Q8_0: the signed
// bytes, whose signs product() moves onto the activation).
struct Q8_0 {
  using B = BlockQ8_0;
  TARGET static __m256i quants(const B& x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.qs)); }
  TARGET static __m512i product(__m512i qx, __m512i qy) {
    const __mmask64 neg = _mm512_movepi8_mask(qx);
    return _mm512_maddubs_epi16(_mm512_abs_epi8(qx), _mm512_mask_sub_epi8(qy, neg, _mm512_setzero_si512(), qy));
  }
  static void correct(float&, const B&, float, const BlockQ8A&) {}
  static float finish(float s, float) { return s; }
};
struct Q4_0 {
  using B = BlockQ4_0;
  TARGET static __m256i quants(const B& x) { return nibbles(x.qs); }
  TARGET static __m512i product(__m512i qx, __m512i qy) { return _mm512_maddubs_epi16(qx, qy); }
  static void correct(float& c, const B&, float dx, const BlockQ8A& y) { c += dx * y.s; }
  static float finish(float s, float c) { return s - 8.0f * c; }
};
struct Q4_1 {
  using B = BlockQ4_1;
  TARGET static __m256i quants(const B& x) { return nibbles(x.qs); }
  TARGET static __m512i product(__m512i qx, __m512i qy) { return _mm512_maddubs_epi16(qx, qy); }
  TARGET static void correct(float& c, const B& x, float, const BlockQ8A& y) { c += h2f(x.m) * y.s; }
  static float finish(float s, float c) { return s + c; }
};
struct Q5_0 {
  using B = BlockQ5_0;
  TARGET static __m256i quants(const B& x) { return _mm256_or_si256(nibbles(x.qs), bits_to_0x10(x.qh)); }
  TARGET static __m512i product(__m512i qx, __m512i qy) { return _mm512_maddubs_epi16(qx, qy); }
  static void correct(float& c, const B&, float dx, const BlockQ8A& y) { c -= 16.0f * dx * y.s; }
  static float finish(float s, float c) { return s + c; }
};
struct Q5_1 {
  using B = BlockQ5_1;
  TARGET static __m256i quants(const B& x) { return _mm256_or_si256(nibbles(x.qs), bits_to_0x10(x.qh)); }
  TARGET static __m512i product(__m512i qx, __m512i qy) { return _mm512_maddubs_epi16(qx, qy); }
  TARGET static void correct(float& c, const B& x, float, const BlockQ8A& y) { c += h2f(x.m) * y.s; }
  static float finish(float s, float c) { return s + c; }
};

// One weight row against up to four activation rows, two blocks per step
// (an odd last block pairs with zeros); each weight pair is decoded once.
// Every row's operations are the same at any row count.
template <class F, int N>
TARGET void q8a_rows(const void* w, const BlockQ8A* const* ys, std::size_t n, float* out) {
  auto* x = static_cast<const typename F::B*>(w);
  const std::size_t nb = n / 32;
  const __m512i ones = _mm512_set1_epi16(1);
  __m512 acc[N];
  float corr[N];
  for (int t = 0; t < N; ++t) {
    acc[t] = _mm512_setzero_ps();
    corr[t] = 0;
  }
  for (std::size_t i = 0; i < nb; i += 2) {
    const bool pair = i + 1 < nb;
    const __m512i q = join(F::quants(x[i]), pair ? F::quants(x[i + 1]) : _mm256_setzero_si256());
    const float d0 = h2f(x[i].d), d1 = pair ? h2f(x[i + 1].d) : 0.0f;
    for (int t = 0; t < N; ++t) {
      const BlockQ8A* y = ys[t] + i;
      const __m512i qy = join(act_bytes(y[0]), pair ? act_bytes(y[1]) : _mm256_setzero_si256());
      const __m512 p = _mm512_cvtepi32_ps(_mm512_madd_epi16(F::product(q, qy), ones));
      const __m512 scale =
          _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(d0 * y[0].d), _mm512_set1_ps(pair ? d1 * y[1].d : 0.0f));
      acc[t] = _mm512_fmadd_ps(scale, p, acc[t]);
      F::correct(corr[t], x[i], d0, y[0]);
      if (pair) F::correct(corr[t], x[i + 1], d1, y[1]);
    }
  }
  for (int t = 0; t < N; ++t) out[t] = F::finish(_mm512_reduce_add_ps(acc[t]), corr[t]);
}

template <class F>
TARGET float q8a_dot(const void* w, const void* a, std::size_t n) {
  const BlockQ8A* ys[1] = {static_cast<const BlockQ8A*>(a)};
  float out;
  q8a_rows<F, 1>(w, ys, n, &out);
  return out;
}

template <class F>
void q8a_multi(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  auto* ys = reinterpret_cast<const BlockQ8A* const*>(acts);
  for (; n_act > 4; n_act -= 4, ys += 4, out += 4) q8a_rows<F, 4>(w, ys, n, out);
  switch (n_act) {
    case 1:
      return q8a_rows<F, 1>(w, ys, n, out);
    case 2:
      return q8a_rows<F, 2>(w, ys, n, out);
    case 3:
      return q8a_rows<F, 3>(w, ys, n, out);
    default:
      return q8a_rows<F, 4>(w, ys, n, out);
  }
}

float dot_q8_0(const void* w, const void* a, std::size_t n) { return q8a_dot<Q8_0>(w, a, n); }
float dot_q4_0(const void* w, const void* a, std::size_t n) { return q8a_dot<Q4_0>(w, a, n); }
float dot_q4_1(const void* w, const void* a, std::size_t n) { return q8a_dot<Q4_1>(w, a, n); }
float dot_q5_0(const void* w, const void* a, std::size_t n) { return q8a_dot<Q5_0>(w, a, n); }
float dot_q5_1(const void* w, const void* a, std::size_t n) { return q8a_dot<Q5_1>(w, a, n); }
void multi_q8_0(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  q8a_multi<Q8_0>(w, a, k, n, o);
}
void multi_q4_0(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  q8a_multi<Q4_0>(w, a, k, n, o);
}
void multi_q4_1(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  q8a_multi<Q4_1>(w, a, k, n, o);
}
void multi_q5_0(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  q8a_multi<Q5_0>(w, a, k, n, o);
}
void multi_q5_1(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  q8a_multi<Q5_1>(w, a, k, n, o);
}

// ---- float weights: up to eight f32 activation rows per weight row ----

// Activations are f32, except for BF16 weights: bf16 (widened here, where
// the CPU has no bf16 dot products).
TARGET inline __m512 bf16x16(const std::uint16_t* p) {
  const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
}
struct F32Act {
  using Y = float;
  TARGET static __m512 act16(const float* p) { return _mm512_loadu_ps(p); }
  static float act_one(float y) { return y; }
};
struct F32 : F32Act {
  using T = float;
  static constexpr bool kOneChain = false;
  TARGET static __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
  static float one(float x) { return x; }
};
struct F16 : F32Act {
  using T = std::uint16_t;
  static constexpr bool kOneChain = true;
  TARGET static __m512 load16(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  TARGET static float one(std::uint16_t x) { return h2f(x); }
};
struct BF16 {
  using T = std::uint16_t;
  using Y = std::uint16_t;
  static constexpr bool kOneChain = true;
  TARGET static __m512 load16(const std::uint16_t* p) { return bf16x16(p); }
  TARGET static __m512 act16(const std::uint16_t* p) { return bf16x16(p); }
  static float one(std::uint16_t x) { return bf16_to_f32(x); }
  static float act_one(std::uint16_t y) { return bf16_to_f32(y); }
};

// The sum of a row's two accumulators plus the elements past the last whole
// 32 (with explicit fused steps, so every kernel rounds them alike).
// The sum of a vector's lanes, pairing lanes i and i+8, then i and i+4,
// i and i+2, and the last two (hsum16 follows the same tree).
TARGET inline float hsum(__m512 v) {
  const __m256 a =
      _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
  return _mm_cvtss_f32(_mm_add_ss(c, _mm_movehdup_ps(c)));
}

// Lane r of the result is hsum(v[r]), bit for bit: the same additions, done
// for sixteen vectors at once.
TARGET inline __m512 hsum16(const __m512* v) {
  __m512 u[8], w[4], x[2];
  for (int k = 0; k < 8; ++k)  // lanes 0-7: v[2k] i + i+8; lanes 8-15: v[2k+1]
    u[k] = _mm512_add_ps(_mm512_shuffle_f32x4(v[2 * k], v[2 * k + 1], 0x44),
                         _mm512_shuffle_f32x4(v[2 * k], v[2 * k + 1], 0xEE));
  for (int m = 0; m < 4; ++m)  // 128-bit block j: row 4m+j, i + i+4
    w[m] = _mm512_add_ps(_mm512_shuffle_f32x4(u[2 * m], u[2 * m + 1], 0x88),
                         _mm512_shuffle_f32x4(u[2 * m], u[2 * m + 1], 0xDD));
  for (int q = 0; q < 2; ++q)  // block j: rows 8q+j (lanes 0-1) and 8q+4+j (lanes 2-3), i + i+2
    x[q] =
        _mm512_add_ps(_mm512_shuffle_ps(w[2 * q], w[2 * q + 1], 0x44), _mm512_shuffle_ps(w[2 * q], w[2 * q + 1], 0xEE));
  // Block j: rows j, 4+j, 8+j, 12+j.
  const __m512 e = _mm512_add_ps(_mm512_shuffle_ps(x[0], x[1], 0x88), _mm512_shuffle_ps(x[0], x[1], 0xDD));
  const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  return _mm512_permutexvar_ps(order, e);
}

// Elements past the last whole vector, with explicit fused steps, so every
// kernel rounds them alike.
template <class C>
TARGET inline float float_rest(float s, const typename C::T* x, const typename C::Y* y, std::size_t i, std::size_t n) {
  __m128 r = _mm_set_ss(s);
  for (std::size_t j = i; j < n; ++j) r = _mm_fmadd_ss(_mm_set_ss(C::one(x[j])), _mm_set_ss(C::act_one(y[j])), r);
  return _mm_cvtss_f32(r);
}

template <class C>
TARGET inline float float_tail(__m512 s, const typename C::T* x, const typename C::Y* y, std::size_t i, std::size_t n) {
  return float_rest<C>(hsum(s), x, y, i, n);
}

// Each weight vector is converted once for all rows; every row's operations
// are the same at any row count.
// F16 and BF16 (which have row panels) keep one accumulator per row and go
// 16 elements per step, the order every panel tile can afford to follow.
template <class C, int N>
TARGET void float_rows(const void* w, const typename C::Y* const* ys, std::size_t n, float* out) {
  auto* x = static_cast<const typename C::T*>(w);
  if constexpr (C::kOneChain) {
    __m512 s[N];
    for (int t = 0; t < N; ++t) s[t] = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m512 xv = C::load16(x + i);
      for (int t = 0; t < N; ++t) s[t] = _mm512_fmadd_ps(xv, C::act16(ys[t] + i), s[t]);
    }
    for (int t = 0; t < N; ++t) out[t] = float_tail<C>(s[t], x, ys[t], i, n);
    return;
  }
  __m512 s0[N], s1[N];
  for (int t = 0; t < N; ++t) s0[t] = s1[t] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 x0 = C::load16(x + i), x1 = C::load16(x + i + 16);
    for (int t = 0; t < N; ++t) {
      s0[t] = _mm512_fmadd_ps(x0, _mm512_loadu_ps(ys[t] + i), s0[t]);
      s1[t] = _mm512_fmadd_ps(x1, _mm512_loadu_ps(ys[t] + i + 16), s1[t]);
    }
  }
  for (int t = 0; t < N; ++t) out[t] = float_tail<C>(_mm512_add_ps(s0[t], s1[t]), x, ys[t], i, n);
}

template <class C>
TARGET float float_dot(const void* w, const void* a, std::size_t n) {
  const typename C::Y* ys[1] = {static_cast<const typename C::Y*>(a)};
  float out;
  float_rows<C, 1>(w, ys, n, &out);
  return out;
}

template <class C, std::size_t... Ns>
void float_multi_impl(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out,
                      std::index_sequence<Ns...>) {
  using Fn = void (*)(const void*, const typename C::Y* const*, std::size_t, float*);
  static constexpr Fn table[] = {&float_rows<C, static_cast<int>(Ns) + 1>...};
  table[n_act - 1](w, reinterpret_cast<const typename C::Y* const*>(acts), n, out);
}
template <class C>
void float_multi(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  float_multi_impl<C>(w, acts, n_act, n, out, std::make_index_sequence<kMaxMultiDot>{});
}

float dot_f32(const void* w, const void* a, std::size_t n) { return float_dot<F32>(w, a, n); }
float dot_f16(const void* w, const void* a, std::size_t n) { return float_dot<F16>(w, a, n); }
float dot_bf16(const void* w, const void* a, std::size_t n) { return float_dot<BF16>(w, a, n); }
void multi_f32(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  float_multi<F32>(w, a, k, n, o);
}
void multi_f16(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  float_multi<F16>(w, a, k, n, o);
}
void multi_bf16(const void* w, const void* const* a, std::size_t k, std::size_t n, float* o) {
  float_multi<BF16>(w, a, k, n, o);
}

// ---- row panels of the float formats ----

// Every (row, token) pair runs exactly float_rows' operations (one
// accumulator over 16-element steps, the same tail), so a panel gives the
// single-row result bit for bit however it is tiled. Tiles of R rows by N
// tokens load each activation vector once for R rows and each weight vector
// once for N tokens; for longer batches the panel's weights are converted to
// f32 a chunk at a time, once for all tokens, into a scratch the tiles read.
template <class C, int R, int N>
TARGET void float_tile(const std::uint8_t* w, std::size_t rb, const typename C::Y* const* ys, std::size_t n, float* out,
                       std::size_t stride) {
  using T = typename C::T;
  const T* x[R];
  for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const T*>(w + r * rb);
  __m512 s[R][N];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) s[r][t] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 xv[R];
    for (int r = 0; r < R; ++r) xv[r] = C::load16(x[r] + i);
    for (int t = 0; t < N; ++t) {
      const __m512 y = C::act16(ys[t] + i);
      for (int r = 0; r < R; ++r) s[r][t] = _mm512_fmadd_ps(xv[r], y, s[r][t]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) out[t * stride + r] = float_tail<C>(s[r][t], x[r], ys[t], i, n);
}

constexpr std::size_t kChunk = 512;  // converted elements per row (32 KiB for a panel)
constexpr int kTileRows = 4, kTileTokens = 6;

// Tokens a tile takes with `left` still to go: six at a time; a remainder of
// one or two takes four of the last six along (4 + 3 or 4 + 4 loads fewer
// vectors per product).
inline std::size_t token_block(std::size_t left) {
  return left == kTileTokens + 1 || left == kTileTokens + 2 ? 4 : std::min<std::size_t>(kTileTokens, left);
}

// `count` elements of a thread's scratch starting on a cache line (the vector
// grows to hold them and one line's worth of slack, never shrinks).
template <class T>
T* line_aligned_scratch(std::vector<T>& buf, std::size_t count) {
  constexpr std::size_t kPerLine = 64 / sizeof(T);
  if (buf.size() < count + kPerLine) buf.resize(count + kPerLine);
  return buf.data() + (kPerLine - reinterpret_cast<std::uintptr_t>(buf.data()) / sizeof(T) % kPerLine) % kPerLine;
}

// Asks at once for the first `lines` cache lines of each of a panel's rows.
inline void prefetch_panel_rows(const std::uint8_t* p, std::size_t rb, std::size_t lines) {
  for (std::size_t r = 0; r < kPanelRows; ++r)
    for (std::size_t l = 0; l < lines; ++l) _mm_prefetch(reinterpret_cast<const char*>(p + r * rb) + l * 64, _MM_HINT_T0);
}

// Requests lines into L2 a few at a time, spread through the arithmetic (a
// burst would stall on the few misses a core may have outstanding): rows
// lines of line_count lines each, row_step bytes apart, per_step lines a
// step, so that all are requested by the time the steps run out; the first
// `wait` steps request nothing.
struct LinePrefetch {
  const char* row;
  std::size_t row_step, line_count, rows, per_step, line = 0, wait = 0;
  TARGET void step() {
    if (wait != 0) {
      --wait;
      return;
    }
    for (std::size_t k = 0; k < per_step && rows != 0; ++k) {
      _mm_prefetch(row + line * 64, _MM_HINT_T1);
      if (++line == line_count) {
        line = 0;
        row += row_step;
        --rows;
      }
    }
  }
};

// R rows of the converted chunk (rows kChunk apart) by N tokens, elements
// c0..c0+len of the activations; pair (t, r) accumulates at
// acc + (t * kPanelRows + r) * 16 (from zero at the first chunk).
template <class C, int R, int N, bool First>
TARGET void float_block(const float* wb, const typename C::Y* const* ys, std::size_t c0, std::size_t len, float* acc) {
  __m512 s[R][N];
  const typename C::Y* y[N];
  for (int t = 0; t < N; ++t) y[t] = ys[t] + c0;
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) s[r][t] = First ? _mm512_setzero_ps() : _mm512_load_ps(acc + (t * kPanelRows + r) * 16);
  // len > 0: a loop that may run no step would keep the sums on the stack
  // around it.
  std::size_t i = 0;
  do {
    __m512 xv[R];
    for (int r = 0; r < R; ++r) {
      xv[r] = _mm512_load_ps(wb + r * kChunk + i);
      asm("" : "+v"(xv[r]));  // one load for all N tokens
    }
    for (int t = 0; t < N; ++t) {
      __m512 yv = C::act16(y[t] + i);
      asm("" : "+v"(yv));  // one load for all R rows
      for (int r = 0; r < R; ++r) s[r][t] = _mm512_fmadd_ps(xv[r], yv, s[r][t]);
    }
    i += 16;
  } while (i < len);
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) _mm512_store_ps(acc + (t * kPanelRows + r) * 16, s[r][t]);
}

// Each tile's requests go out just before it runs, a step's worth for each
// of its steps (a few lines): stepped inside the tile's loop, the
// bookkeeping took general registers the loop needs for its pointers.
template <class C, int N>
TARGET void float_block_rows(const float* wb, const typename C::Y* const* ys, std::size_t c0, std::size_t len,
                             float* acc, LinePrefetch& pf) {
  for (std::size_t r0 = 0; r0 < kPanelRows; r0 += kTileRows) {
    for (std::size_t i = 0; i < len; i += 64) pf.step();
    if (c0 == 0)
      float_block<C, kTileRows, N, true>(wb + r0 * kChunk, ys, c0, len, acc + r0 * 16);
    else
      float_block<C, kTileRows, N, false>(wb + r0 * kChunk, ys, c0, len, acc + r0 * 16);
  }
}

template <class C, std::size_t... Ns>
TARGET void float_block_tokens(const float* wb, const typename C::Y* const* ys, std::size_t nt, std::size_t c0,
                               std::size_t len, float* acc, LinePrefetch& pf, std::index_sequence<Ns...>) {
  using Fn = void (*)(const float*, const typename C::Y* const*, std::size_t, std::size_t, float*, LinePrefetch&);
  static constexpr Fn table[] = {&float_block_rows<C, static_cast<int>(Ns) + 1>...};
  table[nt - 1](wb, ys, c0, len, acc, pf);
}

template <class C>
TARGET void float_panel(const void* w, std::size_t rb, const void* const* acts, std::size_t n_act, std::size_t n,
                        float* out, std::size_t stride) {
  using T = typename C::T;
  auto* p = static_cast<const std::uint8_t*>(w);
  auto* ys = reinterpret_cast<const typename C::Y* const*>(acts);
  if (n < 16) {  // no whole step (the chunks would leave the sums unset): token by token
    for (std::size_t t = 0; t < n_act; ++t)
      for (std::size_t r0 = 0; r0 < kPanelRows; r0 += 4)
        float_tile<C, 4, 1>(p + r0 * rb, rb, ys + t, n, out + t * stride + r0, stride);
    return;
  }
  if (n_act < 3) {  // decoding: straight from the rows
    for (std::size_t r0 = 0; r0 < kPanelRows; r0 += 4) {
      if (n_act == 1)
        float_tile<C, 4, 1>(p + r0 * rb, rb, ys, n, out + r0, stride);
      else
        float_tile<C, 4, 2>(p + r0 * rb, rb, ys, n, out + r0, stride);
    }
    return;
  }
  const std::size_t n16 = n / 16 * 16;
  thread_local std::vector<float> wb_buf;
  float* wb = line_aligned_scratch(wb_buf, kPanelRows * kChunk);
  thread_local std::vector<float> acc_buf;
  float* acc = line_aligned_scratch(acc_buf, n_act * kPanelRows * 16);
  constexpr std::size_t kRowLines = kChunk * sizeof(T) / 64;
  // Steps (of 64 elements) that the tiles of one chunk take.
  const std::size_t blocks = (n_act + kTileTokens - 1) / kTileTokens;
  const std::size_t steps = blocks * (kPanelRows / kTileRows) * (kChunk / 64);
  // Nothing requested the first chunk ahead (the thread's previous panel is
  // seldom the one before this): ask for all of it before converting it.
  prefetch_panel_rows(p, rb, kRowLines);
  for (std::size_t c0 = 0; c0 < n16; c0 += kChunk) {
    const std::size_t len = std::min(kChunk, n16 - c0);
    for (std::size_t r = 0; r < kPanelRows; ++r) {
      const T* x = reinterpret_cast<const T*>(p + r * rb) + c0;
      for (std::size_t i = 0; i < len; i += 16) _mm512_store_ps(wb + r * kChunk + i, C::load16(x + i));
    }
    // The next chunk comes from memory while this one is multiplied (all
    // of it, however few the tiles), a line a step over the last steps but
    // as many again: requested earlier, it would sit in L2 while the whole
    // batch's activations stream through and be gone again by its turn.
    // During the last chunk, the output lines each token's sums go to.
    LinePrefetch pf;
    if (c0 + kChunk < n16) {
      constexpr std::size_t kLines = kPanelRows * kRowLines;
      pf = {reinterpret_cast<const char*>(p + (c0 + kChunk) * sizeof(T)), rb, kRowLines, kPanelRows,
            (kLines + steps - 1) / steps};
      pf.wait = steps > 2 * kLines ? steps - 2 * kLines : 0;
    } else
      pf = {reinterpret_cast<const char*>(out), stride * sizeof(float), 1, n_act, (n_act + steps - 1) / steps};
    for (std::size_t t = 0, nt; t < n_act; t += nt) {
      nt = token_block(n_act - t);
      float_block_tokens<C>(wb, ys + t, nt, c0, len, acc + t * kPanelRows * 16, pf,
                            std::make_index_sequence<kTileTokens>{});
    }
  }
  for (std::size_t t = 0; t < n_act; ++t) {
    const __m512 sums = hsum16(reinterpret_cast<const __m512*>(acc + t * kPanelRows * 16));
    if (n16 == n) {
      _mm512_storeu_ps(out + t * stride, sums);
      continue;
    }
    alignas(64) float part[kPanelRows];
    _mm512_store_ps(part, sums);
    for (std::size_t r = 0; r < kPanelRows; ++r)
      out[t * stride + r] = float_rest<C>(part[r], reinterpret_cast<const T*>(p + r * rb), ys[t], n16, n);
  }
}

// ---- F16 panels (layout: element i of the 16 rows side by side) against
// activations in lanes (F32Lanes) ----
//
// Every (row, token) result is summed a chunk of kLaneChunk elements at a
// time: a chain of fused multiply-adds over the chunk's elements in order,
// from zero, and the chunks' sums added up in order. A batch keeps sixteen
// tokens' chains in a vector, one or two tokens sixteen rows' chains (several
// chunks at once, which keeps the multiply-adds from waiting on each other);
// both come out the same bit for bit.

constexpr std::size_t kLaneChunk = 512;  // elements converted at a time (32 KiB of f32)
constexpr int kLaneRows = 8, kLaneBlocks = 3;

// R rows of the converted chunk (wb at the first of them, kPanelRows floats
// from one element to the next) by V blocks of tokens (ab: each block at the
// chunk's first element), len elements. The sums of block v and row r are at
// acc + (v * kPanelRows + r) * kLanes: the chunk's sums are stored there at
// the first chunk and added to them after it.
template <int R, int V, bool First>
TARGET void lanes_tile(const float* wb, const float* const* ab, std::size_t len, float* acc) {
  __m512 s[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) s[r][v] = _mm512_setzero_ps();
  const float* a[V];
  for (int v = 0; v < V; ++v) a[v] = ab[v];
  for (std::size_t i = 0; i < len; ++i) {
    __m512 y[V];
    for (int v = 0; v < V; ++v) y[v] = _mm512_loadu_ps(a[v] + i * kLanes);
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(wb[i * kPanelRows + r]);
      for (int v = 0; v < V; ++v) s[r][v] = _mm512_fmadd_ps(x, y[v], s[r][v]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) {
      float* dst = acc + (v * kPanelRows + r) * kLanes;
      _mm512_store_ps(dst, First ? s[r][v] : _mm512_add_ps(_mm512_load_ps(dst), s[r][v]));
    }
}

template <int V>
TARGET void lanes_blocks(const float* wb, const float* const* ab, std::size_t len, bool first, float* acc) {
  for (int r0 = 0; r0 < static_cast<int>(kPanelRows); r0 += kLaneRows) {
    if (first)
      lanes_tile<kLaneRows, V, true>(wb + r0, ab, len, acc + r0 * kLanes);
    else
      lanes_tile<kLaneRows, V, false>(wb + r0, ab, len, acc + r0 * kLanes);
  }
}

// One or two tokens (plain rows), G chunks of len elements from element c0 at once; their
// sums are added to `sum` in order (the first chunk of all starts it).
template <int N, int G>
TARGET void lanes_token_chunks(const std::uint16_t* p, const float* const* y, std::size_t c0, std::size_t len,
                               __m512* sum) {
  __m512 s[G][N];
  for (int g = 0; g < G; ++g)
    for (int t = 0; t < N; ++t) s[g][t] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < len; ++i)
    for (int g = 0; g < G; ++g) {
      const std::size_t e = c0 + g * kLaneChunk + i;
      const __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e * kPanelRows)));
      for (int t = 0; t < N; ++t) s[g][t] = _mm512_fmadd_ps(x, _mm512_set1_ps(y[t][e]), s[g][t]);
    }
  for (int g = 0; g < G; ++g)
    for (int t = 0; t < N; ++t) sum[t] = c0 == 0 && g == 0 ? s[g][t] : _mm512_add_ps(sum[t], s[g][t]);
}

template <int N>
TARGET void lanes_tokens(const std::uint16_t* p, const void* const* acts, std::size_t n, float* out,
                         std::size_t stride) {
  const float* y[N];
  for (int t = 0; t < N; ++t) y[t] = static_cast<const float*>(acts[t]);
  __m512 sum[N];
  const std::size_t whole = n / kLaneChunk;
  std::size_t c = 0;
  for (; c + 4 <= whole; c += 4) lanes_token_chunks<N, 4>(p, y, c * kLaneChunk, kLaneChunk, sum);
  if (whole - c == 3) lanes_token_chunks<N, 3>(p, y, c * kLaneChunk, kLaneChunk, sum);
  if (whole - c == 2) lanes_token_chunks<N, 2>(p, y, c * kLaneChunk, kLaneChunk, sum);
  if (whole - c == 1) lanes_token_chunks<N, 1>(p, y, c * kLaneChunk, kLaneChunk, sum);
  if (n % kLaneChunk != 0) lanes_token_chunks<N, 1>(p, y, whole * kLaneChunk, n % kLaneChunk, sum);
  for (int t = 0; t < N; ++t) _mm512_storeu_ps(out + t * stride, sum[t]);
}

TARGET void panel_f16(const void* w, std::size_t, const void* const* acts, std::size_t n_act, std::size_t n, float* out,
                      std::size_t stride) {
  const auto* p = static_cast<const std::uint16_t*>(w);
  if (n_act == 1) return lanes_tokens<1>(p, acts, n, out, stride);
  if (n_act == 2) return lanes_tokens<2>(p, acts, n, out, stride);
  const std::size_t blocks = (n_act + kLanes - 1) / kLanes;
  thread_local std::vector<float> wb_buf;
  float* wb = line_aligned_scratch(wb_buf, kPanelRows * kLaneChunk);
  thread_local std::vector<float> acc_buf;
  float* acc = line_aligned_scratch(acc_buf, blocks * kPanelRows * kLanes);
  thread_local std::vector<const float*> block_buf;
  block_buf.resize(blocks);
  for (std::size_t b = 0; b < blocks; ++b) block_buf[b] = static_cast<const float*>(acts[b * kLanes]);
  for (std::size_t c0 = 0; c0 < n; c0 += kLaneChunk) {
    const std::size_t len = std::min(kLaneChunk, n - c0);
    const std::uint16_t* src = p + c0 * kPanelRows;
    for (std::size_t i = 0; i < len; ++i)
      _mm512_store_ps(wb + i * kPanelRows,
                      _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * kPanelRows))));
    for (std::size_t b = 0; b < blocks; b += kLaneBlocks) {
      const float* ab[kLaneBlocks];
      const std::size_t nb = std::min<std::size_t>(kLaneBlocks, blocks - b);
      for (std::size_t v = 0; v < nb; ++v) ab[v] = block_buf[b + v] + c0 * kLanes;
      float* a = acc + b * kPanelRows * kLanes;
      if (nb == 3)
        lanes_blocks<3>(wb, ab, len, c0 == 0, a);
      else if (nb == 2)
        lanes_blocks<2>(wb, ab, len, c0 == 0, a);
      else
        lanes_blocks<1>(wb, ab, len, c0 == 0, a);
    }
  }
  // Row r of token t sits in lane t % kLanes of its block's vector for r.
  const __m512i rows = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                          _mm512_set1_epi32(kLanes));
  for (std::size_t t = 0; t < n_act; ++t)
    _mm512_storeu_ps(out + t * stride,
                     _mm512_i32gather_ps(rows, acc + t / kLanes * kPanelRows * kLanes + t % kLanes, 4));
}

void panel_bf16(const void* w, std::size_t rb, const void* const* a, std::size_t k, std::size_t n, float* o,
                std::size_t stride) {
  float_panel<BF16>(w, rb, a, k, n, o, stride);
}

// ---- BF16 weights with the CPU's bf16 dot products (AVX-512 BF16) ----

#define TARGET_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,avx2,fma,f16c")))

// vdpbf16ps adds the two products of a pair of bf16 elements to an f32 lane
// (each product exact; the lane rounds after each addition, and subnormal
// inputs and results count as zero). Every (row, token) pair keeps one such
// accumulator over 32-element steps, sums its lanes as hsum does and adds the
// elements past the last whole 32 with fused steps (float_rest): the same
// operations in the dot product, the multi-row kernel and every panel tile,
// so they all agree bit for bit. The weights need no conversion at all.
TARGET_BF16 inline __m512 dp32(__m512 s, __m512i x, __m512i y) {
  return _mm512_dpbf16_ps(s, reinterpret_cast<__m512bh>(x), reinterpret_cast<__m512bh>(y));
}
TARGET_BF16 inline __m512i load32(const std::uint16_t* p) { return _mm512_loadu_si512(p); }

// R rows (row_bytes apart) by N tokens straight from the rows (decoding, and
// the multi-row kernel with R = 1).
template <int R, int N>
TARGET_BF16 void dp_tile(const std::uint8_t* w, std::size_t rb, const std::uint16_t* const* ys, std::size_t n,
                         float* out, std::size_t stride, std::size_t out_step) {
  const std::uint16_t* x[R];
  for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const std::uint16_t*>(w + r * rb);
  __m512 s[R][N];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) s[r][t] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512i xv[R];
    for (int r = 0; r < R; ++r) xv[r] = load32(x[r] + i);
    for (int t = 0; t < N; ++t) {
      const __m512i y = load32(ys[t] + i);
      for (int r = 0; r < R; ++r) s[r][t] = dp32(s[r][t], xv[r], y);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) out[t * stride + r * out_step] = float_tail<BF16>(s[r][t], x[r], ys[t], i, n);
}

float dot_bf16_dp(const void* w, const void* a, std::size_t n) {
  const auto* y = static_cast<const std::uint16_t*>(a);
  float out;
  dp_tile<1, 1>(static_cast<const std::uint8_t*>(w), 0, &y, n, &out, 1, 1);
  return out;
}

template <std::size_t... Ns>
void dp_multi_impl(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out,
                   std::index_sequence<Ns...>) {
  using Fn = void (*)(const std::uint8_t*, std::size_t, const std::uint16_t* const*, std::size_t, float*, std::size_t,
                      std::size_t);
  static constexpr Fn table[] = {&dp_tile<1, static_cast<int>(Ns) + 1>...};
  table[n_act - 1](static_cast<const std::uint8_t*>(w), 0, reinterpret_cast<const std::uint16_t* const*>(acts), n, out,
                   1, 1);
}
void multi_bf16_dp(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  dp_multi_impl(w, acts, n_act, n, out, std::make_index_sequence<kMaxMultiDot>{});
}

// Prompt panels copy the rows a chunk at a time into one contiguous block
// (rows a few KiB apart map to the same few L1 sets) and run tiles of
// kTileRows rows by up to kTileTokens tokens over it, as the f32 panels do.
constexpr std::size_t kDpChunk = 512;  // elements per row (16 KiB for a panel)

template <int R, int N, bool First>
TARGET_BF16 void dp_block(const std::uint16_t* wb, const std::uint16_t* const* ys, std::size_t c0, std::size_t len,
                          float* acc, LinePrefetch& pf) {
  __m512 s[R][N];
  const std::uint16_t* y[N];
  for (int t = 0; t < N; ++t) y[t] = ys[t] + c0;
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) s[r][t] = First ? _mm512_setzero_ps() : _mm512_load_ps(acc + (t * kPanelRows + r) * 16);
  for (std::size_t i = 0; i < len; i += 32) {
    if (i % 128 == 0) pf.step();  // its bookkeeping costs about a step's products
    __m512i xv[R];
    for (int r = 0; r < R; ++r) {
      xv[r] = _mm512_load_si512(wb + r * kDpChunk + i);
      asm("" : "+v"(xv[r]));  // one load for all N tokens
    }
    for (int t = 0; t < N; ++t) {
      __m512i yv = load32(y[t] + i);
      asm("" : "+v"(yv));  // one load for all R rows
      for (int r = 0; r < R; ++r) s[r][t] = dp32(s[r][t], xv[r], yv);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < N; ++t) _mm512_store_ps(acc + (t * kPanelRows + r) * 16, s[r][t]);
}

template <int N>
TARGET_BF16 void dp_block_rows(const std::uint16_t* wb, const std::uint16_t* const* ys, std::size_t c0, std::size_t len,
                               float* acc, LinePrefetch& pf) {
  for (std::size_t r0 = 0; r0 < kPanelRows; r0 += kTileRows) {
    if (c0 == 0)
      dp_block<kTileRows, N, true>(wb + r0 * kDpChunk, ys, c0, len, acc + r0 * 16, pf);
    else
      dp_block<kTileRows, N, false>(wb + r0 * kDpChunk, ys, c0, len, acc + r0 * 16, pf);
  }
}

template <std::size_t... Ns>
TARGET_BF16 void dp_block_tokens(const std::uint16_t* wb, const std::uint16_t* const* ys, std::size_t nt,
                                 std::size_t c0, std::size_t len, float* acc, LinePrefetch& pf,
                                 std::index_sequence<Ns...>) {
  using Fn =
      void (*)(const std::uint16_t*, const std::uint16_t* const*, std::size_t, std::size_t, float*, LinePrefetch&);
  static constexpr Fn table[] = {&dp_block_rows<static_cast<int>(Ns) + 1>...};
  table[nt - 1](wb, ys, c0, len, acc, pf);
}

TARGET_BF16 void panel_bf16_dp(const void* w, std::size_t rb, const void* const* acts, std::size_t n_act, std::size_t n,
                               float* out, std::size_t stride) {
  using T = std::uint16_t;
  auto* p = static_cast<const std::uint8_t*>(w);
  auto* ys = reinterpret_cast<const T* const*>(acts);
  if (n < 32) {  // no whole step: token by token
    for (std::size_t t = 0; t < n_act; ++t)
      for (std::size_t r0 = 0; r0 < kPanelRows; r0 += 4)
        dp_tile<4, 1>(p + r0 * rb, rb, ys + t, n, out + t * stride + r0, stride, 1);
    return;
  }
  if (n_act < 3) {  // decoding: straight from the rows
    for (std::size_t r0 = 0; r0 < kPanelRows; r0 += 4) {
      if (n_act == 1)
        dp_tile<4, 1>(p + r0 * rb, rb, ys, n, out + r0, stride, 1);
      else
        dp_tile<4, 2>(p + r0 * rb, rb, ys, n, out + r0, stride, 1);
    }
    return;
  }
  const std::size_t n32 = n / 32 * 32;
  thread_local std::vector<T> wb_buf;
  T* wb = line_aligned_scratch(wb_buf, kPanelRows * kDpChunk);
  thread_local std::vector<float> acc_buf;
  float* acc = line_aligned_scratch(acc_buf, n_act * kPanelRows * 16);
  constexpr std::size_t kRowLines = kDpChunk * sizeof(T) / 64;
  const std::size_t blocks = (n_act + kTileTokens - 1) / kTileTokens;
  const std::size_t steps = blocks * (kPanelRows / kTileRows) * (kDpChunk / 128);
  prefetch_panel_rows(p, rb, kRowLines);
  for (std::size_t c0 = 0; c0 < n32; c0 += kDpChunk) {
    const std::size_t len = std::min(kDpChunk, n32 - c0);
    for (std::size_t r = 0; r < kPanelRows; ++r) {
      const T* x = reinterpret_cast<const T*>(p + r * rb) + c0;
      for (std::size_t i = 0; i < len; i += 32) _mm512_store_si512(wb + r * kDpChunk + i, load32(x + i));
    }
    LinePrefetch pf;
    if (c0 + kDpChunk < n32)
      pf = {reinterpret_cast<const char*>(p + (c0 + kDpChunk) * sizeof(T)), rb, kRowLines, kPanelRows,
            (kPanelRows * kRowLines + steps - 1) / steps};
    else
      pf = {reinterpret_cast<const char*>(out), stride * sizeof(float), 1, n_act, (n_act + steps - 1) / steps};
    for (std::size_t t = 0, nt; t < n_act; t += nt) {
      nt = token_block(n_act - t);
      dp_block_tokens(wb, ys + t, nt, c0, len, acc + t * kPanelRows * 16, pf, std::make_index_sequence<kTileTokens>{});
    }
  }
  for (std::size_t t = 0; t < n_act; ++t) {
    const __m512 sums = hsum16(reinterpret_cast<const __m512*>(acc + t * kPanelRows * 16));
    if (n32 == n) {
      _mm512_storeu_ps(out + t * stride, sums);
      continue;
    }
    alignas(64) float part[kPanelRows];
    _mm512_store_ps(part, sums);
    for (std::size_t r = 0; r < kPanelRows; ++r)
      out[t * stride + r] = float_rest<BF16>(part[r], reinterpret_cast<const T*>(p + r * rb), ys[t], n32, n);
  }
}

// ---- packed panels of the 32-wide formats (layout: pack_panel), VNNI ----

#define TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

// kOffset: the weight is d * (q + kOffset) (Q8_0's packed bytes are q + 128);
// with a min it is d * q + m instead.
struct PQ8_0 {
  static constexpr bool kMin = false, kHigh = false, kWide = true;
  static constexpr float kOffset = -128.0f;
};
struct PQ4_0 {
  static constexpr bool kMin = false, kHigh = false, kWide = false;
  static constexpr float kOffset = -8.0f;
};
struct PQ4_1 {
  static constexpr bool kMin = true, kHigh = false, kWide = false;
  static constexpr float kOffset = 0.0f;
};
struct PQ5_0 {
  static constexpr bool kMin = false, kHigh = true, kWide = false;
  static constexpr float kOffset = -16.0f;
};
struct PQ5_1 {
  static constexpr bool kMin = true, kHigh = true, kWide = false;
  static constexpr float kOffset = 0.0f;
};

// Per block column: the sixteen rows' integer sums with each token come out
// of eight VNNI steps (exact, in any order); the scale and the offset (or
// min) term then go into each token's accumulator, the same operations at
// every token count.
template <class F, int N>
TARGET_VNNI void packed_tile(const std::uint8_t* p, const BlockQ8A* const* ys, std::size_t nb, float* out,
                             std::size_t stride) {
  constexpr std::size_t kColumn = 32 + (F::kMin ? 32 : 0) + (F::kHigh ? 64 : 0) + (F::kWide ? 512 : 256);
  const __m512i m4 = _mm512_set1_epi8(0x0F), bit4 = _mm512_set1_epi8(0x10);
  __m512 acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i, p += kColumn) {
    for (std::size_t l = 0; l < kColumn; l += 64)
      _mm_prefetch(reinterpret_cast<const char*>(p) + 4 * kColumn + l, _MM_HINT_T0);
    const std::uint8_t* c = p;
    const __m512 d = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
    c += 32;
    __m512 corr;
    if constexpr (F::kMin) {
      corr = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
      c += 32;
    } else {
      corr = _mm512_mul_ps(d, _mm512_set1_ps(F::kOffset));
    }
    __m512i w[8];
    if constexpr (F::kWide) {
      for (int k = 0; k < 8; ++k) w[k] = _mm512_loadu_si512(c + 64 * k);
    } else {
      const std::uint8_t* q = c + (F::kHigh ? 64 : 0);
      for (int j = 0; j < 4; ++j) {
        const __m512i v = _mm512_loadu_si512(q + 64 * j);
        w[j] = _mm512_and_si512(v, m4);
        w[j + 4] = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
      }
      if constexpr (F::kHigh)
        for (int k = 0; k < 8; ++k) {
          __mmask64 hb;
          std::memcpy(&hb, c + 8 * k, 8);
          w[k] = _mm512_or_si512(w[k], _mm512_maskz_mov_epi8(hb, bit4));
        }
    }
    for (int t = 0; t < N; ++t) {
      const BlockQ8A& y = ys[t][i];
      std::int32_t a[8];
      std::memcpy(a, y.qs, 32);
      __m512i s0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w[0], _mm512_set1_epi32(a[0]));
      __m512i s1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w[1], _mm512_set1_epi32(a[1]));
      for (int k = 2; k < 8; k += 2) {
        s0 = _mm512_dpbusd_epi32(s0, w[k], _mm512_set1_epi32(a[k]));
        s1 = _mm512_dpbusd_epi32(s1, w[k + 1], _mm512_set1_epi32(a[k + 1]));
      }
      const __m512 sum = _mm512_cvtepi32_ps(_mm512_add_epi32(s0, s1));
      acc[t] = _mm512_fmadd_ps(sum, _mm512_mul_ps(d, _mm512_set1_ps(y.d)), acc[t]);
      acc[t] = _mm512_fmadd_ps(corr, _mm512_set1_ps(y.s), acc[t]);
    }
  }
  for (int t = 0; t < N; ++t) _mm512_storeu_ps(out + t * stride, acc[t]);
}

// Tokens in runs of up to kMaxMultiDot against the panel.
template <class F, std::size_t... Ns>
void packed_panel_impl(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out,
                       std::size_t stride, std::index_sequence<Ns...>) {
  using Fn = void (*)(const std::uint8_t*, const BlockQ8A* const*, std::size_t, float*, std::size_t);
  static constexpr Fn table[] = {&packed_tile<F, static_cast<int>(Ns) + 1>...};
  auto* ys = reinterpret_cast<const BlockQ8A* const*>(acts);
  for (std::size_t t0 = 0; t0 < n_act; t0 += kMaxMultiDot) {
    const std::size_t nt = std::min(kMaxMultiDot, n_act - t0);
    table[nt - 1](static_cast<const std::uint8_t*>(w), ys + t0, n / 32, out + t0 * stride, stride);
  }
}
template <class F>
void packed_panel(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out,
                  std::size_t stride) {
  packed_panel_impl<F>(w, acts, n_act, n, out, stride, std::make_index_sequence<kMaxMultiDot>{});
}

void panel_q8_0(const void* w, std::size_t, const void* const* a, std::size_t k, std::size_t n, float* o,
                std::size_t stride) {
  packed_panel<PQ8_0>(w, a, k, n, o, stride);
}
void panel_q4_0(const void* w, std::size_t, const void* const* a, std::size_t k, std::size_t n, float* o,
                std::size_t stride) {
  packed_panel<PQ4_0>(w, a, k, n, o, stride);
}
void panel_q4_1(const void* w, std::size_t, const void* const* a, std::size_t k, std::size_t n, float* o,
                std::size_t stride) {
  packed_panel<PQ4_1>(w, a, k, n, o, stride);
}
void panel_q5_0(const void* w, std::size_t, const void* const* a, std::size_t k, std::size_t n, float* o,
                std::size_t stride) {
  packed_panel<PQ5_0>(w, a, k, n, o, stride);
}
void panel_q5_1(const void* w, std::size_t, const void* const* a, std::size_t k, std::size_t n, float* o,
                std::size_t stride) {
  packed_panel<PQ5_1>(w, a, k, n, o, stride);
}

}  // namespace tolvex::llm::kernels::avx512
