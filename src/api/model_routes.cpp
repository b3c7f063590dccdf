// The model routes: the language model's sync status and facts, the refresh
// of its fingerprint, the whole file and its chunks for other nodes (the
// serving side of the model sync), and the diffusion weights' status and
// download. Open to every caller, never relayed. File replies name a byte
// range of the open file, which the server sends from the descriptor; no chunk
// or file is held in memory.
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>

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

// The reply streaming `range` of the model file; `on_sent` is told the bytes
// sent whole.
Response file_reply(engine::ModelFileRange range, bool as_attachment, std::function<void(std::uint64_t)> on_sent = {}) {
  Response r;
  r.content_type = range.content_type;
  if (as_attachment) r.attachment_name = range.file_name;
  r.fields = server::kAnyOriginFields;
  r.file = server::FileRange{std::make_shared<common::UniqueFd>(std::move(range.file)), range.offset, range.length,
                             std::move(on_sent)};
  return r;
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
  auto whole = engine::open_model_file(*call.state.engine);
  if (!whole) co_return server::error_response(404, whole.error().message);
  std::shared_ptr<engine::EngineState> engine = call.state.engine;
  co_return file_reply(std::move(*whole), true,
                       [engine](std::uint64_t sent) { engine::record_chunk_upload(*engine, sent); });
}

Reply model_chunk(Call call) {
  const std::uint64_t index = server::parse_u64_field(server::query_value(call.request.query, "index")).value_or(0);
  const std::uint64_t size =
      server::parse_u64_field(server::query_value(call.request.query, "size")).value_or(engine::kModelChunkSize);
  auto chunk = engine::open_model_chunk(*call.state.engine, index, size);
  if (!chunk) co_return server::error_response(404, chunk.error().message);
  co_return file_reply(std::move(*chunk), false);
}

Reply chunks_manifest(Call call) {
  co_return server::json_response(200, engine::chunk_manifest_json(*call.state.engine));
}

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
