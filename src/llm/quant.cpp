/*
 * Converts values between f32 and the half, bfloat and block-quantized weight formats, quantizes
 * activation rows into the form each dot kernel reads, and holds the scalar reference dot
 * products. It also builds the per-type traits table that every public lookup below
 * (dequantize_row, quantize_row, vec_dot_fn, multi_dot_fn, panel_kernel and the panel packers)
 * searches and dispatches through. The instruction level used is the CPU's own level lowered to
 * the limit from set_isa_limit, and a request falls back to the highest level at or below it that
 * has a kernel for the type. A weight row must be paired with an activation row quantized by
 * quantize_act_row in the format act_format gives for that same type.
 */
#include "llm/quant.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "llm/kernels.hpp"

namespace tolvex::llm {

// ---- half and bfloat ----

namespace {

// Rebiases the five-bit exponent from 15 to 127 and widens the ten-bit mantissa to 23 bits by
// shifting left 13.
float f16_bits_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ff;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // e counts the shifts past the first one needed to bring the implicit bit up to 0x400.
      // Example: h = 0x0001 needs ten shifts, so e = 9 and the exponent field is 127 - 15 - 9 =
      // 103, giving 2^-24, the smallest f16 subnormal.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mant & 0x3ff) << 13;
    }
  } else if (exp == 0x1f) {
    // An all-ones exponent is inf or NaN; the mantissa is carried over so a NaN stays a NaN and
    // keeps its payload bits.
    bits = sign | 0x7f800000 | mant << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Built once on first use (C++ static initialisation runs it under a lock), 65536 floats covering
// every half bit pattern, so f16_to_f32 is a single load after that.
const std::array<float, 65536>& f16_table() {
  static const auto table = [] {
    std::array<float, 65536> t{};
    for (std::uint32_t i = 0; i < 65536; ++i) t[i] = f16_bits_to_f32(static_cast<std::uint16_t>(i));
    return t;
  }();
  return table;
}

}  // namespace

float f16_to_f32(std::uint16_t h) { return f16_table()[h]; }

// Rounds to nearest with ties to even, like the hardware conversion.
std::uint16_t f32_to_f16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
  const std::uint32_t abs = x & 0x7fffffff;
  // The quiet bit 0x200 is set for NaN because payload bits below bit 13 are dropped and a NaN
  // with an all-zero f16 mantissa would read back as inf.
  if (abs >= 0x7f800000) return sign | 0x7c00 | (abs > 0x7f800000 ? 0x200 : 0);  // inf / nan
  // The threshold is the float halfway between 65504 and the next f16 step; a tie there rounds up
  // to inf because 65504's mantissa is odd, hence >= rather than >.
  if (abs >= 0x477ff000) return sign | 0x7c00;                                   // rounds past 65504
  if (abs < 0x38800000) {                                                        // below the smallest normal
    // Below half the smallest subnormal (2^-25) the result is a signed zero; exactly 2^-25 falls
    // through, and the tie-to-even below then also gives zero.
    if (abs < 0x33000000) return sign;                                           // rounds to zero
    const std::uint32_t e = abs >> 23;
    const std::uint32_t mant = (abs & 0x7fffff) | 0x800000;
    // The f16 subnormal unit is 2^-24 and the float is mant * 2^(e - 150), so the quant is mant >>
    // (126 - e); e runs 102..112, so the shift runs 24..14. A round-up to 0x400 lands on the
    // smallest normal's encoding, which is still correct.
    const std::uint32_t shift = 126 - e;  // 14 + (113 - e)
    std::uint32_t r = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (r & 1))) ++r;
    return sign | static_cast<std::uint16_t>(r);
  }
  // abs >> 13 keeps the exponent plus the top ten mantissa bits; subtracting 112 << 10 rebiases
  // the exponent (127 - 15). A rounding carry out of the mantissa moves into the exponent; it
  // cannot reach 0x7c00 because inputs that would are caught above.
  std::uint32_t r = ((abs >> 13) - (112u << 10));
  const std::uint32_t rem = abs & 0x1fff;
  if (rem > 0x1000 || (rem == 0x1000 && (r & 1))) ++r;
  return sign | static_cast<std::uint16_t>(r);
}

float bf16_to_f32(std::uint16_t h) {
  std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::uint16_t f32_to_bf16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  // The NaN case keeps the top half and sets the quiet bit so that truncation never turns a NaN
  // into inf.
  if ((x & 0x7fffffff) > 0x7f800000) return static_cast<std::uint16_t>((x >> 16) | 0x40);
  // Adding 0x7fff plus the lowest kept bit rounds to nearest with ties to even; a carry moves into
  // the exponent, so the largest finite floats round to inf.
  x += 0x7fff + ((x >> 16) & 1);
  return static_cast<std::uint16_t>(x >> 16);
}

