// The job queue served to polling workers: GET /api/p2p/jobs/poll hands out
// queued jobs, POST /api/p2p/jobs/submit takes their results back for the
// dispatcher waiting on them (mesh/job_queue.hpp holds the rules).
#include <fmt/format.h>

#include "api/route_groups.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "engine/image_path.hpp"
#include "mesh/job_queue.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"
#include "seed/seed_roads.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

Reply poll(Call call) {
  const auto& query = call.request.query;
  const std::string node_id(common::trim(server::query_value(query, "node_id").value_or("")));
  const std::string public_key(common::trim(server::query_value(query, "public_key").value_or("")));
  float vram = 1.0f;
  if (auto v = server::parse_f64_field(server::query_value(query, "vram_total_gb"))) vram = static_cast<float>(*v);
  const common::UtcTime now = common::utc_now();

  if (!node_id.empty() && node_id != call.state.node_id) {
    common::PeerNodeRecord record;
    record.node_id = node_id;
    record.public_key = public_key;
    record.endpoint = fmt::format("{}:{}", server::client_ip(call.request), seed::kNodePort);
    record.role = "Compute";
    record.vram_total_gb = vram;
    record.is_seed = false;
    record.last_seen_at = now;
    call.state.peers->with([&](node::PeerRegistry& p) { node::register_peer(p, std::move(record)); });
  }

  auto job = call.state.pending_mesh_jobs->with(
      [&](mesh::JobQueue& queue) { return mesh::take_job_for_worker(queue, node_id, now); });
  json::Value reply = json::Value::object();
  reply["has_job"] = job.has_value();
  if (job) reply["job"] = json::to_value(*job);
  co_return ok(std::move(reply));
}

Reply submit(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  auto read = mesh::read_job_submit(*body);
  if (!read) co_return server::error_response(400, read.error().message());
  scheduler::MeshJobResult& result = read->result;

  // Only the node the job was handed to may answer it, and only while it is
  // queued: checked before any file is written, so a stranger's submit leaves
  // no trace. Taking the job out under the same lock makes a second submit of
  // the same job fail this check.
  const bool accepted = call.state.pending_mesh_jobs->with([&](mesh::JobQueue& queue) {
    const std::string submitter(common::trim(result.node_id));
    if (!mesh::job_assigned_to(queue, result.job_id, submitter)) return false;
    mesh::remove_job_by_id(queue, result.job_id);
    return true;
  });
  if (!accepted) co_return server::error_response(403, mesh::kJobNotAssigned);

  if (!read->images.empty())
    for (const std::string& name :
         mesh::store_submitted_images(engine::generated_images_dir(*call.state.engine), read->images))
      engine::count_generated_image(*call.state.engine, name);

  const std::string job_id = result.job_id;
  call.state.mesh_job_results->with(
      [&](mesh::JobResults& results) { mesh::file_job_result(results, std::move(result), common::utc_now()); });
  json::Value reply = json::Value::object();
  reply["job_id"] = job_id;
  co_return ok(std::move(reply));
}

}  // namespace

void register_job_queue_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state, {{RouteId::JobsPoll, poll}, {RouteId::JobsSubmit, submit}});
}

}  // namespace tolvex::api
