/*
 * Tests account creation, profile updates, mobile-linked welcome grants and reserved-ID checks on
 * the ledger. Most tests open a fresh ledger from the LedgerFixture and compare its in-memory
 * state, its WAL line count, or a reopened copy of the database. TestClock supplies the time, so
 * tests move it forward to exercise cooldowns and activity stamps.
 */
#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::TestClock;
using AccountsTest = testing::LedgerFixture;

constexpr auto kDay = std::chrono::hours(24);

// The grant halves once per full billion existing accounts but never drops below 1.0 in these
// cases. For example, 2,999,999,999 gives two halvings (1000/4 = 250) and 9,999,999,999 gives nine
// (1000/512 = 1.953125). At 10,000,000,000 the halving would be 0.977, yet 1.0 is expected.
TEST(WelcomeGrant, AmountHalvesPerBillionAccounts) {
  const std::pair<std::uint64_t, double> cases[] = {
      {0, 1000.0},           {9, 1000.0},           {999'999'999, 1000.0}, {1'000'000'000, 500.0},
      {2'999'999'999, 250.0}, {9'999'999'999, 1.953125}, {10'000'000'000, 1.0}, {UINT64_MAX, 1.0},
  };
  for (auto [n, amount] : cases) EXPECT_EQ(welcome_grant_amount(n), amount) << n;
}

TEST_F(AccountsTest, CreateWithAndWithoutGrant) {
  Ledger l = open_ledger();
  auto none = l.register_contributor("plain", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0.0);
  EXPECT_EQ(l.get_account("plain")->balance, 0.0);
  // Registering without a grant leaves the transaction count and the WAL line count both at 3.
  // Reopening the database below shows the account was persisted.
  EXPECT_EQ(l.state().transactions.size(), 3u);
  EXPECT_EQ(testing::line_count(wal), 3u);
  EXPECT_TRUE(Ledger::open(db, testing::test_options())->get_account("plain"));

  const double central_before = l.get_account("reserve:central")->balance;
  auto grant = l.register_contributor("granted", true);  // 10 accounts before the insert
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, 1000.0);
  auto a = *l.get_account("granted");
  EXPECT_EQ(a.balance, 1000.0);
  EXPECT_EQ(a.welcome_grant_balance, 1000.0);
  EXPECT_EQ(a.role, "Contributor");
  const auto& tx = l.state().transactions.back();
  EXPECT_TRUE(std::regex_match(tx.tx_id, std::regex("tx-grant-[0-9a-f]{32}"))) << tx.tx_id;
  EXPECT_EQ(tx.from_account, "reserve:central");
  EXPECT_EQ(tx.to_account, "granted");
  EXPECT_EQ(tx.tag, "WELCOME_GRANT");
  // The grant names reserve:central as its source, yet the test expects the reserve's balance to
  // stay the same.
  EXPECT_EQ(l.get_account("reserve:central")->balance, central_before);
  // The grant adds exactly one WAL line beyond the three counted above.
  EXPECT_EQ(testing::line_count(wal), 4u);
}

// Only registration trims whitespace from IDs, including tabs. Lookups need the exact trimmed ID,
// and IDs are case-sensitive, so "dana" is distinct from "Dana".
TEST_F(AccountsTest, IdsAreTrimmedAtCreationAndExactAfterwards) {
  Ledger l = open_ledger();
  ASSERT_TRUE(l.register_contributor("  Dana\t", false));
  EXPECT_TRUE(l.get_account("Dana"));
  EXPECT_FALSE(l.get_account("Dana "));
  // The duplicate is detected after trimming, and the error message shows the trimmed ID.
  auto again = l.register_contributor(" Dana  ", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Account already exists: Dana");
  EXPECT_TRUE(l.register_contributor("dana", false));

  NewAccount full;
  full.account_id = "erin";
  full.email = " Erin@X.example ";
  full.role = "Contributor";
  full.upi_id = "erin@upi";
  ASSERT_TRUE(l.create_account(full, false));
  // The email passed to create_account is stored untrimmed, with its spaces and case kept.
  EXPECT_EQ(l.get_account("erin")->email, " Erin@X.example ");
}

TEST_F(AccountsTest, UpdateProfile) {
  Ledger l = open_ledger();
  ASSERT_TRUE(l.register_contributor("p", false));
  TestClock::advance(std::chrono::seconds(5));
  // An update with every field nullopt still refreshes last_active_at to the advanced clock.
  ASSERT_TRUE(l.update_profile("p", std::nullopt, std::nullopt, std::nullopt));
  auto a = *l.get_account("p");
  EXPECT_EQ(a.last_active_at, TestClock::now);
  EXPECT_FALSE(a.first_name);
  // nullopt leaves a field unset, while an empty string sets it to empty, as upi_id shows.
  ASSERT_TRUE(l.update_profile("p", "Pat", "", std::nullopt));
  a = *l.get_account("p");
  EXPECT_EQ(a.first_name, "Pat");
  EXPECT_EQ(a.upi_id, "");
  EXPECT_FALSE(a.paypal_id);
  // Profile lookup does not trim, so "p " is reported as not found.
  EXPECT_EQ(l.update_profile("p ", "x", {}, {}).error().to_string(), "Account not found: p ");
}

TEST_F(AccountsTest, MobileCooldownStatus) {
  Ledger l = open_ledger();
  struct Case {
    std::chrono::nanoseconds ago;
    std::uint32_t cooldown;
    MobileCooldownStatus expected;
  };
  // Remaining days are the cooldown minus the whole days elapsed. For example, 364.9 days counts
  // as 364, leaving 1, and 10.9 days leaves 355. With a cooldown of 0, the number is eligible
  // after one second.
  const Case cases[] = {
      {kDay / 2, 365, {false, 365}},
      {std::chrono::duration_cast<std::chrono::nanoseconds>(kDay * 364.9), 365, {false, 1}},
      {kDay * 365, 365, {true, std::nullopt}},
      {std::chrono::duration_cast<std::chrono::nanoseconds>(kDay * 10.9), 365, {false, 355}},
      {-kDay * 3, 365, {false, 368}},  // a grant time in the future counts negative days
      {std::chrono::seconds(1), 0, {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The grant time for "+1" is written straight into the state on each pass, replacing the
    // previous case.
    l.state_for_tests().mobile_grants["+1"] = TestClock::now - c.ago;
    l.state_for_tests().mobile_cooldown_days = c.cooldown;
    EXPECT_EQ(l.mobile_cooldown_status("+1"), c.expected) << c.ago.count();
  }
  // A number with no recorded grant is eligible.
  EXPECT_EQ(l.mobile_cooldown_status("+2"), (MobileCooldownStatus{true, std::nullopt}));
}

TEST_F(AccountsTest, MobileLinkGrants) {
  Ledger l = open_ledger();
  for (const char* id : {"u1", "u2", "u3"}) ASSERT_TRUE(l.register_contributor(id, false));

  // The snapshot checks that rejected claims change nothing.
  const LedgerState before = l.state();
  auto blank = l.claim_mobile_welcome_grant("u1", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "Invariant violation: Mobile number is required");
  EXPECT_EQ(l.claim_mobile_welcome_grant("nobody", "+1").error().to_string(), "Account not found: nobody");
  EXPECT_EQ(l.state(), before);

  // The mobile number is trimmed before it is stored and used as the grant key.
  auto first = l.claim_mobile_welcome_grant("u1", " +15550001 ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->grant, 1000.0);
  EXPECT_FALSE(first->notice);
  auto u1 = *l.get_account("u1");
  EXPECT_EQ(u1.mobile, "+15550001");
  EXPECT_EQ(u1.balance, 1000.0);
  EXPECT_EQ(u1.welcome_grant_balance, 1000.0);
  EXPECT_EQ(l.state().mobile_grants.at("+15550001"), TestClock::now);
  const auto& tx = l.state().transactions.back();
  EXPECT_TRUE(std::regex_match(tx.tx_id, std::regex("tx-mob-grant-[0-9a-f]{32}")));
  EXPECT_EQ(tx.tag, "WELCOME_GRANT_LINKED_MOBILE");

  // The same number 100 days later on another account: linked, no grant, notice.
  const auto granted_at = TestClock::now;
  TestClock::advance(kDay * 100);
  const std::size_t tx_count = l.state().transactions.size();
  auto second = l.claim_mobile_welcome_grant("u2", "+15550001");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->grant, 0.0);
  // 365 - 100 = 265 days remain under the default cooldown.
  EXPECT_EQ(second->notice,
            "Mobile cooldown active: 265 days remaining before Welcome Grant can be claimed again.");
  EXPECT_EQ(l.get_account("u2")->mobile, "+15550001");
  EXPECT_EQ(l.state().transactions.size(), tx_count);
  // A refused claim keeps the original grant time, so the cooldown is not restarted.
  EXPECT_EQ(l.state().mobile_grants.at("+15550001"), granted_at);

  // Holding non-saleable credits already: no grant, no notice, number stays eligible.
  auto third = l.claim_mobile_welcome_grant("u1", "+15550002");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->grant, 0.0);
  EXPECT_FALSE(third->notice);
  EXPECT_TRUE(l.mobile_cooldown_status("+15550002").eligible);

  // The account 1orbwarden is linked to the number but receives no grant.
  auto authority = l.claim_mobile_welcome_grant("1orbwarden", "+15550003");
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->grant, 0.0);
  EXPECT_EQ(l.get_account("1orbwarden")->mobile, "+15550003");
  EXPECT_EQ(l.get_account("1orbwarden")->balance, 0.0);

  // A reopened ledger reproduces the same state, grants and links included.
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), l.state());
}

