/*
 * Exercises ensure_genesis on ledgers built from an empty or a hand-edited state. The tests cover
 * the seeded accounts, reserve balances and three opening transactions, and a second call that
 * changes nothing. They also cover refilling reserves below their floor, removal of a set of demo
 * accounts along with some of their records, and history insertion when journal appends fail. Most
 * tests edit the state through state_for_tests before calling ensure_genesis, so they check the
 * repair of existing state as well as creation from nothing.
 */
#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::FaultyFileSystem;

// An in-memory ledger over an empty state; fs, when given, is passed through the test options.
Ledger memory_ledger(std::shared_ptr<LedgerFileSystem> fs = nullptr) {
  return Ledger(LedgerState{}, testing::test_options(std::move(fs)));
}

TEST(Genesis, FreshStateAndIdempotence) {
  // Pins the clock so that every seeded account's last_active_at can be compared with
  // TestClock::now.
  testing::TestClock::install();
  Ledger l = memory_ledger();
  l.ensure_genesis();
  const auto& s = l.state();
  ASSERT_EQ(s.accounts.size(), 9u);
  int system = 0, authority = 0;
  for (const auto& [id, a] : s.accounts) {
    system += a.role == "System";
    authority += is_authority_role(a.role);
    EXPECT_FALSE(a.password_hash) << id;
    EXPECT_EQ(a.last_active_at, testing::TestClock::now);
  }
  EXPECT_EQ(system, 5);
  EXPECT_EQ(authority, 4);
  EXPECT_EQ(s.accounts.at("reserve:community_rewards").balance, 10'000'000.0);
  EXPECT_EQ(s.accounts.at("reserve:network_operations").balance, 85'000.0);
  EXPECT_EQ(s.accounts.at("reserve:central").balance, 0.0);
  const auto& founder = s.accounts.at("1orbwarden");
  EXPECT_EQ(founder.role, "Founder");
  EXPECT_EQ(founder.paypal_id, founder.email);
  ASSERT_EQ(s.transactions.size(), 3u);
  EXPECT_EQ(s.transactions[0].tx_id, "tx-genesis-001");
  EXPECT_EQ(s.transactions[0].amount, 2e12);
  EXPECT_EQ(s.transactions[1].tag, "COMMUNITY_REWARDS_GENESIS_ALLOCATION");
  EXPECT_EQ(s.transactions[2].to_account, "reserve:network_operations");

  // The second call, made an hour later, must leave everything alone, timestamps included.
  const LedgerState first = s;
  testing::TestClock::advance(std::chrono::hours(1));
  l.ensure_genesis();
  EXPECT_EQ(l.state(), first);
  // Puts the clock back so that later tests are not pinned to it.
  testing::TestClock::reset();
}

// Reserve floors: strictly below 1000 is refilled, a missing reserve is created.
TEST(Genesis, ReserveFloors) {
  struct Case {
    std::optional<double> rewards, operations;  // nullopt: account missing
    double rewards_after, operations_after;
  };
  // A balance of exactly 1000 stays. A balance of 999.99, a negative or zero balance, or a missing
  // account is reset to the full genesis amount rather than raised to the floor. Balances of 5e6
  // and 2e5 are above the floor and are kept.
  const Case cases[] = {
      {1000.0, 1000.0, 1000.0, 1000.0},
      {999.99, 999.99, 10'000'000.0, 85'000.0},
      {-5.0, 0.0, 10'000'000.0, 85'000.0},
      {std::nullopt, std::nullopt, 10'000'000.0, 85'000.0},
      {5e6, 2e5, 5e6, 2e5},
  };
  for (const auto& c : cases) {
    // A fresh ledger for each row, so one row's edits never carry into the next.
    Ledger l = memory_ledger();
    l.ensure_genesis();
    auto& accounts = l.state_for_tests().accounts;
    if (c.rewards) accounts.at("reserve:community_rewards").balance = *c.rewards;
    else accounts.erase("reserve:community_rewards");
    if (c.operations) accounts.at("reserve:network_operations").balance = *c.operations;
    else accounts.erase("reserve:network_operations");
    l.ensure_genesis();
    EXPECT_EQ(l.state().accounts.at("reserve:community_rewards").balance, c.rewards_after);
    EXPECT_EQ(l.state().accounts.at("reserve:network_operations").balance, c.operations_after);
  }
}

TEST(Genesis, PurgeZeroingAndHistoryRules) {
  Ledger l = memory_ledger();
  auto& s = l.state_for_tests();
  auto now = common::utc_now();
  auto account = [&](std::string id, std::string role, double balance, double wgb) {
    AccountRecord a;
    a.account_id = id;
    a.role = role;
    a.balance = balance;
    a.welcome_grant_balance = wgb;
    a.email = "keep@x.example";
    s.accounts.emplace(id, a);
  };
  // reserve:central already exists with a Contributor role and 42 credits. The test expects both
  // to be kept, so an existing account is not overwritten.
  account("reserve:central", "Contributor", 42.0, 0.0);
  account("tolvex_manager", "Manager", 500.0, 20.0);
  for (const char* demo : {"alice", "bob_gpu", "contributor_01", "user:alice", "user:bob_gpu_contributor"})
    account(demo, "Contributor", 1.0, 0.0);
  s.market_listings.push_back({"m1", "user:alice", 1, 1, 1, "SELL", {}, {}, now, "OPEN"});
  s.market_listings.push_back({"m2", "bob_gpu", 1, 1, 1, "SELL", {}, {}, now, "OPEN"});
  s.transactions.push_back({"t1", "bob_gpu", "contributor_01", 1, "X", now});
  s.transactions.push_back({"t2", "x", "alice", 1, "X", now});
  s.transactions.push_back({"t3", "n", "m", 1, "NETWORK_OPERATIONS_GENESIS_ALLOCATION", now});

  l.ensure_genesis();
  const auto& after = l.state();
  EXPECT_EQ(after.accounts.size(), 9u);
  EXPECT_EQ(after.accounts.at("reserve:central").role, "Contributor");
  EXPECT_EQ(after.accounts.at("reserve:central").balance, 42.0);
  const auto& manager = after.accounts.at("tolvex_manager");
  EXPECT_EQ(manager.balance, 0.0);
  EXPECT_EQ(manager.welcome_grant_balance, 0.0);
  EXPECT_EQ(manager.email, "keep@x.example");
  // Of the two listings only m2, sold by bob_gpu, is dropped; m1 stays even though its seller
  // user:alice was also purged.
  ASSERT_EQ(after.market_listings.size(), 1u);
  EXPECT_EQ(after.market_listings[0].id, "m1");
  // A history with only the operations allocation gets all three genesis records at its head.
  ASSERT_EQ(after.transactions.size(), 5u);
  EXPECT_EQ(after.transactions[0].tx_id, "tx-genesis-001");
  EXPECT_EQ(after.transactions[2].tx_id, "tx-genesis-003");
  EXPECT_EQ(after.transactions[3].tx_id, "t1");
  EXPECT_EQ(after.transactions[4].tx_id, "t3");

  // A history holding the rewards allocation but no mint gets nothing.
  Ledger other = memory_ledger();
  other.state_for_tests().transactions.push_back({"g", "a", "b", 1, "COMMUNITY_REWARDS_GENESIS_ALLOCATION", now});
  other.ensure_genesis();
  EXPECT_EQ(other.state().transactions.size(), 1u);
}

// With every append failing, opening still succeeds. The test expects three append attempts, one
// per genesis transaction, and all three transactions in memory.
TEST(Genesis, UnwritableJournalStillInsertsHistory) {
  tolvex::testing::TempDir scratch{testing::scratch_root()};
  const auto dir = scratch.path;
  auto faulty = std::make_shared<FaultyFileSystem>();
  faulty->fail_append = true;
  auto l = Ledger::open(dir / "tolvex_ledger.db", testing::test_options(faulty));
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(faulty->appends, 3);
  EXPECT_EQ(l->state().transactions.size(), 3u);
}

}  // namespace
}  // namespace tolvex::ledger