// Eight six-bit scale and min pairs packed into 12 bytes. For j < 4 they are the low six bits of
// bytes j and j + 4. For j >= 4 the low nibbles come from byte j + 4 (8..11), and the top two bits
// come from the spare high bits of bytes j - 4 and j. Example j = 5: sc = (q[9] & 0xF) | (q[1] >>
// 6) << 4.
void unpack_k4_scale_min(const std::uint8_t q[12], int j, std::uint8_t& sc, std::uint8_t& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
    m = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

namespace {

// Inverse of unpack_k4_scale_min. Every sc and m must be 0..63, as qz_k_affine clamps them, or the
// high bits spill into the neighbouring fields.
void pack_k4_scale_min(const std::uint8_t sc[8], const std::uint8_t m[8], std::uint8_t q[12]) {
  for (int j = 0; j < 4; ++j) {
    q[j] = static_cast<std::uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
    q[j + 4] = static_cast<std::uint8_t>(m[j] | ((m[j + 4] >> 4) << 6));
    q[j + 8] = static_cast<std::uint8_t>((sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4));
  }
}

// The 16 signed six-bit scales of a Q3_K block.
void unpack_q3k_scales(const std::uint8_t in[12], std::int8_t out[16]) {
  for (int j = 0; j < 16; ++j) {
    // Scale j takes its low nibble from byte j (low nibble) for j < 8 and from byte j - 8 (high
    // nibble) for j >= 8. Its top two bits come from byte 8 + j % 4 at bit 2 * (j / 4), and
    // subtracting 32 gives -32..31.
    int low = j < 8 ? (in[j] & 0xF) : (in[j - 8] >> 4);
    int high = (in[8 + j % 4] >> (2 * (j / 4))) & 3;
    out[j] = static_cast<std::int8_t>((low | (high << 4)) - 32);
  }
}

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// std::nearbyint follows the current rounding mode, which by default rounds ties to even.
int round_int(float x) { return static_cast<int>(std::nearbyint(x)); }

// ---- dequantize ----

void deq_q4_0(const BlockQ4_0* b, float* y, std::size_t nb) {
  // Byte j's low nibble is element j and its high nibble is element j + 16; subtracting 8 centres
  // the quants on -8..7.
  for (std::size_t i = 0; i < nb; ++i, y += 32) {
    const float d = f16_to_f32(b[i].d);
    for (int j = 0; j < 16; ++j) {
      y[j] = static_cast<float>((b[i].qs[j] & 0xF) - 8) * d;
      y[j + 16] = static_cast<float>((b[i].qs[j] >> 4) - 8) * d;
    }
  }
}
void deq_q4_1(const BlockQ4_1* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, y += 32) {
    const float d = f16_to_f32(b[i].d), m = f16_to_f32(b[i].m);
    for (int j = 0; j < 16; ++j) {
      // Unsigned quants 0..15 on an affine map: y = q * d + m, with m the block's minimum.
      y[j] = static_cast<float>(b[i].qs[j] & 0xF) * d + m;
      y[j + 16] = static_cast<float>(b[i].qs[j] >> 4) * d + m;
    }
  }
}
void deq_q5_0(const BlockQ5_0* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, y += 32) {
    const float d = f16_to_f32(b[i].d);
    const std::uint32_t qh = load_u32(b[i].qh);
    for (int j = 0; j < 16; ++j) {
      // The fifth bit of element j is bit j of qh, and that of element j + 16 is bit j + 16;
      // subtracting 16 gives -16..15.
      const int x0 = (b[i].qs[j] & 0xF) | (((qh >> j) & 1) << 4);
      const int x1 = (b[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
      y[j] = static_cast<float>(x0 - 16) * d;
      y[j + 16] = static_cast<float>(x1 - 16) * d;
    }
  }
}
void deq_q5_1(const BlockQ5_1* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, y += 32) {
    const float d = f16_to_f32(b[i].d), m = f16_to_f32(b[i].m);
    const std::uint32_t qh = load_u32(b[i].qh);
    for (int j = 0; j < 16; ++j) {
      const int x0 = (b[i].qs[j] & 0xF) | (((qh >> j) & 1) << 4);
      const int x1 = (b[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
      y[j] = static_cast<float>(x0) * d + m;
      y[j + 16] = static_cast<float>(x1) * d + m;
    }
  }
}
void deq_q8_0(const BlockQ8_0* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, y += 32) {
    const float d = f16_to_f32(b[i].d);
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(b[i].qs[j]) * d;
  }
}
void deq_q2_k(const BlockQ2_K* b, float* y, std::size_t nb) {
  // A block is 256 elements in two halves of 128, each reading 32 qs bytes. Every byte holds four
  // two-bit quants at shifts 0, 2, 4 and 6, and each shift covers 32 outputs as two groups of 16.
  // Each group has its own scale byte, low nibble the scale and high nibble the min, so all 16
  // scale bytes are used in order. Output index is 128n + 32 * (shift / 2) + 16 * half + l, read
  // from byte q[16 * half + l].
  for (std::size_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(b[i].d), dmin = f16_to_f32(b[i].dmin);
    const std::uint8_t* q = b[i].qs;
    int is = 0;
    for (int n = 0; n < 256; n += 128, q += 32) {
      for (int shift = 0; shift < 8; shift += 2) {
        for (int half = 0; half < 2; ++half) {
          const std::uint8_t sc = b[i].scales[is++];
          const float dl = d * static_cast<float>(sc & 0xF), ml = dmin * static_cast<float>(sc >> 4);
          for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l + 16 * half] >> shift) & 3) - ml;
        }
      }
    }
  }
}
void deq_q3_k(const BlockQ3_K* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(b[i].d);
    std::int8_t sc[16];
    unpack_q3k_scales(b[i].scales, sc);
    const std::uint8_t* q = b[i].qs;
    int is = 0;
    // Same two-bit layout as Q2_K. The hmask bit m is a third bit: when it is clear, 4 is
    // subtracted, so values span -4..3. m moves on every shift and is not reset between the
    // halves, so bits 0..3 serve the first 128 elements and bits 4..7 the second.
    std::uint8_t m = 1;
    for (int n = 0; n < 256; n += 128, q += 32) {
      for (int shift = 0; shift < 8; shift += 2, m <<= 1) {
        for (int half = 0; half < 2; ++half) {
          const float dl = d * static_cast<float>(sc[is++]);
          for (int l = 0; l < 16; ++l) {
            const int k = l + 16 * half;
            const int v = ((q[k] >> shift) & 3) - ((b[i].hmask[k] & m) ? 0 : 4);
            *y++ = dl * static_cast<float>(v);
          }
        }
      }
    }
  }
}
void deq_q4_k(const BlockQ4_K* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(b[i].d), dmin = f16_to_f32(b[i].dmin);
    const std::uint8_t* q = b[i].qs;
    // Eight 32-element sub-blocks. Each run of 32 qs bytes serves the pair j, j + 1: the low
    // nibbles belong to j and the high nibbles to j + 1, with y = d * sc * q - dmin * m.
    for (int j = 0; j < 8; j += 2, q += 32) {
      std::uint8_t s0, m0, s1, m1;
      unpack_k4_scale_min(b[i].scales, j, s0, m0);
      unpack_k4_scale_min(b[i].scales, j + 1, s1, m1);
      const float d0 = d * s0, d1 = d * s1, mm0 = dmin * m0, mm1 = dmin * m1;
      for (int l = 0; l < 32; ++l) *y++ = d0 * static_cast<float>(q[l] & 0xF) - mm0;
      for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] >> 4) - mm1;
    }
  }
}
void deq_q5_k(const BlockQ5_K* b, float* y, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(b[i].d), dmin = f16_to_f32(b[i].dmin);
    const std::uint8_t* q = b[i].qs;
    for (int j = 0; j < 8; j += 2, q += 32) {
      std::uint8_t s0, m0, s1, m1;
      unpack_k4_scale_min(b[i].scales, j, s0, m0);
      unpack_k4_scale_min(b[i].scales, j + 1, s1, m1);
      const float d0 = d * s0, d1 = d * s1, mm0 = dmin * m0, mm1 = dmin * m1;
      // The fifth bit of sub-block j is bit j of qh[l], and that of j + 1 is bit j + 1, so qh byte
      // l carries one bit for each of the eight sub-blocks.
      const std::uint8_t u0 = static_cast<std::uint8_t>(1u << j), u1 = static_cast<std::uint8_t>(2u << j);
      for (int l = 0; l < 32; ++l) *y++ = d0 * static_cast<float>((q[l] & 0xF) + ((b[i].qh[l] & u0) ? 16 : 0)) - mm0;
      for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>((q[l] >> 4) + ((b[i].qh[l] & u1) ? 16 : 0)) - mm1;
    }
  }
}
// Six-bit value of element e (0..255) of a Q6_K block, 0..63.
inline int q6k_value(const BlockQ6_K& b, int e) {
  // e splits into half n, 32-element quarter k and lane l. The low four bits are the low nibble (k
  // < 2) or high nibble of ql[64n + l + 32 * (k & 1)], and the top two bits are bits 2k..2k+1 of
  // qh[32n + l]. Example e = 200: n = 1, k = 2, l = 8, so high nibble of ql[72] and bits 4..5 of
  // qh[40].
  const int n = e / 128, i = e % 128, k = i / 32, l = i % 32;
  const std::uint8_t lo = b.ql[64 * n + l + (k & 1) * 32];
  const int low = k < 2 ? (lo & 0xF) : (lo >> 4);
  const int high = (b.qh[32 * n + l] >> (2 * k)) & 3;
  return low | (high << 4);
}
void deq_q6_k(const BlockQ6_K* b, float* y, std::size_t nb) {
  // Sixteen int8 scales, one for each 16 elements, and quants centred by subtracting 32 to
  // -32..31.
  for (std::size_t i = 0; i < nb; ++i, y += 256) {
    const float d = f16_to_f32(b[i].d);
    for (int e = 0; e < 256; ++e)
      y[e] = d * static_cast<float>(b[i].scales[e / 16]) * static_cast<float>(q6k_value(b[i], e) - 32);
  }
}

