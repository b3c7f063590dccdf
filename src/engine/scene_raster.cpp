/*
 * Paints landscape pictures from a prompt's subject and style. scene_flags turns keyword hits into
 * scene flags, and render_neural_raster folds the lowercased text into 32 values in the unit
 * range. render_scene_pixels takes such a vector as parameters, chooses palette, horizon, sun and
 * seeds from it, then paints each pixel in layers: sky gradient, stars, sun, clouds, skyline or
 * ridges, water or ground, and a style pass. render_scene_png passes the pixels to encode_png_rgb.
 * All noise comes from integer hashes with fixed seeds, so equal inputs give equal pixels.
 */
#include "engine/scene_raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/unicode.hpp"
#include "engine/png_encoder.hpp"

namespace tolvex::engine {

namespace {

struct Rgb {
  float r = 0, g = 0, b = 0;
};

Rgb lerp(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
float lerp(float a, float b, float t) { return a + (b - a) * t; }
// Smoothstep eases from 0 to 1 with zero slope at both ends, so neighbouring noise cells join
// without creases.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }
float clampf(float u, float a, float b) { return std::min(std::max(u, a), b); }
// Keeps the sign of its input. Every caller here passes values that are not negative.
float frac(float u) { return u - std::trunc(u); }

// Truncating, saturating float-to-int conversion (NaN gives 0).
std::int32_t to_i32(float f) {
  if (std::isnan(f)) return 0;
  // Both bounds are exact floats (2^31). Out-of-range casts would be undefined, so the ends
  // saturate instead.
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// 32-bit wrap-around arithmetic goes through unsigned values.
std::uint32_t u(std::int32_t v) { return static_cast<std::uint32_t>(v); }

constexpr std::uint32_t kNoiseSeed = 1773873311U;

// Value noise: hashes the four lattice corners around (x, y) and blends them with smoothstep
// weights. The result is a weighted mean of hash_unit values, and at an integer point such as (3,
// 5) it is exactly that corner's hash.
float noise2(float x, float y) {
  float fx = std::floor(x), fy = std::floor(y);
  std::uint32_t i = u(to_i32(fx)), j = u(to_i32(fy));
  // Unsigned arithmetic wraps modulo 2^32, so negative or huge cell indices hash without overflow.
  auto corner = [&](std::uint32_t a, std::uint32_t b) {
    return hash_unit((i + a) * 374761393U + (j + b) * 668265263U + kNoiseSeed);
  };
  float sx = smooth(x - fx), sy = smooth(y - fy);
  return lerp(lerp(corner(0, 0), corner(1, 0), sx), lerp(corner(0, 1), corner(1, 1), sx), sy);
}

float noise1(float x) {
  float fx = std::floor(x);
  std::uint32_t i = u(to_i32(fx));
  return lerp(hash_unit(i * 374761393U + 3050979217U), hash_unit((i + 1) * 374761393U + 3050979217U), smooth(x - fx));
}

// Octave sums with the weights 0.5, 0.25, 0.125, 0.0625 in order.
constexpr std::array<float, 4> kOctaveWeights = {0.5f, 0.25f, 0.125f, 0.0625f};

// Each octave scales the coordinates by about 2 and offsets them so lattice lines don't coincide.
// count may be at most 4, the size of the weight table. Three octaves sum to at most 0.875.
float octaves2(float x, float y, int count) {
  float sum = 0.0f;
  for (int k = 0; k < count; ++k) {
    sum += kOctaveWeights[k] * noise2(x, y);
    x = 2.02f * x + 11.3f;
    y = 2.02f * y + 5.7f;
  }
  return sum;
}

float octaves1(float x, int count) {
  float sum = 0.0f;
  for (int k = 0; k < count; ++k) {
    sum += kOctaveWeights[k] * noise1(x);
    x = 2.03f * x + 7.13f;
  }
  return sum;
}

// Matches by substring, so text that contains "star", as "starship" does, counts as a hit.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

// The casts to signed make each right shift copy the sign bit before the xor. Multiplying by 2^-32
// maps the mixed word into the unit interval.
float hash_unit(std::uint32_t h) {
  h ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(h) >> 13);
  h *= 1274126177U;
  h ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(h) >> 16);
  return static_cast<float>(h) * 0x1p-32f;
}

// The space between subject and style keeps a keyword from spanning the two parts.
SceneFlags scene_flags(std::string_view subject, std::string_view style) {
  std::string text = common::to_lower(subject);
  text += ' ';
  text += common::to_lower(style);
  SceneFlags f;
  f.neon = contains_any(text, {"cyberpunk", "neon", "futuristic", "synthwave"});
  // neon implies both night and city, and dusk implies water, so a single word can switch on
  // several layers.
  f.night = f.neon || contains_any(text, {"night", "space", "galaxy", "star", "moon", "nebula"});
  f.dusk = contains_any(text, {"sunset", "sunrise", "dusk", "dawn", "golden"});
  f.forest = contains_any(text, {"forest", "jungle", "tree", "woods", "nature"});
  f.city = f.neon || contains_any(text, {"city", "building", "skyline", "street", "tower"});
  f.water = f.dusk || contains_any(text, {"ocean", "sea", "lake", "river", "water", "beach", "island"});
  f.anime = contains_any(text, {"anime"});
  f.watercolor = contains_any(text, {"watercolor"});
  return f;
}

// The engine is not read. t always contains "::", so rows is at least 2 and the division below
// never divides by zero. The shown body always returns a value.
std::expected<std::vector<float>, EngineError> render_neural_raster(const EngineState& /*engine*/,
                                                                    std::string_view subject, std::string_view style) {
  std::string t = common::to_lower(subject);
  t += "::";
  t += common::to_lower(style);

  constexpr int kN = 32;
  std::array<std::array<float, kN>, kN> basis{};
  for (int r = 0; r < kN; ++r)
    for (int c = 0; c < kN; ++c) basis[r][c] = 0.25f * std::cos(0.113f * static_cast<float>(7 + 37 * r + 13 * c));

  std::array<float, kN> column_sum{};
  std::array<float, kN> row{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The phase depends on both the character's position and its byte, so both the order and the
    // content of the text change the result.
    float x = 0.193f * static_cast<float>(i) + 0.071f * static_cast<float>(static_cast<std::uint8_t>(t[i]));
    for (int j = 0; j < kN; ++j) row[j] = std::sin(0.317f * static_cast<float>(j) + x);
    for (int c = 0; c < kN; ++c) {
      float dot = 0.0f;
      for (int j = 0; j < kN; ++j) dot += row[j] * basis[j][c];
      column_sum[c] += dot;
    }
  }
  std::vector<float> out(kN);
  float rows = static_cast<float>(t.size());
  // Each column's mean projection is scaled by 3.5, squashed by tanh and moved from [-1, 1] into
  // [0, 1].
  for (int c = 0; c < kN; ++c) out[c] = std::tanh(3.5f * (column_sum[c] / rows)) * 0.5f + 0.5f;
  return out;
}

std::vector<std::uint8_t> render_scene_pixels(std::string_view subject, std::string_view style, std::uint32_t width,
                                              std::uint32_t height, std::span<const float> v) {
  const std::size_t W = width, H = height;
  // The buffer is always exactly 3 * W * H bytes, so a zero width or height returns an empty
  // buffer.
  std::vector<std::uint8_t> pixels(3 * W * H, 0);
  if (W == 0 || H == 0) return pixels;

  // Parameters wrap around v: with 32 values, p(40) reads v[8]. An empty v makes every parameter
  // 0.5.
  auto p = [&](std::size_t k) { return v.empty() ? 0.5f : v[k % v.size()]; };
  const SceneFlags f = scene_flags(subject, style);

  Rgb c0, c1, c2;
  // The first matching flag wins: neon, then night, dusk, forest, else daylight. c0 is the top of
  // the sky and c2 the colour at the horizon.
  if (f.neon) {
    c0 = {20 * p(0) + 10, 6, 30 * p(1) + 34};
    c1 = {40 * p(2) + 48, 14, 40 * p(3) + 92};
    c2 = {235, 50 * p(4) + 45, 60 * p(5) + 155};
  } else if (f.night) {
    c0 = {4, 12 * p(0) + 8, 20 * p(1) + 24};
    c1 = {18 * p(2) + 14, 24 * p(3) + 26, 35 * p(4) + 64};
    c2 = {35 * p(5) + 38, 40 * p(6) + 68, 45 * p(7) + 118};
  } else if (f.dusk) {
    c0 = {25 * p(0) + 28, 20 * p(1) + 24, 35 * p(2) + 78};
    c1 = {40 * p(3) + 198, 35 * p(4) + 68, 30 * p(5) + 72};
    c2 = {252, 45 * p(6) + 178, 40 * p(7) + 68};
  } else if (f.forest) {
    c0 = {25 * p(0) + 22, 35 * p(1) + 75, 40 * p(2) + 115};
    c1 = {35 * p(3) + 68, 40 * p(4) + 148, 35 * p(5) + 165};
    c2 = {45 * p(6) + 175, 25 * p(7) + 225, 30 * p(8) + 198};
  } else {
    c0 = {30 * p(0) + 18, 45 * p(1) + 62, 55 * p(2) + 148};
    c1 = {45 * p(3) + 64, 45 * p(4) + 138, 35 * p(5) + 215};
    c2 = {35 * p(6) + 210, 20 * p(7) + 228, 245};
  }

  // HF is the horizon as a fraction of the height, measured from the top. Water scenes raise it
  // from 78% to 68% to leave more room below.
  const float HF = f.water ? 0.68f : 0.78f;
  // The sun's centre x lies in [0.25, 0.75] of the width. At dusk it sits lower, nearer the
  // horizon. SR, its radius, runs from 0.075 to 0.12 of the height.
  const float SX = 0.5f * p(8) + 0.25f;
  const float SY = f.dusk ? 0.52f + 0.10f * p(9) : 0.24f + 0.18f * p(9);
  const float SR = 0.045f * p(10) + 0.075f;
  const Rgb S = f.neon ? Rgb{255, 70, 195} : f.night ? Rgb{230, 240, 255} : f.dusk ? Rgb{255, 215, 110}
                                                                                 : Rgb{255, 248, 210};
  const Rgb K = f.dusk ? Rgb{255, 195, 145} : f.neon ? Rgb{180, 90, 220} : Rgb{245, 248, 255};
  const Rgb G0 = {(f.neon || f.forest) ? 18.0f : 34.0f, f.forest ? 58.0f : f.neon ? 10.0f : 54.0f,
                  f.forest ? 28.0f : f.neon ? 32.0f : 38.0f};
  const Rgb T = f.neon ? Rgb{16, 8, 42} : f.dusk ? Rgb{42, 28, 58} : Rgb{12, 44, 78};
  // A shared offset for the noise x coordinates, so different parameters move the clouds, ridges,
  // ripples and ground grain.
  const float O = 100 * p(11) + 37 * p(12);
  // A is the aspect ratio. It turns x distances into height units; the max only guards the
  // division.
  const float A = static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(height, 1));
  // Parameters are truncated to integers before seeding, so small changes in v keep the same stars
  // and skyline.
  const std::uint32_t star_base = u(to_i32(std::trunc(1000 * p(13)))) * 1442695041U;
  const std::uint32_t city_seed = u(to_i32(std::trunc(500 * p(15)))) * 1442695041U;
  const float cloud_y = 10 * p(14);
  std::array<float, 3> ridge_speed{};
  // Higher-indexed ridges get higher base frequencies (2.4, 4.1, 5.8, plus up to 1.5 each), so
  // they are more jagged.
  for (int i = 0; i < 3; ++i) ridge_speed[i] = 1.7f * static_cast<float>(i) + 2.4f + 1.5f * p(16 + i);

