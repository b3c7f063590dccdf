// Reserves, grants and loans: the treasury's views and actions. The actions
// take no requester and are recorded under fixed actors.
#include "api/route_groups.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {
namespace {

// The actors written into the audit records. The request names no actor, so every treasury action
// is attributed to one of these fixed names whoever calls.
constexpr std::string_view kFounderActor = "1orbwarden";
constexpr std::string_view kCentralReserveActor = "CentralReserve";
constexpr std::string_view kNetworkReserveActor = "NetworkReserve";

// The five reserved balances as one object.
json::Value reserves_value(const ledger::Ledger& ledger) {
  json::Value v = json::Value::object();
  // The keys are the reserve ids in the order reserve_balances yields them. The approve, loan and
  // sweep replies call this after their change, so the balances already include it.
  for (const auto& [id, balance] : ledger.reserve_balances()) v[id] = balance;
  return v;
}

// Every loan tranche, newest first.
json::Value loan_tranches_value(const ledger::Ledger& ledger) { return json::to_value(ledger.list_loan_tranches()); }

// Called inside ledger_commit after a change, so the list already holds the request just made or
// resolved.
json::Value grant_requests_value(const ledger::Ledger& ledger) { return json::to_value(ledger.list_grant_requests()); }

// What the reserve views show, taken under the ledger lock.
struct ReserveView {
  // The view holds copies, so the writer lambda can run after the ledger lock is released.
  ledger::ReserveBalances reserves;
  json::Value settings;
  std::vector<ledger::LoanTrancheRecord> loan_tranches;
  std::vector<ledger::GrantRequestRecord> grant_requests;
};

Reply reserves(Call call) {
  // shared_table_reply takes two steps: the first lambda snapshots the ledger, and the second
  // turns that snapshot into the body.
  co_return co_await shared_table_reply(
      call, server::LedgerList::Reserves,
      [](const ledger::Ledger& l) {
        ReserveView view;
        view.reserves = l.reserve_balances();
        const auto& s = l.state();
        view.settings = json::Value::object();
        view.settings["network_ops_share_pct"] = s.network_ops_share_pct;
        view.settings["ai_dev_share_pct"] = s.ai_dev_share_pct;
        view.settings["tolvex_compute_charge_pct"] = s.tolvex_compute_charge_pct;
        view.settings["mobile_cooldown_days"] = s.mobile_cooldown_days;
        view.loan_tranches = l.list_loan_tranches();
        view.grant_requests = l.list_grant_requests();
        return view;
      },
      [](json::Writer& w, const ReserveView& view) {
        // Keys are written by hand in alphabetical order: grant_requests, loan_tranches, reserves,
        // settings.
        w.begin_object();
        w.key("grant_requests");
        json::write_sorted(w, view.grant_requests);
        w.key("loan_tranches");
        json::write_sorted(w, view.loan_tranches);
        w.key("reserves");
        w.begin_object();
        for (const auto& [id, balance] : view.reserves) {
          w.key(id);
          w.number(balance);
        }
        w.end_object();
        w.key("settings");
        w.value(view.settings);
        write_success(w);
        w.end_object();
      });
}

Reply grants(Call call) {
  co_return co_await shared_table_reply(
      call, server::LedgerList::Grants, [](const ledger::Ledger& l) { return l.list_grant_requests(); },
      [](json::Writer& w, const std::vector<ledger::GrantRequestRecord>& requests) {
        w.begin_object();
        w.key("grant_requests");
        json::write_sorted(w, requests);
        write_success(w);
        w.end_object();
      });
}

// Every accepted value is applied; a refused one leaves its setting as it was
// and the first refusal is answered (a refused change never reads as done).
// Each setting is saved as it is applied: the reply to settings that stand is
// made before the first of them.
Reply settings(Call call) {
  // The body must parse; anything else is answered with invalid_json before the ledger is touched.
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  json::Value updated = json::Value::object();
  updated["message"] = "Settings updated";
  // The success reply is built before any setter runs. It is returned only if no setter refused.
  Response done = ok(std::move(updated));
  const auto pct = server::body_f64(*body, "tolvex_compute_charge_pct");
  const auto days = server::body_u64(*body, "mobile_cooldown_days");
  const auto ops = server::body_f64(*body, "network_ops_share_pct");
  const auto dev = server::body_f64(*body, "ai_dev_share_pct");
  // All setters run under one ledger lock, so no other ledger call can see the settings half
  // applied.
  auto first_refusal = call.state.ledger->with([&](ledger::Ledger& l) {
    std::optional<ledger::LedgerError> first;
    auto note = [&](const ledger::Ledger::Result& r) {
      // Only the first error is kept, and the setters after it still run. If pct is accepted and
      // days refused, the new pct stays and the reply is the error for days.
      if (!r && !first) first = r.error();
    };
    if (pct) note(l.set_compute_charge_pct(*pct));
    // Days above 32 bits are refused by the ledger rather than cut.
    if (days) note(l.set_mobile_cooldown_days(*days));
    // The revenue split changes only when both shares are present. A body with only one of them
    // leaves the split as it was and does not refuse.
    if (ops && dev) note(l.set_revenue_split(*ops, *dev));
    return first;
  });
  if (first_refusal) co_return ledger_error(*first_refusal);
  co_return done;
}

Reply withdraw(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  // A missing or non-numeric amount reaches the ledger as 0.0; the ledger decides whether to
  // accept it.
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  // The audit entry is built before the change and handed to ledger_change together with the
  // success message.
  AuditEntry audit{"FOUNDER_NETWORK_WITHDRAWAL", kFounderActor, json::Object{{"amount", amount}}};
  co_return co_await ledger_change(
      call.state, [&](ledger::Ledger& l) { return l.withdraw_network_reserve(amount); },
      std::move(audit), "Withdrawal executed");
}

Reply grant_request(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  // A missing requester, amount or purpose falls back to the defaults shown.
  const std::string requester = server::body_text(*body, "requester").value_or("Manager");
  // The amount is taken from either "amount" or "requested_credits".
  const double amount = server::body_f64(*body, {"amount", "requested_credits"}).value_or(0.0);
  const std::string purpose = server::body_text(*body, "purpose").value_or("Community Compute Grant");
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    // request_grant returns the new request id or a ledger error. Unlike approve and deny, this
    // handler writes no record_change entry.
    auto id = l.request_grant(amount, purpose, requester);
    if (!id) return ledger_error(id.error());
    json::Value reply = json::Value::object();
    reply["request_id"] = *id;
    reply["grant_requests"] = grant_requests_value(l);
    return ok(std::move(reply));
  });
}

