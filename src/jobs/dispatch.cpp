/*
 * Sends one compute job off this machine and waits for whatever answer comes back.
 * dispatch_compute_to_worker picks the road: forward_to_seed for an ordinary node without
 * candidates, otherwise a queue record in pending_mesh_jobs that is polled tick by tick through
 * take_result, with at most one push_to_candidates attempt while the job stays unclaimed. The body
 * builders and reply readers turn settings into JSON, and JSON replies into MeshComputeResult with
 * each road's defaults filled in. Shared node state is touched only inside the with() calls on
 * peers, pending_mesh_jobs and mesh_job_results.
 */
#include "jobs/dispatch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "mesh/job_queue.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"
#include "seed/seed_client.hpp"

namespace tolvex::jobs {

namespace asio = boost::asio;

// The queue pollers take jobs from and every road's limits belong to the mesh.
using mesh::DispatchLimits;
using mesh::JobQueue;
using mesh::JobResults;
using mesh::MeshJobRecord;
using mesh::remove_job_by_id;
using mesh::retain_jobs_since;

namespace {

// Gives nothing for a missing member or one that is not a string; an empty string is still
// returned as is.
std::optional<std::string> text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = json::member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Accepts an unsigned value or a signed one of at least 0; any other kind, including a negative
// integer, gives nothing, so the caller's default applies.
std::optional<std::uint64_t> count_at(const json::Value& v, std::string_view key) {
  const json::Value* m = json::member(v, key);
  if (!m) return std::nullopt;
  if (m->kind() == json::Kind::UInt) return m->as_uint();
  if (m->kind() == json::Kind::Int && m->as_int() >= 0) return static_cast<std::uint64_t>(m->as_int());
  return std::nullopt;
}

std::optional<double> number_at(const json::Value& v, std::string_view key) {
  const json::Value* m = json::member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->as_double();
}

// Trims the text, and a blank or all-space account reads as absent, which keeps a result's
// contributor from ever being empty.
std::optional<std::string> account_at(const json::Value& v, std::string_view key) {
  auto text = text_at(v, key);
  if (!text) return std::nullopt;
  std::string trimmed(common::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Each turn becomes an object with "role" and "text", kept in the original order.
json::Value messages_value(const std::vector<common::ChatTurn>& messages) {
  json::Value a = json::Value::array();
  for (const auto& turn : messages) {
    json::Value t = json::Value::object();
    t["role"] = turn.role;
    t["text"] = turn.text;
    a.push_back(std::move(t));
  }
  return a;
}

// Gives nothing when the raw bytes do not split into an HTTP reply or the body does not parse as
// JSON.
std::optional<json::Value> reply_json(std::string_view raw) {
  auto reply = common::split_http_reply(raw);
  if (!reply) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Only a boolean true counts; a missing field, the string "true" or the number 1 all read as
// failure.
bool succeeded(const json::Value& reply) {
  const json::Value* s = reply.find("success");
  return s && s->is_bool() && s->as_bool();
}

// Suspends the coroutine on a timer bound to its own executor instead of blocking the thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Maps the field names of a submitted queue result onto MeshComputeResult; forwarded_from_seed
// stays false.
MeshComputeResult from_submitted(scheduler::MeshJobResult r) {
  MeshComputeResult m;
  m.output = std::move(r.output);
  m.tokens = r.compute_tokens;
  m.canary_hash = std::move(r.canary_output_hash);
  m.worker_node_id = std::move(r.node_id);
  m.contributor = std::move(r.contributor_account);
  m.hardware = std::move(r.device_label);
  m.reward = r.energy_credits;
  return m;
}

// Moves the result out and erases it inside the same with() call, so a filed result is handed to
// one waiter only; the conversion runs outside that call.
std::optional<MeshComputeResult> take_result(node::NodeState& state, const std::string& job_id) {
  auto taken = state.mesh_job_results->with([&](JobResults& results) -> std::optional<scheduler::MeshJobResult> {
    auto it = results.find(job_id);
    if (it == results.end()) return std::nullopt;
    scheduler::MeshJobResult r = std::move(it->second);
    results.erase(it);
    return r;
  });
  if (!taken) return std::nullopt;
  return from_submitted(std::move(*taken));
}

}  // namespace

// Both "contributor" and "requester" are set to the reserve network operations id, and
// origin_node_id names this node as the job's origin.
std::string forward_body(const engine::InferenceSettings& settings, const std::string& prompt, double budget,
                         const std::string& origin_node_id) {
  json::Value b = json::Value::object();
  b["aspect_ratio"] = settings.aspect_ratio;
  b["budget"] = budget;  // null when not finite
  b["contributor"] = common::reserve_network_operations_id();
  b["image_engine"] = settings.image_engine;
  b["image_style"] = settings.image_style;
  b["messages"] = messages_value(settings.messages);
  b["mode"] = "tolvex_grid";
  b["origin_node_id"] = origin_node_id;
  b["prompt"] = prompt;
  b["requester"] = common::reserve_network_operations_id();
  b["web_search"] = settings.web_search;
  return b.dump();
}

// Unlike the forward body it carries the job id and the canary seed, and it has no budget or
// origin.
std::string push_body(const std::string& job_id, const engine::InferenceSettings& settings, const std::string& prompt,
                      std::uint64_t input_seed) {
  json::Value b = json::Value::object();
  b["aspect_ratio"] = settings.aspect_ratio;
  b["image_engine"] = settings.image_engine;
  b["image_style"] = settings.image_style;
  b["input_seed"] = input_seed;
  b["job_id"] = job_id;
  b["messages"] = messages_value(settings.messages);
  b["prompt"] = prompt;
  b["web_search"] = settings.web_search;
  return b.dump();
}

// A non-success reply or an empty output gives nothing. A missing or non-object "job" is read as
// an empty object, so {"success":true,"output":"hi"} yields tokens 32, canary "mesh-verified",
// worker "mesh-worker" and no contributor or reward.
std::optional<MeshComputeResult> read_forward_reply(const json::Value& reply) {
  if (!succeeded(reply)) return std::nullopt;
  MeshComputeResult r;
  r.output = text_at(reply, "output").value_or("");
  if (r.output.empty()) return std::nullopt;
  const json::Value* job = json::member(reply, "job");
  const json::Value empty = json::Value::object();
  const json::Value& j = job && job->is_object() ? *job : empty;
  r.tokens = count_at(j, "tokens").value_or(32);
  r.canary_hash = text_at(j, "canary_hash").value_or("mesh-verified");
  r.worker_node_id = text_at(j, "worker_node_id").value_or("mesh-worker");
  r.contributor = account_at(j, "contributor");
  r.hardware = text_at(j, "hardware").value_or("TOLVEX P2P Mesh Contributor");
  r.reward = number_at(j, "reward");
  r.forwarded_from_seed = true;
  return r;
}

// Both output and canary_output_hash must be non-empty; a missing token count reads as 0 and a
// missing node_id falls back to the peer's own id.
std::optional<MeshComputeResult> read_push_reply(const json::Value& reply, const std::string& peer_node_id) {
  if (!succeeded(reply)) return std::nullopt;
  MeshComputeResult r;
  r.output = text_at(reply, "output").value_or("");
  r.canary_hash = text_at(reply, "canary_output_hash").value_or("");
  if (r.output.empty() || r.canary_hash.empty()) return std::nullopt;
  r.tokens = count_at(reply, "compute_tokens").value_or(0);
  r.worker_node_id = text_at(reply, "node_id").value_or(peer_node_id);
  r.contributor = account_at(reply, "contributor_account");
  r.hardware = text_at(reply, "device_label").value_or("Remote P2P Worker");
  r.reward = number_at(reply, "energy_credits");
  return r;
}

// Excludes seeds and any record carrying this node's own id.
bool is_dispatch_candidate(const common::PeerNodeRecord& peer, const node::NodeState& state) {
  return !peer.is_seed && peer.node_id != state.node_id;
}

std::vector<common::PeerNodeRecord> dispatch_candidates(std::vector<common::PeerNodeRecord> peers,
                                                        const node::NodeState& state) {
  std::erase_if(peers, [&](const common::PeerNodeRecord& p) { return !is_dispatch_candidate(p, state); });
  return peers;
}

// Splits at the last colon so an IPv6 host keeps its inner colons: "[::1]:8080" gives ("::1",
// 8080), and "::1:8080" gives the same. An empty host, or a port that is 0, above 65535 or
// followed by any other character, gives nothing.
std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon), port_text = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
    return std::nullopt;
  return std::pair{std::string(host), port};
}

// The client is taken by value, so overwriting its ports with the forward ports leaves the
// caller's client unchanged.
asio::awaitable<std::optional<MeshComputeResult>> forward_to_seed(seed::SeedClient seed, const DispatchLimits& limits,
                                                                  std::string body) {
  // Only a port that could not be reached sends the job on to the next one:
  // a seed that took the job may be running it already.
  seed.ports = limits.forward_ports;
  auto result = co_await seed.ask(seed::PortRule::UnlessReached,
                                  seed::marked_request("POST", seed.host, "/api/compute/execute", body), limits.forward,
                                  [](std::string_view raw) -> std::optional<MeshComputeResult> {
                                    // Each raw reply is read the same way as a push reply: split,
                                    // parse, then read_forward_reply.
                                    auto reply = reply_json(raw);
                                    if (!reply) return std::nullopt;
                                    return read_forward_reply(*reply);
                                  });
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

asio::awaitable<std::optional<MeshComputeResult>> push_to_candidates(const std::vector<common::PeerNodeRecord>& peers,
                                                                     const DispatchLimits& limits,
                                                                     const std::string& body) {
  // Peers are tried one at a time in the given order; any failure (blank or port-less endpoint, no
  // exchange, bad JSON, unusable reply) moves on to the next, and the first usable result ends the
  // loop.
  for (const auto& peer : peers) {
    const std::string endpoint(common::trim(peer.endpoint));
    // The colon check is a quick skip before split_endpoint does the full parse.
    if (endpoint.empty() || endpoint.find(':') == std::string::npos) continue;
    auto address = split_endpoint(endpoint);
    if (!address) continue;
    // The trimmed endpoint string goes into the request builder as written, brackets included.
    const std::string request = common::build_http_request("POST", endpoint, "/api/p2p/compute", body);
    auto raw = co_await common::http_exchange(address->first, address->second, request, limits.push);
    if (!raw) continue;
    auto reply = reply_json(*raw);
    if (!reply) continue;
    if (auto result = read_push_reply(*reply, peer.node_id)) co_return result;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<MeshComputeResult>> dispatch_compute_to_worker(
    node::NodeState& state, std::string job_id, const engine::InferenceSettings& settings, std::string prompt,
    std::uint64_t input_seed, double budget, std::optional<std::string> origin_node_id) {
  // Copied once: every tick, limit, port and time-out below comes from this copy.
  const DispatchLimits limits = state.network.dispatch;

  // 1. Candidates.
  auto candidates = dispatch_candidates(
      state.peers->with([](node::PeerRegistry& p) { return node::recent_peers(p); }), state);

  // 2. Forward: an ordinary node with no candidate hands the whole job to the
  // seed -- unless the job was itself forwarded here, or the seed is this
  // node, which would only send it round again (the seed answers such a job
  // as one forwarded to it: with none, and it is run here).
  if (candidates.empty() && !state.is_seed) {
    // Neither case queues the job or waits a tick; nothing is returned at once.
    if (origin_node_id || state.acts_as_job_seed()) co_return std::nullopt;
    co_return co_await forward_to_seed(state.job_seed_client(), limits,
                                       forward_body(settings, prompt, budget, state.node_id));
  }

  // 3. Queue.
  MeshJobRecord record;
  // The record copies everything a poller needs, since the settings are only borrowed for this
  // call.
  record.job_id = job_id;
  record.input_seed = input_seed;
  record.prompt = prompt;
  record.budget_credits = budget;
  record.web_search = settings.web_search;
  record.image_engine = settings.image_engine;
  record.image_style = settings.image_style;
  record.aspect_ratio = settings.aspect_ratio;
  record.messages = settings.messages;
  record.created_at = common::utc_now();
  record.origin_node_id = std::move(origin_node_id);
  // retain_jobs_since is called with the new record's time in the same with() call as the append,
  // so both happen as one step for other queue users.
  state.pending_mesh_jobs->with([&](JobQueue& queue) {
    retain_jobs_since(queue, record.created_at);
    queue.push_back(std::move(record));
  });

  // 4-5. Wait.
  const std::uint32_t unclaimed_limit = state.is_seed ? limits.seed_unclaimed_ticks : limits.node_unclaimed_ticks;
  // Keeps the push road to a single attempt per job, even when that attempt fails and the job
  // stays unclaimed.
  bool pushed = false;
  // Each tick sleeps first, then looks for a result. With push_tick 3, an unclaimed limit of 5 and
  // 10 total ticks, an unclaimed job is pushed at t=3 and given up at t=5; a claimed job skips
  // both checks and waits up to all 10 ticks.
  for (std::uint32_t t = 0; t < limits.total_ticks; ++t) {
    co_await sleep_for(limits.tick);
    if (auto result = take_result(state, job_id)) co_return result;
    // Claimed means the job is still queued with assigned_to set; a job no longer in the queue
    // reads as unclaimed.
    const bool claimed = state.pending_mesh_jobs->with([&](JobQueue& queue) {
      return std::any_of(queue.begin(), queue.end(),
                         [&](const MeshJobRecord& r) { return r.job_id == job_id && r.assigned_to; });
    });
    if (claimed) continue;
    if (t >= limits.push_tick && !pushed && !candidates.empty()) {
      pushed = true;
      if (auto result = co_await push_to_candidates(candidates, limits, push_body(job_id, settings, prompt, input_seed))) {
        // Taking the job out of the queue keeps a poller from picking up a job the push already
        // answered.
        state.pending_mesh_jobs->with([&](JobQueue& queue) { remove_job_by_id(queue, job_id); });
        co_return result;
      }
    }
    // Checked after the push, so when the push tick equals the unclaimed limit the push still
    // happens on that last tick.
    if (t >= unclaimed_limit) break;
  }

  // 6. Give up -- after one more look at the results: a submit may have
  // taken the job out of the queue just before its result was filed.
  state.pending_mesh_jobs->with([&](JobQueue& queue) { remove_job_by_id(queue, job_id); });
  // Nothing here when no result was filed in time.
  co_return take_result(state, job_id);
}

}  // namespace tolvex::jobs
