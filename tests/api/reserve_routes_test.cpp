// Reserve, grant and loan routes through the server's dispatch on an in-process seed.
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

// The network operations reserve, the account that withdraw, grant approval, mint, burn and the
// dormant sweep are checked against.
constexpr char kOps[] = "reserve:network_operations";

// An in-process seed.
class ReserveRoutes : public ::testing::Test, public ApiNode {
 protected:
  // Built as a seed. The ledger it opens already holds the five reserve accounts that
  // FreshLedgerViews lists, with 85000 in kOps.
  ReserveRoutes() : ApiNode(/*is_seed=*/true) {}
  // Reads the settings object from the same GET /api/reserves view that FreshLedgerViews checks.
  json::Value settings() { return call("GET", "/api/reserves").body["settings"]; }
  // Returns the newest audit record, or a null Value when there is none. With a null Value,
  // expect_audit fails on the field comparisons instead of calling back() on an empty vector.
  json::Value last_audit() {
    auto all = audit_records();
    return all.empty() ? json::Value() : all.back();
  }
  // Details are compared as dumped JSON text, so key order and number form count. For example, an
  // amount sent as 100 is recorded as 100.0.
  void expect_audit(const char* event, const char* actor, const std::string& details) {
    json::Value a = last_audit();
    EXPECT_EQ(a["event_type"], json::Value(event));
    EXPECT_EQ(a["actor"], json::Value(actor));
    EXPECT_EQ(a["details"].dump(), details) << event;
  }
};

TEST_F(ReserveRoutes, FreshLedgerViews) {
  Reply r = call("GET", "/api/reserves");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> ids;
  // The expected ids are in sorted order, so this also checks the order in which the reserves
  // object yields its keys.
  for (const auto& [id, balance] : r.body["reserves"].as_object()) {
    ids.push_back(id);
    EXPECT_TRUE(balance.is_number()) << id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"account:founder_sovereign", "reserve:ai_treasury", "reserve:central",
                                           "reserve:community_rewards", "reserve:network_operations"}));
  EXPECT_EQ(r.body["settings"].dump(),
            R"({"ai_dev_share_pct":0.5,"mobile_cooldown_days":365,"network_ops_share_pct":0.5,)"
            R"("tolvex_compute_charge_pct":0.01})");
  EXPECT_EQ(r.body["loan_tranches"], json::Value(json::Array{}));
  EXPECT_EQ(r.body["grant_requests"], json::Value(json::Array{}));
  // The grant listing answers even when the body is not JSON.
  EXPECT_EQ(call("POST", "/api/reserves/grants", "x").body.dump(), R"({"grant_requests":[],"success":true})");
}