Reply grant_resolve(Call call, bool approve) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  // The id is read from "request_id" or "id". A body with neither passes an empty id to the
  // ledger.
  const std::string request_id = server::body_text(*body, {"request_id", "id"}).value_or("");
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    // One handler serves both outcomes. approve picks the ledger call, the audit action and
    // whether reserves appear in the reply.
    auto done = approve ? l.approve_grant_request(request_id) : l.deny_grant_request(request_id);
    if (!done) return ledger_error(done.error());
    json::Value details = json::Value::object();
    details["request_id"] = request_id;
    // The record is written only after the ledger accepted the change, and inside the same commit.
    record_change(call.state, l, approve ? "GRANT_REQUEST_APPROVED" : "GRANT_REQUEST_DENIED", kFounderActor,
                  std::move(details));
    json::Value reply = json::Value::object();
    reply["grant_requests"] = grant_requests_value(l);
    // Reserves are added only on approval, because a denial leaves the balances unchanged.
    if (approve) reply["reserves"] = reserves_value(l);
    return ok(std::move(reply));
  });
}

// Thin wrappers, so that each route has a one-argument handler to register.
Reply grant_approve(Call call) { return grant_resolve(call, true); }
Reply grant_deny(Call call) { return grant_resolve(call, false); }

Reply loan_approve(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const double principal = server::body_f64(*body, "principal").value_or(0.0);
  const std::string purpose = server::body_text(*body, "purpose").value_or("AI Training Tranche");
  // The tranche id is generated before the commit. The ledger, the audit details and the reply
  // therefore all carry the same id.
  const std::string tranche_id = common::new_loan_id();
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    // A refused disbursement returns before any record is written.
    if (auto done = l.disburse_treasury_loan(tranche_id, purpose, principal); !done) return ledger_error(done.error());
    json::Value details = json::Value::object();
    details["tranche_id"] = tranche_id;
    details["principal"] = principal;
    record_change(call.state, l, "LOAN_TRANCHE_APPROVED", kFounderActor, std::move(details));
    json::Value reply = json::Value::object();
    reply["tranche_id"] = tranche_id;
    reply["loan_tranches"] = loan_tranches_value(l);
    reply["reserves"] = reserves_value(l);
    return ok(std::move(reply));
  });
}