// ---- quantize ----

void qz_q8_0(const float* x, BlockQ8_0* b, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, x += 32) {
    float amax = 0;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
    // The largest magnitude maps to +-127. id comes from the unrounded d while the f16-rounded d
    // is stored; an all-zero block gets d = 0 and all-zero quants.
    const float d = amax / 127.0f, id = d != 0 ? 1.0f / d : 0.0f;
    b[i].d = f32_to_f16(d);
    for (int j = 0; j < 32; ++j) b[i].qs[j] = static_cast<std::int8_t>(std::clamp(round_int(x[j] * id), -127, 127));
  }
}
// Signed value of largest magnitude.
float signed_max(const float* x, int n) {
  // The strict > keeps the first of equal magnitudes; the result is 0 for an all-zero input.
  float amax = 0, m = 0;
  for (int j = 0; j < n; ++j)
    if (std::fabs(x[j]) > amax) {
      amax = std::fabs(x[j]);
      m = x[j];
    }
  return m;
}
void qz_q4_0(const float* x, BlockQ4_0* b, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, x += 32) {
    // Dividing by -8 folds the extreme element's sign into d so it lands on -8 (nibble 0), and the
    // other side is clamped. Example: signed max +4 gives d = -0.5 and id = -2. Then x = 4 becomes
    // -8 + 8 = 0, while x = -4 becomes 8 + 8 = 16, clamped to 15, which dequantizes to 3.5.
    const float d = signed_max(x, 32) / -8.0f, id = d != 0 ? 1.0f / d : 0.0f;
    b[i].d = f32_to_f16(d);
    for (int j = 0; j < 16; ++j) {
      const int q0 = std::clamp(round_int(x[j] * id) + 8, 0, 15);
      const int q1 = std::clamp(round_int(x[j + 16] * id) + 8, 0, 15);
      b[i].qs[j] = static_cast<std::uint8_t>(q0 | (q1 << 4));
    }
  }
}
void qz_q5_0(const float* x, BlockQ5_0* b, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, x += 32) {
    // Same as Q4_0 over the five-bit range with -16; the fifth bits are gathered into qh, element
    // j at bit j and j + 16 at bit j + 16.
    const float d = signed_max(x, 32) / -16.0f, id = d != 0 ? 1.0f / d : 0.0f;
    b[i].d = f32_to_f16(d);
    std::uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      const int q0 = std::clamp(round_int(x[j] * id) + 16, 0, 31);
      const int q1 = std::clamp(round_int(x[j + 16] * id) + 16, 0, 31);
      b[i].qs[j] = static_cast<std::uint8_t>((q0 & 0xF) | ((q1 & 0xF) << 4));
      qh |= static_cast<std::uint32_t>(q0 >> 4) << j;
      qh |= static_cast<std::uint32_t>(q1 >> 4) << (j + 16);
    }
    std::memcpy(b[i].qh, &qh, 4);
  }
}
template <class B, int kMax>
void qz_min_max(const float* x, B* b, std::size_t nb) {
  // An affine map from the block's min to its max in kMax steps, matching y = q * d + m; kMax is
  // 15 for Q4_1 and 31 for Q5_1. A constant block has d = 0 and all-zero quants, so it dequantizes
  // to the stored minimum.
  for (std::size_t i = 0; i < nb; ++i, x += 32) {
    float mn = x[0], mx = x[0];
    for (int j = 1; j < 32; ++j) {
      mn = std::min(mn, x[j]);
      mx = std::max(mx, x[j]);
    }
    const float d = (mx - mn) / kMax, id = d != 0 ? 1.0f / d : 0.0f;
    b[i].d = f32_to_f16(d);
    b[i].m = f32_to_f16(mn);
    std::uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      const int q0 = std::clamp(round_int((x[j] - mn) * id), 0, kMax);
      const int q1 = std::clamp(round_int((x[j + 16] - mn) * id), 0, kMax);
      b[i].qs[j] = static_cast<std::uint8_t>((q0 & 0xF) | ((q1 & 0xF) << 4));
      qh |= static_cast<std::uint32_t>(q0 >> 4) << j;
      qh |= static_cast<std::uint32_t>(q1 >> 4) << (j + 16);
    }
    // Only the five-bit format stores qh; for Q4_1 the high bits are all zero, since quants stay
    // within 0..15.
    if constexpr (kMax == 31) std::memcpy(b[i].qh, &qh, 4);
  }
}
// Shared by Q4_K and Q5_K: per 32-element sub-block an affine map, its scale
// and min quantized to six bits against the block's d and dmin.
template <int kMax>
void qz_k_affine(const float* x, std::uint16_t& d_out, std::uint16_t& dmin_out, std::uint8_t scales[12], int q[256]) {
  // mn and mx start at 0, so each sub-block's range includes zero, mins[j] = -mn is never
  // negative, and scale[j] is never negative.
  float scale[8], mins[8], max_scale = 0, max_min = 0;
  for (int j = 0; j < 8; ++j) {
    float mn = 0, mx = 0;
    for (int l = 0; l < 32; ++l) {
      mn = std::min(mn, x[32 * j + l]);
      mx = std::max(mx, x[32 * j + l]);
    }
    scale[j] = (mx - mn) / kMax;
    mins[j] = -mn;
    max_scale = std::max(max_scale, scale[j]);
    max_min = std::max(max_min, mins[j]);
  }
  // The largest sub-block scale and min map to 63, the top of the six-bit range.
  const float d = max_scale / 63.0f, dmin = max_min / 63.0f;
  d_out = f32_to_f16(d);
  dmin_out = f32_to_f16(dmin);
  // The sub-block scales and the quants are computed against the f16-rounded d and dmin, which are
  // the values the dequantizer will see, so the rounding of the two halves does not add up.
  const float dq = f16_to_f32(d_out), dminq = f16_to_f32(dmin_out);
  std::uint8_t sc[8], m[8];
  for (int j = 0; j < 8; ++j) {
    sc[j] = static_cast<std::uint8_t>(dq > 0 ? std::clamp(round_int(scale[j] / dq), 0, 63) : 0);
    m[j] = static_cast<std::uint8_t>(dminq > 0 ? std::clamp(round_int(mins[j] / dminq), 0, 63) : 0);
    const float ds = dq * sc[j], dm = dminq * m[j];
    // q = round((x + dm) / ds) inverts y = ds * q - dm. A sub-block whose quantized scale is 0
    // gets all-zero quants.
    for (int l = 0; l < 32; ++l) q[32 * j + l] = ds > 0 ? std::clamp(round_int((x[32 * j + l] + dm) / ds), 0, kMax) : 0;
  }
  pack_k4_scale_min(sc, m, scales);
}
void qz_q4_k(const float* x, BlockQ4_K* b, std::size_t nb) {
  int q[256];
  for (std::size_t i = 0; i < nb; ++i, x += 256) {
    qz_k_affine<15>(x, b[i].d, b[i].dmin, b[i].scales, q);
    // qs byte 32j + l holds sub-block 2j's element l in its low nibble and sub-block 2j + 1's in
    // its high nibble, the order that deq_q4_k and dot_k_affine read back.
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 32; ++l)
        b[i].qs[32 * j + l] = static_cast<std::uint8_t>(q[64 * j + l] | (q[64 * j + 32 + l] << 4));
  }
}
void qz_q5_k(const float* x, BlockQ5_K* b, std::size_t nb) {
  int q[256];
  for (std::size_t i = 0; i < nb; ++i, x += 256) {
    qz_k_affine<31>(x, b[i].d, b[i].dmin, b[i].scales, q);
    // qh is cleared first because the fifth bits are ORed in; qh[l] bit 2j belongs to sub-block 2j
    // and bit 2j + 1 to sub-block 2j + 1.
    std::memset(b[i].qh, 0, 32);
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 32; ++l) {
        const int lo = q[64 * j + l], hi = q[64 * j + 32 + l];
        b[i].qs[32 * j + l] = static_cast<std::uint8_t>((lo & 0xF) | ((hi & 0xF) << 4));
        b[i].qh[l] |= static_cast<std::uint8_t>(((lo >> 4) << (2 * j)) | ((hi >> 4) << (2 * j + 1)));
      }
  }
}
void qz_q6_k(const float* x, BlockQ6_K* b, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i, x += 256) {
    float scale[16], max_scale = 0;
    // Sixteen groups of 16 elements, each scaled so amax maps to 31. Quants clamp to -32..31, so
    // -amax lands on -31.
    for (int g = 0; g < 16; ++g) {
      float amax = 0;
      for (int l = 0; l < 16; ++l) amax = std::max(amax, std::fabs(x[16 * g + l]));
      scale[g] = amax / 31.0f;
      max_scale = std::max(max_scale, scale[g]);
    }
    // The super-scale d maps the largest group scale to 127, the top of the int8 scale range.
    const float d = max_scale / 127.0f;
    b[i].d = f32_to_f16(d);
    const float dq = f16_to_f32(b[i].d);
    // ql and qh are cleared because each element ORs its nibble and bit pair into bytes shared
    // with other elements; the positions are those q6k_value reads.
    std::memset(b[i].ql, 0, sizeof b[i].ql);
    std::memset(b[i].qh, 0, sizeof b[i].qh);
    for (int g = 0; g < 16; ++g) {
      const int sc = dq > 0 ? std::clamp(round_int(scale[g] / dq), 0, 127) : 0;
      b[i].scales[g] = static_cast<std::int8_t>(sc);
      const float ds = dq * static_cast<float>(sc);
      for (int l = 0; l < 16; ++l) {
        const int e = 16 * g + l;
        const int v = (ds > 0 ? std::clamp(round_int(x[e] / ds), -32, 31) : 0) + 32;
        const int n = e / 128, ii = e % 128, k = ii / 32, ll = ii % 32;
        b[i].ql[64 * n + ll + (k & 1) * 32] |= static_cast<std::uint8_t>(k < 2 ? (v & 0xF) : ((v & 0xF) << 4));
        b[i].qh[32 * n + ll] |= static_cast<std::uint8_t>((v >> 4) << (2 * k));
      }
    }
  }
}

}  // namespace

