// Handing one compute job to another node and waiting for its result: the
// road every job takes that is not to run on this machine (the seed's jobs
// always, an ordinary node's network and hybrid jobs).
//
// Contract for the pipeline (jobs/pipeline.hpp), which is its caller:
//   - It never fails with an error: it gives a result, or nothing when no node
//     delivered one. On nothing the pipeline answers with its no-contributor
//     text on the seed and runs the job here on an ordinary node.
//   - A result's output is never empty and its contributor, when present, is
//     trimmed and never empty. `tokens` is the count the worker reported (the
//     pipeline raises it to at least 16).
//   - A result marked `forwarded_from_seed` is the seed's answer to the whole
//     job sent with POST /api/compute/execute: the seed ran it as a job of its
//     own, verified and settled it, so the pipeline does neither again.
//   - It takes the node state's locks (peers, pending_mesh_jobs,
//     mesh_job_results) one at a time and holds none while it waits.
//
// The roads, chosen from the node's recent peers (less seeds and itself):
//   - forward: an ordinary node with no candidate sends the whole job to the
//     seed (POST /api/compute/execute on TOLVEX_SEED_HOST or the built-in
//     host; plain HTTP only when the node port could not be reached) and
//     takes its answer. A job that was itself forwarded here is never forwarded again.
//   - queue: the seed, and an ordinary node with candidates, queue the job in
//     pending_mesh_jobs for pollers and wait in ticks for its result in
//     mesh_job_results; an unclaimed job is given up after the unclaimed
//     limit, any job after the total limit (the results are looked at once
//     more before giving up).
//   - push: while the job is still unclaimed at the push tick, it is sent once
//     to the candidates in order with POST /api/p2p/compute; the first usable
//     answer wins.
// Every tick, limit, port and time-out is the node's network.dispatch value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/records.hpp"
#include "engine/request_settings.hpp"
#include "mesh/dispatch_limits.hpp"

namespace tolvex::node {
struct NodeState;
}

namespace tolvex::jobs {

// What a worker (or the seed, for a forwarded job) answered.
struct MeshComputeResult {
  std::string output;
  std::uint64_t tokens = 0;
  std::string canary_hash;
  std::string worker_node_id;
  std::optional<std::string> contributor;
  std::string hardware;
  std::optional<double> reward;
  // The seed's verified and settled answer to a forwarded job.
  bool forwarded_from_seed = false;
  bool operator==(const MeshComputeResult&) const = default;
};

// `settings` is borrowed for the call; `input_seed` is the seed of the job's
// canary challenge, to which the worker's proof is bound; `origin_node_id` is
// the node on whose behalf the job runs when it was itself forwarded here.
// ---- The pieces of the roads ------------------------------------------------
// Peers that may take a pushed job: not a seed and not this node.
bool is_dispatch_candidate(const common::PeerNodeRecord& peer, const node::NodeState& state);
std::vector<common::PeerNodeRecord> dispatch_candidates(std::vector<common::PeerNodeRecord> peers,
                                                        const node::NodeState& state);
// The compact bodies of the forward and the push, keys in ascending order.
std::string forward_body(const engine::InferenceSettings& settings, const std::string& prompt, double budget,
                         const std::string& origin_node_id);
std::string push_body(const std::string& job_id, const engine::InferenceSettings& settings, const std::string& prompt,
                      std::uint64_t input_seed);
// A reply body read as a result, with the defaults of each road; nothing when
// it is not a usable result.
std::optional<MeshComputeResult> read_forward_reply(const json::Value& reply);
std::optional<MeshComputeResult> read_push_reply(const json::Value& reply, const std::string& peer_node_id);
// "host:port" (the host may be a bare or bracketed IPv6 literal).
std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view endpoint);

boost::asio::awaitable<std::optional<MeshComputeResult>> dispatch_compute_to_worker(
    node::NodeState& state, std::string job_id, const engine::InferenceSettings& settings, std::string prompt,
    std::uint64_t input_seed, double budget, std::optional<std::string> origin_node_id);

}  // namespace tolvex::jobs
