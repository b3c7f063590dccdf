// Reserves, grants and loans: the treasury's views and actions. The actions
// take no requester and are recorded under fixed actors.
#include "api/market_support.hpp"
#include "api/route_groups.hpp"
#include "audit/audit_log.hpp"
#include "common/ids.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {
namespace {

using server::ParsedRequest;
using server::Response;
using server::RouteId;

constexpr std::string_view kFounderActor = "1orbwarden";
constexpr std::string_view kCentralReserveActor = "CentralReserve";
constexpr std::string_view kNetworkReserveActor = "NetworkReserve";

Response message_reply(std::string_view message) {
  json::Value reply = success_value();
  reply["message"] = message;
  return server::json_response(200, reply);
}

Response reserves(node::NodeState& state) {
  return state.ledger->with([&](ledger::Ledger& l) {
    json::Value reply = success_value();
    reply["reserves"] = reserves_value(l);
    const auto& s = l.state();
    json::Value settings = json::Value::object();
    settings["network_ops_share_pct"] = s.network_ops_share_pct;
    settings["ai_dev_share_pct"] = s.ai_dev_share_pct;
    settings["tolvex_compute_charge_pct"] = s.tolvex_compute_charge_pct;
    settings["mobile_cooldown_days"] = s.mobile_cooldown_days;
    reply["settings"] = std::move(settings);
    reply["loan_tranches"] = loan_tranches_value(l);
    reply["grant_requests"] = grant_requests_value(l);
    return server::json_response(200, reply);
  });
}

Response grants(node::NodeState& state) {
  return state.ledger->with([&](ledger::Ledger& l) {
    json::Value reply = success_value();
    reply["grant_requests"] = grant_requests_value(l);
    return server::json_response(200, reply);
  });
}

// Every accepted value is applied; a refused one leaves its setting as it was
// and the first refusal is answered (a refused change never reads as done).
Response settings(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  return state.ledger->with([&](ledger::Ledger& l) {
    std::optional<ledger::LedgerError> first_refusal;
    auto note = [&](const ledger::Ledger::Result& r) {
      if (!r && !first_refusal) first_refusal = r.error();
    };
    if (auto pct = server::body_f64(*body, "tolvex_compute_charge_pct")) note(l.set_compute_charge_pct(*pct));
    // Days above 32 bits are refused by the ledger rather than cut.
    if (auto days = server::body_u64(*body, "mobile_cooldown_days")) note(l.set_mobile_cooldown_days(*days));
    auto ops = server::body_f64(*body, "network_ops_share_pct");
    auto dev = server::body_f64(*body, "ai_dev_share_pct");
    if (ops && dev) note(l.set_revenue_split(*ops, *dev));
    if (first_refusal) return ledger_error_reply(*first_refusal);
    return message_reply("Settings updated");
  });
}

Response withdraw(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  return state.ledger->with([&](ledger::Ledger& l) {
    if (auto done = l.withdraw_network_reserve(amount); !done) return ledger_error_reply(done.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["amount"] = amount;
      append_audit(log, "FOUNDER_NETWORK_WITHDRAWAL", kFounderActor, std::move(details));
      return message_reply("Withdrawal executed");
    });
  });
}

Response grant_request(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string requester = server::body_text(*body, "requester").value_or("Manager");
  const double amount =
      server::body_number_or_requested_credits(server::body_f64(*body, "amount"), *body).value_or(0.0);
  const std::string purpose = server::body_text(*body, "purpose").value_or("Community Compute Grant");
  return state.ledger->with([&](ledger::Ledger& l) {
    auto id = l.request_grant(amount, purpose, requester);
    if (!id) return ledger_error_reply(id.error());
    json::Value reply = success_value();
    reply["request_id"] = *id;
    reply["grant_requests"] = grant_requests_value(l);
    return server::json_response(200, reply);
  });
}

Response grant_resolve(node::NodeState& state, const ParsedRequest& request, bool approve) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string request_id = server::body_text_or_id(server::body_text(*body, "request_id"), *body).value_or("");
  return state.ledger->with([&](ledger::Ledger& l) {
    auto done = approve ? l.approve_grant_request(request_id) : l.deny_grant_request(request_id);
    if (!done) return ledger_error_reply(done.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["request_id"] = request_id;
      append_audit(log, approve ? "GRANT_REQUEST_APPROVED" : "GRANT_REQUEST_DENIED", kFounderActor,
                   std::move(details));
      json::Value reply = success_value();
      reply["grant_requests"] = grant_requests_value(l);
      if (approve) reply["reserves"] = reserves_value(l);
      return server::json_response(200, reply);
    });
  });
}

