// AVX2/FMA dot-product kernels. Compiled for the generic x86-64 target;
// each function carries its own target attribute and is only handed out
// after a run-time CPU check (see the type traits table in quant.cpp).
#include <immintrin.h>

#include <cstring>

#include "llm/kernels.hpp"

// Applied to each function that uses intrinsics, so the file builds for the generic x86-64 target
// while those bodies may use AVX2 and FMA. f16c is included because the half-to-float conversions
// (_cvtsh_ss, _mm256_cvtph_ps) need it.
#define TARGET __attribute__((target("avx2,fma,f16c")))

namespace tolvex::llm::kernels::avx2 {

// One f16 value converted by the F16C instruction. It is used for block scales and for the scalar
// tail of F16 rows.
TARGET inline float h2f(std::uint16_t h) { return _cvtsh_ss(h); }

// Folds the upper 128 bits onto the lower, then lanes 2 and 3 onto 0 and 1, then lane 1 onto lane
// 0. The result is ((v0+v4)+(v2+v6))+((v1+v5)+(v3+v7)), always in this order, so a row's sum does
// not depend on how many rows are computed alongside it.
TARGET inline float hsum_ps(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The same folding for eight int32 lanes: 0x4e swaps the two 64-bit halves and 0xb1 swaps
// neighbouring 32-bit lanes, leaving the total in lane 0.
TARGET inline int hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Float weights against up to four activation rows (f32; bf16 for BF16
// weights): each weight vector is converted once for all rows. Every row's
// float operations are the same at any row count, so for one row this is the
// plain dot product.
TARGET inline __m256 bf16x8(const std::uint16_t* p) {
  // A bf16 value is the top half of an f32. Zero-extending eight values to 32 bits and shifting
  // each left by 16 therefore gives the exact floats; 0x3F80 becomes 0x3F800000, which is 1.0f.
  const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}
// Activation side for f32 activation rows, shared by the F32 and F16 weight types. act8 loads
// eight floats for the vector loop, and act_one serves the scalar tail.
struct F32Act {
  using Y = float;
  TARGET static __m256 act8(const float* p) { return _mm256_loadu_ps(p); }
  static float act_one(float y) { return y; }
};
// A weight type supplies T (the stored element), load8 (eight elements as floats) and one (a
// single element, for the tail).
struct F32 : F32Act {
  using T = float;
  TARGET static __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
  static float one(float x) { return x; }
};
struct F16 : F32Act {
  using T = std::uint16_t;
  TARGET static __m256 load8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  TARGET static float one(std::uint16_t x) { return h2f(x); }
};
// BF16 weights pair with bf16 activations, so both sides use the same widening shift and Y is
// uint16_t instead of float.
struct BF16 {
  using T = std::uint16_t;
  using Y = std::uint16_t;
  TARGET static __m256 load8(const std::uint16_t* p) { return bf16x8(p); }
  TARGET static __m256 act8(const std::uint16_t* p) { return bf16x8(p); }
  static float one(std::uint16_t x) { return bf16_to_f32(x); }
  static float act_one(std::uint16_t y) { return bf16_to_f32(y); }
};

// Keeps two accumulators per row (s0 for elements i..i+7, s1 for i+8..i+15) to split the FMA
// dependency chain. n need not be a multiple of 16: with n = 40, two vector steps cover 32
// elements and the last 8 go through the scalar loop.
template <class C, int N>
TARGET void float_rows(const void* w, const typename C::Y* const* ys, std::size_t n, float* out) {
  auto* x = static_cast<const typename C::T*>(w);
  __m256 s0[N], s1[N];
  for (int t = 0; t < N; ++t) s0[t] = s1[t] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Loaded and converted once, then reused by all N activation rows; this is where a multi-row
    // call saves work.
    const __m256 x0 = C::load8(x + i), x1 = C::load8(x + i + 8);
    for (int t = 0; t < N; ++t) {
      s0[t] = _mm256_fmadd_ps(x0, C::act8(ys[t] + i), s0[t]);
      s1[t] = _mm256_fmadd_ps(x1, C::act8(ys[t] + i + 8), s1[t]);
    }
  }
  for (int t = 0; t < N; ++t) {
    float s = hsum_ps(_mm256_add_ps(s0[t], s1[t]));
    // Tail products are added one by one after the vector sum, in element order. The result
    // therefore depends on n but not on N.
    for (std::size_t j = i; j < n; ++j) s += C::one(x[j]) * C::act_one(ys[t][j]);
    out[t] = s;
  }
}

// The single-row dot product is float_rows at N = 1, which is what makes multi-row results equal
// to it bit for bit.
template <class C>
TARGET float float_dot(const void* w, const void* a, std::size_t n) {
  const typename C::Y* ys[1] = {static_cast<const typename C::Y*>(a)};
  float out;
  float_rows<C, 1>(w, ys, n, &out);
  return out;
}

// The low 128 bits get the low nibbles (elements 0..15) and the high 128 bits the high nibbles
// (elements 16..31), matching the Q4 block layout. The 16-bit shift drags bits across byte
// boundaries, but the 0x0F mask drops them.
TARGET inline __m256i unpack_nibbles16(const std::uint8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i m4 = _mm_set1_epi8(0x0F);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m4), _mm_and_si128(b, m4));
}

