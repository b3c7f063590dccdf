// A running node whose tokenizer.json has a split pattern nested deeper than a
// compute thread's stack compiles: the request that loads it is answered with
// the load error, the file is set aside as any tokenizer.json that does not
// load, a new one is asked for, and the node serves on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::integration {
namespace {

namespace fs = std::filesystem;

// The small test tokenizer, its first split pattern an absent group nested
// 1,600 deep: compiled, it needs more than a compute thread's 4 MiB stack.
std::string too_deep_tokenizer() {
  std::ifstream in(TOLVEX_SOURCE_DIR "/tests/fixtures/tokenizer/tiny_tokenizer.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  std::string pattern;
  for (int i = 0; i < 1600; ++i) pattern += "(?~";
  pattern += "a";
  pattern += std::string(1600, ')');
  doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = pattern;
  return doc.dump();
}

// Whether the node still runs, or how it ended, for failure messages.
std::string fate(NodeProcess& node) {
  const auto status = node.wait_status_within(std::chrono::milliseconds(500));
  if (!status) return "the node still runs";
  if (WIFSIGNALED(*status)) return "the node was ended by signal " + std::to_string(WTERMSIG(*status));
  return "the node exited with status " + std::to_string(WEXITSTATUS(*status));
}

TEST(TokenizerFile, ASplitPatternNestedTooDeepIsSetAsideAndTheNodeServesOn) {
  TempDir tmp;
  const fs::path data = tmp.path / "data";
  const fs::path models = data / "models";
  fs::create_directories(models);
  // A model file large enough to be taken (sparse); never read, as the
  // tokenizer is loaded first.
  std::ofstream(models / "Llama-3.2-1B-Tolvex.gguf").close();
  fs::resize_file(models / "Llama-3.2-1B-Tolvex.gguf", 50'000'001);
  const std::string tokenizer = too_deep_tokenizer();
  testing::put(models, "tokenizer.json", tokenizer);
  // The download of a new tokenizer goes to the stand-in curl, which serves
  // nothing (exit 22, as for a 404) and logs what it was asked for.
  TempDir replies;
  const auto port = testing::closed_port();
  NodeProcess node({"--headless", "--data-dir", data.string(), "--port", std::to_string(port)},
                   {{"PATH", TOLVEX_SOURCE_DIR "/tests/fakebin:/usr/bin:/bin"},
                    {"FAKE_CURL_REPLIES", replies.path.string()},
                    {"FAKE_CURL_LOG", (replies.path / "log").string()},
                    {"TOLVEX_DIST_DIR", "/no/dashboard"}},
                   tmp.path / "stderr.txt");
  node.read_until("Remote Phone/LAN:");

  const Reply r = http_post(port, "/api/p2p/compute", R"({"prompt": "Tell me about rivers"})");
  ASSERT_EQ(r.status, 500) << r.raw.substr(0, 300) << "\n" << fate(node) << "; its stderr: " << node.error_text();
  // The reason is the load error that set the file aside (its pattern
  // nested too deep), not that the file is no longer there.
  EXPECT_TRUE(r.error().starts_with("Failed to load tokenizer from " + (models / "tokenizer.json").string() +
                                    ": invalid split pattern (?~(?~"))
      << r.error().substr(0, 300);
  EXPECT_TRUE(r.error().ends_with(": parse depth limit over")) << r.error().substr(0, 300);
  EXPECT_NE(node.error_text().find("tokenizer.json does not load (invalid split pattern (?~(?~"), std::string::npos)
      << node.error_text().substr(0, 300);

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(models))
    if (e.path().filename().string().starts_with("tokenizer.json.invalid-")) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::slurp(aside[0]), tokenizer);
  EXPECT_FALSE(fs::exists(models / "tokenizer.json"));
  const std::string asked = testing::slurp(replies.path / "log");
  EXPECT_NE(asked.find("/tokenizer.json"), std::string::npos) << asked;

  // The node lives and answers its next requests, the same route included.
  EXPECT_FALSE(node.wait_status_within(std::chrono::milliseconds(0)).has_value()) << node.error_text();
  EXPECT_EQ(http_exchange(port, "GET", "/api/health").status, 200);
  EXPECT_EQ(http_post(port, "/api/p2p/compute", R"({"prompt": "Tell me about rivers"})").status, 500);
}

}  // namespace
}  // namespace tolvex::integration
