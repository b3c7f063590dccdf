// The ledger routes through the server's dispatch, on an in-process node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "audit/audit_log.hpp"
#include "common/time.hpp"
#include "node/settings_files.hpp"
#include "server/response.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;

// A non-loopback caller. With this peer, the ordinary node's balance test shows that the operator
// account is left unset.
constexpr char kRemote[] = "10.0.0.5";  // the caller unless a test names one

class LedgerRoutes : public ::testing::Test {
 protected:
  // reserve_before is read after funding because the network reserve may already hold credits.
  // Tests compare against it rather than against zero.
  void SetUp() override {
    node.fund("alice", 1000.0);
    node.fund("bob", 0.0);
    reserve_before = node.balance("reserve:network_operations");
  }
  ApiNode node{true, {}, kRemote};
  double reserve_before = 0.0;
};

// A transfer of 100 costs alice 100.5 (1000 - 100.5 = 899.5). Bob gets 100, and the 0.5 fee goes
// to reserve:network_operations.
TEST_F(LedgerRoutes, TransferMovesCreditsChargesFeeAndAudits) {
  auto r = node.post("/api/ledger/transfer", R"({"from":"alice","to":"bob","amount":100})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.dump(), R"({"message":"Transfer successful","success":true})");
  EXPECT_DOUBLE_EQ(node.balance("alice"), 899.5);
  EXPECT_DOUBLE_EQ(node.balance("bob"), 100.0);
  EXPECT_DOUBLE_EQ(node.balance("reserve:network_operations"), reserve_before + 0.5);

  // Fallback keys; a number under the first key counts as absent.
  r = node.post("/api/ledger/transfer", R"({"from":7,"from_user":"bob","to_user":"alice","amount":10.5})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_DOUBLE_EQ(node.balance("bob"), 100.0 - 10.5 * 1.005);

  auto lines = node.audit_records();
  ASSERT_GE(lines.size(), 2u);
  // The last two audit records are the two transfers, in order: alice's first, then bob's.
  const auto& first = lines[lines.size() - 2];
  EXPECT_EQ(*first.get_string("event_type"), "P2P_CREDIT_TRANSFER");
  EXPECT_EQ(*first.get_string("actor"), "alice");
  EXPECT_EQ(first.find("details")->dump(), R"({"amount":100.0,"to":"bob"})");
  EXPECT_EQ(*lines.back().get_string("actor"), "bob");

  auto txs = node.call("GET", "/api/ledger/transactions?account=bob");
  ASSERT_EQ(txs.status, 200);
  const auto& list = txs.body.find("transactions")->as_array();
  // Bob has two transactions, alice's transfer in and his own out, listed in that order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0].get_string("tag"), "P2P_USER_CREDIT_TRANSFER");
  EXPECT_EQ(*list[0].get_string("from_account"), "alice");
  EXPECT_TRUE(list[0].get_string("tx_id")->starts_with("tx-transfer-"));
  EXPECT_EQ(node.call("GET", "/api/ledger/transactions?account=nobody").body.dump(),
            R"({"success":true,"transactions":[]})");
  auto all = node.call("GET", "/api/ledger/transactions").body.find("transactions")->as_array().size();
  EXPECT_GT(all, 2u);  // genesis transactions too
}

// Each refusal is a 400 with its message, and none of them changes a balance, the reserve or the
// audit log. An amount given as the string "10" counts as missing. 1e999 fails in the JSON reader
// itself. A missing "from" leaves an empty account id. An amount of 1000 plus the 0.5% fee needs
// 1005.
TEST_F(LedgerRoutes, RefusedTransfersChangeNothing) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "Invalid JSON body"},
      {"from=alice&to=bob", "Invalid JSON body"},
      {R"({"from":"alice","to":"bob"})", "Invariant violation: Transfer amount must be greater than zero"},
      {R"({"from":"alice","to":"bob","amount":"10"})",
       "Invariant violation: Transfer amount must be greater than zero"},
      {R"({"from":"alice","to":"bob","amount":-5})", "Invariant violation: Transfer amount must be greater than zero"},
      // Out of range for a double: not a number the reader accepts.
      {R"({"from":"alice","to":"bob","amount":1e999})", "Invalid JSON body"},
      {R"({"from":"alice","to":"alice","amount":5})", "Invariant violation: Cannot transfer credits to self"},
      {R"({"from":"alice","to":"carol","amount":5})", "Account not found: carol"},
      {R"({"from":"carol","to":"bob","amount":5})", "Account not found: carol"},
      {R"({"to":"bob","amount":5})", "Account not found: "},
      {R"({"from":"alice","to":"bob","amount":1000})",
       "Insufficient funds in account alice: requested 1005, available 1000"},
      {R"({"from":"alice","to":"1orbwarden","amount":5})",
       "Invariant violation: Sovereign authority accounts cannot hold credits"},
  };
  const auto audit_before = node.audit_records().size();
  for (const auto& c : cases) {
    auto r = node.post("/api/ledger/transfer", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    EXPECT_EQ(r.body.find("success")->as_bool(), false);
  }
  EXPECT_DOUBLE_EQ(node.balance("alice"), 1000.0);
  EXPECT_DOUBLE_EQ(node.balance("bob"), 0.0);
  EXPECT_DOUBLE_EQ(node.balance("reserve:network_operations"), reserve_before);
  EXPECT_EQ(node.audit_records().size(), audit_before);
}

