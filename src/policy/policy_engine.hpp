// The node's constitution: six built-in rules plus the maintainer's rules from
// policy_rules.json, judged against a payload text and a job's stated terms.
//
// Usage (mesh, server, evolution):
//   policy::JobPolicyContext ctx{mode, job_id, requester, std::nullopt, budget, 60, common::utc_now()};
//   auto verdicts = engine.evaluate(ctx, prompt);          // one verdict per rule, never fails
//   if (auto violation = policy::first_violation(verdicts)) // the failing rule that takes precedence
//     reject(violation->to_string());
//
// evaluate() is a pure function of the engine, the context and the payload and
// may run on any thread. The node keeps its engine behind the policy lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/canary.hpp"
#include "common/json.hpp"
#include "common/records.hpp"
#include "common/time.hpp"

namespace tolvex::policy {

// What a caller states about the job it asks about. Only mode, budget_credits
// and lease_secs influence a verdict; the rest is carried for the caller.
struct JobPolicyContext {
  common::NetworkMode mode;  // PureBYOH exempts the payload from the personal-data rule
  std::string job_id;
  std::string requester;  // the paying account (a reserve account for system work)
  // Empty for every policy check; holds the job's challenge in the context
  // that the compute proof is verified against.
  std::optional<common::CanaryChallenge> canary;
  double budget_credits = 0.0;
  std::uint64_t lease_secs = 0;
  common::UtcTime created_at{};
};

struct RuleVerdict {
  std::string rule_name;
  std::optional<std::string> reason;  // present exactly when the rule failed
  bool passed = true;
  std::uint8_t rule_id = 0;
  std::uint8_t tier = 0;  // lower tier takes precedence
  bool operator==(const RuleVerdict&) const = default;
};

struct PolicyError {
  enum class Kind : std::uint8_t { RuleViolation, ExternalRulesLoad };
  Kind kind = Kind::RuleViolation;
  std::uint8_t rule_id = 0;  // RuleViolation
  std::string rule_name;     // RuleViolation
  std::string reason;        // RuleViolation: the rule's reason; ExternalRulesLoad: the cause
  // "Constitutional rule violation: Rule {id} ({name}) - {reason}" or
  // "Failed to load external policy rules: {cause}".
  std::string to_string() const;
};

// One maintainer rule of policy_rules.json (keys in this order).
struct ExternalRule {
  std::uint8_t id = 0;
  std::uint8_t tier = 0;
  std::string name;
  std::vector<std::string> trigger_terms;
  std::vector<std::string> intent_terms;
  std::vector<std::string> exempt_terms;
  std::string reason;  // empty: "Matched restricted term '{}'"
  bool operator==(const ExternalRule&) const = default;
};
TOLVEX_JSON_RECORD(ExternalRule);

// The ids of the built-in rules, in evaluation order: 26, 30, 43, 44, 45, 46.
std::span<const std::uint8_t> builtin_rule_ids();

// Parses the text of policy_rules.json: one JSON array of rules, nothing but
// white space after it, no rule with a built-in id. Errors are ExternalRulesLoad.
std::expected<std::vector<ExternalRule>, PolicyError> parse_external_rules(std::string_view text);

class PolicyEngine {
 public:
  PolicyEngine() = default;  // no maintainer rules

  // Replaces the maintainer rules with those of `file` and returns their
  // number. A missing file gives 0 and changes nothing; an unreadable or
  // invalid file gives ExternalRulesLoad and changes nothing. Prints nothing.
  std::expected<std::size_t, PolicyError> load_external_rules(const std::filesystem::path& file);

  // One verdict per rule: the six built-in rules in table order, then the
  // maintainer rules in file order. Emits one policy event naming the first
  // failing verdict in that order (see set_policy_event_sink).
  std::vector<RuleVerdict> evaluate(const JobPolicyContext& context, std::string_view payload) const;

  const std::vector<ExternalRule>& external_rules() const { return external_rules_; }
  // 6 + the number of maintainer rules (the network statistics' rule count).
  std::size_t rule_count() const;

 private:
  std::vector<ExternalRule> external_rules_;
};

std::size_t count_passed(std::span<const RuleVerdict> verdicts);
bool all_passed(std::span<const RuleVerdict> verdicts);  // true for an empty list
// The failing verdict that takes precedence (lowest tier, then lowest id, then
// earliest) as a RuleViolation; nothing when all passed.
std::optional<PolicyError> first_violation(std::span<const RuleVerdict> verdicts);

// " word word " form: lower-cased alphanumeric words, each followed by one
// space, apostrophes dropped, everything else a separator.
std::string normalize_text(std::string_view text);
// The first term (as written) whose normalised form occurs in the normalised
// payload as whole words; terms that normalise to nothing are skipped.
std::optional<std::string_view> first_matching_term(std::string_view normalized_payload,
                                                    std::span<const std::string> terms);

// The structured warning that evaluate() emits, "Policy violation: rule {} ({})"
// with target "tolvex_policy". Nothing receives it unless a sink is installed;
// an empty function removes the sink.
using PolicyEventSink = std::function<void(std::string_view target, std::string_view message)>;
void set_policy_event_sink(PolicyEventSink sink);

}  // namespace tolvex::policy
