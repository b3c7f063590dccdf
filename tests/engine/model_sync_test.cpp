// The model-sync task's passes against a fake seed on loopback (and a fake
// curl standing in for the HTTPS fallback).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "engine/chunk_fetch.hpp"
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
namespace asio = boost::asio;
using asio::ip::tcp;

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
    if (c.fingerprint) {
      EXPECT_EQ(*m.fingerprint, hash28);
    }
  }
}

// The in-order hand-over on its own, on one thread: within each group of
// fetches the later chunks finish first; a chunk may fail or its take may
// refuse it. Chunks are taken in index order, the run ends at the first
// failure, and every fetch started has finished when the run returns.
struct FakeFetches {
  std::uint64_t first = 0;
  std::size_t window = 0;
  std::optional<std::uint64_t> fails;
  std::uint64_t next_take = 0;
  std::size_t started = 0, finished = 0;
  std::uint64_t most_counted = 0;
};

asio::awaitable<std::optional<ChunkBytes>> fake_fetch(FakeFetches* f, std::uint64_t index, std::uint64_t length) {
  ++f->started;
  f->most_counted = std::max(f->most_counted, index + 1 - f->next_take);
  const std::size_t turns = 2 * (f->window - index % f->window);
  for (std::size_t i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++f->finished;
  if (f->fails == index) co_return std::nullopt;
  co_return ChunkBytes{"head" + std::string(length, static_cast<char>('a' + index % 26)), 4};
}

TEST(ChunkFetchInOrder, TakesInIndexOrderWithinTheWindow) {
  const struct {
    std::uint64_t first, end;
    std::size_t window;
    std::optional<std::uint64_t> fails, refused;
    std::uint64_t taken;
  } cases[] = {
      {0, 10, 4, {}, {}, 10}, {3, 10, 4, {}, {}, 7}, {0, 10, 1, {}, {}, 10}, {0, 3, 8, {}, {}, 3},
      {0, 10, 4, 5, {}, 5},   {0, 10, 4, 0, {}, 0},  {0, 10, 4, {}, 6, 6},   {2, 2, 4, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << ".." << c.end << " window " << c.window);
    const ChunkRun run{c.first, c.end, 10, 95};  // ten chunks, the last of 5 bytes
    FakeFetches f{c.first, c.window, c.fails, c.first};
    ChunkFetch fetch = [&f](std::uint64_t index, std::uint64_t length) { return fake_fetch(&f, index, length); };
    bool in_order = true;
    ChunkTake take = [&](std::uint64_t index, std::string_view bytes) {
      in_order = in_order && index == f.next_take && bytes == std::string(run.length_of(index), 'a' + index % 26);
      if (c.refused == index) return false;
      ++f.next_take;
      return true;
    };
    asio::io_context io;
    auto taken = asio::co_spawn(io, fetch_chunks_in_order(run, c.window, fetch, take), asio::use_future);
    io.run();
    EXPECT_EQ(taken.get(), c.taken);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(f.next_take, c.first + c.taken);
    EXPECT_EQ(f.finished, f.started);
    if (c.first < c.end) {
      EXPECT_EQ(f.most_counted, std::min<std::uint64_t>(c.window, c.end - c.first));
    }
  }
  const ChunkRun five_mb{0, 3, 2097152, 5000000};
  EXPECT_EQ(five_mb.length_of(1), 2097152u);
  EXPECT_EQ(five_mb.length_of(2), 805696u);
  EXPECT_EQ(five_mb.length_of(3), 0u);
  EXPECT_EQ(five_mb.length_of(~std::uint64_t{0} / 4), 0u);
}

// Every fetch after the first window's worth reads into the storage of a chunk
// already taken, and the pool never keeps more buffers than it was told.
TEST(ChunkFetchInOrder, TakenChunksLendTheirBuffersToLaterFetches) {
  const ChunkRun run{0, 8, 100, 800};
  ChunkBuffers buffers(2);
  std::set<const char*> handed_back;
  std::size_t fetches = 0, reused = 0;
  ChunkFetch fetch = [&](std::uint64_t, std::uint64_t length) -> asio::awaitable<std::optional<ChunkBytes>> {
    ++fetches;
    std::string buffer = buffers.take();
    if (buffer.capacity() >= length + 4 && handed_back.contains(buffer.data())) ++reused;
    buffer.assign("head");
    buffer.append(length, 'x');
    co_return ChunkBytes{std::move(buffer), 4};
  };
  ChunkTake take = [&](std::uint64_t, std::string_view bytes) {
    handed_back.insert(bytes.data() - 4);
    return true;
  };
  asio::io_context io;
  auto taken = asio::co_spawn(io, fetch_chunks_in_order(run, 2, fetch, take, &buffers), asio::use_future);
  io.run();
  EXPECT_EQ(taken.get(), 8u);
  EXPECT_EQ(fetches, 8u);
  EXPECT_EQ(reused, 6u);
  EXPECT_EQ(handed_back.size(), 2u);
  const std::string kept[] = {buffers.take(), buffers.take(), buffers.take()};
  EXPECT_TRUE(handed_back.contains(kept[0].data()) && handed_back.contains(kept[1].data()));
  EXPECT_FALSE(handed_back.contains(kept[2].data()));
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
  std::shared_ptr<EngineState>& engine_for(std::uint16_t port, std::size_t chunks_in_flight = 4) {
    EngineOptions o = EngineOptions::defaults();
    o.sync.chunks_in_flight = chunks_in_flight;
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

// One chunk at a time, so that each chunk request sees the progress of the
// chunks before it.
TEST_F(ModelSyncPass, DownloadsWithProgressThenSeeds) {
  const std::string file = random_bytes(5000000);
  FakeSeed seed(io, file, 2097152, true, data.path);
  engine_for(seed.port(), 1);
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
  curl.reply("https://127.0.0.1/api/model/chunks/manifest",
             R"({"total_chunks":3,"total_bytes":2500,"chunk_size":1000})");
  for (int i = 0; i < 3; ++i)
    curl.reply("https://127.0.0.1/api/model/chunk?index=" + std::to_string(i), file.substr(i * 1000, 1000));
  engine_for(tolvex::testing::closed_port());
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  EXPECT_EQ(status().status, "seeding");
}

// A seed that holds every chunk reply until the client has as many chunk
// requests open as it may (`window`, or every chunk left), then answers them
// from the highest index down, so that later chunks reach the client before
// earlier ones. At each chunk request it notes how far the request runs ahead
// of what the client's part file already holds. Chunks in `fail_once` are
// answered 404 the first time they are asked.
class HeldSeed {
 public:
  HeldSeed(IoRunner& io, std::string file, std::uint64_t chunk, std::size_t window, fs::path part)
      : file_(std::move(file)),
        chunk_(chunk),
        chunks_((file_.size() + chunk - 1) / chunk),
        window_(window),
        part_(std::move(part)),
        listener_(io.io(), [this](tcp::socket s, tcp::endpoint) { return serve(std::move(s)); }) {}
  std::uint16_t port() const { return listener_.port(); }
  std::set<std::uint64_t> fail_once;

  std::vector<std::uint64_t> asked() {
    std::lock_guard g(mutex_);
    return asked_;
  }
  // The most chunks a request found counted on the client (itself, the
  // requests before it, and chunks received but not yet in the part file).
  std::uint64_t most_ahead() {
    std::lock_guard g(mutex_);
    return most_ahead_;
  }
  // Answers every request still held with a 404 that counts as nothing sent:
  // a request left over from a pass that ended (its client gave up on it)
  // must not stand in for one of the next pass.
  void drop_held() {
    std::lock_guard g(mutex_);
    for (Held& h : held_) h.gate->try_send(asio::error::operation_aborted);
    held_.clear();
  }

 private:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Held {
    std::uint64_t index;
    std::shared_ptr<Gate> gate;
    bool fail;
  };

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      request.append(buf, n);
      if (ec) co_return;
    }
    std::string reply;
    const std::string prefix = "GET /api/model/chunk?index=";
    if (request.starts_with("GET /api/model/chunks/manifest ")) {
      const std::string body =
          fmt::format(R"({{"chunk_size":{},"total_bytes":{},"total_chunks":{}}})", chunk_, file_.size(), chunks_);
      reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    } else if (request.starts_with(prefix)) {
      const std::uint64_t index = std::stoull(request.substr(prefix.size()));
      auto gate = std::make_shared<Gate>(socket.get_executor(), 1);
      bool fail = false;
      {
        std::lock_guard g(mutex_);
        asked_.push_back(index);
        std::error_code ec;
        const std::uint64_t held = fs::exists(part_, ec) ? fs::file_size(part_, ec) / chunk_ : 0;
        most_ahead_ = std::max(most_ahead_, index + 1 - held);
        fail = fail_once.erase(index) > 0;
        held_.push_back({index, gate, fail});
        // The client asks from the first chunk it lacks onwards.
        std::uint64_t lacks = 0;
        while (answered_.contains(lacks)) ++lacks;
        if (held_.size() == std::min<std::uint64_t>(window_, chunks_ - lacks)) {
          std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.index > b.index; });
          for (Held& h : held_) {
            if (!h.fail) answered_.insert(h.index);
            h.gate->try_send(boost::system::error_code{});
          }
          held_.clear();
        }
      }
      auto [dropped] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
      if (fail || dropped) {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      } else {
        const std::string bytes = file_.substr(index * chunk_, chunk_);
        reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", bytes.size(), bytes);
      }
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string file_;
  std::uint64_t chunk_, chunks_;
  std::size_t window_;
  fs::path part_;
  std::mutex mutex_;
  std::vector<std::uint64_t> asked_;
  std::uint64_t most_ahead_ = 0;
  std::vector<Held> held_;
  std::set<std::uint64_t> answered_;  // with the chunk's bytes
  tolvex::testing::LoopbackListener listener_;
};

// Chunks answered from the highest index down still land in the part file in
// index order, and no more than the allowed number is ever asked ahead of
// the part file.
TEST_F(ModelSyncPass, ChunksArrivingOutOfOrderAreAppendedInOrder) {
  const std::string file = random_bytes(9500);   // ten chunks, the last one of 500 bytes
  std::vector<std::unique_ptr<HeldSeed>> seeds;  // kept until the io threads stop
  for (const std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    SCOPED_TRACE(window);
    std::error_code ec;
    fs::remove_all(data.path / "models", ec);
    HeldSeed& seed = *seeds.emplace_back(
        std::make_unique<HeldSeed>(io, file, 1000, window, data.path / "models" / "Llama-3.2-1B-Tolvex.gguf.part"));
    engine_for(seed.port(), window);
    tick();
    EXPECT_TRUE(slurp(model()) == file);
    EXPECT_EQ(status().status, "seeding");
    EXPECT_EQ(seed.most_ahead(), window);
    const auto asked = seed.asked();
    EXPECT_EQ(std::set<std::uint64_t>(asked.begin(), asked.end()).size(), 10u);
    EXPECT_EQ(asked.size(), 10u) << "no chunk asked twice";
  }
}

// A chunk that fails while later ones are on the way (or already here): the
// part file keeps exactly the chunks before it, the later ones are dropped,
// and the next pass resumes at the failed chunk.
TEST_F(ModelSyncPass, FailedChunkMidFlightEndsThePassAtThatChunk) {
  const std::string file = random_bytes(9500);
  HeldSeed seed(io, file, 1000, 4, data.path / "models" / "Llama-3.2-1B-Tolvex.gguf.part");
  seed.fail_once = {5};
  engine_for(seed.port(), 4);
  tick();
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_EQ(fs::file_size(part()), 5000u);
  EXPECT_EQ(status().status, "downloading");
  EXPECT_EQ(status().downloaded_bytes, 5000u);
  // Chunk 4 may be taken before chunk 5 is known to have failed, which lets
  // chunk 8 start (it is held, then dropped); nothing further.
  const std::size_t first_pass = seed.asked().size();
  for (const std::uint64_t index : seed.asked()) EXPECT_LE(index, 8u);
  seed.drop_held();
  tick();
  EXPECT_TRUE(slurp(model()) == file);
  const auto asked = seed.asked();
  // The next pass starts at the failed chunk (its first requests are made at
  // once, so they may reach the seed in any order).
  ASSERT_GT(asked.size(), first_pass);
  EXPECT_EQ(*std::min_element(asked.begin() + first_pass, asked.end()), 5u);
  EXPECT_LE(seed.most_ahead(), 4u);
}

}  // namespace
}  // namespace tolvex::engine