// Block formats count whole blocks only, so a trailing part of n shorter than a block adds no
// bytes. F32 and F32Lanes both take 4 bytes per element.
std::size_t act_row_bytes(ActFormat f, std::size_t n) {
  switch (f) {
    case ActFormat::Q8A:
      return n / BlockQ8A::kElems * sizeof(BlockQ8A);
    case ActFormat::Q8K:
      return n / BlockQ8K::kElems * sizeof(BlockQ8K);
    case ActFormat::BF16: return n * 2;
    default:
      return n * 4;
  }
}

std::size_t lanes_floats(std::size_t n_tok, std::size_t n) {
  // With fewer than kMinLanes tokens the rows stay plain. Otherwise the token count is rounded up
  // to a multiple of kLanes, and the padded tokens occupy room too.
  return n_tok < kMinLanes ? n_tok * n : (n_tok + kLanes - 1) / kLanes * kLanes * n;
}

void lay_out_lanes(const float* x, std::size_t n, std::size_t n_tok, std::size_t t0, std::size_t t1, float* dst) {
  // t0 must start a lane block so that several callers can each lay out their own range of blocks
  // into the same dst.
  assert(t0 % kLanes == 0 && t0 <= t1 && t1 <= n_tok);
  if (n_tok < kMinLanes) {
    std::memcpy(dst + t0 * n, x + t0 * n, (t1 - t0) * n * sizeof(float));
    return;
  }
  // Sixteen elements of every token of a block at a time: a token's row is
  // read a cache line at a time and the block's lines are written whole.
  constexpr std::size_t kStep = 16;
  for (std::size_t b = t0; b < t1; b += kLanes) {
    // In a lane block, element i of token b + l goes to blk[i * kLanes + l].
    float* blk = dst + b * n;
    const std::size_t lanes = std::min(kLanes, n_tok - b);
    for (std::size_t i0 = 0; i0 < n; i0 += kStep) {
      const std::size_t len = std::min(kStep, n - i0);
      for (std::size_t l = 0; l < kLanes; ++l)
        for (std::size_t i = 0; i < len; ++i) blk[(i0 + i) * kLanes + l] = l < lanes ? x[(b + l) * n + i0 + i] : 0.0f;
    }
  }
}

// Block formats must get a multiple of their block size; a shorter tail is not written.
void quantize_act_row(ActFormat f, const float* x, void* dst, std::size_t n) {
  assert(f != ActFormat::F32Lanes);  // a batch layout (lay_out_lanes)
  if (f == ActFormat::F32) {
    std::memcpy(dst, x, n * 4);
  } else if (f == ActFormat::BF16) {
    auto* h = static_cast<std::uint16_t*>(dst);
    for (std::size_t i = 0; i < n; ++i) h[i] = f32_to_bf16(x[i]);
  } else if (f == ActFormat::Q8A) {
    auto* b = static_cast<BlockQ8A*>(dst);
    for (std::size_t i = 0; i < n / 32; ++i, x += 32) {
      float amax = 0;
      for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
      // id = 127 / amax rather than 1 / d keeps every quant within +-127 (the extreme element maps
      // to exactly 127), so no clamp is needed.
      const float d = amax / 127.0f, id = d != 0 ? 127.0f / amax : 0.0f;
      int sum = 0;
      for (int j = 0; j < 32; ++j) {
        const int q = round_int(x[j] * id);
        b[i].qs[j] = static_cast<std::int8_t>(q);
        sum += q;
      }
      b[i].d = d;
      // s = d * sum of the quants, so the min term of Q4_1 and Q5_1 dot products needs no
      // per-element work.
      b[i].s = d * static_cast<float>(sum);
    }
  } else {
    // Any other format reaches here as Q8K; F32Lanes is excluded by the assert above.
    auto* b = static_cast<BlockQ8K*>(dst);
#if defined(__x86_64__)
    // On x86 any vector level takes the AVX2 quantizer; only Scalar runs the loop below.
    if (detected_isa() != Isa::Scalar) return kernels::avx2::quantize_q8k(x, b, n / 256);
#endif
    for (std::size_t i = 0; i < n / 256; ++i, x += 256) {
      float amax = 0;
      for (int j = 0; j < 256; ++j) amax = std::max(amax, std::fabs(x[j]));
      const float id = amax != 0 ? 127.0f / amax : 0.0f;
      b[i].d = amax / 127.0f;
      for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int l = 0; l < 16; ++l) {
          const int q = round_int(x[16 * g + l] * id);
          b[i].qs[16 * g + l] = static_cast<std::int8_t>(q);
          sum += q;
        }
        // The bsums are the 16-element sums that the K-format dot products multiply by the mins.
        // Their largest magnitude is 16 * 127 = 2032, which fits an int16.
        b[i].bsums[g] = static_cast<std::int16_t>(sum);
      }
    }
  }
}

