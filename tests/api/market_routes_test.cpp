// Market and offer routes through the server's dispatch on an in-process seed.
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

// An in-process seed.
class MarketRoutes : public ::testing::Test, public ApiNode {
 protected:
  // Each test gets its own seed node through `ApiNode`.
  MarketRoutes() : ApiNode(/*is_seed=*/true) {}
  // Both accounts start at 1000, the figure every balance below is traced from.
  void SetUp() override {
    add_account("seller1");  // welcome grant: 1000
    add_account("buyer1");
  }
  // Returns the new listing's id, or an empty string when the reply has none; a non-200 status is
  // only recorded, so the test goes on.
  std::string create(const std::string& body) {
    Reply r = post("/api/market/create", body);
    EXPECT_EQ(r.status, 200) << r.error();
    const auto* id = r.body["listing"].get_string("id");
    return id ? *id : "";
  }
  // Ids are kept in the order the listings route returns them.
  std::vector<std::string> open_ids() {
    std::vector<std::string> ids;
    Reply r = call("GET", "/api/market/listings");
    for (const auto& l : r.body["listings"].as_array())
      ids.push_back(*l.get_string("id"));
    return ids;
  }
};

TEST_F(MarketRoutes, SellListingEscrowsTradesWithFeeAndCancelsWithRefund) {
  // Baseline for the reserve, so the one-credit fee can be checked as a difference.
  const double ops0 = balance("reserve:network_operations");
  Reply created = post("/api/market/create",
                       R"({"seller":"seller1","credits":100,"price_per_credit":0.5,"upi_id":"s@upi"})");
  ASSERT_EQ(created.status, 200) << created.error();
  json::Value listing = created.body["listing"];
  EXPECT_EQ(created.body["success"], json::Value(true));
  EXPECT_EQ(listing["seller"], json::Value("seller1"));
  // 100 credits at 0.5 each gives 50.0 USD.
  EXPECT_EQ(listing["total_usd"].as_double(), 50.0);
  EXPECT_EQ(listing["listing_type"], json::Value("SELL"));
  EXPECT_EQ(listing["upi_id"], json::Value("s@upi"));
  EXPECT_TRUE(listing["paypal_id"].is_null());
  EXPECT_EQ(listing["status"], json::Value("OPEN"));
  EXPECT_TRUE(listing.get_string("id")->starts_with("mkt-"));
  EXPECT_DOUBLE_EQ(balance("seller1"), 1000.0 - 101.0);  // 1% escrow on top

  auto audit = audit_records();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back()["event_type"], json::Value("MARKET_LISTING_CREATED"));
  EXPECT_EQ(audit.back()["actor"], json::Value("seller1"));
  // The audit record's details carry the full listing exactly as the route returned it.
  EXPECT_EQ(audit.back()["details"]["listing"], listing);

  // Escrows 10 credits plus 1%, i.e. 10.1.
  const std::string second = create(R"({"seller":"seller1","credits":10,"price_per_credit":1})");
  // Newest first, on any method.
  EXPECT_EQ(open_ids(), (std::vector<std::string>{second, *listing.get_string("id")}));
  // A POST whose body is not JSON still gets the listings: this route ignores both method and
  // body.
  EXPECT_EQ(post("/api/market/listings", "not json").body["listings"].as_array().size(), 2u);

  // The trade takes the alternative key names.
  Reply traded = post("/api/market/trade",
                      R"({"id":")" + *listing.get_string("id") + R"(","buyer":"buyer1","payment_reference":"UTR-7"})");
  ASSERT_EQ(traded.status, 200) << traded.error();
  EXPECT_EQ(traded.body["message"], json::Value("Trade verified and credits delivered!"));
  // The buyer receives the 100 credits (1000 + 100), and the 1-credit part of the escrow goes to
  // the network operations reserve as the fee.
  EXPECT_DOUBLE_EQ(balance("buyer1"), 1100.0);
  EXPECT_DOUBLE_EQ(balance("reserve:network_operations"), ops0 + 1.0);
  auto txs = state->ledger->with([](ledger::Ledger& l) { return l.transactions(); });
  // The payment reference is appended to the transaction tag.
  EXPECT_EQ(txs.back().tag, "TOLVEX_MARKET_TRADE_VERIFIED_REF_UTR-7");
  EXPECT_EQ(txs.back().from_account, "seller1");
  EXPECT_EQ(txs.back().to_account, "buyer1");
  audit = audit_records();
  EXPECT_EQ(audit.back()["event_type"], json::Value("MARKET_TRADE_FILLED"));
  EXPECT_EQ(audit.back()["actor"], json::Value("buyer1"));
  EXPECT_EQ(audit.back()["details"].dump(),
            R"({"listing_id":")" + *listing.get_string("id") + R"(","ref":"UTR-7"})");

  // Only the creator cancels; the escrow comes back and no record is written.
  const auto audit_count = audit_records().size();
  // buyer1 tries to cancel seller1's listing and is refused with a 400.
  Reply foreign = post("/api/market/cancel", R"({"listing_id":")" + second + R"(","seller":"buyer1"})");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.error(), "Invariant violation: Only the creator can cancel this listing");
  // Both escrows are still held: 1000 - 101 - 10.1 = 888.9.
  EXPECT_DOUBLE_EQ(balance("seller1"), 1000.0 - 101.0 - 10.1);
  Reply cancelled = post("/api/market/cancel", R"({"listing_id":")" + second + R"(","seller":"seller1"})");
  ASSERT_EQ(cancelled.status, 200) << cancelled.error();
  EXPECT_EQ(cancelled.body.dump(), R"({"message":"Listing cancelled","success":true})");
  // The refund includes the 1% part, so seller1 is back at 899.
  EXPECT_DOUBLE_EQ(balance("seller1"), 1000.0 - 101.0);
  EXPECT_EQ(audit_records().size(), audit_count);
  // The first listing was filled and the second cancelled, so none stays open.
  EXPECT_TRUE(open_ids().empty());
}

