// AVX-512 (F, BW, VL) dot-product kernels for the K formats that dominate
// decoding: 64-byte vectors halve the instruction count of the AVX2 path.
// Each function carries its own target attribute and is only handed out
// after a run-time CPU check.
#include <immintrin.h>

#include <cstring>

#include "llm/kernels.hpp"

#define TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

namespace tolvex::llm::kernels {
namespace {

TARGET inline float h2f(std::uint16_t h) { return _cvtsh_ss(h); }

// idx[i] = base + i / group for 32 int16 lanes.
TARGET inline __m512i lane_groups(int base, int group) {
  alignas(64) std::int16_t idx[32];
  for (int i = 0; i < 32; ++i) idx[i] = static_cast<std::int16_t>(base + i / group);
  return _mm512_load_si512(idx);
}

TARGET float dot_q4_k(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ4_K*>(w);
  auto* y = static_cast<const BlockQ8K*>(a);
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  // Scale lanes for chunk c: low nibbles hold sub-blocks 4c and 4c+2, high
  // nibbles 4c+1 and 4c+3, 16 int16 products each.
  const __m512i idx_lo0 = _mm512_set_epi64(0x0002000200020002, 0x0002000200020002, 0x0002000200020002,
                                           0x0002000200020002, 0, 0, 0, 0);
  const __m512i idx_hi0 = _mm512_add_epi16(idx_lo0, _mm512_set1_epi16(1));
  const __m512i idx_lo1 = _mm512_add_epi16(idx_lo0, _mm512_set1_epi16(4));
  const __m512i idx_hi1 = _mm512_add_epi16(idx_lo0, _mm512_set1_epi16(5));
  const __m128i mdup = _mm_set_epi8(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8);
  __m512 acc = _mm512_setzero_ps();
  __m256 accm = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n / 256; ++i) {
    std::uint32_t u[3];
    std::memcpy(u, x[i].scales, 12);
    const std::uint32_t s_lo = u[0] & 0x3f3f3f3f, m_lo = u[1] & 0x3f3f3f3f;
    const std::uint32_t s_hi = (u[2] & 0x0f0f0f0f) | (((u[0] >> 6) & 0x03030303) << 4);
    const std::uint32_t m_hi = ((u[2] >> 4) & 0x0f0f0f0f) | (((u[1] >> 6) & 0x03030303) << 4);
    const __m128i sm = _mm_set_epi32(static_cast<int>(m_hi), static_cast<int>(m_lo), static_cast<int>(s_hi),
                                     static_cast<int>(s_lo));
    // Mins: m_j times the activation sum of sub-block j (two 16-sums).
    const __m256i m16 = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(sm, mdup));
    const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[i].bsums));
    accm = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * h2f(x[i].dmin)), _mm256_cvtepi32_ps(_mm256_madd_epi16(bs, m16)),
                           accm);
    const __m512i sc = _mm512_castsi256_si512(_mm256_cvtepu8_epi16(sm));
    const __m512i s_lo0 = _mm512_permutexvar_epi16(idx_lo0, sc), s_hi0 = _mm512_permutexvar_epi16(idx_hi0, sc);
    const __m512i s_lo1 = _mm512_permutexvar_epi16(idx_lo1, sc), s_hi1 = _mm512_permutexvar_epi16(idx_hi1, sc);
    const std::int8_t* q8 = y[i].qs;
    __m512i sumi;
    {
      const __m512i b = _mm512_loadu_si512(x[i].qs);
      const __m512i lo = _mm512_and_si512(b, m4), hi = _mm512_and_si512(_mm512_srli_epi16(b, 4), m4);
      const __m512i ylo = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i*)(q8))),
                                             _mm256_loadu_si256((const __m256i*)(q8 + 64)), 1);
      const __m512i yhi = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i*)(q8 + 32))),
                                             _mm256_loadu_si256((const __m256i*)(q8 + 96)), 1);
      sumi = _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(lo, ylo), s_lo0),
                              _mm512_madd_epi16(_mm512_maddubs_epi16(hi, yhi), s_hi0));
    }
    {
      const __m512i b = _mm512_loadu_si512(x[i].qs + 64);
      const __m512i lo = _mm512_and_si512(b, m4), hi = _mm512_and_si512(_mm512_srli_epi16(b, 4), m4);
      const __m512i ylo = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i*)(q8 + 128))),
                                             _mm256_loadu_si256((const __m256i*)(q8 + 192)), 1);
      const __m512i yhi = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i*)(q8 + 160))),
                                             _mm256_loadu_si256((const __m256i*)(q8 + 224)), 1);
      sumi = _mm512_add_epi32(sumi, _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(lo, ylo), s_lo1),
                                                     _mm512_madd_epi16(_mm512_maddubs_epi16(hi, yhi), s_hi1)));
    }
    acc = _mm512_fmadd_ps(_mm512_set1_ps(y[i].d * h2f(x[i].d)), _mm512_cvtepi32_ps(sumi), acc);
  }
  __m256 m = accm;
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm512_reduce_add_ps(acc) - _mm_cvtss_f32(s);
}