// maddubs multiplies the unsigned bytes of u by the signed bytes of s and adds neighbouring pairs
// into saturating int16. madd by 1 widens to int32 and adds pairs again, so each of the eight
// float lanes sums four products. Weight bytes are at most 31 here (Q5) and activation bytes at
// most 128 in magnitude, so a pair stays below 2*31*128 = 7936 and does not saturate.
TARGET inline __m256 sum_u8_i8(__m256i u, __m256i s) {
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)));
}

// 32 bits to 32 bytes of 0x10 / 0x00.
TARGET inline __m256i bits_to_0x10(std::uint32_t bits) {
  // Broadcasts bits, then copies byte k/8 of it into byte k. shuffle_epi8 indexes within each
  // 128-bit half, which is why the upper half uses indices 2 and 3 of its own copy.
  const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
  __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), shuf);
  // Byte k keeps only bit k%8 of its source byte, and the comparison turns set bits into 0xFF.
  // Example: bits = 0x5 yields 0x10 in bytes 0 and 2 and zero in all others.
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201);
  v = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
  return _mm256_and_si256(v, _mm256_set1_epi8(0x10));
}

// The 32-wide formats: quants() decodes a block to 32 unsigned bytes (Q8_0
// keeps its signed bytes), product() multiplies them with the activation's
// bytes, and the offset or min of the block enters through the activation's
// sum (y.s) into a separate scalar correction.
struct Q8_0 {
  using B = BlockQ8_0;
  TARGET static __m256i quants(const B& x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.qs)); }
  // maddubs needs an unsigned first operand, so this passes |qx| and moves the sign of qx onto qy
  // (zeroing qy where qx is 0). Each product still equals qx*qy.
  TARGET static __m256 product(__m256i qx, __m256i qy) {
    return sum_u8_i8(_mm256_sign_epi8(qx, qx), _mm256_sign_epi8(qy, qx));
  }
  // Q8_0 elements have no offset or min, so there is nothing to correct.
  static void correct(float&, const B&, float, const BlockQ8A&) {}
  static float finish(float s, float) { return s; }
};
struct Q4_0 {
  using B = BlockQ4_0;
  TARGET static __m256i quants(const B& x) { return unpack_nibbles16(x.qs); }
  TARGET static __m256 product(__m256i qx, __m256i qy) { return sum_u8_i8(qx, qy); }
  // Q4_0 elements are the nibble minus 8, so the block sum is dx*dy*sum(q*qy) - 8*dx*y.s. c
  // collects dx*y.s per block, and finish subtracts eight times it once at the end.
  static void correct(float& c, const B&, float dx, const BlockQ8A& y) { c += dx * y.s; }
  static float finish(float s, float c) { return s - 8.0f * c; }
};
struct Q4_1 {
  using B = BlockQ4_1;
  TARGET static __m256i quants(const B& x) { return unpack_nibbles16(x.qs); }
  TARGET static __m256 product(__m256i qx, __m256i qy) { return sum_u8_i8(qx, qy); }
  // Q4_1 elements are d*q + m. The m part contributes m*dy*sum(qy), which equals m*y.s, added by
  // finish.
  TARGET static void correct(float& c, const B& x, float, const BlockQ8A& y) { c += h2f(x.m) * y.s; }
  static float finish(float s, float c) { return s + c; }
};
template <class Blk>
TARGET inline __m256i q5_quants(const Blk& x) {
  // memcpy reads the four qh bytes as a little-endian u32 on x86, so bit j belongs to element j.
  // That is the same order as the 32 decoded bytes.
  std::uint32_t qh;
  std::memcpy(&qh, x.qh, 4);
  // The fifth bit adds 16, giving unsigned values 0..31.
  return _mm256_or_si256(unpack_nibbles16(x.qs), bits_to_0x10(qh));
}
struct Q5_0 {
  using B = BlockQ5_0;
  TARGET static __m256i quants(const B& x) { return q5_quants(x); }
  TARGET static __m256 product(__m256i qx, __m256i qy) { return sum_u8_i8(qx, qy); }
  // Q5_0 elements are the 5-bit value minus 16, so the correction is subtracted here per block and
  // finish only adds.
  static void correct(float& c, const B&, float dx, const BlockQ8A& y) { c -= 16.0f * dx * y.s; }
  static float finish(float s, float c) { return s + c; }
};
struct Q5_1 {
  using B = BlockQ5_1;
  TARGET static __m256i quants(const B& x) { return q5_quants(x); }
  TARGET static __m256 product(__m256i qx, __m256i qy) { return sum_u8_i8(qx, qy); }
  TARGET static void correct(float& c, const B& x, float, const BlockQ8A& y) { c += h2f(x.m) * y.s; }
  static float finish(float s, float c) { return s + c; }
};

