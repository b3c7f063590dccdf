/*
 * Makes random identifiers: 16 random bytes are stamped as a version-4 UUID, then hex-encoded
 * plain, hyphenated 8-4-4-4-12, or after a prefix.
 */
#include "common/ids.hpp"

#include <array>
#include <cstdint>

#include "common/crypto.hpp"
#include "common/hex.hpp"

namespace tolvex::common {
namespace {
std::array<std::uint8_t, 16> uuid_bytes() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The high nibble of byte 6 becomes 4, the version field.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The two top bits of byte 8 become 10, the variant field.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}
}  // namespace

std::string uuid_v4_simple() { return hex_encode(uuid_bytes()); }

std::string uuid_v4_hyphenated() {
  std::string h = uuid_v4_simple();
  // Cuts the 32 digits at 8, 12, 16 and 20, giving 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string new_id(std::string_view prefix) { return std::string(prefix) + uuid_v4_simple(); }

}  // namespace tolvex::common
