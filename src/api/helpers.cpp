/*
 * Shared pieces of the route handlers. add_routes binds each handler to the node state as a Call.
 * The body, reply and ledger-error helpers give the groups one request and reply shape.
 * ledger_change runs a change under ledger_commit and records its audit entry. The detail
 * functions build large table replies in a fixed order: they take a build turn, reserve
 * reply-budget room from an estimate, grow that room to the real text size and then fill a shared
 * body.
 */
#include "api/helpers.hpp"

#include <cerrno>
#include <new>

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

// Each wrapper holds its own copy of the StatePtr, so the node state lives as long as the route
// table keeps the handler; an id given twice keeps the later handler.
void add_routes(server::RouteTable& routes, const StatePtr& state, std::initializer_list<RouteEntry> entries) {
  for (const RouteEntry& entry : entries) {
    routes.set(
        entry.id,
        [state, handler = entry.handler](const ParsedRequest& request, server::RequestContext& context) -> Reply {
          return handler(Call{*state, request, context});
        });
  }
}

// A parse failure gives nullopt and drops the parser's error detail.
std::optional<json::Value> parse_body(const ParsedRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

json::Value body_or_empty(const ParsedRequest& request) { return parse_body(request).value_or(json::Value::object()); }

// A missing field and a blank one both come back empty, so callers test empty() for both cases.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(common::trim(*text)) : std::string();
}

// Sets "success" to true, overwriting any "success" the caller put in the reply.
Response ok(json::Value reply) {
  reply["success"] = true;
  return server::json_response(200, reply);
}

Response invalid_json() { return server::error_response(400, kInvalidJsonBody); }

// A shortage of the node's own funds gets its own response; every other ledger error is answered
// 400 with the error text.
Response ledger_error(const ledger::LedgerError& error) {
  if (error.is_own_shortage()) return server::own_shortage_response(error.to_string());
  return server::error_response(400, error.to_string());
}

// Only an IoError carrying ENOMEM counts; evolution_train turns it into std::bad_alloc so the
// whole change is undone.
bool is_out_of_memory(const ledger::LedgerError& error) {
  return error.kind == ledger::LedgerError::Kind::IoError && error.os_code == ENOMEM;
}

// The serialized account loses its password_hash before it reaches any reply.
json::Value account_object(const ledger::AccountRecord& account) {
  json::Value v = json::to_value(account);
  v.as_object().erase("password_hash");
  return v;
}

json::Value account_or_null(const std::optional<ledger::AccountRecord>& account) {
  return account ? account_object(*account) : json::Value();
}

// If the change fails, its error is answered and no audit entry is written; only a change that
// succeeds is recorded and answered with the message.
Reply ledger_change(node::NodeState& state, LedgerChange change, AuditEntry audit, std::string_view message) {
  co_return co_await ledger_commit(state, [&](ledger::Ledger& l) {
    if (auto done = change(l); !done) return ledger_error(done.error());
    record_change(state, l, audit.event_type, audit.actor, std::move(audit.details));
    json::Value reply = json::Value::object();
    reply["message"] = message;
    return ok(std::move(reply));
  });
}

// Seeds never take an operator account; other nodes take one only when the loopback admin check
// finds no refusal.
void set_operator_from_local(node::NodeState& state, const ParsedRequest& request, std::string_view account_id) {
  if (state.is_seed) return;
  try {
    if (!server::loopback_admin_refusal(request)) node::set_operator_account(state, account_id);
  } catch (const std::bad_alloc&) {
    // As a failed write of its file: the reply it follows stands.
  }
}

void write_success(json::Writer& w) {
  w.key("success");
  w.boolean(true);
}

namespace detail {

// The deadline is fixed once, so the turn wait and the budget reservation together take at most
// reply_room_wait. If either wait fails, the result is nullopt, which callers can answer as busy.
boost::asio::awaitable<std::optional<TableReplyRoom>> table_reply_room(Call call, const common::LastSize& size) {
  const server::ServerContext& server = *call.context.server;
  const auto deadline = std::chrono::steady_clock::now() + server.limits.reply_room_wait;
  auto turn = co_await server.table_reply_builds->acquire(1, server.limits.reply_room_wait);
  if (!turn) co_return std::nullopt;
  auto room = co_await server.reply_budget->reserve(size.estimate(), deadline);
  if (!room) co_return std::nullopt;
  co_return TableReplyRoom{std::move(*turn), std::move(*room), deadline};
}

// fn runs under the ledger lock, and the version is read under the same lock, so it matches the
// state fn saw.
std::uint64_t read_ledger(node::NodeState& state, const std::function<void(const ledger::Ledger&)>& fn) {
  return state.ledger->with([&](ledger::Ledger& l) {
    fn(l);
    return l.version();
  });
}

std::uint64_t ledger_version(node::NodeState& state) { return state.ledger->version(); }

// Text is cached per list kind and keyed by ledger version; version_now lets get check the version
// again. The body string stays empty because the text is sent through shared_body.
Reply shared_list_text(Call call, server::LedgerList list, const server::VersionedText::Build& build) {
  const server::ServerContext& server = *call.context.server;
  auto& texts = server.table_texts->ledger_lists[static_cast<std::size_t>(list)];
  auto version_now = [&] { return ledger_version(call.state); };
  auto entry = co_await texts.get(version_now(), version_now, build, *server.reply_budget);
  if (!entry) co_return server::reply_budget_busy_response();
  Response reply = server::json_text_response(200, "");
  reply.shared_body = (*entry)->text;
  co_return reply;
}

// The reserved room is grown to the real text size before filling; if that fails by the deadline,
// a busy reply is sent and the text is dropped.
Reply table_reply_text(Call call, TableReplyRoom room, std::string text) {
  server::ReplyBudget& budget = *call.context.server->reply_budget;
  if (!co_await budget.grow(room.room, text.size(), room.deadline)) co_return server::reply_budget_busy_response();
  Response reply = server::json_text_response(200, "");
  reply.shared_body = budget.fill(std::move(room.room), std::move(text));
  co_return reply;
}

}  // namespace detail

}  // namespace tolvex::api