TARGET float dot_q6_k(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ6_K*>(w);
  auto* y = static_cast<const BlockQ8K*>(a);
  const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30);
  // qh shift per half of the vector: 0 for the first 32 bytes, 2 for the rest.
  const __m512i sh = _mm512_set_epi64(0x0002000200020002, 0x0002000200020002, 0x0002000200020002,
                                      0x0002000200020002, 0, 0, 0, 0);
  const __m512i idx0 = lane_groups(0, 8), idx1 = lane_groups(4, 8), idx2 = lane_groups(8, 8),
                idx3 = lane_groups(12, 8);
  __m512 acc = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n / 256; ++i) {
    const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].scales)));
    const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[i].bsums));
    const __m256i corr = _mm256_slli_epi32(_mm256_madd_epi16(bs, sc16), 5);
    __m512i sumi = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_zextsi256_si512(corr));
    const __m512i sc = _mm512_castsi256_si512(sc16);
    const __m512i s[4] = {_mm512_permutexvar_epi16(idx0, sc), _mm512_permutexvar_epi16(idx1, sc),
                          _mm512_permutexvar_epi16(idx2, sc), _mm512_permutexvar_epi16(idx3, sc)};
    for (int h = 0; h < 2; ++h) {
      const __m512i ql = _mm512_loadu_si512(x[i].ql + 64 * h);
      const __m512i qh = _mm512_srlv_epi16(
          _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qh + 32 * h))), sh);
      const __m512i q01 = _mm512_or_si512(_mm512_and_si512(ql, m4), _mm512_and_si512(_mm512_slli_epi16(qh, 4), m30));
      const __m512i q23 =
          _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), m4), _mm512_and_si512(qh, m30));
      const __m512i y01 = _mm512_loadu_si512(y[i].qs + 128 * h);
      const __m512i y23 = _mm512_loadu_si512(y[i].qs + 128 * h + 64);
      sumi = _mm512_add_epi32(sumi, _mm512_madd_epi16(_mm512_maddubs_epi16(q01, y01), s[2 * h]));
      sumi = _mm512_add_epi32(sumi, _mm512_madd_epi16(_mm512_maddubs_epi16(q23, y23), s[2 * h + 1]));
    }
    acc = _mm512_fmadd_ps(_mm512_set1_ps(y[i].d * h2f(x[i].d)), _mm512_cvtepi32_ps(sumi), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

}  // namespace

VecDotFn avx512_dot(GgmlType t) {
  switch (t) {
    case GgmlType::Q4_K:
      return dot_q4_k;
    case GgmlType::Q6_K:
      return dot_q6_k;
    default:
      return nullptr;
  }
}

}  // namespace tolvex::llm::kernels