TEST_F(MarketRoutes, ListingTypeDecidesEscrowAndTrade) {
  // Escrow is counted in credits, not USD: 10 credits at price 2 hold 10 + 1% = 10.1, whatever the
  // price.
  struct Case {
    const char* fields;
    double escrow;
  } cases[] = {
      {R"("order_type":"SELL")", 10.1},
      {R"("listing_type":"SELL")", 10.1},
      {"", 10.1},  // default
      {R"("order_type":"sell")", 0.0},
      {R"("order_type":"BUY","listing_type":"SELL")", 0.0},  // the first key wins
      {R"("order_type":5,"listing_type":"BUY")", 0.0},      // a number counts as absent
  };
  for (const auto& c : cases) {
    const double before = balance("seller1");
    // An empty `fields` adds nothing; otherwise it is spliced in after a comma.
    std::string extra = *c.fields ? std::string(",") + c.fields : "";
    const std::string id = create(R"({"seller":"seller1","credits":10,"price_per_credit":2)" + extra + "}");
    // Compared with a tolerance, because 10.1 has no exact binary value.
    EXPECT_NEAR(before - balance("seller1"), c.escrow, 1e-9) << c.fields;
    // Every zero-escrow case, whether lowercase "sell", BUY, or a number in the first key, is
    // refused when traded.
    if (c.escrow == 0.0) {
      // A listing without escrow cannot be traded into credits.
      Reply t = post("/api/market/trade", R"({"listing_id":")" + id + R"(","buyer":"buyer1"})");
      EXPECT_EQ(t.status, 400);
      EXPECT_EQ(t.error(), "Invariant violation: Only SELL listings can be traded") << c.fields;
    }
  }
  // Without a reference the tag ends in the default one.
  const std::string id = create(R"({"seller":"seller1","credits":1,"price_per_credit":1})");
  ASSERT_EQ(post("/api/market/trade", R"({"listing_id":")" + id + R"(","buyer":"buyer1"})").status, 200);
  auto txs = state->ledger->with([](ledger::Ledger& l) { return l.transactions(); });
  EXPECT_EQ(txs.back().tag, "TOLVEX_MARKET_TRADE_VERIFIED_REF_P2P_CONFIRMED");
}

