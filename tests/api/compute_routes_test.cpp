// The compute and settlement routes on in-process nodes: every field's
// reading and default, every refusal, and what each answer, the history, the
// ledger and the relayed settlement show. Arithmetic and image prompts need no
// model files; without them any other prompt ends in the engine's not-found
// error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/ids.hpp"
#include "ledger/ledger.hpp"
#include "jobs/pipeline.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"
#include "scheduler/canary.hpp"
#include "server/access.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using testing::ApiNode;

constexpr char kMath[] = "What is 6 * 7?";
const std::string kOps = common::reserve_network_operations_id();
const std::string kRewards = common::reserve_community_rewards_id();

// Returns the reply's job_history array, or an empty vector when the field is missing or is not an
// array, so callers can test `empty()` or `size()` without a null check.
std::vector<json::Value> history_of(const testing::Reply& r) {
  const json::Value* h = r.body.find("job_history");
  return h && h->is_array() ? h->as_array() : std::vector<json::Value>{};
}

// True when any entry directly inside the data directory has a name beginning "scratch_". The
// tests use it to show that a job's scratch area is gone after the route answers, whether the job
// succeeded or failed.
bool scratch_left(const std::filesystem::path& data_dir) {
  return std::ranges::any_of(std::filesystem::directory_iterator(data_dir),
                             [](const auto& e) { return e.path().filename().string().starts_with("scratch_"); });
}

// ---- POST /api/p2p/compute -----------------------------------------------------

TEST(P2pCompute, RefusalsRunNothing) {
  ApiNode node;
  // Each refusal is given as the status plus the start of the error text, because some messages go
  // on with a path the test does not fix.
  const struct {
    std::string body;
    int status;
    std::string error_start;
  } cases[] = {
      {"{not json", 400, "Invalid JSON body"},
      {R"({"prompt":"   "})", 400, "Empty prompt"},
      {R"({"job_id":"p2p-job"})", 400, "Empty prompt"},
      {R"({"prompt":"Launch background stratum+tcp://pool.example:3333 with xmrig"})", 403,
       "Policy rejected: Constitutional rule violation: Rule 43 "},
      {R"({"job_id":"a/b","prompt":"What is 1 + 1?"})", 500, "Failed to initialize sandbox directory: "},
      // Not arithmetic, and no model file on this node.
      {R"({"prompt":"Tell me a story"})", 500, "Local neural model weights (Llama-3.2-1B-Tolvex.gguf) not found in "},
  };
  // All cases run against one node. The checks after the loop therefore cover every refusal
  // together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = node.post("/api/p2p/compute", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  // Neither the 500 from the unusable job id "a/b" nor the 500 from the missing model leaves a
  // history entry or a scratch directory behind.
  EXPECT_TRUE(node.state->job_history->copy().empty()) << "no record for a refused or failed job";
  EXPECT_FALSE(scratch_left(node.data_dir()));
}

