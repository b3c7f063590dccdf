/*
 * Builds PNG files with no compression. encode_png_rgb lays out the scanlines, wraps them in zlib
 * stored blocks closed by an adler32 sum, and frames IHDR, IDAT and IEND with write_png_chunk,
 * which seals each chunk with png_crc32 from a table built at compile time. No state is kept
 * between calls, so equal inputs give equal bytes.
 */
#include "engine/png_encoder.hpp"

#include <algorithm>
#include <array>

namespace tolvex::engine {

namespace {

// Each entry is the CRC state for one byte value after eight shift-and-xor rounds, so png_crc32
// needs only one table step per input byte.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

constexpr std::size_t kStoredBlockMax = 65535;

}  // namespace

std::uint32_t png_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // Undoing the final complement here lets a caller pass an earlier result as `crc` to continue a
  // running checksum; the default 0 starts from the standard all-ones state.
  std::uint32_t c = crc ^ 0xFFFFFFFFU;
  for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFFU] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kMod = 65521;
  std::uint32_t a = 1, b = 0;
  // 5552 is the longest run whose sums cannot overflow 32 bits before the reduction.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = std::min(bytes.size(), pos + 5552);
    for (; pos < end; ++pos) {
      a += bytes[pos];
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  // Empty input gives 1, because a starts at 1 and b at 0.
  return (b << 16) | a;
}

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length field, so the offset where the type
  // starts is kept.
  std::size_t type_at = out.size();
  for (char ch : type) out.push_back(static_cast<std::uint8_t>(ch));
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, png_crc32(std::span<const std::uint8_t>(out.data() + type_at, out.size() - type_at)));
}

std::vector<std::uint8_t> encode_png_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb) {
  // Each scanline is one filter byte plus 3 bytes per pixel, so a width of 100 gives 301 bytes per
  // row.
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(width);
  const std::size_t data_size = static_cast<std::size_t>(height) * (row_bytes + 1);

  std::vector<std::uint8_t> image(data_size, 0);
  for (std::size_t y = 0; y < height; ++y) {
    std::size_t src = y * row_bytes;
    std::uint8_t* dst = image.data() + y * (row_bytes + 1) + 1;  // filter byte 0 stays
    // Rows past the end of `rgb` stay all zero, and a short last row is copied only as far as the
    // input goes.
    if (src < rgb.size()) std::copy_n(rgb.data() + src, std::min(row_bytes, rgb.size() - src), dst);
  }

  // Rounds up to whole blocks: 1000 x 1000 gives 3,001,000 bytes and 46 blocks. A zero-size image
  // still gets one empty block.
  const std::size_t blocks = std::max<std::size_t>(1, (data_size + kStoredBlockMax - 1) / kStoredBlockMax);
  std::vector<std::uint8_t> zlib;
  zlib.reserve(2 + blocks * 5 + data_size + 4);
  // The zlib header names deflate with a 32K window and no dictionary; 0x7801 is a multiple of 31,
  // as the header check requires.
  zlib.push_back(0x78);
  zlib.push_back(0x01);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::size_t len = std::min(kStoredBlockMax, data_size - pos);
    // BFINAL is set on the last block only, and BTYPE 00 marks a stored block.
    zlib.push_back(i + 1 == blocks ? 1 : 0);
    auto len16 = static_cast<std::uint16_t>(len);
    auto nlen16 = static_cast<std::uint16_t>(~len16);
    // LEN is little-endian, followed by NLEN, its one's complement. len never exceeds 65535, so
    // the 16-bit cast loses nothing.
    zlib.push_back(static_cast<std::uint8_t>(len16));
    zlib.push_back(static_cast<std::uint8_t>(len16 >> 8));
    zlib.push_back(static_cast<std::uint8_t>(nlen16));
    zlib.push_back(static_cast<std::uint8_t>(nlen16 >> 8));
    zlib.insert(zlib.end(), image.begin() + static_cast<std::ptrdiff_t>(pos),
                image.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  // The checksum is taken over the uncompressed scanlines, including the filter bytes.
  put_be32(zlib, adler32(image));

  std::vector<std::uint8_t> out;
  out.reserve(8 + 25 + 12 + zlib.size() + 12);
  for (std::uint8_t b : {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) out.push_back(b);
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Bit depth 8, colour type 2 (truecolour RGB), default compression and filter methods, no
  // interlace.
  for (std::uint8_t b : {8, 2, 0, 0, 0}) ihdr.push_back(b);
  write_png_chunk(out, "IHDR", ihdr);
  write_png_chunk(out, "IDAT", zlib);
  write_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace tolvex::engine
