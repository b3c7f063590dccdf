// The ledger routes: the whole-ledger sync, balance, transaction list, and the
// two credit-moving POSTs (which an ordinary node has already relayed to the
// seed before they get here).
#include "api/route_groups.hpp"
#include "common/json_codec.hpp"
#include "common/json_writer.hpp"
#include "common/time.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

// Donation targets the dashboard may name by their short names.
std::string reserve_for_target(const std::string& target) {
  if (target == "ai_treasury" || target == "reserve:ai_treasury") return "reserve:ai_treasury";
  if (target == "network_reserve" || target == "reserve:network_operations") return "reserve:network_operations";
  if (target == "reward_reserve" || target == "reserve:reward_pool") return "reserve:community_rewards";
  return target;
}

// The bytes are those of ok() on {"ledger_state": state_to_value(),
// "timestamp": ...}: keys in ascending order. The text of the ledger state is
// written under the ledger lock, once per version of the ledger, straight
// from its records (no copy of the ledger, no value tree): a change waits for
// at most that one writing. Every reader of that version shares the text
// (server/shared_text.hpp), kept while the version holds; each reply adds its
// own time stamp.
Reply sync(Call call) {
  server::ServerContext& server = *call.context.server;
  ledger::SharedLedger& ledger = *call.state.ledger;
  auto build = [&](std::string buffer) {
    server::VersionedText::Built built;
    json::Writer w(false, std::move(buffer));
    ledger.with([&](ledger::Ledger& l) {
      built.version = l.version();
      l.state().write_without_credentials(w);
    });
    built.text = w.take();
    return built;
  };
  auto entry = co_await server.table_texts->ledger_sync.get(
      ledger.version(), [&] { return ledger.version(); }, build, *server.reply_budget);
  if (!entry) co_return server::reply_budget_busy_response();
  json::Writer stamp(false);
  stamp.string(common::rfc3339(common::utc_now()));
  Response reply = server::json_text_response(200, "{\"ledger_state\":");
  reply.shared_body = (*entry)->text;
  reply.body_tail = ",\"success\":true,\"timestamp\":" + stamp.take() + "}";
  co_return reply;
}

Reply balance(Call call) {
  auto account = server::query_value(call.request.query, "account");
  if (!account) co_return server::error_response(400, "Query param 'account' required");
  set_operator_from_local(call.state, call.request, *account);
  auto found = call.state.ledger->with([&](ledger::Ledger& l) { return l.get_account(*account); });
  if (!found) co_return server::error_response(404, "Account not found");
  json::Value reply = json::Value::object();
  reply["account_id"] = found->account_id;
  reply["balance"] = found->balance;
  reply["role"] = found->role;
  reply["transferable_balance"] = std::max(found->balance - found->welcome_grant_balance, 0.0);
  reply["welcome_grant_balance"] = found->welcome_grant_balance;
  co_return ok(std::move(reply));
}

// The whole list is shared by the readers of one version of the ledger; one
// account's is built for its request.
Reply transactions(Call call) {
  auto write = [](json::Writer& w, const std::vector<ledger::TransactionRecord>& txs) {
    w.begin_object();
    write_success(w);
    w.key("transactions");
    json::write_sorted(w, txs);
    w.end_object();
  };
  if (auto account = server::query_value(call.request.query, "account"))
    co_return co_await table_reply(
        call, [&](const ledger::Ledger& l) { return l.transactions_for_account(*account); }, write);
  co_return co_await shared_table_reply(
      call, server::LedgerList::Transactions, [](const ledger::Ledger& l) { return l.transactions(); }, write);
}

Reply transfer(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string from = server::body_text(*body, {"from", "from_user"}).value_or("");
  const std::string to = server::body_text(*body, {"to", "to_user"}).value_or("");
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  AuditEntry audit{"P2P_CREDIT_TRANSFER", from, json::Object{{"amount", amount}, {"to", to}}};
  co_return co_await ledger_change(
      call.state, [&](ledger::Ledger& l) { return l.transfer(from, to, amount); },
      std::move(audit), "Transfer successful");
}

Reply donate(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string from = server::body_text(*body, {"from", "from_user"}).value_or("");
  const std::string target = reserve_for_target(server::body_text(*body, {"target", "target_reserve"}).value_or(""));
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  AuditEntry audit{"VOLUNTARY_DONATION", from, json::Object{{"amount", amount}, {"target", target}}};
  co_return co_await ledger_change(
      call.state, [&](ledger::Ledger& l) { return l.donate_to_reserve(from, target, amount); },
      std::move(audit), "Donation successful");
}

}  // namespace

void register_ledger_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {
                 {RouteId::LedgerSync, sync},
                 {RouteId::LedgerBalance, balance},
                 {RouteId::LedgerTransactions, transactions},
                 {RouteId::LedgerTransfer, transfer},
                 {RouteId::LedgerDonate, donate},
             });
}

}  // namespace tolvex::api