TEST_F(MarketRoutes, RefusalsLeaveLedgerAndAuditUnchanged) {
  // `open` stays open; `done` is filled at once, which gives buyer1 10 more credits (1010).
  const std::string open = create(R"({"seller":"seller1","credits":10,"price_per_credit":1})");
  const std::string done = create(R"({"seller":"seller1","credits":10,"price_per_credit":1})");
  ASSERT_EQ(post("/api/market/trade", R"({"listing_id":")" + done + R"(","buyer":"buyer1"})").status, 200);
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/api/market/create", "{not json", "Invalid JSON body"},
      {"/api/market/create", "", "Invalid JSON body"},
      {"/api/market/create", R"({"seller":"seller1","credits":"10","price_per_credit":1})",
       "Invariant violation: Credits and price must be greater than zero"},
      {"/api/market/create", R"({"seller":"seller1","credits":-5,"price_per_credit":1})",
       "Invariant violation: Credits and price must be greater than zero"},
      {"/api/market/create", R"({"seller":"seller1","credits":5})",
       "Invariant violation: Credits and price must be greater than zero"},
      {"/api/market/create", R"({"seller":"seller1","credits":1e308,"price_per_credit":10})",
       "Invariant violation: Amount must be a finite number"},
      {"/api/market/create", R"({"seller":"ghost","credits":5,"price_per_credit":1})", "Account not found: ghost"},
      {"/api/market/create", R"({"seller":7,"credits":5,"price_per_credit":1})", "Account not found: "},
      {"/api/market/create", R"([1,2,3])", "Invariant violation: Credits and price must be greater than zero"},
      {"/api/market/create", R"({"seller":"buyer1","credits":2000,"price_per_credit":1})",
       "Insufficient funds in account buyer1: requested 2020, available 1010"},  // 1000 + 10 bought
      {"/api/market/cancel", "nope", "Invalid JSON body"},
      {"/api/market/cancel", R"({"listing_id":")" + done + R"(","seller":"seller1"})",
       "Invariant violation: Listing not open"},
      {"/api/market/cancel", R"({"seller":"seller1"})", "Invariant violation: Listing not open"},
      {"/api/market/trade", "nope", "Invalid JSON body"},
      {"/api/market/trade", R"({"listing_id":")" + done + R"(","buyer":"buyer1"})",
       "Invariant violation: Market listing not found or not open"},
      {"/api/market/trade", R"({"listing_id":")" + open + R"(","buyer":"ghost"})", "Account not found: ghost"},
      {"/api/market/trade", R"({"listing_id":")" + open + R"(","buyer":["buyer1"]})", "Account not found: "},
  };
  // Snapshots of ledger state and audit length; none of the refusals may change either.
  const auto ledger_before = state->ledger->with([](ledger::Ledger& l) { return l.state(); });
  const auto audit_before = audit_records().size();
  for (const auto& c : cases) {
    Reply r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    // The whole body is compared, so a refusal carries exactly "error" and "success": false and
    // nothing else.
    EXPECT_EQ(r.body.dump(), json::Value(json::Object{{"error", c.error}, {"success", false}}).dump())
        << c.path << " " << c.body;
  }
  // A POST route asked with GET is not the route: the static files answer.
  Reply get = call("GET", "/api/market/create");
  EXPECT_EQ(get.status, 200);
  // The static answer is not JSON, so the body parses to null.
  EXPECT_TRUE(get.body.is_null());
  EXPECT_EQ(state->ledger->with([](ledger::Ledger& l) { return l.state(); }), ledger_before);
  EXPECT_EQ(audit_records().size(), audit_before);
}

