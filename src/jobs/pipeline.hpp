// The node's whole pipeline for one compute job: the constitution check, the
// canary challenge, the sandbox, the active-job slot, the run (here or through
// dispatch), the proof check with its penalty, pricing, the settlement with
// its audit record as one grouped ledger change, the job history and the
// answer with its verification footer.
//
// Callers: POST /api/compute/execute (api/compute_routes.cpp) and the local
// job entry run_compute_job, which the self-test uses.
//
// Placement: an ordinary node runs a PureBYOH job itself; every other job is
// dispatched. When dispatch gives no result the seed answers with
// kNoContributorMessage and an ordinary node runs the job itself.
//
// Locks, in the order taken, one at a time except where noted: the policy
// lock (on a rejection the history lock inside it), the active-job lock
// (twice, briefly), the score lock inside the proof check, the ledger lock
// (registrations, balance, payer, settlement, its audit record; the audit
// lock inside it while the save writes the record), the history lock. None is
// held while the job runs, while dispatch waits or while the save is awaited.
//
// What stays when a step fails: nothing is rolled back (accounts registered
// for a refused settlement stay registered), except that a save that fails
// (its audit record included) takes back the whole settlement, as does finding
// no memory for what is made with it (the answer, the history record, the
// caller's reply). Once the settlement stands nothing fails the job. The sandbox directory exists from its
// preparation until it is finished or, on every other way out, discarded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "common/time.hpp"
#include "engine/request_settings.hpp"
#include "jobs/dispatch.hpp"
#include "jobs/job_error.hpp"

namespace tolvex::engine {
struct EngineState;
}
namespace tolvex::node {
struct NodeState;
}

namespace tolvex::jobs {

// The inputs of one job.
struct ComputeJobRequest {
  std::string requester;    // pays for the job
  std::string contributor;  // proposed to receive the reward
  common::NetworkMode mode;
  std::string prompt;
  double budget_credits = 2.0;  // checked by the policy; the most the job pays, whatever its reward
  bool web_search = true;
  std::optional<std::string> image_engine;
  std::optional<std::string> image_style;
  std::optional<std::string> aspect_ratio;
  std::optional<std::vector<common::ChatTurn>> messages;
  std::optional<std::string> origin_node_id;  // passed to dispatch only
  // The caller's reply to the job once settled here, made with the settlement
  // (see MeshJobAnswer::reply) from the answer and the job history as it
  // stands with the job's record first. Unset: no reply is made.
  std::function<std::string(const std::string& answer, const std::vector<common::ExecutedJobRecord>& history)>
      settled_reply;
};

// A finished job: the answer with its verification footer, or, for a job the
// seed ran on this node's behalf, the seed's answer unchanged.
struct MeshJobAnswer {
  std::string text;
  // True when the seed verified and settled the job (a forwarded result):
  // nothing was settled here and no settlement is to be relayed.
  bool settled_by_seed = false;
  // For a job settled here, the text ComputeJobRequest::settled_reply made
  // inside the settlement: once the credits have moved, its caller answers
  // with it and makes nothing that could fail for memory.
  std::string reply;
};
using MeshJobOutcome = std::expected<MeshJobAnswer, JobError>;

inline constexpr std::string_view kActiveJobType = "Tolvex Neural Inference";
inline constexpr std::string_view kActiveJobObjective = "Confidential User Inference";
inline constexpr std::string_view kSettledJobType = "AI Inference (Confidential User Query)";
inline constexpr std::string_view kPolicyBlockedJobType = "Policy Blocked (Confidential Query)";
inline constexpr std::string_view kCanaryFailedJobType = "Canary Failed (Confidential Query)";

// The two roads a job's work can take. Tests replace them; the node uses
// default_job_roads().
struct JobRoads {
  using Dispatch = std::function<boost::asio::awaitable<std::optional<MeshComputeResult>>(
      node::NodeState&, std::string job_id, const engine::InferenceSettings&, std::string prompt,
      std::uint64_t input_seed, double budget, std::optional<std::string> origin_node_id)>;
  using LocalInference = std::function<boost::asio::awaitable<engine::InferenceResult>(
      engine::EngineState&, std::string prompt, const engine::InferenceSettings&)>;
  Dispatch dispatch;
  LocalInference local_inference;
};
// dispatch_compute_to_worker and engine::run_local_inference.
JobRoads default_job_roads();

// Runs one job to its end. `state` and `roads` are borrowed for the call.
boost::asio::awaitable<MeshJobOutcome> run_mesh_job(node::NodeState& state, ComputeJobRequest request,
                                                    const JobRoads& roads);
boost::asio::awaitable<MeshJobOutcome> run_mesh_job(node::NodeState& state, ComputeJobRequest request);

// The node's in-process entry for one job: web search on, the default
// generation settings, no origin node. The answer text or why it failed.
boost::asio::awaitable<std::expected<std::string, JobError>> run_compute_job(node::NodeState& state,
                                                                             std::string requester,
                                                                             std::string contributor,
                                                                             common::NetworkMode mode,
                                                                             std::string prompt, double budget);

// ---- Pieces shared with the other writers of job history records ----------
// "{n}ms" with n the whole milliseconds of `elapsed`, at least `minimum_ms`.
std::string duration_text(std::chrono::steady_clock::duration elapsed, std::int64_t minimum_ms);
// The ActiveJob label of a mode: "BYOH Private", "Tolvex Grid", "Hybrid Grid".
std::string_view mode_label(const common::NetworkMode& mode);

}  // namespace tolvex::jobs
