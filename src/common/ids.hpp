// Random identifiers ("node-" + 32 hex digits of a version-4 UUID) and the
// ledger's reserved account ids.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::common {

// 32 lower-case hex digits of a random version-4 UUID, no hyphens.
std::string uuid_v4_simple();
// The hyphenated 36-character form.
std::string uuid_v4_hyphenated();

// prefix + uuid_v4_simple().
std::string new_id(std::string_view prefix);
inline std::string new_node_id() { return new_id("node-"); }
inline std::string new_job_id() { return new_id("job-"); }
inline std::string new_loan_id() { return new_id("loan-"); }

inline std::string reserve_ai_treasury_id() { return "reserve:ai_treasury"; }
inline std::string reserve_community_rewards_id() { return "reserve:community_rewards"; }
inline std::string reserve_central_id() { return "reserve:central"; }
inline std::string founder_account_id() { return "account:founder_sovereign"; }
inline std::string reserve_network_operations_id() { return "reserve:network_operations"; }

}  // namespace tolvex::common
