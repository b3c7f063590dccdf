// The routes that carry compute work and its payment between nodes: the
// direct push a dispatcher sends to this node (POST /api/p2p/compute), one
// job through the mesh pipeline (POST /api/compute/execute, which on an
// ordinary node then asks the seed to settle the job) and the settlement
// entry behind the settlement gate (POST /api/ledger/settle-compute).
// None of them is relayed by the access classes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>

#include "api/route_groups.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "engine/local_inference.hpp"
#include "engine/request_settings.hpp"
#include "jobs/pipeline.hpp"
#include "ledger/ledger.hpp"
#include "node/job_history.hpp"
#include "node/node_state.hpp"
#include "policy/job_sandbox.hpp"
#include "policy/policy_engine.hpp"
#include "scheduler/canary.hpp"
#include "scheduler/compute_proof.hpp"
#include "scheduler/job_history.hpp"
#include "scheduler/job_reward.hpp"
#include "seed/seed_client.hpp"
#include "server/access.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultModeText = "tolvex_grid";
constexpr std::string_view kPushJobType = "P2P Grid Inference (Confidential User Query)";
constexpr std::int64_t kMinPushMs = 12;
constexpr double kMinPushSecs = 0.5;

// "byoh_private" and "hybrid" (exact texts) name their modes; any other text
// is the network.
common::NetworkMode mode_from_text(std::string_view text) {
  if (text == "byoh_private") return common::NetworkMode::pure_byoh();
  if (text == "hybrid") return common::NetworkMode::hybrid(0.5);
  return common::NetworkMode::tolvex_network();
}

// ---- POST /api/p2p/compute -------------------------------------------------

Reply p2p_compute(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const Clock::time_point start = Clock::now();
  const std::string job_id = server::body_text(*body, "job_id").value_or("p2p-job");
  const std::uint64_t input_seed = server::body_u64(*body, "input_seed").value_or(0);
  const std::string prompt = trimmed(server::body_text(*body, "prompt"));
  if (prompt.empty()) co_return server::error_response(400, "Empty prompt");

  auto violation = call.state.policy->with([&](policy::PolicyEngine& engine) {
    const policy::JobPolicyContext context{common::NetworkMode::tolvex_network(),
                                           job_id,
                                           common::reserve_network_operations_id(),
                                           std::nullopt,
                                           2.0,
                                           60,
                                           common::utc_now()};
    return policy::first_violation(engine.evaluate(context, prompt));
  });
  if (violation) co_return server::error_response(403, fmt::format("Policy rejected: {}", violation->to_string()));

  auto sandbox = policy::prepare_job_sandbox(call.state.data_dir, job_id);
  if (!sandbox) co_return server::error_response(500, sandbox.error().to_string());

  const engine::InferenceSettings settings = engine::read_job_settings(*body);
  engine::InferenceResult answer = co_await engine::run_local_inference(*call.state.engine, prompt, settings);
  if (!answer) {
    (void)std::move(*sandbox).finish();
    co_return server::error_response(500, answer.error().message());
  }
  const std::uint64_t tokens = scheduler::proof_tokens(answer->tokens);
  const std::string proof = scheduler::build_compute_challenge(job_id, input_seed, prompt, answer->text, tokens);
  (void)std::move(*sandbox).finish();

  const node::TelemetrySnapshot snapshot = node::telemetry_snapshot(call.state);
  const std::optional<std::string> operator_account = call.state.operator_account->copy();
  const Clock::duration elapsed = Clock::now() - start;
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), kMinPushSecs);
  const bool image =
      prompt.find("/api/images/") != std::string::npos || answer->text.find("/api/images/") != std::string::npos;
  const double energy_credits = scheduler::job_reward(tokens, image, snapshot.wattage, seconds);
  const double reward = scheduler::reward_split(energy_credits, common::NetworkMode::tolvex_network()).contributor;

  node::record_executed_job(
      call.state, common::ExecutedJobRecord{job_id, std::string(kPushJobType), jobs::duration_text(elapsed, kMinPushMs),
                                            reward, "COMPLETED", scheduler::history_time(common::utc_now())});

  json::Value reply = json::Value::object();
  reply["output"] = answer->text;
  reply["compute_tokens"] = tokens;
  reply["canary_output_hash"] = proof;
  reply["node_id"] = call.state.node_id;
  reply["contributor_account"] = operator_account ? json::Value(*operator_account) : json::Value();
  reply["device_label"] = fmt::format("P2P Worker {} ({})", call.state.node_id, snapshot.device_label);
  reply["energy_credits"] = energy_credits;
  reply["reward"] = reward;
  co_return ok(std::move(reply));
}

// ---- POST /api/compute/execute -----------------------------------------------

// The reply to a job: its output, or why it failed, and the job history.
Response execute_reply(const jobs::MeshJobOutcome& outcome, const std::vector<common::ExecutedJobRecord>& history) {
  json::Value reply = json::Value::object();
  if (outcome) {
    reply["success"] = true;
    reply["output"] = outcome->text;
  } else {
    reply["success"] = false;
    reply["error"] = outcome.error().message();
  }
  reply["job"] = history.empty() ? json::Value() : json::to_value(history.front());
  reply["job_history"] = json::to_value(history);
  return server::json_response(200, reply);
}