// ---- scalar reference dot products ----

namespace ref {

float dot_f32(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const float*>(w);
  auto* y = static_cast<const float*>(a);
  float s = 0;
  // The sum is accumulated in order in a single float.
  for (std::size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}
float dot_f16(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const std::uint16_t*>(w);
  auto* y = static_cast<const float*>(a);
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += f16_to_f32(x[i]) * y[i];
  return s;
}
float dot_bf16(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const std::uint16_t*>(w);
  auto* y = static_cast<const std::uint16_t*>(a);
  float s = 0;
  // The activations here are bf16 too, matching the BF16 activation format in the table.
  for (std::size_t i = 0; i < n; ++i) s += bf16_to_f32(x[i]) * bf16_to_f32(y[i]);
  return s;
}
// Q2_K and Q3_K: dequantize one block at a time.
template <class B, void (*Deq)(const B*, float*, std::size_t)>
float dot_deq(const void* w, const void* a, std::size_t n) {
  // The activations for these types are plain floats (ActFormat::F32). Each 256-element block is
  // expanded into a stack buffer and multiplied there.
  auto* p = static_cast<const B*>(w);
  auto* y = static_cast<const float*>(a);
  float buf[256], s = 0;
  for (std::size_t i = 0; i < n / 256; ++i) {
    Deq(p + i, buf, 1);
    for (int j = 0; j < 256; ++j) s += buf[j] * y[256 * i + j];
  }
  return s;
}
float dot_q4_0(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ4_0*>(w);
  auto* y = static_cast<const BlockQ8A*>(a);
  float s = 0;
  // Integer dot product of the centred weight quants and the activation quants for each block,
  // scaled once by both block scales.
  for (std::size_t i = 0; i < n / 32; ++i) {
    int sumi = 0;
    for (int j = 0; j < 16; ++j)
      sumi += ((x[i].qs[j] & 0xF) - 8) * y[i].qs[j] + ((x[i].qs[j] >> 4) - 8) * y[i].qs[j + 16];
    s += f16_to_f32(x[i].d) * y[i].d * static_cast<float>(sumi);
  }
  return s;
}
float dot_q4_1(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ4_1*>(w);
  auto* y = static_cast<const BlockQ8A*>(a);
  float s = 0;
  for (std::size_t i = 0; i < n / 32; ++i) {
    int sumi = 0;
    for (int j = 0; j < 16; ++j) sumi += (x[i].qs[j] & 0xF) * y[i].qs[j] + (x[i].qs[j] >> 4) * y[i].qs[j + 16];
    // With w = d * q + m and a = ya * qa, the block sum is d * ya * sum(q * qa) + m * ya *
    // sum(qa). The second term is m * s, with s from quantize_act_row.
    s += f16_to_f32(x[i].d) * y[i].d * static_cast<float>(sumi) + f16_to_f32(x[i].m) * y[i].s;
  }
  return s;
}
template <class B>
int q5_sum(const B& x, const BlockQ8A& y, int offset) {
  const std::uint32_t qh = load_u32(x.qh);
  int sumi = 0;
  for (int j = 0; j < 16; ++j) {
    const int x0 = ((x.qs[j] & 0xF) | (((qh >> j) & 1) << 4)) - offset;
    const int x1 = ((x.qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - offset;
    sumi += x0 * y.qs[j] + x1 * y.qs[j + 16];
  }
  return sumi;
}
float dot_q5_0(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ5_0*>(w);
  auto* y = static_cast<const BlockQ8A*>(a);
  float s = 0;
  for (std::size_t i = 0; i < n / 32; ++i)
    s += f16_to_f32(x[i].d) * y[i].d * static_cast<float>(q5_sum(x[i], y[i], 16));
  return s;
}
float dot_q5_1(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ5_1*>(w);
  auto* y = static_cast<const BlockQ8A*>(a);
  float s = 0;
  for (std::size_t i = 0; i < n / 32; ++i)
    s += f16_to_f32(x[i].d) * y[i].d * static_cast<float>(q5_sum(x[i], y[i], 0)) + f16_to_f32(x[i].m) * y[i].s;
  return s;
}
float dot_q8_0(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ8_0*>(w);
  auto* y = static_cast<const BlockQ8A*>(a);
  float s = 0;
  for (std::size_t i = 0; i < n / 32; ++i) {
    int sumi = 0;
    for (int j = 0; j < 32; ++j) sumi += x[i].qs[j] * y[i].qs[j];
    s += f16_to_f32(x[i].d) * y[i].d * static_cast<float>(sumi);
  }
  return s;
}
template <bool kFive, class B>
float dot_k_affine(const B* x, const BlockQ8K* y, std::size_t nb) {
  // Each weight is d * sc * q - dmin * m and each activation is yd * qa. Summing over the block
  // gives yd * d * sum(sc * sum(q * qa)) - yd * dmin * sum(m * sum(qa)). The activation sum for
  // sub-block j is bsums[2j] + bsums[2j + 1], its two 16-element halves.
  float s = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    int sumi = 0, summ = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint8_t sc, m;
      unpack_k4_scale_min(x[i].scales, j, sc, m);
      int sub = 0;
      for (int l = 0; l < 32; ++l) {
        // The nibble and qh bit positions are those qz_q4_k and qz_q5_k write: byte 32 * (j / 2) +
        // l, the high nibble for odd j, and bit j of qh[l].
        const std::uint8_t byte = x[i].qs[32 * (j / 2) + l];
        int q = (j & 1) ? (byte >> 4) : (byte & 0xF);
        if constexpr (kFive) q += ((x[i].qh[l] >> j) & 1) << 4;
        sub += q * y[i].qs[32 * j + l];
      }
      sumi += sc * sub;
      summ += m * (y[i].bsums[2 * j] + y[i].bsums[2 * j + 1]);
    }
    s += y[i].d * f16_to_f32(x[i].d) * static_cast<float>(sumi) -
         y[i].d * f16_to_f32(x[i].dmin) * static_cast<float>(summ);
  }
  return s;
}
float dot_q4_k(const void* w, const void* a, std::size_t n) {
  return dot_k_affine<false>(static_cast<const BlockQ4_K*>(w), static_cast<const BlockQ8K*>(a), n / 256);
}
float dot_q5_k(const void* w, const void* a, std::size_t n) {
  return dot_k_affine<true>(static_cast<const BlockQ5_K*>(w), static_cast<const BlockQ8K*>(a), n / 256);
}
float dot_q6_k(const void* w, const void* a, std::size_t n) {
  auto* x = static_cast<const BlockQ6_K*>(w);
  auto* y = static_cast<const BlockQ8K*>(a);
  float s = 0;
  for (std::size_t i = 0; i < n / 256; ++i) {
    int sumi = 0;
    for (int g = 0; g < 16; ++g) {
      int sub = 0;
      // Q6_K's 16-element groups line up with Q8K's bsums groups, but since its quants are centred
      // the products are summed directly with no min term.
      for (int l = 0; l < 16; ++l) sub += (q6k_value(x[i], 16 * g + l) - 32) * y[i].qs[16 * g + l];
      sumi += x[i].scales[g] * sub;
    }
    s += f16_to_f32(x[i].d) * y[i].d * static_cast<float>(sumi);
  }
  return s;
}

}  // namespace ref

namespace {
// Starts at the highest level, so nothing is capped until set_isa_limit is called. Relaxed order
// is used because this single int is read on its own.
std::atomic<int> g_isa_limit{static_cast<int>(Isa::Avx512)};

Isa cpu_isa() {
  // Detected once. AVX-512 counts only together with AVX2 and FMA plus the F, BW and VL subsets,
  // and a non-x86 build is always Scalar.
  static const Isa isa = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Every CPU with AVX2 and FMA also has F16C.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
      return Isa::Avx512;
    if (avx2) return Isa::Avx2;
#endif
    return Isa::Scalar;
  }();
  return isa;
}
}  // namespace