// One weight row of a 32-wide format against up to four activation rows,
// each weight block decoded once; per row the same operations as one row.
template <class F, int N>
TARGET void q8a_rows(const void* w, const BlockQ8A* const* ys, std::size_t n, float* out) {
  // Reads n/32 blocks from the weight row and from each activation row; n is expected to be a
  // multiple of 32.
  auto* x = static_cast<const typename F::B*>(w);
  __m256 acc[N];
  float corr[N];
  for (int t = 0; t < N; ++t) {
    acc[t] = _mm256_setzero_ps();
    corr[t] = 0;
  }
  for (std::size_t i = 0; i < n / 32; ++i) {
    // Decoded once per block and reused for every activation row.
    const __m256i q = F::quants(x[i]);
    const float dx = h2f(x[i].d);
    for (int t = 0; t < N; ++t) {
      const BlockQ8A& y = ys[t][i];
      const __m256 p = F::product(q, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs)));
      // The block's combined scale dx*y.d is formed as a scalar float; one FMA then adds the eight
      // integer-sum lanes, scaled, to the row's accumulator.
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(dx * y.d), p, acc[t]);
      F::correct(corr[t], x[i], dx, y);
    }
  }
  // Each row's correction is applied once, after the horizontal sum.
  for (int t = 0; t < N; ++t) out[t] = F::finish(hsum_ps(acc[t]), corr[t]);
}

template <class F>
TARGET float q8a_dot(const void* w, const void* a, std::size_t n) {
  const BlockQ8A* ys[1] = {static_cast<const BlockQ8A*>(a)};
  float out;
  q8a_rows<F, 1>(w, ys, n, &out);
  return out;
}

// Up to kMaxMultiDot rows in groups of four (sixteen vector registers hold
// four rows' accumulators at most).
template <class Act, template <int> class K>
void groups_of_four(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  // Example: n_act = 7 runs one group of four and then K<3>; n_act = 8 runs two groups of four,
  // the second through default. The remainder is 1..4 when n_act >= 1.
  auto* ys = reinterpret_cast<const Act* const*>(acts);
  for (; n_act > 4; n_act -= 4, ys += 4, out += 4) K<4>::run(w, ys, n, out);
  switch (n_act) {
    case 1:
      return K<1>::run(w, ys, n, out);
    case 2:
      return K<2>::run(w, ys, n, out);
    case 3:
      return K<3>::run(w, ys, n, out);
    default:
      return K<4>::run(w, ys, n, out);
  }
}
// Adapter giving float_rows<C, N> the K<N>::run shape that groups_of_four instantiates.
template <class C>
struct FloatRows {
  template <int N>
  struct K {
    static void run(const void* w, const typename C::Y* const* ys, std::size_t n, float* out) {
      float_rows<C, N>(w, ys, n, out);
    }
  };
};
// The same adapter for q8a_rows.
template <class F>
struct Q8aRows {
  template <int N>
  struct K {
    static void run(const void* w, const BlockQ8A* const* ys, std::size_t n, float* out) {
      q8a_rows<F, N>(w, ys, n, out);
    }
  };
};

