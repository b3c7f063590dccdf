/*
 * Thin helpers shared by route handlers: wrapping a synchronous handler as a coroutine route,
 * parsing a request body as JSON, fixed success and 400 replies, an audit append that drops its
 * result, and JSON views of accounts, reserves, loan tranches and grant requests.
 */
#include "api/market_support.hpp"

#include "audit/audit_log.hpp"
#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "server/response.hpp"

namespace tolvex::api {

void set_sync_route(server::RouteTable& routes, server::RouteId id,
                    std::function<server::Response(const server::ParsedRequest&)> handler) {
  // The handler is moved into the lambda, which ignores the request context and returns the
  // handler's result at once without suspending.
  routes.set(id, [handler = std::move(handler)](const server::ParsedRequest& request,
                                                server::RequestContext&) -> boost::asio::awaitable<server::Response> {
    co_return handler(request);
  });
}

std::optional<json::Value> parse_json_body(const server::ParsedRequest& request) {
  auto value = json::parse(request.body);
  // A parse failure yields nullopt; the parser's error detail is dropped.
  if (!value) return std::nullopt;
  return std::move(*value);
}

json::Value success_value() {
  json::Value v = json::Value::object();
  v["success"] = true;
  return v;
}

server::Response invalid_json_reply() { return server::error_response(400, "Invalid JSON body"); }

server::Response ledger_error_reply(const ledger::LedgerError& error) {
  return server::error_response(400, error.to_string());
}

void append_audit(audit::AuditLog& log, std::string_view event_type, std::string_view actor, json::Value details) {
  (void)log.append(event_type, actor, std::move(details));
}

json::Value account_reply_value(const ledger::AccountRecord& account) {
  json::Value v = json::to_value(account);
  // Removes password_hash from the serialised copy so no reply carries it; the account record
  // itself is not changed.
  v.as_object().erase("password_hash");
  return v;
}

json::Value reserves_value(const ledger::Ledger& ledger) {
  json::Value v = json::Value::object();
  for (const auto& [id, balance] : ledger.reserve_balances()) v[id] = balance;
  return v;
}

json::Value loan_tranches_value(const ledger::Ledger& ledger) { return json::to_value(ledger.list_loan_tranches()); }

json::Value grant_requests_value(const ledger::Ledger& ledger) {
  return json::to_value(ledger.list_grant_requests());
}

}  // namespace tolvex::api