TEST_F(MarketRoutes, OfferValidityAndOneActiveOfferPerKind) {
  struct Case {
    const char* fields;
    std::int64_t hours;
  } cases[] = {
      {R"("expires_in_days":2)", 48},
      {"", 168},
      {R"("valid_hours":0.5)", 1},
      {R"("valid_hours":-3)", 1},
      {R"("valid_hours":30,"expires_in_days":2)", 30},
      {R"("valid_hours":"30")", 168},
      {R"("valid_hours":1000000)", 1000000},  // 114 years: honoured in full
  };
  for (const auto& c : cases) {
    std::string extra = *c.fields ? std::string(",") + c.fields : "";
    Reply r = post("/api/offers/create", R"({"title":"Promo","credits":5)" + extra + "}");
    ASSERT_EQ(r.status, 200) << r.error();
    // The validity is measured as the whole hours between the offer's RFC 3339 creation and expiry
    // stamps.
    auto created = common::parse_rfc3339(*r.body["offer"].get_string("created_at"));
    auto expires = common::parse_rfc3339(*r.body["offer"].get_string("expires_at"));
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(*expires - *created).count(), c.hours) << c.fields;
  }

  // An expiry the ledger's clock cannot hold is refused; no offer is retired.
  const auto offers_before = state->ledger->with([](ledger::Ledger& l) { return l.state().network_offers; });
  // 1e300 hours is beyond what the ledger's clock can represent, so the offer is refused; the
  // offer list is compared to show no earlier offer was deactivated.
  Reply too_long = post("/api/offers/create", R"({"title":"Forever","credits":5,"valid_hours":1e300})");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.error(), "Invariant violation: Offer validity is too long");
  EXPECT_EQ(state->ledger->with([](ledger::Ledger& l) { return l.state().network_offers; }), offers_before);

  Reply node_offer = post(
      "/api/offers/create",
      R"({"category":"node","title":"  Uptime  ","reward":3,"condition":"DAILY","target_nodes":"GPU"})");
  ASSERT_EQ(node_offer.status, 200) << node_offer.error();
  json::Value offer = node_offer.body["offer"];
  EXPECT_EQ(offer["offer_kind"], json::Value("NODE"));
  EXPECT_EQ(offer["title"], json::Value("Uptime"));
  EXPECT_EQ(offer["repeat_interval"], json::Value("DAILY"));
  EXPECT_EQ(offer["target_filter"], json::Value("GPU"));
  EXPECT_EQ(offer["claimed_by"], json::Value(json::Array{}));
  auto audit = audit_records();
  EXPECT_EQ(audit.back()["event_type"], json::Value("OFFER_CREATED"));
  // The request names no actor, yet the record carries this fixed one.
  EXPECT_EQ(audit.back()["actor"], json::Value("1orbwarden"));
  // Credits are written as a double (3.0) in the audit details.
  EXPECT_EQ(audit.back()["details"].dump(), R"({"credits":3.0,"offer_id":")" + *offer.get_string("id") + "\"}");

  ASSERT_EQ(post("/api/offers/create", R"({"title":"Later","credits":1})").status, 200);
  Reply all = call("GET", "/api/offers");
  // Of the nine offers (seven from the loop, the node offer and "Later"), only the newest of each
  // kind is still active.
  std::size_t active_user = 0, active_node = 0;
  for (const auto& o : all.body["offers"].as_array()) {
    if (!o.get_bool("active").value_or(false)) continue;
    (*o.get_string("offer_kind") == "NODE" ? active_node : active_user)++;
  }
  EXPECT_EQ(active_user, 1u);
  EXPECT_EQ(active_node, 1u);
  EXPECT_EQ(all.body["offers"].as_array().size(), 9u);
  // Nothing has been claimed yet, so the claim log is empty.
  EXPECT_TRUE(all.body["claim_logs"].as_array().empty());
}

