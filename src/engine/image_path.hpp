// Image answers: a picture for an image request, rendered as a PNG raster or
// an SVG drawing, stored in the generated-images directory under a name made
// from its SHA-256 digest, and a Markdown reply that links to it.
//
// File names: "tolvex-" + 16 hex + ".png" and "vec-" + 16 hex + ".svg", the
// digits being the first 16 of the file's SHA-256; the same picture always
// gets the same name. Files are written to a temporary name and renamed into
// place, so a reader never sees half a file. The directory has a size budget
// (image_store.hpp): past it, the oldest pictures are removed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_state.hpp"
#include "engine/request_settings.hpp"

namespace tolvex::engine {

// models_dir/generated_images, created (with parents) on every call; a failure is ignored.
std::filesystem::path generated_images_dir(const EngineState& engine);

struct PictureSize {
  std::uint32_t width = 640;
  std::uint32_t height = 640;
  bool operator==(const PictureSize&) const = default;
};
// "16:9" 768 x 432, "9:16" 432 x 768, anything else 640 x 640.
PictureSize picture_size(std::string_view aspect_ratio);

// True when the request takes the SVG composer: image_engine exactly
// "vector_svg" or image_style exactly "vector".
bool wants_svg(const InferenceSettings& settings);

// The engine label of a PNG reply for `image_engine`.
std::string png_engine_label(std::string_view image_engine, bool diffusion_weights_present);

// Counts the picture `name` just written to the generated-images directory
// against its size budget, removing the oldest others when it is passed.
void count_generated_image(const EngineState& engine, std::string_view name);

// A name of the generated-images directory: "tolvex-" or "vec-", 16 lower-case
// hex digits, ".png" or ".svg" respectively.
bool is_generated_image_name(std::string_view name);

// The image path of run_local_inference: the reply text with token count 256
// (PNG) or 192 (SVG). Errors: the raster's, or "Failed to write generated PNG
// image: {}"; a failed SVG write still answers. Raster and encoding run on
// the engine's compute threads.
boost::asio::awaitable<InferenceResult> run_image_path(EngineState& engine, std::string subject,
                                                       const InferenceSettings& settings);

}  // namespace tolvex::engine
