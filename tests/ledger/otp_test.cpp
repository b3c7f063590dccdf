/*
 * Tests the ledger's one-time codes: issuing per target, verifying, counting failures, locking,
 * expiry and what is stored. StateMachine runs scripted cases against a fresh in-memory ledger,
 * with each script mixing issues, verifications of earlier codes, wrong codes and clock advances.
 * The other tests open a file-backed ledger. They check that targets are trimmed and lower-cased
 * and that only a SHA-256 digest of a code is saved. They also check that a failed save on issue
 * leaves no challenge behind.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/crypto.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::TestClock;

class OtpTest : public testing::LedgerFixture {};

// One step of a script against one target: issue a code, verify one of the
// issued codes (by index) or a wrong one, or let time pass.
struct Step {
  // Only the fields named for a kind are read: code for Verify, seconds for Wait, and expected for
  // Verify.
  enum Kind { Issue, Verify, Wrong, Wait } kind;
  int code = 0;       // Verify: index of the issued code
  bool expected = false;
  int seconds = 0;    // Wait
};

// The helpers fill Step in field order. Wrong and Wait leave expected false.
Step issue() { return {Step::Issue}; }
Step verify(int k, bool ok) { return {Step::Verify, k, ok}; }
Step wrong() { return {Step::Wrong, 0, false}; }
Step wait(int s) { return {Step::Wait, 0, false, s}; }

TEST_F(OtpTest, StateMachine) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // From the cases: a success removes every code for the target, history holds five codes, and a
  // fifth wrong attempt locks. A code is accepted at 599 s and refused at 600 s, and each code
  // keeps its own failure count.
  const Case cases[] = {
      {"accepted once", {issue(), verify(0, true), verify(0, false)}},
      {"either of two codes, both then gone", {issue(), issue(), verify(0, true), verify(1, false)}},
      {"sixth issue pushes out the first",
       {issue(), issue(), issue(), issue(), issue(), issue(), verify(0, false), verify(1, true)}},
      {"four wrong then right", {issue(), wrong(), wrong(), wrong(), wrong(), verify(0, true)}},
      {"fifth wrong locks", {issue(), wrong(), wrong(), wrong(), wrong(), wrong(), verify(0, false)}},
      {"expired after 600 s", {issue(), wait(600), verify(0, false)}},
      {"expiry counts as a wrong attempt",
       {issue(), issue(), wait(601), verify(1, false), issue(), wrong(), wrong(), wrong(), verify(2, true)}},
      {"older code locked by its own count",
       {issue(), wrong(), wrong(), wrong(), wrong(), issue(), wrong(), verify(0, false), verify(1, true)}},
      {"just before expiry", {issue(), wait(599), verify(0, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ledger from empty state per case keeps codes and counts from carrying over between
    // cases.
    Ledger l(LedgerState{}, testing::test_options());
    std::vector<std::string> codes;
    int n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(n++);
      switch (s.kind) {
        case Step::Issue: {
          // Issued in mixed case but verified in lower case, so each case also relies on targets
          // being normalised.
          auto code = l.create_otp_challenge("Ann@X.example", "login");
          ASSERT_TRUE(code);
          // Six digits with no leading zero, which the wrong-code step depends on.
          ASSERT_TRUE(std::regex_match(*code, std::regex("[1-9][0-9]{5}")));
          codes.push_back(*code);
          break;
        }
        case Step::Verify:
          EXPECT_EQ(l.verify_otp("ann@x.example", codes.at(static_cast<std::size_t>(s.code))), s.expected);
          break;
        case Step::Wrong: {
          std::string bad = "000000";  // never issued: codes start at 100000
          EXPECT_EQ(l.verify_otp("ann@x.example", bad), false);
          break;
        }
        case Step::Wait:
          TestClock::advance(std::chrono::seconds(s.seconds));
          break;
      }
    }
  }
}

TEST_F(OtpTest, NormalisationStorageAndCounts) {
  Ledger l = open_ledger();
  // The target is trimmed and lower-cased, and the result keys the challenge and history maps.
  auto code = l.create_otp_challenge("  Bob@Example.ORG ", "reset");
  ASSERT_TRUE(code);
  const auto& challenge = l.state().otp_challenges.at("bob@example.org");
  EXPECT_EQ(challenge.target, "bob@example.org");
  EXPECT_EQ(challenge.code_hash, common::sha256_hex(*code));
  EXPECT_EQ(challenge.purpose, "reset");
  EXPECT_EQ(challenge.expires_at, TestClock::now + std::chrono::seconds(600));
  ASSERT_EQ(l.state().otp_history.at("bob@example.org").size(), 1u);

  // The file holds the digest, never the code.
  std::string file = testing::read_text(db);
  // The code is searched both as a quoted string and as a bare number after a key.
  EXPECT_NE(file.find(common::sha256_hex(*code)), std::string::npos);
  EXPECT_EQ(file.find("\"" + *code + "\""), std::string::npos);
  EXPECT_EQ(file.find(": " + *code), std::string::npos);

  // Empty code: false and nothing counted.
  EXPECT_EQ(l.verify_otp("bob@example.org", "  "), false);
  EXPECT_EQ(l.state().otp_challenges.at("bob@example.org").failed_attempts, 0u);
  // A non-blank malformed code counts as a failure, on both the challenge and its history entry.
  EXPECT_EQ(l.verify_otp("bob@example.org", "999999x"), false);
  EXPECT_EQ(l.state().otp_challenges.at("bob@example.org").failed_attempts, 1u);
  EXPECT_EQ(l.state().otp_history.at("bob@example.org")[0].failed_attempts, 1u);

  // Whitespace around target and code is ignored. Success removes the target's challenge and
  // history, marks the address verified and is saved, as the reopen shows.
  EXPECT_EQ(l.verify_otp(" BOB@example.org\t", " " + *code + " "), true);
  EXPECT_TRUE(l.state().otp_challenges.empty());
  EXPECT_TRUE(l.state().otp_history.empty());
  EXPECT_EQ(l.state().verified_emails.at("bob@example.org"), true);
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), l.state());

  // A mobile number verifies without being recorded as an e-mail address.
  auto sms = l.create_otp_challenge("+15550001", "link");
  // This mobile number verifies, yet verified_emails keeps its single entry.
  ASSERT_TRUE(l.verify_otp("+15550001", *sms).value());
  EXPECT_EQ(l.state().verified_emails.size(), 1u);

  // A whitespace-only target is refused on issue and never verifies.
  auto blank = l.create_otp_challenge(" \t", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "Invariant violation: OTP target is empty");
  EXPECT_EQ(l.verify_otp("  ", "123456"), false);
}

TEST_F(OtpTest, StoredLockAndBlankDigest) {
  Ledger l = open_ledger();
  auto code = *l.create_otp_challenge("c@x.example", "p");
  // A stored count of 5 means locked, so even the correct code is refused and the target's
  // challenge and history are removed.
  l.state_for_tests().otp_challenges.at("c@x.example").failed_attempts = 5;
  EXPECT_EQ(l.verify_otp("c@x.example", code), false);
  EXPECT_FALSE(l.state().otp_challenges.contains("c@x.example"));
  EXPECT_FALSE(l.state().otp_history.contains("c@x.example"));

  // A challenge installed from a sync value has an empty digest and never verifies.
  code = *l.create_otp_challenge("d@x.example", "p");
  l.state_for_tests().otp_challenges.at("d@x.example").code_hash = "";
  l.state_for_tests().otp_history.at("d@x.example")[0].code_hash = "";
  EXPECT_EQ(l.verify_otp("d@x.example", code), false);
}

TEST_F(OtpTest, ExpiredCodeCountsAsWrong) {
  Ledger l = open_ledger();
  auto code = *l.create_otp_challenge("f@x.example", "p");
  // 601 s is past the 600 s lifetime set at issue.
  TestClock::advance(std::chrono::seconds(601));
  EXPECT_EQ(l.verify_otp("f@x.example", code), false);
  EXPECT_EQ(l.state().otp_challenges.at("f@x.example").failed_attempts, 1u);
  // The next issue drops the expired history entry and starts a fresh count.
  auto next = *l.create_otp_challenge("f@x.example", "p");
  EXPECT_EQ(l.state().otp_history.at("f@x.example").size(), 1u);
  EXPECT_EQ(l.state().otp_challenges.at("f@x.example").failed_attempts, 0u);
  EXPECT_EQ(l.verify_otp("f@x.example", next), true);
}

TEST_F(OtpTest, FailedSaveOnIssueKeepsNothing) {
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  Ledger l = open_ledger(faulty);
  // With replacement failing, the save on issue fails, so the call returns an error and the
  // challenge is not kept in memory.
  faulty->fail_replace = true;
  auto code = l.create_otp_challenge("e@x.example", "p");
  ASSERT_FALSE(code);
  EXPECT_TRUE(l.state().otp_challenges.empty());
  EXPECT_TRUE(l.state().otp_history.empty());
}

}  // namespace
}  // namespace tolvex::ledger
