// The model-sync task's passes against a fake seed on loopback (and a fake
// curl standing in for the HTTPS fallback).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "engine/engine_state.hpp"
#include "engine/engine_support.hpp"
#include "engine/model_status.hpp"
#include "engine/model_sync.hpp"
#include "support/net_support.hpp"

namespace tolvex::engine {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::FakeHttpPeer;
using tolvex::testing::IoRunner;
using tolvex::testing::slurp;
using tolvex::testing::TempDir;

TEST(ModelSync, ManifestSizesTable) {
  const std::string hash28 = "sha256:0123456789abcdef0123456789ab";
  const struct {
    const char* manifest;
    std::uint64_t chunks, bytes, chunk_size;
    bool fingerprint;
  } cases[] = {
      {R"({"total_chunks":3,"total_bytes":5000000,"chunk_size":2097152})", 3, 5000000, 2097152, false},
      {R"({"total_bytes":"5000000"})", 360, 754974720, 2097152, false},
      {R"({"total_bytes":5000000.0,"total_chunks":-1})", 360, 754974720, 2097152, false},
      {R"({"chunk_size":0,"total_chunks":2})", 2, 754974720, 2097152, false},
      {R"({"chunk_size":1000})", 360, 754974720, 1000, false},
      {R"([1,2])", 360, 754974720, 2097152, false},
      {R"({"base_model_hash":"sha256:0123456789abcdef0123456789ab"})", 360, 754974720, 2097152, true},
      {R"({"base_model_hash":"sha256:unverified-missing"})", 360, 754974720, 2097152, false},
      {R"({"base_model_hash":"sha256:0123456789ABCDEF0123456789AB"})", 360, 754974720, 2097152, false},
  };
  for (const auto& c : cases) {
    const ManifestSizes m = manifest_sizes(*json::parse(c.manifest));
    EXPECT_EQ(m.total_chunks, c.chunks) << c.manifest;
    EXPECT_EQ(m.total_bytes, c.bytes) << c.manifest;
    EXPECT_EQ(m.chunk_size, c.chunk_size) << c.manifest;
    EXPECT_EQ(m.fingerprint.has_value(), c.fingerprint) << c.manifest;
    if (c.fingerprint) EXPECT_EQ(*m.fingerprint, hash28);
  }
}

// A seed holding `file`, served in chunks of `chunk` bytes. `tamper(index,
// bytes)` may change what one request of a chunk gets (call count per index
// in `asked`).
class FakeSeed {
 public:
  FakeSeed(IoRunner& io, std::string file, std::uint64_t chunk, bool name_fingerprint, const fs::path& scratch)
      : file_(std::move(file)),
        chunk_(chunk),
        peer_(io.io(), [this](std::size_t, const std::string& request) { return answer(request); }) {
    manifest_ = json::Value::object();
    manifest_["chunk_size"] = chunk_;
    manifest_["total_bytes"] = static_cast<std::uint64_t>(file_.size());
    manifest_["total_chunks"] = (file_.size() + chunk_ - 1) / chunk_;
    if (name_fingerprint) {
      tolvex::testing::put(scratch, "whole", file_);
      manifest_["base_model_hash"] = file_fingerprint(scratch / "whole");
    }
  }
  std::uint16_t port() const { return peer_.port(); }
  std::function<void(std::uint64_t index, int asked, std::string& bytes)> tamper;
  int asked(std::uint64_t index) {
    std::lock_guard g(mutex_);
    return asked_[index];
  }
  bool manifest_down = false;

