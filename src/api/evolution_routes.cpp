// The evolution routes: the metrics and stored shards, one curiosity cycle on
// request, and one adapter training task that pays the caller's contributor
// account a small reward from the AI treasury (or the central reserve when the
// treasury cannot cover it). Open to every caller and never relayed: the
// reward is settled in this node's own ledger. Training requests are
// throttled per caller address (one per 4 s), so one caller cannot start
// tasks back to back under changing contributor ids.
#include <algorithm>
#include <new>
#include <optional>

#include "api/route_groups.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "common/records.hpp"
#include "engine/engine_state.hpp"
#include "evolution/curiosity.hpp"
#include "evolution/evolution_engine.hpp"
#include "evolution/lora.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

constexpr std::string_view kContributorRequired = "Contributor account ID is required";
constexpr std::string_view kTrainRateLimited =
    "Rate limit: LoRA training steps are rate-limited to 1 per 4 seconds per node.";
constexpr double kMinReward = 0.01;
constexpr double kMaxReward = 0.25;

Reply evolution_status(Call call) {
  json::Value reply = json::Value::object();
  reply["metrics"] = json::to_value(call.state.evolution->metrics_snapshot());
  reply["recent_knowledge_shards"] = json::to_value(call.state.evolution->shards_snapshot());
  co_return ok(std::move(reply));
}

Reply evolution_curiosity(Call call) {
  auto shard = co_await evolution::curiosity_ingestion(*call.state.evolution);
  if (!shard) co_return server::error_response(500, shard.error().message());
  json::Value reply = json::Value::object();
  reply["shard"] = json::to_value(*shard);
  reply["metrics"] = json::to_value(call.state.evolution->metrics_snapshot());
  co_return ok(std::move(reply));
}

Reply evolution_train(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string contributor = trimmed(server::body_text(*body, "contributor"));
  if (contributor.empty()) co_return server::error_response(400, kContributorRequired);
  if (!server::request_throttle(server::client_ip(call.request)))
    co_return server::error_response(429, kTrainRateLimited);

  evolution::EvolutionEngine& engine = *call.state.evolution;
  const std::uint64_t epoch = engine.metrics_snapshot().current_epoch;
  const evolution::LoraTrainingTask task = co_await evolution::run_lora_training_task(engine, epoch);
  const double reward = std::min(kMaxReward, std::max(kMinReward, task.credits_reward));
  engine.record_lora_steps(evolution::kLoraStepsPerTask);
  // The model status shows the new adapter.
  const evolution::EvolutionMetrics metrics = engine.metrics_snapshot();
  engine::set_lora_status(*call.state.engine, task.lora_delta_hash, metrics.current_epoch);

  auto reply_for = [&](double paid, const std::string& funded_by) {
    json::Value reply = json::Value::object();
    reply["training_task"] = json::to_value(task);
    reply["contributor_reward_paid"] = paid;
    reply["funded_by"] = funded_by;
    reply["updated_metrics"] = json::to_value(metrics);
    return ok(std::move(reply));
  };
  // The reward: the contributor's account is made when missing (no welcome
  // grant), then paid from the treasury when it holds enough, else from the
  // central reserve. The reply is made with the change (a refused payment
  // leaves the new account standing); when the change is not saved, nothing
  // of it stands and nothing paid is answered.
  const std::string treasury = common::reserve_ai_treasury_id();
  const std::string central = common::reserve_central_id();
  const std::string* funded_by = &central;
  std::optional<Response> reply;
  auto saved = co_await commit_change(call.state, [&](ledger::Ledger& l) {
    if (!l.get_account(contributor)) (void)l.register_contributor(contributor, false);
    const auto& accounts = l.state().accounts;
    const auto treasury_account = accounts.find(treasury);
    const double treasury_balance = treasury_account != accounts.end() ? treasury_account->second.balance : 0.0;
    funded_by = treasury_balance >= reward ? &treasury : &central;
    auto paid = l.settle_compute(*funded_by, contributor, common::NetworkMode::tolvex_network(), reward);
    // A payment that found no memory takes the new account back with it.
    if (!paid && is_out_of_memory(paid.error())) throw std::bad_alloc();
    reply.emplace(reply_for(paid ? reward : 0.0, *funded_by));
  });
  if (saved && reply) co_return std::move(*reply);
  co_return reply_for(0.0, *funded_by);
}

}  // namespace

void register_evolution_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {{RouteId::EvolutionStatus, evolution_status},
              {RouteId::EvolutionCuriosity, evolution_curiosity},
              {RouteId::EvolutionTrain, evolution_train}});
}

}  // namespace tolvex::api
