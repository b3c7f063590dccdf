// The routes through which other nodes use this node's compute: the hardware
// benchmark, one step of a layer-split activation stream, and the check of a
// speculative draft. Open to every caller, never relayed; none of them
// touches the ledger. The benchmark is recorded in the audit log.
#include <fmt/format.h>

#include "api/route_groups.hpp"
#include "common/activation.hpp"
#include "common/json_codec.hpp"
#include "engine/attestation.hpp"
#include "engine/distributed_inference.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

constexpr std::uint64_t kDefaultAttestDim = 512;

Reply hardware_attest(Call call) {
  const json::Value body = body_or_empty(call.request);
  const std::uint64_t dim = server::body_u64(body, {"matrix_dim", "dimension"}).value_or(kDefaultAttestDim);
  const node::TelemetrySnapshot snap = node::telemetry_snapshot(call.state);
  auto result = engine::hardware_attestation(dim, call.state.node_id, snap.cpu_name, snap.gpu_name);
  if (!result) co_return server::error_response(500, result.error());
  append_audit(call.state, "HARDWARE_ATTESTATION_BENCHMARK", call.state.node_id, *result);
  co_return server::json_response(200, *result);
}

Reply activation_stream(Call call) {
  auto payload = json::from_text<common::ActivationTensorPayload>(call.request.body);
  if (!payload) {
    co_return server::error_response(400,
                                     fmt::format("Invalid ActivationTensorPayload: {}", payload.error().to_string()));
  }
  auto next = engine::process_activation_stream(*payload);
  if (!next) co_return server::error_response(500, next.error());
  co_return server::json_response(200, json::to_value(*next));
}

Reply draft_verify(Call call) {
  auto batch = json::from_text<common::SpeculativeDraftBatch>(call.request.body);
  if (!batch) {
    co_return server::error_response(400,
                                     fmt::format("Invalid SpeculativeDraftBatch: {}", batch.error().to_string()));
  }
  const std::vector<bool> accepted = engine::verify_speculative_draft(*batch);
  json::Value list = json::Value::array();
  std::uint64_t num_accepted = 0;
  for (const bool a : accepted) {
    list.push_back(a);
    num_accepted += a ? 1 : 0;
  }
  json::Value reply = json::Value::object();
  reply["session_id"] = batch->session_id;
  reply["accepted_tokens"] = std::move(list);
  reply["num_accepted"] = num_accepted;
  reply["total_drafted"] = static_cast<std::uint64_t>(accepted.size());
  co_return ok(std::move(reply));
}

}  // namespace

void register_swarm_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {{RouteId::HardwareAttest, hardware_attest},
              {RouteId::ActivationStream, activation_stream},
              {RouteId::DraftVerify, draft_verify}});
}

}  // namespace tolvex::api