// Accepted values are applied; the first refusal is answered and its setting kept.
TEST_F(ReserveRoutes, SettingsApplyAcceptedFieldsAndReportRefusals) {
  const std::string kDefaults =
      R"({"ai_dev_share_pct":0.5,"mobile_cooldown_days":365,"network_ops_share_pct":0.5,)"
      R"("tolvex_compute_charge_pct":0.01})";
  const std::string kCharge = "Invariant violation: Tolvex Compute Charge cannot exceed the 1.0% maximum ceiling";
  // The cases run in order on one node, so each case starts from the settings the previous case
  // left. The after field is the whole settings object once the case has run.
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: "Settings updated"
    std::string after;
  } cases[] = {
      {R"({"tolvex_compute_charge_pct":0.05})", 400, kCharge, kDefaults},
      {R"({"tolvex_compute_charge_pct":-0.001})", 400, kCharge, kDefaults},
      {R"({"tolvex_compute_charge_pct":"0.005"})", 200, "", kDefaults},
      {R"({"network_ops_share_pct":0.7})", 200, "", kDefaults},
      {R"({"network_ops_share_pct":0.7,"ai_dev_share_pct":0.2})", 400,
       "Invariant violation: Network Operations Share and AI Development Share must sum to 100%", kDefaults},
      {R"({"mobile_cooldown_days":30.5})", 200, "", kDefaults},
      {R"({"mobile_cooldown_days":-1})", 200, "", kDefaults},
      {R"({"mobile_cooldown_days":4294967297})", 400,
       "Invariant violation: Mobile cooldown days must be at most 4294967295", kDefaults},
      {"not json", 400, "Invalid JSON body", kDefaults},
      {"{}", 200, "", kDefaults},
      {R"({"network_ops_share_pct":0.7,"ai_dev_share_pct":0.3,"mobile_cooldown_days":30,)"
       R"("tolvex_compute_charge_pct":0.5})",
       400, kCharge,
       R"({"ai_dev_share_pct":0.3,"mobile_cooldown_days":30,"network_ops_share_pct":0.7,)"
       R"("tolvex_compute_charge_pct":0.01})"},
      {R"({"tolvex_compute_charge_pct":0,"mobile_cooldown_days":4294967295})", 200, "",
       R"({"ai_dev_share_pct":0.3,"mobile_cooldown_days":4294967295,"network_ops_share_pct":0.7,)"
       R"("tolvex_compute_charge_pct":0.0})"},
  };
  const auto audit_before = audit_records().size();
  // A 200 does not always mean a change. A charge given as a string, a lone share of 0.7, and a
  // cooldown of 30.5 or -1 are all answered 200 with the defaults kept. The four-field case is
  // answered 400 for its charge, yet its shares and cooldown stand. The last case then sets the
  // charge to 0 and the cooldown to 4294967295, the largest accepted value, as its neighbour with
  // 4294967297 shows.
  for (const auto& c : cases) {
    Reply r = post("/api/reserves/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error.empty())
      EXPECT_EQ(r.body.dump(), R"({"message":"Settings updated","success":true})") << c.body;
    else
      EXPECT_EQ(r.error(), c.error) << c.body;
    EXPECT_EQ(settings().dump(), c.after) << c.body;
  }
  // No settings post is audited, whether it was accepted or refused.
  EXPECT_EQ(audit_records().size(), audit_before);
}

TEST_F(ReserveRoutes, WithdrawMintBurnMoveTheNetworkReserve) {
  // Balances are traced from ops: the withdrawal leaves ops - 100, the mint of 40 gives ops - 60,
  // and the burn of 15 gives ops - 75.
  const double ops = balance(kOps);
  ASSERT_GT(ops, 0.0);
  Reply w = post("/api/reserves/withdraw", R"({"amount":100})");
  ASSERT_EQ(w.status, 200) << w.error();
  EXPECT_EQ(w.body.dump(), R"({"message":"Withdrawal executed","success":true})");
  EXPECT_DOUBLE_EQ(balance(kOps), ops - 100);
  // The founder account holds exactly the withdrawn 100, so on a fresh ledger it starts at zero.
  EXPECT_DOUBLE_EQ(balance("account:founder_sovereign"), 100);
  expect_audit("FOUNDER_NETWORK_WITHDRAWAL", "1orbwarden", R"({"amount":100.0})");

  Reply m = post("/api/reserves/replica/mint", R"({"amount":40})");
  ASSERT_EQ(m.status, 200) << m.error();
  EXPECT_EQ(m.body["message"], json::Value("Liquidity replica minted to Network Reserve"));
  EXPECT_DOUBLE_EQ(balance(kOps), ops - 60);
  expect_audit("LIQUIDITY_REPLICA_MINT", "CentralReserve",
               R"({"amount":40.0,"reason":"Dormant credit liquidity replenishment"})");

  // The burn always takes from the network reserve, whatever the body names.
  const double central = balance("reserve:central");
  Reply b = post("/api/reserves/replica/burn",
                 R"({"amount":15,"account_id":"reserve:central","account":"reserve:central","reason":"buyback"})");
  ASSERT_EQ(b.status, 200) << b.error();
  EXPECT_EQ(b.body["message"], json::Value("Credits permanently burned from circulation"));
  EXPECT_DOUBLE_EQ(balance(kOps), ops - 75);
  EXPECT_DOUBLE_EQ(balance("reserve:central"), central);
  expect_audit("CREDIT_PERMANENT_BURN", "NetworkReserve", R"({"amount":15.0,"reason":"buyback"})");
}

