// Handing one compute job to another node and waiting for its result: the
// road every job takes that is not to run on this machine (the seed's jobs
// always, an ordinary node's network and hybrid jobs).
//
// Contract for the pipeline (mesh/pipeline.hpp), which is its caller:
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
// Today: the honest stand-in until the dispatch to workers lands. It queues
// nothing, pushes to no peer, forwards nothing and returns no result at once,
// so the seed answers every job with the no-contributor text and an ordinary
// node runs every job itself. Two tests rely on that answer coming quickly on
// a seed with no contributors (tests/api ComputeExecuteOnSeed and the seed
// case of tests/integration NodeStart.SelfTestTranscript): the real dispatch
// waits for its unclaimed limit there, so they need its waits shortened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/request_settings.hpp"

namespace tolvex::node {
struct NodeState;
}

namespace tolvex::mesh {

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
boost::asio::awaitable<std::optional<MeshComputeResult>> dispatch_compute_to_worker(
    node::NodeState& state, std::string job_id, const engine::InferenceSettings& settings, std::string prompt,
    std::uint64_t input_seed, double budget, std::optional<std::string> origin_node_id);

}  // namespace tolvex::mesh