Isa detected_isa() {
  // Takes the lower of the CPU's level and the limit as ints. The kernel tables index their dot
  // and multi slots by the same int, in the order scalar, AVX2, AVX-512.
  return static_cast<Isa>(std::min(static_cast<int>(cpu_isa()), g_isa_limit.load(std::memory_order_relaxed)));
}

// A new limit applies to the next dispatch lookup; kernel pointers callers already hold keep the
// level they were fetched at.
void set_isa_limit(Isa max) { g_isa_limit.store(static_cast<int>(max), std::memory_order_relaxed); }

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512:
      return "avx512";
    case Isa::Avx2:
      return "avx2";
    default:
      return "scalar";
  }
}

// ---- row panels ----

namespace {

// Packed panels of the 32-wide formats. Block column i of the panel's rows
// is stored together, kPanelRows * type_size bytes, columns in order:
//   the 16 scales d (f16), then for Q4_1/Q5_1 the 16 mins m (f16);
//   for Q5_0/Q5_1 eight 64-bit words, bit 4r+b of word k the fifth bit of
//   element 4k+b of row r;
//   the quants as 64-byte vectors whose 4-byte lane r belongs to row r:
//   Q8_0 vector k (0..7) holds elements 4k..4k+3 plus 128 as unsigned bytes,
//   Q4/Q5 vector j (0..3) holds qs bytes 4j..4j+3 of the block (elements
//   4j.. in the low nibbles, 16+4j.. in the high ones).
template <class B>
void pack_columns(const B* src, std::size_t nb, std::uint8_t* out) {
  // src holds kPanelRows consecutive rows of nb blocks each. The output is one column per block
  // index, each holding block i of every row in the layout above.
  constexpr std::size_t R = kPanelRows;
  // The requires expressions test at compile time whether the block type has a min or a qh field.
  constexpr bool has_min = requires(B b) { b.m; };
  constexpr bool has_qh = requires(B b) { b.qh; };
  for (std::size_t i = 0; i < nb; ++i) {
    auto at = [&](std::size_t r) -> const B& { return src[r * nb + i]; };
    for (std::size_t r = 0; r < R; ++r) std::memcpy(out + 2 * r, &at(r).d, 2);
    out += 2 * R;
    if constexpr (has_min) {
      for (std::size_t r = 0; r < R; ++r) std::memcpy(out + 2 * r, &at(r).m, 2);
      out += 2 * R;
    }
    if constexpr (has_qh) {
      for (std::size_t k = 0; k < 8; ++k) {
        std::uint64_t word = 0;
        for (std::size_t r = 0; r < R; ++r) {
          std::uint32_t qh;
          std::memcpy(&qh, at(r).qh, 4);
          // Word k takes qh bits 4k..4k+3 of each row, row r at bits 4r..4r+3. Eight words
          // therefore cover all 32 fifth bits of every row.
          word |= static_cast<std::uint64_t>((qh >> (4 * k)) & 0xF) << (4 * r);
        }
        std::memcpy(out + 8 * k, &word, 8);
      }
      out += 64;
    }
    if constexpr (std::is_same_v<B, BlockQ8_0>) {
      for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t r = 0; r < R; ++r) {
          std::uint32_t q;
          std::memcpy(&q, at(r).qs + 4 * k, 4);
          // XOR with 0x80 in each byte turns the signed quant q into the unsigned byte q + 128.
          q ^= 0x80808080u;
          std::memcpy(out + 64 * k + 4 * r, &q, 4);
        }
      out += 512;
    } else {
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t r = 0; r < R; ++r) std::memcpy(out + 64 * j + 4 * r, at(r).qs + 4 * j, 4);
      out += 256;
    }
  }
}

// Row r of a packed panel back in its plain layout (pack_columns reversed).
template <class B>
void unpack_row(const std::uint8_t* in, std::size_t r, std::size_t nb, B* dst) {
  constexpr bool has_min = requires(B b) { b.m; };
  constexpr bool has_qh = requires(B b) { b.qh; };
  // Walks the column strides of pack_columns and picks lane r from each part. r must be below
  // kPanelRows, as unpack_panel_row asserts.
  for (std::size_t i = 0; i < nb; ++i) {
    B& b = dst[i];
    std::memcpy(&b.d, in + 2 * r, 2);
    in += 2 * kPanelRows;
    if constexpr (has_min) {
      std::memcpy(&b.m, in + 2 * r, 2);
      in += 2 * kPanelRows;
    }
    if constexpr (has_qh) {
      std::uint32_t qh = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        std::uint64_t word;
        std::memcpy(&word, in + 8 * k, 8);
        qh |= static_cast<std::uint32_t>((word >> (4 * r)) & 0xF) << (4 * k);
      }
      std::memcpy(b.qh, &qh, 4);
      in += 64;
    }
    if constexpr (std::is_same_v<B, BlockQ8_0>) {
      for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t j = 0; j < 4; ++j) b.qs[4 * k + j] = static_cast<std::int8_t>(in[64 * k + 4 * r + j] ^ 0x80);
      in += 512;
    } else {
      for (std::size_t j = 0; j < 4; ++j) std::memcpy(b.qs + 4 * j, in + 64 * j + 4 * r, 4);
      in += 256;
    }
  }
}

template <class B>
void pack_blocks(void* rows, std::size_t n) {
  // Packs in place, so the rows are first copied to a per-thread scratch vector, since the packed
  // columns overwrite the input as they go. The scratch keeps its largest size for later calls on
  // that thread. Each column takes kPanelRows * sizeof(B) bytes, so the packed panel is as large
  // as the rows were.
  const std::size_t nb = n / B::kElems;
  thread_local std::vector<B> src;
  src.resize(kPanelRows * nb);
  std::memcpy(src.data(), rows, src.size() * sizeof(B));
  pack_columns(src.data(), nb, static_cast<std::uint8_t*>(rows));
}

template <class B>
void unpack_blocks(const void* panel, std::size_t r, std::size_t n, void* dst) {
  unpack_row(static_cast<const std::uint8_t*>(panel), r, n / B::kElems, static_cast<B*>(dst));
}

// F16 panels: element i of the panel's rows side by side, kPanelRows values
// from one element to the next.
void pack_halves(void* rows, std::size_t n) {
  // An in-place transpose of kPanelRows rows of n halves, using the same per-thread scratch copy
  // as pack_blocks.
  thread_local std::vector<std::uint16_t> src;
  src.resize(kPanelRows * n);
  std::memcpy(src.data(), rows, src.size() * 2);
  auto* dst = static_cast<std::uint16_t*>(rows);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r < kPanelRows; ++r) dst[i * kPanelRows + r] = src[r * n + i];
}