TEST_F(LedgerRoutes, DonationTargetsAndRefusals) {
  const double rewards = node.balance("reserve:community_rewards");
  // "reward_reserve" credits reserve:community_rewards. The audit details name the reserve
  // account, not the key that was sent.
  auto r = node.post("/api/ledger/donate", R"({"from_user":"alice","target":"reward_reserve","amount":10})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.dump(), R"({"message":"Donation successful","success":true})");
  EXPECT_DOUBLE_EQ(node.balance("reserve:community_rewards"), rewards + 10.0);
  auto last = node.audit_records().back();
  EXPECT_EQ(*last.get_string("event_type"), "VOLUNTARY_DONATION");
  EXPECT_EQ(last.find("details")->dump(), R"({"amount":10.0,"target":"reserve:community_rewards"})");

  // The fallback keys "from" and "target_reserve" work too. Donations carry no fee: 1000 - 10 - 5
  // = 985.
  r = node.post("/api/ledger/donate", R"({"from":"alice","target_reserve":"network_reserve","amount":5})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_DOUBLE_EQ(node.balance("reserve:network_operations"), reserve_before + 5.0);
  EXPECT_DOUBLE_EQ(node.balance("alice"), 985.0);

  // Targets are matched by case ("Reward_Reserve" is refused), and a missing target gets the same
  // refusal. Bob's error shows that 1 is requested for a donation of 1, with no fee added.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"[", "Invalid JSON body"},
      {R"({"from":"alice","target":"Reward_Reserve","amount":5})",
       "Invariant violation: Donations can only be made to AI Treasury, Network Reserve, or Reward Reserve"},
      {R"({"from":"alice","amount":5})",
       "Invariant violation: Donations can only be made to AI Treasury, Network Reserve, or Reward Reserve"},
      {R"({"from":"alice","target":"ai_treasury","amount":0})",
       "Invariant violation: Donation amount must be greater than zero"},
      {R"({"from":"carol","target":"ai_treasury","amount":1})", "Account not found: carol"},
      {R"({"from":"bob","target":"ai_treasury","amount":1})",
       "Insufficient funds in account bob: requested 1, available 0"},
  };
  for (const auto& c : cases) {
    auto e = node.post("/api/ledger/donate", c.body);
    EXPECT_EQ(e.status, 400) << c.body;
    EXPECT_EQ(e.error(), c.error) << c.body;
  }
  EXPECT_DOUBLE_EQ(node.balance("alice"), 985.0);
}

TEST_F(LedgerRoutes, BalanceReplies) {
  // The third argument, 150, shows up as welcome_grant_balance beside a balance of 100. Keys in
  // the reply are in byte order.
  node.fund("alice", 100.0, 150.0);
  auto r = node.call("GET", "/api/ledger/balance?account=alice");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.dump(), R"({"account_id":"alice","balance":100.0,"role":"Contributor","success":true,)"
                           R"("transferable_balance":0.0,"welcome_grant_balance":150.0})");
  r = node.call("GET", "/api/ledger/balance");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Query param 'account' required");
  // An empty account parameter is looked up and not found (404), and the POST method is answered
  // the same as a GET.
  r = node.call("POST", "/api/ledger/balance?account=");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "Account not found");
  // The seed's operator account is never touched.
  node.call("GET", "/api/ledger/balance?account=alice", "", "127.0.0.1");
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
}

