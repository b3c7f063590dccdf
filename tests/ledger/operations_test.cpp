/*
 * Tests the ledger's economic settings, grant requests, treasury loans, dormant-grant sweeps,
 * royalty settlement, history queries, market listings, network offers and feedback. Every test
 * starts from one fixture that opens a ledger over a FaultyFileSystem, registers two contributors
 * and gives one of them a balance. Tests change state through the Ledger API, or directly through
 * state_for_tests(), and then check the in-memory result. They also check what reaches disk by
 * reopening the file with Ledger::open or by reading its text. TestClock is fixed unless a test
 * advances it, so expected times are computed from TestClock::now.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/records.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::TestClock;
// Fed to the charge, split and offer-validity inputs to check how the ledger handles non-finite
// numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The operations reserve, which the dormant sweep credits with what it reclaims.
const std::string kOps = "reserve:network_operations";

class OperationsTest : public testing::LedgerFixture {
 protected:
  // Opening through a FaultyFileSystem lets tests count file replacements and force saves to fail.
  // Saving at the end makes the file match the state before each test starts, with ann holding
  // 1000.
  void SetUp() override {
    LedgerFixture::SetUp();
    faulty = std::make_shared<testing::FaultyFileSystem>();
    ledger.emplace(open_ledger(faulty));
    for (const char* id : {"ann", "ben"}) ASSERT_TRUE(ledger->register_contributor(id, false));
    ledger->state_for_tests().accounts.at("ann").balance = 1000;
    ASSERT_TRUE(ledger->save());
  }
  Ledger& l() { return *ledger; }
  std::shared_ptr<testing::FaultyFileSystem> faulty;
  // Held in an optional so a test can reset it and drop the ledger before editing its file by
  // hand.
  std::optional<Ledger> ledger;
};

TEST_F(OperationsTest, EconomicSettings) {
  // The charge is a fraction, so 0.01 is exactly the 1% ceiling and passes while 0.0100001 fails.
  // Negative and NaN inputs fail with the same ceiling message.
  const std::pair<double, bool> charges[] = {{0.01, true}, {0.0, true}, {0.0100001, false}, {-0.001, false},
                                             {kNaN, false}};
  for (auto [pct, ok] : charges) {
    auto r = l().set_compute_charge_pct(pct);
    EXPECT_EQ(r.has_value(), ok) << pct;
    if (!ok) {
      EXPECT_EQ(r.error().to_string(), "Invariant violation: Tolvex Compute Charge cannot exceed the 1.0% maximum ceiling");
    }
  }
  struct Split {
    double ops, dev;
    bool ok;
  };
  // The sums run as follows: 0.5+0.5 and 0.6+0.4005=1.0005 are accepted, while 0.6+0.3=0.9 is
  // refused. -0.1+1.1 sums to 1 but is still refused, and NaN or infinity in either share is
  // refused.
  const Split splits[] = {{0.5, 0.5, true}, {0.6, 0.4005, true}, {0.6, 0.3, false}, {-0.1, 1.1, false},
                          {kNaN, 0.5, false}, {0.5, std::numeric_limits<double>::infinity(), false}};
  for (const auto& s : splits) {
    auto r = l().set_revenue_split(s.ops, s.dev);
    EXPECT_EQ(r.has_value(), s.ok) << s.ops << "/" << s.dev;
    if (!s.ok) {
      EXPECT_EQ(r.error().to_string(),
                "Invariant violation: Network Operations Share and AI Development Share must sum to 100%");
    }
  }
  // The last accepted split stays in force, and the refused ones after it leave it unchanged.
  EXPECT_EQ(l().state().network_ops_share_pct, 0.6);
  EXPECT_EQ(l().state().ai_dev_share_pct, 0.4005);
  // Reopening the file yields the same state, so accepted settings are saved as they are made.
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), l().state());
}

TEST_F(OperationsTest, GrantRequestsAndLoans) {
  // New requests get a req- id and start PENDING.
  auto id = l().request_grant(250, "meetup", "tolvex_manager");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("req-"));
  EXPECT_EQ(l().list_grant_requests().at(0).status, "PENDING");
  ASSERT_TRUE(l().deny_grant_request(*id));
  const auto& denied = l().state().grant_requests.at(*id);
  EXPECT_EQ(denied.status, "DENIED");
  EXPECT_EQ(denied.resolved_at, TestClock::now);
  // Only a pending request can be resolved. An unknown request id reports the account-not-found
  // text.
  EXPECT_EQ(l().approve_grant_request(*id).error().to_string(), "Invariant violation: Grant request is not pending");
  EXPECT_EQ(l().deny_grant_request("req-x").error().to_string(), "Account not found: req-x");
  EXPECT_EQ(l().request_grant(-1, "p", "a").error().to_string(), "Invariant violation: Amount cannot be negative");

  // The third disbursement reuses loan-a, which replaces that tranche's purpose and remaining
  // balance instead of adding a third tranche.
  ASSERT_TRUE(l().disburse_treasury_loan("loan-a", "first", 1000));
  TestClock::advance(std::chrono::seconds(1));
  ASSERT_TRUE(l().disburse_treasury_loan("loan-b", "second", 10));
  TestClock::advance(std::chrono::seconds(1));
  ASSERT_TRUE(l().disburse_treasury_loan("loan-a", "again", 5));
  auto loans = l().list_loan_tranches();
  ASSERT_EQ(loans.size(), 2u);
  EXPECT_EQ(loans[0].tranche_id, "loan-a");
  EXPECT_EQ(loans[0].purpose, "again");
  EXPECT_EQ(loans[0].remaining_balance, 5.0);
  EXPECT_EQ(loans[0].status, "ACTIVE");
  // 1015 is the sum of the three disbursements (1000+10+5), so the treasury gains each one,
  // including the one that reused an id.
  EXPECT_EQ(l().reserve_balances().at("reserve:ai_treasury"), 1015.0);

  // With the account removed, reserve_balances still lists five reserves and reports 0.0 for the
  // missing one.
  l().state_for_tests().accounts.erase("reserve:ai_treasury");
  auto balances = l().reserve_balances();
  EXPECT_EQ(balances.size(), 5u);
  EXPECT_EQ(balances.at("reserve:ai_treasury"), 0.0);
}

TEST_F(OperationsTest, DormantSweep) {
  auto& s = l().state_for_tests();
  // Registers the id if it is absent, then sets its balance, welcome grant and last activity to
  // idle before the fixed clock.
  auto grant = [&](const char* id, double balance, double wgb, std::chrono::nanoseconds idle) {
    if (!s.accounts.contains(id)) {
      ASSERT_TRUE(l().register_contributor(id, false));
    }
    auto& a = s.accounts.at(id);
    a.balance = balance;
    a.welcome_grant_balance = wgb;
    a.last_active_at = TestClock::now - idle;
  };
  // ann is idle exactly 30 days, on the threshold, so she is swept. ben is one hour short and is
  // not. cat is idle 90 days but has a zero balance, so cat is neither swept nor marked dormant.
  grant("ann", 400, 1000, std::chrono::hours(24 * 30));
  grant("ben", 50, 50, std::chrono::hours(24 * 30) - std::chrono::hours(1));
  grant("cat", 0, 70, std::chrono::hours(24 * 90));
  s.accounts.at("reserve:ai_treasury").welcome_grant_balance = 10;  // reserves are never swept
  s.accounts.at("reserve:ai_treasury").balance = 10;
  ASSERT_TRUE(l().save());
  const double ops_before = s.accounts.at(kOps).balance;

  auto r = l().sweep_dormant_grants(30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->accounts_swept, 1u);
  // 400 is ann's whole balance. Her welcome grant drops by the same amount (1000 to 600), and the
  // operations reserve gains it.
  EXPECT_EQ(r->total_reclaimed, 400.0);
  const auto& ann = l().state().accounts.at("ann");
  EXPECT_EQ(ann.balance, 0.0);
  EXPECT_EQ(ann.welcome_grant_balance, 600.0);
  EXPECT_TRUE(ann.is_dormant);
  EXPECT_FALSE(l().state().accounts.at("cat").is_dormant);
  EXPECT_EQ(l().state().accounts.at(kOps).balance, ops_before + 400);

  // Nothing left to sweep: no save at all.
  const int saves = faulty->replaces;
  auto none = l().sweep_dormant_grants(30);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->accounts_swept, 0u);
  EXPECT_EQ(faulty->replaces, saves);

  // A threshold below 1 counts as 1 day.
  grant("ben", 50, 50, std::chrono::hours(25));
  ASSERT_TRUE(l().sweep_dormant_grants(-5));
  EXPECT_EQ(l().state().transactions.back().tag, "DORMANT_GRANT_RECYCLE_1_DAYS");
}

// A ledger file that holds times the clock cannot (written by another node:
// an offer expiring in 4052, an account idle and a mobile grant claimed
// before 1677) opens, and the operations that weigh those times against now
// treat them as what they are: far in the future or the past.
TEST_F(OperationsTest, TimesBeyondTheClockInTheFile) {
  auto& s = l().state_for_tests();
  auto& ann = s.accounts.at("ann");
  ann.balance = 40;
  ann.welcome_grant_balance = 40;
  // The three times, one second apart, are markers whose saved text the loop below finds and
  // overwrites. This one is ann's last activity, the next is the mobile grant, and the third is
  // the offer's expiry.
  ann.last_active_at = common::UtcTime(std::chrono::seconds(1'000'000'001));
  s.mobile_grants["+15550009"] = common::UtcTime(std::chrono::seconds(1'000'000'002));
  s.network_offers.push_back({"offer-far", "USER", "Far", 5, true, common::UtcTime(std::chrono::seconds(1'000'000'003)),
                              TestClock::now, "NONE", "ALL", {}});
  ASSERT_TRUE(l().save());
  // Dropping the ledger first keeps it from writing the file again after the hand edit.
  ledger.reset();
  std::string text = testing::read_text(db);
  // Turns ann's last activity into a far-past time, the mobile grant into a far-past time with a
  // non-UTC offset, and the offer's expiry into a far-future time.
  for (auto [from, to] : {std::pair{"2001-09-09T01:46:41Z", "1600-01-01T00:00:00Z"},
                          std::pair{"2001-09-09T01:46:42Z", "1000-06-30T12:00:00-11:00"},
                          std::pair{"2001-09-09T01:46:43Z", "4052-01-02T03:04:05Z"}}) {
    const auto pos = text.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    text.replace(pos, std::string_view(from).size(), to);
  }
  testing::write_text(db, text);

  auto reopened = Ledger::open(db, testing::test_options());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  // A default status means no cooldown, because the grant lies far in the past.
  EXPECT_EQ(reopened->mobile_cooldown_status("+15550009"), MobileCooldownStatus{});
  // The claim succeeds because the far-future expiry has not been reached.
  auto claimed = reopened->claim_network_offer("offer-far", "ben", "");
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  // Even a 100,000-day threshold sweeps ann, since her activity lies further back. The 40
  // reclaimed is her balance.
  auto swept = reopened->sweep_dormant_grants(100'000);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->accounts_swept, 1u);
  EXPECT_EQ(swept->total_reclaimed, 40.0);
  const std::string saved = testing::read_text(db);
  // The out-of-range times are saved clamped to the latest and earliest instants a signed 64-bit
  // nanosecond clock can hold.
  EXPECT_NE(saved.find(R"("expires_at": "2262-04-11T23:47:16.854775807Z")"), std::string::npos);
  EXPECT_NE(saved.find(R"("+15550009": "1677-09-21T00:12:43.145224192Z")"), std::string::npos);
}

TEST_F(OperationsTest, RoyaltyAndHistoryQueries) {
  l().state_for_tests().accounts.at("reserve:central").balance = 12.5;
  // Settlement returns the central reserve balance. A second call finds nothing, returns 0 and
  // appends no transaction.
  EXPECT_EQ(l().settle_daily_founder_royalty().value(), 12.5);
  const auto count = l().state().transactions.size();
  EXPECT_EQ(l().settle_daily_founder_royalty().value(), 0.0);
  EXPECT_EQ(l().state().transactions.size(), count);

  auto central = l().transactions_for_account("reserve:central");
  // Central's history starts with the genesis transaction.
  ASSERT_EQ(central.size(), 4u);
  EXPECT_EQ(central[0].tx_id, "tx-genesis-001");
  EXPECT_TRUE(l().transactions_for_account("nobody").empty());
  // The full list still has the earlier count, so the queries appended nothing.
  EXPECT_EQ(l().transactions().size(), count);

  // A settlement between one account and itself costs it the deductions.
  ASSERT_TRUE(l().settle_compute("ann", "ann", common::NetworkMode::tolvex_network(), 100));
  // The 100 debit and 100 credit cancel each other, so the drop from 1000 to 979 is the 21 of
  // deductions alone.
  EXPECT_EQ(l().state().accounts.at("ann").balance, 979.0);
  EXPECT_EQ(l().transactions_for_account("ann").size(), 2u);
}

TEST_F(OperationsTest, MarketLifecycle) {
  // total_usd is 100 credits at 0.5, which gives 50.
  auto sell = l().create_sell_listing("ann", 100, 0.5, "SELL", "ann@upi", std::nullopt);
  ASSERT_TRUE(sell);
  EXPECT_EQ(sell->total_usd, 50.0);
  EXPECT_EQ(sell->status, "OPEN");
  EXPECT_TRUE(sell->id.starts_with("mkt-"));
  // A BUY listing takes nothing from ben's zero balance, and the newest listing sits at the front
  // of the state.
  auto buy = l().create_sell_listing("ben", 5, 2, "BUY", std::nullopt, std::nullopt);
  ASSERT_TRUE(buy);
  EXPECT_EQ(l().state().accounts.at("ben").balance, 0.0);
  EXPECT_EQ(l().state().market_listings.front().id, buy->id);
  ASSERT_EQ(l().open_market_listings().size(), 2u);

  // Cancelling the BUY listing returns nothing because nothing was held. A second cancel fails
  // because the listing is no longer open.
  ASSERT_TRUE(l().cancel_market_listing(buy->id, "ben"));
  EXPECT_EQ(l().state().accounts.at("ben").balance, 0.0);
  EXPECT_EQ(l().cancel_market_listing(buy->id, "ben").error().to_string(), "Invariant violation: Listing not open");
  EXPECT_EQ(l().state().market_listings.front().status, "CANCELLED");

  // ben receives the 100 listed credits as ordinary balance, with none of it counted as welcome
  // grant.
  ASSERT_TRUE(l().buy_market_listing(sell->id, "ben", "P2P_CONFIRMED"));
  EXPECT_EQ(l().state().accounts.at("ben").balance, 100.0);
  EXPECT_EQ(l().state().accounts.at("ben").welcome_grant_balance, 0.0);
  EXPECT_EQ(l().buy_market_listing(sell->id, "ben", "x").error().to_string(),
            "Invariant violation: Market listing not found or not open");
  EXPECT_TRUE(l().open_market_listings().empty());
  // Cancelled and sold listings stay in the state. Only open_market_listings leaves them out.
  EXPECT_EQ(l().state().market_listings.size(), 2u);
}

TEST_F(OperationsTest, OffersAndFeedback) {
  // NODE is kept and "user" is upper-cased. The unrecognised "x" below becomes USER, its padded
  // title is trimmed, and its 0 hours is raised to one hour.
  ASSERT_TRUE(l().create_network_offer("NODE", "node bonus", 5, 24, "NONE", "ALL"));
  ASSERT_TRUE(l().create_network_offer("user", "old user", 5, 24, "NONE", "ALL"));
  auto offer = l().create_network_offer("x", "  Weekend bonus  ", 50, 0, "DAILY", "NEW");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->title, "Weekend bonus");
  EXPECT_EQ(offer->offer_kind, "USER");
  EXPECT_EQ(offer->expires_at, TestClock::now + std::chrono::hours(1));
  auto offers = l().offers_and_claim_logs().offers;
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_EQ(offers[0].id, offer->id);
  EXPECT_FALSE(offers[1].active);  // the older user offer is retired
  EXPECT_TRUE(offers[2].active);   // the node offer stays

  struct Validity {
    const char* kind;
    double hours;
    std::string expected_kind;
    std::int64_t expected_hours;
  };
  // Hours left until the clock's last representable nanosecond.
  const std::int64_t room =
      (std::numeric_limits<std::int64_t>::max() - TestClock::now.time_since_epoch().count()) / 3'600'000'000'000;
  // Kinds match regardless of case but are not trimmed, so "node " and "nodes" fall to USER. Hours
  // are truncated (24.9 to 24, room+0.5 to room), and negative or NaN hours become 1. A value past
  // a century is kept as given.
  const Validity validities[] = {{"Node", -3, "NODE", 1},
                                 {"node ", 24.9, "USER", 24},
                                 {"nodes", 36.7, "USER", 36},
                                 {"node", kNaN, "NODE", 1},
                                 {"node", 100.0 * 366 * 24 + 1, "NODE", 100 * 366 * 24 + 1},
                                 {"node", static_cast<double>(room) + 0.5, "NODE", room}};
  for (const auto& v : validities) {
    auto o = l().create_network_offer(v.kind, "t", 1, v.hours, "", "");
    ASSERT_TRUE(o) << v.hours;
    EXPECT_EQ(o->offer_kind, v.expected_kind);
    EXPECT_EQ(o->expires_at - o->created_at, std::chrono::hours(v.expected_hours)) << v.hours;
  }
  // The farthest expiry is written and read back exactly.
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state().network_offers, l().state().network_offers);
  // An expiry past the clock's range is refused, and no offer is retired or saved.
  const LedgerState before = l().state();
  const std::string before_file = testing::read_text(db);
  // room+1 passes the clock's last nanosecond, and 1e300 and infinity lie far beyond it.
  for (double hours : {static_cast<double>(room) + 1, 1e300, std::numeric_limits<double>::infinity()}) {
    auto refused = l().create_network_offer("node", "t", 1, hours, "", "");
    ASSERT_FALSE(refused) << hours;
    EXPECT_EQ(refused.error().to_string(), "Invariant violation: Offer validity is too long");
    EXPECT_EQ(l().state(), before);
    EXPECT_EQ(testing::read_text(db), before_file);
  }
  EXPECT_EQ(l().create_network_offer("user", "  ", 5, 1, "", "").error().to_string(),
            "Invariant violation: Offer title and positive credits are required");

  // A claim at exactly the expiry time is accepted; later ones find the offer expired.
  auto weekly = l().create_network_offer("user", "Weekly", 20, 2, "", "");
  TestClock::advance(std::chrono::hours(2));
  auto claim = l().claim_network_offer(weekly->id, "ann", " thanks ");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->credits, 20.0);
  // The claim comment is trimmed, and the newest claim log comes first.
  EXPECT_EQ(claim->claim_log.comment, "thanks");
  EXPECT_EQ(l().offers_and_claim_logs().claim_logs.front().id, claim->claim_log.id);
  TestClock::advance(std::chrono::seconds(1));
  // Refusing an expired claim also deactivates the offer and saves that, as the reopened file
  // shows. Later claims then get the not-active error instead.
  EXPECT_EQ(l().claim_network_offer(weekly->id, "ben", "").error().to_string(), "Invariant violation: Offer has expired");
  auto saved = Ledger::open(db, testing::test_options());
  EXPECT_FALSE(saved->state().network_offers.front().active);
  EXPECT_EQ(l().claim_network_offer(weekly->id, "ben", "").error().to_string(),
            "Invariant violation: Offer not found or no longer active");

  // A blank account id becomes "anonymous", category and message are trimmed, and the contact is
  // stored exactly as given.
  auto fb = l().submit_feedback("   ", " Bugs ", " hi ", " me@x ");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->account_id, "anonymous");
  EXPECT_EQ(fb->category, "Bugs");
  EXPECT_EQ(fb->message, "hi");
  EXPECT_EQ(fb->contact, " me@x ");
  // An empty category is accepted, and the newest feedback comes first.
  ASSERT_TRUE(l().submit_feedback("ann", "", "second", std::nullopt));
  EXPECT_EQ(l().feedback_entries().front().message, "second");
  EXPECT_EQ(l().submit_feedback("ann", "", "   ", std::nullopt).error().to_string(),
            "Invariant violation: Feedback message cannot be empty");
}

}  // namespace
}  // namespace tolvex::ledger
