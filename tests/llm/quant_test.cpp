#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "llm/kernels.hpp"
#include "llm/quant.hpp"

namespace tolvex::llm {
namespace {

template <class B>
std::vector<float> deq(const B& b, GgmlType t) {
  std::vector<float> out(type_info(t)->block_size);
  dequantize_row(t, &b, out.data(), out.size());
  return out;
}

TEST(HalfFloat, KnownValuesAndRounding) {
  struct Case {
    std::uint16_t bits;
    float value;
  };
  const Case cases[] = {{0x3C00, 1.0f},         {0xC000, -2.0f}, {0x7BFF, 65504.0f}, {0x0001, 0x1.0p-24f},
                        {0x03FF, 0x1.ff8p-15f}, {0x3800, 0.5f},  {0x0000, 0.0f},     {0x7C00, INFINITY}};
  for (const auto& c : cases) {
    EXPECT_EQ(f16_to_f32(c.bits), c.value) << c.bits;
    EXPECT_EQ(f32_to_f16(c.value), c.bits) << c.value;
  }
  EXPECT_EQ(f32_to_f16(1.0f + 0x1.0p-11f), 0x3C00);      // tie to even
  EXPECT_EQ(f32_to_f16(1.0f + 3 * 0x1.0p-11f), 0x3C02);  // tie to even, upwards
  EXPECT_EQ(f32_to_f16(70000.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16(0x1.0p-26f), 0x0000);
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(NAN))));
  EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(f32_to_bf16(1.0f + 0x1.0p-8f), 0x3F80);  // tie to even
  EXPECT_EQ(f32_to_bf16(1.0f + 0x1.8p-8f), 0x3F81);
}

