// /api/status, /api/health and the network routes: this node's own view of
// itself and of the peers it knows. Never relayed; no access class.
#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "api/route_groups.hpp"
#include "api/status_support.hpp"
#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "common/json_writer.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "engine/engine_state.hpp"
#include "evolution/evolution_status.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"
#include "node/settings_files.hpp"
#include "policy/policy_engine.hpp"
#include "seed/seed_client.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

std::string now_text() { return common::rfc3339(common::utc_now()); }

// The locks /api/status reads under. Some are held across a file write (the
// job history, the evolution metrics and shards, the mobile policy, a model
// status refresh), so the I/O thread only tries them; the others are held for
// a copy or a reading of /proc and /sys, and are simply taken.
struct StatusLocked {
  std::vector<common::ExecutedJobRecord> history;
  std::optional<common::ActiveJob> active_job;
  evolution::EvolutionMetrics metrics;
  std::vector<evolution::KnowledgeShard> shards;
  engine::ModelSyncStatus model_sync;
  common::MobileContributorPolicy mobile_policy;
};

// Everything at once without waiting, or nothing when a lock is held.
std::optional<StatusLocked> try_status_locked(node::NodeState& state) {
  auto history = state.job_history->try_copy();
  if (!history) return std::nullopt;
  auto active = state.active_job->try_copy();
  if (!active) return std::nullopt;
  auto metrics = state.evolution->try_metrics_snapshot();
  if (!metrics) return std::nullopt;
  auto shards = state.evolution->try_shards_snapshot();
  if (!shards) return std::nullopt;
  auto model_sync = state.engine->status->try_copy();
  if (!model_sync) return std::nullopt;
  auto policy = state.mobile_policy->try_copy();
  if (!policy) return std::nullopt;
  return StatusLocked{std::move(*history), std::move(*active),     std::move(*metrics),
                      std::move(*shards),  std::move(*model_sync), std::move(*policy)};
}

StatusLocked status_locked(node::NodeState& state) {
  return StatusLocked{state.job_history->copy(),
                      state.active_job->copy(),
                      state.evolution->metrics_snapshot(),
                      state.evolution->shards_snapshot(),
                      engine::model_status_snapshot(*state.engine),
                      node::get_mobile_policy(state)};
}

json::Value status_value(node::NodeState& state, StatusLocked locked) {
  const auto run_state = state.scheduler->run_state();
  const node::TelemetrySnapshot snap = node::telemetry_snapshot(state);
  auto& history = locked.history;
  double earned = 0.0;
  for (const auto& r : history) earned += r.reward;
  if (history.size() > 100) history.resize(100);

  json::Value v = json::to_value(snap);  // every telemetry key, battery null when unknown
  v["node_id"] = state.node_id;
  v["public_key"] = common::verifying_key_hex(state.signing_key);
  v["state"] = run_state_text(run_state);
  v["earnings_usd_per_day"] = earnings_usd_per_day(snap.wattage);
  v["total_earned_credits"] = round_cents(earned);
  v["job_history"] = json::to_value(history);
  v["active_job"] = json::to_value(locked.active_job);
  v["evolution_metrics"] = json::to_value(locked.metrics);
  v["recent_curiosity_shards"] = json::to_value(locked.shards);
  v["model_sync"] = locked.model_sync.to_value();
  v["seed_connected"] = state.is_seed_connected();
  v["last_seed_sync"] = state.last_seed_sync->load(std::memory_order_relaxed);
  v["mobile_policy"] = json::to_value(locked.mobile_policy);
  return v;
}

// The time a peer seen at `last_seen` stops counting as recent.
common::UtcTime recent_until(common::UtcTime last_seen) {
  const auto window = std::chrono::duration_cast<common::UtcTime::duration>(node::kRecentPeerWindow);
  if (last_seen > common::UtcTime::max() - window - common::UtcTime::duration(1)) return common::UtcTime::max();
  return last_seen + window + common::UtcTime::duration(1);
}

// The text of this node's recent peers as the bootstrap's "active_peers"
// array (the text of their value form, in the table's order), with their
// count and VRAM total (node::recent_peer_totals), written into `buffer`
// (VersionedText::Build). The records are copied
// under the peers lock and written outside it, so heartbeats wait for a copy
// and not for the writing. It holds until the table changes or its first
// non-seed peer ages out.
server::VersionedText::Built recent_peers_text(common::Guarded<node::PeerRegistry>& peers, std::string buffer) {
  server::VersionedText::Built built;
  std::vector<common::PeerNodeRecord> recent;
  std::pair<std::size_t, float> totals;
  peers.with([&](node::PeerRegistry& p) {
    built.version = p.version;
    recent = node::recent_peers(p);
    totals = node::recent_peer_totals(p);
  });
  json::Writer w(false, std::move(buffer));
  w.begin_array();
  for (const auto& peer : recent) {
    json::write_sorted(w, peer);
    if (!peer.is_seed) built.expires = std::min(built.expires, recent_until(peer.last_seen_at));
  }
  w.end_array();
  built.text = w.take();
  built.extra = json::Value::object();
  built.extra["count"] = static_cast<std::uint64_t>(totals.first);
  built.extra["vram"] = static_cast<double>(totals.second);
  return built;
}

