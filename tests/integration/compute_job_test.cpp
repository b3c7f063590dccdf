// One compute job end to end on real processes: an ordinary node answers an
// arithmetic prompt on its own machine (PureBYOH) through
// /api/compute/execute, settles it, records it in its history and audit log,
// and asks the seed to settle it too, after which both ledgers agree.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "audit/audit_log.hpp"
#include "integration/ledger_http.hpp"
#include "integration/seed_pair.hpp"

namespace tolvex::integration {
namespace {

using namespace seed_pair;

const json::Value* account_in(const json::Value& ledger_state, const std::string& id) {
  const json::Value* accounts = ledger_state.find("accounts");
  return accounts ? accounts->find(id) : nullptr;
}

TEST(ComputeJob, OwnMachineJobAnsweredSettledRecordedAndAudited) {
  if (!inside()) return run_self_inside("ComputeJob.OwnMachineJobAnsweredSettledRecordedAndAudited");

  SeedPair pair;
  ASSERT_TRUE(pair.up()) << pair.errors();
  // Alice links a mobile number and so holds the welcome grant.
  for (const char* body : {R"({"account_id":"alice-int","password":"pw-123456","mobile":"+15550101"})",
                           R"({"account_id":"bob-int","password":"pw-123456"})"}) {
    auto r = http_post(kNodePort, "/api/auth/register", body);
    ASSERT_EQ(r.status, 200) << r.raw << pair.errors();
  }
  const json::Value before = *get_json(kSeedPort, "/api/ledger/sync").find("ledger_state");
  const double central_before = *account_in(before, "reserve:central")->get_number("balance");
  const double alice_before = *account_in(before, "alice-int")->get_number("balance");
  const double bob_before = *account_in(before, "bob-int")->get_number("balance");
  ASSERT_GE(alice_before, 4.0);

  auto r = http_post(kNodePort, "/api/compute/execute",
                     R"({"prompt":"What is 12 * 7?","requester":"alice-int","contributor":"bob-int",)"
                     R"("mode":"byoh_private","budget":4})");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body.get_bool("success"), true) << r.raw << pair.errors();
  const std::string output = *r.body.get_string("output");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      output, m,
      std::regex("12 \\* 7 = 84\n\n\\[Mesh Verification: Job (job-[0-9a-f]{32}) \\| 6/6 Constitutional Rules Passed "
                 "\\| Canary Hash: [0-9a-f]{12}\\.\\.\\.\\]\n\u2022 Hardware: [^\n]+ \\| Settlement: PureBYOH\n"
                 "\u2022 Energy Pricing: (0\\.[0-9]{2}) CR \\(79% Contributor: \\+0\\.00 CR, 21% Reserves: "
                 "0\\.[0-9]{2} CR\\)")))
      << output;
  const std::string job_id = m[1];

  // The seed settled the relayed budget on its own-machine terms (a 1% charge
  // to the central reserve, nothing to the contributor), and the node's copy
  // of the ledger is the seed's.
  const json::Value seed_ledger = *get_json(kSeedPort, "/api/ledger/sync").find("ledger_state");
  EXPECT_NEAR(*account_in(seed_ledger, "alice-int")->get_number("balance"), alice_before - 0.04, 1e-9);
  EXPECT_NEAR(*account_in(seed_ledger, "reserve:central")->get_number("balance"), central_before + 0.04, 1e-9);
  EXPECT_EQ(*account_in(seed_ledger, "bob-int")->get_number("balance"), bob_before);
  const auto& txs = seed_ledger.find("transactions")->as_array();
  ASSERT_FALSE(txs.empty());
  EXPECT_EQ(*txs.back().get_string("tag"), "TOLVEX_COMPUTE_CHARGE_1PCT");
  EXPECT_EQ(*txs.back().get_string("from_account"), "alice-int");
  EXPECT_EQ(*get_json(kNodePort, "/api/ledger/sync").find("ledger_state"), seed_ledger);

  // One history entry for the job.
  const json::Value status = get_json(kNodePort, "/api/status");
  const auto& history = status.find("job_history")->as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(*history[0].get_string("id"), job_id);
  EXPECT_EQ(*history[0].get_string("type"), "AI Inference (Confidential User Query)");
  EXPECT_EQ(*history[0].get_string("status"), "COMPLETED");
  EXPECT_EQ(*history[0].get_number("reward"), 0.0);

  // One settlement record, in a chain that verifies line by line.
  std::ifstream log(pair.node_dir() / "tolvex_audit.jsonl");
  std::string prev = audit::genesis_hash();
  int settled = 0;
  for (std::string line; std::getline(log, line);) {
    auto rec = json::parse(line);
    ASSERT_TRUE(rec) << line;
    EXPECT_EQ(*rec->get_string("prev_hash"), prev);
    const std::string hash = audit::compute_record_hash(static_cast<std::uint64_t>(*rec->get_number("index")),
                                                        *rec->get_string("event_type"), *rec->get_string("actor"),
                                                        *rec->find("details"), prev);
    EXPECT_EQ(*rec->get_string("record_hash"), hash) << line;
    prev = hash;
    if (*rec->get_string("event_type") != "JOB_VERIFIED_AND_SETTLED") continue;
    ++settled;
    const json::Value& d = *rec->find("details");
    EXPECT_EQ(*d.get_string("job_id"), job_id);
    EXPECT_EQ(*d.get_string("contributor"), "bob-int");
    EXPECT_EQ(*d.get_string("mode"), "PureBYOH");
    EXPECT_EQ(*d.get_number("contributor_reward"), 0.0);
  }
  EXPECT_EQ(settled, 1);
}

}  // namespace
}  // namespace tolvex::integration
