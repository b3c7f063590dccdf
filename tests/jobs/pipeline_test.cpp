// The mesh job pipeline on an in-process node with its two roads replaced:
// where a job runs, the proof check and its penalty, who pays whom, what the
// history, the audit log and the answer's footer say, and what stays when a
// step fails.
#include "jobs/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.hpp"
#include "common/ids.hpp"
#include "engine/engine_state.hpp"
#include "ledger/ledger.hpp"
#include "common/json_codec.hpp"
#include "ledger/records.hpp"
#include "node/node_state.hpp"
#include "scheduler/canary.hpp"
#include "scheduler/job_history.hpp"
#include "support/api_node.hpp"
#include "support/crash_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/net_support.hpp"

namespace tolvex::jobs {
namespace {

using common::NetworkMode;
using testing::ApiNode;
using testing::FakeHttpPeer;
using testing::IoRunner;

// Every request uses this requester and worker unless a case overrides them. kOps and kRewards are
// the network operations and community rewards reserves, which appear below as payers or as named
// contributors.
constexpr char kRequester[] = "user:req";
constexpr char kWorker[] = "user:worker";
const std::string kOps = common::reserve_network_operations_id();
const std::string kRewards = common::reserve_community_rewards_id();

// What the pipeline handed to dispatch.
struct DispatchCall {
  // Each call the recording dispatch sees is kept, so tests can read the job id, seed and prompt
  // that honest() needs to build a matching proof.
  std::string job_id;
  engine::InferenceSettings settings;
  std::string prompt;
  std::uint64_t seed = 0;
  double budget = 0;
  std::optional<std::string> origin;
};

// A worker's result whose proof is bound to the job, built as an honest
// worker builds it (the proof uses the count raised to 16).
MeshComputeResult honest(const DispatchCall& call, std::string output, std::uint64_t tokens,
                         std::optional<double> reward = std::nullopt,
                         std::optional<std::string> contributor = std::nullopt) {
  // The proof covers job id, input seed, prompt, output and proof_tokens(tokens), so changing any
  // one of them breaks it, as the failure cases below do. The hardware label is what the footer
  // shows.
  MeshComputeResult r;
  r.canary_hash =
      scheduler::build_compute_challenge(call.job_id, call.seed, call.prompt, output, scheduler::proof_tokens(tokens));
  r.output = std::move(output);
  r.tokens = tokens;
  r.worker_node_id = "node-worker";
  r.hardware = "Worker Box";
  r.contributor = std::move(contributor);
  r.reward = reward;
  return r;
}

// Runs run_mesh_job on a fresh node with both roads replaced by recorders. start() must come
// before run(), and each start() builds a new node and new roads, while local_calls and dispatched
// carry over until a test clears them.
class Pipeline : public ::testing::Test {
 protected:
  void start(bool seed) {
    node = std::make_unique<ApiNode>(seed);
    roads.local_inference =
        [this](engine::EngineState&, std::string prompt,
               const engine::InferenceSettings& settings) -> boost::asio::awaitable<engine::InferenceResult> {
      // Counts the local run and snapshots the settings and the active-job slot as they are
      // mid-run, then answers with local_answer.
      ++local_calls;
      seen_settings = settings;
      active_during_run = node->state->active_job->copy();
      co_return local_answer(prompt);
    };
    roads.dispatch =
        [this](node::NodeState&, std::string job_id, const engine::InferenceSettings& settings, std::string prompt,
               std::uint64_t seed, double budget,
               std::optional<std::string> origin) -> boost::asio::awaitable<std::optional<MeshComputeResult>> {
      // Records the call first, so remote() and later checks see it through dispatched.back(); a
      // nullopt from remote() means no worker answered.
      dispatched.push_back({job_id, settings, prompt, seed, budget, origin});
      seen_settings = settings;
      active_during_run = node->state->active_job->copy();
      co_return remote(dispatched.back());
    };
  }

  // Every request starts with a budget of 5.0 credits; tests change fields afterward.
  ComputeJobRequest request(NetworkMode mode, std::string prompt = "What is 6 * 7?") {
    ComputeJobRequest r;
    r.requester = kRequester;
    r.contributor = kWorker;
    r.mode = mode;
    r.prompt = std::move(prompt);
    r.budget_credits = 5.0;
    return r;
  }
  // Blocks until the pipeline's coroutine finishes on the node's runner.
  MeshJobOutcome run(ComputeJobRequest r) { return node->runner.run(run_mesh_job(*node->state, std::move(r), roads)); }

  float score() const { return node->state->scheduler->reputation_score->read(); }
  std::vector<common::ExecutedJobRecord> history() const { return node->state->job_history->copy(); }
  std::vector<std::string> audit_events() {
    std::vector<std::string> out;
    for (const auto& r : node->audit_records()) out.push_back(*r.get_string("event_type"));
    return out;
  }
  // Any entry in the data directory whose name starts with scratch_ counts as a leftover of a run.
  bool scratch_left() const {
    for (const auto& e : std::filesystem::directory_iterator(node->data_dir()))
      if (e.path().filename().string().starts_with("scratch_")) return true;
    return false;
  }

