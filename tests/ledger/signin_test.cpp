/*
 * Checks how Ledger signs accounts in, changes passwords and resets them by e-mail, on a ledger
 * opened through a FaultyFileSystem. SetUp adds four accounts whose stored passwords take
 * different forms: a hash_password value, a sha256_hex value, plain text and none. Authority
 * accounts come from test_authorities through test_options, so their keys and seeds are known
 * here. Most checks fold each result into one string with auth_error and compare it with a table,
 * and the faulty switches make the save after a change fail, to show the in-memory record stays as
 * it was.
 */
#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::TestClock;
using testing::test_authorities;

class SignInTest : public testing::LedgerFixture {
 protected:
  // The base SetUp installs the test clock first, so the genesis written by the open carries the
  // fixed time; faulty must exist before the open because the ledger is given it as its file
  // system.
  void SetUp() override {
    LedgerFixture::SetUp();
    faulty = std::make_shared<testing::FaultyFileSystem>();
    ledger.emplace(open_ledger(faulty));
    add("MixedCase", common::hash_password("secret-1"), "Mixed@Example.org");
    add("legacy", common::sha256_hex("old-pass"), "legacy@x.example");
    // The stored e-mail keeps its trailing blank, which UserPasswordsTable and ResetByEmail rely
    // on.
    add("plain", "Plain Text Pw", "plain@x.example ");
    add("nopass", std::nullopt, std::nullopt);
  }
  void add(std::string id, std::optional<std::string> hash, std::optional<std::string> email) {
    NewAccount a;
    a.account_id = std::move(id);
    a.password_hash = std::move(hash);
    a.email = std::move(email);
    ASSERT_TRUE(ledger->create_account(a, false));
  }
  // Success and failure become one comparable string: the signed-in account id, or the error's
  // message text.
  std::string auth_error(std::string_view id, std::string_view credential) {
    auto r = ledger->authenticate(id, credential);
    return r ? "signed in as " + r->account_id : r.error().to_string();
  }

  std::shared_ptr<testing::FaultyFileSystem> faulty;
  // Held in an optional so the ledger can be opened in SetUp, after faulty exists, instead of when
  // the fixture is built.
  std::optional<Ledger> ledger;
};

TEST_F(SignInTest, AuthorityPaths) {
  const auto& founder = test_authorities()[0];
  // Moving the clock makes a refreshed last_active_at differ from the time the ledger was opened
  // with.
  TestClock::advance(std::chrono::seconds(30));
  std::string upper_key = common::to_upper(founder.authority.public_key);
  // The identifier is the founder's public key upper-cased and padded with blanks, and the
  // credential is the seed in hex, so key lookup trims and ignores case.
  auto r = ledger->authenticate("  " + upper_key + " ", founder.seed_hex);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->account_id, "1orbwarden");
  EXPECT_EQ(r->last_active_at, TestClock::now);
  EXPECT_EQ(ledger->get_account("1orbwarden")->last_active_at, TestClock::now);

  const auto& manager = test_authorities()[1];
  struct Case {
    std::string identifier, credential, outcome;
  };
  // A handle works only with its own seed, and the error names the role whose key failed; the role
  // name or account id, in any case, is refused, and an authority's e-mail gets a different
  // refusal.
  const Case cases[] = {
      {founder.handle, founder.seed_hex, "signed in as 1orbwarden"},
      {founder.handle, manager.seed_hex,
       "Authentication failed: Cryptographic signature challenge failed: Recovery phrase or secret key does not "
       "match Founder sovereign public key."},
      {manager.handle, founder.seed_hex,
       "Authentication failed: Cryptographic signature challenge failed: Recovery phrase or secret key does not "
       "match Manager sovereign public key."},
      {" Manager ", manager.seed_hex,
       "Authentication failed: Access Denied: Sovereign authority accounts require the secret handle or "
       "cryptographic public key."},
      {"1ORBWARDEN", "x",
       "Authentication failed: Access Denied: Sovereign authority accounts require the secret handle or "
       "cryptographic public key."},
      {"FOUNDER@tolvex.example", "x",
       "Authentication failed: Access Denied: Sovereign authority accounts cannot be accessed via standard login."},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_error(c.identifier, c.credential), c.outcome) << c.identifier;

  // With the account gone but the authority still configured, the handle and seed still resolve,
  // so the failure comes from the account lookup by id.
  ledger->state_for_tests().accounts.erase("tolvex_manager");
  EXPECT_EQ(auth_error(manager.handle, manager.seed_hex), "Account not found: tolvex_manager");
}

