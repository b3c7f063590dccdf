// The kit every route group of the REST API is written with: the handler
// shape, its registration, the request body, the reply builders, account
// objects, the audit append and the operator-account update.
//
// How to write a route group
// --------------------------
// A group is one file src/api/<group>_routes.cpp with one register function,
// declared in api/route_groups.hpp and called once from api.cpp. Its routes
// (path, method, access class, relay) are rows of server/routes.cpp's table;
// the group adds only their handlers. Each handler is a free function in the
// file's anonymous namespace, taking a `Call` and returning a `Reply`:
//
//   Reply balance(Call call) {
//     auto account = server::query_value(call.request.query, "account");
//     if (!account) co_return server::error_response(400, "Query param 'account' required");
//     auto found = call.state.ledger->with([&](ledger::Ledger& l) { return l.get_account(*account); });
//     if (!found) co_return server::error_response(404, "Account not found");
//     json::Value reply = json::Value::object();
//     reply["balance"] = found->balance;
//     co_return ok(std::move(reply));
//   }
//
//   Reply transfer(Call call) {
//     auto body = parse_body(call.request);
//     if (!body) co_return invalid_json();
//     const std::string from = server::body_text(*body, {"from", "from_user"}).value_or("");
//     ...
//     co_return ledger_change(
//         call.state, [&](ledger::Ledger& l) { return l.transfer(from, to, amount); },
//         {"P2P_CREDIT_TRANSFER", from, json::Object{{"amount", amount}, {"to", to}}}, "Transfer successful");
//   }
//
//   void register_ledger_routes(server::RouteTable& routes, const StatePtr& state) {
//     add_routes(routes, state, {{RouteId::LedgerBalance, balance}, {RouteId::LedgerTransfer, transfer}});
//   }
//
// Rules every handler keeps:
// - Read all inputs first: the body through parse_body (answer an unparsable
//   one with invalid_json(), or use body_or_empty() where every field has a
//   default), fields through server/fields.hpp (an alias key is one more key in
//   the list, in order), the query through server::query_value.
// - Take the node state's locks one at a time with `with`; where two are held,
//   the ledger lock comes before the audit lock. Build the whole reply while
//   the locks are held, release them, then co_return. Never co_await while a
//   lock is held. A handler that changes the ledger takes its lock with
//   `co_await ledger_commit(call.state, body)` instead of `with`: the reply
//   then waits for the save that holds the change, shared with other changes.
// - A change that stands is never answered as failed: the reply to a change,
//   its text included (ok(), server::json_response), is made inside the body
//   that makes the change, where finding no memory takes the change back
//   whole, so that once the change is saved only moves remain. Whatever a
//   handler does after the change must not fail for memory either (see
//   set_operator_from_local), or be made ready before it. A body that makes
//   several changes and finds no memory for a later one fails whole
//   (is_out_of_memory) unless the earlier ones are meant to stand alone.
// - The audit record of a ledger change is made inside that body with
//   record_change, after the change: it is written ahead of the save that
//   holds the change, so a crash never keeps one without the other. A
//   sign-in, which renews the account's last_active_at, is such a change.
//   Only a record that describes no ledger change (an attestation) is
//   appended on its own with append_audit.
// - Handlers run on the node's handler pool (api.cpp), not on the I/O threads,
//   so waiting for a lock is allowed. The exceptions, /api/health and
//   /api/status, run on the I/O thread: they wait on no lock held across I/O
//   (status tries those, and when one is held, builds its reply through
//   on_handler_pool).
// - Reply with ok() for {"success": true, ...} under 200, with
//   server::json_response for any other shape, and with server::error_response
//   (or ledger_error / invalid_json) for a refusal. A failed change is never
//   answered as done; a record that cannot be written fails the change it
//   describes (a sign-in still signs in, without its renewal), while a failed
//   append of a record that describes no change never changes a reply.
// - The access class checks the table marks as run before the handler
//   (LoopbackAdmin, the relay) are not repeated; RoleGated and SettlementGated
//   checks run inside the handler (server/access.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "ledger/ledger_error.hpp"
#include "node/ledger_change.hpp"
#include "server/http_types.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"

namespace tolvex::ledger {
class Ledger;
struct AccountRecord;
struct LedgerError;
}  // namespace tolvex::ledger
namespace tolvex::node {
struct NodeState;
}

