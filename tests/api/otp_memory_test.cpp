#include <gtest/gtest.h>

#include "api/otp_memory.hpp"

namespace tolvex::api {
namespace {
using namespace std::chrono_literals;

TEST(OtpMemory, IssueIntervalAndVerifiedWindow) {
  OtpMemory m;
  common::UtcTime t0 = common::from_unix_seconds(1'700'000'000);
  EXPECT_TRUE(m.try_issue("a@b.c", t0));
  EXPECT_FALSE(m.try_issue("a@b.c", t0 + 59s));
  EXPECT_TRUE(m.try_issue("other@b.c", t0 + 1s));
  EXPECT_TRUE(m.try_issue("a@b.c", t0 + 60s));
  m.cancel_issue("a@b.c");
  EXPECT_TRUE(m.try_issue("a@b.c", t0 + 61s));

  EXPECT_FALSE(m.recently_verified("a@b.c", t0));
  m.mark_verified("a@b.c", t0);
  EXPECT_TRUE(m.recently_verified("a@b.c", t0 + 600s));
  EXPECT_FALSE(m.recently_verified("a@b.c", t0 + 601s));
  m.forget_verified("a@b.c");
  EXPECT_FALSE(m.recently_verified("a@b.c", t0 + 1s));
}

}  // namespace
}  // namespace tolvex::api
