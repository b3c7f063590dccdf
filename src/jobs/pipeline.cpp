#include "jobs/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "audit/audit_log.hpp"
#include "common/ids.hpp"
#include "engine/local_inference.hpp"
#include "ledger/ledger.hpp"
#include "node/job_history.hpp"
#include "node/ledger_change.hpp"
#include "node/node_state.hpp"
#include "policy/job_sandbox.hpp"
#include "policy/policy_engine.hpp"
#include "scheduler/canary.hpp"
#include "scheduler/compute_proof.hpp"
#include "scheduler/job_history.hpp"
#include "scheduler/job_reward.hpp"

namespace tolvex::jobs {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = common::NetworkMode::Kind;

constexpr std::int64_t kMinRefusedMs = 1;
constexpr std::int64_t kMinSettledMs = 12;
constexpr double kMinProofSecs = 0.02;
constexpr std::string_view kImageLinkPath = "/api/images/";

// What the run gave, whichever road it took.
struct RunResult {
  std::string output;
  std::uint64_t tokens = 0;  // raised to at least 16
  std::optional<std::string> canary_hash;
  std::string worker_node_id;
  std::string hardware;
  std::optional<std::string> contributor;
  std::optional<double> reported_reward;
  bool forwarded_from_seed = false;
  bool ran_here = false;  // run on this machine, whether placed here or after dispatch gave nothing
};

common::ExecutedJobRecord history_record(const std::string& job_id, std::string_view type, Clock::time_point start,
                                         std::int64_t minimum_ms, double reward, std::string_view status) {
  return {job_id,        std::string(type), duration_text(Clock::now() - start, minimum_ms),
          reward,        std::string(status), scheduler::history_time(common::utc_now())};
}

void clear_active_job(node::NodeState& state) {
  state.active_job->with([](std::optional<common::ActiveJob>& slot) { slot.reset(); });
}

// A reported reward counts only when it is a number of at least 0. Every road
// a worker's price takes (queue submit, push reply) comes through here: a
// reported -0.0 reads as 0, so no negative zero reaches a footer ("-0.00 CR")
// or the ledger.
std::optional<double> usable_reward(std::optional<double> reported) {
  if (!reported || !(*reported >= 0.0)) return std::nullopt;
  return *reported == 0.0 ? 0.0 : *reported;
}

std::string footer_hash(const std::string& hash) {
  // The first 12 code units; hashes are ASCII hex or a short label.
  return hash.size() > 12 ? hash.substr(0, 12) : hash;
}

engine::InferenceSettings job_settings(const ComputeJobRequest& request) {
  engine::InferenceSettings settings = engine::default_request_settings();
  settings.web_search = request.web_search;
  if (request.image_engine) settings.image_engine = *request.image_engine;
  if (request.image_style) settings.image_style = *request.image_style;
  if (request.aspect_ratio) settings.aspect_ratio = *request.aspect_ratio;
  if (request.messages) settings.messages = *request.messages;
  return settings;
}

// ---- Policy gate -------------------------------------------------------------
// Whether the constitution lets the job run at all. Gives how many of its
// rules passed out of how many (the footer shows both). A rejection is
// recorded in the history while the policy lock is still held; nothing else
// happens for a rejected job.
struct RuleTally {
  std::size_t passed = 0;
  std::size_t total = 0;
};

std::expected<RuleTally, JobError> policy_gate(node::NodeState& state, const ComputeJobRequest& request,
                                               const std::string& job_id, Clock::time_point start) {
  auto policy = state.policy->lock();
  const policy::JobPolicyContext context{request.mode,           job_id, request.requester, std::nullopt,
                                         request.budget_credits, 60,     common::utc_now()};
  const std::vector<policy::RuleVerdict> verdicts = policy->evaluate(context, request.prompt);
  const RuleTally tally{policy::count_passed(verdicts), verdicts.size()};
  if (auto violation = policy::first_violation(verdicts)) {
    node::record_executed_job(state,
                              history_record(job_id, kPolicyBlockedJobType, start, kMinRefusedMs, 0.0, "FAILED"));
    return std::unexpected(JobError::policy_rejected(tally.passed, tally.total, violation->to_string()));
  }
  return tally;
}

// ---- Placement and run -------------------------------------------------------
// Where the job runs and what the run gave. An ordinary node runs an
// own-machine job itself; every other job goes to dispatch. When dispatch
// gives nothing, the seed answers that no contributor is available and an
// ordinary node runs the job itself. The active-job slot shows the job from
// just before the run until the run ends, whichever way it ends.
boost::asio::awaitable<std::expected<RunResult, JobError>> place_and_run(
    node::NodeState& state, const ComputeJobRequest& request, const JobRoads& roads, const std::string& job_id,
    std::uint64_t canary_seed, const engine::InferenceSettings& settings, const node::TelemetrySnapshot& snapshot) {
  state.active_job->with([&](std::optional<common::ActiveJob>& slot) {
    slot = common::ActiveJob{job_id,
                             std::string(kActiveJobType),
                             std::string(kActiveJobObjective),
                             common::utc_now(),
                             std::string(mode_label(request.mode)),
                             request.budget_credits,
                             snapshot.device_label};
  });

  RunResult run;
  run.ran_here = !state.is_seed && request.mode.kind == Kind::PureBYOH;
  if (!run.ran_here) {
    std::optional<MeshComputeResult> remote = co_await roads.dispatch(
        state, job_id, settings, request.prompt, canary_seed, request.budget_credits, request.origin_node_id);
    if (remote) {
      clear_active_job(state);
      run.output = std::move(remote->output);
      run.tokens = scheduler::proof_tokens(remote->tokens);
      run.canary_hash = std::move(remote->canary_hash);
      run.worker_node_id = std::move(remote->worker_node_id);
      run.hardware = std::move(remote->hardware);
      run.contributor = std::move(remote->contributor);
      run.reported_reward = remote->reward;
      run.forwarded_from_seed = remote->forwarded_from_seed;
      co_return run;
    }
    if (state.is_seed) {
      clear_active_job(state);
      co_return std::unexpected(JobError::of(JobError::Kind::NoContributor));
    }
    run.ran_here = true;
  }

  engine::InferenceResult local = co_await roads.local_inference(*state.engine, request.prompt, settings);
  clear_active_job(state);
  if (!local) co_return std::unexpected(JobError::of(JobError::Kind::InferenceFailed, local.error().message()));
  run.output = std::move(local->text);
  run.tokens = scheduler::proof_tokens(local->tokens);
  run.canary_hash = scheduler::build_compute_challenge(job_id, canary_seed, request.prompt, run.output, run.tokens);
  run.worker_node_id = state.node_id;
  run.hardware = snapshot.device_label;
  co_return run;
}

// ---- Proof -------------------------------------------------------------------
// Whether the run is bound to the job's canary challenge; the check lowers the
// node's score when it is not. A refused run pays nothing: it is recorded as
// failed in the history, flagged in the audit log and its sandbox finished.
// Gives the seconds the job took (kMinProofSecs at least), which also price it.
std::expected<double, JobError> check_proof(node::NodeState& state, const ComputeJobRequest& request,
                                            const std::string& job_id, std::uint64_t canary_seed, const RunResult& run,
                                            const node::TelemetrySnapshot& snapshot, Clock::time_point start,
                                            policy::JobSandbox& sandbox) {
  const double elapsed_secs = std::max(std::chrono::duration<double>(Clock::now() - start).count(), kMinProofSecs);
  scheduler::ComputeProof proof{job_id,       run.worker_node_id,                     run.canary_hash, run.tokens,
                                elapsed_secs, static_cast<double>(snapshot.wattage), common::utc_now()};
  auto verified =
      scheduler::verify_compute_proof(*state.scheduler, job_id, canary_seed, proof, request.prompt, run.output);
  if (verified) return elapsed_secs;

  node::record_executed_job(state, history_record(job_id, kCanaryFailedJobType, start, kMinRefusedMs, 0.0, "FAILED"));
  auto audit = state.audit->lock();
  json::Value details = json::Value::object();
  details["job_id"] = job_id;
  details["reason"] = verified.error().message();
  (void)audit->append("ABUSE_CONTROL_CANARY_FRAUD_DETECTED", state.node_id, std::move(details));
  auto finished = std::move(sandbox).finish();
  return std::unexpected(finished ? JobError::of(JobError::Kind::ProofRefused, verified.error().message())
                                  : JobError::of(JobError::Kind::CleanupFailed, finished.error().to_string()));
}

// ---- Settlement --------------------------------------------------------------
// What the job pays, who is paid and by whom, and the shares shown.
// The price is the worker's reported reward when usable, else the energy
// formula's. A result from another node never pays more than the job's
// budget, whether the worker named its price or only its token count: the
// count is the worker's word too, and the formula grows with it unbounded. A
// run on this machine is priced by its own count.
// The payee is the worker's contributor account when the request left the
// contributor open, else the requested contributor. The requester pays,
// unless it pays itself or its balance is short: then the community reserve
// does, and an own-machine job paid to oneself settles as a network job.
// The settlement and its audit record are one grouped ledger change, the
// record written ahead of the save that holds the settlement: after a crash
// the ledger never shows a settled job without its record, nor the record
// without the settlement. A record that cannot be written fails that save and
// the settlement is rolled back, answered as a refused settlement is.
// What follows a settlement that stands is made with it, inside the grouped
// change: the answer with its footer, the job's history record and the
// caller's reply (ComputeJobRequest::settled_reply). One of them that finds no
// memory takes the settlement back with it, and once the settlement is saved
// only moves remain.
struct Settlement {
  double reward = 0.0;
  scheduler::RewardSplit shares;
  std::string answer;
  common::ExecutedJobRecord record;
  std::string reply;
};

// The answer the caller sees: the output, then what was verified (the job, the
// rules passed, the start of the proof hash) and how the job was priced and
// shared out.
std::string answer_with_footer(const RunResult& run, const std::string& job_id, RuleTally rules,
                               const common::NetworkMode& mode, const Settlement& settlement) {
  return fmt::format(
      "{}\n\n[Mesh Verification: Job {} | {}/{} Constitutional Rules Passed | Canary Hash: {}...]\n"
      "\u2022 Hardware: {} | Settlement: {}\n"
      "\u2022 Energy Pricing: {:.2f} CR (79% Contributor: +{:.2f} CR, 21% Reserves: {:.2f} CR)",
      run.output, job_id, rules.passed, rules.total, footer_hash(run.canary_hash.value_or("")), run.hardware,
      mode.to_string(), settlement.reward, settlement.shares.contributor, settlement.shares.reserves);
}

boost::asio::awaitable<std::expected<Settlement, JobError>> settle(
    node::NodeState& state, const ComputeJobRequest& request, const std::string& job_id, const RunResult& run,
    const node::TelemetrySnapshot& snapshot, double elapsed_secs, RuleTally rules, Clock::time_point start) {
  const bool contributor_open = request.contributor == "contributor_01" ||
                                request.contributor == common::reserve_network_operations_id() ||
                                request.contributor == request.requester;
  const std::string payee = run.contributor && contributor_open ? *run.contributor : request.contributor;

  const bool image =
      request.prompt.find(kImageLinkPath) != std::string::npos || run.output.find(kImageLinkPath) != std::string::npos;
  const std::optional<double> reported = usable_reward(run.reported_reward);
  const double priced = reported ? *reported : scheduler::job_reward(run.tokens, image, snapshot.wattage, elapsed_secs);
  Settlement settlement;
  settlement.reward = run.ran_here ? priced : std::min(priced, request.budget_credits);
  const double reward = settlement.reward;

  common::NetworkMode settlement_mode = request.mode;
  ledger::Ledger::Result settled;
  // The history the reply shows, this job's record to go first (taken before
  // the ledger lock: one lock at a time).
  std::vector<common::ExecutedJobRecord> history;
  if (request.settled_reply) history = state.job_history->copy();
  auto saved = co_await node::commit_change(state, [&](ledger::Ledger& ledger) {
    if (!ledger.get_account(payee)) (void)ledger.register_contributor(payee, false);
    if (!ledger.get_account(request.requester)) (void)ledger.register_contributor(request.requester, false);
    const auto requester_account = ledger.get_account(request.requester);
    const double requester_balance = requester_account ? requester_account->balance : 0.0;
    const bool self_paid = request.requester == payee;
    const std::string payer =
        self_paid || reward > requester_balance ? common::reserve_community_rewards_id() : request.requester;
    if (self_paid && request.mode.kind == Kind::PureBYOH) settlement_mode = common::NetworkMode::tolvex_network();
    settled = ledger.settle_compute(payer, payee, settlement_mode, reward);
    if (!settled) return;
    settlement.shares = scheduler::reward_split(reward, settlement_mode);
    json::Value details = json::Value::object();
    details["job_id"] = job_id;
    details["credits"] = reward;
    details["contributor"] = payee;
    details["contributor_reward"] = settlement.shares.contributor;
    details["reserves_share"] = settlement.shares.reserves;
    details["mode"] = request.mode.to_string();
    node::record_change(state, ledger, "JOB_VERIFIED_AND_SETTLED", state.node_id, std::move(details));
    settlement.answer = answer_with_footer(run, job_id, rules, request.mode, settlement);
    settlement.record =
        history_record(job_id, kSettledJobType, start, kMinSettledMs, settlement.shares.contributor, "COMPLETED");
    if (request.settled_reply) {
      history.insert(history.begin(), settlement.record);
      if (history.size() > scheduler::kJobHistoryLimit) history.resize(scheduler::kJobHistoryLimit);
      settlement.reply = request.settled_reply(settlement.answer, history);
    }
  });
  if (settled && !saved) settled = std::unexpected(std::move(saved.error()));
  if (!settled) co_return std::unexpected(JobError::of(JobError::Kind::SettlementFailed, settled.error().message()));
  co_return std::move(settlement);
}

// Finishes the sandbox of a settled job; a clean-up that fails (for want of
// memory too) is only reported.
void finish_settled_sandbox(policy::JobSandbox sandbox, const std::string& job_id) noexcept {
  try {
    if (auto finished = std::move(sandbox).finish(); !finished)
      fmt::print(stderr, "[!] Job {}: settled, but the sandbox clean-up failed: {}\n", job_id,
                 finished.error().to_string());
  } catch (const std::exception&) {
    std::fputs("[!] A settled job's sandbox clean-up failed: no memory\n", stderr);
  }
}

}  // namespace

