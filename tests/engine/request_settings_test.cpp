/*
 * Checks the per-request inference settings: the fixed defaults, which members read_job_settings
 * copies from a parsed JSON body and which it ignores, and what tree_branch_settings derives. Most
 * expectations are stated relative to default_request_settings(), so changing one default shows up
 * in several tests at once.
 */
#include "engine/request_settings.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tolvex::engine {
namespace {

TEST(RequestSettings, Defaults) {
  InferenceSettings s = default_request_settings();
  EXPECT_EQ(s.image_engine, "web_grounding");
  EXPECT_EQ(s.image_style, "photorealistic");
  EXPECT_EQ(s.aspect_ratio, "1:1");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_EQ(s.temperature, 0.7);
  EXPECT_EQ(s.top_p, 0.9);
  EXPECT_EQ(s.max_tokens, 256u);
  EXPECT_EQ(s.repeat_penalty, 1.1f);
  EXPECT_TRUE(s.web_search);
  EXPECT_TRUE(kLocalImageEngine.starts_with("local_"));
}

// Only a JSON boolean false turns web search off. The string "false", the number 0, null, a
// missing key and a body that is an array rather than an object all keep the default of true.
TEST(RequestSettings, ComputeRequestWebSearchOnlyOffForJsonFalse) {
  struct Case {
    const char* body;
    bool web_search;
  };
  const Case cases[] = {
      {R"({"web_search": false})", false},
      {R"({"web_search": true})", true},
      {R"({"web_search": "false"})", true},
      {R"({"web_search": 0})", true},
      {R"({"web_search": null})", true},
      {R"({})", true},
      {R"([false])", true},
  };
  for (const Case& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(read_job_settings(*body).web_search, c.web_search) << c.body;
  }
}

TEST(RequestSettings, ComputeRequestCopiesStringsAndChatTurns) {
  // The second turn carries an extra sent_at key and is still kept, so a turn may hold keys the
  // reader does not use.
  auto body = json::parse(R"({"image_engine": "vector_svg", "image_style": "vector", "aspect_ratio": "16:9",
    "messages": [{"role": "user", "text": "hi"}, {"role": "assistant", "text": "hello", "sent_at": 1}],
    "temperature": 0.1})");
  ASSERT_TRUE(body);
  InferenceSettings s = read_job_settings(*body);
  EXPECT_EQ(s.image_engine, "vector_svg");
  EXPECT_EQ(s.image_style, "vector");
  EXPECT_EQ(s.aspect_ratio, "16:9");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[1].role, "assistant");
  EXPECT_EQ(s.messages[1].text, "hello");
  // Only the members the route copies; the rest keep their defaults.
  EXPECT_EQ(s.temperature, 0.7);
}

TEST(RequestSettings, ComputeRequestIgnoresMembersOfOtherTypes) {
  // A member of the wrong type is skipped rather than failing the read, and a turn with no text
  // does not survive. The result therefore equals the defaults exactly.
  auto body = json::parse(R"({"image_engine": 5, "image_style": null, "aspect_ratio": ["16:9"],
    "messages": [{"role": "user"}]})");
  ASSERT_TRUE(body);
  EXPECT_EQ(read_job_settings(*body), default_request_settings());
  auto not_list = json::parse(R"({"messages": {"role": "user", "text": "x"}})");
  ASSERT_TRUE(not_list);
  EXPECT_TRUE(read_job_settings(*not_list).messages.empty());
}

TEST(RequestSettings, TreeBranch) {
  // A branch differs from the defaults only in temperature, max_tokens (384) and web search, which
  // is off. Widened to double, 0.85f is 0.850000023841857..., so comparing it with the literal
  // 0.85 would fail.
  InferenceSettings s = tree_branch_settings(0.85f);
  InferenceSettings expected = default_request_settings();
  expected.temperature = static_cast<double>(0.85f);  // the f32 value, not 0.85
  expected.max_tokens = 384;
  expected.web_search = false;
  EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace tolvex::engine
