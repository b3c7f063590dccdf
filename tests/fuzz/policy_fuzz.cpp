// Feeds one input to the policy_rules.json reader and, as a payload, to every
// rule, checking the invariants callers rely on.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "policy/policy_engine.hpp"

using namespace tolvex;

namespace {

// Aborting turns a broken invariant into a crash that the fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

policy::PolicyEngine make_engine() {
  // The process id in the name keeps fuzzers running side by side from sharing one rules file.
  auto file = std::filesystem::temp_directory_path() / ("tolvex_fuzz_rules_" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"([
    {"id": 1, "tier": 1, "name": "a", "trigger_terms": ["bomb", "Can't stop"], "exempt_terms": ["ctf"]},
    {"id": 2, "tier": 9, "name": "b", "trigger_terms": ["x"], "intent_terms": ["y z", ""], "reason": "r"}
  ])";
  policy::PolicyEngine engine;
  // Anything other than exactly two loaded rules aborts before fuzzing starts; the file is deleted
  // once it has been read.
  check(engine.load_external_rules(file).value_or(0) == 2);
  std::filesystem::remove(file);
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process and shared by all inputs.
  static const policy::PolicyEngine engine = make_engine();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto rules = policy::parse_external_rules(input)) {
    for (const auto& rule : *rules) {
      auto ids = policy::builtin_rule_ids();
      // No rule read from input may reuse a builtin rule id.
      check(std::find(ids.begin(), ids.end(), rule.id) == ids.end());
    }
  } else {
    check(rules.error().to_string().starts_with("Failed to load external policy rules: "));
  }

  policy::JobPolicyContext ctx;
  // The first byte picks the mode by its value modulo 3 and the budget by its top bit. For
  // example, 0x83 = 131, 131 % 3 = 2 gives hybrid(0.5), and the set top bit gives 0 credits.
  std::uint8_t first = size ? data[0] : 0;
  ctx.mode = first % 3 == 0 ? common::NetworkMode::pure_byoh()
             : first % 3 == 1 ? common::NetworkMode::tolvex_network()
                              : common::NetworkMode::hybrid(0.5);
  ctx.budget_credits = (first & 0x80) ? 0.0 : 2.0;
  ctx.lease_secs = 60;
  auto verdicts = engine.evaluate(ctx, input);
  // Every input gets exactly eight verdicts, and a verdict passes exactly when it has no reason.
  check(verdicts.size() == 8);
  for (const auto& v : verdicts) check(v.passed == !v.reason.has_value());
  check(policy::all_passed(verdicts) == !policy::first_violation(verdicts).has_value());

  std::string normalized = policy::normalize_text(input);
  // Even an empty input must normalize to text with a single space at each end and no doubled
  // spaces.
  check(normalized.front() == ' ' && normalized.back() == ' ');
  check(normalized.find("  ") == std::string::npos);
  return 0;
}