// On an ordinary node, only a loopback caller whose Origin is the localhost dashboard sets the
// operator. The reply is a 404 either way. The setting case runs last, since each check reads the
// operator after its own call and an earlier "bob" would stay.
TEST(LedgerRoutesOrdinary, BalanceSetsOperatorOnlyForTheLocalDashboard) {
  ApiNode node{false, {}, kRemote};
  struct Case {
    const char* peer;
    const char* headers;
    std::optional<std::string> operator_after;
  } cases[] = {
      {"10.0.0.5", "", std::nullopt},
      {"127.0.0.1", "Origin: http://evil.example", std::nullopt},
      {"127.0.0.1", "Sec-Fetch-Site: cross-site", std::nullopt},
      {"127.0.0.1", "Origin: http://localhost:4040", "bob"},
  };
  for (const auto& c : cases) {
    auto r = node.call("GET", "/api/ledger/balance?account=bob", "", c.peer, c.headers);
    EXPECT_EQ(r.status, 404) << c.peer << c.headers;  // bob is unknown here
    EXPECT_EQ(node::get_operator_account(*node.state), c.operator_after) << c.peer << c.headers;
  }
}

TEST(LedgerRoutesOrdinary, WithoutASeedTheTransferRunsLocally) {
  ApiNode node{false, {}, kRemote};
  node.fund("amara", 50.0);
  node.fund("bruno", 0.0);
  // Without a seed, the local ledger charges the same fee: 50 - 20 * 1.005 = 29.9.
  auto r = node.post("/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":20})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_DOUBLE_EQ(node.balance("amara"), 29.9);
  EXPECT_DOUBLE_EQ(node.balance("bruno"), 20.0);
}

// Runs on a seed node and an ordinary one, with GET and POST, and with a body that is not JSON,
// which sync ignores. The password hash comes back null, no "v1$" text is in the raw reply, and
// each OTP code_hash is the empty string.
TEST(LedgerSync, BlanksCredentialsOnEveryNode) {
  for (bool seed : {true, false}) {
    ApiNode node{seed, {}, kRemote};
    ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"dave","password":"pw"})").status, 200);
    node.state->ledger->with([](ledger::Ledger& l) { ASSERT_TRUE(l.create_otp_challenge("d@x.example", "login")); });
    for (const char* method : {"GET", "POST"}) {
      auto r = node.call(method, "/api/ledger/sync", "{not json");
      ASSERT_EQ(r.status, 200) << method;
      EXPECT_TRUE(r.body.find("success")->as_bool());
      EXPECT_TRUE(r.body.get_string("timestamp"));
      const auto* st = r.body.find("ledger_state");
      ASSERT_TRUE(st && st->is_object());
      EXPECT_TRUE(st->find("accounts")->find("dave")->find("password_hash")->is_null());
      EXPECT_EQ(r.raw.find("v1$"), std::string::npos);
      auto otp = st->find("otp_challenges")->dump();
      EXPECT_NE(otp.find(R"("code_hash":"")"), std::string::npos) << otp;
    }
  }
}

