// The records of a reasoning tree: one job's root prompt, its branches (one
// hypothesis each, with the text generated for it and its checks) and the
// winning answer. Built and judged by NodeScheduler (new_reasoning_tree,
// select_winning_branch). Field order is declaration order, which is also the
// key order of their directly written text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tolvex::scheduler {

struct ThoughtBranch {
  std::string branch_id;
  std::optional<std::string> parent_branch_id;
  std::uint64_t depth = 0;
  std::string hypothesis_prompt;
  float temperature = 0;
  std::optional<std::string> assigned_node_id;
  std::string generated_text;
  bool sandbox_verified = false;
  float constitutional_score = 0;
  bool is_winning_path = false;
  bool operator==(const ThoughtBranch&) const = default;
};
TOLVEX_JSON_RECORD(ThoughtBranch);

struct TreeOfThoughtJob {
  std::string job_id;
  std::string root_prompt;
  std::uint64_t num_branches = 0;
  std::uint64_t max_depth = 0;
  std::vector<ThoughtBranch> branches;
  std::optional<std::string> winning_response;
  std::uint64_t created_at_ms = 0;
  bool operator==(const TreeOfThoughtJob&) const = default;
};
TOLVEX_JSON_RECORD(TreeOfThoughtJob);

}  // namespace tolvex::scheduler
