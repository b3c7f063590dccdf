#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "api/otp_memory.hpp"

namespace tolvex::api {
namespace {
using namespace std::chrono_literals;

const common::UtcTime t0 = common::from_unix_seconds(1'700'000'000);

// A target of exactly the longest length kept, numbered.
std::string longest_target(std::size_t n) {
  std::string target = fmt::format("{}@", n);
  target.resize(OtpMemory::kMaxTargetBytes, 'x');
  return target;
}

TEST(OtpMemory, IssueIntervalAndVerifiedWindow) {
  OtpMemory m;
  EXPECT_TRUE(m.try_issue("a@b.c", t0));
  EXPECT_FALSE(m.try_issue("a@b.c", t0 + 59s));
  EXPECT_TRUE(m.try_issue("other@b.c", t0 + 1s));
  EXPECT_TRUE(m.try_issue("a@b.c", t0 + 60s));
  m.cancel_issue("a@b.c");
  EXPECT_TRUE(m.try_issue("a@b.c", t0 + 61s));

  EXPECT_FALSE(m.recently_verified("a@b.c", t0));
  m.mark_verified(OtpMemory::room_for_proof("a@b.c"), t0);
  EXPECT_TRUE(m.recently_verified("a@b.c", t0 + 600s));
  EXPECT_FALSE(m.recently_verified("a@b.c", t0 + 601s));
  m.forget_verified("a@b.c");
  EXPECT_FALSE(m.recently_verified("a@b.c", t0 + 1s));
}

// The room a check makes is its own: dropped unused, it leaves the tables as
// they were, a proof another check of the same target kept meanwhile included.
TEST(OtpMemory, ARoomDroppedUnusedKeepsNothingAndTakesNothing) {
  OtpMemory m;
  const OtpMemory::Held empty = m.held();
  for (int i = 0; i < 40; ++i) (void)OtpMemory::room_for_proof(fmt::format("wrong-{}@b.c", i));
  EXPECT_EQ(m.held().targets, empty.targets);

  // Two checks of one target at once: the first is refused after the second
  // was accepted, and after a third was refused.
  std::optional<OtpMemory::ProofRoom> first(OtpMemory::room_for_proof("a@b.c"));
  std::optional<OtpMemory::ProofRoom> second(OtpMemory::room_for_proof("a@b.c"));
  std::optional<OtpMemory::ProofRoom> third(OtpMemory::room_for_proof("a@b.c"));
  third.reset();
  m.mark_verified(std::move(*second), t0);
  first.reset();
  EXPECT_TRUE(m.recently_verified("a@b.c", t0 + 1s));
  EXPECT_EQ(m.held().targets, 1u);
  // A later accepted check renews the proof in place.
  m.mark_verified(OtpMemory::room_for_proof("a@b.c"), t0 + 300s);
  EXPECT_TRUE(m.recently_verified("a@b.c", t0 + 900s));
  EXPECT_EQ(m.held().targets, 1u);
}

// A target the ledger cannot hold a code for is kept nowhere: it gets no room
// and no rate-limit mark (the ledger refuses it).
TEST(OtpMemory, TargetsLongerThanTheLedgerHoldsAreNeverKept) {
  OtpMemory m;
  const std::string longest = longest_target(0);
  const std::string too_long = longest + "x";
  for (const std::string& target : {too_long, std::string(4 << 20, 'y'), std::string()}) {
    EXPECT_TRUE(OtpMemory::room_for_proof(target).empty());
    EXPECT_TRUE(m.try_issue(target, t0));
    EXPECT_TRUE(m.try_issue(target, t0 + 1s));
    m.mark_verified(OtpMemory::room_for_proof(target), t0);
    EXPECT_FALSE(m.recently_verified(target, t0));
  }
  EXPECT_EQ(m.held().targets, 0u);

  EXPECT_FALSE(OtpMemory::room_for_proof(longest).empty());
  EXPECT_TRUE(m.try_issue(longest, t0));
  EXPECT_FALSE(m.try_issue(longest, t0 + 1s));
}

// Each table holds at most kMaxTargets targets: a full one drops the entries
// past their window first, then the oldest; what it holds stays within
// kMaxTargets × kMaxTargetBytes per table however many targets come.
TEST(OtpMemory, EachTableIsBoundedAndTheOldestGivesWay) {
  constexpr std::size_t kMax = OtpMemory::kMaxTargets;
  OtpMemory m;
  const auto bounded = [&] {
    const OtpMemory::Held held = m.held();
    EXPECT_LE(held.targets, 2 * kMax);
    EXPECT_LE(held.target_bytes, 2 * kMax * OtpMemory::kMaxTargetBytes);
  };

  // Full of fresh entries: the oldest gives way, one by one.
  for (std::size_t n = 0; n < kMax; ++n) {
    const auto at = t0 + std::chrono::milliseconds(n);
    ASSERT_TRUE(m.try_issue(longest_target(n), at));
    m.mark_verified(OtpMemory::room_for_proof(longest_target(n)), at);
  }
  EXPECT_EQ(m.held().targets, 2 * kMax);
  const auto later = t0 + 10s;
  for (std::size_t n = kMax; n < kMax + 3; ++n) {
    ASSERT_TRUE(m.try_issue(longest_target(n), later));
    m.mark_verified(OtpMemory::room_for_proof(longest_target(n)), later);
  }
  bounded();
  for (std::size_t n : {std::size_t{3}, kMax - 1, kMax, kMax + 2}) {
    EXPECT_FALSE(m.try_issue(longest_target(n), later)) << n;
    EXPECT_TRUE(m.recently_verified(longest_target(n), later)) << n;
  }
  for (std::size_t n : {0, 1, 2}) {
    EXPECT_FALSE(m.recently_verified(longest_target(n), later)) << n;
    EXPECT_TRUE(m.try_issue(longest_target(n), later)) << n;  // its mark gave way
  }
  bounded();

  // Once every entry is past its window, a new one sweeps them all out.
  const auto past = later + 11min;
  ASSERT_TRUE(m.try_issue("fresh@b.c", past));
  m.mark_verified(OtpMemory::room_for_proof("fresh@b.c"), past);
  EXPECT_EQ(m.held().targets, 2u);
  EXPECT_FALSE(m.try_issue("fresh@b.c", past + 1s));
  EXPECT_TRUE(m.recently_verified("fresh@b.c", past));
}

}  // namespace
}  // namespace tolvex::api
