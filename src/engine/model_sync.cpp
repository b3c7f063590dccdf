/*
 * Downloads the language model file from a seed node when it is missing and keeps the seeding
 * status up to date once it is present. model_sync_task loops forever: each tick either refreshes
 * the seeding figures or runs one sync pass, then waits for the tick interval. A pass fetches the
 * manifest (seed ports first, then curl over HTTPS), resumes a ".part" file at its last whole
 * chunk, and fetches chunks through fetch_chunks_in_order with a bounded window of shared buffers.
 * Each chunk is appended, then the file is checked against the announced size and fingerprint and
 * renamed into place. All progress goes into the engine's ModelSyncStatus through set_status,
 * under its lock.
 */
#include "engine/model_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <filesystem>
#include <vector>

#include "common/http_client.hpp"
#include "common/interval.hpp"
#include "common/posix_fd.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "engine/chunk_fetch.hpp"
#include "seed/seed_client.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The curl fallback bounds its output with the same reply cap as the seed's manifest road.
constexpr std::size_t kManifestReplyCap = seed::kSeedRoads.model_manifest.limits.reply_cap;

// Only unsigned integers count, so a negative, fractional or missing member leaves the
// ManifestSizes default in place.
std::optional<std::uint64_t> count_member(const json::Value& manifest, std::string_view key) {
  const json::Value* v = manifest.is_object() ? manifest.find(key) : nullptr;
  if (v == nullptr || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_uint();
}

// Accepts exactly "sha256:" followed by 28 lowercase hex digits, the shape file_fingerprint
// produces; any other hash is not used for verification.
bool is_fingerprint(std::string_view text) {
  if (text.size() != 7 + 28 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The body of a raw reply whose status line says 200, or nothing.
std::optional<std::string_view> ok_body(std::string_view raw) {
  const auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, so the header terminator must come after a full status line.
  if (end == std::string_view::npos || end < 12) return std::nullopt;
  if (!raw.starts_with("HTTP/1.1 200") && !raw.starts_with("HTTP/1.0 200")) return std::nullopt;
  return raw.substr(end + 4);
}

// The seed on the configured port, then on plain HTTP.
seed::SeedClient sync_seed(const ModelSyncOptions& o) { return {o.seed_host, seed::then_plain_http(o.seed_port)}; }

// A missing or unreadable ".part" file gives nothing, which sync_pass treats as zero bytes held.
std::optional<std::uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

void set_status(EngineState& engine, auto&& change) {
  // The change runs while the status lock is held, so it should stay short and must not suspend.
  engine.status->with([&](ModelSyncStatus& s) { change(s); });
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // Only this coroutine waits; the executor's thread stays free for other work.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<json::Value>> any_manifest(const ModelSyncOptions& o) {
  // Each port that first_port offers is tried in turn (the configured one, then plain HTTP); curl
  // with --fail runs only when none of them gives a manifest.
  if (auto m = co_await sync_seed(o).first_port([&](std::uint16_t port) { return fetch_peer_chunk_manifest(o, port); }))
    co_return m;
  common::ProcessOptions po;
  po.timeout = o.curl_manifest;
  po.max_output = kManifestReplyCap;
  std::vector<std::string> args{"-s", "--fail", fmt::format("https://{}/api/model/chunks/manifest", o.seed_host)};
  auto r = co_await common::run_curl(std::move(args), std::move(po));
  if (!r.ok()) co_return std::nullopt;
  auto parsed = json::parse(r.out);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// Chunk `index` from the first source that gives exactly `expected` bytes.
asio::awaitable<std::optional<ChunkBytes>> any_chunk(const ModelSyncOptions& o, std::uint64_t index,
                                                     std::uint64_t expected, std::shared_ptr<ChunkBuffers> buffers) {
  // The same cap bounds both a peer's reply and the curl output for this chunk.
  const std::size_t cap = seed::model_chunk_cap(expected);
  auto exact = [&](std::uint16_t port) -> asio::awaitable<std::optional<ChunkBytes>> {
    // Each attempt takes a buffer from the shared pool; a reply of the wrong length is dropped, so
    // the next port is tried.
    auto c = co_await fetch_peer_chunk(o, port, index, cap, buffers->take());
    if (c && c->view().size() == expected) co_return c;
    co_return std::nullopt;
  };
  if (auto c = co_await sync_seed(o).first_port(exact)) co_return c;
  common::ProcessOptions po;
  po.timeout = o.curl_chunk;
  po.max_output = cap;
  std::vector<std::string> args{"-s", "--fail", fmt::format("https://{}/api/model/chunk?index={}", o.seed_host, index)};
  auto r = co_await common::run_curl(std::move(args), std::move(po));
  // Curl's output is the bare body, so the chunk's view starts at offset 0.
  if (r.ok() && !r.out.empty() && r.out.size() == expected) co_return ChunkBytes{std::move(r.out), 0};
  co_return std::nullopt;
}

void seeding_upkeep(EngineState& engine) {
  set_status(engine, [](ModelSyncStatus& s) {
    if (!s.is_seeding) {
      s.status = "seeding";
      s.is_seeding = true;
      s.downloaded_bytes = s.total_bytes;
      s.progress_pct = 100.0f;
      s.speed_mbps = 0.0f;
    } else {
      s.peers_connected = 1;
      s.speed_mbps = s.speed_mbps > 0.05f ? std::max(s.speed_mbps * 0.85f, 0.0f) : 0.0f;
    }
    s.last_updated = common::utc_now();
  });
}

asio::awaitable<void> sync_pass(EngineState& engine) {
  const ModelSyncOptions& o = engine.options.sync;
  // The "connecting_mesh" status is shown while the manifest is being fetched.
  set_status(engine, [](ModelSyncStatus& s) {
    s.status = "connecting_mesh";
    s.last_updated = common::utc_now();
  });
  auto manifest = co_await any_manifest(o);
  if (!manifest) {
    // With no manifest, the pass waits waiting_pause on top of the regular tick pause before the
    // next try.
    set_status(engine, [](ModelSyncStatus& s) {
      s.status = "waiting_mesh";
      s.peers_connected = 0;
      s.speed_mbps = 0.0f;
      s.last_updated = common::utc_now();
    });
    co_await pause(o.waiting_pause);
    co_return;
  }
  // Members that are missing or invalid keep the ManifestSizes defaults, and a zero chunk_size is
  // never taken, so the divisions below stay defined.
  const ManifestSizes m = manifest_sizes(*manifest);
  set_status(engine, [&](ModelSyncStatus& s) {
    s.status = "downloading";
    s.total_bytes = m.total_bytes;
    s.peers_connected = 1;
  });

  const fs::path model = llm_model_path(engine);
  const fs::path part = fs::path(model.string() + ".part");
  // Whole chunks only: a tail cut inside a chunk (a stopped process) is dropped.
  std::uint64_t held = file_size_of(part).value_or(0);
  // Example: with 2,097,152-byte chunks and 5,000,000 bytes held, next is 2 and the file is cut to
  // 4,194,304; if truncate fails the pass ends and a later tick retries.
  const std::uint64_t next = held / m.chunk_size;
  if (held % m.chunk_size != 0) {
    held = next * m.chunk_size;
    if (::truncate(part.c_str(), static_cast<off_t>(held)) != 0) co_return;
  }
  // O_APPEND puts every write after the bytes already held, so resuming needs no seek.
  common::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) co_return;

  // Chunks past the announced length are never asked for.
  const std::uint64_t whole_file_chunks = m.total_bytes / m.chunk_size + (m.total_bytes % m.chunk_size != 0 ? 1 : 0);
  const ChunkRun run{next, std::min(m.total_chunks, whole_file_chunks), m.chunk_size, m.total_bytes};
  // The rate shown is the file's own pace: bytes appended over the time since
  // the previous append (with chunks fetched side by side, one chunk's own
  // fetch time says little).
  auto since = std::chrono::steady_clock::now();
  // The callback appends without looking at the index, so the file's layout follows the order in
  // which it is called; a failed write returns false.
  auto append = [&](std::uint64_t, std::string_view chunk) {
    if (!common::write_all(fd.get(), chunk)) return false;
    held += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    // A floor of 0.01 s keeps the division defined; 2 MiB appended 0.5 s after the previous chunk
    // shows 4.
    const double secs = std::max(std::chrono::duration<double>(now - since).count(), 0.01);
    since = now;
    const auto rate = static_cast<float>(static_cast<double>(chunk.size()) / 1048576.0 / secs);
    set_status(engine, [&](ModelSyncStatus& s) {
      // Bytes beyond the announced total are not shown, so progress stays at or below 100%.
      s.downloaded_bytes = std::min(held, m.total_bytes);
      const double pct = s.total_bytes == 0
                             ? 100.0
                             : static_cast<double>(s.downloaded_bytes) / static_cast<double>(s.total_bytes) * 100.0;
      // Progress is rounded to one decimal: 1,048,576 of 754,974,720 bytes is 0.1389%, shown as
      // 0.1.
      s.progress_pct = static_cast<float>(std::round(pct * 10.0)) / 10.0f;
      s.speed_mbps = rate;
      s.last_updated = common::utc_now();
    });
    return true;
  };
  // The returned coroutine keeps its own copies of what it needs: it may
  // outlive this lambda's call.
  const std::size_t window = std::max<std::size_t>(o.chunks_in_flight, 1);
  // The pool is shared with the fetch coroutines, so it lives as long as the last of them.
  auto buffers = std::make_shared<ChunkBuffers>(window);
  // o is engine option state that outlives the pass, so it is captured by reference; buffers is
  // captured by value to keep the pool alive.
  auto fetch = [&o, buffers](std::uint64_t index, std::uint64_t length) {
    return any_chunk(o, index, length, buffers);
  };
  co_await fetch_chunks_in_order(run, window, fetch, append, buffers.get());
  // A short run keeps the ".part" file as it is, so the next pass resumes from it.
  if (held < m.total_bytes) co_return;
  // A file that is longer than announced, or not the one the seed names, is
  // never put in place: the next pass starts over.
  if (held != m.total_bytes || ::fdatasync(fd.get()) != 0 ||
      (m.fingerprint && file_fingerprint(part) != *m.fingerprint)) {
    fd.close();
    std::error_code ec;
    fs::remove(part, ec);
    co_return;
  }
  fd.close();
  std::error_code ec;
  // On the next tick, the existence of the model path decides between seeding upkeep and another
  // pass.
  fs::rename(part, model, ec);
  set_status(engine, [](ModelSyncStatus& s) {
    s.status = "seeding";
    s.is_seeding = true;
    s.progress_pct = 100.0f;
    s.speed_mbps = 0.0f;
    s.last_updated = common::utc_now();
  });
}

}  // namespace

// Starts from the ManifestSizes defaults and overwrites only the members that are present and
// valid.
ManifestSizes manifest_sizes(const json::Value& manifest) {
  ManifestSizes m;
  if (auto v = count_member(manifest, "total_chunks")) m.total_chunks = *v;
  if (auto v = count_member(manifest, "total_bytes")) m.total_bytes = *v;
  if (auto v = count_member(manifest, "chunk_size"); v && *v != 0) m.chunk_size = *v;
  if (const json::Value* h = manifest.is_object() ? manifest.find("base_model_hash") : nullptr;
      h != nullptr && h->is_string() && is_fingerprint(h->as_string())) {
    m.fingerprint = h->as_string();
  }
  return m;
}

asio::awaitable<std::optional<json::Value>> fetch_peer_chunk_manifest(const ModelSyncOptions& o, std::uint16_t port) {
  const seed::SeedClient seed(o.seed_host);
  // Uses the manifest road's limits but takes the connect and reply timeouts from the sync
  // options.
  common::HttpExchangeOptions kind = seed::kSeedRoads.model_manifest.limits;
  kind.connect_timeout = o.manifest_connect;
  kind.reply_timeout = o.manifest_reply;
  auto raw = co_await seed.exchange(
      port, common::build_http_request("GET", seed.host, "/api/model/chunks/manifest", std::nullopt), kind);
  // A transport failure, a non-200 reply or a body that is not JSON each give nothing, so the
  // caller moves on to the next port.
  if (!raw) co_return std::nullopt;
  auto body = ok_body(*raw);
  if (!body) co_return std::nullopt;
  auto parsed = json::parse(*body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

asio::awaitable<std::optional<ChunkBytes>> fetch_peer_chunk(const ModelSyncOptions& o, std::uint16_t port,
                                                            std::uint64_t index, std::size_t cap,
                                                            std::string buffer) {
  const seed::SeedClient seed(o.seed_host);
  // One buffer sized for the whole reply (a taken chunk's buffer, handed back)
  // holds the chunk until it is written: no growth and no copy of a 2 MiB body.
  auto raw = co_await seed.exchange(
      port, common::build_http_request("GET", seed.host, fmt::format("/api/model/chunk?index={}", index), std::nullopt),
      seed::model_chunk_limits(cap, o.chunk_connect, o.chunk_reply), std::move(buffer));
  if (!raw) co_return std::nullopt;
  auto body = ok_body(*raw);
  if (!body) co_return std::nullopt;
  // The body's offset within the raw reply lets ChunkBytes expose the body without copying it out
  // of the buffer.
  const std::size_t offset = raw->size() - body->size();
  co_return ChunkBytes{std::move(*raw), offset};
}

asio::awaitable<void> model_sync_tick(EngineState& engine) {
  std::error_code ec;
  // An error from exists counts as absent, so it leads to a sync pass.
  if (fs::exists(llm_model_path(engine), ec)) {
    seeding_upkeep(engine);
    co_return;
  }
  co_await sync_pass(engine);
}

asio::awaitable<void> model_sync_task(std::shared_ptr<EngineState> engine) {
  for (;;) {
    // Each round is wrapped in guarded_round under its label, and the shared_ptr keeps the engine
    // alive for as long as the loop runs.
    co_await common::guarded_round("model sync round failed", [&] { return model_sync_tick(*engine); });
    co_await pause(engine->options.sync.tick);
  }
}

}  // namespace tolvex::engine
