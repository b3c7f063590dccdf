// The model routes: the language model's sync status and facts, the refresh
// of its fingerprint, the whole file and its chunks for other nodes (the
// serving side of the model sync), and the diffusion weights' status and
// download. Open to every caller, never relayed. File bytes are streamed from
// the file through one 64 KiB buffer; no chunk or file is held in memory.
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "api/route_groups.hpp"
#include "common/posix_fd.hpp"
#include "engine/diffusion.hpp"
#include "engine/engine_state.hpp"
#include "engine/model_distribution.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

constexpr std::string_view kModelFileNotFound = "Model file not found on this node";

// Writes `length` bytes of `fd` from `offset` to `out`, 64 KiB at a time;
// returns the bytes written whole (a read or write failure ends it early).
boost::asio::awaitable<std::uint64_t> stream_range(server::ReplyStream& out, int fd, std::uint64_t offset,
                                                   std::uint64_t length) {
  std::vector<char> buffer(engine::kChunkStreamBuffer);
  std::uint64_t sent = 0;
  while (sent < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - sent));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!co_await out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    sent += static_cast<std::uint64_t>(n);
  }
  co_return sent;
}

Reply model_status(Call call) {
  json::Value reply = json::Value::object();
  reply["model_sync"] = engine::model_status_snapshot(*call.state.engine).to_value();
  co_return ok(std::move(reply));
}

Reply model_info(Call call) {
  const engine::ModelSyncStatus s = engine::model_status_snapshot(*call.state.engine);
  json::Value reply = json::Value::object();
  reply["model_name"] = s.model_name;
  reply["model_version"] = s.model_version;
  reply["evolution_stage"] = s.evolution_stage;
  reply["status"] = s.status;
  reply["total_bytes"] = s.total_bytes;
  reply["base_model_hash"] = s.base_model_hash;
  reply["lora_delta_hash"] = s.lora_delta_hash;
  reply["current_epoch"] = s.current_epoch;
  co_return ok(std::move(reply));
}

Reply model_sync(Call call) {
  json::Value reply = json::Value::object();
  reply["message"] = "P2P Model sync cycle refreshed";
  reply["model_sync"] = engine::refresh_model_status(*call.state.engine).to_value();
  co_return ok(std::move(reply));
}

Reply model_download(Call call) {
  const std::string path = engine::llm_model_path(*call.state.engine).string();
  auto fd = std::make_shared<common::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    co_return server::error_response(404, kModelFileNotFound);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::shared_ptr<engine::EngineState> engine = call.state.engine;
  Response r;
  r.stream = [fd, size, engine](server::ReplyStream& out) -> boost::asio::awaitable<void> {
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
        "Content-Disposition: attachment; filename=\"{}\"\r\nAccess-Control-Allow-Origin: *\r\n"
        "Connection: close\r\n\r\n",
        size, engine::kModelFileName);
    if (!co_await out.write(head)) co_return;
    const std::uint64_t sent = co_await stream_range(out, fd->get(), 0, size);
    engine::record_chunk_upload(*engine, sent);
  };
  co_return r;
}

Reply model_chunk(Call call) {
  const std::uint64_t index = server::parse_u64_field(server::query_value(call.request.query, "index")).value_or(0);
  const std::uint64_t size =
      server::parse_u64_field(server::query_value(call.request.query, "size")).value_or(engine::kModelChunkSize);
  auto chunk = engine::open_model_chunk(*call.state.engine, index, size);
  if (!chunk) co_return server::error_response(404, chunk.error());
  auto shared = std::make_shared<engine::ModelChunk>(std::move(*chunk));
  Response r;
  r.stream = [shared](server::ReplyStream& out) -> boost::asio::awaitable<void> {
    if (!co_await out.write(engine::model_chunk_head(shared->length))) co_return;
    co_await stream_range(out, shared->file.get(), shared->offset, shared->length);
  };
  co_return r;
}

Reply chunks_manifest(Call call) { co_return server::json_response(200, engine::chunk_manifest_json(*call.state.engine)); }

Reply diffusion_status(Call call) {
  json::Value reply = json::Value::object();
  reply["diffusion"] = engine::diffusion_status_json(*call.state.engine);
  co_return ok(std::move(reply));
}

Reply download_diffusion(Call call) {
  json::Value reply = json::Value::object();
  // The download outlives the request on the executor this handler runs on.
  const auto executor = co_await boost::asio::this_coro::executor;
  reply["result"] = engine::start_diffusion_download(call.state.engine, executor);
  co_return ok(std::move(reply));
}

}  // namespace

void register_model_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {{RouteId::ModelStatus, model_status},
              {RouteId::ModelInfo, model_info},
              {RouteId::ModelSync, model_sync},
              {RouteId::ModelDownload, model_download},
              {RouteId::ModelChunk, model_chunk},
              {RouteId::ModelChunksManifest, chunks_manifest},
              {RouteId::DiffusionStatus, diffusion_status},
              {RouteId::DownloadDiffusion, download_diffusion}});
}

}  // namespace tolvex::api