void unpack_halves(const void* panel, std::size_t r, std::size_t n, void* dst) {
  const auto* p = static_cast<const std::uint16_t*>(panel);
  auto* d = static_cast<std::uint16_t*>(dst);
  for (std::size_t i = 0; i < n; ++i) d[i] = p[i * kPanelRows + r];
}

bool has_vnni() {
#if defined(__x86_64__)
  // Detected once and cached; a non-x86 build never has it.
  static const bool v = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vnni");
  }();
  return v;
#else
  return false;
#endif
}

}  // namespace

// ---- the type traits table ----

namespace {

template <class B, void (*F)(const B*, float*, std::size_t)>
void deq_blocks(const void* src, float* y, std::size_t n) {
  F(static_cast<const B*>(src), y, n / B::kElems);
}
template <class B, void (*F)(const float*, B*, std::size_t)>
void qz_blocks(const float* x, void* dst, std::size_t n) {
  F(x, static_cast<B*>(dst), n / B::kElems);
}
template <float (*F)(std::uint16_t)>
void deq_half(const void* src, float* y, std::size_t n) {
  auto* h = static_cast<const std::uint16_t*>(src);
  for (std::size_t i = 0; i < n; ++i) y[i] = F(h[i]);
}
template <std::uint16_t (*F)(float)>
void qz_half(const float* x, void* dst, std::size_t n) {
  auto* h = static_cast<std::uint16_t*>(dst);
  for (std::size_t i = 0; i < n; ++i) h[i] = F(x[i]);
}
void copy_f32(const void* src, float* y, std::size_t n) { std::memcpy(y, src, n * 4); }
void store_f32(const float* x, void* dst, std::size_t n) { std::memcpy(dst, x, n * 4); }

#if defined(__x86_64__)
// On non-x86 builds the vector kernel names are replaced by nullptr, so the table still compiles
// and dispatch falls back to the scalar slot.
#define X86(f) f
#else
#define X86(f) nullptr
#endif
namespace k2 = kernels::avx2;
namespace k5 = kernels::avx512;
using A = ActFormat;

// clang-format off
constexpr TypeTraits kTraits[] = {
  {GgmlType::F32, "f32", 1, 4, A::F32, copy_f32, store_f32,
   {ref::dot_f32, X86(k2::dot_f32), X86(k5::dot_f32)},
   {nullptr, X86(k2::multi_f32), X86(k5::multi_f32)}, nullptr, nullptr, nullptr},
  {GgmlType::F16, "f16", 1, 2, A::F32, deq_half<f16_to_f32>, qz_half<f32_to_f16>,
   {ref::dot_f16, X86(k2::dot_f16), X86(k5::dot_f16)},
   {nullptr, X86(k2::multi_f16), X86(k5::multi_f16)}, X86(k5::panel_f16), pack_halves, unpack_halves},
  {GgmlType::BF16, "bf16", 1, 2, A::BF16, deq_half<bf16_to_f32>, qz_half<f32_to_bf16>,
   {ref::dot_bf16, X86(k2::dot_bf16), X86(k5::dot_bf16)},
   {nullptr, X86(k2::multi_bf16), X86(k5::multi_bf16)}, X86(k5::panel_bf16), nullptr, nullptr},
  {GgmlType::Q4_0, "q4_0", BlockQ4_0::kElems, sizeof(BlockQ4_0), A::Q8A, deq_blocks<BlockQ4_0, deq_q4_0>,
   qz_blocks<BlockQ4_0, qz_q4_0>, {ref::dot_q4_0, X86(k2::dot_q4_0), X86(k5::dot_q4_0)},
   {nullptr, X86(k2::multi_q4_0), X86(k5::multi_q4_0)},
   X86(k5::panel_q4_0), pack_blocks<BlockQ4_0>, unpack_blocks<BlockQ4_0>},
  {GgmlType::Q4_1, "q4_1", BlockQ4_1::kElems, sizeof(BlockQ4_1), A::Q8A, deq_blocks<BlockQ4_1, deq_q4_1>,
   qz_blocks<BlockQ4_1, qz_min_max<BlockQ4_1, 15>>, {ref::dot_q4_1, X86(k2::dot_q4_1), X86(k5::dot_q4_1)},
   {nullptr, X86(k2::multi_q4_1), X86(k5::multi_q4_1)},
   X86(k5::panel_q4_1), pack_blocks<BlockQ4_1>, unpack_blocks<BlockQ4_1>},
  {GgmlType::Q5_0, "q5_0", BlockQ5_0::kElems, sizeof(BlockQ5_0), A::Q8A, deq_blocks<BlockQ5_0, deq_q5_0>,
   qz_blocks<BlockQ5_0, qz_q5_0>, {ref::dot_q5_0, X86(k2::dot_q5_0), X86(k5::dot_q5_0)},
   {nullptr, X86(k2::multi_q5_0), X86(k5::multi_q5_0)},
   X86(k5::panel_q5_0), pack_blocks<BlockQ5_0>, unpack_blocks<BlockQ5_0>},
  {GgmlType::Q5_1, "q5_1", BlockQ5_1::kElems, sizeof(BlockQ5_1), A::Q8A, deq_blocks<BlockQ5_1, deq_q5_1>,
   qz_blocks<BlockQ5_1, qz_min_max<BlockQ5_1, 31>>, {ref::dot_q5_1, X86(k2::dot_q5_1), X86(k5::dot_q5_1)},
   {nullptr, X86(k2::multi_q5_1), X86(k5::multi_q5_1)},
   X86(k5::panel_q5_1), pack_blocks<BlockQ5_1>, unpack_blocks<BlockQ5_1>},
  {GgmlType::Q8_0, "q8_0", BlockQ8_0::kElems, sizeof(BlockQ8_0), A::Q8A, deq_blocks<BlockQ8_0, deq_q8_0>,
   qz_blocks<BlockQ8_0, qz_q8_0>, {ref::dot_q8_0, X86(k2::dot_q8_0), X86(k5::dot_q8_0)},
   {nullptr, X86(k2::multi_q8_0), X86(k5::multi_q8_0)},
   X86(k5::panel_q8_0), pack_blocks<BlockQ8_0>, unpack_blocks<BlockQ8_0>},
  {GgmlType::Q2_K, "q2_k", BlockQ2_K::kElems, sizeof(BlockQ2_K), A::F32, deq_blocks<BlockQ2_K, deq_q2_k>, nullptr,
   {ref::dot_deq<BlockQ2_K, deq_q2_k>, nullptr, nullptr}, {}, nullptr, nullptr, nullptr},
  {GgmlType::Q3_K, "q3_k", BlockQ3_K::kElems, sizeof(BlockQ3_K), A::F32, deq_blocks<BlockQ3_K, deq_q3_k>, nullptr,
   {ref::dot_deq<BlockQ3_K, deq_q3_k>, nullptr, nullptr}, {}, nullptr, nullptr, nullptr},
  {GgmlType::Q4_K, "q4_k", BlockQ4_K::kElems, sizeof(BlockQ4_K), A::Q8K, deq_blocks<BlockQ4_K, deq_q4_k>,
   qz_blocks<BlockQ4_K, qz_q4_k>, {ref::dot_q4_k, X86(k2::dot_q4_k), X86(k5::dot_q4_k)},
   {nullptr, X86(k2::multi_q4_k), X86(k5::multi_q4_k)}, nullptr, nullptr, nullptr},
  {GgmlType::Q5_K, "q5_k", BlockQ5_K::kElems, sizeof(BlockQ5_K), A::Q8K, deq_blocks<BlockQ5_K, deq_q5_k>,
   qz_blocks<BlockQ5_K, qz_q5_k>, {ref::dot_q5_k, X86(k2::dot_q5_k), nullptr},
   {nullptr, X86(k2::multi_q5_k), nullptr}, nullptr, nullptr, nullptr},
  {GgmlType::Q6_K, "q6_k", BlockQ6_K::kElems, sizeof(BlockQ6_K), A::Q8K, deq_blocks<BlockQ6_K, deq_q6_k>,
   qz_blocks<BlockQ6_K, qz_q6_k>, {ref::dot_q6_k, X86(k2::dot_q6_k), X86(k5::dot_q6_k)},
   {nullptr, X86(k2::multi_q6_k), X86(k5::multi_q6_k)}, nullptr, nullptr, nullptr},
};
// clang-format on
#undef X86

}  // namespace

