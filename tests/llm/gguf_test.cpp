/*
 * Tests the GGUF reader and writer. A writer holding one value of each metadata type plus an f32
 * and a Q8_0 tensor is serialized, parsed back and checked field by field, including 32-byte data
 * alignment. It is also written to disk and reopened, with missing paths and directories reported
 * as Io errors and an empty file as a Format error. Every prefix of the serialized bytes is parsed
 * to show where parsing starts to succeed, and a small byte builder produces malformed headers
 * that must each fail with a Format error carrying a given message fragment.
 */
#include "llm/gguf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "llm/quant.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::llm {
namespace {

// Each tensor is registered with its dims, type and a callback that fills the byte span the writer
// hands it; the round-trip test expects 24 bytes for the 3x2 f32 tensor and 68 for the Q8_0 one.
GgufWriter sample_writer() {
  GgufWriter w;
  GgufValue u8;
  u8.type = GgufValueType::UINT8;
  u8.uint = 200;
  GgufValue i8;
  i8.type = GgufValueType::INT8;
  i8.sint = -100;
  GgufValue u16;
  u16.type = GgufValueType::UINT16;
  u16.uint = 60000;
  GgufValue i16;
  i16.type = GgufValueType::INT16;
  i16.sint = -30000;
  GgufValue i64;
  i64.type = GgufValueType::INT64;
  // -2^40 needs more than 32 bits, so the signed 64-bit value only survives if it is written and
  // read at full width.
  i64.sint = -(std::int64_t{1} << 40);
  GgufValue f64;
  f64.type = GgufValueType::FLOAT64;
  f64.real = 0.1;
  w.set("a.u8", u8);
  w.set("a.i8", i8);
  w.set("a.u16", u16);
  w.set("a.i16", i16);
  w.set("a.u32", GgufValue::u32(4000000000u));
  w.set("a.i32", GgufValue::i32(-7));
  // 2^63 is one past the largest int64, which is why the round-trip test expects as_int() on it to
  // be empty.
  w.set("a.u64", GgufValue::u64(std::uint64_t{1} << 63));
  w.set("a.i64", i64);
  w.set("a.f32", GgufValue::f32(1.5f));
  w.set("a.f64", f64);
  w.set("a.bool", GgufValue::boolean_value(true));
  w.set("a.str", GgufValue::str("héllo"));
  // The empty second element checks that zero-length strings inside arrays round-trip.
  w.set("a.strs", GgufValue::arr(GgufValueType::STRING, {GgufValue::str("x"), GgufValue::str("")}));
  w.set("a.nested", GgufValue::arr(GgufValueType::ARRAY, {GgufValue::arr(GgufValueType::UINT32, {GgufValue::u32(9)})}));
  w.add_tensor("t.f32", {3, 2}, GgmlType::F32, [](std::span<std::uint8_t> out) {
    const float v[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(out.data(), v, sizeof v);
  });
  // 64 values make two Q8_0 blocks of 32; each block is 32 int8 values plus an f16 scale, 34
  // bytes, giving the 68 bytes checked below.
  w.add_tensor("t.q8", {64}, GgmlType::Q8_0, [](std::span<std::uint8_t> out) {
    std::vector<float> v(64, 0.5f);
    quantize_row(GgmlType::Q8_0, v.data(), out.data(), 64);
  });
  return w;
}

TEST(Gguf, RoundTripsEveryValueTypeAndTensorData) {
  const auto bytes = sample_writer().to_bytes();
  auto f = GgufFile::parse(bytes);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->version(), 3u);
  EXPECT_EQ(f->find("a.u8")->uint, 200u);
  EXPECT_EQ(f->find("a.i8")->sint, -100);
  EXPECT_EQ(f->find("a.u16")->uint, 60000u);
  EXPECT_EQ(f->find("a.i16")->sint, -30000);
  EXPECT_EQ(f->find("a.u32")->as_int(), 4000000000);
  EXPECT_EQ(f->find("a.i32")->as_int(), -7);
  EXPECT_EQ(f->find("a.u64")->uint, std::uint64_t{1} << 63);
  EXPECT_FALSE(f->find("a.u64")->as_int());  // does not fit an int64
  EXPECT_EQ(f->find("a.i64")->sint, -(std::int64_t{1} << 40));
  EXPECT_EQ(f->find("a.f32")->real, 1.5);
  EXPECT_EQ(f->find("a.f64")->real, 0.1);
  EXPECT_TRUE(f->find("a.bool")->boolean);
  EXPECT_EQ(f->find("a.str")->text, "héllo");
  ASSERT_EQ(f->find("a.strs")->array.size(), 2u);
  EXPECT_EQ(f->find("a.strs")->array[0].text, "x");
  EXPECT_EQ(f->find("a.nested")->array[0].array[0].uint, 9u);
  EXPECT_EQ(f->find("missing"), nullptr);

  // With no general.alignment key the data section starts on a 32-byte boundary.
  EXPECT_EQ(f->data_offset() % 32, 0u);
  const GgufTensorInfo* t = f->find_tensor("t.f32");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dims, (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(t->n_bytes, 24u);
  float v[6];
  std::memcpy(v, t->data, 24);
  EXPECT_EQ(v[5], 6.0f);
  const GgufTensorInfo* q = f->find_tensor("t.q8");
  // t.f32 fills only 24 bytes, so t.q8 lands on the next 32-byte boundary rather than directly
  // after it.
  EXPECT_EQ(q->offset % 32, 0u);
  EXPECT_EQ(q->n_bytes, 68u);
  float y[64];
  dequantize_row(GgmlType::Q8_0, q->data, y, 64);
  EXPECT_NEAR(y[63], 0.5f, 1e-4);
}

TEST(Gguf, OpensFilesAndReportsOpenFailuresApart) {
  tolvex::testing::TempDir scratch;
  const auto dir = scratch.path;
  ASSERT_TRUE(sample_writer().write(dir / "m.gguf"));
  auto f = GgufFile::open(dir / "m.gguf");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->tensors().size(), 2u);

  auto missing = GgufFile::open(dir / "nope.gguf");
  ASSERT_FALSE(missing);
  // A missing file compares equal on both kind and the system's error text, not only on the kind.
  EXPECT_EQ(missing.error(), (LlmError{LlmError::Kind::Io, "No such file or directory"}));
  auto a_dir = GgufFile::open(dir);
  ASSERT_FALSE(a_dir);
  EXPECT_EQ(a_dir.error().kind, LlmError::Kind::Io);

  // A zero-byte file opens without error, so it must be rejected while parsing, as a Format error.
  std::FILE* e = std::fopen((dir / "empty").c_str(), "wb");
  std::fclose(e);
  auto empty = GgufFile::open(dir / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, LlmError::Kind::Format);
}

TEST(Gguf, EveryTruncationBeforeTheLastTensorByteIsAnError) {
  const auto bytes = sample_writer().to_bytes();
  auto full = GgufFile::parse(bytes);
  ASSERT_TRUE(full);
  const auto& last = full->tensors().back();
  // needed is the end of the last tensor's data; prefixes at or past it still parse, so trailing
  // padding after the last tensor is not required.
  const std::size_t needed = full->data_offset() + last.offset + last.n_bytes;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto f = GgufFile::parse(std::span(bytes.data(), n));
    EXPECT_EQ(static_cast<bool>(f), n >= needed) << "prefix of " << n << " bytes";
  }
}