// This node's own bootstrap answer: the network description with its recent
// peers. The peers' text is shared by every reader of one version of the
// table; each reply writes the rest (its time stamp) itself. The bytes are
// those of json_response on the value of the NetworkBootstrapInfo with
// "success": true, whose first key is "active_peers".
Reply local_bootstrap(Call call) {
  server::ServerContext& server = *call.context.server;
  auto& peers = *call.state.peers;
  auto version_now = [&] { return peers.with([](node::PeerRegistry& p) { return p.version; }); };
  auto got = co_await server.table_texts->peers.get(
      version_now(), version_now, [&](std::string buffer) { return recent_peers_text(peers, std::move(buffer)); },
      *server.reply_budget);
  if (!got) co_return server::reply_budget_busy_response();
  const server::VersionedText::Entry& entry = **got;

  common::NetworkBootstrapInfo info;
  const json::Value* count = entry.extra.find("count");
  const json::Value* vram = entry.extra.find("vram");
  info.total_nodes_online = std::max<std::uint64_t>(count ? count->as_uint() : 0, 1);
  info.total_network_vram_gb = std::max(vram ? static_cast<float>(vram->as_double()) : 0.0f, 1.0f);
  info.network_name = kNetworkName;
  info.genesis_root_pubkey = node::kGenesisRootPublicKey;
  info.seed_nodes = {fmt::format("{}:{}", call.state.network.seed_host, seed::kSeedPort),
                     fmt::format("{}:{}", call.state.network.seed_host, seed::kSeedHttpsPort)};
  info.constitution_hash = common::sha256_hex(kConstitutionRuleSet);
  info.current_epoch = 1;
  info.timestamp = common::utc_now();
  json::Value rest = json::to_value(info);
  rest["success"] = true;
  rest.as_object().erase("active_peers");
  json::Writer w(false);
  w.value(rest);
  Response reply = server::json_text_response(200, "{\"active_peers\":");
  reply.shared_body = entry.text;
  reply.body_tail = "," + w.take().substr(1);
  co_return reply;
}

// Copies the seed's recent peers into the local map (the seed entry is kept).
void adopt_seed_peers(node::NodeState& state, const json::Value& seed_answer) {
  const json::Value* peers = seed_answer.find("active_peers");
  if (!peers || !peers->is_array()) return;
  state.peers->with([&](node::PeerRegistry& p) {
    for (const auto& element : peers->as_array())
      if (auto record = json::from_value<common::PeerNodeRecord>(element)) node::register_peer(p, std::move(*record));
  });
}

// The seed's bootstrap answer, adopted into the local table and passed on
// with "success": true, as the newest text of the seed's table that the
// callers of one fetch share. Null when the seed gave no answer.
boost::asio::awaitable<std::shared_ptr<const server::HeldText>> fetch_seed_answer(Call call) {
  server::ServerContext& server = *call.context.server;
  auto answer = co_await seed::fetch_seed_bootstrap(call.state.job_seed_client());
  if (!answer) co_return nullptr;
  adopt_seed_peers(call.state, *answer);
  if (answer->is_object()) (*answer)["success"] = true;
  static common::LastSize size;
  json::Writer w(false, size.buffer());
  w.value(*answer);
  answer.reset();
  std::string text = w.take();
  size.note(text.size());
  co_return server.reply_budget->newest(std::move(text));
}

// `v` with the network totals, as a success reply.
Response peer_totals_reply(node::NodeState& state, json::Value v) {
  auto [count, vram] = state.peers->with([](node::PeerRegistry& p) { return node::recent_peer_totals(p); });
  v["network_nodes_online"] = static_cast<std::uint64_t>(count);
  v["network_vram_gb"] = vram;
  return ok(std::move(v));
}

// Written straight as text, keys in the sorted order a JSON object dumps in:
// the bytes of the object {"status", "node_id", "network", "timestamp"}.
Reply health(Call call) {
  json::Writer w(false);
  w.begin_object();
  w.key("network");
  w.string(kNetworkName);
  w.key("node_id");
  w.string(call.state.node_id);
  w.key("status");
  w.string("healthy");
  common::TimeText time;
  w.key("timestamp");
  w.string(common::rfc3339(common::utc_now(), time));
  w.end_object();
  co_return server::json_text_response(200, w.text());
}

