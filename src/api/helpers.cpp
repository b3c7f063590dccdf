#include "api/helpers.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit/audit_log.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"
#include "ledger/ledger.hpp"
#include "ledger/records.hpp"
#include "node/node_state.hpp"
#include "node/settings_files.hpp"
#include "server/access.hpp"
#include "server/response.hpp"

namespace tolvex::api {

void add_routes(server::RouteTable& routes, const StatePtr& state, std::initializer_list<RouteEntry> entries) {
  for (const RouteEntry& entry : entries) {
    routes.set(
        entry.id,
        [state, handler = entry.handler](const ParsedRequest& request, server::RequestContext& context) -> Reply {
          return handler(Call{*state, request, context});
        });
  }
}

std::optional<json::Value> parse_body(const ParsedRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

json::Value body_or_empty(const ParsedRequest& request) { return parse_body(request).value_or(json::Value::object()); }

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(common::trim(*text)) : std::string();
}

Response ok(json::Value reply) {
  reply["success"] = true;
  return server::json_response(200, reply);
}

Response invalid_json() { return server::error_response(400, kInvalidJsonBody); }

Response ledger_error(const ledger::LedgerError& error) { return server::error_response(400, error.to_string()); }

json::Value account_object(const ledger::AccountRecord& account) {
  json::Value v = json::to_value(account);
  v.as_object().erase("password_hash");
  return v;
}

json::Value account_or_null(const std::optional<ledger::AccountRecord>& account) {
  return account ? account_object(*account) : json::Value();
}

void append_audit(node::NodeState& state, std::string_view event_type, std::string_view actor, json::Value details) {
  // Inside a ledger section the record goes with the save of the changes made
  // so far, written ahead of the ledger file; with nothing waiting, now.
  if (ledger::Ledger* held = ledger::SharedLedger::held_here();
      held && held->record_change(std::string(event_type), std::string(actor), details))
    return;
  state.audit->with([&](audit::AuditLog& log) { (void)log.append(event_type, actor, std::move(details)); });
}

boost::asio::awaitable<std::expected<void, ledger::LedgerError>> commit_change(
    node::NodeState& state, std::function<void(ledger::Ledger&)> body) {
  using Saved = ledger::Ledger::Result;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Saved)>(
      [&state, &body](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // Answered from the saver thread with the ledger lock held: only post.
        state.ledger->change(body, [waiting](Saved saved) {
          auto executor = boost::asio::get_associated_executor(*waiting);
          boost::asio::post(executor, [waiting, saved = std::move(saved)]() mutable {
            std::move (*waiting)(std::move(saved));
          });
        });
      },
      boost::asio::use_awaitable);
}

Reply ledger_change(node::NodeState& state, LedgerChange change, AuditEntry audit, std::string_view message) {
  co_return co_await ledger_commit(state, [&](ledger::Ledger& l) {
    if (auto done = change(l); !done) return ledger_error(done.error());
    append_audit(state, audit.event_type, audit.actor, std::move(audit.details));
    json::Value reply = json::Value::object();
    reply["message"] = message;
    return ok(std::move(reply));
  });
}

void set_operator_from_local(node::NodeState& state, const ParsedRequest& request, std::string_view account_id) {
  if (state.is_seed || server::loopback_admin_refusal(request)) return;
  node::set_operator_account(state, account_id);
}

}  // namespace tolvex::api