// Hand-built blocks with values worked out by hand from the layouts.
TEST(BlockFormats, KnownAnswers) {
  {
    BlockQ4_0 b{};
    b.d = 0x3800;  // 0.5
    b.qs[0] = 0x1F;
    auto y = deq(b, GgmlType::Q4_0);
    EXPECT_EQ(y[0], 3.5f);    // (15 - 8) * 0.5, low nibble first
    EXPECT_EQ(y[16], -3.5f);  // (1 - 8) * 0.5, high nibble is element 16
    EXPECT_EQ(y[1], -4.0f);
  }
  {
    BlockQ4_1 b{};
    b.d = 0x3800;
    b.m = 0xBC00;  // -1
    b.qs[3] = 0x52;
    auto y = deq(b, GgmlType::Q4_1);
    EXPECT_EQ(y[3], 0.0f);
    EXPECT_EQ(y[19], 1.5f);
    EXPECT_EQ(y[0], -1.0f);
  }
  {
    BlockQ5_0 b{};
    b.d = 0x3C00;
    const std::uint32_t qh = (1u << 0) | (1u << 17);
    std::memcpy(b.qh, &qh, 4);
    b.qs[1] = 0x23;
    auto y = deq(b, GgmlType::Q5_0);
    EXPECT_EQ(y[0], 0.0f);    // 0 | 16 - 16
    EXPECT_EQ(y[1], -13.0f);  // 3 - 16
    EXPECT_EQ(y[17], 2.0f);   // (2 | 16) - 16
    EXPECT_EQ(y[16], -16.0f);
  }
  {
    BlockQ5_1 b{};
    b.d = 0x4000;  // 2
    b.m = 0x3800;  // 0.5
    const std::uint32_t qh = 1u << 31;
    std::memcpy(b.qh, &qh, 4);
    b.qs[15] = 0xF0;
    auto y = deq(b, GgmlType::Q5_1);
    EXPECT_EQ(y[31], 62.5f);
    EXPECT_EQ(y[15], 0.5f);
  }
  {
    BlockQ8_0 b{};
    b.d = 0x3400;  // 0.25
    b.qs[5] = -7;
    b.qs[6] = -128;
    auto y = deq(b, GgmlType::Q8_0);
    EXPECT_EQ(y[5], -1.75f);
    EXPECT_EQ(y[6], -32.0f);
  }
  // Q4_K / Q5_K: sub-block 0 has scale 1 and min 2 (low six bits of bytes 0
  // and 4); sub-block 5 takes its low four bits from byte 9 and its top two
  // bits from the top of bytes 1 (scale) and 5 (min): scale 3|16, min 4|32.
  BlockQ4_K k4{};
  k4.d = 0x3C00;
  k4.dmin = 0x3800;
  k4.scales[0] = 1;
  k4.scales[4] = 2;
  k4.scales[9] = 0x43;
  k4.scales[1] = 0x40;
  k4.scales[5] = 0x80;
  k4.qs[0] = 0x05;
  k4.qs[64 + 1] = 0x70;  // sub-block 5 is the high nibble of bytes 64..95
  {
    std::uint8_t sc, m;
    unpack_k4_scale_min(k4.scales, 5, sc, m);
    EXPECT_EQ(sc, 19);
    EXPECT_EQ(m, 36);
    auto y = deq(k4, GgmlType::Q4_K);
    EXPECT_EQ(y[0], 4.0f);      // 1 * 5 - 0.5 * 2
    EXPECT_EQ(y[161], 115.0f);  // 19 * 7 - 0.5 * 36
    EXPECT_EQ(y[32], 0.0f);
    EXPECT_EQ(y[1], -1.0f);
  }
  {
    BlockQ5_K b{};
    b.d = k4.d;
    b.dmin = k4.dmin;
    std::memcpy(b.scales, k4.scales, 12);
    std::memcpy(b.qs, k4.qs, 128);
    b.qh[0] = 0x01;  // fifth bit of element 0 (sub-block 0 uses bit 0)
    b.qh[1] = 0x20;  // fifth bit of element 161 (sub-block 5 uses bit 5)
    auto y = deq(b, GgmlType::Q5_K);
    EXPECT_EQ(y[0], 20.0f);     // 1 * 21 - 1
    EXPECT_EQ(y[161], 419.0f);  // 19 * 23 - 18
    EXPECT_EQ(y[33], 0.0f);
  }
  {
    BlockQ6_K b{};
    b.d = 0x3800;
    b.ql[72] = 0xA0;  // high nibble: element 200; low nibble: element 136
    b.qh[40] = 0x30;  // bits 4-5: top bits of element 200
    b.scales[12] = -3;
    b.scales[8] = 2;
    auto y = deq(b, GgmlType::Q6_K);
    EXPECT_EQ(y[200], -39.0f);  // 0.5 * -3 * ((10 | 48) - 32)
    EXPECT_EQ(y[136], -32.0f);  // 0.5 * 2 * (0 - 32)
    EXPECT_EQ(y[1], -0.0f);
  }
  {
    BlockQ2_K b{};
    b.d = 0x3C00;
    b.dmin = 0x3800;
    b.scales[9] = 0x25;  // scale 5, min 2
    b.qs[54] = 0x03;
    auto y = deq(b, GgmlType::Q2_K);
    EXPECT_EQ(y[150], 14.0f);  // 5 * 3 - 0.5 * 2
    EXPECT_EQ(y[151], -1.0f);
  }
  {
    BlockQ3_K b{};
    b.d = 0x3C00;
    b.scales[2] = 0x05;
    b.scales[10] = 0x02;  // scale 2 = (5 | 2 << 4) - 32 = 5: top bits from byte 8 + 2
    b.qs[8] = 0x0C;
    b.qs[9] = 0x04;
    b.hmask[8] = 0x02;
    b.scales[5] = 0x70;
    b.scales[9] = 0x40;  // scale 13 = (7 | 1 << 4) - 32 = -9
    b.qs[48] = 0x20;
    b.hmask[16] = 0x40;
    auto y = deq(b, GgmlType::Q3_K);
    EXPECT_EQ(y[40], 15.0f);    // 5 * 3, high bit set
    EXPECT_EQ(y[41], -15.0f);   // 5 * (1 - 4), high bit clear
    EXPECT_EQ(y[208], -18.0f);  // -9 * 2
  }
}