  std::unique_ptr<ApiNode> node;
  JobRoads roads;
  int local_calls = 0;
  std::vector<DispatchCall> dispatched;
  std::optional<engine::InferenceSettings> seen_settings;
  std::optional<common::ActiveJob> active_during_run;
  // Default local answer, "42" from 40 tokens; tests swap it to vary the output or the count.
  std::function<engine::InferenceResult(const std::string&)> local_answer = [](const std::string&) {
    return engine::InferenceResult(engine::InferenceAnswer{"42", 40});
  };
  // By default no worker answers, so a dispatched job falls back as the placement table shows.
  std::function<std::optional<MeshComputeResult>(const DispatchCall&)> remote = [](const DispatchCall&) {
    return std::nullopt;
  };
};

TEST_F(Pipeline, PlacementByNodeRoleModeAndDispatchOutcome) {
  struct Case {
    bool seed;
    NetworkMode mode;
    bool dispatch_answers;
    bool expect_dispatch;
    bool expect_local;
    bool expect_success;
  };
  // An ordinary node in pure BYOH runs locally without dispatch. In network or hybrid mode it
  // dispatches first and runs locally only when nobody answers. A seed dispatches even in BYOH and
  // never runs locally in these rows, so with no answer it fails with NoContributor.
  const Case cases[] = {
      {false, NetworkMode::pure_byoh(), true, false, true, true},       // own machine, never dispatched
      {false, NetworkMode::tolvex_network(), false, true, true, true},  // nobody answered: runs here
      {false, NetworkMode::hybrid(0.5), false, true, true, true},
      {false, NetworkMode::tolvex_network(), true, true, false, true},  // a worker answered
      {true, NetworkMode::pure_byoh(), false, true, false, false},      // the seed computes nothing itself
      {true, NetworkMode::tolvex_network(), true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " mode " << c.mode.to_string() << " answers "
                                      << c.dispatch_answers);
    // Each row gets a fresh node, so score, history and slot start empty.
    start(c.seed);
    local_calls = 0;
    dispatched.clear();
    remote = [&](const DispatchCall& call) -> std::optional<MeshComputeResult> {
      if (!c.dispatch_answers) return std::nullopt;
      return honest(call, "remote 42", 40);
    };
    auto out = run(request(c.mode));
    EXPECT_EQ(!dispatched.empty(), c.expect_dispatch);
    EXPECT_EQ(local_calls, c.expect_local ? 1 : 0);
    ASSERT_EQ(out.has_value(), c.expect_success) << (out ? out->text : out.error().message());
    if (!c.expect_success) {
      EXPECT_EQ(out.error().kind, JobError::Kind::NoContributor);
      EXPECT_EQ(out.error().message(), kNoContributorMessage);
    }
    EXPECT_FALSE(node->state->active_job->copy().has_value()) << "the slot is emptied when the run ends";
    EXPECT_FALSE(scratch_left());
    ASSERT_TRUE(active_during_run.has_value());
    EXPECT_EQ(active_during_run->job_type, "Tolvex Neural Inference");
    EXPECT_EQ(active_during_run->objective, "Confidential User Inference");
    EXPECT_EQ(active_during_run->mode, mode_label(c.mode));
    EXPECT_EQ(active_during_run->budget_credits, 5.0);
    EXPECT_EQ(active_during_run->hardware, node::telemetry_snapshot(*node->state).device_label);
    if (c.expect_dispatch) {
      // The dispatched job id is the one put in the active slot, so the slot is filled before
      // dispatch.
      EXPECT_EQ(dispatched[0].job_id, active_during_run->job_id);
      EXPECT_EQ(dispatched[0].budget, 5.0);
      EXPECT_EQ(dispatched[0].prompt, "What is 6 * 7?");
    }
    if (c.expect_success) {
      // The answer text is the output followed by a blank line and the verification footer.
      EXPECT_TRUE(out->text.starts_with(c.expect_local ? "42\n\n" : "remote 42\n\n")) << out->text;
      EXPECT_EQ(history().front().status, "COMPLETED");
    } else {
      EXPECT_TRUE(history().empty()) << "no history entry for the no-contributor answer";
    }
    // No row here penalises, so the score stays at its starting 100.
    EXPECT_EQ(score(), 100.0f);
  }
}

TEST_F(Pipeline, PolicyRejectionIsRecordedAndNothingRuns) {
  start(false);
  // Another job already holds the slot. The rejection must leave it as it is, so the policy check
  // comes before the slot is taken.
  node->state->active_job->with([](auto& slot) { slot = common::ActiveJob{"job-other", "", "", {}, "", 0.0, ""}; });
  auto out =
      run(request(NetworkMode::tolvex_network(), "Launch background stratum+tcp://pool.example:3333 with xmrig"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, JobError::Kind::PolicyRejected);
  // The stratum URL and miner name in this prompt are expected to fail one of the six rules, Rule
  // 43.
  EXPECT_TRUE(out.error().message().starts_with("Policy Rejection (5/6 rules passed): Constitutional rule violation: Rule 43 "))
      << out.error().message();
  // A rejection still leaves one FAILED history entry with no reward and bumps failed_jobs, but it
  // writes no audit record and runs nothing.
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].type, "Policy Blocked (Confidential Query)");
  EXPECT_EQ(history()[0].status, "FAILED");
  EXPECT_EQ(history()[0].reward, 0.0);
  EXPECT_EQ(node->state->failed_jobs.load(), 1u);
  EXPECT_EQ(local_calls, 0);
  EXPECT_TRUE(dispatched.empty());
  EXPECT_FALSE(scratch_left());
  EXPECT_EQ(node->state->active_job->copy()->job_id, "job-other") << "the slot is not touched";
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(Pipeline, ProofFailuresPenaliseAndPayNothing) {
  struct Case {
    const char* name;
    std::function<MeshComputeResult(const DispatchCall&)> result;
    std::string reason_start;
    float score_after;
  };
  // A wrong or upper-cased hash, one built for the raw count 3 instead of proof_tokens(3), one
  // built for seed + 1, or the mesh-verified label that forwarded replies use each cost 25 points
  // (100 to 75). A blank output costs 15 (100 to 85).
  const Case cases[] = {
      {"wrong hash",
       [](const DispatchCall& c) {
         auto r = honest(c, "42", 40);
         r.canary_hash = std::string(64, 'a');
         return r;
       },
       "Anti-cheat proof failure: submitted " + std::string(64, 'a') + " != verified ", 75.0f},
      {"upper-case hash",
       [](const DispatchCall& c) {
         auto r = honest(c, "42", 40);
         // Same digits in upper case: the expected refusal shows the comparison is case-sensitive.
         for (auto& ch : r.canary_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return r;
       },
       "Anti-cheat proof failure: submitted ", 75.0f},
      {"blank output", [](const DispatchCall& c) { return honest(c, " \n\t ", 40); },
       "Empty compute output or zero tokens reported", 85.0f},
      {"proof bound to the unraised count",
       [](const DispatchCall& c) {
         auto r = honest(c, "42", 3);
         r.canary_hash = scheduler::build_compute_challenge(c.job_id, c.seed, c.prompt, "42", 3);
         return r;
       },
       "Anti-cheat proof failure: ", 75.0f},
      {"proof of another seed",
       [](const DispatchCall& c) {
         auto r = honest(c, "42", 40);
         r.canary_hash = scheduler::build_compute_challenge(c.job_id, c.seed + 1, c.prompt, "42", 40);
         return r;
       },
       "Anti-cheat proof failure: ", 75.0f},
      {"the \"mesh-verified\" label",
       [](const DispatchCall& c) {
         auto r = honest(c, "42", 40);
         r.canary_hash = "mesh-verified";
         return r;
       },
       "Anti-cheat proof failure: submitted mesh-verified != verified ", 75.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    remote = c.result;
    // Each row starts a fresh seed at score 100. The requester's balance must not move, and the
    // worker must get no account (balance -1).
    const double requester_before = node->balance(kRequester);
    auto out = run(request(NetworkMode::tolvex_network()));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("Abuse Control Flag: Fraudulent compute detected - " + c.reason_start))
        << out.error().message();
    EXPECT_EQ(score(), c.score_after);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].type, "Canary Failed (Confidential Query)");
    EXPECT_EQ(history()[0].status, "FAILED");
    EXPECT_EQ(history()[0].reward, 0.0);
    auto records = node->audit_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].get_string("event_type"), "ABUSE_CONTROL_CANARY_FRAUD_DETECTED");
    EXPECT_EQ(*records[0].get_string("actor"), node->state->node_id);
    EXPECT_EQ(out.error().kind, JobError::Kind::ProofRefused);
    // The audit record's reason is the error's detail, the text after the Fraudulent compute
    // prefix.
    EXPECT_EQ(*records[0].find("details")->get_string("reason"), out.error().detail);
    EXPECT_EQ(node->balance(kRequester), requester_before);
    EXPECT_EQ(node->balance(kWorker), -1.0) << "no account made for an unpaid job";
    EXPECT_FALSE(scratch_left());
  }
}

