// Evaluation of one maintainer rule (used by PolicyEngine::evaluate).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy/policy_engine.hpp"

namespace tolvex::policy {

// Fails (returns the reason) when a trigger term occurs as whole words, an
// intent term too when the rule has any, and no exempt term does.
std::optional<std::string> check_external_rule(const ExternalRule& rule, std::string_view normalized_payload);

}  // namespace tolvex::policy
