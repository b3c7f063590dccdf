/*
 * Tests the reasoning tree the node scheduler builds for a job, and its choice of a winning
 * branch. new_reasoning_tree fixes the branch count, ids, approach prompts and temperatures. The
 * tests then fill each branch's text, sandbox flag and score by hand and call
 * select_winning_branch, which marks one branch and sets the tree's winning response. The JSON
 * form is checked as text, so float widening and null encoding show directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "common/records.hpp"
#include "common/time.hpp"
#include "scheduler/node_scheduler.hpp"
#include "scheduler/reasoning_tree.hpp"

namespace tolvex::scheduler {
namespace {

// Prompt prefixes indexed by branch position modulo 4, so with eight branches branch 5 reuses the
// first prefix.
const char* const kApproach[4] = {
    "Approach 1 (First-principles analysis): Step-by-step deduction: ",
    "Approach 2 (Mathematical proof / formal logic): Direct calculation: ",
    "Approach 3 (Counter-example testing & verification): Invariant check: ",
    "Approach 4 (Empirical simulation & case analysis): Structured solution: ",
};

TEST(ReasoningTree, BranchCountIsClampedToTwoThroughEight) {
  const auto s = new_node_scheduler("node-x");
  const struct {
    std::uint64_t requested, n;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {20, 8}, {UINT64_MAX, 8}};
  for (const auto& c : cases) {
    const auto tree = s.new_reasoning_tree("job-1", "p", c.requested);
    EXPECT_EQ(tree.num_branches, c.n) << c.requested;
    EXPECT_EQ(tree.branches.size(), c.n) << c.requested;
  }
}

TEST(ReasoningTree, BranchesCarryIdsApproachesAndTemperatures) {
  // The clock is pinned only around the one call, so created_at_ms is known exactly.
  common::set_clock_for_tests([] { return common::from_unix_millis(1'700'000'000'123); });
  const auto tree = new_node_scheduler("node-x").new_reasoning_tree("J", "  why? ", 8);
  common::set_clock_for_tests({});
  // i * 0.15 + 0.4 rounded to 32 bits at each step: indexes 2 and 6 land one
  // step above the float nearest 0.7 and 1.3 (0.7 is written 0.7000000476837158).
  const double temps[8] = {0.4000000059604645, 0.550000011920929, 0.7000000476837158, 0.8500000238418579,
                           1.0,                1.149999976158142, 1.3000000715255737, 1.4500000476837158};
  EXPECT_EQ(tree.job_id, "J");
  EXPECT_EQ(tree.root_prompt, "  why? ");
  EXPECT_EQ(tree.max_depth, 3u);
  EXPECT_EQ(tree.created_at_ms, 1'700'000'000'123u);
  EXPECT_FALSE(tree.winning_response);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& b = tree.branches[i];
    EXPECT_EQ(b.branch_id, "J-branch-" + std::to_string(i + 1));
    EXPECT_EQ(b.hypothesis_prompt, std::string(kApproach[i % 4]) + "  why? ");
    // Widening to double exposes the float's exact value, so each expected entry is the float
    // result, not the decimal: index 2 gives 0.7000000476837158, not 0.7.
    EXPECT_EQ(static_cast<double>(b.temperature), temps[i]) << i;
    EXPECT_EQ(b.depth, 1u);
    EXPECT_FALSE(b.parent_branch_id);
    EXPECT_FALSE(b.assigned_node_id);
    EXPECT_EQ(b.generated_text, "");
    EXPECT_FALSE(b.sandbox_verified);
    EXPECT_EQ(b.constitutional_score, 0.0f);
    EXPECT_FALSE(b.is_winning_path);
  }
}

TEST(ReasoningTree, JsonFormWidensFloatsAndWritesAbsentTextsAsNull) {
  auto tree = new_node_scheduler("node-x").new_reasoning_tree("J", "p", 3);
  tree.created_at_ms = 5;
  // A NaN score has no JSON number, so it must appear as null.
  tree.branches[1].constitutional_score = std::numeric_limits<float>::quiet_NaN();
  const std::string text = json::to_value(tree).dump();
  EXPECT_NE(text.find("\"temperature\":0.4000000059604645"), std::string::npos) << text;
  EXPECT_NE(text.find("\"temperature\":0.7000000476837158"), std::string::npos) << text;
  EXPECT_NE(text.find("\"constitutional_score\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"parent_branch_id\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"winning_response\":null"), std::string::npos) << text;
  // These four top-level keys are expected side by side in alphabetical order.
  EXPECT_NE(text.find("\"created_at_ms\":5,\"job_id\":\"J\",\"max_depth\":3,\"num_branches\":3"), std::string::npos)
      << text;
}

struct BranchFill {
  std::string text;
  bool verified;
  float score;
};

TEST(ReasoningTree, WinnerSelection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<BranchFill> fills;
    // The cases pin the rule. A branch competes only with text or a sandbox pass. Its weight is
    // its score, plus 0.5 if verified, and must exceed -1.0. A later branch wins only if strictly
    // greater. So verified 0.3 makes 0.8 and beats 0.7, and verified -1.5 makes exactly -1.0 and
    // loses.
    int winner;  // -1: none
  };
  const Case cases[] = {
      {"nothing qualifies", {{"", false, 5.0f}, {"", false, 9.0f}}, -1},
      {"verified 0.3 beats unverified 0.7", {{"b", false, 0.7f}, {"a", true, 0.3f}}, 1},
      {"equal verified: first wins", {{"x", true, 0.5f}, {"y", true, 0.5f}}, 0},
      {"verified empty text can win", {{"", true, 0.0f}, {"t", false, 0.2f}}, 0},
      {"weight -1.0 never wins", {{"t", false, -1.0f}, {"", true, -1.5f}}, -1},
      {"just above -1.0 wins", {{"t", false, -0.99f}}, 0},
      {"NaN never wins", {{"t", false, nan}, {"u", true, nan}}, -1},
      {"NaN does not block a later branch", {{"t", true, nan}, {"u", false, -0.5f}}, 1},
      {"later strictly greater wins", {{"a", false, 0.1f}, {"b", false, 0.2f}, {"c", true, -0.4f}}, 1},
  };
  const auto s = new_node_scheduler("node-x");
  for (const auto& c : cases) {
    auto tree = s.new_reasoning_tree("J", "p", c.fills.size());
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      tree.branches[i].generated_text = c.fills[i].text;
      tree.branches[i].sandbox_verified = c.fills[i].verified;
      tree.branches[i].constitutional_score = c.fills[i].score;
    }
    // Copy kept so a no-winner result can be checked to leave every field untouched, compared
    // through the JSON dump.
    const auto before = tree;
    const auto got = s.select_winning_branch(tree);
    if (c.winner < 0) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_EQ(json::to_value(tree).dump(), json::to_value(before).dump()) << c.name << ": tree changed";
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.fills[c.winner].text) << c.name;
    EXPECT_EQ(tree.winning_response, c.fills[c.winner].text) << c.name;
    // Exactly one branch, the winner, carries the mark.
    for (std::size_t i = 0; i < tree.branches.size(); ++i)
      EXPECT_EQ(tree.branches[i].is_winning_path, int(i) == c.winner) << c.name << " branch " << i;
  }
}

TEST(ReasoningTree, SelectingAgainRecomputesMarksAndAnswer) {
  const auto s = new_node_scheduler("node-x");
  auto tree = s.new_reasoning_tree("J", "p", 2);
  tree.branches[0].generated_text = "first";
  tree.branches[0].constitutional_score = 0.9f;
  tree.branches[1].generated_text = "second";
  EXPECT_EQ(s.select_winning_branch(tree), "first");
  tree.branches[1].sandbox_verified = true;
  // Verified 0.5 weighs 1.0, above branch 0's unverified 0.9, so the winner moves to branch 1 and
  // branch 0 loses its mark.
  tree.branches[1].constitutional_score = 0.5f;  // 1.0 beats 0.9
  EXPECT_EQ(s.select_winning_branch(tree), "second");
  EXPECT_EQ(tree.winning_response, "second");
  EXPECT_FALSE(tree.branches[0].is_winning_path);
  EXPECT_TRUE(tree.branches[1].is_winning_path);
  // Nothing qualifies any more: the earlier marks and answer stay.
  for (auto& b : tree.branches) {
    b.generated_text.clear();
    b.sandbox_verified = false;
  }
  // With no qualifying branch, selection returns nothing and does not clear the earlier winner's
  // mark or answer.
  EXPECT_FALSE(s.select_winning_branch(tree));
  EXPECT_EQ(tree.winning_response, "second");
  EXPECT_TRUE(tree.branches[1].is_winning_path);
}

}  // namespace
}  // namespace tolvex::scheduler
