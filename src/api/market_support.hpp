// Helpers of the market, offer and reserve routes: every one of them is a thin
// layer over one ledger operation, run under the ledger lock (then the audit
// lock), answered with JSON built before the locks are released.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "server/http_types.hpp"
#include "server/routes.hpp"

namespace tolvex::audit {
class AuditLog;
}
namespace tolvex::ledger {
class Ledger;
struct AccountRecord;
struct LedgerError;
}  // namespace tolvex::ledger

namespace tolvex::api {

// Registers a handler whose whole work is synchronous (it never waits, so it
// may hold the node's locks from start to end).
void set_sync_route(server::RouteTable& routes, server::RouteId id,
                    std::function<server::Response(const server::ParsedRequest&)> handler);

// The body as one JSON value; nothing when it is not valid JSON.
std::optional<json::Value> parse_json_body(const server::ParsedRequest& request);

// {"success": true}, for a reply to be completed.
json::Value success_value();

// 400 "Invalid JSON body".
server::Response invalid_json_reply();
// 400 with the error's message.
server::Response ledger_error_reply(const ledger::LedgerError& error);

// Appends one audit record and ignores the outcome: a failed append never
// changes a reply. The caller holds the ledger lock (ledger before audit).
void append_audit(audit::AuditLog& log, std::string_view event_type, std::string_view actor, json::Value details);

// An account as replies show it: every field but password_hash.
json::Value account_reply_value(const ledger::AccountRecord& account);

// The five reserved balances as one object.
json::Value reserves_value(const ledger::Ledger& ledger);
// Every loan tranche, newest first.
json::Value loan_tranches_value(const ledger::Ledger& ledger);
// Every grant request.
json::Value grant_requests_value(const ledger::Ledger& ledger);

}  // namespace tolvex::api