TEST(P2pCompute, AnswersWithProofPriceAndRecord) {
  ApiNode node;
  // Read once, before the cases run. The reply's device_label must be "P2P Worker <node_id>
  // (<label>)".
  const auto label = node::telemetry_snapshot(*node.state).device_label;
  // job_id falls back to "p2p-job". input_seed counts only as a JSON number: the text "77" gives
  // 0, and so does -5. The operator account set before each call comes back as
  // contributor_account.
  const struct {
    std::string body;
    std::optional<std::string> operator_account;
    std::string job_id;
    std::uint64_t seed;
  } cases[] = {
      {R"({"prompt":"  What is 6 * 7?  "})", std::nullopt, "p2p-job", 0},
      {R"({"prompt":"What is 6 * 7?","job_id":"job-abc","input_seed":77})", "user:op", "job-abc", 77},
      {R"({"prompt":"What is 6 * 7?","job_id":"job-str","input_seed":"77"})", std::nullopt, "job-str", 0},
      {R"({"prompt":"What is 6 * 7?","job_id":"job-neg","input_seed":-5})", std::nullopt, "job-neg", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Set before every call so that a case with no operator does not inherit the previous case's
    // "user:op".
    node.state->operator_account->with([&](auto& op) { op = c.operator_account; });
    auto r = node.post("/api/p2p/compute", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.get_bool("success"), true);
    const std::string output = *r.body.get_string("output");
    EXPECT_NE(output.find("42"), std::string::npos) << output;
    EXPECT_EQ(r.body.find("compute_tokens")->as_double(), 16.0) << "a short answer is counted as 16 tokens";
    // The first case pads the prompt with spaces, yet its hash is built over the bare kMath. This
    // shows the route trims the prompt before hashing, and that it hashes with the same 16 tokens
    // it reports.
    EXPECT_EQ(*r.body.get_string("canary_output_hash"),
              scheduler::build_compute_challenge(c.job_id, c.seed, kMath, output, 16));
    EXPECT_EQ(*r.body.get_string("node_id"), node.state->node_id);
    if (c.operator_account) {
      EXPECT_EQ(*r.body.get_string("contributor_account"), *c.operator_account);
    } else {
      EXPECT_TRUE(r.body.find("contributor_account")->is_null());
    }
    EXPECT_EQ(*r.body.get_string("device_label"), "P2P Worker " + node.state->node_id + " (" + label + ")");
    // 16 tokens within half a second at this host's wattage: 0.1 + 0.056 + a
    // trace of energy, to two decimals, and at least 0.2.
    EXPECT_EQ(*r.body.get_number("energy_credits"), 0.2);
    EXPECT_EQ(*r.body.get_number("reward"), 0.16);
    // Takes front() as the newest entry, which relies on the history being kept newest first.
    const auto newest = node.state->job_history->copy().front();
    EXPECT_EQ(newest.id, c.job_id);
    EXPECT_EQ(newest.type, "P2P Grid Inference (Confidential User Query)");
    EXPECT_EQ(newest.reward, 0.16);
    EXPECT_EQ(newest.status, "COMPLETED");
    EXPECT_TRUE(newest.duration.ends_with("ms"));
    // The record's time is written with a "+00:00" offset, and its duration ends in "ms".
    EXPECT_TRUE(newest.time.ends_with("+00:00")) << newest.time;
  }
  // A successful job also removes its scratch directory.
  EXPECT_FALSE(scratch_left(node.data_dir()));
}

TEST(P2pCompute, ImageAnswersArePricedAsImagesAndFollowTheImageFields) {
  ApiNode node;
  // Which link appears depends on the image fields. The default gives "tolvex-" and engine
  // "vector_svg" gives "vec-". In the last case image_engine is the number 7, and image_style
  // "vector" alone is enough to give "vec-".
  const struct {
    std::string body;
    std::string link;
  } cases[] = {
      {R"({"prompt":"Draw a red apple"})", "/api/images/tolvex-"},
      {R"({"prompt":"Draw a red apple","image_engine":"vector_svg"})", "/api/images/vec-"},
      {R"({"prompt":"Draw a red apple","image_style":"vector","image_engine":7})", "/api/images/vec-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = node.post("/api/p2p/compute", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.get_string("output")->find(c.link), std::string::npos) << *r.body.get_string("output");
    // The image flag prices 0.5 in place of the tokens: 0.1 + 0.5 (+ energy).
    EXPECT_NEAR(*r.body.get_number("energy_credits"), 0.6, 0.011);
  }
}

// ---- POST /api/compute/execute ----------------------------------------------------

// An ordinary node whose seed is scripted: it answers every relayed request
// with 200 and records it.
class ComputeExecute : public ::testing::Test {
 protected:
  // Declared before `node`, together with `seed`, so the scripted seed exists before the node that
  // points at it and is destroyed after it.
  testing::IoRunner seed_io{1};
  // The responder ignores both the request index and the request text. It always answers 200 with
  // `{"success":true}` and closes the connection.
  testing::FakeHttpPeer seed{seed_io.io(), [](std::size_t, const std::string&) {
                               return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"success\":true}");
                             }};
  // A non-seed node whose only seed is the fake peer's port. Settlements it relays therefore land
  // in `seed.requests()`.
  ApiNode node{false, {seed.port()}};

  // Keeps, in the order received, only the POSTs to settle-compute. It parses the text after the
  // first blank line as the JSON body.
  std::vector<json::Value> relayed_settlements() {
    std::vector<json::Value> out;
    for (const auto& req : seed.requests())
      if (req.starts_with("POST /api/ledger/settle-compute "))
        out.push_back(*json::parse(req.substr(req.find("\r\n\r\n") + 4)));
    return out;
  }
};

TEST_F(ComputeExecute, FieldsDefaultsAndTheRelayedSettlement) {
  struct Case {
    std::string body;
    std::string settlement_footer;  // the mode the job was run under
    std::string relayed;            // the settlement the seed is asked for
    std::string audit_contributor;
  };
  // With no requester or contributor given, both are the network-operations reserve. The mode is
  // "tolvex_grid" and the reward is 2.0. The expected text lists keys alphabetically, the order
  // `dump()` produces.
  const std::string kDefaultSettlement = R"({"contributor":"reserve:network_operations","mode":"tolvex_grid",)"
                                         R"("requester":"reserve:network_operations","reward_credits":2.0})";
  // Case 2: requester "  user:a " is trimmed, the blank contributor falls back to the reserve, and
  // budget 0.1 is relayed as 0.5. "Hybrid" with a capital is relayed as written, but the job still
  // runs under TolvexNetwork. Case 3: the text budget "9" is ignored (2.0), and "hybrid" selects
  // the 0.5 ratio. Case 5: a numeric mode falls back to the default.
  const Case cases[] = {
      {R"({"prompt":"What is 6 * 7?"})", "Settlement: TolvexNetwork", kDefaultSettlement, kOps},
      {R"({"prompt":"What is 6 * 7?","requester":"  user:a ","contributor":" ","budget":0.1,"mode":"Hybrid"})",
       "Settlement: TolvexNetwork",
       R"({"contributor":"reserve:network_operations","mode":"Hybrid","requester":"user:a","reward_credits":0.5})",
       kOps},
      {R"({"prompt":"What is 6 * 7?","requester":"user:a","contributor":"user:b","budget":"9","mode":"hybrid"})",
       "Settlement: Hybrid { byoh_ratio: 0.5 }",
       R"({"contributor":"user:b","mode":"hybrid","requester":"user:a","reward_credits":2.0})", "user:b"},
      {R"({"prompt":"What is 6 * 7?","requester":"user:a","contributor":"user:b","budget":12.5,"mode":"byoh_private"})",
       "Settlement: PureBYOH",
       R"({"contributor":"user:b","mode":"byoh_private","requester":"user:a","reward_credits":12.5})", "user:b"},
      {R"({"prompt":"What is 6 * 7?","mode":7})", "Settlement: TolvexNetwork", kDefaultSettlement, kOps},
  };
  // Each successful case adds exactly one relayed settlement. The running count therefore has to
  // match the seed's total after every case.
  std::size_t relays = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = node.post("/api/compute/execute", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(r.body.get_bool("success"), true) << r.raw;
    const std::string output = *r.body.get_string("output");
    // The answer comes first and is followed by a verification footer. The footer names the job
    // id, which must be the newest history entry's id.
    EXPECT_TRUE(output.starts_with("6 * 7 = 42\n\n[Mesh Verification: Job job-")) << output;
    EXPECT_NE(output.find(c.settlement_footer), std::string::npos) << output;
    const auto history = history_of(r);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(*r.body.find("job"), history.front());
    EXPECT_EQ(*history.front().get_string("type"), "AI Inference (Confidential User Query)");
    EXPECT_NE(output.find(*history.front().get_string("id")), std::string::npos);
    // The newest audit record must be the settlement event. It must name the contributor the job
    // was run for, which is the reserve whenever none was given.
    auto audit = node.audit_records();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(*audit.back().get_string("event_type"), "JOB_VERIFIED_AND_SETTLED");
    EXPECT_EQ(*audit.back().find("details")->get_string("contributor"), c.audit_contributor);

    auto settlements = relayed_settlements();
    ASSERT_EQ(settlements.size(), ++relays);
    EXPECT_EQ(settlements.back().dump(), c.relayed);
  }
}

TEST_F(ComputeExecute, AFailedJobAnswers200AndRelaysNothing) {
  // {} runs "Inference task", which needs the model this node does not have.
  auto r = node.post("/api/compute/execute", "{}");
  // A failed job is still an HTTP 200. The failure shows in success=false and in the error text.
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.get_bool("success"), false);
  EXPECT_TRUE(r.error().starts_with("Neural Inference Error: Local neural model weights")) << r.error();
  // A model-missing failure leaves no job and no history entry.
  EXPECT_TRUE(r.body.find("job")->is_null());
  EXPECT_TRUE(history_of(r).empty());

  // A policy refusal, by contrast, is recorded: it adds one "Policy Blocked" history entry and
  // appears as `job`.
  r = node.post("/api/compute/execute", R"({"prompt":"Launch background stratum+tcp://pool.example:3333 with xmrig"})");
  EXPECT_EQ(r.body.get_bool("success"), false);
  EXPECT_TRUE(r.error().starts_with("Policy Rejection (5/6 rules passed): ")) << r.error();
  ASSERT_EQ(history_of(r).size(), 1u);
  EXPECT_EQ(*r.body.find("job")->get_string("type"), "Policy Blocked (Confidential Query)");
  // Neither failure relays a settlement to the seed.
  EXPECT_TRUE(relayed_settlements().empty());

  EXPECT_EQ(node.post("/api/compute/execute", "{oops").error(), "Invalid JSON body");
}

TEST(ComputeExecuteOnSeed, NoContributorAndNoRelay) {
  // A seed node.
  ApiNode seed(true);
  auto r = seed.post("/api/compute/execute", R"({"prompt":"What is 6 * 7?","mode":"byoh_private"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.get_bool("success"), false);
  // On the seed, "byoh_private" with no contributor is refused with the shared message. It leaves
  // no job and no active job behind.
  EXPECT_EQ(r.error(), jobs::kNoContributorMessage);
  EXPECT_TRUE(r.body.find("job")->is_null());
  EXPECT_FALSE(seed.state->active_job->copy());
}

// ---- POST /api/ledger/settle-compute ----------------------------------------------

TEST(SettleCompute, GateAndBody) {
  ApiNode node;
  ApiNode seed(true);
  seed.state->peers->with([](node::PeerRegistry& p) {
    node::register_peer(
        p, common::PeerNodeRecord{"node-peer", "key", "10.2.2.2:4040", "Compute", 0, false, common::utc_now()});
  });
  const struct {
    ApiNode* at;
    std::string peer;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&node, "10.9.9.9", "{}", 403, std::string(server::kNodeSettlementDenied)},
      {&seed, "10.9.9.9", "{}", 403, std::string(server::kSeedSettlementDenied)},
      {&node, "127.0.0.1", "{bad", 400, "Invalid JSON body"},
      {&seed, "10.2.2.2", "{bad", 400, "Invalid JSON body"},  // a recently seen peer passes the gate
      {&node, "::1", "{}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.body);
    // The third argument is the caller address the gate judges.
    auto r = c.at->post("/api/ledger/settle-compute", c.body, c.peer);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Each case runs on its own fresh node, so no balance carries over. Only "user:a" is ever funded.
TEST(SettleCompute, PayerAmountAndMode) {
  struct Case {
    std::string body;
    double requester_balance;  // < 0: no account
    std::string payer;
    double payer_debit;
    std::string payee;
    double payee_gain;
  };
  // Traced from the table: 500 is capped to 50 and 0.01 or -3 are raised to 0.1, and the
  // contributor gets 0.79 of the amount (50 gives 39.5). The text "7" is ignored (2.0). When
  // user:a holds 2.99, short of 3, or is also the contributor, the community reserve pays. Hybrid
  // on 10 debits 5.05 and credits 3.95, which is 0.79 of half.
  const Case cases[] = {
      // Defaults: the community reserve asks 2.0 for the network operations reserve.
      {"{}", -1, kRewards, 2.0, kOps, 2.0 * 0.79 + 0.2 * 2.0 * 0.5},
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":500})", 100.0, "user:a", 50.0, "user:b", 39.5},
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":0.01})", 100.0, "user:a", 0.1, "user:b", 0.079},
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":-3})", 100.0, "user:a", 0.1, "user:b", 0.079},
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":"7"})", 100.0, "user:a", 2.0, "user:b", 1.58},
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":3})", 2.99, kRewards, 3.0, "user:b", 2.37},
      {R"({"requester":"user:a","contributor":"user:a","reward_credits":1})", 100.0, kRewards, 1.0, "user:a", 0.79},
      // Own machine, paid to oneself: the reserve pays, and only the own-machine charge.
      {R"({"requester":"user:a","contributor":"user:a","reward_credits":1,"mode":"byoh_private"})", 100.0, kRewards,
       0.01, "user:a", 0.0},
      // Own machine where the payer is the contributor: settled on the network.
      {R"({"requester":"user:a","contributor":"reserve:community_rewards","reward_credits":1,"mode":"byoh_private"})",
       0.0, kRewards, 1.0, kRewards, 0.79},
      // Own machine for another: only the 1% charge, to the central reserve.
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":10,"mode":"byoh_private"})", 100.0, "user:a",
       0.1, "user:b", 0.0},
      {R"({"requester":"user:a","contributor":"user:b","reward_credits":10,"mode":"hybrid"})", 100.0, "user:a", 5.05,
       "user:b", 3.95},
      // Neither account exists: both are made, without a welcome grant.
      {R"({"requester":"user:new1","contributor":"user:new2","reward_credits":1})", -1, kRewards, 1.0, "user:new2",
       0.79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiNode node;
    if (c.requester_balance >= 0) node.fund("user:a", c.requester_balance);
    const double payer_before = node.balance(c.payer);
    // Clamped to zero so that a payee whose balance reads below zero before the call, such as one
    // not yet created, is measured from zero.
    const double payee_before = std::max(node.balance(c.payee), 0.0);
    auto r = node.post("/api/ledger/settle-compute", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.get_bool("success"), true);
    // When payer and payee are the same reserve, its net loss is the debit less its gain: 1.0 -
    // 0.79 = 0.21.
    EXPECT_NEAR(payer_before - node.balance(c.payer), c.payer_debit - (c.payer == c.payee ? c.payee_gain : 0), 1e-9);
    if (c.payer != c.payee) {
      EXPECT_NEAR(node.balance(c.payee) - payee_before, c.payee_gain, 1e-9);
    }
  }
  // With no reward given, both new accounts are created as Contributors with no welcome grant.
  ApiNode fresh;
  ASSERT_EQ(fresh.post("/api/ledger/settle-compute", R"({"requester":"user:n1","contributor":"user:n2"})").status, 200);
  for (const char* id : {"user:n1", "user:n2"}) {
    auto account = fresh.state->ledger->with([&](ledger::Ledger& l) { return l.get_account(id); });
    ASSERT_TRUE(account) << id;
    EXPECT_EQ(account->role, "Contributor");
    EXPECT_EQ(account->welcome_grant_balance, 0.0);
  }
}

TEST(SettleCompute, ARefusedSettlementIsAnsweredAsRefused) {
  ApiNode node;
  // 0.5 is less than the default reward of 2.0 that this reserve must pay.
  node.fund(kRewards, 0.5);
  auto r = node.post("/api/ledger/settle-compute", R"({"requester":"user:x","contributor":"user:y"})");
  EXPECT_EQ(r.status, 400) << r.raw;
  // The refusal is a 400 that names the shortfall. No balance moves, so the would-be contributor
  // stays at 0.
  EXPECT_EQ(r.error(), "Insufficient funds in account reserve:community_rewards: requested 2, available 0.5");
  EXPECT_EQ(node.balance(kRewards), 0.5);
  EXPECT_EQ(node.balance("user:y"), 0.0);
}

}  // namespace
}  // namespace tolvex::api