// Entry points with the VecDotFn signature, instantiating the templates above for each type.
float dot_f32(const void* w, const void* a, std::size_t n) { return float_dot<F32>(w, a, n); }
float dot_f16(const void* w, const void* a, std::size_t n) { return float_dot<F16>(w, a, n); }
float dot_bf16(const void* w, const void* a, std::size_t n) { return float_dot<BF16>(w, a, n); }
float dot_q8_0(const void* w, const void* a, std::size_t n) { return q8a_dot<Q8_0>(w, a, n); }
float dot_q4_0(const void* w, const void* a, std::size_t n) { return q8a_dot<Q4_0>(w, a, n); }
float dot_q4_1(const void* w, const void* a, std::size_t n) { return q8a_dot<Q4_1>(w, a, n); }
float dot_q5_0(const void* w, const void* a, std::size_t n) { return q8a_dot<Q5_0>(w, a, n); }
float dot_q5_1(const void* w, const void* a, std::size_t n) { return q8a_dot<Q5_1>(w, a, n); }

// Defines a MultiDotFn for one type; Act is the element type that the activation pointers are cast
// to.
#define TOLVEX_MULTI(name, Act, Rows)                                                                    \
  void name(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {    \
    groups_of_four<Act, Rows::K>(w, acts, n_act, n, out);                                                \
  }
TOLVEX_MULTI(multi_f32, float, FloatRows<F32>)
TOLVEX_MULTI(multi_f16, float, FloatRows<F16>)
TOLVEX_MULTI(multi_bf16, std::uint16_t, FloatRows<BF16>)
TOLVEX_MULTI(multi_q8_0, BlockQ8A, Q8aRows<Q8_0>)
TOLVEX_MULTI(multi_q4_0, BlockQ8A, Q8aRows<Q4_0>)
TOLVEX_MULTI(multi_q4_1, BlockQ8A, Q8aRows<Q4_1>)
TOLVEX_MULTI(multi_q5_0, BlockQ8A, Q8aRows<Q5_0>)
TOLVEX_MULTI(multi_q5_1, BlockQ8A, Q8aRows<Q5_1>)
#undef TOLVEX_MULTI

// Weights streamed once per token are requested twice ahead: into L1 a
// little before use, and into L2 far enough ahead that one thread keeps
// enough reads in flight to stream at the memory's pace.
TARGET inline void prefetch_block(const void* block) {
  // Each call prefetches four lines (256 bytes): 1536 bytes ahead into L1 and 6144 bytes ahead
  // into L2. K blocks are at most 210 bytes, so calling once per block leaves no gaps in the
  // stream. Prefetch instructions are hints and do not fault past the row's end.
  const char* p = static_cast<const char*>(block);
  for (int l = 0; l < 4; ++l) {
    _mm_prefetch(p + 1536 + 64 * l, _MM_HINT_T0);
    _mm_prefetch(p + 6144 + 64 * l, _MM_HINT_T1);
  }
}

// Unpacks all eight scale/min pairs at once, working on three 32-bit words with per-byte masks.
// Bytes 0..3 hold scales 0..3 in their low six bits and the top two bits of scales 4..7 in their
// high bits; bytes 4..7 do the same for mins. Bytes 8..11 hold the low four bits of scale 4+k (low
// nibble) and of min 4+k (high nibble).
TARGET inline void k4_scales(const std::uint8_t* q, std::uint8_t sc[8], std::uint8_t m[8]) {
  std::uint32_t u[3];
  std::memcpy(u, q, 12);
  // sc[0..3] = u0 & 63 (per byte); m[0..3] = u1 & 63
  // sc[4..7] = (u2 & 0x0f) | ((u0 >> 6) & 3) << 4; m[4..7] = (u2 >> 4) & 0x0f | ((u1 >> 6) & 3) << 4
  const std::uint32_t s_lo = u[0] & 0x3f3f3f3f, m_lo = u[1] & 0x3f3f3f3f;
  // The per-byte masks keep shifted bits inside their own byte. Example: byte 0 = 0xC5 gives sc[0]
  // = 5 and contributes 3 << 4 = 48 to sc[4].
  const std::uint32_t s_hi = (u[2] & 0x0f0f0f0f) | (((u[0] >> 6) & 0x03030303) << 4);
  const std::uint32_t m_hi = ((u[2] >> 4) & 0x0f0f0f0f) | (((u[1] >> 6) & 0x03030303) << 4);
  std::memcpy(sc, &s_lo, 4);
  std::memcpy(sc + 4, &s_hi, 4);
  std::memcpy(m, &m_lo, 4);
  std::memcpy(m + 4, &m_hi, 4);
}

// Up to four activation rows against one weight row, each weight block
// decoded once; for N = 1 this is the plain dot product, and every row's
// float operations are the same at any N.
template <bool kFive, int N, class B>
TARGET void k_affine_rows(const B* x, const BlockQ8K* const* ys, std::size_t nb, float* out) {
  // Elements are d*sc[j]*q - dmin*m[j] for sub-block j of 32 elements in each 256-element block.
  // The q part goes through integer dot products into acc; the min part goes through the
  // activation's bsums into accm.
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  __m256 acc[N];
  float accm[N];
  for (int t = 0; t < N; ++t) {
    acc[t] = _mm256_setzero_ps();
    accm[t] = 0;
  }
  for (std::size_t i = 0; i < nb; ++i) {
    prefetch_block(x + i);
    std::uint8_t sc[8], m[8];
    k4_scales(x[i].scales, sc, m);
    // The eight mins widened to int32, one per lane, so they line up with the eight per-sub-block
    // activation sums below.
    const __m256i mins32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m)));
    __m256i q[8];
    __m256i hb;
    if constexpr (kFive) hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qh));
    for (int j = 0; j < 4; ++j) {
      // 32-byte chunk j holds sub-block 2j in its low nibbles and sub-block 2j+1 in its high
      // nibbles.
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qs + 32 * j));
      q[2 * j] = _mm256_and_si256(b, m4);
      q[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(b, 4), m4);
      if constexpr (kFive) {
        const __m256i one = _mm256_set1_epi8(1);
        // For chunk j, bits 0 and 1 of each shifted qh byte are the fifth bits of sub-blocks 2j
        // and 2j+1. The masks with 1 keep only the wanted bit, and shifting hb right by 2 brings
        // the next pair down.
        q[2 * j] = _mm256_or_si256(q[2 * j], _mm256_slli_epi16(_mm256_and_si256(hb, one), 4));
        q[2 * j + 1] =
            _mm256_or_si256(q[2 * j + 1], _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 1), one), 4));
        hb = _mm256_srli_epi16(hb, 2);
      }
    }
    const float d = h2f(x[i].d), dmin = h2f(x[i].dmin);
    for (int t = 0; t < N; ++t) {
      const BlockQ8K& y = ys[t][i];
      const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
      // Adds neighbouring bsums (sums of 16) into eight sums of 32, one per sub-block, which are
      // then weighted by that sub-block's min.
      const __m256i bpair = _mm256_madd_epi16(bs, _mm256_set1_epi16(1));  // 8 sums of 32
      const int summ = hsum_epi32(_mm256_mullo_epi32(bpair, mins32));
      __m256i sumi = _mm256_setzero_si256();
      for (int j = 0; j < 8; ++j) {
        const __m256i yj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs + 32 * j));
        // q is at most 31 and activations at most 127 in magnitude, so the maddubs pairs stay
        // within int16. madd by the six-bit scale then widens the sums to int32.
        sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(q[j], yj), _mm256_set1_epi16(sc[j])));
      }
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(y.d * d), _mm256_cvtepi32_ps(sumi), acc[t]);
      accm[t] += y.d * dmin * static_cast<float>(summ);
    }
  }
  // The min term is subtracted once per row, after the horizontal sum.
  for (int t = 0; t < N; ++t) out[t] = hsum_ps(acc[t]) - accm[t];
}