TEST_F(ReserveRoutes, ActionRefusals) {
  // The refusal texts below quote "available 85000", so the fresh balance must be exactly that.
  ASSERT_EQ(balance(kOps), 85000.0);
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  } cases[] = {
      {"/api/reserves/withdraw", R"({"amount":100000})",
       "Insufficient funds in account reserve:network_operations: requested 100000, available 85000"},
      {"/api/reserves/withdraw", R"({"amount":-5})", "Invariant violation: Amount cannot be negative"},
      {"/api/reserves/withdraw", R"({"amount":1e309})", "Invalid JSON body"},
      {"/api/reserves/withdraw", "{", "Invalid JSON body"},
      {"/api/reserves/grant/request", R"({"amount":-1})", "Invariant violation: Amount cannot be negative"},
      {"/api/reserves/grant/request", "nope", "Invalid JSON body"},
      {"/api/reserves/grant/approve", R"({"request_id":"req-none"})", "Account not found: req-none"},
      {"/api/reserves/grant/approve", "{}", "Account not found: "},
      {"/api/reserves/grant/deny", R"({"id":"req-none"})", "Account not found: req-none"},
      {"/api/reserves/grant/deny", "nope", "Invalid JSON body"},
      {"/api/reserves/loan/approve", R"({"principal":-10})", "Invariant violation: Amount cannot be negative"},
      {"/api/reserves/loan/approve", R"({"principal":1e308})", nullptr},  // accepted: any finite size
      {"/api/reserves/loan/approve", R"({"principal":1e308})", "Invariant violation: Amount must be a finite number"},
      {"/api/reserves/loan/approve", "[", "Invalid JSON body"},
      {"/api/reserves/replica/mint", R"({"amount":0})", "Invariant violation: Mint amount must be positive"},
      {"/api/reserves/replica/mint", R"({"amount":"10"})", "Invariant violation: Mint amount must be positive"},
      {"/api/reserves/replica/mint", R"({"amount":-3})", "Invariant violation: Mint amount must be positive"},
      {"/api/reserves/replica/burn", R"({})", "Invariant violation: Burn amount must be positive"},
      {"/api/reserves/replica/burn", R"({"amount":85000.5})",
       "Insufficient funds in account reserve:network_operations: requested 85000.5, available 85000"},
  };
  for (const auto& c : cases) {
    // The ledger state is snapshotted before each case, so a refusal must leave both the ledger
    // and the audit count exactly as they were.
    const auto ledger_before = state->ledger->with([](ledger::Ledger& l) { return l.state(); });
    const auto audit_before = audit_records().size();
    Reply r = post(c.path, c.body);
    // Accepted cases skip the unchanged-ledger checks. The first 1e308 loan does change the
    // treasury, and the next case adds the same 1e308 again. The sum, 2e308, is past the largest
    // double, and that second loan is refused with the finiteness error, while 1e309 in a body
    // cannot be parsed at all.
    if (!c.error) {
      EXPECT_EQ(r.status, 200) << c.path << " " << c.body << " " << r.error();
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
    EXPECT_EQ(state->ledger->with([](ledger::Ledger& l) { return l.state(); }), ledger_before) << c.path;
    EXPECT_EQ(audit_records().size(), audit_before) << c.path;
  }
}

