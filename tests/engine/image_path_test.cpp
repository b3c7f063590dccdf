// The image path: size and engine choice, the files written under their digest
// names (a real decoder reads the PNG back; xmllint reads the SVG), the reply
// texts, and the same picture for the same request.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "engine/engine_state.hpp"
#include "engine/image_path.hpp"
#include "engine/local_inference.hpp"
#include "engine/scene_raster.hpp"
#include "engine_support.hpp"
#include "support/net_support.hpp"

namespace tolvex::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Pictures are linked on the node port of this machine.
const std::string kImageBase = fmt::format("http://127.0.0.1:{}/api/images/", seed::kNodePort);

// Reads four bytes starting at `at` as a big-endian unsigned 32-bit value, the byte order PNG uses
// for chunk lengths, CRCs and the IHDR width and height. Each char goes through uint8_t first, so
// a byte of 0x80 or more is not sign-extended into the upper bits. For example, bytes 00 00 02 80
// give 640. Bytes at through at + 3 must lie inside s.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Holds the IHDR dimensions and the pixel bytes, three per pixel and row after row. That gives
// exactly width * height * 3 bytes, the same layout the test compares against render_scene_pixels.
struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // filter bytes removed (every row uses filter 0 here)
};

// Reads the chunks, checks their CRCs, inflates the IDAT data with zlib and
// drops each row's filter byte.
DecodedPng decode_png(const std::string& file) {
  DecodedPng out;
  EXPECT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::string idat;
  // Every chunk has at least 12 bytes: a 4-byte length, a 4-byte type and a 4-byte CRC around its
  // data. The walk stops once fewer than 12 bytes remain.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t len = be32(file, at);
    const std::string type = file.substr(at + 4, 4);
    const std::string data = file.substr(at + 8, len);
    // The CRC covers the type and the data but not the length field. Feeding the type and then the
    // data into chained crc32 calls gives the same value as one call over both together.
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                            reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // The stored CRC follows the data directly, at 8 + len bytes past the chunk start. Streaming
    // the type names the failing chunk.
    EXPECT_EQ(be32(file, at + 8 + len), crc) << type;
    if (type == "IHDR") {
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      EXPECT_EQ(data[8], 8);  // bit depth
      EXPECT_EQ(data[9], 2);  // RGB
    } else if (type == "IDAT") {
      // Image data may be split over several IDAT chunks of one zlib stream, so the pieces are
      // joined here and inflated only once, after the walk.
      idat += data;
    }
    // Steps over length, type, data and CRC to the next chunk's length field.
    at += 12 + len;
  }
  // One filter byte precedes each row of width * 3 colour bytes. For 640x640 that is 1921 * 640 =
  // 1,229,440 bytes. Without an IHDR, width and height stay 0 and the buffer is empty.
  std::vector<std::uint8_t> raw((out.width * 3 + 1) * out.height);
  uLongf raw_len = raw.size();
  // uncompress takes the buffer's capacity in raw_len and returns the number of bytes it wrote.
  // The next check requires the inflated data to fill the buffer exactly.
  EXPECT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  EXPECT_EQ(raw_len, raw.size());
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::size_t row = y * (out.width * 3 + 1);
    // Filter type 0 stores a row's bytes unchanged, so copying them is the whole decode. This
    // decoder reconstructs no other filter type.
    EXPECT_EQ(raw[row], 0) << "row " << y;
    out.rgb.insert(out.rgb.end(), raw.begin() + row + 1, raw.begin() + row + 1 + out.width * 3);
  }
  return out;
}

// The file name a reply links to or names.
std::string linked_name(const std::string& reply) {
  // Captures the bare file name, a prefix, 16 lower-case hex digits and an extension, without the
  // /api/images/ path. When nothing matches, the expectation fails and m[1] yields an empty name.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(reply, m, std::regex("/api/images/((tolvex|vec)-[0-9a-f]{16}\\.(png|svg))")))
      << reply;
  return m[1].str();
}

// Each test gets a fresh temporary directory and an engine rooted at its models subdirectory,
// running on a two-thread IoRunner.
class ImagePath : public ::testing::Test {
 protected:
  // data and io are declared before engine, so they already exist when the engine is made. Members
  // are destroyed in reverse order, so the engine goes first, while its executor and directory are
  // still there.
  ImagePath() { engine = engine_state_init(data.path / "models", io.io().get_executor()); }
  InferenceResult ask(const std::string& prompt, const InferenceSettings& s) {
    // Drives the inference coroutine on the runner and waits for its result, so each test reads as
    // straight-line code.
    return io.run(run_local_inference(*engine, prompt, s));
  }
  fs::path images() const { return data.path / "models" / "generated_images"; }
  TempDir data;
  tolvex::testing::IoRunner io{2};
  std::shared_ptr<EngineState> engine;
};

