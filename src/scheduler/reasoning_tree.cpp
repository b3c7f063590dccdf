/*
 * Builds and judges reasoning trees. A new tree gets 2 to 8 depth-1 branches, each holding the
 * root prompt behind a cycled approach prefix and each given a rising temperature. Selection later
 * weighs every branch by its verification flag and score, marks the single winner and copies its
 * text into the tree. The JSON records fix the field names that both types are written and read
 * with.
 */
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "scheduler/node_scheduler.hpp"
#include "scheduler/reasoning_tree.hpp"

namespace tolvex::scheduler {

using json::field;

TOLVEX_JSON_RECORD_IMPL(ThoughtBranch, "ThoughtBranch", field("branch_id", &ThoughtBranch::branch_id),
                        field("parent_branch_id", &ThoughtBranch::parent_branch_id),
                        field("depth", &ThoughtBranch::depth),
                        field("hypothesis_prompt", &ThoughtBranch::hypothesis_prompt),
                        field("temperature", &ThoughtBranch::temperature),
                        field("assigned_node_id", &ThoughtBranch::assigned_node_id),
                        field("generated_text", &ThoughtBranch::generated_text),
                        field("sandbox_verified", &ThoughtBranch::sandbox_verified),
                        field("constitutional_score", &ThoughtBranch::constitutional_score),
                        field("is_winning_path", &ThoughtBranch::is_winning_path))

TOLVEX_JSON_RECORD_IMPL(TreeOfThoughtJob, "TreeOfThoughtJob", field("job_id", &TreeOfThoughtJob::job_id),
                        field("root_prompt", &TreeOfThoughtJob::root_prompt),
                        field("num_branches", &TreeOfThoughtJob::num_branches),
                        field("max_depth", &TreeOfThoughtJob::max_depth),
                        field("branches", &TreeOfThoughtJob::branches),
                        field("winning_response", &TreeOfThoughtJob::winning_response),
                        field("created_at_ms", &TreeOfThoughtJob::created_at_ms))

namespace {

// Branch i takes prefix i % 4, so in an 8-branch tree branches 1 and 5 share the first approach.
constexpr std::array<std::string_view, 4> APPROACH_PREFIXES = {
    "Approach 1 (First-principles analysis): Step-by-step deduction: ",
    "Approach 2 (Mathematical proof / formal logic): Direct calculation: ",
    "Approach 3 (Counter-example testing & verification): Invariant check: ",
    "Approach 4 (Empirical simulation & case analysis): Structured solution: ",
};

// i * 0.15 + 0.4 with the product and the sum each rounded to 32 bits.
float branch_temperature(std::uint64_t i) {
  // Storing through volatile forces the product to be rounded to a float before the add, so
  // extended precision or a fused multiply-add cannot merge the two roundings. For i = 2 this
  // gives 0.3f, then 0.7f.
  volatile float product = static_cast<float>(i) * 0.15f;
  return product + 0.4f;
}

}  // namespace

TreeOfThoughtJob NodeScheduler::new_reasoning_tree(std::string job_id, const std::string& root_prompt,
                                                           std::uint64_t requested_branches) const {
  // A request for 0 or 1 branches gives 2, and a request for 20 gives 8.
  const std::uint64_t n = requested_branches < 2 ? 2 : (requested_branches > 8 ? 8 : requested_branches);
  TreeOfThoughtJob tree;
  tree.branches.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ThoughtBranch b;
    // Branch ids count from 1, so job "j7" gets "j7-branch-1" through "j7-branch-n".
    b.branch_id = fmt::format("{}-branch-{}", job_id, i + 1);
    b.depth = 1;
    b.hypothesis_prompt = fmt::format("{}{}", APPROACH_PREFIXES[i % 4], root_prompt);
    b.temperature = branch_temperature(i);
    tree.branches.push_back(std::move(b));
  }
  // The job id is moved only after the loop, because every branch id is formatted from it.
  tree.job_id = std::move(job_id);
  tree.root_prompt = root_prompt;
  tree.num_branches = n;
  tree.max_depth = 3;
  tree.created_at_ms = static_cast<std::uint64_t>(common::unix_millis(common::utc_now()));
  return tree;
}

std::optional<std::string> NodeScheduler::select_winning_branch(TreeOfThoughtJob& tree) const {
  // An unverified branch scored -1.0 cannot win, but a verified branch scored -1.0 weighs -0.5 and
  // can.
  float best = -1.0f;
  std::optional<std::size_t> winner;
  for (std::size_t i = 0; i < tree.branches.size(); ++i) {
    const auto& b = tree.branches[i];
    float weight;
    if (b.sandbox_verified) {
      weight = b.constitutional_score + 0.5f;
    } else if (!b.generated_text.empty()) {
      weight = b.constitutional_score;
    } else {
      continue;
    }
    if (weight > best) {  // false for NaN
      best = weight;
      winner = i;
    }
  }
  if (!winner) return std::nullopt;
  // Clearing the flag on every other branch leaves exactly one winner when selection runs again on
  // the same tree.
  for (std::size_t i = 0; i < tree.branches.size(); ++i) tree.branches[i].is_winning_path = (i == *winner);
  tree.winning_response = tree.branches[*winner].generated_text;
  // A verified branch with empty text can still win, and then the response returned is empty.
  return tree.branches[*winner].generated_text;
}

}  // namespace tolvex::scheduler