// Raw header builder for malformed files.
struct Raw {
  // Values are copied in the host's byte order, so the headers built here are little-endian only
  // on a little-endian host.
  std::vector<std::uint8_t> b;
  Raw& u32(std::uint32_t v) { return put(&v, 4); }
  Raw& u64(std::uint64_t v) { return put(&v, 8); }
  Raw& u8(std::uint8_t v) { return put(&v, 1); }
  // Strings are a u64 byte count followed by the bytes, with no terminator.
  Raw& str(const std::string& s) {
    u64(s.size());
    return put(s.data(), s.size());
  }
  Raw& put(const void* p, std::size_t n) {
    b.insert(b.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return *this;
  }
  Raw& head(std::uint64_t tensors, std::uint64_t kvs, std::uint32_t version = 3) {
    // Header order is magic, version, tensor count, then metadata count; the bad-magic case below
    // replaces only the first field.
    return u32(0x46554747).u32(version).u64(tensors).u64(kvs);
  }
  // Tensor record of a 1-D tensor.
  Raw& tensor(const std::string& name, std::uint64_t dim, std::uint32_t type, std::uint64_t offset) {
    // Fields in order: name, dimension count (fixed at 1), the one dimension, type code, and
    // offset relative to the data start.
    return str(name).u32(1).u64(dim).u32(type).u64(offset);
  }
  // Pads to 32 bytes first because tensor offsets count from the aligned data start, then appends
  // zeroed data.
  Raw& pad_and_data(std::size_t data_bytes) {
    while (b.size() % 32) b.push_back(0);
    b.resize(b.size() + data_bytes, 0);
    return *this;
  }
};

TEST(Gguf, MalformedFilesGiveClearErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // The dimension-overflow case multiplies 2^40 by 2^40, i.e. 2^80, which wraps a 64-bit element
  // count. In the data-past-the-end case, 32 f32 elements need 128 bytes but only 64 follow the
  // header.
  const Case cases[] = {
      {"bad magic", Raw().u32(0x12345678).u32(3).u64(0).u64(0).b, "bad magic"},
      {"version 1", Raw().head(0, 0, 1).b, "unsupported GGUF version 1"},
      {"big-endian version", Raw().head(0, 0, 0x03000000).b, "unsupported GGUF version"},
      {"unknown value type", Raw().head(0, 1).str("k").u32(13).u32(0).b, "unknown value type 13"},
      {"invalid bool", Raw().head(0, 1).str("k").u32(7).u8(2).b, "invalid boolean"},
      {"string longer than file", Raw().head(0, 1).str("k").u32(8).u64(1000).b, "truncated"},
      {"array count beyond file", Raw().head(0, 1).str("k").u32(9).u32(4).u64(std::uint64_t{1} << 60).b, "truncated"},
      {"arrays nested too deep",
       Raw().head(0, 1).str("k").u32(9).u32(9).u64(1).u32(9).u64(1).u32(9).u64(1).u32(9).u64(1).u32(4).u64(1).u32(0).b,
       "nested too deeply"},
      {"metadata count beyond file", Raw().head(0, std::uint64_t{1} << 60).b, "exceeds the file"},
      {"tensor count beyond file", Raw().head(std::uint64_t{1} << 60, 0).b, "exceeds the file"},
      {"duplicate key", Raw().head(0, 2).str("k").u32(4).u32(1).str("k").u32(4).u32(2).b, "duplicate metadata key 'k'"},
      {"alignment not a power of two", Raw().head(0, 1).str("general.alignment").u32(4).u32(48).b, "power of two"},
      {"unknown tensor type", Raw().head(1, 0).tensor("w", 4, 99, 0).pad_and_data(64).b, "unknown type 99"},
      {"zero dimensions", Raw().head(1, 0).str("w").u32(0).u32(0).u64(0).pad_and_data(64).b, "0 dimensions"},
      {"five dimensions",
       Raw().head(1, 0).str("w").u32(5).u64(1).u64(1).u64(1).u64(1).u64(1).u32(0).u64(0).pad_and_data(64).b,
       "5 dimensions"},
      {"dimension overflow",
       Raw()
           .head(1, 0)
           .str("w")
           .u32(2)
           .u64(std::uint64_t{1} << 40)
           .u64(std::uint64_t{1} << 40)
           .u32(0)
           .u64(0)
           .pad_and_data(64)
           .b,
       "invalid dimensions"},
      {"partial block", Raw().head(1, 0).tensor("w", 20, 2, 0).pad_and_data(64).b, "not a multiple"},
      {"misaligned offset", Raw().head(1, 0).tensor("w", 4, 0, 4).pad_and_data(64).b, "not aligned"},
      {"data past the end", Raw().head(1, 0).tensor("w", 32, 0, 0).pad_and_data(64).b, "beyond the end"},
      {"offset past the end", Raw().head(1, 0).tensor("w", 4, 0, 1 << 20).pad_and_data(64).b, "beyond the end"},
      {"duplicate tensor", Raw().head(2, 0).tensor("w", 4, 0, 0).tensor("w", 4, 0, 32).pad_and_data(64).b,
       "duplicate tensor name 'w'"},
  };
  // A case passes only if parsing fails, the kind is Format, and the message contains the fragment
  // anywhere.
  for (const auto& c : cases) {
    auto f = GgufFile::parse(c.bytes);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error().kind, LlmError::Kind::Format) << c.what;
    EXPECT_NE(f.error().message().find(c.message), std::string::npos) << c.what << ": " << f.error().message();
  }
  // The same shapes, well-formed, do parse.
  EXPECT_TRUE(GgufFile::parse(Raw().head(2, 0).tensor("w", 4, 0, 0).tensor("v", 32, 2, 32).pad_and_data(64).b));
  // Version 2 is accepted, and an alignment of 64 passes where 48 failed because it is a power of
  // two.
  EXPECT_TRUE(GgufFile::parse(Raw().head(0, 1, 2).str("general.alignment").u32(4).u32(64).b));
}

}  // namespace
}  // namespace tolvex::llm
