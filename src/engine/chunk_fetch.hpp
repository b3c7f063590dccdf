// Fetching a run of model chunks a few at a time while handing them on
// strictly in index order.
//
// A chunk fetch is one fresh connection with "Connection: close", so a lone
// fetch leaves the link idle between chunks (connect, request, the first
// bytes of the reply) and cannot use more than one connection's share of a
// long link. fetch_chunks_in_order keeps up to `window` chunks on the way at
// once, each asked from the sources in their usual order by `fetch`, and gives
// them to `take` one by one from the first index up, never out of order: the
// part file stays a run of whole chunks from its start, as a resumed download
// needs.
//
// Memory: a chunk is counted from the start of its fetch until `take` returns;
// at most `window` are counted at once (fetched and waiting for an earlier
// one, or still arriving), each at most the fetch's reply cap. A new fetch
// starts only when a chunk has been taken. With ChunkBuffers, the buffers of
// taken chunks wait there for later fetches: at most `most` of them besides
// the chunks counted (the model sync keeps one window's worth).
//
// A failed chunk (every source failed) ends the run once the chunks before it
// are taken: nothing after it is taken, no new fetch starts, and the fetches
// still on the way are waited for (each is bounded by its own time-outs) and
// dropped. The next chunk to fetch is then first + the returned count.
//
// Everything about the wire is behind `fetch`; this part knows only indexes,
// lengths and order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::engine {

struct ChunkRun {
  std::uint64_t first = 0;  // index of the first chunk to fetch
  std::uint64_t end = 0;    // one past the last index
  std::uint64_t chunk_size = 2097152;
  std::uint64_t total_bytes = 0;
  // min(chunk_size, total_bytes - index * chunk_size); 0 past the end.
  std::uint64_t length_of(std::uint64_t index) const;
};

// A chunk's bytes where they arrived: bytes [offset, end) of `buffer` (a
// reply head before them is left in place rather than moved out of the way).
struct ChunkBytes {
  std::string buffer;
  std::size_t offset = 0;
  std::string_view view() const { return std::string_view(buffer).substr(offset); }
};

// The bytes of chunk `index`, exactly `length` of them, or nothing.
using ChunkFetch =
    std::function<boost::asio::awaitable<std::optional<ChunkBytes>>(std::uint64_t index, std::uint64_t length)>;
// Keeps chunk `index`; false ends the run (a write that failed).
using ChunkTake = std::function<bool(std::uint64_t index, std::string_view bytes)>;

// Buffers of taken chunks, kept for the next fetches: a chunk's buffer is
// mapped in once and then reused, where a fresh one per chunk would page-fault
// on every 4 KiB of it (most of a loopback sync's CPU time). Holds at most
// `most` buffers; take and give may run on any thread.
class ChunkBuffers {
 public:
  explicit ChunkBuffers(std::size_t most) : most_(most) {}
  // A kept buffer, or an empty string when none is kept.
  std::string take();
  // Keeps `buffer` unless `most` are kept already.
  void give(std::string buffer);

 private:
  std::mutex mutex_;
  std::vector<std::string> kept_;
  std::size_t most_;
};

// Fetches run.first .. run.end - 1 with at most `window` (at least 1) chunks
// counted at once and gives them to `take` in index order; returns how many
// were taken. `fetch` runs as separate coroutines on the caller's executor
// and may run on several threads at once; `take` runs in the caller's
// coroutine only. With `buffers`, each taken chunk's buffer goes back to it.
boost::asio::awaitable<std::uint64_t> fetch_chunks_in_order(ChunkRun run, std::size_t window, ChunkFetch fetch,
                                                            ChunkTake take, ChunkBuffers* buffers = nullptr);

}  // namespace tolvex::engine