Reply compute_execute(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();

  jobs::ComputeJobRequest request;
  request.requester = trimmed(server::body_text(*body, "requester"));
  if (request.requester.empty()) request.requester = common::reserve_network_operations_id();
  request.contributor = trimmed(server::body_text(*body, "contributor"));
  if (request.contributor.empty()) request.contributor = common::reserve_network_operations_id();
  request.prompt = trimmed(server::body_text(*body, "prompt").value_or("Inference task"));
  const std::string mode_text = server::body_text(*body, "mode").value_or(std::string(kDefaultModeText));
  request.mode = mode_from_text(mode_text);
  request.budget_credits = std::max(server::body_f64(*body, "budget").value_or(2.0), 0.5);
  engine::InferenceSettings settings = engine::read_job_settings(*body);
  request.web_search = settings.web_search;
  request.image_engine = std::move(settings.image_engine);
  request.image_style = std::move(settings.image_style);
  request.aspect_ratio = std::move(settings.aspect_ratio);
  request.messages = std::move(settings.messages);
  if (std::string origin = trimmed(server::body_text(*body, {"origin_node_id", "node_id"})); !origin.empty())
    request.origin_node_id = std::move(origin);

  const std::string requester = request.requester;
  const std::string contributor = request.contributor;
  const double budget = request.budget_credits;
  // A job settled here is answered with the reply made inside its settlement.
  request.settled_reply = [](const std::string& answer, const std::vector<common::ExecutedJobRecord>& history) {
    return execute_reply(jobs::MeshJobAnswer{answer, false, {}}, history).body;
  };
  // Made before the job: a job that ran and was paid (here or by the seed) is
  // never answered 503 for want of memory for its reply, as a retry would run
  // and pay it again.
  Response ran = server::json_text_response(200, std::string(server::kAppliedBody));
  jobs::MeshJobOutcome outcome = co_await jobs::run_mesh_job(call.state, std::move(request));

  // A job settled here is also settled on the seed (an ordinary node's copy
  // of the ledger follows the seed's); the seed's answer is not reported, and
  // a relay that finds no memory goes unsent as one the seed does not answer.
  // A job a node forwarded here as to its seed, and every job of a node whose
  // seed is itself, is settled here alone.
  if (outcome && !outcome->settled_by_seed && !call.state.acts_as_seed() && !server::is_relayed(call.request)) {
    try {
      json::Value settlement = json::Value::object();
      settlement["contributor"] = contributor;
      settlement["mode"] = mode_text;
      settlement["requester"] = requester;
      settlement["reward_credits"] = budget;
      (void)co_await seed::relay_ledger_request_to_seed(call.context.server->seed, "/api/ledger/settle-compute",
                                                        settlement.dump());
    } catch (const std::bad_alloc&) {
    }
  }
  if (outcome && !outcome->reply.empty()) co_return server::json_text_response(200, std::move(outcome->reply));
  std::optional<Response> reply;
  try {
    reply = execute_reply(outcome, call.state.job_history->copy());
  } catch (const std::bad_alloc&) {
    if (!outcome) throw;
    reply = std::move(ran);
  }
  co_return std::move(*reply);
}

// ---- POST /api/ledger/settle-compute -------------------------------------------

Reply settle_compute(Call call) {
  if (auto refusal =
          server::settlement_refusal(call.state.is_seed, call.request.peer, call.context.server->is_recent_peer_at))
    co_return server::error_response(403, *refusal);
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string requester = server::body_text(*body, "requester").value_or(common::reserve_community_rewards_id());
  const std::string contributor =
      server::body_text(*body, "contributor").value_or(common::reserve_network_operations_id());
  const double reward = std::min(std::max(server::body_f64(*body, "reward_credits").value_or(2.0), 0.1), 50.0);
  const common::NetworkMode mode =
      mode_from_text(server::body_text(*body, "mode").value_or(std::string(kDefaultModeText)));

  // The settlement is saved within the call below: its reply is made first.
  Response done = ok();
  auto settled = call.state.ledger->with([&](ledger::Ledger& ledger) {
    if (!ledger.get_account(contributor)) (void)ledger.register_contributor(contributor, false);
    if (!ledger.get_account(requester)) (void)ledger.register_contributor(requester, false);
    const auto account = ledger.get_account(requester);
    const double balance = account ? account->balance : 0.0;
    const std::string payer =
        requester == contributor || reward > balance ? common::reserve_community_rewards_id() : requester;
    const common::NetworkMode settle_mode = payer == contributor && mode.kind == common::NetworkMode::Kind::PureBYOH
                                                ? common::NetworkMode::tolvex_network()
                                                : mode;
    return ledger.settle_compute(payer, contributor, settle_mode, reward);
  });
  // A refused settlement is answered as refused (nothing moved).
  if (!settled) co_return ledger_error(settled.error());
  co_return done;
}

}  // namespace

void register_compute_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {{RouteId::P2pCompute, p2p_compute},
              {RouteId::ComputeExecute, compute_execute},
              {RouteId::SettleCompute, settle_compute}});
}

}  // namespace tolvex::api