// A linear scan of kTraits. Each row holds the type, name, block elements, block bytes, activation
// format, dequantizer, quantizer (null for Q2_K and Q3_K), dot kernels per level, multi kernels
// per level (the scalar slot always null), panel kernel, packer and row unpacker. Returns null for
// a type the table lacks.
const TypeTraits* type_traits(GgmlType t) {
  for (const TypeTraits& r : kTraits)
    if (r.type == t) return &r;
  return nullptr;
}

std::optional<GgmlType> type_from_name(std::string_view name) {
  // An exact, case-sensitive match against the lowercase names in the table.
  for (const TypeTraits& r : kTraits)
    if (r.name == name) return r.type;
  return std::nullopt;
}

std::size_t row_bytes(GgmlType t, std::size_t n) {
  // Callers pass the type of a tensor a file was checked to hold (or one the code names), whose rows the
  // file reader checked to be whole blocks.
  const auto ti = type_info(t);
  // The assert is compiled out under NDEBUG, so there the caller's checks are all that stand
  // behind it.
  assert(ti && n % ti->block_size == 0);
  return ti->row_bytes(n);
}

void dequantize_row(GgmlType t, const void* src, float* y, std::size_t n) {
  const TypeTraits* r = type_traits(t);
  assert(r);  // callers check computable before reading a tensor
  r->dequantize(src, y, n);
}

bool has_quantizer(GgmlType t) {
  // False for Q2_K and Q3_K, which have no quantizer, and for types outside the table.
  const TypeTraits* r = type_traits(t);
  return r && r->quantize;
}

void quantize_row(GgmlType t, const float* x, void* dst, std::size_t n) {
  const TypeTraits* r = type_traits(t);
  assert(r && r->quantize);  // callers check has_quantizer
  r->quantize(x, dst, n);
}

ActFormat act_format(GgmlType t) {
  const TypeTraits* r = type_traits(t);
  assert(r);  // weights hold computable types only (checked when the model loads)
  return r->act;
}

namespace {
// The highest level at or below isa with a dot kernel of its own for t.
int dot_level(const TypeTraits& r, Isa isa) {
  // Example: Q5_K has no AVX-512 dot kernel, so a request at Avx512 drops to the AVX2 level; Q2_K
  // and Q3_K drop to the scalar level. The loop stops at 0, and every row fills its scalar dot
  // slot.
  int l = static_cast<int>(isa);
  while (l > 0 && !r.dot[l]) --l;
  return l;
}

// BF16 at the AVX-512 level on a CPU with bf16 dot products: the kernels
// that use them (the table holds those that run on every AVX-512 CPU).
bool bf16_dot_products(GgmlType t, Isa isa) {
#if defined(__x86_64__)
  // Detected once; only the BF16 type at the AVX-512 level uses the bf16 dot product kernels.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bf16");
  }();
  return t == GgmlType::BF16 && isa == Isa::Avx512 && has;
#else
  (void)t;
  (void)isa;
  return false;
#endif
}
}  // namespace

VecDotFn vec_dot_fn(GgmlType t, Isa isa) {
  const TypeTraits* r = type_traits(t);
  // Null when the type is unknown or the requested level is above the usable one (the CPU's level
  // lowered to the limit). Past this check the result is never null, since every row has a scalar
  // dot kernel.
  if (!r || static_cast<int>(isa) > static_cast<int>(detected_isa())) return nullptr;
#if defined(__x86_64__)
  if (bf16_dot_products(t, isa)) return kernels::avx512::dot_bf16_dp;
#endif
  return r->dot[dot_level(*r, isa)];
}

VecDotFn vec_dot_fn(GgmlType t) { return vec_dot_fn(t, detected_isa()); }

MultiDotFn multi_dot_fn(GgmlType t, Isa isa) {
  const TypeTraits* r = type_traits(t);
  if (!r || static_cast<int>(isa) > static_cast<int>(detected_isa())) return nullptr;
#if defined(__x86_64__)
  if (bf16_dot_products(t, isa)) return kernels::avx512::multi_bf16_dp;
#endif
  // The level comes from the dot slots, so the result is null wherever that level's multi slot is
  // empty: always at Scalar, and for Q2_K and Q3_K at every level. Callers must then fall back to
  // the vector dot.
  return r->multi[dot_level(*r, isa)];
}

MultiDotFn multi_dot_fn(GgmlType t) { return multi_dot_fn(t, detected_isa()); }

void pack_panel(GgmlType t, void* rows, std::size_t n) {
  const TypeTraits* r = type_traits(t);
  // Only F16 and the 32-wide block formats have packers; BF16 panels are used unpacked.
  assert(r && r->pack);  // only for types whose panel kernel is packed
  r->pack(rows, n);
}

void unpack_panel_row(GgmlType t, const void* panel, std::size_t r, std::size_t n, void* dst) {
  const TypeTraits* tr = type_traits(t);
  assert(tr && tr->unpack_row && r < kPanelRows);
  tr->unpack_row(panel, r, n, dst);
}

PanelKernel panel_kernel(GgmlType t, Isa isa) {
  const TypeTraits* r = type_traits(t);
  // Panels exist only when both the request and the usable level are AVX-512; F32 and the K
  // formats have no panel kernel. An empty PanelKernel means there is no panel path.
  if (!r || !r->panel || isa != Isa::Avx512 || detected_isa() != Isa::Avx512) return {};
#if defined(__x86_64__)
  // The bf16 dot product variant reads BF16 activations and an unpacked panel.
  if (bf16_dot_products(t, isa)) return {kernels::avx512::panel_bf16_dp, false, ActFormat::BF16};
#endif
  const bool packed = r->pack != nullptr;
  // F16 panels read activations laid out by lay_out_lanes rather than the type's own F32 format.
  if (t == GgmlType::F16) return {r->panel, packed, ActFormat::F32Lanes};
  // The packed 32-wide formats' panel kernels need VNNI; without it there is no panel path for
  // them.
  if (packed && !has_vnni()) return {};  // the 32-wide formats' panels
  // The remaining cases are the packed 32-wide formats with VNNI, which take their type's Q8A
  // activations, and BF16 without bf16 dot products, which takes unpacked BF16.
  return {r->panel, packed, r->act};
}

PanelKernel panel_kernel(GgmlType t) { return panel_kernel(t, detected_isa()); }

}  // namespace tolvex::llm
