/*
 * Checks that each stored text field refuses a value one byte over its cap with the field's name
 * and the cap in the message, and leaves memory, the ledger file and the journal untouched. It
 * also checks that a value of exactly the cap is not refused for length. The fixture seeds two
 * contributors, a network offer and a sell listing, so cases that need existing records find them.
 * A table pairs each expected message with an operation wrapped to return Ledger::Result and with
 * the cap, and the test runs the whole table once over the cap, then once at it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/records.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::read_text;

class FieldCaps : public testing::LedgerFixture {
 protected:
  // Seeds ann and ben with welcome grants, one offer for the comment case, and a listing by ann
  // that the payment-reference case buys as ben; any failing ASSERT ends SetUp.
  void SetUp() override {
    LedgerFixture::SetUp();
    ledger.emplace(open_ledger());
    for (const char* id : {"ann", "ben"}) ASSERT_TRUE(ledger->register_contributor(id, true));
    ASSERT_TRUE(ledger->create_network_offer("user", "Bonus", 5, 24, "NONE", "ALL"));
    auto listing = ledger->create_sell_listing("ann", 10, 1, "SELL", std::nullopt, std::nullopt);
    ASSERT_TRUE(listing);
    listing_id = listing->id;
  }
  // Empty until SetUp emplaces the ledger opened through the base fixture.
  std::optional<Ledger> ledger;
  // Id of ann's listing, read by the payment-reference case.
  std::string listing_id;
};

// A text of exactly n bytes, so bytes(cap + 1) is the shortest value that must be refused.
std::string bytes(std::size_t n) { return std::string(n, 'x'); }

// Keeps only the error of an expected, so operations that return a record fit the table's
// Ledger::Result signature.
template <class T>
Ledger::Result drop(const std::expected<T, LedgerError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every text the ledger stores has a cap: one byte more is refused with the
// field's name and the cap, before any journal line, and nothing changes;
// a text of exactly the cap is stored.
TEST_F(FieldCaps, OverlongTextsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* message;
    std::function<Ledger::Result(Ledger&, const std::string&)> op;
    std::size_t cap;
  };
  // Turns a field setter into an account-creation case. The id joins the text size and the current
  // account count, so each run gets a fresh id, e.g. new-254-N for the e-mail at its cap, and
  // accounts created earlier in the at-cap pass do not collide.
  auto account = [](std::function<void(NewAccount&, const std::string&)> set) {
    return [set](Ledger& l, const std::string& text) -> Ledger::Result {
      NewAccount a;
      a.account_id = "new-" + std::to_string(text.size()) + "-" + std::to_string(l.state().accounts.size());
      set(a, text);
      auto r = l.create_account(a, true);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  // Some messages appear twice because different operations check the same field, e.g. the mobile
  // through account creation and through the welcome-grant claim.
  const Case cases[] = {
      {"Account id is too long (at most 128 bytes)",
       [&](Ledger& l, auto& t) { return drop(l.register_contributor(t, true)); }, 128},
      {"E-mail is too long (at most 254 bytes)", account([](NewAccount& a, auto& t) { a.email = t; }), 254},
      {"First name is too long (at most 256 bytes)", account([](NewAccount& a, auto& t) { a.first_name = t; }), 256},
      {"Last name is too long (at most 256 bytes)", account([](NewAccount& a, auto& t) { a.last_name = t; }), 256},
      {"Mobile is too long (at most 32 bytes)", account([](NewAccount& a, auto& t) { a.mobile = t; }), 32},
      {"UPI id is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return l.update_profile("ben", std::nullopt, t, std::nullopt); }, 256},
      {"PayPal id is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return l.update_profile("ben", std::nullopt, std::nullopt, t); }, 256},
      {"Mobile is too long (at most 32 bytes)",
       [](Ledger& l, auto& t) { return drop(l.claim_mobile_welcome_grant("ben", t)); }, 32},
      {"OTP target is too long (at most 254 bytes)",
       [](Ledger& l, auto& t) { return drop(l.create_otp_challenge(t, "login")); }, 254},
      {"Purpose is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return drop(l.request_grant(5, t, "tolvex_manager")); }, 256},
      {"Tranche id is too long (at most 128 bytes)",
       [](Ledger& l, auto& t) { return l.disburse_treasury_loan(t, "p", 5); }, 128},
      {"Reason is too long (at most 256 bytes)", [](Ledger& l, auto& t) { return l.mint_liquidity_replica(t, 5); },
       256},
      {"Reason is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return l.burn_credits("reserve:network_operations", 1, t); }, 256},
      {"PayPal id is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return drop(l.create_sell_listing("ann", 1, 1, "SELL", std::nullopt, t)); }, 256},
      {"Payment reference is too long (at most 128 bytes)",
       [&](Ledger& l, auto& t) { return l.buy_market_listing(listing_id, "ben", t); }, 128},
      {"Title is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return drop(l.create_network_offer("user", t, 1, 1, "", "")); }, 256},
      {"Target filter is too long (at most 256 bytes)",
       [](Ledger& l, auto& t) { return drop(l.create_network_offer("user", "t", 1, 1, "", t)); }, 256},
      {"Comment is too long (at most 4096 bytes)",
       [](Ledger& l, auto& t) {
         // The claimant is ben plus the text size. Over the cap that gives ben4097, which is
         // refused for length before any look-up. At the cap it gives ben4096, which is registered
         // before the second pass.
         return drop(l.claim_network_offer(l.state().network_offers.front().id, "ben" + std::to_string(t.size()), t));
       },
       4096},
      {"Feedback message is too long (at most 4096 bytes)",
       [](Ledger& l, auto& t) { return drop(l.submit_feedback("ann", "Bugs", t, std::nullopt)); }, 4096},
      {"Account id is too long (at most 128 bytes)",
       [](Ledger& l, auto& t) { return drop(l.submit_feedback(t, "Bugs", "hi", std::nullopt)); }, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Snapshots memory, the ledger file and the journal to prove that the refusal wrote nothing.
    const LedgerState before = ledger->state();
    const std::string file = read_text(db), journal = read_text(wal);
    auto refused = c.op(*ledger, bytes(c.cap + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), std::string("Invariant violation: ") + c.message);
    EXPECT_EQ(ledger->state(), before);
    EXPECT_EQ(read_text(db), file);
    EXPECT_EQ(read_text(wal), journal);
  }
  // At the cap the claim names an account that does not exist: make it exist.
  ASSERT_TRUE(ledger->register_contributor("ben4096", false));
  // At the cap an operation may still fail for some other reason; only a length refusal fails the
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto stored = c.op(*ledger, bytes(c.cap));
    if (!stored) {
      EXPECT_EQ(stored.error().to_string().find("too long"), std::string::npos) << stored.error().to_string();
    }
  }
}

}  // namespace
}  // namespace tolvex::ledger