template <bool kFive, class B>
TARGET float dot_k_affine(const B* x, const BlockQ8K* y, std::size_t nb) {
  float out;
  k_affine_rows<kFive, 1>(x, &y, nb, &out);
  return out;
}

TARGET float dot_q4_k(const void* w, const void* a, std::size_t n) {
  return dot_k_affine<false>(static_cast<const BlockQ4_K*>(w), static_cast<const BlockQ8K*>(a), n / 256);
}
TARGET float dot_q5_k(const void* w, const void* a, std::size_t n) {
  return dot_k_affine<true>(static_cast<const BlockQ5_K*>(w), static_cast<const BlockQ8K*>(a), n / 256);
}

template <int N>
TARGET void q6_k_rows(const BlockQ6_K* x, const BlockQ8K* const* ys, std::size_t nb, float* out) {
  // Q6_K elements are d*scales[s]*(q-32), with q of six bits and one signed scale s per 16
  // elements.
  const __m256i m4 = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30);
  __m256 acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < nb; ++i) {
    prefetch_block(x + i);
    const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].scales)));
    __m256i q[8];
    // Each half h of 128 elements uses 64 ql bytes and 32 qh bytes. Element l of quarter 0 is the
    // low nibble of ql[l] with qh[l] bits 0-1 on top. Quarter 1 uses ql[l+32] low with bits 2-3,
    // quarter 2 ql[l] high with bits 4-5, and quarter 3 ql[l+32] high with bits 6-7. The shifts
    // and the 0x30 mask place each pair in bits 4-5 of the same byte.
    for (int h = 0; h < 2; ++h) {
      const std::uint8_t* ql = x[i].ql + 64 * h;
      const __m256i lo0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
      const __m256i lo1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qh + 32 * h));
      q[4 * h + 0] = _mm256_or_si256(_mm256_and_si256(lo0, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30));
      q[4 * h + 1] = _mm256_or_si256(_mm256_and_si256(lo1, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30));
      q[4 * h + 2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo0, 4), m4), _mm256_and_si256(qh, m30));
      q[4 * h + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo1, 4), m4),
                                     _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30));
    }
    // Scale pairs (2k, 2k+1) as 8 + 8 int16 lanes.
    __m256i s[8];
    // q[k] covers elements 32k..32k+31, so its lower 16 bytes take scale 2k and its upper 16 bytes
    // take scale 2k+1, matching how madd pairs lanes within each 128-bit half.
    for (int k = 0; k < 8; ++k)
      s[k] = _mm256_set_m128i(_mm_set1_epi16(x[i].scales[2 * k + 1]), _mm_set1_epi16(x[i].scales[2 * k]));
    const float d = h2f(x[i].d);
    for (int t = 0; t < N; ++t) {
      const BlockQ8K& y = ys[t][i];
      const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
      // Handles the -32 offset: sum(sc*(q-32)*y) = sum(sc*q*y) - 32*sum(sc*bsum). madd multiplies
      // the sign-extended scales by the bsums, the left shift by 5 multiplies by 32, and sumi
      // starts at the negated result.
      __m256i sumi = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(_mm256_madd_epi16(bs, sc16), 5));
      for (int k = 0; k < 8; ++k) {
        const __m256i yk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs + 32 * k));
        // q is at most 63 and quantized activations at most 127 in magnitude, so maddubs pairs
        // stay below 2*63*127 = 16002, within int16.
        sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_maddubs_epi16(q[k], yk), s[k]));
      }
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(y.d * d), _mm256_cvtepi32_ps(sumi), acc[t]);
    }
  }
  for (int t = 0; t < N; ++t) out[t] = hsum_ps(acc[t]);
}