Reply replica_mint(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  // As with burn below, a missing reason falls back to a fixed default text that goes into both
  // the ledger entry and the audit details.
  const std::string reason = server::body_text(*body, "reason").value_or("Dormant credit liquidity replenishment");
  AuditEntry audit{"LIQUIDITY_REPLICA_MINT", kCentralReserveActor,
                   json::Object{{"amount", amount}, {"reason", reason}}};
  co_return co_await ledger_change(
      call.state, [&](ledger::Ledger& l) { return l.mint_liquidity_replica(reason, amount); },
      std::move(audit),
      "Liquidity replica minted to Network Reserve");
}

Reply replica_burn(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const double amount = server::body_f64(*body, "amount").value_or(0.0);
  const std::string reason = server::body_text(*body, "reason").value_or("Dormant return buyback permanent burn");
  AuditEntry audit{"CREDIT_PERMANENT_BURN", kNetworkReserveActor, json::Object{{"amount", amount}, {"reason", reason}}};
  // Burns always draw from the network-operations reserve; the request cannot choose another
  // account.
  co_return co_await ledger_change(
      call.state,
      [&](ledger::Ledger& l) { return l.burn_credits(common::reserve_network_operations_id(), amount, reason); },
      std::move(audit),
      "Credits permanently burned from circulation");
}

Reply dormant_sweep(Call call) {
  // A body that does not parse counts as an empty one here.
  const json::Value body = body_or_empty(call.request);
  // The threshold comes from "threshold_days" or "days", and is 30 when both are absent or the
  // body does not parse.
  const std::int64_t days = server::body_i64(body, {"threshold_days", "days"}).value_or(30);
  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    // The sweep result supplies the two counts that are copied into both the audit details and the
    // reply.
    auto swept = l.sweep_dormant_grants(days);
    if (!swept) return ledger_error(swept.error());
    json::Value details = json::Value::object();
    details["accounts_swept"] = swept->accounts_swept;
    details["total_reclaimed"] = swept->total_reclaimed;
    // A sweep that found nothing changes nothing: its record is appended alone.
    record_change(call.state, l, "DORMANT_GRANT_SWEEP", kCentralReserveActor, std::move(details));
    json::Value reply = json::Value::object();
    reply["accounts_swept"] = swept->accounts_swept;
    reply["total_reclaimed"] = swept->total_reclaimed;
    reply["reserves"] = reserves_value(l);
    return ok(std::move(reply));
  });
}

}  // namespace

void register_reserve_routes(server::RouteTable& routes, const StatePtr& state) {
  // Pairs each RouteId with its handler; add_routes binds them to the shared state.
  add_routes(routes, state,
             {
                 {RouteId::Reserves, reserves},
                 {RouteId::ReserveGrants, grants},
                 {RouteId::ReserveSettings, settings},
                 {RouteId::ReserveWithdraw, withdraw},
                 {RouteId::GrantRequest, grant_request},
                 {RouteId::GrantApprove, grant_approve},
                 {RouteId::GrantDeny, grant_deny},
                 {RouteId::LoanApprove, loan_approve},
                 {RouteId::ReplicaMint, replica_mint},
                 {RouteId::ReplicaBurn, replica_burn},
                 {RouteId::DormantSweep, dormant_sweep},
             });
}

}  // namespace tolvex::api