std::vector<float> random_row(std::size_t n, std::uint32_t seed, float lo = -1, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

TEST(BlockFormats, QuantizeDequantizeErrorBounds) {
  struct Case {
    GgmlType type;
    double max_err, rms_err;
  };
  // Q4_0 and Q5_0 map the largest magnitude to -8 (-16), so the far end of
  // the opposite sign clamps one step short.
  const Case cases[] = {
      {GgmlType::F32, 0, 0},          {GgmlType::F16, 5e-4, 2e-4},   {GgmlType::BF16, 4e-3, 2e-3},
      {GgmlType::Q8_0, 4.5e-3, 3e-3}, {GgmlType::Q4_0, 0.13, 0.04},  {GgmlType::Q4_1, 0.07, 0.04},
      {GgmlType::Q5_0, 0.065, 0.02},  {GgmlType::Q5_1, 0.035, 0.02}, {GgmlType::Q4_K, 0.1, 0.045},
      {GgmlType::Q5_K, 0.05, 0.022},  {GgmlType::Q6_K, 0.03, 0.012},
  };
  const std::size_t n = 4096;
  const auto x = random_row(n, 7);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> q(row_bytes(c.type, n));
    std::vector<float> y(n);
    quantize_row(c.type, x.data(), q.data(), n);
    dequantize_row(c.type, q.data(), y.data(), n);
    double max_err = 0, se = 0;
    for (std::size_t i = 0; i < n; ++i) {
      max_err = std::max(max_err, std::fabs(double(x[i]) - y[i]));
      se += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
    }
    EXPECT_LE(max_err, c.max_err) << type_info(c.type)->name;
    EXPECT_LE(std::sqrt(se / n), c.rms_err) << type_info(c.type)->name;
  }
}

// `count` activation rows of length n in format f, from random values in
// [-3, 3] (seeds seed, seed + 1, ...), with a pointer to each.
struct ActRows {
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<const void*> ptrs;
};
ActRows random_act_rows(ActFormat f, std::size_t n, std::size_t count, std::uint32_t seed) {
  ActRows a;
  for (std::size_t j = 0; j < count; ++j) {
    const auto x = random_row(n, seed + static_cast<std::uint32_t>(j), -3, 3);
    a.rows.emplace_back(act_row_bytes(f, n));
    quantize_act_row(f, x.data(), a.rows.back().data(), n);
  }
  for (const auto& r : a.rows) a.ptrs.push_back(r.data());
  return a;
}

// The first `count` of `rows` (f32) as a panel kernel reading f takes them:
// F32Lanes lays them out in lanes, the other formats keep their rows.
struct ActBatch {
  std::vector<float> lanes;
  std::vector<const void*> ptrs;
};
ActBatch batch_for(ActFormat f, const ActRows& rows, std::size_t count, std::size_t n) {
  ActBatch b;
  if (f != ActFormat::F32Lanes) {
    b.ptrs.assign(rows.ptrs.begin(), rows.ptrs.begin() + static_cast<std::ptrdiff_t>(count));
    return b;
  }
  std::vector<float> x(count * n);
  for (std::size_t j = 0; j < count; ++j) std::memcpy(x.data() + j * n, rows.rows[j].data(), n * sizeof(float));
  b.lanes.resize(lanes_floats(count, n));
  lay_out_lanes(x.data(), n, count, 0, count, b.lanes.data());
  for (std::size_t t = 0; t < count; ++t) b.ptrs.push_back(lane_of(b.lanes.data(), count, t, n));
  return b;
}