// Identifiers are trimmed and matched regardless of case against ids and e-mails, while passwords
// must match exactly. A stored value never works as a password, an account without one refuses
// even the empty string, and the not-found message keeps the identifier untrimmed.
TEST_F(SignInTest, UserPasswordsTable) {
  struct Case {
    std::string identifier, credential, outcome;
  };
  const std::string legacy_hash = common::sha256_hex("old-pass");
  const Case cases[] = {
      {"  mixedcase\t", "secret-1", "signed in as MixedCase"},
      {"MIXED@example.ORG", "secret-1", "signed in as MixedCase"},
      {"MixedCase", "secret-2", "Authentication failed: Invalid password entered"},
      {"MixedCase", ledger->get_account("MixedCase")->password_hash.value(),
       "Authentication failed: Invalid password entered"},  // a stored hash is never a password
      {"legacy", legacy_hash, "Authentication failed: Invalid password entered"},
      {"plain@x.example", "Plain Text Pw", "Account not found: plain@x.example"},  // stored e-mail has a blank
      {"plain", " Plain Text Pw", "Authentication failed: Invalid password entered"},
      {"plain", "plain text pw", "Authentication failed: Invalid password entered"},
      {"nopass", "", "Authentication failed: Invalid password entered"},
      {" ghost ", "x", "Account not found:  ghost "},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_error(c.identifier, c.credential), c.outcome) << c.identifier;
}

TEST_F(SignInTest, OlderStoredFormsAreUpgraded) {
  for (auto [id, password] : {std::pair{"legacy", "old-pass"}, std::pair{"plain", "Plain Text Pw"}}) {
    auto r = ledger->authenticate(id, password);
    ASSERT_TRUE(r) << id << ": " << r.error().to_string();
    ASSERT_TRUE(r->password_hash);
    EXPECT_TRUE(r->password_hash->starts_with("v1$")) << id;
    // Reopening from the file shows the rewritten v1$ hash was saved, not only changed in memory.
    EXPECT_TRUE(Ledger::open(db, testing::test_options())->get_account(id)->password_hash->starts_with("v1$"));
    EXPECT_TRUE(ledger->authenticate(id, password)) << id;
  }
}

// When the save after sign-in fails, the sign-in still succeeds, but the whole stored record, hash
// form and last_active_at included, stays as before; the clock moves so a changed time would show.
TEST_F(SignInTest, FailedSaveStillSignsInButKeepsMemory) {
  const AccountRecord before = *ledger->get_account("legacy");
  TestClock::advance(std::chrono::seconds(9));
  faulty->fail_replace = true;
  auto r = ledger->authenticate("legacy", "old-pass");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->account_id, "legacy");
  EXPECT_EQ(*ledger->get_account("legacy"), before);
}

// Refusals come first: an unknown account, an authority account, then a wrong or empty current
// password.
TEST_F(SignInTest, ChangePassword) {
  EXPECT_EQ(ledger->change_password("ghost", "a", "b").error().to_string(), "Account not found: ghost");
  EXPECT_EQ(ledger->change_password("1orbwarden", "a", "b").error().to_string(),
            "Authentication failed: Sovereign authority accounts use Ed25519 keys and cannot change password.");
  EXPECT_EQ(ledger->change_password("nopass", "", "b").error().to_string(),
            "Authentication failed: Current password is incorrect");
  const LedgerState before = ledger->state();
  EXPECT_EQ(ledger->change_password("MixedCase", "wrong", "b").error().to_string(),
            "Authentication failed: Current password is incorrect");
  // A wrong current password leaves the whole state unchanged, not only that account.
  EXPECT_EQ(ledger->state(), before);

  ASSERT_TRUE(ledger->change_password("MixedCase", "secret-1", "secret-2"));
  EXPECT_TRUE(ledger->authenticate("MixedCase", "secret-2"));
  EXPECT_FALSE(ledger->authenticate("MixedCase", "secret-1"));
  ASSERT_TRUE(ledger->change_password("plain", "Plain Text Pw", "n"));
  EXPECT_TRUE(ledger->authenticate("plain", "n"));

  // With replacing the file made to fail, the change returns IoError and the record keeps its
  // previous hash.
  faulty->fail_replace = true;
  const AccountRecord kept = *ledger->get_account("MixedCase");
  auto failed = ledger->change_password("MixedCase", "secret-2", "secret-3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LedgerError::Kind::IoError);
  EXPECT_EQ(*ledger->get_account("MixedCase"), kept);
}

TEST_F(SignInTest, ResetByEmail) {
  EXPECT_EQ(ledger->reset_password_by_email(" nobody@x.example", "n").error().to_string(),
            "Account not found: No account registered with email  nobody@x.example");
  EXPECT_EQ(ledger->reset_password_by_email("Manager@Tolvex.example", "n").error().to_string(),
            "Authentication failed: Sovereign authority accounts cannot be reset via email.");
  auto id = ledger->reset_password_by_email(" PLAIN@x.example", "fresh");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "plain");
  EXPECT_TRUE(ledger->authenticate("plain", "fresh"));
  EXPECT_FALSE(ledger->authenticate("plain", "Plain Text Pw"));
}

}  // namespace
}  // namespace tolvex::ledger
