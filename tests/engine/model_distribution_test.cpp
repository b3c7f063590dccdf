/*
 * Tests how the local model file is offered to peers. chunk_manifest_json describes it, while
 * open_model_chunk and open_model_file return an open descriptor with an offset and a length.
 * model_status_snapshot shows what served chunks add to the upload figures. Each test starts with
 * no model file and calls make_model to place one of a chosen size at llm_model_path, with a byte
 * pattern read_range can check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/posix_fd.hpp"
#include "engine/engine_state.hpp"
#include "engine/model_distribution.hpp"
#include "support/net_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::engine {
namespace {

namespace fs = std::filesystem;

class ModelDistribution : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::IoRunner io{1};
  // Members are built in declaration order, so dir and io already exist when the engine is created
  // from them.
  std::shared_ptr<EngineState> engine = engine_state_init(dir.path / "models", io.io().get_executor());
  // The model file of `size` bytes (sparse), byte i of the first 8 KiB being i % 251.
  void make_model(std::uint64_t size) {
    // Only the first min(size, 8192) bytes are written; resize_file then extends with zeros, so
    // size 0 leaves an empty file.
    const fs::path p = llm_model_path(*engine);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(size, 8192); ++i) out.put(static_cast<char>(i % 251));
    out.close();
    fs::resize_file(p, size);
  }
  std::string read_range(const ModelFileRange& c) {
    std::string bytes(c.length, '\0');
    // Reads through the returned descriptor and expects the full length in one pread.
    EXPECT_EQ(::pread(c.file.get(), bytes.data(), bytes.size(), static_cast<off_t>(c.offset)),
              static_cast<ssize_t>(c.length));
    return bytes;
  }
};

// With no file the manifest still reports 754,974,720 bytes, exactly 360 chunks of 2,097,152. With
// a file the chunk count rounds up: 5,000,000 bytes give 3 chunks and 2,097,153 give 2.
TEST_F(ModelDistribution, ManifestFollowsTheFile) {
  json::Value m = chunk_manifest_json(*engine);
  EXPECT_EQ(m.get_bool("is_available"), false);
  EXPECT_EQ(m.get_number("total_bytes"), 754974720.0);
  EXPECT_EQ(m.get_number("total_chunks"), 360.0);
  const struct {
    std::uint64_t size;
    double chunks;
  } cases[] = {{5000000, 3}, {754974720, 360}, {0, 0}, {2097152, 1}, {2097153, 2}};
  for (const auto& c : cases) {
    make_model(c.size);
    m = chunk_manifest_json(*engine);
    EXPECT_EQ(m.get_bool("is_available"), true);
    EXPECT_EQ(m.get_number("total_bytes"), static_cast<double>(c.size));
    EXPECT_EQ(m.get_number("total_chunks"), c.chunks) << c.size;
    EXPECT_EQ(m.get_number("chunk_size"), 2097152.0);
  }
  EXPECT_EQ(m.as_object().size(), 12u);
  EXPECT_EQ(m.dump().substr(0, 19), R"({"base_model_hash":)");
}

// A chunk starts at index * size and is cut at the end of the file. Index 2 of 2,097,152 starts at
// 4,194,304 and gets the last 805,696 bytes. An offset at or past the end is refused; 2^62 * 8
// overflows, and the message shows the largest 64-bit value.
TEST_F(ModelDistribution, ChunkRangesAndRefusals) {
  EXPECT_EQ(open_model_chunk(*engine, 0, 2097152).error().message, "Model weights not yet available on this node");
  make_model(5000000);
  const struct {
    std::uint64_t index, size;
    std::uint64_t offset, length;
    const char* error;
  } cases[] = {
      {0, 2097152, 0, 2097152, nullptr},
      {2, 2097152, 4194304, 805696, nullptr},
      {3, 1000, 3000, 1000, nullptr},
      {0, 0, 0, 0, nullptr},
      {3, 2097152, 0, 0, "Chunk index 3 out of bounds (offset 6291456 >= 5000000)"},
      {1ull << 62, 8, 0, 0, "Chunk index 4611686018427387904 out of bounds (offset 18446744073709551615 >= 5000000)"},
  };
  for (const auto& c : cases) {
    auto chunk = open_model_chunk(*engine, c.index, c.size);
    if (c.error) {
      ASSERT_FALSE(chunk) << c.index;
      EXPECT_EQ(chunk.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(chunk->offset, c.offset);
    EXPECT_EQ(chunk->length, c.length);
  }
  auto third = open_model_chunk(*engine, 3, 1000);
  ASSERT_TRUE(third);
  const std::string bytes = read_range(*third);
  // Offset 3000 lies inside the written first 8 KiB, so byte i must be (3000 + i) % 251.
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(bytes[i]), (3000 + i) % 251);

  make_model(0);
  // With an empty file even chunk 0 is refused, since offset 0 is not below length 0.
  EXPECT_EQ(open_model_chunk(*engine, 0, 2097152).error().message, "Chunk index 0 out of bounds (offset 0 >= 0)");
}

// Each served chunk adds its length to uploaded_bytes, and the reported speed changes with it.
TEST_F(ModelDistribution, ServedChunksRaiseTheUploadFigures) {
  make_model(5000000);
  ASSERT_TRUE(open_model_chunk(*engine, 0, 2097152));
  EXPECT_EQ(model_status_snapshot(*engine).uploaded_bytes, 2097152u);
  EXPECT_FLOAT_EQ(model_status_snapshot(*engine).speed_mbps, 0.4f);
  ASSERT_TRUE(open_model_chunk(*engine, 1, 2097152));
  EXPECT_EQ(model_status_snapshot(*engine).uploaded_bytes, 4194304u);
  EXPECT_FLOAT_EQ(model_status_snapshot(*engine).speed_mbps, 0.72f);
  EXPECT_FALSE(open_model_chunk(*engine, 9, 2097152));
  EXPECT_EQ(model_status_snapshot(*engine).uploaded_bytes, 4194304u) << "a refused chunk counts nothing";
}

TEST_F(ModelDistribution, WholeFile) {
  EXPECT_EQ(open_model_file(*engine).error().fault, ModelServeFault::NotAvailable);
  make_model(5000);
  auto whole = open_model_file(*engine);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->offset, 0u);
  EXPECT_EQ(whole->length, 5000u);
  EXPECT_EQ(whole->file_name, kModelFileName);
  EXPECT_EQ(read_range(*whole).substr(0, 3), std::string("\0\1\2", 3));
  EXPECT_EQ(model_status_snapshot(*engine).uploaded_bytes, 0u) << "the sender records what it sent";
}

}  // namespace
}  // namespace tolvex::engine
