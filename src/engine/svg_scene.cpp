/*
 * Builds the SVG text for an image request from subject, style, size and the picture parameters.
 * compose_svg lower-cases "subject style" to pick one of three palettes, derives the sun's
 * position and radius, the horizon and two nine-point ridge outlines from the parameters in 32-bit
 * float, and truncates each coordinate through trunc_i32. It then writes the elements in painting
 * order: sky, glow, sun, back ridge, front ridge, ground and caption. The output depends only on
 * its inputs.
 */
#include "engine/svg_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

#include "common/unicode.hpp"

namespace tolvex::engine {

namespace {

// Four colour strings per palette: three sky-gradient stops, and the sun colour used for both the
// glow and the disc.
struct Palette {
  const char* top;
  const char* middle;
  const char* bottom;
  const char* sun;
};

constexpr Palette kNeon{"#090418", "#2d0b59", "#e11d74", "#00f5ff"};
constexpr Palette kDusk{"#1e1b4b", "#b91c1c", "#f59e0b", "#fef08a"};
constexpr Palette kDay{"#0f172a", "#1e3a8a", "#38bdf8", "#fde047"};

// The caption limit counts code points, as first_chars counts them, not bytes.
constexpr std::size_t kCaptionChars = 56;

// f32 product truncated toward zero, saturating (NaN gives 0).
std::int64_t trunc_i32(float f) {
  if (std::isnan(f)) return 0;
  // The bounds are compared as float and 2147483648.0f is exactly 2^31, so any value outside the
  // int32 range clamps before the cast is reached.
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Advances over at most count code points with next_code_point and cuts at the byte position
// reached, so the cut falls on a code-point boundary; shorter text is returned whole.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) common::next_code_point(text, pos);
  return text.substr(0, pos);
}

}  // namespace

// The four characters are dropped rather than escaped; because this runs after the cut to 56 code
// points, the caption can come out shorter than that.
std::string svg_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != '"' && ch != '&' && ch != '<' && ch != '>') out.push_back(ch);
  return out;
}

std::string compose_svg(std::string_view subject, std::string_view style, std::uint32_t width, std::uint32_t height,
                        std::span<const float> v) {
  std::string keywords = common::to_lower(subject);
  keywords += ' ';
  keywords += common::to_lower(style);
  // Neon keywords are checked first, so "neon sunset" gets kNeon; only text with neither keyword
  // set gets kDay.
  const Palette& pal = contains_any(keywords, {"cyberpunk", "neon", "futuristic"})  ? kNeon
                       : contains_any(keywords, {"sunset", "sunrise", "golden"}) ? kDusk
                                                                                   : kDay;

  // Parameter k wraps modulo the span length, so a one-element v gives every k the same value.
  auto p = [&](std::size_t k) { return v.empty() ? 0.5f : v[k % v.size()]; };
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  // Example with width = height = 512 and all parameters 0.5 (v empty): sx = (0.22 + 0.28) × 512 =
  // 256, sy = (0.11 + 0.26) × 512 = 189.44 → 189, sr = 512 × 0.115 = 58.88 → 58, and the glow
  // radius gr = 174.
  const std::int64_t sx = trunc_i32((p(0) * 0.44f + 0.28f) * W);
  const std::int64_t sy = trunc_i32((p(1) * 0.22f + 0.26f) * H);
  const std::int64_t sr = trunc_i32(static_cast<float>(std::min(width, height)) * (p(2) * 0.05f + 0.09f));
  const std::int64_t gr = trunc_i32(3.0f * static_cast<float>(sr));
  // The horizon sits at 72% of the height, 368 for height 512, which leaves a ground band gh = 144
  // units below it.
  const std::int64_t hz = trunc_i32(0.72f * H);
  const std::int64_t gh = static_cast<std::int64_t>(height) - hz;
  const std::int64_t tx = width / 2;
  // The caption baseline is 24 units above the bottom edge, centred horizontally by text-anchor
  // middle.
  const std::int64_t ty = static_cast<std::int64_t>(height) - 24;

  // Both outlines start at the left edge on the horizon and end at (width, hz), so each polygon
  // closes along the horizon line.
  std::string back = fmt::format("0,{} ", hz), front = back;
  // Nine points at x = i × W / 8. The back ridge uses parameters 3–11 and rises 10–32% of H above
  // the horizon; the front ridge uses 12–20 and rises 5–19%. Parameters 0–20 therefore shape the
  // picture.
  for (int i = 0; i <= 8; ++i) {
    const float fi = static_cast<float>(i);
    const std::int64_t x = trunc_i32(fi * 0.125f * W);
    const std::int64_t b = trunc_i32((p(i + 3) * 0.22f + 0.10f) * H);
    const std::int64_t f = trunc_i32((p(i + 12) * 0.14f + 0.05f) * H);
    back += fmt::format("{},{} ", x, hz - b);
    front += fmt::format("{},{} ", x, hz - f);
  }
  back += fmt::format("{},{}", width, hz);
  front += fmt::format("{},{}", width, hz);

  const std::string caption = svg_safe_text(first_chars(subject, kCaptionChars));

  std::string doc;
  doc += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" width=\"100%\" height=\"100%\">\n", width,
      height);
  doc += "  <defs>\n";
  doc += "    <linearGradient id=\"skyGrad\" x1=\"0%\" y1=\"0%\" x2=\"0%\" y2=\"100%\">\n";
  doc += fmt::format("      <stop offset=\"0%\" stop-color=\"{}\" />\n", pal.top);
  doc += fmt::format("      <stop offset=\"55%\" stop-color=\"{}\" />\n", pal.middle);
  doc += fmt::format("      <stop offset=\"100%\" stop-color=\"{}\" />\n", pal.bottom);
  doc += "    </linearGradient>\n";
  doc += "    <radialGradient id=\"sunGlow\" cx=\"50%\" cy=\"50%\" r=\"50%\">\n";
  doc += fmt::format("      <stop offset=\"0%\" stop-color=\"{}\" stop-opacity=\"0.95\" />\n", pal.sun);
  doc += fmt::format("      <stop offset=\"45%\" stop-color=\"{}\" stop-opacity=\"0.35\" />\n", pal.sun);
  doc += fmt::format("      <stop offset=\"100%\" stop-color=\"{}\" stop-opacity=\"0.0\" />\n", pal.sun);
  doc += "    </radialGradient>\n";
  doc += "  </defs>\n";
  // Later elements paint over earlier ones, so the front ridge covers the back ridge and the
  // caption is drawn last, on top.
  doc += fmt::format("  <rect width=\"{}\" height=\"{}\" fill=\"url(#skyGrad)\" rx=\"14\" />\n", width, height);
  doc += fmt::format("  <circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"url(#sunGlow)\" />\n", sx, sy, gr);
  doc += fmt::format("  <circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" opacity=\"0.92\" />\n", sx, sy, sr, pal.sun);
  doc += fmt::format("  <polygon points=\"{}\" fill=\"#1e293b\" opacity=\"0.82\" />\n", back);
  doc += fmt::format("  <polygon points=\"{}\" fill=\"#0f172a\" opacity=\"0.95\" />\n", front);
  doc += fmt::format("  <rect x=\"0\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#020617\" opacity=\"0.88\" />\n", hz,
                     width, gh);
  doc += fmt::format(
      "  <text x=\"{}\" y=\"{}\" font-family=\"system-ui, sans-serif\" font-size=\"18\" font-weight=\"bold\" "
      "fill=\"#f8fafc\" text-anchor=\"middle\">{}</text>\n",
      tx, ty, caption);
  doc += "</svg>";
  return doc;
}

}  // namespace tolvex::engine
