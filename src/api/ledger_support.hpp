// Helpers shared by the ledger and account route handlers: the JSON body, the
// amount reader, the account object of replies, the audit append and the
// operator-account update that only a local dashboard may trigger.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "server/http_types.hpp"

namespace tolvex::ledger {
struct AccountRecord;
}
namespace tolvex::node {
struct NodeState;
}

namespace tolvex::api {

inline constexpr std::string_view kInvalidJsonBody = "Invalid JSON body";

// The request body as one JSON document; nothing when it does not parse (an
// empty body included).
std::optional<json::Value> parse_body(const server::ParsedRequest& request);

// An amount key: any JSON number as a 64-bit float; anything else 0.0.
double body_amount(const json::Value& body, std::string_view key);

// An account as replies show it: every field but the password hash.
json::Value account_object(const ledger::AccountRecord& account);

// Appends one audit record under the audit lock; a failed append is ignored.
// Callers that hold the ledger lock take it first (ledger, then audit).
void append_audit(node::NodeState& state, std::string_view event_type, std::string_view actor, json::Value details);

// On an ordinary node, makes `account_id` the operator account when the request
// comes from the local dashboard (loopback peer, not cross-site, local Origin);
// any other caller leaves it as it is. Nothing on the seed.
void set_operator_from_local(node::NodeState& state, const server::ParsedRequest& request,
                             std::string_view account_id);

}  // namespace tolvex::api