std::string duration_text(Clock::duration elapsed, std::int64_t minimum_ms) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("{}ms", std::max<std::int64_t>(ms, minimum_ms));
}

std::string_view mode_label(const common::NetworkMode& mode) {
  switch (mode.kind) {
    case Kind::PureBYOH: return "BYOH Private";
    case Kind::TolvexNetwork: return "Tolvex Grid";
    case Kind::Hybrid: return "Hybrid Grid";
  }
  return "Tolvex Grid";
}

JobRoads default_job_roads() {
  JobRoads roads;
  roads.dispatch = dispatch_compute_to_worker;
  roads.local_inference = [](engine::EngineState& engine, std::string prompt,
                             const engine::InferenceSettings& settings) {
    return engine::run_local_inference(engine, std::move(prompt), settings);
  };
  return roads;
}

boost::asio::awaitable<MeshJobOutcome> run_mesh_job(node::NodeState& state, ComputeJobRequest request) {
  const JobRoads roads = default_job_roads();
  co_return co_await run_mesh_job(state, std::move(request), roads);
}

boost::asio::awaitable<MeshJobOutcome> run_mesh_job(node::NodeState& state, ComputeJobRequest request,
                                                    const JobRoads& roads) {
  const Clock::time_point start = Clock::now();
  const std::string job_id = common::new_job_id();

  auto rules = policy_gate(state, request, job_id, start);
  if (!rules) co_return std::unexpected(std::move(rules.error()));

  // The challenge the run's proof is bound to, and the sandbox: discarded (its
  // directory removed) on every way out but finish().
  const common::CanaryChallenge canary = state.scheduler->new_canary_challenge();
  auto prepared = policy::prepare_job_sandbox(state.data_dir, job_id);
  if (!prepared) co_return std::unexpected(JobError::of(JobError::Kind::SandboxFailed, prepared.error().to_string()));
  policy::JobSandbox sandbox = std::move(*prepared);
  const engine::InferenceSettings settings = job_settings(request);
  const node::TelemetrySnapshot snapshot = node::telemetry_snapshot(state);

  auto run = co_await place_and_run(state, request, roads, job_id, canary.seed, settings, snapshot);
  if (!run) co_return std::unexpected(std::move(run.error()));

  // The seed already verified and settled a job forwarded to it: record it
  // here, unpaid, and hand its answer on unchanged.
  if (run->forwarded_from_seed) {
    node::record_executed_job(state, history_record(job_id, kSettledJobType, start, kMinSettledMs, 0.0, "COMPLETED"));
    if (auto finished = std::move(sandbox).finish(); !finished)
      fmt::print(stderr, "[!] Job {}: sandbox clean-up failed: {}\n", job_id, finished.error().to_string());
    co_return MeshJobAnswer{std::move(run->output), true, {}};
  }

  auto elapsed_secs = check_proof(state, request, job_id, canary.seed, *run, snapshot, start, sandbox);
  if (!elapsed_secs) co_return std::unexpected(std::move(elapsed_secs.error()));

  auto settled = co_await settle(state, request, job_id, *run, snapshot, *elapsed_secs, *rules, start);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  // The credits have moved: from here on nothing may fail the job. The record
  // goes in the room the history keeps for it, and a failed clean-up is
  // reported on standard error with the job's answer still returned.
  node::record_executed_job(state, std::move(settled->record));
  finish_settled_sandbox(std::move(sandbox), job_id);
  co_return MeshJobAnswer{std::move(settled->answer), false, std::move(settled->reply)};
}

boost::asio::awaitable<std::expected<std::string, JobError>> run_compute_job(node::NodeState& state,
                                                                             std::string requester,
                                                                             std::string contributor,
                                                                             common::NetworkMode mode,
                                                                             std::string prompt, double budget) {
  ComputeJobRequest request;
  request.requester = std::move(requester);
  request.contributor = std::move(contributor);
  request.mode = mode;
  request.prompt = std::move(prompt);
  request.budget_credits = budget;
  request.web_search = true;
  auto outcome = co_await run_mesh_job(state, std::move(request));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->text);
}

}  // namespace tolvex::jobs