TEST_F(ReserveRoutes, GrantRequestApproveOnceDenyAndLoan) {
  const auto audit_before = audit_records().size();
  // An empty body still makes a request: 0 credits, authority "Manager", purpose "Community
  // Compute Grant", status PENDING, and no resolution time.
  Reply empty = post("/api/reserves/grant/request", "{}");
  ASSERT_EQ(empty.status, 200) << empty.error();
  const std::string first = *empty.body.get_string("request_id");
  EXPECT_TRUE(first.starts_with("req-"));
  ASSERT_EQ(empty.body["grant_requests"].as_array().size(), 1u);
  json::Value stored = empty.body["grant_requests"].as_array()[0];
  EXPECT_EQ(stored["requested_credits"].as_double(), 0.0);
  EXPECT_EQ(stored["requesting_authority"], json::Value("Manager"));
  EXPECT_EQ(stored["purpose"], json::Value("Community Compute Grant"));
  EXPECT_EQ(stored["status"], json::Value("PENDING"));
  EXPECT_TRUE(stored["resolved_at"].is_null());
  EXPECT_EQ(audit_records().size(), audit_before);  // a request is not recorded

  Reply asked = post("/api/reserves/grant/request",
                     R"({"requester":"tolvex_manager","requested_credits":500,"purpose":"GPU hours"})");
  ASSERT_EQ(asked.status, 200);
  const std::string second = *asked.body.get_string("request_id");
  const double ops = balance(kOps), rewards = balance("reserve:community_rewards");

  // Approval accepts the id under "id" as well as "request_id". It moves the 500 from kOps to
  // community_rewards and marks the request APPROVED with a resolution time.
  Reply approved = post("/api/reserves/grant/approve", R"({"id":")" + second + "\"}");
  ASSERT_EQ(approved.status, 200) << approved.error();
  EXPECT_DOUBLE_EQ(balance(kOps), ops - 500);
  EXPECT_DOUBLE_EQ(balance("reserve:community_rewards"), rewards + 500);
  EXPECT_EQ(approved.body["reserves"][kOps].as_double(), ops - 500);
  bool seen = false;
  for (auto g : approved.body["grant_requests"].as_array())
    if (*g.get_string("request_id") == second) {
      seen = true;
      EXPECT_EQ(g["status"], json::Value("APPROVED"));
      EXPECT_TRUE(g["resolved_at"].is_string());
    }
  EXPECT_TRUE(seen);
  expect_audit("GRANT_REQUEST_APPROVED", "1orbwarden", R"({"request_id":")" + second + "\"}");

  // A second approval of the same request is refused and moves nothing, so a grant is paid at most
  // once.
  Reply again = post("/api/reserves/grant/approve", R"({"request_id":")" + second + "\"}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "Invariant violation: Grant request is not pending");
  EXPECT_DOUBLE_EQ(balance(kOps), ops - 500);

  Reply denied = post("/api/reserves/grant/deny", R"({"request_id":")" + first + "\"}");
  ASSERT_EQ(denied.status, 200) << denied.error();
  // Unlike approval, a denial's reply carries no reserves view.
  EXPECT_EQ(denied.body.find("reserves"), nullptr);
  expect_audit("GRANT_REQUEST_DENIED", "1orbwarden", R"({"request_id":")" + first + "\"}");
  EXPECT_EQ(post("/api/reserves/grant/deny", R"({"request_id":")" + first + "\"}").error(),
            "Invariant violation: Grant request is not pending");

  // A grant larger than the reserve is refused when approved.
  Reply huge = post("/api/reserves/grant/request", R"({"amount":1e7})");
  const std::string huge_id = *huge.body.get_string("request_id");
  Reply short_funds = post("/api/reserves/grant/approve", R"({"request_id":")" + huge_id + "\"}");
  EXPECT_EQ(short_funds.status, 400);
  EXPECT_TRUE(short_funds.error().starts_with(
      "Insufficient funds in account reserve:network_operations: requested 10000000, available"))
      << short_funds.error();

  const double treasury = balance("reserve:ai_treasury");
  // An empty loan body is accepted as a tranche of principal 0 named "AI Training Tranche".
  Reply loan0 = post("/api/reserves/loan/approve", "{}");
  ASSERT_EQ(loan0.status, 200) << loan0.error();
  Reply loan = post("/api/reserves/loan/approve", R"({"principal":250,"purpose":"Fine-tune"})");
  ASSERT_EQ(loan.status, 200) << loan.error();
  const std::string tranche = *loan.body.get_string("tranche_id");
  EXPECT_TRUE(tranche.starts_with("loan-"));
  // The tranche id is "loan-" followed by 32 characters.
  EXPECT_EQ(tranche.size(), 5u + 32u);
  auto tranches = loan.body["loan_tranches"].as_array();
  ASSERT_EQ(tranches.size(), 2u);
  // Tranches are listed newest first: index 0 is the 250 loan and index 1 is the empty one made
  // just before.
  EXPECT_EQ(tranches[0]["tranche_id"], json::Value(tranche));
  EXPECT_EQ(tranches[0]["borrower_account"], json::Value("reserve:ai_treasury"));
  EXPECT_EQ(tranches[0]["remaining_balance"].as_double(), 250.0);
  EXPECT_EQ(tranches[0]["status"], json::Value("ACTIVE"));
  EXPECT_EQ(tranches[1]["purpose"], json::Value("AI Training Tranche"));
  EXPECT_EQ(tranches[1]["principal"].as_double(), 0.0);
  EXPECT_EQ(loan.body["reserves"]["reserve:ai_treasury"].as_double(), treasury + 250);
  expect_audit("LOAN_TRANCHE_APPROVED", "1orbwarden", R"({"principal":250.0,"tranche_id":")" + tranche + "\"}");
}

