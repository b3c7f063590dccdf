/*
 * Gives the ledger and account handlers their shared request and reply steps: parsing the body as
 * JSON and reading fields with defaults, the reply form of an account, the audit append, and the
 * operator-account update that only a local caller can trigger. Each one is a thin wrapper over
 * the json, server and node calls it makes.
 */
#include "api/ledger_support.hpp"

#include "audit/audit_log.hpp"
#include "common/json_codec.hpp"
#include "ledger/records.hpp"
#include "node/node_state.hpp"
#include "node/settings_files.hpp"
#include "server/access.hpp"
#include "server/fields.hpp"

namespace tolvex::api {

std::optional<json::Value> parse_body(const server::ParsedRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

double body_amount(const json::Value& body, std::string_view key) {
  return server::body_f64(body, key).value_or(0.0);
}

json::Value account_object(const ledger::AccountRecord& account) {
  json::Value v = json::to_value(account);
  // The hash is taken out of the encoded object, so every other field the codec writes still
  // reaches the reply.
  v.as_object().erase("password_hash");
  return v;
}

void append_audit(node::NodeState& state, std::string_view event_type, std::string_view actor, json::Value details) {
  // The append's result is dropped, so a failed write never reaches the caller.
  state.audit->with([&](audit::AuditLog& log) { (void)log.append(event_type, actor, std::move(details)); });
}

void set_operator_from_local(node::NodeState& state, const server::ParsedRequest& request,
                             std::string_view account_id) {
  // A seed node, or any refusal from loopback_admin_refusal, leaves the operator account
  // unchanged.
  if (state.is_seed || server::loopback_admin_refusal(request)) return;
  node::set_operator_account(state, account_id);
}

}  // namespace tolvex::api
