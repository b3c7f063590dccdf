// Procedural pictures for image requests: 32 parameters derived from the
// prompt, then a landscape painted pixel by pixel in 32-bit float arithmetic
// (sky, stars, sun, clouds, skyline or ridges, water or ground, style), so the
// same subject, style and size always give the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.hpp"

namespace tolvex::engine {

struct EngineState;

// The 32 picture parameters in [0, 1] for a subject and style. Runs on the
// CPU; the error text is kept for tensor failures, which this form never has.
std::expected<std::vector<float>, EngineError> render_neural_raster(const EngineState& engine, std::string_view subject,
                                                                    std::string_view style);

// The painted picture as 3 * W * H bytes, R, G, B row by row. Parameter k is
// v[k mod n], or 0.5 when v is empty.
std::vector<std::uint8_t> render_scene_pixels(std::string_view subject, std::string_view style, std::uint32_t width,
                                              std::uint32_t height, std::span<const float> v);

// The complete (uncompressed) PNG file of render_scene_pixels. Never fails.
std::vector<std::uint8_t> render_scene_png(std::string_view subject, std::string_view style, std::uint32_t width,
                                           std::uint32_t height, std::span<const float> v);

// The keyword flags of a subject and style (substring matches on the
// lower-cased "subject style").
struct SceneFlags {
  bool neon = false;
  bool night = false;
  bool dusk = false;
  bool forest = false;
  bool city = false;
  bool water = false;
  bool anime = false;
  bool watercolor = false;
};
SceneFlags scene_flags(std::string_view subject, std::string_view style);

// The scene's hash: a value from 0 to 1 for any 32-bit input.
float hash_unit(std::uint32_t h);

}  // namespace tolvex::engine