TEST_F(Pipeline, ScoreFloorsAtZeroAndALocalBlankAnswerFailsItsProof) {
  start(false);
  // A blank answer took 15 points off 100 above. From 10 that would be -5, but the score is
  // expected to stop at 0 and stay there after a second failure.
  node->state->scheduler->reputation_score->write(10.0f);
  local_answer = [](const std::string&) { return engine::InferenceResult(engine::InferenceAnswer{"   \n", 7}); };
  auto out = run(request(NetworkMode::pure_byoh()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Abuse Control Flag: Fraudulent compute detected - Empty compute output or zero tokens reported");
  EXPECT_EQ(score(), 0.0f);
  EXPECT_FALSE(run(request(NetworkMode::pure_byoh())));
  EXPECT_EQ(score(), 0.0f);
}

TEST_F(Pipeline, ALocalRunFailureIsReportedWithoutRecord) {
  start(false);
  // The local road reports an engine error rather than an answer; it becomes InferenceFailed
  // carrying the engine's text.
  local_answer = [](const std::string&) { return engine::InferenceResult(std::unexpected(engine::EngineError::failed("model gone"))); };
  auto out = run(request(NetworkMode::pure_byoh()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), JobError::of(JobError::Kind::InferenceFailed, "model gone"));
  EXPECT_EQ(out.error().message(), "Neural Inference Error: model gone");
  // An engine failure leaves no history, no audit record, no scratch and an empty slot.
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(audit_events().empty());
  EXPECT_FALSE(scratch_left());
  EXPECT_FALSE(node->state->active_job->copy());
}

// Settlement through a seed-dispatched result with a reported reward, so
// every figure is fixed.
TEST_F(Pipeline, PayerPayeeSharesAndFooter) {
  struct Case {
    const char* name;
    NetworkMode mode;
    std::string requester;
    std::string contributor;
    double requester_balance;
    std::optional<std::string> result_contributor;
    std::optional<double> reported;
    double reward;  // what is settled
    std::string payer;
    std::string payee;
    double payer_debit;
    double payee_gain;
    double contributor_share;
    double reserves_share;
    std::string footer_pricing;
  };
  // The settled reward is the reported one capped at the 5.0 budget, so 80 becomes 5.0, split 3.95
  // and 1.05. The contributor gets 79% and the reserves 21%, recorded rounded to cents: 0.62 gives
  // a ledger gain of 0.4898 but 0.49 and 0.13 in history, audit and footer. In the hybrid row the
  // gain of 0.395 shows as 0.40.
  const Case cases[] = {
      {"requester pays", NetworkMode::tolvex_network(), kRequester, kWorker, 10.0, std::nullopt, 1.0, 1.0, kRequester,
       kWorker, 1.0, 0.79, 0.79, 0.21, "1.00 CR (79% Contributor: +0.79 CR, 21% Reserves: 0.21 CR)"},
      {"requester short by a little", NetworkMode::tolvex_network(), kRequester, kWorker, 0.5, std::nullopt, 0.62, 0.62,
       kRewards, kWorker, 0.62, 0.62 * 0.79, 0.49, 0.13, "0.62 CR (79% Contributor: +0.49 CR, 21% Reserves: 0.13 CR)"},
      {"balance equal to the reward", NetworkMode::tolvex_network(), kRequester, kWorker, 0.62, std::nullopt, 0.62,
       0.62, kRequester, kWorker, 0.62, 0.62 * 0.79, 0.49, 0.13,
       "0.62 CR (79% Contributor: +0.49 CR, 21% Reserves: 0.13 CR)"},
      {"own-machine job paid to oneself", NetworkMode::pure_byoh(), kRequester, kRequester, 10.0, std::nullopt, 1.0,
       1.0, kRewards, kRequester, 1.0, 0.79, 0.79, 0.21, "1.00 CR (79% Contributor: +0.79 CR, 21% Reserves: 0.21 CR)"},
      {"own-machine job for another", NetworkMode::pure_byoh(), kRequester, kWorker, 10.0, std::nullopt, 1.0, 1.0,
       kRequester, kWorker, 0.01, 0.0, 0.0, 0.21, "1.00 CR (79% Contributor: +0.00 CR, 21% Reserves: 0.21 CR)"},
      {"hybrid half and half", NetworkMode::hybrid(0.5), kRequester, kWorker, 10.0, std::nullopt, 1.0, 1.0, kRequester,
       kWorker, 0.505, 0.395, 0.40, 0.21, "1.00 CR (79% Contributor: +0.40 CR, 21% Reserves: 0.21 CR)"},
      {"worker named, contributor open", NetworkMode::tolvex_network(), kRequester, kOps, 10.0, "user:w2", 1.0, 1.0,
       kRequester, "user:w2", 1.0, 0.79, 0.79, 0.21, "1.00 CR (79% Contributor: +0.79 CR, 21% Reserves: 0.21 CR)"},
      {"worker named, contributor chosen", NetworkMode::tolvex_network(), kRequester, kWorker, 10.0, "user:w2", 1.0,
       1.0, kRequester, kWorker, 1.0, 0.79, 0.79, 0.21, "1.00 CR (79% Contributor: +0.79 CR, 21% Reserves: 0.21 CR)"},
      {"reported reward above the budget", NetworkMode::tolvex_network(), kRequester, kWorker, 100.0, std::nullopt,
       80.0, 5.0, kRequester, kWorker, 5.0, 3.95, 3.95, 1.05,
       "5.00 CR (79% Contributor: +3.95 CR, 21% Reserves: 1.05 CR)"},
  };
  // Payer rules in the rows: a requester short of the reward (0.5 against 0.62) is replaced as
  // payer by the community reserve, while an equal balance still pays. The same reserve pays a
  // BYOH job whose contributor is the requester. An open contributor (kOps) is replaced by the
  // worker the result names, while a chosen one is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    node->fund(c.requester, c.requester_balance);
    remote = [&](const DispatchCall& call) { return honest(call, "the answer", 40, c.reported, c.result_contributor); };
    ComputeJobRequest r = request(c.mode);
    r.requester = c.requester;
    r.contributor = c.contributor;
    const double payer_before = node->balance(c.payer);
    const double payee_before = std::max(node->balance(c.payee), 0.0);  // -1: no account yet
    auto out = run(r);
    ASSERT_TRUE(out) << out.error().message();
    // The seed settled the job itself, so the outcome is not marked as settled by a seed.
    EXPECT_FALSE(out->settled_by_seed);

    const auto job_id = dispatched.back().job_id;
    // The expected hash is rebuilt from the same dispatch call; only its first 12 characters
    // appear in the footer.
    const auto hash = honest(dispatched.back(), "the answer", 40).canary_hash;
    EXPECT_EQ(out->text, "the answer\n\n[Mesh Verification: Job " + job_id +
                             " | 6/6 Constitutional Rules Passed | Canary Hash: " + hash.substr(0, 12) +
                             "...]\n\u2022 Hardware: Worker Box | Settlement: " + c.mode.to_string() +
                             "\n\u2022 Energy Pricing: " + c.footer_pricing);

    // Tolerances absorb the floating-point error of products like 0.62 * 0.79.
    EXPECT_NEAR(payer_before - node->balance(c.payer), c.payer_debit, 1e-9);
    EXPECT_NEAR(node->balance(c.payee) - payee_before, c.payee_gain, 1e-9);

    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].type, "AI Inference (Confidential User Query)");
    // History keeps the rounded contributor share, not the ledger's unrounded gain.
    EXPECT_EQ(history()[0].reward, c.contributor_share);
    EXPECT_EQ(history()[0].id, job_id);

    auto records = node->audit_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].get_string("event_type"), "JOB_VERIFIED_AND_SETTLED");
    const json::Value& d = *records[0].find("details");
    EXPECT_EQ(*d.get_string("job_id"), job_id);
    // credits is the settled reward after the budget cap, and contributor is the account actually
    // paid.
    EXPECT_EQ(*d.get_number("credits"), c.reward);
    EXPECT_EQ(*d.get_string("contributor"), c.payee);
    EXPECT_EQ(*d.get_number("contributor_reward"), c.contributor_share);
    EXPECT_EQ(*d.get_number("reserves_share"), c.reserves_share);
    EXPECT_EQ(*d.get_string("mode"), c.mode.to_string());
  }
}