// Random bytes reach every bit pattern (Q8_0's -128, all six-bit scales);
// the f16 scale fields are then set to small finite values.
std::vector<std::uint8_t> random_blocks(GgmlType t, std::size_t n, std::uint32_t seed) {
  const auto ti = *type_info(t);
  std::vector<std::uint8_t> b(row_bytes(t, n));
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  auto set_f16 = [&](std::size_t off) {
    const std::uint16_t h = f32_to_f16(std::uniform_real_distribution<float>(-0.01f, 0.01f)(rng));
    std::memcpy(b.data() + off, &h, 2);
  };
  for (std::size_t blk = 0; blk < n / ti.block_size; ++blk) {
    const std::size_t base = blk * ti.type_size;
    switch (t) {
      case GgmlType::F16:
        set_f16(base);
        break;
      case GgmlType::BF16: {
        const std::uint16_t h = f32_to_bf16(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::memcpy(b.data() + base, &h, 2);
        break;
      }
      case GgmlType::F32: {
        const float f = std::uniform_real_distribution<float>(-1, 1)(rng);
        std::memcpy(b.data() + base, &f, 4);
        break;
      }
      case GgmlType::Q4_0:
      case GgmlType::Q5_0:
      case GgmlType::Q8_0:
        set_f16(base);
        break;
      case GgmlType::Q4_1:
      case GgmlType::Q5_1:
      case GgmlType::Q4_K:
      case GgmlType::Q5_K:
        set_f16(base);
        set_f16(base + 2);
        break;
      case GgmlType::Q2_K:
        set_f16(base + 80);
        set_f16(base + 82);
        break;
      case GgmlType::Q3_K:
        set_f16(base + 108);
        break;
      case GgmlType::Q6_K:
        set_f16(base + 208);
        break;
      default:
        break;
    }
  }
  return b;
}

std::vector<float> dequantize_act(ActFormat f, const std::vector<std::uint8_t>& a, std::size_t n) {
  std::vector<float> y(n);
  if (f == ActFormat::F32) {
    std::memcpy(y.data(), a.data(), n * 4);
  } else if (f == ActFormat::BF16) {
    auto* h = reinterpret_cast<const std::uint16_t*>(a.data());
    for (std::size_t i = 0; i < n; ++i) y[i] = bf16_to_f32(h[i]);
  } else if (f == ActFormat::Q8A) {
    auto* b = reinterpret_cast<const BlockQ8A*>(a.data());
    for (std::size_t i = 0; i < n; ++i) y[i] = b[i / 32].d * b[i / 32].qs[i % 32];
  } else {
    auto* b = reinterpret_cast<const BlockQ8K*>(a.data());
    for (std::size_t i = 0; i < n; ++i) y[i] = b[i / 256].d * b[i / 256].qs[i % 256];
  }
  return y;
}

TEST(BlockFormats, DotKernelsAgreeWithDequantizedProductOnEveryIsa) {
  const GgmlType types[] = {GgmlType::F32,  GgmlType::F16,  GgmlType::BF16, GgmlType::Q4_0, GgmlType::Q4_1,
                            GgmlType::Q5_0, GgmlType::Q5_1, GgmlType::Q8_0, GgmlType::Q2_K, GgmlType::Q3_K,
                            GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K};
  // The 32-wide formats on an odd number of blocks (the AVX-512 kernels take
  // blocks in pairs).
  const auto x = random_row(1056, 11, -2, 2);
  for (GgmlType t : types) {
    const std::size_t n = type_info(t)->block_size == 32 ? 1056 : 1024;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const auto w = random_blocks(t, n, seed);
      const ActFormat f = act_format(t);
      std::vector<std::uint8_t> a(act_row_bytes(f, n));
      quantize_act_row(f, x.data(), a.data(), n);
      std::vector<float> wf(n);
      dequantize_row(t, w.data(), wf.data(), n);
      const auto af = dequantize_act(f, a, n);
      double expect = 0, mag = 0;
      for (std::size_t i = 0; i < n; ++i) {
        expect += double(wf[i]) * af[i];
        mag += std::fabs(double(wf[i]) * af[i]);
      }
      for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
        VecDotFn fn = vec_dot_fn(t, isa);
        if (!fn) continue;  // this CPU lacks that level
        const double got = fn(w.data(), a.data(), n);
        EXPECT_NEAR(got, expect, 1e-5 * mag + 1e-6) << type_info(t)->name << " " << isa_name(isa) << " seed " << seed;
      }
    }
  }
}

void expect_multi_equals_single(MultiDotFn multi, VecDotFn dot, const std::vector<std::uint8_t>& w,
                                const void* const* ptrs, std::size_t n, const std::string& name) {
  for (std::size_t count = 1; count <= kMaxMultiDot; ++count) {
    float out[kMaxMultiDot];
    multi(w.data(), ptrs, count, n, out);
    for (std::size_t j = 0; j < count; ++j)
      EXPECT_EQ(out[j], dot(w.data(), ptrs[j], n)) << name << " " << count << " " << j;
  }
}

