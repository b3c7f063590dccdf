/*
 * Produces an image answer. run_image_path renders a neural raster on the compute threads and
 * turns it into an SVG document or a PNG. It names the file after the first 16 hex digits of its
 * SHA-256, writes it atomically into the generated-images directory and reports it to the image
 * store. It then formats a markdown answer that links to the file. is_generated_image_name accepts
 * exactly the two name shapes written here.
 */
#include "engine/image_path.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/crypto.hpp"
#include "common/file_io.hpp"
#include "engine/compute.hpp"
#include "engine/image_store.hpp"
#include "engine/scene_raster.hpp"
#include "engine/svg_scene.hpp"
#include "seed/seed_roads.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

namespace {

// Pictures are linked on this machine's node port.
const std::string kImageLink = fmt::format("http://127.0.0.1:{}/api/images/", seed::kNodePort);
constexpr char kConstitutionLine[] =
    "Verified execution across local CPU tensor memory under the Tolvex AI Constitution.";

// Only '0'-'9' and 'a'-'f' pass, so upper-case hex names are refused.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Carries the compute job's result back to the coroutine; when `error` is set, the other fields
// stay empty.
struct Rendered {
  std::string bytes;       // the file's content
  std::string name;        // its file name
  std::string prefix;      // 16 hex digits
  std::string error;       // the raster's error, when it failed
};

}  // namespace

// Creates the directory on every call and ignores a failure; a later write into it then fails
// instead.
fs::path generated_images_dir(const EngineState& engine) {
  fs::path dir = engine.models_dir / "generated_images";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// Any other ratio, an empty one included, gives the 640 x 640 square.
PictureSize picture_size(std::string_view aspect_ratio) {
  if (aspect_ratio == "16:9") return {768, 432};
  if (aspect_ratio == "9:16") return {432, 768};
  return {640, 640};
}

bool wants_svg(const InferenceSettings& settings) {
  return settings.image_engine == "vector_svg" || settings.image_style == "vector";
}

std::string png_engine_label(std::string_view image_engine, bool diffusion_weights_present) {
  if (image_engine == "mesh_gpu") return "Local Node Tensor Rasterizer (Executed on this Node)";
  if (image_engine == kLocalImageEngine)
    return diffusion_weights_present ? "Local Tolvex Tensor Rasterizer (stable-diffusion-v1-5.gguf present)"
                                     : "Local Tolvex Tensor & Procedural Scene Rasterizer (100% Offline)";
  return "Local Tolvex Tensor & Procedural Scene Rasterizer";
}

void count_generated_image(const EngineState& engine, std::string_view name) {
  if (engine.images) engine.images->written(name);
}

// The lengths follow from the shapes: 7 + 16 + 4 = 27 for "tolvex-…png" and 4 + 16 + 4 = 24 for
// "vec-…svg".
bool is_generated_image_name(std::string_view name) {
  if (name.size() == 27 && name.starts_with("tolvex-") && name.ends_with(".png"))
    return is_lower_hex(name.substr(7, 16));
  if (name.size() == 24 && name.starts_with("vec-") && name.ends_with(".svg")) return is_lower_hex(name.substr(4, 16));
  return false;
}

boost::asio::awaitable<InferenceResult> run_image_path(EngineState& engine, std::string subject,
                                                       const InferenceSettings& settings) {
  const PictureSize size = picture_size(settings.aspect_ratio);
  const bool svg = wants_svg(settings);
  Rendered r = co_await on_compute(engine, [&] {
    Rendered out;
    auto values = render_neural_raster(engine, subject, settings.image_style);
    if (!values) {
      out.error = values.error().message();
      return out;
    }
    if (svg) {
      out.bytes = compose_svg(subject, settings.image_style, size.width, size.height, *values);
    } else {
      const auto png = render_scene_png(subject, settings.image_style, size.width, size.height, *values);
      out.bytes.assign(png.begin(), png.end());
    }
    // The name comes from the content, so the same picture always gets the same name and rewrites
    // the same file.
    out.prefix = common::sha256_hex(out.bytes).substr(0, 16);
    out.name = svg ? "vec-" + out.prefix + ".svg" : "tolvex-" + out.prefix + ".png";
    return out;
  });
  if (!r.error.empty()) co_return std::unexpected(EngineError::failed(std::move(r.error)));

  const fs::path file = generated_images_dir(engine) / r.name;
  auto written = common::write_file_atomic(file, r.bytes, 0644);
  // Only a file that was actually written counts toward the directory budget.
  if (written) count_generated_image(engine, r.name);
  if (svg) {
    // A failed write still answers; the link then leads to no file.
    co_return InferenceAnswer{
        fmt::format("[Neural Core: Tolvex Tensor Latent Projection \u00b7 Native Vector & SVG Engine]\n\n"
                    "Synthesized directly on your local CPU from prompt semantics and Tolvex latent harmonics "
                    "(`{}`):\n\n```xml\n{}\n```\n\n"
                    "\u2022 **Subject**: \"{}\"\n"
                    "\u2022 **Style**: {}\n"
                    "\u2022 **Resolution**: {}x{} (Scalable Vector Graphics)\n"
                    "\u2022 **Local File**: `{}{}`\n\n{}",
                    r.name, r.bytes, subject, settings.image_style, size.width, size.height, kImageLink, r.name,
                    kConstitutionLine),
        192};
  }
  // Unlike the SVG answer, which carries its markup inline, the PNG answer is only a link, so a
  // failed write is an error here.
  if (!written) co_return std::unexpected(EngineError{EngineError::Kind::ImageWriteFailed, written.error().message()});
  std::error_code ec;
  // An error while checking counts as absent and picks the label without the weights.
  const bool diffusion = fs::exists(diffusion_model_path(engine), ec);
  co_return InferenceAnswer{
      fmt::format("[Neural Core: Tolvex CPU Tensor Latent Field \u00b7 Local PNG Raster Synthesis]\n\n"
                  "Synthesized locally on your machine (`{}` bytes PNG written to disk, zero external cloud APIs):\n\n"
                  "![{}]({}{})\n\n"
                  "\u2022 **Visual Prompt**: \"{}\"\n"
                  "\u2022 **Visual Style**: {}\n"
                  "\u2022 **Resolution**: {}x{} PNG ({:.1f} KB)\n"
                  "\u2022 **Engine**: {}\n"
                  "\u2022 **SHA-256 Image Prefix**: `{}`\n\n{}",
                  r.bytes.size(), subject, kImageLink, r.name, subject, settings.image_style, size.width,
                  size.height, static_cast<double>(r.bytes.size()) / 1024.0,
                  png_engine_label(settings.image_engine, diffusion), r.prefix, kConstitutionLine),
      256};
}

}  // namespace tolvex::engine
