// The vector version of an image request: sky gradient, glowing sun, two
// ridges, ground band and caption as one SVG document. Palette from keywords
// in subject and style; geometry from the 32 picture parameters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::engine {

// The SVG document (no trailing line feed). Parameter k is v[k mod n], or 0.5
// when v is empty. Pure; never fails.
std::string compose_svg(std::string_view subject, std::string_view style, std::uint32_t width, std::uint32_t height,
                        std::span<const float> v);

// `text` without any '"', '&', '<' or '>'.
std::string svg_safe_text(std::string_view text);

}  // namespace tolvex::engine
