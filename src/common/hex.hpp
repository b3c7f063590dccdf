// Lower-case hexadecimal text of bytes, and its strict inverse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::common {

std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Accepts upper and lower case digits; nothing on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// True when every character is 0-9, a-f or A-F (and the text is not empty).
bool is_hex(std::string_view text);

}  // namespace tolvex::common
