/*
 * Tests the scene renderer: keyword flags from subject and style text, the hash-to-unit mapping,
 * the 32-value parameter vector, and the pixels and PNG built from them. A double-precision copy
 * of the parameter formula checks render_neural_raster. Pixel tests check water colours against
 * the lerp formula, the colours allowed in skyline rows, the anime and watercolor styles, and that
 * results repeat exactly. Tiny and zero sizes check that the PNG size follows the stored-block
 * layout.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/scene_raster.hpp"

namespace tolvex::engine {
namespace {

using Pixel = std::array<int, 3>;

// Indexes row-major RGB with 3 bytes per pixel. The caller must keep x < w and y < h.
Pixel pixel_at(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

TEST(SceneFlags, SubstringKeywordsAndImplications) {
  struct Case {
    const char* subject;
    const char* style;
    SceneFlags want;
  };
  // The cases show that keywords match as plain substrings with no word boundaries ("streetcar")
  // and ignore case. They also show that some flags bring others: "SYNTHWAVE" sets night and city
  // as well as neon.
  const Case cases[] = {
      {"a starfish", "", {.night = true}},
      {"seaside cafe", "", {.water = true}},
      {"streetcar", "", {.forest = true, .city = true}},  // "street" and "tree"
      {"neon city at sunset", "", {.neon = true, .night = true, .dusk = true, .city = true, .water = true}},
      {"SYNTHWAVE", "", {.neon = true, .night = true, .city = true}},
      {"Quiet Woods", "Anime Watercolor", {.forest = true, .water = true, .anime = true, .watercolor = true}},
      {"harbour", "Golden", {.dusk = true, .water = true}},
      {"plain field", "realistic", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " / " + c.style);
    SceneFlags f = scene_flags(c.subject, c.style);
    EXPECT_EQ(f.neon, c.want.neon);
    EXPECT_EQ(f.night, c.want.night);
    EXPECT_EQ(f.dusk, c.want.dusk);
    EXPECT_EQ(f.forest, c.want.forest);
    EXPECT_EQ(f.city, c.want.city);
    EXPECT_EQ(f.water, c.want.water);
    EXPECT_EQ(f.anime, c.want.anime);
    EXPECT_EQ(f.watercolor, c.want.watercolor);
  }
  // The keyword may span the joint between subject and style.
  EXPECT_TRUE(scene_flags("blue", "water").water);
  // "nig" and "ht" do not combine into "night", so the subject and style are not simply glued
  // together before matching.
  EXPECT_FALSE(scene_flags("nig", "ht").night);
}

TEST(HashUnit, StaysInTheUnitRange) {
  // Zero maps exactly to 0. The samples include the extremes of the 32-bit range, and each result
  // must stay in [0, 1].
  EXPECT_EQ(hash_unit(0), 0.0f);
  float lo = 1, hi = 0;
  for (std::uint32_t h : {1U, 2U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU, 1773873311U, 3050979217U}) {
    float r = hash_unit(h);
    EXPECT_GE(r, 0.0f);
    EXPECT_LE(r, 1.0f);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_LT(lo, hi);
}

// The parameters from a plain double-precision evaluation of the same formula.
std::vector<double> reference_raster(const std::string& t) {
  std::vector<double> m(32, 0.0);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Each character gets a phase from its position and its byte value.
    double x = 0.193 * static_cast<double>(i) + 0.071 * static_cast<unsigned char>(t[i]);
    for (int c = 0; c < 32; ++c) {
      double dot = 0;
      // Each of the 32 outputs is a 32-term dot product of shifted sines with fixed cosine
      // weights, averaged over the text length.
      for (int j = 0; j < 32; ++j) dot += std::sin(0.317 * j + x) * 0.25 * std::cos(0.113 * (7 + 37 * j + 13 * c));
      m[c] += dot / static_cast<double>(t.size());
    }
  }
  // tanh gives (-1, 1), and the scaling maps that to (0, 1); a sum of 0 becomes 0.5.
  for (double& value : m) value = std::tanh(3.5 * value) * 0.5 + 0.5;
  return m;
}

TEST(NeuralRaster, MatchesTheFormulaAndIgnoresCase) {
  EngineState engine;
  auto values = render_neural_raster(engine, "Lighthouse at Dusk", "Vector");
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 32U);
  // The engine lowercases both parts and joins them with "::", which is why the mixed-case call
  // must match this text.
  std::vector<double> want = reference_raster("lighthouse at dusk::vector");
  for (int c = 0; c < 32; ++c) {
    // The engine's values are compared against the double reference with a 1e-4 tolerance.
    EXPECT_NEAR((*values)[c], want[c], 1e-4) << c;
    EXPECT_GE((*values)[c], 0.0f);
    EXPECT_LE((*values)[c], 1.0f);
  }
  EXPECT_EQ(*values, *render_neural_raster(engine, "lighthouse at dusk", "vector"));
  EXPECT_NE(*values, *render_neural_raster(engine, "lighthouse at dawn", "vector"));
  EXPECT_NE(*values, *render_neural_raster(engine, "lighthouse at dusk", "watercolor"));

  auto empty = render_neural_raster(engine, "", "");
  ASSERT_TRUE(empty.has_value());
  // Empty inputs still give the two-character text "::", so the reference never divides by a zero
  // length.
  std::vector<double> want_empty = reference_raster("::");
  for (int c = 0; c < 32; ++c) EXPECT_NEAR((*empty)[c], want_empty[c], 1e-4) << c;
}

TEST(ScenePng, IsTheEncodedRasterAndRepeatsExactly) {
  EngineState engine;
  const std::vector<float> v = *render_neural_raster(engine, "lighthouse at dusk", "cinematic");
  const std::uint32_t w = 768, h = 432;
  std::vector<std::uint8_t> png = render_scene_png("lighthouse at dusk", "cinematic", w, h, v);
  // Matches the 768x432 size in the PNG test, because stored blocks make the size depend only on
  // the dimensions.
  EXPECT_EQ(png.size(), 995'903U);
  EXPECT_EQ(png, render_scene_png("lighthouse at dusk", "cinematic", w, h, v));
  EXPECT_NE(png, render_scene_png("lighthouse at night", "cinematic", w, h, v));
  // Same flags and parameters paint the same picture, whatever the other words.
  EXPECT_EQ(png, render_scene_png("lighthouse at dawn", "cinematic", w, h, v));

  // Pull the IDAT out (its offset is fixed: signature 8 + IHDR 25) and inflate it.
  ASSERT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
  // Reads the IDAT length from its big-endian field at bytes 33 to 36; the data starts at 41.
  std::size_t idat_len = (std::size_t{png[33]} << 24) | (png[34] << 16) | (png[35] << 8) | png[36];
  // One spare byte beyond h rows of 3w + 1 bytes.
  std::vector<std::uint8_t> data(h * (3 * w + 1) + 1);
  uLongf data_len = static_cast<uLongf>(data.size());
  ASSERT_EQ(uncompress(data.data(), &data_len, png.data() + 41, static_cast<uLong>(idat_len)), Z_OK);
  data.resize(data_len);

  std::vector<std::uint8_t> rgb = render_scene_pixels("lighthouse at dusk", "cinematic", w, h, v);
  ASSERT_EQ(rgb.size(), 3U * w * h);
  std::vector<std::uint8_t> want;
  for (std::size_t y = 0; y < h; ++y) {
    want.push_back(0);
    want.insert(want.end(), rgb.begin() + y * 3 * w, rgb.begin() + (y + 1) * 3 * w);
  }
  // The IDAT content is exactly the pixel buffer split into rows, each with a 0 filter byte in
  // front.
  EXPECT_EQ(data, want);
}

TEST(SceneRaster, NoValuesMeansEveryParameterIsOneHalf) {
  auto none = render_scene_pixels("mountain lake", "", 64, 48, {});
  // An empty vector acts like {0.5}, and any other value changes the picture.
  EXPECT_EQ(none, render_scene_pixels("mountain lake", "", 64, 48, std::vector<float>{0.5f}));
  EXPECT_NE(none, render_scene_pixels("mountain lake", "", 64, 48, std::vector<float>{0.2f}));
  // Parameter k is v[k mod n].
  std::vector<float> two = {0.3f, 0.8f};
  std::vector<float> cycled;
  for (int i = 0; i < 32; ++i) cycled.push_back(two[i % 2]);
  // Repeating {0.3, 0.8} over 32 entries gives the same picture as the two-value vector.
  EXPECT_EQ(render_scene_pixels("night city", "", 64, 48, two), render_scene_pixels("night city", "", 64, 48, cycled));
}

// Water far from the sun's reflection is lerp(horizon colour, water tint, 0.78 w).
TEST(SceneRaster, WaterBelowTheHorizon) {
  struct Case {
    const char* subject;
    std::array<float, 3> c2, tint;
  };
  for (Case c : {Case{"calm lake", {227.5f, 238, 245}, {12, 44, 78}},
                 Case{"neon city at sunset", {235, 70, 185}, {16, 8, 42}},
                 Case{"harbour at dawn", {252, 200.5f, 88}, {42, 28, 58}}}) {
    SCOPED_TRACE(c.subject);
    const std::uint32_t w = 640, h = 640;
    auto rgb = render_scene_pixels(c.subject, "", w, h, {});
    for (std::uint32_t y : {450U, 560U, 639U}) {
      float fy = static_cast<float>(y) / h;
      // Worked values: y = 450 gives fy = 0.703125 and bv ≈ 0.78 * 0.0723 ≈ 0.056; y = 639 gives
      // bv ≈ 0.776, nearly the full tint. The 1.0 tolerance covers rounding to bytes.
      float bv = 0.78f * std::clamp((fy - 0.68f) / 0.32f, 0.0f, 1.0f);
      Pixel got = pixel_at(rgb, w, 0, y);
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], c.c2[ch] + (c.tint[ch] - c.c2[ch]) * bv, 1.0) << y;
    }
  }
}

// Just above the horizon both skyline layers cover every column: body or window colours only.
TEST(SceneRaster, SkylineRowsHoldOnlyBuildingColours) {
  struct Case {
    const char* subject;
    std::set<Pixel> allowed;
  };
  for (const Case& c : {Case{"city skyline", {{12, 10, 26}, {255, 225, 135}}},
                        Case{"neon city", {{12, 10, 26}, {0, 240, 255}, {255, 65, 185}}}}) {
    SCOPED_TRACE(c.subject);
    const std::uint32_t w = 640, h = 640;
    auto rgb = render_scene_pixels(c.subject, "", w, h, {});
    std::set<Pixel> seen;
    // Rows 450 to 498 of the 640-row image.
    for (std::uint32_t y = 450; y < 499; ++y)
      for (std::uint32_t x = 0; x < w; ++x) seen.insert(pixel_at(rgb, w, x, y));
    for (const Pixel& p : seen) EXPECT_TRUE(c.allowed.contains(p)) << p[0] << "," << p[1] << "," << p[2];
    // The body colour must appear, and at least one other allowed colour must appear too.
    EXPECT_TRUE(seen.contains({12, 10, 26}));
    EXPECT_GE(seen.size(), 2U);
  }
}

TEST(SceneRaster, StylesPosterizeOrTint) {
  const std::uint32_t w = 96, h = 64;
  // Anime wins over watercolor: every channel is a multiple of 24 (or clamped to 255).
  for (const char* style : {"anime", "anime watercolor"}) {
    auto rgb = render_scene_pixels("forest at dusk", style, w, h, {});
    // Under anime, even with watercolor also named, each channel must be a multiple of 24 or
    // exactly 255.
    for (std::uint8_t b : rgb) EXPECT_TRUE(b % 24 == 0 || b == 255) << style << " " << int(b);
  }
  // Watercolor lifts every channel: 0.92c + 22/20/16 + e with e >= -9.
  auto plain = render_scene_pixels("forest at night", "", w, h, {});
  auto wash = render_scene_pixels("forest at night", "watercolor", w, h, {});
  EXPECT_NE(plain, wash);
  for (std::size_t i = 0; i < wash.size(); i += 3) {
    // The bounds come from the offsets minus 9: 22 - 9 = 13, 20 - 9 = 11, 16 - 9 = 7.
    EXPECT_GE(wash[i], 13);
    EXPECT_GE(wash[i + 1], 11);
    EXPECT_GE(wash[i + 2], 7);
  }
}

TEST(SceneRaster, TinyAndOddSizes) {
  for (auto [w, h] : {std::pair{1U, 1U}, std::pair{3U, 1U}, std::pair{1U, 5U}, std::pair{7U, 2U}}) {
    auto rgb = render_scene_pixels("stormy sea at night", "anime", w, h, {});
    EXPECT_EQ(rgb.size(), 3U * w * h);
    // Each size fits in one stored block. For 7x2: raw 2 * 22 = 44, so 8 + 25 + 12 + 2 + 5 + 44 +
    // 4 + 12 = 112.
    EXPECT_EQ(render_scene_png("stormy sea at night", "anime", w, h, {}).size(),
              8U + 25 + 12 + 2 + 5 + h * (3 * w + 1) + 4 + 12);
  }
  // A 0x0 image yields an empty pixel buffer.
  EXPECT_TRUE(render_scene_pixels("x", "", 0, 0, {}).empty());
}

}  // namespace
}  // namespace tolvex::engine
