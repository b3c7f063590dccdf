// The credit market and the network offers: each route runs one ledger
// operation under the ledger lock and, where the action is recorded, appends
// its audit record under the audit lock taken second.
#include "api/market_support.hpp"
#include "api/route_groups.hpp"
#include "audit/audit_log.hpp"
#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {
namespace {

using server::ParsedRequest;
using server::Response;
using server::RouteId;

// The Founder authority, under which offers are recorded.
constexpr std::string_view kFounderActor = "1orbwarden";

Response listings(node::NodeState& state) {
  return state.ledger->with([&](ledger::Ledger& l) {
    json::Value reply = success_value();
    reply["listings"] = json::to_value(l.open_market_listings());
    return server::json_response(200, reply);
  });
}

Response create_listing(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string seller = server::body_text(*body, "seller").value_or("");
  const double credits = server::body_f64(*body, "credits").value_or(0.0);
  const double price = server::body_f64(*body, "price_per_credit").value_or(0.0);
  const std::string listing_type =
      server::body_text_or_listing_type(server::body_text(*body, "order_type"), *body).value_or("SELL");
  auto upi_id = server::body_text(*body, "upi_id");
  auto paypal_id = server::body_text(*body, "paypal_id");

  return state.ledger->with([&](ledger::Ledger& l) {
    auto listing = l.create_sell_listing(seller, credits, price, listing_type, upi_id, paypal_id);
    if (!listing) return ledger_error_reply(listing.error());
    json::Value listing_value = json::to_value(*listing);
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["listing"] = listing_value;
      append_audit(log, "MARKET_LISTING_CREATED", seller, std::move(details));
      json::Value reply = success_value();
      reply["listing"] = std::move(listing_value);
      return server::json_response(200, reply);
    });
  });
}

Response cancel_listing(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string listing_id = server::body_text(*body, "listing_id").value_or("");
  const std::string seller = server::body_text(*body, "seller").value_or("");

  return state.ledger->with([&](ledger::Ledger& l) {
    if (auto done = l.cancel_market_listing(listing_id, seller); !done) return ledger_error_reply(done.error());
    json::Value reply = success_value();
    reply["message"] = "Listing cancelled";
    return server::json_response(200, reply);
  });
}

Response trade_listing(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string listing_id = server::body_text_or_id(server::body_text(*body, "listing_id"), *body).value_or("");
  const std::string buyer = server::body_text(*body, "buyer").value_or("");
  const std::string reference =
      server::body_text_or_payment_reference(server::body_text(*body, "reference"), *body).value_or("P2P_CONFIRMED");

  return state.ledger->with([&](ledger::Ledger& l) {
    if (auto done = l.buy_market_listing(listing_id, buyer, reference); !done) return ledger_error_reply(done.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["listing_id"] = listing_id;
      details["ref"] = reference;
      append_audit(log, "MARKET_TRADE_FILLED", buyer, std::move(details));
      json::Value reply = success_value();
      reply["message"] = "Trade verified and credits delivered!";
      return server::json_response(200, reply);
    });
  });
}

Response offers(node::NodeState& state) {
  return state.ledger->with([&](ledger::Ledger& l) {
    auto all = l.offers_and_claim_logs();
    json::Value reply = success_value();
    reply["offers"] = json::to_value(all.offers);
    reply["claim_logs"] = json::to_value(all.claim_logs);
    return server::json_response(200, reply);
  });
}

Response create_offer(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string kind =
      server::body_text_or_category(server::body_text(*body, "offer_kind"), *body).value_or("USER");
  const std::string title = server::body_text(*body, "title").value_or("");
  const double credits = server::body_number_or_reward(server::body_f64(*body, "credits"), *body).value_or(0.0);
  const double valid_hours =
      server::body_hours_or_expires_in_days(server::body_f64(*body, "valid_hours"), *body).value_or(168.0);
  const std::string repeat =
      server::body_text_or_condition(server::body_text(*body, "repeat_interval"), *body).value_or("NONE");
  const std::string target =
      server::body_text_or_target_nodes(server::body_text(*body, "target_filter"), *body).value_or("ALL");

  return state.ledger->with([&](ledger::Ledger& l) {
    auto offer = l.create_network_offer(kind, title, credits, valid_hours, repeat, target);
    if (!offer) return ledger_error_reply(offer.error());
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["offer_id"] = offer->id;
      details["credits"] = credits;
      append_audit(log, "OFFER_CREATED", kFounderActor, std::move(details));
      json::Value reply = success_value();
      reply["offer"] = json::to_value(*offer);
      return server::json_response(200, reply);
    });
  });
}

Response claim_offer(node::NodeState& state, const ParsedRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return invalid_json_reply();
  const std::string offer_id = server::body_text_or_id(server::body_text(*body, "offer_id"), *body).value_or("");
  const std::string user_id =
      server::body_text_or_account_id(server::body_text(*body, "user_id"), *body).value_or("");
  const std::string comment = server::body_text(*body, "comment").value_or("Accepted offer");

  return state.ledger->with([&](ledger::Ledger& l) {
    auto claim = l.claim_network_offer(offer_id, user_id, comment);
    if (!claim) return ledger_error_reply(claim.error());
    auto account = l.get_account(user_id);
    return state.audit->with([&](audit::AuditLog& log) {
      json::Value details = json::Value::object();
      details["offer_id"] = offer_id;
      details["reward"] = claim->credits;
      append_audit(log, "OFFER_CLAIMED", user_id, std::move(details));
      json::Value reply = success_value();
      reply["reward"] = claim->credits;
      reply["claim_log"] = json::to_value(claim->claim_log);
      reply["account"] = account ? account_reply_value(*account) : json::Value();
      return server::json_response(200, reply);
    });
  });
}

}  // namespace

void register_market_routes(server::RouteTable& routes, const StatePtr& state) {
  set_sync_route(routes, RouteId::MarketListings, [state](const ParsedRequest&) { return listings(*state); });
  set_sync_route(routes, RouteId::MarketCreate, [state](const ParsedRequest& r) { return create_listing(*state, r); });
  set_sync_route(routes, RouteId::MarketCancel, [state](const ParsedRequest& r) { return cancel_listing(*state, r); });
  set_sync_route(routes, RouteId::MarketTrade, [state](const ParsedRequest& r) { return trade_listing(*state, r); });
  set_sync_route(routes, RouteId::Offers, [state](const ParsedRequest&) { return offers(*state); });
  set_sync_route(routes, RouteId::OffersCreate, [state](const ParsedRequest& r) { return create_offer(*state, r); });
  set_sync_route(routes, RouteId::OffersClaim, [state](const ParsedRequest& r) { return claim_offer(*state, r); });
}

}  // namespace tolvex::api