TARGET float dot_q6_k(const void* w, const void* a, std::size_t n) {
  const BlockQ8K* ys[1] = {static_cast<const BlockQ8K*>(a)};
  float out;
  q6_k_rows<1>(static_cast<const BlockQ6_K*>(w), ys, n / 256, &out);
  return out;
}

// The same grouping as groups_of_four, but taking the function instantiations directly, because
// these kernels take a typed block pointer and a block count (n / 256).
template <class B, void (*F1)(const B*, const BlockQ8K* const*, std::size_t, float*),
          void (*F2)(const B*, const BlockQ8K* const*, std::size_t, float*),
          void (*F3)(const B*, const BlockQ8K* const*, std::size_t, float*),
          void (*F4)(const B*, const BlockQ8K* const*, std::size_t, float*)>
void rows_dispatch(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  auto* x = static_cast<const B*>(w);
  auto* ys = reinterpret_cast<const BlockQ8K* const*>(acts);
  // Sixteen vector registers hold four rows' accumulators at most.
  for (; n_act > 4; n_act -= 4, ys += 4, out += 4) F4(x, ys, n / 256, out);
  switch (n_act) {
    case 1:
      return F1(x, ys, n / 256, out);
    case 2:
      return F2(x, ys, n / 256, out);
    case 3:
      return F3(x, ys, n / 256, out);
    default:
      return F4(x, ys, n / 256, out);
  }
}