Response loan_approve(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const double principal = server::body_f64(*body, "principal").value_or(0.0);
  const std::string purpose = server::body_text(*body, "purpose").value_or("AI Training Tranche");
  const std::string tranche_id = common::new_loan_id();
  return state.ledger->with([&](ledger::Ledger& l) {
    if (auto done = l.disburse_treasury_loan(tranche_id, purpose, principal); !done)
      return ledger_error_reply(done.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["tranche_id"] = tranche_id;
      details["principal"] = principal;
      append_audit(log, "LOAN_TRANCHE_APPROVED", kFounderActor, std::move(details));
      json::Value reply = success_value();
      reply["tranche_id"] = tranche_id;
      reply["loan_tranches"] = loan_tranches_value(l);
      reply["reserves"] = reserves_value(l);
      return server::json_response(200, reply);
    });
  });
}

Response replica_mint(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  const std::string reason = server::body_text(*body, "reason").value_or("Dormant credit liquidity replenishment");
  return state.ledger->with([&](ledger::Ledger& l) {
    if (auto done = l.mint_liquidity_replica(reason, amount); !done) return ledger_error_reply(done.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["amount"] = amount;
      details["reason"] = reason;
      append_audit(log, "LIQUIDITY_REPLICA_MINT", kCentralReserveActor, std::move(details));
      return message_reply("Liquidity replica minted to Network Reserve");
    });
  });
}

Response replica_burn(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  const std::string reason = server::body_text(*body, "reason").value_or("Dormant return buyback permanent burn");
  return state.ledger->with([&](ledger::Ledger& l) {
    if (auto done = l.burn_credits(common::reserve_network_operations_id(), amount, reason); !done)
      return ledger_error_reply(done.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["amount"] = amount;
      details["reason"] = reason;
      append_audit(log, "CREDIT_PERMANENT_BURN", kNetworkReserveActor, std::move(details));
      return message_reply("Credits permanently burned from circulation");
    });
  });
}

Response dormant_sweep(node::NodeState& state, const ParsedRequest& request) {
  // A body that does not parse counts as an empty one here.
  const json::Value body = parse_json_body(request).value_or(json::Value::object());
  const std::int64_t days = server::body_count_or_days(server::body_i64(body, "threshold_days"), body).value_or(30);
  return state.ledger->with([&](ledger::Ledger& l) {
    auto swept = l.sweep_dormant_grants(days);
    if (!swept) return ledger_error_reply(swept.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["accounts_swept"] = swept->accounts_swept;
      details["total_reclaimed"] = swept->total_reclaimed;
      append_audit(log, "DORMANT_GRANT_SWEEP", kCentralReserveActor, std::move(details));
      json::Value reply = success_value();
      reply["accounts_swept"] = swept->accounts_swept;
      reply["total_reclaimed"] = swept->total_reclaimed;
      reply["reserves"] = reserves_value(l);
      return server::json_response(200, reply);
    });
  });
}

}  // namespace

void register_reserve_routes(server::RouteTable& routes, const StatePtr& state) {
  set_sync_route(routes, RouteId::Reserves, [state](const ParsedRequest&) { return reserves(*state); });
  set_sync_route(routes, RouteId::ReserveGrants, [state](const ParsedRequest&) { return grants(*state); });
  set_sync_route(routes, RouteId::ReserveSettings, [state](const ParsedRequest& r) { return settings(*state, r); });
  set_sync_route(routes, RouteId::ReserveWithdraw, [state](const ParsedRequest& r) { return withdraw(*state, r); });
  set_sync_route(routes, RouteId::GrantRequest, [state](const ParsedRequest& r) { return grant_request(*state, r); });
  set_sync_route(routes, RouteId::GrantApprove,
                 [state](const ParsedRequest& r) { return grant_resolve(*state, r, true); });
  set_sync_route(routes, RouteId::GrantDeny,
                 [state](const ParsedRequest& r) { return grant_resolve(*state, r, false); });
  set_sync_route(routes, RouteId::LoanApprove, [state](const ParsedRequest& r) { return loan_approve(*state, r); });
  set_sync_route(routes, RouteId::ReplicaMint, [state](const ParsedRequest& r) { return replica_mint(*state, r); });
  set_sync_route(routes, RouteId::ReplicaBurn, [state](const ParsedRequest& r) { return replica_burn(*state, r); });
  set_sync_route(routes, RouteId::DormantSweep, [state](const ParsedRequest& r) { return dormant_sweep(*state, r); });
}

}  // namespace tolvex::api