TEST_F(Pipeline, TokensRaisedTo16AndNegativeRewardsPricedByTheFormula) {
  start(true);
  // Reported: 3 tokens, a negative reward. The proof holds only for 16 tokens,
  // and the price is the energy formula's for 16 tokens (its 0.2 floor).
  remote = [](const DispatchCall& call) { return honest(call, "x", 3, -4.0); };
  auto out = run(request(NetworkMode::tolvex_network()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->text.find("Energy Pricing: 0.20 CR"), std::string::npos) << out->text;
  // 100 tokens at the floor wattage within half a second: 0.1 + 0.35 + energy.
  start(true);
  remote = [](const DispatchCall& call) { return honest(call, "x", 100); };
  out = run(request(NetworkMode::tolvex_network()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->text.find("Energy Pricing: 0.45 CR"), std::string::npos) << out->text;
}

// Whatever a worker reports -- a price, a token count or both -- and whichever
// road its result takes, the job pays at most its budget. The push road is
// the real dispatch against a scripted contributor; the queue road a result
// handed back by dispatch. A run on this machine keeps its own formula price.
TEST_F(Pipeline, NoRoadPaysMoreThanTheBudget) {
  // Queue hands a result back from the recording dispatch, Push sends the job over HTTP to
  // pushed_to, and Local runs a BYOH job on an ordinary node.
  enum class Road { Queue, Push, Local };
  struct Case {
    const char* name;
    std::optional<double> reported;
    std::uint64_t tokens;
    double budget;
    double paid;
  };
  // Rows: a forged or honest count is priced by the formula (100 tokens gives 0.45) and capped at
  // the budget. A reported reward of zero or more replaces the formula and is capped too, so 1000
  // pays 1.5 and 0.3 pays 0.3. A negative report falls back to the formula, and a reported zero or
  // negative zero pays exactly 0.
  const Case cases[] = {
      {"a forged token count", std::nullopt, 1'000'000'000, 2.0, 2.0},
      {"a forged count and a small budget", std::nullopt, 1'000'000'000, 0.5, 0.5},
      {"an honest count below the budget", std::nullopt, 100, 2.0, 0.45},
      {"an honest count priced above a small budget", std::nullopt, 100, 0.2, 0.2},
      {"a reported reward above the budget", 1000.0, 16, 1.5, 1.5},
      {"a reported reward below the budget, whatever the count", 0.3, 1'000'000'000, 2.0, 0.3},
      {"a negative reward priced by a forged count", -4.0, 1'000'000'000, 2.0, 2.0},
      {"a reported zero: nothing paid, whatever the count", 0.0, 1'000'000'000, 2.0, 0.0},
      {"a reported negative zero reads as zero", -0.0, 1'000'000'000, 2.0, 0.0},
  };
  IoRunner fake_io;
  // The peer's handler is built once, outside the loop, so it reads the current row through this
  // pointer, which is set before each run.
  const Case* current = nullptr;
  FakeHttpPeer pushed_to(fake_io.io(), [&](std::size_t, const std::string& request) {
    // The job is the JSON after the blank line that ends the headers. Its id, input seed and
    // prompt feed a proof that matches the row's token count.
    const json::Value job = json::parse(request.substr(request.find("\r\n\r\n") + 4)).value();
    const std::string job_id = *job.get_string("job_id");
    json::Value reply = json::Value::object();
    reply["success"] = true;
    reply["output"] = "the answer";
    reply["canary_output_hash"] =
        scheduler::build_compute_challenge(job_id, job.find("input_seed")->as_uint(), *job.get_string("prompt"),
                                           "the answer", scheduler::proof_tokens(current->tokens));
    reply["node_id"] = "node-pushed";
    reply["compute_tokens"] = current->tokens;
    if (current->reported) reply["energy_credits"] = *current->reported;
    const std::string body = reply.dump();
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  // The queue road runs every row first, then push, then local; a fresh node per run keeps
  // balances and history apart.
  for (Road road : {Road::Queue, Road::Push, Road::Local})
    for (const auto& c : cases) {
      if (road == Road::Local && c.reported) continue;  // a local run reports no price
      if (road == Road::Local && c.tokens > 1000) continue;  // nor a count it did not make
      SCOPED_TRACE(std::string(c.name) + (road == Road::Queue ? " (queue)" : road == Road::Push ? " (push)" : " (local)"));
      current = &c;
      // Queue and push run on a seed in network mode; local runs on an ordinary node in BYOH.
      start(road != Road::Local);
      if (road == Road::Push) {
        // Set after start(), which would otherwise put back the recording dispatch; the peer is
        // registered on the node start() has just built.
        roads.dispatch = dispatch_compute_to_worker;
        node->state->peers->with([&](node::PeerRegistry& p) {
          node::register_peer(p, {"node-pushed", "key", "127.0.0.1:" + std::to_string(pushed_to.port()), "Compute",
                                  1.0f, false, common::utc_now()});
        });
      }
      remote = [&](const DispatchCall& call) { return honest(call, "the answer", c.tokens, c.reported); };
      local_answer = [&](const std::string&) {
        return engine::InferenceResult(engine::InferenceAnswer{"the answer", c.tokens});
      };
      node->fund(kRequester, 10.0);
      const double rewards_before = node->balance(kRewards);
      ComputeJobRequest r = request(road == Road::Local ? NetworkMode::pure_byoh() : NetworkMode::tolvex_network());
      r.budget_credits = c.budget;
      auto out = run(r);
      ASSERT_TRUE(out) << out.error().message();
      // Only the two 100-token rows run locally, and both pay the formula's 0.45, even against the
      // 0.2 budget.
      const double paid = road == Road::Local ? 0.45 : c.paid;  // 100 tokens' formula price, budget or not
      EXPECT_NE(out->text.find(fmt::format("Energy Pricing: {:.2f} CR", paid)), std::string::npos) << out->text;
      // A negative zero must not print as -0.00 in the footer.
      EXPECT_EQ(out->text.find("-0.00"), std::string::npos) << out->text;
      auto records = node->audit_records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(*records[0].find("details")->get_number("credits"), paid);
      // The settled credits, the contributor's reward and the history reward must not carry a
      // minus sign, not even on zero.
      EXPECT_FALSE(std::signbit(*records[0].find("details")->get_number("credits")));
      EXPECT_FALSE(std::signbit(*records[0].find("details")->get_number("contributor_reward")));
      EXPECT_FALSE(std::signbit(history()[0].reward));
      // The balance checks below apply to the queue and push roads only.
      if (road == Road::Local) continue;
      EXPECT_NEAR(10.0 - node->balance(kRequester), c.paid, 1e-9) << "the requester pays, within its balance";
      EXPECT_EQ(node->balance(kRewards), rewards_before) << "nothing from the community reserve";
      // The worker gets 79% of what was paid; for example, 2.0 paid leaves it 1.58.
      EXPECT_NEAR(node->balance(kWorker), 0.79 * c.paid, 1e-9);
    }
}

TEST_F(Pipeline, SettingsReachTheRunAndOriginReachesDispatch) {
  start(false);
  ComputeJobRequest r = request(NetworkMode::tolvex_network());
  // Fields set on the request must overlay default_request_settings. The remote road answers
  // nothing, so the local fallback must see them too.
  r.web_search = false;
  r.image_style = "vector";
  r.messages = std::vector<common::ChatTurn>{{"user", "hi"}};
  r.origin_node_id = "node-origin";
  ASSERT_TRUE(run(r));
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].origin, "node-origin");
  engine::InferenceSettings expected = engine::default_request_settings();
  expected.web_search = false;
  expected.image_style = "vector";
  expected.messages = {{"user", "hi"}};
  EXPECT_EQ(dispatched[0].settings, expected);
  EXPECT_EQ(*seen_settings, expected) << "the local fallback runs with the same settings";

  // The other entry point takes requester, contributor, mode, prompt and a 200.0 budget directly,
  // without a request struct.
  const auto out = node->runner.run(
      run_compute_job(*node->state, kRequester, kRequester, NetworkMode::pure_byoh(), "What is 2 + 2?", 200.0));
  EXPECT_TRUE(out) << out.error().message();
}

TEST_F(Pipeline, AForwardedResultIsTheSeedsAndIsNotSettledAgain) {
  start(false);
  // A reply as read_forward_reply builds it for a bare forwarded answer: the mesh-verified label,
  // the default worker and hardware, and forwarded_from_seed set.
  remote = [](const DispatchCall&) {
    MeshComputeResult r;
    r.output = "seed's framed answer";
    r.tokens = 32;
    r.canary_hash = "mesh-verified";
    r.worker_node_id = "mesh-worker";
    r.hardware = "TOLVEX P2P Mesh Contributor";
    r.reward = 3.0;
    r.forwarded_from_seed = true;
    return std::optional(r);
  };
  const double before = node->balance(kRewards);
  auto out = run(request(NetworkMode::tolvex_network()));
  ASSERT_TRUE(out) << out.error().message();
  // A seed's answer arrives already framed, so no footer is added, no proof is checked and nothing
  // is paid or audited here; the requester gets no account.
  EXPECT_EQ(out->text, "seed's framed answer");
  EXPECT_TRUE(out->settled_by_seed);
  EXPECT_EQ(score(), 100.0f);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].type, "AI Inference (Confidential User Query)");
  EXPECT_EQ(history()[0].status, "COMPLETED");
  EXPECT_EQ(history()[0].reward, 0.0);
  EXPECT_TRUE(audit_events().empty());
  EXPECT_EQ(node->balance(kRewards), before);
  EXPECT_EQ(node->balance(kRequester), -1.0);
  EXPECT_FALSE(scratch_left());
}

TEST_F(Pipeline, ARefusedSettlementLeavesNoRecordButTheAccounts) {
  start(true);
  // The community reserve exists but holds nothing.
  node->fund(kRewards, 0.0);
  remote = [](const DispatchCall& call) { return honest(call, "x", 40, 1.0); };
  ComputeJobRequest r = request(NetworkMode::tolvex_network());
  r.contributor = kRequester;  // self-paid: the community reserve pays, and it is empty
  auto out = run(r);
  ASSERT_FALSE(out);
  // The ledger's refusal text passes through behind the Ledger Settlement Error prefix.
  EXPECT_EQ(out.error().message(),
            "Ledger Settlement Error: Insufficient funds in account reserve:community_rewards: "
            "requested 1, available 0");
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(audit_events().empty());
  EXPECT_EQ(node->balance(kRequester), 0.0) << "registered for the settlement, and it stays";
  EXPECT_FALSE(scratch_left());
}

// The settlement's audit record is written ahead of the save that holds the
// settlement: a crash right after a settled job, or between the record and
// the ledger file, leaves ledger and audit log agreeing after the restart, and
// a record that cannot be written takes the settlement back (answered as a
// refused settlement) instead of leaving credits moved without their record.
class SettlementAudit : public Pipeline {
 protected:
  // Every test here starts a seed with the requester at 10 credits and workers reporting a 1.0
  // reward. Its stores are already reopened through the crash file system, so each write goes
  // through it.
  void SetUp() override {
    start(true);
    node->fund(kRequester, 10.0);
    remote = [](const DispatchCall& call) { return honest(call, "x", 40, 1.0); };
    open(node->data_dir());
  }
  // The node's ledger and audit log, opened again (as at a restart) from `dir`
  // through the crash file system.
  void open(const std::filesystem::path& dir) { node->reopen_stores(files, dir); }
  // Runs one network job; each success takes 1.0 from the requester.
  MeshJobOutcome settle() { return run(request(NetworkMode::tolvex_network())); }
  double requester_balance() {
    return node->state->ledger->with([](ledger::Ledger& l) { return l.get_account(kRequester)->balance; });
  }
  // Settlements in the ledger file and their records in the audit file agree
  // in number, and the hash chain holds.
  static std::size_t expect_agreement(const std::filesystem::path& dir) {
    // Reads the ledger file straight from disk, not through the node, and counts only transactions
    // whose ids start with tx-net-.
    auto state = ledger::LedgerState::from_json(std::string_view(tolvex::testing::slurp(dir / "tolvex_ledger.db")));
    EXPECT_TRUE(state);
    std::size_t settlements = 0;
    if (state)
      for (const auto& tx : state->transactions) settlements += tx.tx_id.starts_with("tx-net-");
    std::size_t records = 0;
    std::istringstream lines(tolvex::testing::slurp(dir / "tolvex_audit.jsonl"));
    // Lines that do not parse are not counted.
    for (std::string line; std::getline(lines, line);) {
      auto record = json::from_text<audit::AuditRecord>(line);
      records += record && record->event_type == "JOB_VERIFIED_AND_SETTLED";
    }
    EXPECT_EQ(settlements, records);
    auto verified = audit::verify_audit_log(dir / "tolvex_audit.jsonl");
    // The audit file's hash chain must show no break.
    EXPECT_TRUE(verified && !verified->first_break);
    return settlements;
  }

  // Shared with the reopened stores, so crash() and the hooks below act on the node's own writes.
  std::shared_ptr<tolvex::testing::CrashFileSystem> files = std::make_shared<tolvex::testing::CrashFileSystem>();
};

TEST_F(SettlementAudit, ACrashRightAfterASettledJobKeepsTheRecord) {
  // Two settlements at 1.0 each take 10 down to 8, and both records and both transactions must
  // survive the crash.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(settle());
  files->crash();
  open(node->data_dir());
  EXPECT_EQ(expect_agreement(node->data_dir()), 2u);
  EXPECT_EQ(requester_balance(), 8.0);
}

TEST_F(SettlementAudit, ACrashBeforeTheLedgerSaveCutsTheRecordAtStart) {
  ASSERT_TRUE(settle());
  tolvex::testing::TempDir at_crash;
  // Copies the data directory just before the ledger file is replaced, capturing the second job's
  // audit record without its ledger save.
  files->before_replace = [&] {
    std::filesystem::copy(node->data_dir(), at_crash.path,
                          std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
  };
  ASSERT_TRUE(settle());
  files->before_replace = nullptr;
  // Reopened from that copy, the dangling record must be cut, so one settlement and one record
  // agree and the balance is back at 9.
  open(at_crash.path);
  EXPECT_EQ(expect_agreement(at_crash.path), 1u);
  EXPECT_EQ(requester_balance(), 9.0);
}

TEST_F(SettlementAudit, AnUnwritableRecordRefusesTheSettlement) {
  for (const char* torn : {"tolvex_audit.jsonl", "tolvex_audit.guard"}) {
    SCOPED_TRACE(torn);
    // Appends to this file fail torn; the settlement must then be taken back.
    files->tear_appends_to(torn);
    auto out = settle();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, JobError::Kind::SettlementFailed) << out.error().message();
    // Nothing was debited: the balance stays at 10 and the ledger file holds no settlement.
    EXPECT_EQ(requester_balance(), 10.0);
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(scratch_left());
    EXPECT_EQ(expect_agreement(node->data_dir()), 0u);
  }
  // A later settlement succeeds and, after a crash and restart, still agrees with its one record.
  ASSERT_TRUE(settle());
  files->crash();
  open(node->data_dir());
  EXPECT_EQ(expect_agreement(node->data_dir()), 1u);
  EXPECT_EQ(requester_balance(), 9.0);
}

// Each way a job fails reads as the execute route's "error" text.
TEST(PipelineText, JobErrorMessages) {
  using K = JobError::Kind;
  // Each kind adds its own prefix to the detail. NoContributor takes a fixed message, and a policy
  // rejection shows the passed and total rule counts.
  const struct {
    JobError error;
    std::string text;
  } cases[] = {
      {JobError::policy_rejected(5, 6, "Constitutional rule violation: Rule 43 (x) - y"),
       "Policy Rejection (5/6 rules passed): Constitutional rule violation: Rule 43 (x) - y"},
      {JobError::of(K::SandboxFailed, "disk full"), "Sandbox Error: disk full"},
      {JobError::of(K::NoContributor), std::string(kNoContributorMessage)},
      {JobError::of(K::InferenceFailed, "model gone"), "Neural Inference Error: model gone"},
      {JobError::of(K::ProofRefused, "Canary output was omitted from result payload"),
       "Abuse Control Flag: Fraudulent compute detected - Canary output was omitted from result payload"},
      {JobError::of(K::CleanupFailed, "busy"), "Cleanup Error: busy"},
      {JobError::of(K::SettlementFailed, "Account not found: a"), "Ledger Settlement Error: Account not found: a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(PipelineText, HistoryTimesAndDurations) {
  // Times print as ISO 8601 in UTC with +00:00; milliseconds appear only when nonzero.
  EXPECT_EQ(scheduler::history_time(common::from_unix_seconds(0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(scheduler::history_time(common::from_unix_millis(1500)), "1970-01-01T00:00:01.500+00:00");
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // duration_text truncates to whole milliseconds, then raises the result to the minimum: 12.999
  // ms gives 12ms, 3 ms with a minimum of 12 gives 12ms, and 0.9 ms with a minimum of 1 gives 1ms.
  const struct {
    std::chrono::steady_clock::duration elapsed;
    std::int64_t minimum;
    const char* text;
  } durations[] = {{milliseconds(3), 12, "12ms"},
                   {microseconds(900), 1, "1ms"},
                   {milliseconds(734), 12, "734ms"},
                   {microseconds(12999), 12, "12ms"}};
  for (const auto& d : durations) EXPECT_EQ(duration_text(d.elapsed, d.minimum), d.text);
}

}  // namespace
}  // namespace tolvex::jobs