namespace tolvex::api {

using StatePtr = std::shared_ptr<node::NodeState>;
using server::ParsedRequest;
using server::Response;
using server::RouteId;

// What a handler is given: the node state, the request and the server's
// context (seed link, web root). All three outlive the handler's run.
struct Call {
  node::NodeState& state;
  const ParsedRequest& request;
  server::RequestContext& context;
};
using Reply = boost::asio::awaitable<Response>;
using Handler = Reply (*)(Call);

struct RouteEntry {
  RouteId id;
  Handler handler;
};
// Sets each entry's handler in the table, bound to `state`.
void add_routes(server::RouteTable& routes, const StatePtr& state, std::initializer_list<RouteEntry> entries);

// Runs `work` on the node's handler pool and resumes with its reply (for a
// handler on the I/O thread that finds it would have to wait); in place when
// the state has no pool (a state built alone, in tests).
Reply on_handler_pool(node::NodeState& state, Reply work);

// ---- Request body ----------------------------------------------------------
inline constexpr std::string_view kInvalidJsonBody = "Invalid JSON body";
// The body as one JSON document; nothing when it does not parse (an empty
// body included).
std::optional<json::Value> parse_body(const ParsedRequest& request);
// The body as one JSON document; an empty object when it does not parse.
json::Value body_or_empty(const ParsedRequest& request);
// The text trimmed of white space at both ends; "" when there is none.
std::string trimmed(const std::optional<std::string>& text);

// ---- Replies ---------------------------------------------------------------
// 200 with `reply` and "success": true added.
Response ok(json::Value reply = json::Value::object());
// 400 "Invalid JSON body".
Response invalid_json();
// 400 with the ledger error's message; for an error of the node's own
// shortage (LedgerError::is_own_shortage: a file the change needed could not
// be opened or written for want of a descriptor or memory), 503 with it
// (server::own_shortage_response), which does not make the caller's request
// out to be at fault.
Response ledger_error(const ledger::LedgerError& error);
// True for the error of a ledger operation that found no memory (IoError
// ENOMEM): inside a grouped change's body, throwing std::bad_alloc on it takes
// back the body's earlier changes as well.
bool is_out_of_memory(const ledger::LedgerError& error);

// An account as replies show it: every field but the password hash.
json::Value account_object(const ledger::AccountRecord& account);
// The account object, or JSON null when there is no account.
json::Value account_or_null(const std::optional<ledger::AccountRecord>& account);

// ---- Node effects ----------------------------------------------------------
// Audit records and grouped ledger changes (node/ledger_change.hpp).
using node::append_audit;
using node::commit_change;
using node::record_change;

// Handlers that change the ledger use this in place of `ledger->with`:
// `co_await ledger_commit(call.state, [&](ledger::Ledger& l) { ... })`. The
// body returns a std::expected<T, LedgerError> or a Response, as with `with`.
// When the save fails, a successful result becomes that save's error (a
// Response: ledger_error()); a refusal stays as it is. A body that found no
// memory before it returned has its change taken back and gives that error
// (IoError ENOMEM) as well.
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&, ledger::Ledger&>> ledger_commit(node::NodeState& state, Body body) {
  using R = std::invoke_result_t<Body&, ledger::Ledger&>;
  std::optional<R> result;
  auto saved = co_await commit_change(state, [&](ledger::Ledger& l) { result.emplace(body(l)); });
  if (!result) {  // the body threw: `saved` is the error it was answered with
    if constexpr (std::is_same_v<R, Response>)
      co_return ledger_error(saved.error());
    else
      co_return R(std::unexpect, saved.error());
  }
  if (!saved) {
    if constexpr (std::is_same_v<R, Response>) {
      if (result->status == 200) co_return ledger_error(saved.error());
    } else {
      if (result->has_value()) co_return R(std::unexpect, saved.error());
    }
  }
  co_return std::move(*result);
}

// ---- Replies that grow with the ledger ---------------------------------------
// Lists whose reply is the same for every reader of one version of the ledger
// are made once per version and shared (server/shared_text.hpp); a list that
// differs per request (a filter) is built a few at a time. Both are held in
// the reply budget while they are sent (server/reply_budget.hpp):
//
//   co_return co_await shared_table_reply(
//       call, server::LedgerList::Feedback, [](const ledger::Ledger& l) { return l.feedback_entries(); },
//       [](json::Writer& w, const std::vector<ledger::FeedbackRecord>& entries) {
//         w.begin_object();
//         w.key("entries");
//         json::write_sorted(w, entries);
//         write_success(w);
//         w.end_object();
//       });
//
// `copy` runs under the ledger lock and takes what the reply shows (a copy of
// records: quick, so ledger changes do not wait behind a long writing);
// `write` then writes the reply's whole object from it outside the lock, its
// keys in ascending order as ok() gives them ("success" in its place among
// them). A shared list is made once per version of the ledger and served
// whatever the reply budget holds. table_reply builds at most
// server::kTableReplyBuilds replies at once, each in room of the reply budget
// asked for before it is built (sized from the last one) and grown to its
// own size once built; a reply that gets no turn or no room within
// limits.reply_room_wait in all is answered 503 (reply_budget_busy_response),
// without being built when the room for the estimate did not come, and never
// after a byte of it was sent. One larger than the whole budget is answered
// once it can hold all of it.
template <class Copy, class Write>
Reply shared_table_reply(Call call, server::LedgerList list, Copy copy, Write write);
template <class Copy, class Write>
Reply table_reply(Call call, Copy copy, Write write);

// "success": true, as a member of an object being written.
void write_success(json::Writer& w);

// One audit record to append: event type, actor and details.
struct AuditEntry {
  std::string_view event_type;
  std::string_view actor;
  json::Value details;
};
using LedgerChange = std::function<std::expected<void, ledger::LedgerError>(ledger::Ledger&)>;
// Runs `change` as a grouped ledger change (ledger_commit) with `audit` as its
// record (record_change). When both are durable, answers ok() with
// {"message": message}; otherwise ledger_error() and nothing is recorded.
Reply ledger_change(node::NodeState& state, LedgerChange change, AuditEntry audit, std::string_view message);

// On an ordinary node, makes `account_id` the operator account when the request
// comes from the local dashboard (loopback peer, not cross-site, local Origin);
// any other caller leaves it as it is. Nothing on the seed. Throws nothing: a
// setting that finds no memory is left as it was (or its file as it was), so
// that it can follow a change that stands.
void set_operator_from_local(node::NodeState& state, const ParsedRequest& request, std::string_view account_id);

namespace detail {
// A reply made for one request (table_reply): its turn to be built and its
// room in the reply budget, sized from `size`, both taken within one
// limits.reply_room_wait (until `deadline`); nothing when either did not come
// in time.
struct TableReplyRoom {
  server::AsyncBudget::Lease turn;
  server::ReplyBudget::Reservation room;
  std::chrono::steady_clock::time_point deadline;
};
boost::asio::awaitable<std::optional<TableReplyRoom>> table_reply_room(Call call, const common::LastSize& size);
// Runs `fn` under the ledger lock; the ledger's version it saw.
std::uint64_t read_ledger(node::NodeState& state, const std::function<void(const ledger::Ledger&)>& fn);
// The ledger's version now (ledger::SharedLedger::version).
std::uint64_t ledger_version(node::NodeState& state);
// 200 with `text` as its body, held in the room taken for it once that room
// has grown to the text's size by the room's deadline; else the 503.
Reply table_reply_text(Call call, TableReplyRoom room, std::string text);
// 200 with the text of `list` for the ledger's version at this call or a
// later one, made by `build` when none is kept; else the 503.
Reply shared_list_text(Call call, server::LedgerList list, const server::VersionedText::Build& build);
}  // namespace detail

template <class Copy, class Write>
Reply shared_table_reply(Call call, server::LedgerList list, Copy copy, Write write) {
  co_return co_await detail::shared_list_text(call, list, [&](std::string buffer) {
    server::VersionedText::Built built;
    std::optional<std::invoke_result_t<Copy&, const ledger::Ledger&>> records;
    built.version = detail::read_ledger(call.state, [&](const ledger::Ledger& l) { records.emplace(copy(l)); });
    json::Writer w(false, std::move(buffer));
    write(w, *records);
    built.text = w.take();
    return built;
  });
}

template <class Copy, class Write>
Reply table_reply(Call call, Copy copy, Write write) {
  static common::LastSize size;
  auto room = co_await detail::table_reply_room(call, size);
  if (!room) co_return server::reply_budget_busy_response();
  std::string text;
  {
    std::optional<std::invoke_result_t<Copy&, const ledger::Ledger&>> records;
    detail::read_ledger(call.state, [&](const ledger::Ledger& l) { records.emplace(copy(l)); });
    json::Writer w(false, size.buffer());
    write(w, *records);
    text = w.take();
  }
  size.note(text.size());
  co_return co_await detail::table_reply_text(call, std::move(*room), std::move(text));
}

}  // namespace tolvex::api
