/*
 * Tests the PNG writer against zlib and known checksum values. Small helpers split a finished file
 * into chunks and verify each CRC, inflate the IDAT payload with zlib, and build deterministic RGB
 * input. The tests check the checksum functions, one chunk on its own, then whole files: exact
 * byte sizes, IHDR fields, the stored-block layout of the zlib stream, and what happens with a
 * short pixel buffer or zero rows.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/png_encoder.hpp"

namespace tolvex::engine {
namespace {

// Views the string's characters as bytes without copying, so literals can be passed to the
// checksum functions. The view is valid only while the string is.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads four bytes as a big-endian value, the byte order PNG uses for chunk lengths and CRCs. The
// caller must keep at + 3 inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// Splits a PNG file into chunks, checking the signature, every length and every CRC.
std::vector<Chunk> parse_png(const std::vector<std::uint8_t>& file) {
  static const std::vector<std::uint8_t> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<Chunk> chunks;
  EXPECT_GE(file.size(), 8U);
  EXPECT_TRUE(std::equal(kSignature.begin(), kSignature.end(), file.begin()));
  std::size_t pos = 8;
  while (pos < file.size()) {
    // Each chunk has 12 bytes of framing (length, type, CRC) around its data. The EXPECT reports a
    // truncated file and the break stops any read past the end.
    EXPECT_LE(pos + 12, file.size());
    if (pos + 12 > file.size()) break;
    std::uint32_t len = be32(file, pos);
    EXPECT_LE(pos + 12 + len, file.size());
    if (pos + 12 + len > file.size()) break;
    Chunk c;
    c.type.assign(file.begin() + pos + 4, file.begin() + pos + 8);
    c.data.assign(file.begin() + pos + 8, file.begin() + pos + 8 + len);
    // The CRC covers the type and the data but not the length field, so it starts at pos + 4 and
    // runs len + 4 bytes.
    std::uint32_t want = static_cast<std::uint32_t>(
        crc32(0L, file.data() + pos + 4, static_cast<uInt>(len + 4)));
    EXPECT_EQ(be32(file, pos + 8 + len), want) << "CRC of " << c.type;
    chunks.push_back(std::move(c));
    pos += 12 + len;
  }
  // The last chunk must end exactly at the end of the file, with no trailing bytes.
  EXPECT_EQ(pos, file.size());
  return chunks;
}

std::vector<std::uint8_t> inflate_all(const std::vector<std::uint8_t>& stream, std::size_t expected_size) {
  // The 16 spare bytes let output slightly longer than expected still fit, so it shows up as a
  // mismatch in the caller's comparison.
  std::vector<std::uint8_t> out(expected_size + 16);
  uLongf out_len = static_cast<uLongf>(out.size());
  int rc = uncompress(out.data(), &out_len, stream.data(), static_cast<uLong>(stream.size()));
  EXPECT_EQ(rc, Z_OK);
  out.resize(out_len);
  return out;
}

std::vector<std::uint8_t> test_pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(3ULL * w * h);
  // Gives deterministic bytes that vary from one to the next; for example i = 7 gives (217 + 1) &
  // 0xFF = 218.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 31 + i / 7) & 0xFF);
  return rgb;
}

TEST(PngChecksums, KnownValues) {
  // 0xCBF43926 is the standard CRC-32 check value, and 0xAE426082 is the CRC every empty IEND
  // chunk carries.
  EXPECT_EQ(png_crc32(bytes_of("123456789")), 0xCBF43926U);
  EXPECT_EQ(png_crc32(bytes_of("IEND")), 0xAE426082U);
  EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398U);
  EXPECT_EQ(adler32({}), 1U);
  // Long runs of 0xFF exercise the deferred modulus.
  std::vector<std::uint8_t> ff(1'000'000, 0xFF);
  EXPECT_EQ(adler32(ff), static_cast<std::uint32_t>(::adler32(1L, ff.data(), static_cast<uInt>(ff.size()))));
}

TEST(PngChunk, EmptyIendIsTheStandardTrailer) {
  std::vector<std::uint8_t> out = {0xAB};
  // write_png_chunk appends, so the leading 0xAB stays. After it come a zero length, the type and
  // the CRC.
  write_png_chunk(out, "IEND", {});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAB, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

TEST(PngEncoder, SizesAndStructureOfTheImagePathSizes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t file_size;
  };
  // Worked size for 640x640: raw rows 640 * 1921 = 1,229,440 bytes. Add 19 stored-block headers
  // (95), the zlib header and Adler-32 (6), IDAT framing (12), then signature 8, IHDR 25 and IEND
  // 12, giving 1,229,598. For 1x1: 4 + 5 + 6 + 12 + 45 = 72.
  for (Case c : {Case{640, 640, 1'229'598}, Case{768, 432, 995'903}, Case{432, 768, 996'239}, Case{1, 1, 72},
                 Case{5, 3, 116}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    std::vector<std::uint8_t> rgb = test_pattern(c.w, c.h);
    std::vector<std::uint8_t> file = encode_png_rgb(c.w, c.h, rgb);
    EXPECT_EQ(file.size(), c.file_size);

    std::vector<Chunk> chunks = parse_png(file);
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(chunks[0].type, "IHDR");
    // Width and height go in big-endian order, then bit depth 8, colour type 2 (RGB), and
    // compression, filter and interlace all 0.
    std::vector<std::uint8_t> ihdr = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      ihdr[i] = static_cast<std::uint8_t>(c.w >> (24 - 8 * i));
      ihdr[4 + i] = static_cast<std::uint8_t>(c.h >> (24 - 8 * i));
    }
    EXPECT_EQ(chunks[0].data, ihdr);
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());

    // The filtered rows: filter byte 0, then the row's pixels.
    std::size_t row = 3ULL * c.w;
    std::vector<std::uint8_t> want;
    for (std::size_t y = 0; y < c.h; ++y) {
      want.push_back(0);
      want.insert(want.end(), rgb.begin() + y * row, rgb.begin() + (y + 1) * row);
    }
    // The inflated data equals the rows with a 0 prepended to each, so every row uses PNG filter
    // type 0 and the pixels are stored unchanged.
    EXPECT_EQ(inflate_all(chunks[1].data, want.size()), want);
  }
}

TEST(PngEncoder, StoredBlocksOf65535Bytes) {
  std::vector<std::uint8_t> file = encode_png_rgb(640, 640, test_pattern(640, 640));
  std::vector<Chunk> chunks = parse_png(file);
  ASSERT_EQ(chunks.size(), 3U);
  const std::vector<std::uint8_t>& z = chunks[1].data;
  ASSERT_GE(z.size(), 2U);
  // 0x78 0x01 is the two-byte zlib header the encoder emits.
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0x01);
  std::size_t pos = 2, blocks = 0, total = 0;
  std::vector<std::size_t> lengths;
  while (pos + 5 <= z.size()) {
    // A head byte of 1 marks the final stored block and 0 a non-final one. LEN and NLEN are
    // little-endian, and NLEN is the one's complement of LEN.
    std::uint8_t head = z[pos];
    std::size_t len = z[pos + 1] | (z[pos + 2] << 8);
    std::size_t nlen = z[pos + 3] | (z[pos + 4] << 8);
    EXPECT_EQ(len ^ 0xFFFF, nlen);
    lengths.push_back(len);
    total += len;
    ++blocks;
    pos += 5 + len;
    if (head == 1) break;
    EXPECT_EQ(head, 0);
  }
  // 1,229,440 raw bytes make 18 full blocks of 65535 (1,179,630 bytes) plus a last block of
  // 49,810.
  EXPECT_EQ(blocks, 19U);
  EXPECT_EQ(total, 640U * 1921U);
  EXPECT_EQ(lengths.front(), 65535U);
  EXPECT_EQ(lengths.back(), 49810U);
  EXPECT_EQ(pos + 4, z.size());  // Adler-32 follows the final block
}

TEST(PngEncoder, ShortPixelBufferReadsAsBlack) {
  // A 2x2 image needs 12 pixel bytes but only 3 are given. The missing ones come out as 0, and two
  // rows of 1 + 6 bytes make 14.
  std::vector<std::uint8_t> file = encode_png_rgb(2, 2, std::vector<std::uint8_t>{9, 9, 9});
  std::vector<Chunk> chunks = parse_png(file);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(inflate_all(chunks[1].data, 14),
            (std::vector<std::uint8_t>{0, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PngEncoder, ZeroRowsStillGiveAValidStream) {
  // With height 0 there are no rows, yet the file still has all three chunks and the stream
  // inflates to nothing.
  std::vector<std::uint8_t> file = encode_png_rgb(4, 0, {});
  std::vector<Chunk> chunks = parse_png(file);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_TRUE(inflate_all(chunks[1].data, 0).empty());
}

}  // namespace
}  // namespace tolvex::engine
