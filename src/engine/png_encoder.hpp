// Uncompressed PNG files for the procedural image path: RGB, 8 bits, one IDAT
// holding a zlib stream of stored deflate blocks, so equal pixels always give
// equal bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvex::engine {

// CRC-32 as PNG defines it (reflected 0xEDB88320, initial and final complement).
std::uint32_t png_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Adler-32 as zlib defines it.
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

// Appends one chunk: big-endian data length, the 4 type bytes, the data, the
// CRC-32 of type and data (big-endian). `type` must be 4 bytes.
void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

// The complete PNG file of a `width` x `height` RGB picture; `rgb` holds
// 3 * width * height bytes, row by row (missing bytes read as 0). A picture
// with no rows gets one empty final stored block, still a valid stream.
std::vector<std::uint8_t> encode_png_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);

}  // namespace tolvex::engine
