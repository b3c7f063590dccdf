/*
 * Drives one ledger through 1200 randomly chosen operations, with bad inputs and names, and with
 * the fake file system failing saves on about 3% of steps; after each step it checks balances,
 * journal lines and supply against what the step's result allows. The fixture counts the journal
 * lines each step adds by reading on from where it last stopped. supply() gives the total that may
 * move only by what a step mints or burns. Every 300 steps the file is saved, reopened and
 * compared with the in-memory state after a genesis pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "common/records.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using common::NetworkMode;
using testing::TestClock;

// Sums every account balance plus 1.01 times the credits of each listing that is both OPEN and
// SELL; the loop requires this total to move only by the step's minted amount, so a listing's
// credits keep counting while it stays open.
double supply(const LedgerState& s) {
  double total = 0;
  for (const auto& [id, a] : s.accounts) total += a.balance;
  for (const auto& l : s.market_listings)
    if (l.status == "OPEN" && l.listing_type == "SELL") total += l.credits * 1.01;
  return total;
}

class RandomOps : public testing::LedgerFixture {
 protected:
  // Returns how many line feeds the journal gained since the last call, reading from
  // journal_offset_ to the end and moving the offset past what was read; a missing journal reads
  // as empty and gives 0.
  std::size_t new_journal_lines() {
    std::ifstream in(wal, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(journal_offset_));
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    journal_offset_ += tail.size();
    return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
  }
  // Bytes of the journal already counted; it starts at 0, so the first call counts the whole file.
  std::size_t journal_offset_ = 0;
};

// Thousands of mixed operations, invalid ones and failing saves among them;
// the ledger's invariants are checked after every step.
TEST_F(RandomOps, InvariantsHoldAfterEveryStep) {
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  Ledger l = open_ledger(faulty);
  // Discards the lines written while opening, so no step is charged for them.
  new_journal_lines();
  // A fixed seed makes every run take the same steps, so a failure at a given step number repeats.
  std::mt19937_64 rng(0x7017e5);
  // The list must not be empty, because size() - 1 would wrap around; every case that picks from a
  // ledger list checks for emptiness first.
  auto pick = [&](auto&& list) { return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)]; };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  // Includes names never registered, plus reserve and system-style accounts, so many operations
  // are expected to be refused.
  const std::vector<std::string> people{"ann", "ben", "cat", "dan", "ghost", "1orbwarden",
                                        "reserve:network_operations", "reserve:ai_treasury",
                                        "reserve:community_rewards", "reserve:central"};
  // Each of zero, a negative, NaN, infinity, 1e300 and 1e7 comes up one draw in twenty; the other
  // fourteen in twenty are uniform in [0, 300).
  auto amount = [&]() -> double {
    switch (std::uniform_int_distribution<int>(0, 19)(rng)) {
      case 0: return 0.0;
      case 1: return -std::uniform_real_distribution<double>(0, 50)(rng);
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return std::numeric_limits<double>::infinity();
      case 4: return 1e300;
      case 5: return 1e7;
      default: return std::uniform_real_distribution<double>(0, 300)(rng);
    }
  };
  for (const char* id : {"ann", "ben", "cat", "dan"}) ASSERT_TRUE(l.register_contributor(id, true));
  // Registration lines are discarded so counting starts with the first step.
  new_journal_lines();
  double expected_supply = supply(l.state());

  const int kSteps = 1200;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    // Moves the test clock forward by up to ten hours, so rules that depend on elapsed time, such
    // as offer expiry and dormant grants, come into play.
    TestClock::advance(std::chrono::minutes(std::uniform_int_distribution<int>(0, 600)(rng)));
    const bool fault = chance(0.03);
    // While set, the fake file system fails this step's save; it is cleared right after the
    // operation.
    faulty->fail_replace = fault;
    const LedgerState before = l.state();
    const std::size_t tx_before = before.transactions.size();
    // What this step adds to the supply: positive for mints, loans and grants, negative for burns,
    // and left at 0 whenever the operation fails.
    double minted = 0;
    Ledger::Result r;
    // Turns a result that carries a value into a plain Result, keeping only success or the error.
    auto keep = [&](auto&& e) -> Ledger::Result {
      if (!e) return std::unexpected(e.error());
      return {};
    };
    const int op = std::uniform_int_distribution<int>(0, 21)(rng);
    switch (op) {
      case 0: r = l.transfer(pick(people), pick(people), amount()); break;
      case 1: r = l.donate_to_reserve(pick(people), pick(people), amount()); break;
      case 2: r = l.settle_compute(pick(people), pick(people), NetworkMode::tolvex_network(), amount()); break;
      case 3: r = l.settle_compute(pick(people), pick(people), NetworkMode::pure_byoh(), amount()); break;
      case 4:
        r = l.settle_compute(pick(people), pick(people),
                             NetworkMode::hybrid(std::uniform_real_distribution<double>(-0.5, 1.5)(rng)), amount());
        break;
      case 5:
        r = keep(l.create_sell_listing(pick(people), amount(), amount(), chance(0.8) ? "SELL" : "BUY", std::nullopt,
                                       std::nullopt));
        break;
      case 6:
      case 7: {
        if (l.state().market_listings.empty()) break;
        std::string id = pick(l.state().market_listings).id;
        r = op == 6 ? l.cancel_market_listing(id, pick(people)) : l.buy_market_listing(id, pick(people), "REF");
        break;
      }
      case 8: r = keep(l.create_network_offer(chance(0.5) ? "node" : "user", "Bonus  run", amount(), amount(), "NONE", "ALL")); break;
      case 9: {
        if (l.state().network_offers.empty()) break;
        r = keep(l.claim_network_offer(pick(l.state().network_offers).id, pick(people), ""));
        break;
      }
      case 10: {
        double a = amount();
        r = l.mint_liquidity_replica("t", a);
        if (r) minted = a;
        break;
      }
      case 11: {
        double a = amount();
        r = l.burn_credits(pick(people), a, "t");
        if (r) minted = -a;
        break;
      }
      case 12: {
        double a = amount();
        r = l.disburse_treasury_loan("loan-" + std::to_string(step), "t", a);
        if (r) minted = a;
        break;
      }
      case 13: r = l.withdraw_network_reserve(amount()); break;
      case 14: r = keep(l.request_grant(amount(), "t", "tolvex_manager")); break;
      case 15: {
        if (l.state().grant_requests.empty()) break;
        // Grant requests are keyed, so a random position is reached by stepping an iterator
        // forward from begin.
        std::string id = std::next(l.state().grant_requests.begin(),
                                   std::uniform_int_distribution<long>(0, l.state().grant_requests.size() - 1)(rng))
                             ->first;
        r = chance(0.7) ? l.approve_grant_request(id) : l.deny_grant_request(id);
        break;
      }
      case 16: r = keep(l.sweep_dormant_grants(std::uniform_int_distribution<int>(-2, 3)(rng))); break;
      case 17: {
        auto g = l.register_contributor("p" + std::to_string(step), true);
        r = keep(g);
        if (g) minted = *g;
        break;
      }
      case 18: {
        auto g = l.claim_mobile_welcome_grant(pick(people), "+1" + std::to_string(step % 7));
        r = keep(g);
        if (g) minted = g->grant;
        break;
      }
      case 19: r = keep(l.settle_daily_founder_royalty()); break;
      case 20:
        r = chance(0.5) ? l.set_compute_charge_pct(std::uniform_real_distribution<double>(-0.01, 0.02)(rng))
                        : l.set_revenue_split(amount() / 300, amount() / 300);
        break;
      case 21: {
        auto code = l.create_otp_challenge(pick(people) + "@x.example", "t");
        r = keep(code);
        break;
      }
    }
    faulty->fail_replace = false;
    const LedgerState& after = l.state();
    const std::size_t lines = new_journal_lines();

    // An I/O error may come only from the injected fault, and then the state must equal the one
    // before the step exactly.
    if (!r && r.error().kind == LedgerError::Kind::IoError) {
      ASSERT_TRUE(fault) << r.error().to_string();
      ASSERT_EQ(after, before) << "op " << op;
      continue;
    }
    // Any other refusal must add no transaction and write no journal line.
    if (!r) {
      ASSERT_EQ(after.transactions.size(), tx_before) << "op " << op << ": " << r.error().to_string();
      ASSERT_EQ(lines, 0u) << "op " << op;
    } else if (!fault) {
      ASSERT_EQ(lines, after.transactions.size() - tx_before) << "op " << op;
    }
    // Balances and grant balances stay finite and non-negative whatever amount was fed in.
    for (const auto& [id, a] : after.accounts) {
      ASSERT_TRUE(std::isfinite(a.balance) && std::isfinite(a.welcome_grant_balance)) << id;
      ASSERT_GE(a.balance, 0.0) << id << " op " << op;
      ASSERT_GE(a.welcome_grant_balance, 0.0) << id << " op " << op;
    }
    for (const auto& t : after.transactions) ASSERT_TRUE(std::isfinite(t.amount));
    expected_supply += minted;
    const double actual = supply(after);
    // The tolerance is one millionth of the supply, and never less than 1e-6 absolute.
    ASSERT_NEAR(actual, expected_supply, 1e-6 * std::max(1.0, std::abs(actual))) << "op " << op;
    // Re-anchoring on the measured supply stops tiny per-step rounding from adding up over 1200
    // steps.
    expected_supply = actual;  // keep rounding from adding up

    // True at steps 299, 599, 899 and 1199.
    if (step % 300 == 299) {
      // A refusal that retires an expired offer keeps that change even when its
      // save failed; the next save writes it.
      ASSERT_TRUE(l.save());
      auto reopened = Ledger::open(db, testing::test_options());
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      // Reopening runs genesis, which may refill a reserve that ran low.
      Ledger copy(l.state(), testing::test_options());
      // The copy gets the same genesis pass the reopened ledger ran, so the two differ only if the
      // file lost or altered something.
      copy.ensure_genesis();
      ASSERT_EQ(reopened->state(), copy.state());
      // Skips whatever the save wrote to the journal, so the next step counts only its own lines.
      new_journal_lines();
    }
  }
}

}  // namespace
}  // namespace tolvex::ledger
