/*
 * Tests compose_svg, which renders a subject and a style into a fixed-layout SVG landscape: a sky
 * gradient, a sun with a glow, two ridge polygons, a ground band and a caption. The whole document
 * is pinned for an empty parameter list. Geometry is spot-checked at other sizes and parameter
 * lists, and the sky palette is picked by keywords in the subject or the style. The caption is
 * cut, then stripped through svg_safe_text, and equal inputs always give the same text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/svg_scene.hpp"

namespace tolvex::engine {
namespace {

TEST(ComposeSvg, WholeDocumentWithDefaultParameters) {
  const std::string want =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 640 640\" width=\"100%\" height=\"100%\">\n"
      "  <defs>\n"
      "    <linearGradient id=\"skyGrad\" x1=\"0%\" y1=\"0%\" x2=\"0%\" y2=\"100%\">\n"
      "      <stop offset=\"0%\" stop-color=\"#0f172a\" />\n"
      "      <stop offset=\"55%\" stop-color=\"#1e3a8a\" />\n"
      "      <stop offset=\"100%\" stop-color=\"#38bdf8\" />\n"
      "    </linearGradient>\n"
      "    <radialGradient id=\"sunGlow\" cx=\"50%\" cy=\"50%\" r=\"50%\">\n"
      "      <stop offset=\"0%\" stop-color=\"#fde047\" stop-opacity=\"0.95\" />\n"
      "      <stop offset=\"45%\" stop-color=\"#fde047\" stop-opacity=\"0.35\" />\n"
      "      <stop offset=\"100%\" stop-color=\"#fde047\" stop-opacity=\"0.0\" />\n"
      "    </radialGradient>\n"
      "  </defs>\n"
      "  <rect width=\"640\" height=\"640\" fill=\"url(#skyGrad)\" rx=\"14\" />\n"
      "  <circle cx=\"320\" cy=\"236\" r=\"219\" fill=\"url(#sunGlow)\" />\n"
      "  <circle cx=\"320\" cy=\"236\" r=\"73\" fill=\"#fde047\" opacity=\"0.92\" />\n"
      "  <polygon points=\"0,460 0,326 80,326 160,326 240,326 320,326 400,326 480,326 560,326 640,326 640,460\" "
      "fill=\"#1e293b\" opacity=\"0.82\" />\n"
      "  <polygon points=\"0,460 0,384 80,384 160,384 240,384 320,384 400,384 480,384 560,384 640,384 640,460\" "
      "fill=\"#0f172a\" opacity=\"0.95\" />\n"
      "  <rect x=\"0\" y=\"460\" width=\"640\" height=\"180\" fill=\"#020617\" opacity=\"0.88\" />\n"
      "  <text x=\"320\" y=\"616\" font-family=\"system-ui, sans-serif\" font-size=\"18\" font-weight=\"bold\" "
      "fill=\"#f8fafc\" text-anchor=\"middle\">A quiet valley</text>\n"
      "</svg>";
  // An empty parameter list still yields a full scene. The sun sits at x 320, half the 640 width,
  // and both ridges are flat, with every point at y 326 for one and y 384 for the other.
  EXPECT_EQ(compose_svg("A quiet valley", "realistic", 640, 640, {}), want);
}

TEST(ComposeSvg, GeometryFollowsTheParameters) {
  // All parameters 1.0 at 768 x 432; p(k) cycles over the list, so {1.0} and 32 ones agree.
  std::vector<float> ones(32, 1.0f);
  // Ridge points step by a ninth of the width plus one: 768 / 8 = 96 gives x 0, 96, …, 768. Each
  // ridge is closed by corners on the ground line at y 311, and the ground rect fills the
  // remaining 432 − 311 = 121.
  std::string doc = compose_svg("hills", "", 768, 432, ones);
  EXPECT_EQ(doc, compose_svg("hills", "", 768, 432, std::vector<float>{1.0f}));
  EXPECT_NE(doc.find("viewBox=\"0 0 768 432\""), std::string::npos);
  // The glow's radius is three times the sun's: 180 against 60 here, and 219 against 73 in the
  // default document.
  EXPECT_NE(doc.find("<circle cx=\"552\" cy=\"207\" r=\"180\" fill=\"url(#sunGlow)\" />"), std::string::npos);
  EXPECT_NE(doc.find("<circle cx=\"552\" cy=\"207\" r=\"60\" fill="), std::string::npos);
  EXPECT_NE(doc.find("points=\"0,311 0,173 96,173 192,173 288,173 384,173 480,173 576,173 672,173 768,173 768,311\""),
            std::string::npos);
  EXPECT_NE(doc.find("points=\"0,311 0,229 96,229 192,229 288,229 384,229 480,229 576,229 672,229 768,229 768,311\""),
            std::string::npos);
  EXPECT_NE(doc.find("<rect x=\"0\" y=\"311\" width=\"768\" height=\"121\""), std::string::npos);
  EXPECT_NE(doc.find("<text x=\"384\" y=\"408\""), std::string::npos);

  // Ridge heights come from parameters 3..11 (back) and 12..20 (front) by position.
  std::vector<float> ramp(32, 0.0f);
  for (int i = 0; i < 32; ++i) ramp[i] = static_cast<float>(i) / 31.0f;
  // With ramp[i] = i/31, the back ridge falls steadily from y 383 to 347 across its nine points.
  // Each point therefore reads its own parameter rather than one shared value.
  std::string ramped = compose_svg("hills", "", 640, 640, ramp);
  const std::string back = "0,460 0,383 80,378 160,374 240,369 320,365 400,360 480,356 560,351 640,347 640,460";
  EXPECT_NE(ramped.find("points=\"" + back + "\""), std::string::npos) << ramped;
}

TEST(ComposeSvg, PaletteByKeyword) {
  struct Case {
    const char* subject;
    const char* style;
    const char* sky_top;
  };
  // Case does not matter (CYBERPUNK, Golden Hour), and the style is searched as well as the
  // subject. "neonatal ward" takes the same sky as cyberpunk, while synthwave, dusk and dawn get
  // the same default sky as empty text.
  for (Case c : {Case{"neonatal ward", "", "#090418"}, Case{"a CYBERPUNK alley", "", "#090418"},
                 Case{"futuristic sunset", "", "#090418"}, Case{"harbour", "Golden Hour", "#1e1b4b"},
                 Case{"sunrise over fields", "", "#1e1b4b"}, Case{"synthwave road", "", "#0f172a"},
                 Case{"dusk", "dawn", "#0f172a"}, Case{"", "", "#0f172a"}}) {
    SCOPED_TRACE(std::string(c.subject) + " / " + c.style);
    std::string doc = compose_svg(c.subject, c.style, 640, 640, {});
    EXPECT_NE(doc.find(std::string("<stop offset=\"0%\" stop-color=\"") + c.sky_top + "\" />"), std::string::npos);
  }
}

TEST(ComposeSvg, CaptionIsCutAndCleaned) {
  struct Case {
    std::string subject;
    std::string caption;
  };
  std::string eighty(80, 'x');
  // The cut counts characters (not bytes) before the unsafe ones are removed.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
  std::string accents56;
  for (int i = 0; i < 56; ++i) accents56 += "\xC3\xA9";
  // In the first case, &, the quotes and the angle brackets are deleted, so the spaces on both
  // sides of & remain as a double space. 80 x become 56. Next, 54 a plus <>zz is first cut to 56
  // characters (the a's and <>), and removing <> then leaves only the a's. Finally, 60 two-byte é
  // become 56, which is 112 bytes.
  for (const Case& c : {Case{"Fish & \"Chips\" <b>", "Fish  Chips b"}, Case{eighty, std::string(56, 'x')},
                        Case{std::string(54, 'a') + "<>zz", std::string(54, 'a')}, Case{accents, accents56}}) {
    std::string doc = compose_svg(c.subject, "", 640, 640, {});
    EXPECT_NE(doc.find("text-anchor=\"middle\">" + c.caption + "</text>\n</svg>"), std::string::npos) << c.subject;
  }
  // Only the double quote, ampersand and angle brackets are removed; the apostrophe is kept.
  EXPECT_EQ(svg_safe_text("a\"b&c<d>e'f"), "abcde'f");
}

TEST(ComposeSvg, SameInputsSameDocumentNoTrailingNewline) {
  std::vector<float> v = {0.1f, 0.9f, 0.4f, 0.7f};
  std::string a = compose_svg("Lighthouse at dusk", "vector", 432, 768, v);
  EXPECT_EQ(a, compose_svg("Lighthouse at dusk", "vector", 432, 768, v));
  EXPECT_NE(a, compose_svg("Lighthouse at dusk", "vector", 432, 768, std::vector<float>{0.2f}));
  EXPECT_TRUE(a.ends_with("</svg>"));
  // The layout has 21 lines, and 20 newlines means there is none after the closing tag.
  EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 20);
}

}  // namespace
}  // namespace tolvex::engine