 private:
  std::string answer(const std::string& request) {
    if (request.starts_with("GET /api/model/chunks/manifest ")) {
      if (manifest_down) return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
      const std::string body = manifest_.dump();
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const std::string prefix = "GET /api/model/chunk?index=";
    if (!request.starts_with(prefix)) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::uint64_t index = std::stoull(request.substr(prefix.size()));
    if (index * chunk_ >= file_.size()) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    std::string bytes = file_.substr(index * chunk_, chunk_);
    int n;
    {
      std::lock_guard g(mutex_);
      n = ++asked_[index];
    }
    if (tamper) tamper(index, n, bytes);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
  }

  std::string file_;
  std::uint64_t chunk_;
  json::Value manifest_;
  std::mutex mutex_;
  std::map<std::uint64_t, int> asked_;
  FakeHttpPeer peer_;
};

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ModelSyncPass : public ::testing::Test {
 protected:
  ModelSyncPass() {
    curl.mode("fail");  // the HTTPS fallback never answers unless a test says so
  }
  std::shared_ptr<EngineState>& engine_for(std::uint16_t port) {
    EngineOptions o = EngineOptions::defaults();
    o.sync.seed_host = "127.0.0.1";
    o.sync.seed_port = port;
    o.sync.waiting_pause = std::chrono::milliseconds(10);
    o.sync.manifest_connect = o.sync.chunk_connect = std::chrono::milliseconds(500);
    o.sync.manifest_reply = o.sync.chunk_reply = std::chrono::milliseconds(2000);
    o.sync.curl_manifest = o.sync.curl_chunk = std::chrono::milliseconds(2000);
    engine = engine_state_init(data.path / "models", io.io().get_executor(), o);
    return engine;
  }
  void tick() { io.run(model_sync_tick(*engine)); }
  ModelSyncStatus status() { return model_status_snapshot(*engine); }
  fs::path model() { return llm_model_path(*engine); }
  fs::path part() { return fs::path(model().string() + ".part"); }

  TempDir data;
  IoRunner io{2};
  testing::FakeCurl curl;
  std::shared_ptr<EngineState> engine;
};

TEST_F(ModelSyncPass, DownloadsWithProgressThenSeeds) {
  const std::string file = random_bytes(5000000);
  FakeSeed seed(io, file, 2097152, true, data.path);
  engine_for(seed.port());
  std::vector<float> progress;
  seed.tamper = [&](std::uint64_t, int, std::string&) { progress.push_back(status().progress_pct); };
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 41.9f, 83.9f}));
  ModelSyncStatus s = status();
  EXPECT_EQ(s.status, "seeding");
  EXPECT_TRUE(s.is_seeding);
  EXPECT_EQ(s.progress_pct, 100.0f);
  EXPECT_EQ(s.total_bytes, 5000000u);
  EXPECT_EQ(s.downloaded_bytes, 5000000u);
  EXPECT_EQ(s.base_model_hash, "sha256:unverified-missing") << "refreshed only on request";
  tick();  // upkeep
  EXPECT_EQ(status().peers_connected, 1u);
}

// A part file left by a stopped download: whole chunks are kept, the torn
// tail is cut back, and only the rest is fetched.
TEST_F(ModelSyncPass, ResumesFromTheLastWholeChunk) {
  const std::string file = random_bytes(3500);
  FakeSeed seed(io, file, 1000, true, data.path);
  engine_for(seed.port());
  tolvex::testing::put(part().parent_path(), part().filename().string(), file.substr(0, 1500));
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  EXPECT_EQ(seed.asked(0), 0);
  EXPECT_EQ(seed.asked(1), 1);
  EXPECT_EQ(seed.asked(3), 1);
}

// A chunk of the wrong length fails its source; with every source failed the
// pass ends with the good chunks kept, and the next pass goes on from there.
TEST_F(ModelSyncPass, WrongLengthChunkFailsTheSource) {
  const std::string file = random_bytes(3500);
  FakeSeed seed(io, file, 1000, false, data.path);
  engine_for(seed.port());
  seed.tamper = [](std::uint64_t index, int asked, std::string& bytes) {
    if (index == 2 && asked == 1) bytes.pop_back();
    if (index == 2 && asked == 2) bytes += "x";
  };
  tick();
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_EQ(fs::file_size(part()), 2000u);
  EXPECT_EQ(status().status, "downloading");
  tick();  // chunk 2 too long this time
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_EQ(fs::file_size(part()), 2000u);
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  EXPECT_EQ(seed.asked(0), 1);
  EXPECT_EQ(seed.asked(2), 3);
}

// A chunk of the right length but wrong bytes: the finished file does not
// match the fingerprint the seed names, so it is dropped and fetched again.
TEST_F(ModelSyncPass, CorruptedChunkIsCaughtByTheFingerprint) {
  const std::string file = random_bytes(3500);
  FakeSeed seed(io, file, 1000, true, data.path);
  engine_for(seed.port());
  seed.tamper = [](std::uint64_t index, int asked, std::string& bytes) {
    if (index == 1 && asked == 1) bytes[10] ^= 0x55;
  };
  tick();
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part()));
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  EXPECT_EQ(seed.asked(1), 2);
}

TEST_F(ModelSyncPass, NoSourceLeavesItWaiting) {
  engine_for(tolvex::testing::closed_port());
  tick();
  const ModelSyncStatus s = status();
  EXPECT_EQ(s.status, "waiting_mesh");
  EXPECT_EQ(s.peers_connected, 0u);
  EXPECT_EQ(s.speed_mbps, 0.0f);
  EXPECT_FALSE(fs::exists(model()));
}

// Plain HTTP refused: the manifest and every chunk come through curl.
TEST_F(ModelSyncPass, HttpsFallbackThroughCurl) {
  const std::string file = random_bytes(2500);
  curl.mode("ok");
  curl.reply("https://127.0.0.1/api/model/chunks/manifest", R"({"total_chunks":3,"total_bytes":2500,"chunk_size":1000})");
  for (int i = 0; i < 3; ++i)
    curl.reply("https://127.0.0.1/api/model/chunk?index=" + std::to_string(i), file.substr(i * 1000, 1000));
  engine_for(tolvex::testing::closed_port());
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  EXPECT_EQ(status().status, "seeding");
}

}  // namespace
}  // namespace tolvex::engine
