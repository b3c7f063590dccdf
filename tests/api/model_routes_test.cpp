// The model and diffusion routes in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/diffusion.hpp"
#include "engine/engine_state.hpp"
#include "engine/engine_support.hpp"
#include "node/node_state.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

class ModelRoutes : public ::testing::Test {
 protected:
  // The path comes from the engine's own state, so files written here land exactly where the model
  // routes look for them.
  fs::path model() { return engine::llm_model_path(*node.state->engine); }
  // A model file whose byte i is i % 253.
  std::string make_model(std::size_t size) {
    // Bytes cycle through 0..252, and 253 divides none of the offsets used below. A slice taken
    // from the wrong place therefore differs from the expected one. For example, chunk 1 of size
    // 100000 must start with byte 100000 % 253 = 65, not 0.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
    tolvex::testing::put(model().parent_path(), model().filename().string(), bytes);
    return bytes;
  }
  // Every test creates a fresh node, so the counter starts at zero; the tests check how much it
  // grows per request.
  std::uint64_t uploaded() { return engine::model_status_snapshot(*node.state->engine).uploaded_bytes; }
  ApiNode node;
};

TEST_F(ModelRoutes, ChunksAreServedFromTheFile) {
  // This is asked before make_model runs, so no weights file exists yet.
  Reply missing = node.call("GET", "/api/model/chunk?index=0");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "Model weights not yet available on this node");

  const std::string file = make_model(300000);
  // Each case gives an offset of index × size, clamped to the file's end. Index 1 of size 100000
  // covers bytes 100000 to 199999. Index 2 of 120000 starts at 240000 and has only 60000 bytes
  // left. Unparsable numbers fall back to index 0 and a default size of at least 300000, which
  // returns the whole file. Size 0 gives an empty 200 reply rather than an error.
  const struct {
    const char* target;
    std::size_t offset, length;
  } cases[] = {
      {"/api/model/chunk?index=1&size=100000", 100000, 100000},
      {"/api/model/chunk?index=abc&size=xyz", 0, 300000},  // chunk 0 of the default size
      {"/api/model/chunk?index=2&size=120000", 240000, 60000},
      {"/api/model/chunk?size=0", 0, 0},
  };
  for (const auto& c : cases) {
    // The counter is read before each request, so the check below sees only this chunk's bytes.
    const std::uint64_t before = uploaded();
    const Reply r = node.call("GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    // Everything up to and including the blank line that ends the headers must match exactly,
    // including the Content-Length of this chunk.
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(c.length) + "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n")
        << c.target;
    // The comparison is a plain boolean, so a failure does not print both payloads.
    EXPECT_TRUE(r.text == file.substr(c.offset, c.length)) << c.target;
    EXPECT_EQ(uploaded() - before, c.length) << c.target;
  }
  // Index 3 of 100000 starts at offset 300000, which equals the file size. The message reports
  // both numbers.
  const Reply past = node.call("GET", "/api/model/chunk?index=3&size=100000");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.error(), "Chunk index 3 out of bounds (offset 300000 >= 300000)");
}

TEST_F(ModelRoutes, WholeFileDownload) {
  // The whole-file route has its own wording when the file is missing, unlike the chunk route.
  EXPECT_EQ(node.call("GET", "/api/model/download").error(), "Model file not found on this node");
  const std::string file = make_model(200000);
  const Reply r = node.call("GET", "/api/model/download");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.raw.find("Content-Length: 200000\r\nContent-Disposition: attachment; "
                       "filename=\"Llama-3.2-1B-Tolvex.gguf\"\r\n"),
            std::string::npos);
  EXPECT_TRUE(r.text == file);
  // A whole-file download adds to the same counter as chunks.
  EXPECT_EQ(uploaded(), 200000u);
}