// Every format whose rows a prompt pass multiplies has a multi-row kernel at
// the SIMD levels, and it gives each row exactly the single-row result (the
// float formats also on a row length that leaves a tail).
TEST(BlockFormats, MultiRowKernelsEqualTheSingleRowKernelBitForBit) {
  const GgmlType types[] = {GgmlType::F32,  GgmlType::F16,  GgmlType::BF16, GgmlType::Q4_0,
                            GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1, GgmlType::Q8_0,
                            GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K};
  for (GgmlType t : types) {
    const std::size_t bs = type_info(t)->block_size, n = bs == 1 ? 1000 : bs == 32 ? 1056 : 1024;
    const auto w = random_blocks(t, n, 9);
    const ActFormat f = act_format(t);
    const ActRows acts = random_act_rows(f, n, kMaxMultiDot, 100);
    const void* const* ptrs = acts.ptrs.data();
    for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
      if (!vec_dot_fn(t, isa)) continue;  // this CPU lacks that level
      MultiDotFn multi = multi_dot_fn(t, isa);
      ASSERT_TRUE(multi) << type_info(t)->name << " " << isa_name(isa);
      expect_multi_equals_single(multi, vec_dot_fn(t, isa), w, ptrs, n,
                                 std::string(type_info(t)->name) + " " + isa_name(isa));
    }
  }
#if defined(__x86_64__)
  // BF16 on AVX-512 CPUs without bf16 dot products (this one may pick those).
  if (detected_isa() == Isa::Avx512) {
    const auto w = random_blocks(GgmlType::BF16, 1000, 9);
    const ActRows acts = random_act_rows(ActFormat::BF16, 1000, kMaxMultiDot, 100);
    expect_multi_equals_single(kernels::avx512::multi_bf16, kernels::avx512::dot_bf16, w, acts.ptrs.data(), 1000,
                               "bf16 f32");
  }
#endif
}