TEST_F(MarketRoutes, OfferClaimOncePerUserAndRefusals) {
  Reply created = post("/api/offers/create", R"({"offer_kind":"USER","title":"Spring bonus","credits":25})");
  ASSERT_EQ(created.status, 200);
  const std::string offer_id = *created.body["offer"].get_string("id");
  const double ops0 = balance("reserve:network_operations");

  // Uses the alternative keys "id" and "account_id"; a blank comment is replaced by "Accepted
  // offer".
  Reply claimed = post("/api/offers/claim", R"({"id":")" + offer_id + R"(","account_id":"buyer1","comment":"  "})");
  ASSERT_EQ(claimed.status, 200) << claimed.error();
  EXPECT_EQ(claimed.body["reward"].as_double(), 25.0);
  EXPECT_EQ(claimed.body["claim_log"]["comment"], json::Value("Accepted offer"));
  EXPECT_EQ(claimed.body["claim_log"]["offer_title"], json::Value("Spring bonus"));
  json::Value account = claimed.body["account"];
  // The returned account leaves out the password hash but includes every listed profile field.
  EXPECT_EQ(account.find("password_hash"), nullptr);
  for (const char* key : {"account_id", "balance", "welcome_grant_balance", "is_dormant", "last_active_at", "email",
                          "first_name", "last_name", "mobile", "role", "upi_id", "paypal_id"})
    EXPECT_NE(account.find(key), nullptr) << key;
  EXPECT_EQ(account["balance"].as_double(), 1025.0);
  // The 25-credit reward raises both the balance and the welcome grant balance, from 1000 to 1025.
  EXPECT_EQ(account["welcome_grant_balance"].as_double(), 1025.0);
  // The reward is paid out of the network operations reserve.
  EXPECT_DOUBLE_EQ(balance("reserve:network_operations"), ops0 - 25.0);
  auto audit = audit_records();
  EXPECT_EQ(audit.back()["event_type"], json::Value("OFFER_CLAIMED"));
  EXPECT_EQ(audit.back()["actor"], json::Value("buyer1"));
  EXPECT_EQ(audit.back()["details"].dump(), R"({"offer_id":")" + offer_id + R"(","reward":25.0})");

  // A 1e9-credit offer can be created; funds are only checked when it is claimed.
  Reply big = post("/api/offers/create", R"({"category":"NODE","title":"Too big","credits":1e9})");
  ASSERT_EQ(big.status, 200);
  const std::string big_id = *big.body["offer"].get_string("id");
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/api/offers/claim", R"({"offer_id":")" + offer_id + R"(","user_id":"BUYER1"})",
       "Invariant violation: You have already claimed this offer"},
      {"/api/offers/claim", R"({"offer_id":")" + offer_id + R"(","user_id":"ghost"})", "Account not found: ghost"},
      {"/api/offers/claim", R"({"offer_id":")" + offer_id + R"(","user_id":"tolvex_manager"})",
       "Invariant violation: Authority accounts are not eligible to claim network offers"},
      {"/api/offers/claim", R"({"offer_id":")" + offer_id + R"(","user_id":"1orbwarden"})",
       "Invariant violation: Authority accounts are not eligible to claim network offers"},
      {"/api/offers/claim", R"({"offer_id":")" + big_id + R"(","user_id":"seller1"})",
       "Insufficient funds in account reserve:network_operations: requested 1000000000, available 84975"},
      {"/api/offers/claim", R"({"offer_id":"offer-none","user_id":"seller1"})",
       "Invariant violation: Offer not found or no longer active"},
      {"/api/offers/claim", "[", "Invalid JSON body"},
      {"/api/offers/create", "{", "Invalid JSON body"},
      {"/api/offers/create", R"({"title":"   ","credits":5})",
       "Invariant violation: Offer title and positive credits are required"},
      {"/api/offers/create", R"({"title":"Free","credits":-5})",
       "Invariant violation: Offer title and positive credits are required"},
      {"/api/offers/create", R"({"title":"Free","credits":"5"})",
       "Invariant violation: Offer title and positive credits are required"},
  };
  // 85000 at genesis minus the 25 claimed gives 84975.
  ASSERT_DOUBLE_EQ(balance("reserve:network_operations"), 84975.0);  // the genesis floor less the claim
  const auto ledger_before = state->ledger->with([](ledger::Ledger& l) { return l.state(); });
  const auto audit_before = audit_records().size();
  for (const auto& c : cases) {
    Reply r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(state->ledger->with([](ledger::Ledger& l) { return l.state(); }), ledger_before);
  EXPECT_EQ(audit_records().size(), audit_before);
}

// On an ordinary node a reachable seed answers the ledger-changing POST; the
// node passes the answer through and records nothing itself.
class OrdinaryNodeMarket : public ::testing::Test, public ApiNode {};

TEST_F(OrdinaryNodeMarket, PassesTheSeedAnswerThrough) {
  // The fake seed answers the first request with a success body and every later one with a
  // failure, so a pass-through of the first answer shows up as "seed says yes".
  tolvex::testing::FakeHttpPeer seed(runner.io(), [](std::size_t index, const std::string&) -> std::string {
    std::string body = index == 0 ? R"({"message":"seed says yes","success":true})" : R"({"success":false})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  });
  // The seed client is pointed at the fake peer after the node is built, replacing its seed host
  // and ports.
  ctx->seed.client.host = "127.0.0.1";
  ctx->seed.client.ports = {seed.port()};
  const auto audit_before = audit_records().size();
  // The listing and buyer exist only as names in the request; the node checks neither and simply
  // forwards it.
  Reply r = post("/api/market/trade", R"({"listing_id":"mkt-x","buyer":"buyer1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.dump(), R"({"message":"seed says yes","success":true})");
  // The local audit log stays the same length: only the seed's answer comes back.
  EXPECT_EQ(audit_records().size(), audit_before);
  ASSERT_FALSE(seed.requests().empty());
  // The forwarded request keeps the same method and path.
  EXPECT_TRUE(seed.requests()[0].starts_with("POST /api/market/trade HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace tolvex::api