TEST_F(AccountsTest, MobileCooldownDaysSetting) {
  Ledger l = open_ledger();
  ASSERT_TRUE(l.set_mobile_cooldown_days(0));
  EXPECT_EQ(l.state().mobile_cooldown_days, 0u);
  // 4294967295 is the uint32 maximum, the largest value accepted.
  ASSERT_TRUE(l.set_mobile_cooldown_days(4294967295ULL));
  auto over = l.set_mobile_cooldown_days(4294967296ULL);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Invariant violation: Mobile cooldown days must be at most 4294967295");
  // A rejected value leaves the previous setting in place.
  EXPECT_EQ(l.state().mobile_cooldown_days, 4294967295u);
}

TEST(ReservedIds, RegistrationRefusals) {
  for (const char* id : {"alice", "user:bob_gpu_contributor", "reserve:x", "account:founder_sovereign", "system:genesis",
                         "blackhole:burned"})
    EXPECT_TRUE(is_reserved_account_id(id)) << id;
  // Matching is case-sensitive. "reserve" alone and "me:reserve:" are not reserved, while
  // "reserve:x" is.
  for (const char* id : {"Alice", "reserve", "me:reserve:", "bob"}) EXPECT_FALSE(is_reserved_account_id(id)) << id;
}

}  // namespace
}  // namespace tolvex::ledger
