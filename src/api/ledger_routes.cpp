// The ledger routes: the whole-ledger sync, balance, transaction list, and the
// two credit-moving POSTs (which an ordinary node has already relayed to the
// seed before they get here).
#include "api/ledger_support.hpp"
#include "api/route_groups.hpp"
#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {

namespace {

using server::ParsedRequest;
using server::RequestContext;
using server::Response;
using Awaitable = boost::asio::awaitable<Response>;

// Donation targets the dashboard may name by their short names.
std::string reserve_for_target(const std::string& target) {
  if (target == "ai_treasury" || target == "reserve:ai_treasury") return "reserve:ai_treasury";
  if (target == "network_reserve" || target == "reserve:network_operations") return "reserve:network_operations";
  if (target == "reward_reserve" || target == "reserve:reward_pool") return "reserve:community_rewards";
  return target;
}

json::Value transactions_value(const std::vector<ledger::TransactionRecord>& txs) {
  json::Value list = json::Value::array();
  for (const auto& tx : txs) list.push_back(json::to_value(tx));
  return list;
}

}  // namespace

void register_ledger_routes(server::RouteTable& routes, const StatePtr& state) {
  using server::RouteId;

  routes.set(RouteId::LedgerSync, [state](const ParsedRequest&, RequestContext&) -> Awaitable {
    json::Value reply = json::Value::object();
    state->ledger->with([&](ledger::Ledger& l) {
      reply["ledger_state"] = l.state_to_value();
      reply["success"] = true;
      reply["timestamp"] = common::rfc3339(common::utc_now());
    });
    co_return server::json_response(200, reply);
  });

  routes.set(RouteId::LedgerBalance, [state](const ParsedRequest& req, RequestContext&) -> Awaitable {
    auto account = server::query_value(req.query, "account");
    if (!account) co_return server::error_response(400, "Query param 'account' required");
    set_operator_from_local(*state, req, *account);
    auto found = state->ledger->with([&](ledger::Ledger& l) { return l.get_account(*account); });
    if (!found) co_return server::error_response(404, "Account not found");
    json::Value reply = json::Value::object();
    reply["account_id"] = found->account_id;
    reply["balance"] = found->balance;
    reply["role"] = found->role;
    reply["success"] = true;
    reply["transferable_balance"] = std::max(found->balance - found->welcome_grant_balance, 0.0);
    reply["welcome_grant_balance"] = found->welcome_grant_balance;
    co_return server::json_response(200, reply);
  });

  routes.set(RouteId::LedgerTransactions, [state](const ParsedRequest& req, RequestContext&) -> Awaitable {
    auto account = server::query_value(req.query, "account");
    json::Value reply = json::Value::object();
    state->ledger->with([&](ledger::Ledger& l) {
      reply["transactions"] = transactions_value(account ? l.transactions_for_account(*account) : l.transactions());
    });
    reply["success"] = true;
    co_return server::json_response(200, reply);
  });

  routes.set(RouteId::LedgerTransfer, [state](const ParsedRequest& req, RequestContext&) -> Awaitable {
    auto body = parse_body(req);
    if (!body) co_return server::error_response(400, kInvalidJsonBody);
    const std::string from = server::body_text_or_from_user(server::body_text(*body, "from"), *body).value_or("");
    const std::string to = server::body_text_or_to_user(server::body_text(*body, "to"), *body).value_or("");
    const double amount = body_amount(*body, "amount");
    auto done = state->ledger->with([&](ledger::Ledger& l) {
      auto r = l.transfer(from, to, amount);
      if (r) {
        json::Value details = json::Value::object();
        details["amount"] = amount;
        details["to"] = to;
        append_audit(*state, "P2P_CREDIT_TRANSFER", from, std::move(details));
      }
      return r;
    });
    if (!done) co_return server::error_response(400, done.error().to_string());
    json::Value reply = json::Value::object();
    reply["message"] = "Transfer successful";
    reply["success"] = true;
    co_return server::json_response(200, reply);
  });

  routes.set(RouteId::LedgerDonate, [state](const ParsedRequest& req, RequestContext&) -> Awaitable {
    auto body = parse_body(req);
    if (!body) co_return server::error_response(400, kInvalidJsonBody);
    const std::string from = server::body_text_or_from_user(server::body_text(*body, "from"), *body).value_or("");
    const std::string target = reserve_for_target(
        server::body_text_or_target_reserve(server::body_text(*body, "target"), *body).value_or(""));
    const double amount = body_amount(*body, "amount");
    auto done = state->ledger->with([&](ledger::Ledger& l) {
      auto r = l.donate_to_reserve(from, target, amount);
      if (r) {
        json::Value details = json::Value::object();
        details["amount"] = amount;
        details["target"] = target;
        append_audit(*state, "VOLUNTARY_DONATION", from, std::move(details));
      }
      return r;
    });
    if (!done) co_return server::error_response(400, done.error().to_string());
    json::Value reply = json::Value::object();
    reply["message"] = "Donation successful";
    reply["success"] = true;
    co_return server::json_response(200, reply);
  });
}

}  // namespace tolvex::api
