// Two real nodes on loopback: a seed holding a 20 MB model file and a node
// without one, whose model sync fetches it chunk by chunk and then seeds it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::integration {
namespace {

namespace fs = std::filesystem;
// Not a whole number of chunks: 20,000,000 / 2,097,152 gives chunks 0 to 9, and the last one holds
// only 1,125,632 bytes.
constexpr std::size_t kModelBytes = 20'000'000;
// The test's index and byte arithmetic assumes the node serves chunks of exactly this size.
constexpr std::size_t kChunk = 2'097'152;

std::string random_model() {
  // A fixed seed makes the model bytes the same on every run; 20,000,000 is a multiple of 8, so
  // the loop fills every byte.
  std::mt19937_64 gen(11);
  std::string s(kModelBytes, '\0');
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Returns the "model_sync" object of the status reply, or a null value when it is absent.
json::Value model_sync(std::uint16_t port) {
  const Reply r = http_exchange(port, "GET", "/api/model/status", "");
  const json::Value* s = r.body.find("model_sync");
  return s ? *s : json::Value();
}

std::string status_text(std::uint16_t port) {
  const json::Value s = model_sync(port);
  const std::string* t = s.is_object() ? s.get_string("status") : nullptr;
  return t ? *t : "";
}

// Polls up to 600 times at 50 ms, about 30 s, before giving up.
bool wait_for_status(std::uint16_t port, const std::string& want) {
  for (int i = 0; i < 600; ++i) {
    if (status_text(port) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ModelSyncProcess, NodeFetchesTheSeedsModelResumingAPartFile) {
  TempDir tmp;
  const std::string model = random_model();
  const fs::path seed_models = tmp.path / "seed" / "models";
  tolvex::testing::put(seed_models, "Llama-3.2-1B-Tolvex.gguf", model);
  const auto seed_port = testing::closed_port();
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}};
  NodeProcess seed({"--seed", "--headless", "--data-dir", (tmp.path / "seed").string(), "--port",
                    std::to_string(seed_port)},
                   env, tmp.path / "seed.err");
  ASSERT_TRUE(wait_for_status(seed_port, "seeding")) << seed.error_text();

  // What a download stopped inside chunk 3 leaves behind.
  const fs::path node_models = tmp.path / "node" / "models";
  // 3 × 2,097,152 + 1000 = 6,292,456 bytes: three whole chunks plus the first 1000 bytes of chunk
  // 3, which must be fetched again in full.
  tolvex::testing::put(node_models, "Llama-3.2-1B-Tolvex.gguf.part", model.substr(0, 3 * kChunk + 1000));
  auto node_env = env;
  node_env["TOLVEX_SEED_HOST"] = "127.0.0.1";
  node_env["TOLVEX_SEED_PORT"] = std::to_string(seed_port);
  const auto node_port = testing::closed_port();
  NodeProcess node({"--headless", "--data-dir", (tmp.path / "node").string(), "--port", std::to_string(node_port)},
                   node_env, tmp.path / "node.err");
  ASSERT_TRUE(wait_for_status(node_port, "seeding")) << node.error_text();

  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 20 MB strings.
  EXPECT_TRUE(tolvex::testing::slurp(node_models / "Llama-3.2-1B-Tolvex.gguf") == model);
  EXPECT_FALSE(fs::exists(node_models / "Llama-3.2-1B-Tolvex.gguf.part"));
  const json::Value node_status = model_sync(node_port);
  EXPECT_EQ(node_status.get_number("downloaded_bytes"), static_cast<double>(kModelBytes));
  EXPECT_EQ(node_status.get_number("progress_pct"), 100.0);
  EXPECT_EQ(node_status.get_bool("is_seeding"), true);
  // Only the chunks after the three whole ones were fetched.
  EXPECT_EQ(model_sync(seed_port).get_number("uploaded_bytes"), static_cast<double>(kModelBytes - 3 * kChunk));

  // The node now serves the file itself.
  const Reply chunk = http_exchange(node_port, "GET", "/api/model/chunk?index=9", "");
  ASSERT_EQ(chunk.status, 200);
  // Chunk 9 starts at byte 18,874,368 and, being the last, runs to the end of the file.
  EXPECT_TRUE(chunk.text == model.substr(9 * kChunk));
}

}  // namespace
}  // namespace tolvex::integration
