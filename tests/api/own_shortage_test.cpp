// A change that fails for the node's own shortage (no descriptor free) is
// answered 503 with its cause and "retry later": not 400, which tells a caller
// its request was at fault, and not made here as though the seed could not be
// reached. Nothing of it stands, and the same request goes through once
// descriptors are free again.
#include <gtest/gtest.h>

#include <string>

#include "seed/seed_client.hpp"
#include "support/api_node.hpp"
#include "support/descriptors_taken.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::DescriptorsTaken;

std::size_t feedback_entries(tolvex::testing::ApiNode& node) {
  const auto listed = node.call("GET", "/api/feedback");
  const json::Value* entries = listed.body.find("entries");
  return entries && entries->is_array() ? entries->as_array().size() : 0;
}

TEST(OwnShortage, AChangeWithoutADescriptorIsAnsweredRetryAndNothingOfItStands) {
  struct Case {
    const char* name;
    bool seed;
    std::string cause;  // how the error starts
  } cases[] = {
      // The seed makes the change itself: its journal, audit record or save
      // finds no descriptor.
      {"seed", true, "File I/O error: "},
      // An ordinary node whose seed port is closed makes a change itself only
      // once it has asked the seed; here it could not even ask.
      {"ordinary node", false, std::string(seed::kRelayShortMessage)},
  };
  const std::string body = R"({"user_id":"ann","category":"General","message":"the map is slow"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvex::testing::ApiNode node(c.seed);
    // The same change goes through first: whatever the node makes on its
    // first use is made before descriptors run out.
    ASSERT_EQ(node.post("/api/feedback", body).status, 200);
    const std::size_t records = node.audit_records().size();
    tolvex::testing::Reply refused;
    {
      DescriptorsTaken taken(0);
      refused = node.post("/api/feedback", body);
    }
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_TRUE(refused.error().starts_with(c.cause)) << refused.error();
    EXPECT_TRUE(refused.error().ends_with("; retry later")) << refused.error();
    if (c.seed) {
      EXPECT_NE(refused.error().find("Too many open files"), std::string::npos) << refused.error();
    }
    EXPECT_NE(refused.raw.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused.raw;
    EXPECT_EQ(feedback_entries(node), 1u);
    EXPECT_EQ(node.audit_records().size(), records);

    const auto retried = node.post("/api/feedback", body);
    EXPECT_EQ(retried.status, 200) << retried.raw;
    EXPECT_EQ(feedback_entries(node), 2u);
  }
}

}  // namespace
}  // namespace tolvex::api