// The reply, head and body, is byte for byte the one ok() gives for
// {"ledger_state": state_to_value(), "timestamp": now}: keys in byte order at
// every level, the number texts of the value form, credentials blanked; also
// for later versions, whose texts are written into the memory of earlier ones.
TEST(LedgerSync, ReplyIsTheValueFormByteForByte) {
  ApiNode node{true, {}, kRemote};
  // With the clock fixed, the timestamp in the reply and the one in expected are the same text.
  // RestoreClock clears the clock at scope exit, which also runs when an ASSERT returns early.
  const common::UtcTime now = common::UtcTime(std::chrono::milliseconds(1'780'000'000'250));
  common::set_clock_for_tests([now] { return now; });
  struct RestoreClock {
    ~RestoreClock() { common::set_clock_for_tests({}); }
  } restore;
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"dave","password":"pw","email":"d@x.example"})").status,
            200);
  node.fund("\xc3\xa9mile \"q\"", 1e21, 0.1);
  node.fund("Zed", 2.5e-7);
  ASSERT_EQ(node.post("/api/ledger/transfer", R"({"from":"\u00e9mile \"q\"","to":"Zed","amount":12.5})").status, 200);
  node.state->ledger->with([](ledger::Ledger& l) { ASSERT_TRUE(l.create_otp_challenge("d@x.example", "login")); });
  node.state->ledger->with([](ledger::Ledger& l) { ASSERT_TRUE(l.create_otp_challenge("d@x.example", "login")); });

  // Version 0 is the first state. Each later pass first applies a 0.5 transfer, so the reply is
  // compared again after the ledger has changed.
  for (int version = 0; version < 4; ++version) {
    if (version > 0) {
      ASSERT_EQ(node.post("/api/ledger/transfer", R"({"from":"\u00e9mile \"q\"","to":"Zed","amount":0.5})").status,
                200);
    }
    for (const char* method : {"GET", "POST"}) {
      auto r = node.call(method, "/api/ledger/sync");
      json::Value expected = json::Value::object();
      // expected is rebuilt from the ledger's own value form after the call, with the same fixed
      // time, and rendered through json_response and reply_bytes.
      expected["ledger_state"] = node.state->ledger->with([](ledger::Ledger& l) { return l.state_to_value(); });
      expected["timestamp"] = common::rfc3339(now);
      expected["success"] = true;
      EXPECT_EQ(r.raw, server::reply_bytes(server::json_response(200, expected))) << method << " " << version;
    }
  }
}

// Every reply is one version of the ledger, and the latest: while transfers
// are applied in memory on another thread (their saves left to the saver),
// each reply's balances agree with its own list of transactions, and a reply
// after the last transfer shows them all. Many blocks lie between the
// accounts and the transactions in the text, so that a transfer would land
// between the two were the text not written from one copy of the ledger.
TEST(LedgerSync, EachReplyIsOneVersionOfTheLedger) {
  ApiNode node{true, {}, kRemote};
  node.fund("alice", 1000.0);
  node.fund("bob", 0.0);
  node.state->ledger->with([](ledger::Ledger& l) {
    auto& blocks = l.state_for_tests().blocks;
    // 20000 filler blocks make the text between the accounts and the transactions long.
    for (std::uint64_t k = 0; k < 20000; ++k) blocks.push_back({k, "prev", "hash", "root", {}});
  });
  constexpr int kTransfers = 300;
  // n counts the transfers in one reply. Bob must hold exactly n (a sum of whole numbers), and
  // alice 1000 - 1.005n within 1e-6, since the fees add rounding. At n = 300, alice holds 698.5.
  auto check = [&](const json::Value& state) {
    int n = 0;
    for (const auto& tx : state.find("transactions")->as_array())
      n += *tx.get_string("tag") == "P2P_USER_CREDIT_TRANSFER";
    const auto* accounts = state.find("accounts");
    EXPECT_EQ(*accounts->find("bob")->get_number("balance"), n * 1.0);
    EXPECT_NEAR(*accounts->find("alice")->get_number("balance"), 1000.0 - n * 1.005, 1e-6) << n;
    return n;
  };
  std::atomic<int> refused{0};
  std::thread mover([&] {
    for (int k = 0; k < kTransfers; ++k) {
      // change applies each transfer in memory and ignores its result callback. Alice's 1000
      // covers all 300 transfers (301.5 with fees), so refused should stay 0.
      node.state->ledger->change([&](ledger::Ledger& l) { refused += !l.transfer("alice", "bob", 1.0); },
                                 [](ledger::Ledger::Result) {});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // spread over many replies
    }
  });
  // The loop reads until one reply shows all 300 transfers. n must never drop below the last
  // reply's count.
  for (int seen = 0; seen < kTransfers;) {
    auto r = node.call("GET", "/api/ledger/sync");
    ASSERT_EQ(r.status, 200);
    const int n = check(*r.body.find("ledger_state"));
    ASSERT_GE(n, seen);  // never an older version than a reply before it
    seen = n;
  }
  mover.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(check(*node.call("GET", "/api/ledger/sync").body.find("ledger_state")), kTransfers);
}

}  // namespace
}  // namespace tolvex::api
