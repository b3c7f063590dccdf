// The routes through which other nodes and the dashboard use this node's
// compute: the hardware benchmark, one step of a layer-split activation
// stream, the check of a speculative draft, and a tree of thought answered
// branch by branch on the local model. Open to every caller, never relayed;
// none of them touches the ledger. The benchmark is recorded in the audit log.
// CPU work runs on the engine's compute threads.
#include <fmt/format.h>

#include "api/route_groups.hpp"
#include "common/activation.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "engine/attestation.hpp"
#include "engine/compute.hpp"
#include "engine/distributed_inference.hpp"
#include "engine/local_inference.hpp"
#include "node/node_state.hpp"
#include "policy/policy_engine.hpp"
#include "scheduler/node_scheduler.hpp"
#include "scheduler/reasoning_tree.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

constexpr std::uint64_t kDefaultAttestDim = 512;

Reply hardware_attest(Call call) {
  const json::Value body = body_or_empty(call.request);
  const std::uint64_t dim = server::body_u64(body, {"matrix_dim", "dimension"}).value_or(kDefaultAttestDim);
  const node::TelemetrySnapshot snap = node::telemetry_snapshot(call.state);
  auto result = co_await engine::on_compute(*call.state.engine, [&] {
    return engine::hardware_attestation(dim, call.state.node_id, snap.cpu_name, snap.gpu_name);
  });
  if (!result) co_return server::error_response(500, result.error().message());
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
  if (!next) co_return server::error_response(500, next.error().message());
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

constexpr std::uint64_t kDefaultBranches = 3;

// The first policy violation among the tree's root prompt and its branches'
// prompts, judged as a peer-to-peer compute job of the tree; nothing when all pass.
std::optional<std::string> tree_policy_violation(node::NodeState& state, const scheduler::TreeOfThoughtJob& tree) {
  policy::JobPolicyContext context;
  context.mode = common::NetworkMode::tolvex_network();
  context.job_id = tree.job_id;
  context.requester = common::reserve_network_operations_id();
  context.budget_credits = 2.0;
  context.lease_secs = 60;
  context.created_at = common::utc_now();
  return state.policy->with([&](const policy::PolicyEngine& engine) -> std::optional<std::string> {
    auto judge = [&](std::string_view prompt) -> std::optional<std::string> {
      if (auto violation = policy::first_violation(engine.evaluate(context, prompt))) return violation->to_string();
      return std::nullopt;
    };
    if (auto v = judge(tree.root_prompt)) return v;
    for (const auto& branch : tree.branches)
      if (auto v = judge(branch.hypothesis_prompt)) return v;
    return std::nullopt;
  });
}

// Scores a branch's answer: verified from 11 bytes on; up to 0.4 for length
// (500 bytes per point) and 0.5 for visible steps (a line feed, "Step" or "="), else 0.3.
void score_branch(scheduler::ThoughtBranch& branch, std::string text) {
  const float base = std::min(static_cast<float>(text.size()) / 500.0f, 0.4f);
  const bool stepwise = text.find('\n') != std::string::npos || text.find("Step") != std::string::npos ||
                        text.find('=') != std::string::npos;
  branch.sandbox_verified = text.size() >= 11;
  branch.constitutional_score = base + (stepwise ? 0.5f : 0.3f);
  branch.generated_text = std::move(text);
}

Reply tree_of_thought(Call call) {
  const json::Value body = body_or_empty(call.request);
  const std::string prompt = server::body_text(body, "prompt").value_or("");
  if (common::trim(prompt).empty()) co_return server::error_response(400, "Prompt cannot be empty");
  const std::uint64_t branches = server::body_u64(body, "num_branches").value_or(kDefaultBranches);

  scheduler::TreeOfThoughtJob tree = call.state.scheduler->new_reasoning_tree(common::new_job_id(), prompt, branches);
  if (auto violation = tree_policy_violation(call.state, tree))
    co_return server::error_response(403, fmt::format("Policy rejected: {}", *violation));

  for (auto& branch : tree.branches) {
    const engine::InferenceSettings settings = engine::tree_branch_settings(branch.temperature);
    auto answer = co_await engine::run_local_inference(*call.state.engine, branch.hypothesis_prompt, settings);
    if (answer) score_branch(branch, std::move(answer->text));
  }
  const std::optional<std::string> winner = call.state.scheduler->select_winning_branch(tree);

  json::Value reply = json::Value::object();
  reply["success"] = winner.has_value();
  reply["manifest"] = json::to_value(tree);
  reply["winning_response"] = winner ? json::Value(*winner) : json::Value(nullptr);
  co_return server::json_response(200, reply);
}

}  // namespace

void register_swarm_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {{RouteId::HardwareAttest, hardware_attest},
              {RouteId::ActivationStream, activation_stream},
              {RouteId::DraftVerify, draft_verify},
              {RouteId::TreeOfThought, tree_of_thought}});
}

}  // namespace tolvex::api
