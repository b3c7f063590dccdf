// How the self-test prints a job's outcome: one line, whatever the text holds.
#include "node/self_test.hpp"

#include <gtest/gtest.h>

namespace tolvex::node {
namespace {

// Each case pairs an outcome with its exact printed form: Ok or Err around a quoted text. Quotes,
// backslashes, line breaks, tabs, NUL, control characters, combining marks and invisible spaces
// are escaped, while printable accents, bullets and CJK letters pass through unchanged.
TEST(SelfTestOutcome, EscapesSoTheOutcomeStaysOnOneLine) {
  using Outcome = std::expected<std::string, NodeError>;
  const struct {
    Outcome outcome;
    const char* printed;
  } cases[] = {
      {Outcome("plain"), "Ok(\"plain\")"},
      {Outcome(std::unexpected(NodeError{NodeError::Kind::ComputeJobFailed, "refused \"x\""})),
       "Err(\"refused \\\"x\\\"\")"},
      {Outcome(std::unexpected(NodeError{NodeError::Kind::NoComputeJobRunner})),
       "Err(\"No compute job runner in this build\")"},
      {Outcome("a \"b\" c\\d"), "Ok(\"a \\\"b\\\" c\\\\d\")"},
      {Outcome("l1\nl2\r\tx"), "Ok(\"l1\\nl2\\r\\tx\")"},
      {Outcome(std::string("nul\0end", 7)), "Ok(\"nul\\0end\")"},
      {Outcome("esc\x1b del\x7f"), "Ok(\"esc\\u{1b} del\\u{7f}\")"},
      {Outcome("it's \u2022 caf\u00e9 \u4e2d"), "Ok(\"it's \u2022 caf\u00e9 \u4e2d\")"},
      {Outcome("e\u0301 soft\u00ad nbsp\u00a0 ls\u2028"), "Ok(\"e\\u{301} soft\\u{ad} nbsp\\u{a0} ls\\u{2028}\")"},
  };
  // The printed text must match byte for byte, so any change to escaping breaks every case it
  // touches.
  for (const auto& c : cases) EXPECT_EQ(outcome_debug_text(c.outcome), c.printed);
}

}  // namespace
}  // namespace tolvex::node