TEST_F(ReserveRoutes, DormantSweepThresholdDays) {
  add_account("sleeper");
  // Before each case, sleeper is reset to 1000 credits and made active, idle for ten days and one
  // hour, because a sweep that takes it leaves nothing for the next case.
  auto make_dormant = [&] {
    state->ledger->with([](ledger::Ledger& l) {
      auto& a = l.state_for_tests().accounts.at("sleeper");
      a.balance = a.welcome_grant_balance = 1000.0;
      a.is_dormant = false;
      a.last_active_at = common::utc_now() - std::chrono::hours(24 * 10 + 1);
    });
  };
  struct Case {
    const char* body;
    std::int64_t days;  // 0: nothing swept (threshold above the ten idle days)
  } cases[] = {
      {"not json", 0},
      {"{}", 0},
      {R"({"threshold_days":0})", 1},
      {R"({"threshold_days":-5,"days":7})", 1},
      {R"({"threshold_days":2.5,"days":7})", 7},
      {R"({"threshold_days":"3","days":9})", 9},
      {R"({"threshold_days":10})", 10},
      {R"({"threshold_days":11})", 0},
  };
  for (const auto& c : cases) {
    make_dormant();
    const double ops = balance(kOps);
    Reply r = post("/api/reserves/dormant-sweep", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.error();
    const bool swept = c.days > 0;
    EXPECT_EQ(r.body["accounts_swept"], json::Value(swept ? 1u : 0u)) << c.body;
    EXPECT_EQ(r.body["total_reclaimed"].as_double(), swept ? 1000.0 : 0.0) << c.body;
    EXPECT_EQ(r.body["reserves"][kOps].as_double(), ops + (swept ? 1000.0 : 0.0)) << c.body;
    // The sweep writes an audit record even when it takes nothing, with zero counts.
    EXPECT_EQ(last_audit()["details"].dump(),
              swept ? R"({"accounts_swept":1,"total_reclaimed":1000.0})"
                    : R"({"accounts_swept":0,"total_reclaimed":0.0})");
    EXPECT_EQ(last_audit()["actor"], json::Value("CentralReserve"));
    if (swept) {
      auto txs = state->ledger->with([](ledger::Ledger& l) { return l.transactions(); });
      // The recycle transaction's tag carries the threshold actually used, for example
      // DORMANT_GRANT_RECYCLE_1_DAYS for the -5 case.
      EXPECT_EQ(txs.back().tag, "DORMANT_GRANT_RECYCLE_" + std::to_string(c.days) + "_DAYS") << c.body;
    }
  }
}

}  // namespace
}  // namespace tolvex::api
