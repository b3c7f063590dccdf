// A seed-mode node process on a temporary data directory: market listings
// traded and cancelled, a grant approved once, a loan disbursed; then the
// ledger file and the audit chain are checked.
#include <gtest/gtest.h>

#include <thread>

#include "audit/audit_log.hpp"
#include "common/json.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::integration {
namespace {

// Returns the string stored under `key`, or "" when the key is missing or not a string, so a
// missing field fails a later comparison instead of dereferencing null.
std::string text_of(const json::Value& v, std::string_view key) {
  const auto* s = v.get_string(key);
  return s ? *s : "";
}

TEST(MarketRoutesProcess, SeedTradesGrantsAndLoansWithAuditChain) {
  TempDir tmp;
  const auto data = tmp.path / "data";
  std::filesystem::create_directories(data);
  {
    // Two members with their welcome grants, written before the node starts.
    auto l = ledger::Ledger::open(data / "tolvex_ledger.db");
    // The ledger lives only inside this block, so it is destroyed before the node process opens
    // the same file.
    ASSERT_TRUE(l) << l.error().to_string();
    // Both members start with the welcome grant; the balance checks further down take it as 1000
    // each.
    ASSERT_TRUE(l->register_contributor("it-seller", true));
    ASSERT_TRUE(l->register_contributor("it-buyer", true));
  }
  const auto port = testing::closed_port();
  NodeProcess node({"--headless", "--seed", "--data-dir", data.string(), "--port", std::to_string(port)},
                   {{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}}, tmp.path / "stderr.txt");
  // Blocks on the node's output until the banner shows; the assertion below prints what was read
  // and the node's stderr if the banner never came.
  const std::string out = node.read_until("Remote Phone/LAN:");
  ASSERT_NE(out.find("Remote Phone/LAN:"), std::string::npos) << out << node.error_text();
  Reply reserves;
  // The banner alone does not guarantee the HTTP route answers yet, so this retries up to 50
  // times, 50 ms apart, for about 2.5 s in all.
  for (int i = 0; i < 50 && reserves.status != 200; ++i) {
    reserves = http_exchange(port, "GET", "/api/reserves", "");
    if (reserves.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(reserves.status, 200);
  // Baselines taken before any route runs, so the checks further down are deltas and do not depend
  // on the reserves the seed starts with.
  const double ops0 = reserves.body["reserves"]["reserve:network_operations"].as_double();
  const double rewards0 = reserves.body["reserves"]["reserve:community_rewards"].as_double();

  // Market: one listing traded, one cancelled.
  Reply sold = http_exchange(port, "POST", "/api/market/create",
                                R"({"seller":"it-seller","credits":100,"price_per_credit":0.25})");
  ASSERT_EQ(sold.status, 200) << sold.body.dump();
  Reply kept = http_exchange(port, "POST", "/api/market/create",
                                R"({"seller":"it-seller","credits":50,"price_per_credit":0.25})");
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  // If a create reply lacks an id this yields "", and the trade or cancel below then fails with a
  // non-200 status.
  const std::string sold_id = text_of(sold.body["listing"], "id");
  const std::string kept_id = text_of(kept.body["listing"], "id");
  Reply trade = http_exchange(port, "POST", "/api/market/trade",
                                 R"({"listing_id":")" + sold_id + R"(","buyer":"it-buyer","reference":"UTR-1"})");
  EXPECT_EQ(trade.status, 200) << trade.body.dump();
  Reply cancel = http_exchange(port, "POST", "/api/market/cancel",
                                  R"({"listing_id":")" + kept_id + R"(","seller":"it-seller"})");
  EXPECT_EQ(cancel.status, 200) << cancel.body.dump();
  Reply open = http_exchange(port, "GET", "/api/market/listings", "");
  // Both listings have left the open list: one filled, one withdrawn.
  EXPECT_EQ(open.body["listings"], json::Value(json::Array{}));

  // Grants: approved once, refused the second time.
  Reply asked = http_exchange(port, "POST", "/api/reserves/grant/request", R"({"amount":300})");
  ASSERT_EQ(asked.status, 200) << asked.body.dump();
  const std::string request_id = text_of(asked.body, "request_id");
  // The same body is sent twice, so the second approval targets the request that was just
  // approved.
  const std::string approve_body = R"({"request_id":")" + request_id + "\"}";
  EXPECT_EQ(http_exchange(port, "POST", "/api/reserves/grant/approve", approve_body).status, 200);
  Reply again = http_exchange(port, "POST", "/api/reserves/grant/approve", approve_body);
  EXPECT_EQ(again.status, 400);
  // The refusal is matched on its exact text, not just on the 400 status.
  EXPECT_EQ(text_of(again.body, "error"), "Invariant violation: Grant request is not pending");

  // A loan tranche to the AI treasury.
  Reply loan = http_exchange(port, "POST", "/api/reserves/loan/approve", R"({"principal":1200})");
  ASSERT_EQ(loan.status, 200) << loan.body.dump();
  EXPECT_EQ(loan.body["reserves"]["reserve:ai_treasury"].as_double(), 1200.0);

  reserves = http_exchange(port, "GET", "/api/reserves", "");
  // The market adds 1.0 to network_operations and the 300 grant moves from it to
  // community_rewards. The loan changes neither, so for a start of 5000 the expected value is 5000
  // + 1 - 300 = 4701.
  EXPECT_DOUBLE_EQ(reserves.body["reserves"]["reserve:network_operations"].as_double(), ops0 + 1.0 - 300.0);
  EXPECT_DOUBLE_EQ(reserves.body["reserves"]["reserve:community_rewards"].as_double(), rewards0 + 300.0);

  // The ledger file as the node left it (every change is saved before its reply).
  std::ifstream in(data / "tolvex_ledger.db");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Parses the file directly rather than going through Ledger::open, so this checks what is on
  // disk, not the node's memory.
  auto st = ledger::LedgerState::from_json(std::string_view(text));
  ASSERT_TRUE(st) << st.error().to_string();
  // 1000 - 101 = 899: the 100 traded credits and 1 more are gone, and the 50 escrowed for the
  // cancelled listing came back.
  EXPECT_DOUBLE_EQ(st->accounts.at("it-seller").balance, 1000.0 - 101.0);  // escrow kept, the other refunded
  // 1000 + the 100 credits bought = 1100.
  EXPECT_DOUBLE_EQ(st->accounts.at("it-buyer").balance, 1100.0);
  std::map<std::string, std::string> status;
  // Indexing the map by id below yields "" for a listing missing from the file, which fails its
  // check.
  for (const auto& l : st->market_listings) status[l.id] = l.status;
  EXPECT_EQ(status[sold_id], "COMPLETED");
  EXPECT_EQ(status[kept_id], "CANCELLED");
  ASSERT_EQ(st->loan_tranches.size(), 1u);
  // The only tranche's key must be the id the approve reply returned.
  EXPECT_EQ(st->loan_tranches.begin()->first, text_of(loan.body, "tranche_id"));

  // The audit lines, and the chain holds.
  std::vector<std::pair<std::string, std::string>> events;
  std::ifstream audit_in(data / "tolvex_audit.jsonl");
  std::size_t lines = 0;
  // `lines` counts every line read, to be compared with the verifier's record count.
  for (std::string line; std::getline(audit_in, line); ++lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    events.emplace_back(text_of(*v, "event_type"), text_of(*v, "actor"));
  }
  // The cancel, the grant request and the refused second approval write no audit line, so only
  // these five appear, in this order.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"MARKET_LISTING_CREATED", "it-seller"}, {"MARKET_LISTING_CREATED", "it-seller"},
      {"MARKET_TRADE_FILLED", "it-buyer"},     {"GRANT_REQUEST_APPROVED", "1orbwarden"},
      {"LOAN_TRANCHE_APPROVED", "1orbwarden"}};
  EXPECT_EQ(events, expected);
  auto verified = audit::verify_audit_log(data / "tolvex_audit.jsonl");
  ASSERT_TRUE(verified) << verified.error().to_string();
  // gtest builds the failure message only when the check fails, so `first_break` is dereferenced
  // only when it holds a value.
  EXPECT_FALSE(verified->first_break) << verified->first_break->message;
  // Equal counts show the verifier walked every line the loop read.
  EXPECT_EQ(verified->records, lines);
}

}  // namespace
}  // namespace tolvex::integration
