#include "engine/chunk_fetch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>

namespace tolvex::engine {

namespace asio = boost::asio;

std::uint64_t ChunkRun::length_of(std::uint64_t index) const {
  if (chunk_size == 0 || index >= total_bytes / chunk_size + 1) return 0;
  const std::uint64_t offset = index * chunk_size;
  if (offset >= total_bytes) return 0;
  return std::min(chunk_size, total_bytes - offset);
}

std::string ChunkBuffers::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void ChunkBuffers::give(std::string buffer) {
  std::lock_guard lock(mutex_);
  if (kept_.size() < most_) kept_.push_back(std::move(buffer));
}

asio::awaitable<std::uint64_t> fetch_chunks_in_order(ChunkRun run, std::size_t window, ChunkFetch fetch,
                                                     ChunkTake take, ChunkBuffers* buffers) {
  window = std::max<std::size_t>(window, 1);
  auto ex = co_await asio::this_coro::executor;
  // Finished fetches report here. It holds `window` reports, and no more than
  // `window` fetches are ever out, so a report never waits for room.
  using Reports =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t, std::optional<ChunkBytes>)>;
  auto reports = std::make_shared<Reports>(ex, window);

  std::uint64_t next_fetch = run.first;  // next index to start
  std::uint64_t next_take = run.first;   // next index to hand on
  std::uint64_t stop_before = run.end;   // no fetch starts at or past this index
  std::size_t out = 0;                   // fetches started and not yet reported
  bool ended = false;
  std::map<std::uint64_t, std::optional<ChunkBytes>> waiting;  // reported, not yet taken

  auto start_fetches = [&] {
    while (!ended && next_fetch < stop_before && next_fetch - next_take < window) {
      const std::uint64_t index = next_fetch++;
      ++out;
      asio::co_spawn(ex, fetch(index, run.length_of(index)),
                     [reports, index](std::exception_ptr error, std::optional<ChunkBytes> bytes) {
                       if (error) bytes.reset();
                       reports->try_send(boost::system::error_code{}, index, std::move(bytes));
                     });
    }
  };

  start_fetches();
  while (out > 0) {
    auto [ec, index, bytes] = co_await reports->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the channel never closes while this runs
    --out;
    if (ended) continue;  // a fetch from before the end: dropped
    if (!bytes) stop_before = std::min(stop_before, index + 1);
    waiting.emplace(index, std::move(bytes));
    while (!waiting.empty() && waiting.begin()->first == next_take) {
      auto chunk = waiting.extract(waiting.begin());
      if (!chunk.mapped() || !take(next_take, chunk.mapped()->view())) {
        ended = true;
        waiting.clear();
        break;
      }
      if (buffers) buffers->give(std::move(chunk.mapped()->buffer));
      ++next_take;
    }
    start_fetches();
  }
  co_return next_take - run.first;
}

}  // namespace tolvex::engine
