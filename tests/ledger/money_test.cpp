/*
 * Checks, row by row, how each money-moving operation changes balances, welcome-grant
 * (non-saleable) balances, total supply, transaction history, the journal and the ledger file. It
 * also checks that a failing save rolls all of it back. money_cases builds a table of MoneyCase
 * rows, each with a state setup, an operation, and either the expected error or the expected
 * deltas and transactions. ConservationTable runs every row in a fresh directory with ann at 100.5
 * and ben at 50, of which 30 is non-saleable. FailedSaveLeavesMemoryAsBefore reruns only the
 * succeeding rows with a file system whose replace step fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "common/json_codec.hpp"
#include "common/records.hpp"
#include "test_support.hpp"

// The case table leaves out the members a case does not need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvex::ledger {
namespace {

using common::NetworkMode;
using testing::TestClock;

// Non-finite amounts that a transfer must refuse before it looks up any account.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Reserve and authority ids named by the table; the capitalised reserve id in one donation row is
// written inline to show that the reserve match is exact.
const std::string kOps = "reserve:network_operations";
const std::string kCentral = "reserve:central";
const std::string kTreasury = "reserve:ai_treasury";
const std::string kRewards = "reserve:community_rewards";
const std::string kFounder = "account:founder_sovereign";

// Keeps only the error, so operations that return a record fit MoneyCase::op.
template <class T>
Ledger::Result drop(const std::expected<T, LedgerError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Credits in circulation: every balance plus the escrow held by open sell listings.
double supply(const LedgerState& s) {
  // Counting balances alone would show escrow as destroyed: a sell listing of 100 takes 101 from
  // ann. So each open SELL listing adds back its credits times 1.01, which keeps the sell-listing
  // row's supply change at zero. A status that is not exactly OPEN is not counted.
  double total = 0;
  for (const auto& [id, a] : s.accounts) total += a.balance;
  for (const auto& l : s.market_listings)
    if (l.status == "OPEN" && l.listing_type == "SELL") total += l.credits * 1.01;
  return total;
}

// One expected transaction: the id must be the prefix followed by 32 characters, and from, to,
// amount and tag must match.
struct ExpectedTx {
  std::string prefix, from, to;
  double amount;
  std::string tag;
};

// An empty error means the operation succeeds. In that case balance and non_saleable give
// per-account deltas (ids left out expect zero), txs lists the new transactions in order, and
// minted gives the supply change. setup runs after ann and ben are funded and before the baseline
// save.
struct MoneyCase {
  const char* name;
  std::function<void(LedgerState&)> setup;
  std::function<Ledger::Result(Ledger&)> op;
  std::string error;                         // empty: the operation succeeds
  std::map<std::string, double> balance;     // expected change per account; others unchanged
  std::map<std::string, double> non_saleable;
  std::vector<ExpectedTx> txs;
  double minted = 0;                         // expected change of the supply
};

// Uses at, so a setup that names a missing account throws std::out_of_range instead of creating
// the account.
AccountRecord& acct(LedgerState& s, const std::string& id) { return s.accounts.at(id); }

// A listing by ann of 100 credits at price 0.5, stamped TestClock::now. The cancel row expects 101
// back to ann, and the buy row expects 100 to ben and 1 to the network reserve.
void add_listing(LedgerState& s, const char* id, const char* type, const char* status) {
  s.market_listings.push_back(
      {id, "ann", 100, 0.5, 50, type, std::nullopt, std::nullopt, TestClock::now, status});
}

// Offer offer-1 whose claim list already holds Ben. The row claiming as BEN expects "already
// claimed", so the claimant check ignores letter case.
void add_offer(LedgerState& s, double credits, common::UtcTime expires) {
  s.network_offers.push_back({"offer-1", "USER", "Weekend bonus", credits, true, expires, TestClock::now, "NONE",
                              "ALL", {"Ben"}});
}

std::vector<MoneyCase> money_cases() {
  auto none = [](LedgerState&) {};
  auto ann_balance = [](double b) { return [b](LedgerState& s) { acct(s, "ann").balance = b; }; };
  // Settlement rows: on the network, 100 pays the provider 79 and records 21 to the network
  // reserve, which ends as 10 each for the reserve and the treasury plus 1 for central. With the
  // 0.25 hybrid mode, the row expects 0.25 as the own-machine charge, then 59.25, 7.5, 7.5 and
  // 0.75 from the remaining 75, so ann pays 75.25 in all.
  auto hybrid = NetworkMode::hybrid(0.25);
  // Transfer rows: a 0.5% fee goes to the network reserve, so 100 costs ann 100.5 and a balance of
  // 100.49 is refused. Ben's non-saleable credits move with the amount up to his 30, so 12.5 tags
  // 12.5 and 40 tags 30. The refusals show the check order: finiteness and self-transfer come
  // before any look-up, and the receiver is looked up before the sender.
  return {
      // transfers
      {"transfer plain", none, [](Ledger& l) { return l.transfer("ann", "ben", 100); }, "",
       {{"ann", -100.5}, {"ben", 100}, {kOps, 0.5}}, {}, {{"tx-transfer-", "ann", "ben", 100, "P2P_USER_CREDIT_TRANSFER"}}},
      {"transfer short by a cent", ann_balance(100.49), [](Ledger& l) { return l.transfer("ann", "ben", 100); },
       "Insufficient funds in account ann: requested 100.5, available 100.49"},
      {"transfer carries non-saleable part", none, [](Ledger& l) { return l.transfer("ben", "ann", 12.5); }, "",
       {{"ben", -12.5625}, {"ann", 12.5}, {kOps, 0.0625}}, {{"ben", -12.5}, {"ann", 12.5}},
       {{"tx-transfer-", "ben", "ann", 12.5, "P2P_USER_CREDIT_TRANSFER_NON_SALEABLE_TAGGED_12.5"}}},
      {"transfer tags at most the amount", none, [](Ledger& l) { return l.transfer("ben", "ann", 40); }, "",
       {{"ben", -40.2}, {"ann", 40}, {kOps, 0.2}}, {{"ben", -30}, {"ann", 30}},
       {{"tx-transfer-", "ben", "ann", 40, "P2P_USER_CREDIT_TRANSFER_NON_SALEABLE_TAGGED_30"}}},
      {"transfer zero", none, [](Ledger& l) { return l.transfer("ann", "ben", 0); },
       "Invariant violation: Transfer amount must be greater than zero"},
      {"transfer NaN", none, [](Ledger& l) { return l.transfer("ann", "ben", kNaN); },
       "Invariant violation: Amount must be a finite number"},
      {"transfer infinite", none, [](Ledger& l) { return l.transfer("ann", "ben", kInf); },
       "Invariant violation: Amount must be a finite number"},
      {"transfer to self first", none, [](Ledger& l) { return l.transfer("ghost", "ghost", 5); },
       "Invariant violation: Cannot transfer credits to self"},
      {"transfer receiver checked first", none, [](Ledger& l) { return l.transfer("ghost1", "ghost2", 5); },
       "Account not found: ghost2"},
      {"transfer to an authority", none, [](Ledger& l) { return l.transfer("ann", "1orbwarden", 5); },
       "Invariant violation: Sovereign authority accounts cannot hold credits"},
      // donations
      {"donate whole balance", none, [](Ledger& l) { return l.donate_to_reserve("ann", kTreasury, 100.5); }, "",
       {{"ann", -100.5}, {kTreasury, 100.5}}, {},
       {{"tx-donate-", "ann", kTreasury, 100.5, "VOLUNTARY_RESERVE_DONATION"}}},
      {"donate strips non-saleable", none, [](Ledger& l) { return l.donate_to_reserve("ben", kRewards, 40); }, "",
       {{"ben", -40}, {kRewards, 40}}, {{"ben", -30}},
       {{"tx-donate-", "ben", kRewards, 40, "VOLUNTARY_RESERVE_DONATION"}}},
      {"donate to central", none, [](Ledger& l) { return l.donate_to_reserve("ann", kCentral, 1); },
       "Invariant violation: Donations can only be made to AI Treasury, Network Reserve, or Reward Reserve"},
      {"donate to a capitalised reserve", none,
       [](Ledger& l) { return l.donate_to_reserve("ann", "reserve:AI_TREASURY", 1); },
       "Invariant violation: Donations can only be made to AI Treasury, Network Reserve, or Reward Reserve"},
      {"donate too much", none, [](Ledger& l) { return l.donate_to_reserve("ann", kOps, 101); },
       "Insufficient funds in account ann: requested 101, available 100.5"},
      // compute settlement
      {"mesh settlement", none,
       [](Ledger& l) { return l.settle_compute("ann", "ben", NetworkMode::tolvex_network(), 100); }, "",
       {{"ann", -100}, {"ben", 79}, {kCentral, 1}, {kOps, 10}, {kTreasury, 10}}, {},
       {{"tx-net-", "ann", "ben", 79, "NETWORK_COMPUTE_SETTLEMENT"},
        {"tx-proto-", "ann", kOps, 21, "PROTOCOL_COMPUTE_ALLOCATION"}}},
      {"mesh split 1/0", [](LedgerState& s) { s.network_ops_share_pct = 1.0, s.ai_dev_share_pct = 0.0; },
       [](Ledger& l) { return l.settle_compute("ann", "ben", NetworkMode::tolvex_network(), 100); }, "",
       {{"ann", -100}, {"ben", 79}, {kCentral, 1}, {kOps, 20}}, {},
       {{"tx-net-", "ann", "ben", 79, "NETWORK_COMPUTE_SETTLEMENT"},
        {"tx-proto-", "ann", kOps, 21, "PROTOCOL_COMPUTE_ALLOCATION"}}},
      {"mesh short", ann_balance(99.5),
       [](Ledger& l) { return l.settle_compute("ann", "ben", NetworkMode::tolvex_network(), 100); },
       "Insufficient funds in account ann: requested 100, available 99.5"},
      {"mesh of zero", none,
       [](Ledger& l) { return l.settle_compute("ann", "ben", NetworkMode::tolvex_network(), 0); }, "", {}, {},
       {{"tx-net-", "ann", "ben", 0, "NETWORK_COMPUTE_SETTLEMENT"}}},
      {"mesh missing provider", none,
       [](Ledger& l) { return l.settle_compute("ann", "ghost", NetworkMode::tolvex_network(), 1); },
       "Account not found: ghost"},
      {"own machine", none, [](Ledger& l) { return l.settle_compute("ann", "ghost", NetworkMode::pure_byoh(), 100); },
       "", {{"ann", -1}, {kCentral, 1}}, {}, {{"tx-byoh-", "ann", kCentral, 1, "TOLVEX_COMPUTE_CHARGE_1PCT"}}},
      {"own machine short", ann_balance(0.5),
       [](Ledger& l) { return l.settle_compute("ann", "ben", NetworkMode::pure_byoh(), 100); },
       "Insufficient funds in account ann: requested 1, available 0.5"},
      {"hybrid quarter", none, [hybrid](Ledger& l) { return l.settle_compute("ann", "ben", hybrid, 100); }, "",
       {{"ann", -75.25}, {"ben", 59.25}, {kCentral, 1}, {kOps, 7.5}, {kTreasury, 7.5}}, {},
       {{"tx-byoh-", "ann", kCentral, 0.25, "TOLVEX_COMPUTE_CHARGE_1PCT"},
        {"tx-net-", "ann", "ben", 59.25, "NETWORK_COMPUTE_SETTLEMENT"},
        {"tx-proto-", "ann", kOps, 15.75, "PROTOCOL_COMPUTE_ALLOCATION"}}},
      {"settlement negative", none,
       [](Ledger& l) { return l.settle_compute("ann", "ben", NetworkMode::tolvex_network(), -1); },
       "Invariant violation: Amount cannot be negative"},
      {"founder royalty", [](LedgerState& s) { acct(s, kCentral).balance = 12.5; },
       [](Ledger& l) { return drop(l.settle_daily_founder_royalty()); }, "", {{kCentral, -12.5}, {kFounder, 12.5}}, {},
       {{"tx-founder-royalty-", kCentral, kFounder, 12.5, "DAILY_FOUNDER_ROYALTY_SETTLEMENT"}}},
      // reserves, grants and loans
      {"grant approval empties the reserve",
       [](LedgerState& s) {
         // The reserve holds exactly the 100 requested, so approval must succeed and leave it at
         // zero.
         acct(s, kOps).balance = 100;
         // A pending request keyed by its id; the row expects approval to move its amount from the
         // network reserve to the rewards reserve.
         s.grant_requests["req-1"] = {"req-1", 100, "p", "tolvex_manager", "PENDING", TestClock::now, std::nullopt};
       },
       [](Ledger& l) { return l.approve_grant_request("req-1"); }, "", {{kOps, -100}, {kRewards, 100}}, {},
       {{"tx-grant-", kOps, kRewards, 100, "NETWORK_TO_REWARD_RESERVE_GRANT"}}},
      {"grant approval short",
       [](LedgerState& s) {
         // One cent short of the 100 requested, so the approval must be refused with the reserve's
         // balance in the message.
         acct(s, kOps).balance = 99.99;
         s.grant_requests["req-1"] = {"req-1", 100, "p", "m", "PENDING", TestClock::now, std::nullopt};
       },
       [](Ledger& l) { return l.approve_grant_request("req-1"); },
       "Insufficient funds in account reserve:network_operations: requested 100, available 99.99"},
      {"grant approval unknown", none, [](Ledger& l) { return l.approve_grant_request("req-x"); },
       "Account not found: req-x"},
      {"treasury loan", none, [](Ledger& l) { return l.disburse_treasury_loan("loan-1", "gpu", 1000); }, "",
       {{kTreasury, 1000}}, {}, {{"tx-loan-", kCentral, kTreasury, 1000, "AI_TREASURY_LOAN_DISBURSEMENT"}}, 1000},
      {"treasury loan negative", none, [](Ledger& l) { return l.disburse_treasury_loan("loan-1", "gpu", -1); },
       "Invariant violation: Amount cannot be negative"},
      {"withdraw zero", none, [](Ledger& l) { return l.withdraw_network_reserve(0); }, "", {}, {},
       {{"tx-founder-net-", kOps, kFounder, 0, "FOUNDER_NETWORK_RESERVE_WITHDRAWAL"}}},
      {"withdraw", none, [](Ledger& l) { return l.withdraw_network_reserve(100); }, "", {{kOps, -100}, {kFounder, 100}},
       {}, {{"tx-founder-net-", kOps, kFounder, 100, "FOUNDER_NETWORK_RESERVE_WITHDRAWAL"}}},
      {"withdraw too much", none, [](Ledger& l) { return l.withdraw_network_reserve(85000.5); },
       "Insufficient funds in account reserve:network_operations: requested 85000.5, available 85000"},
      {"mint", none, [](Ledger& l) { return l.mint_liquidity_replica("refill", 50); }, "", {{kOps, 50}}, {},
       {{"tx-replica-", kCentral, kOps, 50, "DORMANT_LIQUIDITY_REPLICA_MINT: refill"}}, 50},
      {"mint zero", none, [](Ledger& l) { return l.mint_liquidity_replica("r", 0); },
       "Invariant violation: Mint amount must be positive"},
      {"burn whole balance", none, [](Ledger& l) { return l.burn_credits("ann", 100.5, "spam"); }, "",
       {{"ann", -100.5}}, {}, {{"tx-burn-", "ann", "blackhole:burned", 100.5, "PERMANENT_CREDIT_BURN: spam"}}, -100.5},
      {"burn zero before look-up", none, [](Ledger& l) { return l.burn_credits("ghost", 0, "x"); },
       "Invariant violation: Burn amount must be positive"},
      {"burn too much", none, [](Ledger& l) { return l.burn_credits("ann", 200, "x"); },
       "Insufficient funds in account ann: requested 200, available 100.5"},
      {"dormant sweep", [](LedgerState& s) { acct(s, "ben").last_active_at = TestClock::now - std::chrono::hours(720); },
       [](Ledger& l) { return drop(l.sweep_dormant_grants(30)); }, "", {{"ben", -30}, {kOps, 30}}, {{"ben", -30}},
       {{"tx-dormant-", "ben", kOps, 30, "DORMANT_GRANT_RECYCLE_30_DAYS"}}},
      // market
      {"sell listing escrow", ann_balance(101),
       [](Ledger& l) { return drop(l.create_sell_listing("ann", 100, 0.5, "SELL", std::nullopt, "ann@pp")); }, "",
       {{"ann", -101}}},
      {"sell listing short", ann_balance(100.99),
       [](Ledger& l) { return drop(l.create_sell_listing("ann", 100, 0.5, "SELL", std::nullopt, std::nullopt)); },
       "Insufficient funds in account ann: requested 101, available 100.99"},
      {"sell listing price", none,
       [](Ledger& l) { return drop(l.create_sell_listing("ghost", 1, -1, "SELL", std::nullopt, std::nullopt)); },
       "Invariant violation: Credits and price must be greater than zero"},
      {"buy listing", [](LedgerState& s) { add_listing(s, "mkt-1", "SELL", "OPEN"); },
       [](Ledger& l) { return l.buy_market_listing("mkt-1", "ben", "UPI-77"); }, "", {{"ben", 100}, {kOps, 1}}, {},
       {{"tx-trade-", "ann", "ben", 100, "TOLVEX_MARKET_TRADE_VERIFIED_REF_UPI-77"}}},
      {"buy non-sell listing", [](LedgerState& s) { add_listing(s, "mkt-1", "BUY", "OPEN"); },
       [](Ledger& l) { return l.buy_market_listing("mkt-1", "ben", "r"); },
       "Invariant violation: Only SELL listings can be traded"},
      {"buy with status in lower case", [](LedgerState& s) { add_listing(s, "mkt-1", "SELL", "open"); },
       [](Ledger& l) { return l.buy_market_listing("mkt-1", "ben", "r"); },
       "Invariant violation: Market listing not found or not open"},
      {"buy by a missing buyer", [](LedgerState& s) { add_listing(s, "mkt-1", "SELL", "OPEN"); },
       [](Ledger& l) { return l.buy_market_listing("mkt-1", "ghost", "r"); }, "Account not found: ghost"},
      {"cancel returns escrow", [](LedgerState& s) { add_listing(s, "mkt-1", "SELL", "OPEN"); },
       [](Ledger& l) { return l.cancel_market_listing("mkt-1", "ann"); }, "", {{"ann", 101}}},
      {"cancel by another", [](LedgerState& s) { add_listing(s, "mkt-1", "SELL", "OPEN"); },
       [](Ledger& l) { return l.cancel_market_listing("mkt-1", "ben"); },
       "Invariant violation: Only the creator can cancel this listing"},
      // offers
      {"offer claim", [](LedgerState& s) { add_offer(s, 50, TestClock::now + std::chrono::hours(1)); },
       [](Ledger& l) { return drop(l.claim_network_offer("offer-1", "ann", "  ")); }, "", {{kOps, -50}, {"ann", 50}},
       {{"ann", 50}}, {{"tx-offer-", kOps, "ann", 50, "NETWORK_RESERVE_OFFER_NOT_SALEABLE_WEEKEND_BONUS"}}},
      {"offer claimed again in other case",
       [](LedgerState& s) { add_offer(s, 50, TestClock::now + std::chrono::hours(1)); },
       [](Ledger& l) { return drop(l.claim_network_offer("offer-1", "BEN", "")); },
       "Invariant violation: You have already claimed this offer"},
      {"offer claim by authority", [](LedgerState& s) { add_offer(s, 50, TestClock::now + std::chrono::hours(1)); },
       [](Ledger& l) { return drop(l.claim_network_offer("offer-1", "1orbwarden", "")); },
       "Invariant violation: Authority accounts are not eligible to claim network offers"},
      {"offer beyond the reserve",
       [](LedgerState& s) {
         // The offer pays 50 but the reserve holds only 40, so the claim must be refused with the
         // reserve's shortfall.
         add_offer(s, 50, TestClock::now + std::chrono::hours(1));
         acct(s, kOps).balance = 40;
       },
       [](Ledger& l) { return drop(l.claim_network_offer("offer-1", "ann", "")); },
       "Insufficient funds in account reserve:network_operations: requested 50, available 40"},
      // welcome grants
      {"welcome grant at creation", none, [](Ledger& l) { return drop(l.register_contributor("dan", true)); }, "",
       {{"dan", 1000}}, {{"dan", 1000}}, {{"tx-grant-", kCentral, "dan", 1000, "WELCOME_GRANT"}}, 1000},
      {"welcome grant at mobile link", none,
       [](Ledger& l) { return drop(l.claim_mobile_welcome_grant("ann", "+1555")); }, "", {{"ann", 1000}},
       {{"ann", 1000}}, {{"tx-mob-grant-", kCentral, "ann", 1000, "WELCOME_GRANT_LINKED_MOBILE"}}, 1000},
  };
}

// Relies on the base fixture for the dir, db and wal paths and for open_ledger.
class MoneyTest : public testing::LedgerFixture {};

TEST_F(MoneyTest, ConservationTable) {
  for (const auto& c : money_cases()) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty directory, so no file or journal from an earlier row carries
    // over.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Ledger l = open_ledger();
    // Registered without welcome grants and then funded by direct edit, so the baseline holds no
    // grant transactions for them.
    ASSERT_TRUE(l.register_contributor("ann", false));
    ASSERT_TRUE(l.register_contributor("ben", false));
    auto& s = l.state_for_tests();
    acct(s, "ann").balance = 100.5;
    acct(s, "ben").balance = 50;
    acct(s, "ben").welcome_grant_balance = 30;
    c.setup(s);
    // Saving after the setup makes the file and the journal the baseline that the refusal check
    // compares against.
    ASSERT_TRUE(l.save());
    const LedgerState before = l.state();
    const std::string file_before = testing::read_text(db);
    const std::size_t lines_before = testing::line_count(wal);

    auto r = c.op(l);
    // A refused operation must leave memory, the file and the journal's line count exactly as they
    // were.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(l.state(), before);
      EXPECT_EQ(testing::read_text(db), file_before);
      EXPECT_EQ(testing::line_count(wal), lines_before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    const LedgerState& after = l.state();
    // Accounts the operation creates count from zero, e.g. dan's welcome grant is +1000 balance
    // and +1000 non-saleable. Any account the row does not list must not move.
    for (const auto& [id, a] : after.accounts) {
      double old_balance = before.accounts.contains(id) ? before.accounts.at(id).balance : 0.0;
      double old_ns = before.accounts.contains(id) ? before.accounts.at(id).welcome_grant_balance : 0.0;
      double want = c.balance.contains(id) ? c.balance.at(id) : 0.0;
      double want_ns = c.non_saleable.contains(id) ? c.non_saleable.at(id) : 0.0;
      EXPECT_NEAR(a.balance - old_balance, want, 1e-9) << id;
      EXPECT_NEAR(a.welcome_grant_balance - old_ns, want_ns, 1e-9) << id;
    }
    // Fees only move credits between accounts, so transfers expect zero. Mints, loans and welcome
    // grants expect their amount, and the 100.5 burn expects -100.5.
    EXPECT_NEAR(supply(after) - supply(before), c.minted, 1e-6);

    // Each new transaction must add exactly one journal line.
    ASSERT_EQ(after.transactions.size(), before.transactions.size() + c.txs.size());
    ASSERT_EQ(testing::line_count(wal), lines_before + c.txs.size());
    std::string journal = testing::read_text(wal);
    for (std::size_t k = 0; k < c.txs.size(); ++k) {
      const auto& want = c.txs[k];
      const auto& got = after.transactions[before.transactions.size() + k];
      EXPECT_TRUE(got.tx_id.starts_with(want.prefix) && got.tx_id.size() == want.prefix.size() + 32) << got.tx_id;
      EXPECT_EQ(got.from_account, want.from);
      EXPECT_EQ(got.to_account, want.to);
      EXPECT_NEAR(got.amount, want.amount, 1e-9);
      EXPECT_EQ(got.tag, want.tag);
      EXPECT_EQ(got.timestamp, TestClock::now);
      // The compact JSON of each transaction must appear as a whole journal line.
      EXPECT_NE(journal.find(json::to_text(got, false) + "\n"), std::string::npos) << got.tx_id;
    }
    // The ledger file must be rewritten as the pretty text of the new state.
    EXPECT_EQ(testing::read_text(db), after.to_pretty_text());
  }
}

// Every money-moving operation rolls back when its save fails.
TEST_F(MoneyTest, FailedSaveLeavesMemoryAsBefore) {
  // One file system serves every row: replacement is allowed for the setup save and refused for
  // the operation.
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  for (const auto& c : money_cases()) {
    // Only rows that succeed reach a save. The zero-amount rows still record a transaction, so
    // they too must fail here.
    if (!c.error.empty()) continue;
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    faulty->fail_replace = false;
    Ledger l = open_ledger(faulty);
    ASSERT_TRUE(l.register_contributor("ann", false));
    ASSERT_TRUE(l.register_contributor("ben", false));
    auto& s = l.state_for_tests();
    acct(s, "ann").balance = 100.5;
    acct(s, "ben").balance = 50;
    acct(s, "ben").welcome_grant_balance = 30;
    c.setup(s);
    ASSERT_TRUE(l.save());
    const LedgerState before = l.state();
    faulty->fail_replace = true;
    auto r = c.op(l);
    ASSERT_FALSE(r);
    // The save's I/O error becomes the operation's result, and memory must return to its state
    // before the operation.
    EXPECT_EQ(r.error().kind, LedgerError::Kind::IoError);
    EXPECT_EQ(l.state(), before);
  }
}

}  // namespace
}  // namespace tolvex::ledger