// Row panels: packing is undone exactly; every (row, token) result is the
// same at any token count (the float formats also equal the single-row
// kernel, which the plain layout shares), and agrees with the scalar dot
// product. Row lengths leave a float tail and an odd number of blocks; the
// float formats also take rows shorter than one vector step.
// BF16 runs on bf16 dot products where the CPU has them, so its f32 kernels
// for the other AVX-512 CPUs are named here as well.
TEST(BlockFormats, PanelKernelsAgreeWithTheScalarPathAtEveryTokenCount) {
  struct Case {
    GgmlType type;
    PanelKernel pk;
    VecDotFn dot;  // the single-row kernel a plain-layout panel equals
    std::string name;
  };
  std::vector<Case> cases;
  for (GgmlType t :
       {GgmlType::F16, GgmlType::BF16, GgmlType::Q4_0, GgmlType::Q4_1, GgmlType::Q5_0, GgmlType::Q5_1, GgmlType::Q8_0})
    if (const PanelKernel pk = panel_kernel(t, Isa::Avx512); pk.fn)  // else this CPU lacks that level
      cases.push_back({t, pk, vec_dot_fn(t, Isa::Avx512), std::string(type_info(t)->name)});
#if defined(__x86_64__)
  if (detected_isa() == Isa::Avx512)
    cases.push_back({GgmlType::BF16, {kernels::avx512::panel_bf16, false, ActFormat::BF16}, kernels::avx512::dot_bf16, "bf16 f32"});
#endif
  for (const Case& c : cases) {
    const GgmlType t = c.type;
    // Float rows of more than four converted chunks (512 elements) and a
    // tail, and rows shorter than one vector step.
    const std::vector<std::size_t> lengths =
        type_info(t)->block_size == 1 ? std::vector<std::size_t>{2600, 8} : std::vector<std::size_t>{1056};
    for (const std::size_t n : lengths) {
      const PanelKernel pk = c.pk;
      const std::string label = c.name + " n=" + std::to_string(n);
      const char* name = label.c_str();
      const std::size_t rb = row_bytes(t, n);
      std::vector<std::uint8_t> plain;
      for (std::uint32_t r = 0; r < kPanelRows; ++r) {
        const auto row = random_blocks(t, n, 40 + r);
        plain.insert(plain.end(), row.begin(), row.end());
      }
      auto panel = plain;
      if (pk.packed) {
        pack_panel(t, panel.data(), n);
        EXPECT_NE(panel, plain) << name;
        std::vector<std::uint8_t> row(rb);
        for (std::size_t r = 0; r < kPanelRows; ++r) {
          unpack_panel_row(t, panel.data(), r, n, row.data());
          EXPECT_TRUE(std::equal(row.begin(), row.end(), plain.begin() + r * rb)) << name << " row " << r;
        }
      }
      const ActFormat f = act_format(t);
      constexpr std::size_t kTokens = 19;  // more than one run of every tile
      const ActRows acts = random_act_rows(f, n, kTokens, 200);
      const void* const* ptrs = acts.ptrs.data();
      std::vector<float> single(kTokens * kPanelRows);
      for (std::size_t j = 0; j < kTokens; ++j)
        pk.fn(panel.data(), rb, &ptrs[j], 1, n, &single[j * kPanelRows], kPanelRows);
      for (std::size_t r = 0; r < kPanelRows; ++r) {
        const std::uint8_t* w = plain.data() + r * rb;
        std::vector<float> wf(n);
        dequantize_row(t, w, wf.data(), n);
        for (std::size_t j = 0; j < kTokens; ++j) {
          const auto af = dequantize_act(f, acts.rows[j], n);
          double mag = 0;
          for (std::size_t i = 0; i < n; ++i) mag += std::fabs(double(wf[i]) * af[i]);
          const float got = single[j * kPanelRows + r];
          EXPECT_NEAR(got, vec_dot_fn(t, Isa::Scalar)(w, ptrs[j], n), 1e-5 * mag + 1e-6) << name << " " << r;
          if (!pk.packed) {
            EXPECT_EQ(got, c.dot(w, ptrs[j], n)) << name << " " << r;
          }
        }
      }
      for (std::size_t count = 2; count <= kTokens; ++count) {
        std::vector<float> out(count * kPanelRows);
        const ActBatch batch = batch_for(pk.act, acts, count, n);
        pk.fn(panel.data(), rb, batch.ptrs.data(), count, n, out.data(), kPanelRows);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), single.begin())) << name << " " << count << " tokens";
      }
    }
  }
  if (cases.empty()) GTEST_SKIP() << "no AVX-512 on this CPU";
}

TEST(BlockFormats, ActivationQuantizationKeepsBlockSums) {
  const auto x = random_row(512, 3);
  std::vector<std::uint8_t> a(act_row_bytes(ActFormat::Q8K, 512));
  quantize_act_row(ActFormat::Q8K, x.data(), a.data(), 512);
  auto* b = reinterpret_cast<const BlockQ8K*>(a.data());
  for (int blk = 0; blk < 2; ++blk)
    for (int g = 0; g < 16; ++g) {
      int s = 0;
      for (int l = 0; l < 16; ++l) s += b[blk].qs[16 * g + l];
      EXPECT_EQ(b[blk].bsums[g], s);
    }
  // Values are x * 127 / amax rounded half to even, on every code path.
  std::vector<float> x2(256, 0.0f);
  const float given[] = {127.0f, 0.5f, 1.5f, -2.5f, -127.0f, 3.49f, 100.51f};
  std::copy(std::begin(given), std::end(given), x2.begin());
  BlockQ8K k;
  quantize_act_row(ActFormat::Q8K, x2.data(), &k, 256);
  EXPECT_EQ(k.d, 1.0f);
  const int expect[] = {127, 0, 2, -2, -127, 3, 101};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(k.qs[i], expect[i]) << i;
  EXPECT_EQ(k.bsums[0], 127 + 0 + 2 - 2 - 127 + 3 + 101);
  std::vector<float> zeros(32, 0.0f);
  BlockQ8A z;
  quantize_act_row(ActFormat::Q8A, zeros.data(), &z, 32);
  EXPECT_EQ(z.d, 0.0f);
  EXPECT_EQ(z.s, 0.0f);
}

}  // namespace
}  // namespace tolvex::llm