  struct Layer {
    float cols, shift, height_scale;
    std::uint32_t salt;
    Rgb body;
  };
  // Layer 1 has narrower, lower and darker buildings. It is drawn second, so it covers layer 0
  // where they overlap.
  const std::array<Layer, 2> layers = {Layer{22, 0, 0.24f, 2387685334U, {24, 20, 48}},
                                       Layer{34, 7.3f, 0.18f, 3055950597U, {12, 10, 26}}};

  const Rgb GH = lerp(G0, c2, 0.45f);

  for (std::size_t y = 0; y < H; ++y) {
    const float fy = static_cast<float>(y) / static_cast<float>(H);
    // ts runs from 0 at the top to 1 at the horizon and stays 1 below it. g is negative above the
    // horizon, so w is 0 there. With HF 0.78, H 100 and y 89: fy 0.89, g 0.5, w 0.5, bv 0.39.
    const float ts = std::min(fy / HF, 1.0f);
    const float g = (fy - HF) / (1.0f - HF);
    const float w = clampf(g, 0, 1);
    const float bv = clampf(0.78f * w, 0, 1);
    // The sky blends c0 to c1 over the first 55% of the way to the horizon, then c1 to c2.
    const Rgb sky = ts < 0.55f ? lerp(c0, c1, std::min(ts / 0.55f, 1.0f))
                               : lerp(c1, c2, clampf((ts - 0.55f) / 0.45f, 0, 1));
    const bool stars = f.night && fy < 0.85f * HF;
    const bool clouds = fy < 0.88f * HF;
    const float star_fade = 1 - fy / HF;
    const float cloud_fade = 1 - (fy / HF) * (fy / HF);
    // Halving y here and x below makes each star cell 2 x 2 pixels.
    const std::uint32_t star_row = star_base + static_cast<std::uint32_t>(y >> 1) * 668265263U;
    const float fy_sq = (fy - SY) * (fy - SY);
    const Rgb water = lerp(c2, T, bv);
    const Rgb ground = lerp(GH, G0, w);
    const float reflection_width = (1.8f * w + 0.65f) * SR;

    for (std::size_t x = 0; x < W; ++x) {
      const float xn = static_cast<float>(x) / static_cast<float>(W);
      Rgb C = sky;

      if (stars) {
        float r = hash_unit(star_row + static_cast<std::uint32_t>(x >> 1) * 374761393U);
        // Only hashes above 0.994 light a star. Brightness ramps from 0 at that threshold to full
        // at 1, then fades toward the horizon.
        if (r > 0.994f) {
          float s = (r - 0.994f) / 0.006f * star_fade;
          C.r = std::min(C.r + 255 * s, 255.0f);
          C.g = std::min(C.g + 250 * s, 255.0f);
          C.b = std::min(C.b + 255 * s, 255.0f);
        }
      }

      {
        // Scaling by A measures both axes in height units, so the sun stays round on wide images.
        float dx = (xn - SX) * A;
        float d = std::sqrt(dx * dx + fy_sq);
        if (d < SR) {
          // Inside the disc the sun colour is full except for an edge ramp 0.15 * SR wide. The
          // halo reaches 4.2 * SR, fades quadratically and is capped at 0.55 opacity.
          C = lerp(C, S, clampf((SR - d) / (0.15f * SR), 0, 1));
        } else if (d < 4.2f * SR) {
          float a = clampf(1 - (d - SR) / (3.2f * SR), 0, 1);
          C = lerp(C, S, std::min(0.55f * a * a, 1.0f));
        }
      }

      if (clouds) {
        float n = octaves2(4.5f * xn + O, cloud_y + 9 * fy, 3);
        // Clouds appear only where the noise exceeds 0.56, and the three-octave sum is at most
        // 0.875. Opacity is capped at 0.55 and fades toward the horizon.
        if (n > 0.56f) {
          float a = clampf(std::min(std::max(1.6f * (n - 0.56f), 0.0f), 0.55f) * cloud_fade, 0, 1);
          C = lerp(C, K, a);
        }
      }

      if (f.city) {
        for (const Layer& layer : layers) {
          // Layer 0 cuts the width into 22 columns. Layer 1's 7.3 shift keeps its column edges off
          // layer 0's.
          std::int32_t u0 = to_i32(std::floor(layer.cols * xn + layer.shift));
          // A building rises 0.08 of the height above the horizon plus up to height_scale more:
          // with a hash of 0.5, layer 0's top is HF - 0.2.
          float top = HF - (hash_unit(city_seed + u(u0) * 374761393U + layer.salt) * layer.height_scale + 0.08f);
          if (top <= fy && fy <= HF) {
            C = layer.body;
            float gu = layer.cols * xn * 6;
            float gv = (fy - top) * 95;
            // There are 6 window cells across each column and one cell per 1/95 of the height,
            // counted from the roof. Only the middle of a cell is glass; the margins keep the body
            // colour.
            if (frac(gu) > 0.28f && frac(gv) > 0.30f && frac(gu) < 0.78f && frac(gv) < 0.78f) {
              float r = hash_unit(u(u0) * 1442695041U + u(to_i32(std::trunc(gu))) * 374761393U +
                                  u(to_i32(std::trunc(gv))) * 668265263U);
              // Cells with a hash above 0.42 are lit. Neon scenes use cyan above 0.78 and pink
              // below it; others always use warm yellow.
              if (r > 0.42f) {
                if (r > 0.78f && f.neon) C = {0, 240, 255};
                else if (r > 0.78f || !f.neon) C = {255, 225, 135};
                else C = {255, 65, 185};
              }
            }
          }
        }
      } else {
        // The jitter roughens only the nearest ridge, and only in forest scenes.
        const float jitter = std::fabs(std::sin(95 * xn)) * 0.045f;
        for (int i = 0; i < 3; ++i) {
          const float fi = static_cast<float>(i);
          float rx = 13.7f * fi + (ridge_speed[i] * xn + O);
          // R lies in [0, 0.9375]. With amplitudes 0.19, 0.145 and 0.10, ridge 0 with R 0.5 has
          // its line at HF - 0.14.
          float R = octaves1(rx, 4);
          if (i == 2 && f.forest) R = R + jitter;
          float am = std::max(0.19f - 0.045f * fi, 0.05f);
          float L = HF - 0.14f + 0.045f * fi - 2 * am * (R - 0.5f);
          // Each higher ridge sits lower and is drawn later, so it covers those behind it.
          if (L <= fy && fy <= HF) {
            Rgb base = f.forest ? Rgb{14 + 6 * fi, 52 - 14 * fi, 34 - 8 * fi}
                       : f.neon ? Rgb{28 - 8 * fi, 12, 56 - 16 * fi}
                                : Rgb{32 - 9 * fi, 42 - 11 * fi, 68 - 16 * fi};
            // The haze mix toward the horizon colour is 0.48, 0.326 and 0.173 for ridges 0 to 2,
            // so farther ridges look paler.
            float haze = clampf(0.48f * clampf(1 - 0.32f * fi, 0.15f, 1), 0, 1);
            C = lerp(base, c2, haze);
            // The back ridge gets a snow edge that fades over 0.012 of the height below its line.
            // In neon scenes other ridges get a thin cyan rim.
            if (i == 0 && !f.forest && fy - L < 0.012f) {
              C = lerp(C, Rgb{240, 246, 255}, clampf(1 - (fy - L) / 0.012f, 0, 1));
            } else if (f.neon && fy - L < 0.005f) {
              C = {0, 245, 255};
            }
          }
        }
      }

      // Below the horizon this replaces everything drawn before, because skyline and ridges stop
      // at HF.
      if (fy > HF) {
        if (f.water) {
          float nw = octaves1(12 * xn + O, 2);
          // Ripples shift the sampled x by up to 1.2% of the width, less further down. The clamp
          // keeps it within the image.
          float xr = clampf(xn + std::sin(6 * nw + 140 * fy) * 0.012f * (1 - 0.5f * w), 0, 1);
          float dx = std::fabs(xr - SX) * A;
          // The reflection column widens from 0.65 * SR at the horizon to 2.45 * SR at the bottom.
          // A cubed sine stripes it, and its opacity is capped at 0.9.
          if (dx < reflection_width) {
            float s = std::sin(35 * xn + 210 * fy) * 0.5f + 0.5f;
            float a = clampf((1 - dx / reflection_width) * (s * s * s) * (1 - 0.45f * w), 0, 0.9f);
            C = lerp(water, S, a);
          } else {
            C = water;
          }
        } else {
          float ng = octaves2(14 * xn + O, 18 * fy, 3);
          // Ground brightness varies between 0.85 and about 1.11 times the base colour.
          float k = 0.3f * ng + 0.85f;
          C = {ground.r * k, ground.g * k, ground.b * k};
        }
      }

      if (f.anime) {
        // Rounds each channel to the nearest multiple of 24 (100 becomes 96). Anime wins over
        // watercolor when both are named.
        for (float* ch : {&C.r, &C.g, &C.b}) *ch = std::round(*ch / 24) * 24;
      } else if (f.watercolor) {
        float nc = octaves2(45 * xn, 45 * fy, 2);
        float e = (nc - 0.5f) * 18;
        // Lowers contrast to 92%, lifts the colours toward warm and adds grain of up to ±9.
        C.r = clampf(0.92f * C.r + 22 + e, 0, 255);
        C.g = clampf(0.92f * C.g + 20 + e, 0, 255);
        C.b = clampf(0.92f * C.b + 16 + e, 0, 255);
      }

      std::uint8_t* out = pixels.data() + (y * W + x) * 3;
      // Clamps first and then truncates, so 254.9 is written as 254.
      out[0] = static_cast<std::uint8_t>(to_i32(clampf(C.r, 0, 255)));
      out[1] = static_cast<std::uint8_t>(to_i32(clampf(C.g, 0, 255)));
      out[2] = static_cast<std::uint8_t>(to_i32(clampf(C.b, 0, 255)));
    }
  }
  return pixels;
}

std::vector<std::uint8_t> render_scene_png(std::string_view subject, std::string_view style, std::uint32_t width,
                                           std::uint32_t height, std::span<const float> v) {
  // The pixel buffer always has the size encode_png_rgb expects, so no input bytes are filled with
  // zeros.
  return encode_png_rgb(width, height, render_scene_pixels(subject, style, width, height, v));
}

}  // namespace tolvex::engine
