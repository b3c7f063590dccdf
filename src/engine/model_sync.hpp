// The model-sync task: keeps the language model file present on this node.
// While the file is missing it asks the seed for the chunk manifest and
// fetches the file into "<model>.part", a few chunks side by side and
// appended in index order (each from plain HTTP on the sync port, then plain
// HTTP's own port, then HTTPS through curl; chunk_fetch.hpp), checks every chunk's length
// and, when the seed names the file's fingerprint, the whole file, and renames
// the part file into place; while the file is present it keeps the status
// "seeding". Its only output is the engine's ModelSyncStatus.
//
// One task per engine, started by engine_state_init on the executor given
// there; it runs until that executor stops. It is the only writer of the part
// file and the only renamer of the model file, takes the status lock only for
// short updates and holds no lock while fetching. Every failure is absorbed:
// the pass ends and the next tick starts over (never with a wrong file).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "engine/chunk_fetch.hpp"
#include "engine/engine_state.hpp"

namespace tolvex::engine {

// Sizes a manifest names; a member counts only as a non-negative integer.
struct ManifestSizes {
  std::uint64_t total_chunks = 360;
  std::uint64_t total_bytes = kDefaultModelBytes;
  std::uint64_t chunk_size = 2097152;  // a named 0 counts as this too
  // The file's fingerprint when the manifest names one of the form
  // "sha256:" + 28 hex digits; the finished file must have it.
  std::optional<std::string> fingerprint;
};
ManifestSizes manifest_sizes(const json::Value& manifest);

// GET /api/model/chunks/manifest from host:port: the parsed JSON body of a
// 200 reply, or nothing.
boost::asio::awaitable<std::optional<json::Value>> fetch_peer_chunk_manifest(const ModelSyncOptions& o,
                                                                             std::uint16_t port);
// GET /api/model/chunk?index=i from host:port: the body bytes of a 200
// reply (the whole reply at most `cap` bytes), or nothing. The reply is read
// into `buffer`'s storage (see ChunkBuffers).
boost::asio::awaitable<std::optional<ChunkBytes>> fetch_peer_chunk(const ModelSyncOptions& o, std::uint16_t port,
                                                                    std::uint64_t index, std::size_t cap,
                                                                    std::string buffer = {});

// One tick: the seeding upkeep when the model file is present, else one sync
// pass (which may pause for the waiting time when no manifest comes).
boost::asio::awaitable<void> model_sync_tick(EngineState& engine);

// Ticks every o.tick, forever (started by engine_state_init).
boost::asio::awaitable<void> model_sync_task(std::shared_ptr<EngineState> engine);

}  // namespace tolvex::engine