TEST_F(ModelRoutes, StatusInfoSyncAndManifest) {
  Reply status = node.call("GET", "/api/model/status");
  ASSERT_EQ(status.status, 200);
  // With no weights file, the sync block still has all 15 fields, and the hash is a placeholder
  // string.
  EXPECT_EQ(status.body.find("model_sync")->as_object().size(), 15u);
  EXPECT_EQ(*status.body.find("model_sync")->get_string("base_model_hash"), "sha256:unverified-missing");

  make_model(1000);
  // The sync route recomputes the hash from the file just written, using the same fingerprint
  // function as the engine.
  const Reply sync = node.post("/api/model/sync", "");
  ASSERT_EQ(sync.status, 200);
  EXPECT_EQ(*sync.body.get_string("message"), "P2P Model sync cycle refreshed");
  const std::string hash = *sync.body.find("model_sync")->get_string("base_model_hash");
  EXPECT_EQ(hash, engine::file_fingerprint(model()));
  // A GET to the sync route gets no "message", so only POST triggers a refresh.
  EXPECT_EQ(node.call("GET", "/api/model/sync").body.get_string("message"), nullptr) << "POST only";

  const Reply info = node.call("GET", "/api/model/info");
  EXPECT_EQ(info.body.as_object().size(), 9u);
  EXPECT_EQ(*info.body.get_string("base_model_hash"), hash);

  const Reply manifest = node.call("GET", "/api/model/chunks/manifest");
  ASSERT_EQ(manifest.status, 200);
  // A 1000-byte model fits in a single chunk.
  EXPECT_EQ(manifest.body.get_number("total_bytes"), 1000.0);
  EXPECT_EQ(manifest.body.get_number("total_chunks"), 1.0);
  EXPECT_EQ(manifest.body.get_bool("is_available"), true);
  EXPECT_EQ(*manifest.body.get_string("base_model_hash"), hash);
}

TEST_F(ModelRoutes, DiffusionStatusAndDownload) {
  const fs::path weights = engine::diffusion_model_path(*node.state->engine);
  // The status is re-queried on every call, so each check sees the file as it is at that moment.
  auto status = [&] { return *node.call("GET", "/api/models/diffusion-status").body.find("diffusion"); };
  json::Value s = status();
  EXPECT_EQ(s.get_bool("installed"), false);
  EXPECT_EQ(s.get_number("size_bytes"), 0.0);
  EXPECT_EQ(*s.get_string("size_formatted"), "1.60 GB (Quantized Q4_0)");
  EXPECT_EQ(*s.get_string("engine"), "Tolvex Latent Diffusion Engine v1");

  const struct {
    std::uint64_t size;
    const char* formatted;
  } sizes[] = {{1717986918, "1.60 GB"}, {2147483648, "2.00 GB"}, {0, "0.00 GB"}};
  for (const auto& c : sizes) {
    tolvex::testing::put(weights.parent_path(), weights.filename().string(), "");
    // resize_file gives the file its length without writing any content.
    fs::resize_file(weights, c.size);
    s = status();
    EXPECT_EQ(s.get_bool("installed"), true);
    EXPECT_EQ(*s.get_string("size_formatted"), c.formatted);
  }
  // The file left from the last case (size 0) still exists, so the download is refused as already
  // installed.
  Reply start = node.post("/api/models/download-diffusion", "");
  EXPECT_EQ(*start.body.find("result")->get_string("status"), "already_installed");
  fs::remove(weights);

  engine::testing::FakeCurl curl;
  // The fake answers only the URL built from the hub host option plus the diffusion path.
  curl.reply(std::string("https://") + node.state->engine->options.model_hub_host + engine::kDiffusionHubPath,
             "weights");
  start = node.post("/api/models/download-diffusion", "");
  const json::Value& result = *start.body.find("result");
  EXPECT_EQ(*result.get_string("status"), "downloading");
  EXPECT_EQ(*result.get_string("target"), weights.string());
  // The download finishes in the background after the reply. The loop polls for up to 200 × 20 ms
  // = 4 s.
  for (int i = 0; i < 200 && !fs::exists(weights); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tolvex::testing::slurp(weights), "weights");
  // The side file with the ".download" suffix must not remain once the weights are in place.
  EXPECT_FALSE(fs::exists(weights.string() + ".download"));
}

}  // namespace
}  // namespace tolvex::api