// For each aspect ratio, one request is checked against an independent rendering of the same
// subject, and then repeated.
TEST_F(ImagePath, PngFileDecodesToThePaintedPictureAndRepeats) {
  struct Case {
    const char* aspect;
    std::uint32_t width, height;
  };
  // 4:3 yields 640x640, the same as 1:1, and not a 4:3 frame. The test in ImageChoices confirms
  // this through picture_size.
  for (const Case& c : {Case{"1:1", 640, 640}, Case{"16:9", 768, 432}, Case{"9:16", 432, 768}, Case{"4:3", 640, 640}}) {
    SCOPED_TRACE(c.aspect);
    InferenceSettings s = default_request_settings();
    s.aspect_ratio = c.aspect;
    auto r = ask("draw a neon city at sunset", s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A PNG answer counts 256 tokens, while the SVG test below expects 192.
    EXPECT_EQ(r->tokens, 256u);
    const std::string name = linked_name(r->text);
    const std::string file = testing::slurp(images() / name);
    // A picture is named after the first 16 hex digits of the SHA-256 of its bytes. Identical
    // bytes therefore always land under the same name.
    EXPECT_EQ(name, "tolvex-" + common::sha256_hex(file).substr(0, 16) + ".png");
    const DecodedPng png = decode_png(file);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    // The expected pixels are built from "neon city at sunset", the prompt minus "draw a ". So
    // this also pins down the subject that reaches the renderer.
    auto values = render_neural_raster(*engine, "neon city at sunset", s.image_style);
    ASSERT_TRUE(values.has_value());
    const auto want = render_scene_pixels("neon city at sunset", s.image_style, c.width, c.height, *values);
    ASSERT_EQ(png.rgb.size(), want.size());
    // The three spot checks are the first byte, one past the middle, and the first byte of the
    // last pixel. Each prints its index on failure. The whole-vector comparison after them is
    // wrapped in EXPECT_TRUE so that a mismatch does not dump megabytes of pixels.
    for (std::size_t at : {std::size_t{0}, want.size() / 2 + 1, want.size() - 3})
      EXPECT_EQ(png.rgb[at], want[at]) << at;
    EXPECT_TRUE(png.rgb == want);
    // A second identical request must give the same reply and leave the same file bytes. Neither
    // the time nor any randomness may enter the picture.
    auto again = ask("draw a neon city at sunset", s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, r->text);
    EXPECT_EQ(testing::slurp(images() / name), file);
  }
  // Nothing but the pictures in the directory: no temporary file stays behind.
  for (const auto& e : fs::directory_iterator(images()))
    EXPECT_TRUE(is_generated_image_name(e.path().filename().string())) << e.path();
}

// Only the engine is set. The default style (photorealistic) and the default aspect give 640x640.
TEST_F(ImagePath, PngReplyText) {
  InferenceSettings s = default_request_settings();
  s.image_engine = std::string(kLocalImageEngine);
  auto r = ask("Draw a red fox!", s);
  ASSERT_TRUE(r.has_value());
  const std::string name = linked_name(r->text);
  // The byte count comes from the written file, and the expected text is built from it. For
  // example, 20480 bytes appear as "20480" and as "20.0 KB".
  const auto size = fs::file_size(images() / name);
  // name.substr(7, 16) skips the 7-character "tolvex-" prefix and keeps the 16-digit digest that
  // also names the file.
  EXPECT_EQ(r->text,
            "[Neural Core: Tolvex CPU Tensor Latent Field \u00b7 Local PNG Raster Synthesis]\n\n"
            "Synthesized locally on your machine (`" + std::to_string(size) +
                "` bytes PNG written to disk, zero external cloud APIs):\n\n"
                "![red fox](" + kImageBase + name + ")\n\n"
                "\u2022 **Visual Prompt**: \"red fox\"\n"
                "\u2022 **Visual Style**: photorealistic\n"
                "\u2022 **Resolution**: 640x640 PNG (" + fmt::format("{:.1f}", size / 1024.0) + " KB)\n"
                "\u2022 **Engine**: Local Tolvex Tensor & Procedural Scene Rasterizer (100% Offline)\n"
                "\u2022 **SHA-256 Image Prefix**: `" + name.substr(7, 16) + "`\n\n"
                "Verified execution across local CPU tensor memory under the Tolvex AI Constitution.");
}

// The label depends on the engine name and on the flag. "mesh_gpu" gets its own label, and any
// other unmatched engine, such as "web_grounding", gets the plain rasterizer label without the
// offline note.
TEST(ImageChoices, EngineLabelsSizesAndNames) {
  EXPECT_EQ(png_engine_label("mesh_gpu", true), "Local Node Tensor Rasterizer (Executed on this Node)");
  EXPECT_EQ(png_engine_label(kLocalImageEngine, true),
            "Local Tolvex Tensor Rasterizer (stable-diffusion-v1-5.gguf present)");
  EXPECT_EQ(png_engine_label(kLocalImageEngine, false),
            "Local Tolvex Tensor & Procedural Scene Rasterizer (100% Offline)");
  EXPECT_EQ(png_engine_label("web_grounding", true), "Local Tolvex Tensor & Procedural Scene Rasterizer");
  EXPECT_EQ(picture_size("16:9"), (PictureSize{768, 432}));
  EXPECT_EQ(picture_size("9:16"), (PictureSize{432, 768}));
  EXPECT_EQ(picture_size("4:3"), (PictureSize{640, 640}));
  InferenceSettings s = default_request_settings();
  EXPECT_FALSE(wants_svg(s));
  // The style is compared case-sensitively, so only lower-case "vector" selects SVG. The
  // "vector_svg" engine selects it whatever the style.
  s.image_style = "Vector";
  EXPECT_FALSE(wants_svg(s));
  s.image_style = "vector";
  EXPECT_TRUE(wants_svg(s));
  s = default_request_settings();
  s.image_engine = "vector_svg";
  EXPECT_TRUE(wants_svg(s));
  // A valid name pairs its prefix with its extension, uses exactly 16 lower-case hex digits and
  // has no path part. The empty name is rejected.
  const std::pair<const char*, bool> names[] = {
      {"tolvex-0123456789abcdef.png", true}, {"vec-0123456789abcdef.svg", true},
      {"tolvex-0123456789ABCDEF.png", false}, {"tolvex-0123456789abcdef.svg", false},
      {"vec-0123456789abcdef.png", false},   {"tolvex-0123456789abcde.png", false},
      {"../tolvex-0123456789abcdef.png", false}, {"", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_generated_image_name(name), ok) << name;
}

// A vector style request should write an SVG, put its full text in the reply and produce a file
// that parses as XML.
TEST_F(ImagePath, SvgFileIsWellFormedAndTheReplyShowsIt) {
  InferenceSettings s = default_request_settings();
  s.image_style = "vector";
  s.aspect_ratio = "16:9";
  auto r = ask("create an image of a quiet harbour", s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // An SVG answer counts 192 tokens, where a PNG answer counts 256.
  EXPECT_EQ(r->tokens, 192u);
  const std::string name = linked_name(r->text);
  const std::string svg = testing::slurp(images() / name);
  EXPECT_EQ(name, "vec-" + common::sha256_hex(svg).substr(0, 16) + ".svg");
  EXPECT_EQ(r->text, "[Neural Core: Tolvex Tensor Latent Projection \u00b7 Native Vector & SVG Engine]\n\n"
                     "Synthesized directly on your local CPU from prompt semantics and Tolvex latent harmonics (`" +
                         name + "`):\n\n```xml\n" + svg +
                         "\n```\n\n"
                         "\u2022 **Subject**: \"a quiet harbour\"\n"
                         "\u2022 **Style**: vector\n"
                         "\u2022 **Resolution**: 768x432 (Scalable Vector Graphics)\n"
                         "\u2022 **Local File**: `" + kImageBase + name + "`\n\n"
                         "Verified execution across local CPU tensor memory under the Tolvex AI Constitution.");
  // The reply checks above have already run. Only the parse check is skipped when the shell cannot
  // find xmllint.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  EXPECT_EQ(std::system(("xmllint --noout '" + (images() / name).string() + "' 2>/dev/null").c_str()), 0);
}

// This test builds its own engine, because the budget has to be passed through EngineOptions.
TEST(ImagePathBudget, EachNewPictureKeepsItsFileAndPushesOutTheOldest) {
  TempDir data;
  tolvex::testing::IoRunner io{2};
  EngineOptions o = EngineOptions::defaults();
  o.image_budget_bytes = 1;  // smaller than any picture: only the newest stays
  auto engine = engine_state_init(data.path / "models", io.io().get_executor(), o);
  InferenceSettings svg = default_request_settings();
  svg.image_engine = "vector_svg";
  std::vector<std::string> names;
  for (const auto& [prompt, settings] : {std::pair{"draw a red fox", default_request_settings()},
                                          std::pair{"draw a blue whale", svg},
                                          std::pair{"draw a green frog", default_request_settings()}}) {
    // PNG and SVG requests alternate to show that both kinds share one budget.
    auto r = io.run(run_local_inference(*engine, prompt, settings));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    names.push_back(linked_name(r->text));
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(data.path / "models" / "generated_images"))
      present.push_back(e.path().filename().string());
    // After each request the directory holds exactly the newest picture. The earlier one, of
    // either kind, is gone.
    EXPECT_EQ(present, std::vector<std::string>{names.back()}) << prompt;
  }
}

// Turns directory creation into a failure and checks how each image kind reacts.
TEST_F(ImagePath, WriteFailures) {
  // The images directory cannot be made (a file stands in its place).
  testing::put(data.path / "models", "generated_images", "not a directory");
  auto png = ask("draw a red fox", default_request_settings());
  ASSERT_FALSE(png.has_value());
  // The PNG path turns the write failure into an error result with this fixed prefix.
  EXPECT_TRUE(png.error().message().starts_with("Failed to write generated PNG image: ")) << png.error().message();
  InferenceSettings s = default_request_settings();
  s.image_engine = "vector_svg";
  auto svg = ask("draw a red fox", s);  // answered all the same; its link leads nowhere
  ASSERT_TRUE(svg.has_value());
  // The reply still links the SVG name even though no file was written.
  EXPECT_NE(svg->text.find("/api/images/vec-"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::engine