// Same arithmetic as the scalar quantizer (x * (127 / amax), rounded to
// nearest even), so both give identical blocks.
TARGET void quantize_q8k(const float* x, BlockQ8K* b, std::size_t nb) {
  // andnot with -0.0 clears the sign bit, giving |x| for the block's absolute maximum.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (std::size_t i = 0; i < nb; ++i, x += 256) {
    __m256 mx = _mm256_setzero_ps();
    for (int j = 0; j < 256; j += 8) mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)));
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float amax = _mm_cvtss_f32(m);
    // An all-zero block gets id = 0, so d = 0 and every quant and bsum is 0, with no division by
    // zero.
    const float id = amax != 0 ? 127.0f / amax : 0.0f;
    b[i].d = amax / 127.0f;
    const __m256 vid = _mm256_set1_ps(id);
    for (int g = 0; g < 16; ++g) {
      // cvtps_epi32 rounds in the current MXCSR mode, which defaults to round to nearest even.
      const __m256i q0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 16 * g), vid));
      const __m256i q1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 16 * g + 8), vid));
      const __m256i sum = _mm256_add_epi32(q0, q1);
      __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4e));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xb1));
      // The sum of 16 quants is at most 16*127 = 2032, which fits the int16 bsum.
      b[i].bsums[g] = static_cast<std::int16_t>(_mm_cvtsi128_si32(s4));
      // 16 int32 -> 16 int8, in order.
      const __m256i w16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(q0, q1), 0xD8);
      // packs_epi32 interleaves per 128-bit lane, giving the 64-bit quads [q0 0-3, q1 0-3, q0 4-7,
      // q1 4-7]. The 0xD8 permute reorders them as 0,2,1,3, so this final pack emits the 16 bytes
      // in element order. Saturation changes nothing at magnitudes up to 127.
      const __m128i b8 = _mm_packs_epi16(_mm256_castsi256_si128(w16), _mm256_extracti128_si256(w16, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b[i].qs + 16 * g), b8);
    }
  }
}

// Multi-row K kernels: up to four activation rows share each decoded weight block, as in
// multi_q8_0 and the others above.
void multi_q4_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  rows_dispatch<BlockQ4_K, k_affine_rows<false, 1>, k_affine_rows<false, 2>, k_affine_rows<false, 3>,
                k_affine_rows<false, 4>>(w, acts, n_act, n, out);
}
void multi_q5_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  rows_dispatch<BlockQ5_K, k_affine_rows<true, 1>, k_affine_rows<true, 2>, k_affine_rows<true, 3>,
                k_affine_rows<true, 4>>(w, acts, n_act, n, out);
}
void multi_q6_k(const void* w, const void* const* acts, std::size_t n_act, std::size_t n, float* out) {
  rows_dispatch<BlockQ6_K, q6_k_rows<1>, q6_k_rows<2>, q6_k_rows<3>, q6_k_rows<4>>(w, acts, n_act, n, out);
}

}  // namespace tolvex::llm::kernels::avx2