Reply status_waiting(node::NodeState& state) {
  co_return server::json_response(200, status_value(state, status_locked(state)));
}

// Runs on the I/O thread (api.cpp). When a lock it needs is held, the reply is
// built on the handler pool instead, where waiting for it is allowed.
Reply status(Call call) {
  if (auto locked = try_status_locked(call.state))
    co_return server::json_response(200, status_value(call.state, std::move(*locked)));
  co_return co_await on_handler_pool(call.state, status_waiting(call.state));
}

Reply network_stats(Call call) {
  auto [count, vram] = call.state.peers->with([](node::PeerRegistry& p) { return node::recent_peer_totals(p); });
  auto [accounts, transactions] = call.state.ledger->with([](ledger::Ledger& l) {
    return std::pair<std::uint64_t, std::uint64_t>{l.state().accounts.size(), l.state().transactions.size()};
  });
  const std::uint64_t rules = call.state.policy->with([](policy::PolicyEngine& p) { return p.rule_count(); });
  json::Value v = json::Value::object();
  v["network_name"] = kNetworkName;
  v["status"] = "ONLINE";
  v["active_nodes_count"] = std::max<std::uint64_t>(count, 1);
  v["total_registered_accounts"] = accounts;
  v["total_vram_capacity_gb"] = std::max(vram, 1.0f);
  v["total_ledger_transactions"] = transactions;
  v["central_reserve_cap"] = 2000000000000.0;
  v["current_halving_epoch"] = 1;
  v["ai_constitution_rules"] = rules;
  v["timestamp"] = now_text();
  co_return server::json_response(200, v);
}

// On an ordinary node the seed's answer is fetched at most once at a time
// for every caller waiting, each getting an answer fetched after its call;
// when the seed gives none, to a request a node fetched from it as its seed,
// and on a node whose seed is itself, the node answers from its own table.
Reply bootstrap(Call call) {
  if (!call.state.acts_as_job_seed() && !server::is_relayed(call.request)) {
    server::ServerContext& server = *call.context.server;
    auto text =
        co_await server.table_texts->seed_bootstrap.run([&] { return fetch_seed_answer(call); }, *server.reply_budget);
    if (!text) co_return server::reply_budget_busy_response();
    if (*text) {
      Response reply = server::json_text_response(200, "");
      reply.shared_body = std::move(*text);
      co_return reply;
    }
  }
  co_return co_await local_bootstrap(call);
}

Reply heartbeat(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  PeerHello hello;
  hello.node_id = common::trim(server::body_text(*body, "node_id").value_or(""));
  if (hello.node_id.empty()) co_return server::error_response(400, "node_id required");
  hello.public_key = server::body_text(*body, "public_key").value_or("");
  hello.sent_endpoint = common::trim(server::body_text(*body, "endpoint").value_or("peer"));
  if (auto p = server::body_u64(*body, "port"); p && *p >= 1 && *p <= 65535) hello.port = static_cast<std::uint16_t>(*p);
  hello.vram_total_gb = static_cast<float>(server::body_f64(*body, "vram_total_gb").value_or(1.0));

  common::PeerNodeRecord record =
      caller_peer_record(std::move(hello), server::client_ip(call.request), common::utc_now());
  const std::string endpoint = record.endpoint;
  call.state.peers->with([&](node::PeerRegistry& p) { node::register_peer(p, std::move(record)); });
  json::Value v = json::Value::object();
  v["registered"] = true;
  v["resolved_endpoint"] = endpoint;
  co_return peer_totals_reply(call.state, std::move(v));
}

Reply disconnect(Call call) {
  const json::Value body = body_or_empty(call.request);
  const std::string node_id(common::trim(server::body_text(body, "node_id").value_or("")));
  if (node_id.empty()) co_return server::error_response(400, "node_id required");
  const bool removed = call.state.peers->with([&](node::PeerRegistry& p) { return node::remove_peer(p, node_id); });
  json::Value v = json::Value::object();
  v["removed"] = removed;
  co_return peer_totals_reply(call.state, std::move(v));
}

}  // namespace

void register_status_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {
                 {RouteId::Health, health},
                 {RouteId::Status, status},
                 {RouteId::NetworkStats, network_stats},
                 {RouteId::NetworkBootstrap, bootstrap},
                 {RouteId::NetworkHeartbeat, heartbeat},
                 {RouteId::NetworkDisconnect, disconnect},
             });
}

}  // namespace tolvex::api
