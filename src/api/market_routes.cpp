// The credit market and the network offers: each route runs one ledger
// operation under the ledger lock and, where the action is recorded, appends
// its audit record under the audit lock taken second.
#include "api/route_groups.hpp"
#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "server/fields.hpp"
#include "server/response.hpp"

namespace tolvex::api {
namespace {

// The Founder authority, under which offers are recorded.
constexpr std::string_view kFounderActor = "1orbwarden";

// One text is shared per ledger version. The listings are copied under the lock and written
// outside it, with keys in ascending order so "listings" comes before "success".
Reply listings(Call call) {
  co_return co_await shared_table_reply(
      call, server::LedgerList::Listings, [](const ledger::Ledger& l) { return l.open_market_listings(); },
      [](json::Writer& w, const std::vector<ledger::MarketListingRecord>& listings) {
        w.begin_object();
        w.key("listings");
        json::write_sorted(w, listings);
        write_success(w);
        w.end_object();
      });
}

// The listing is created inside a grouped change. A refusal returns ledger_error from the body,
// and ledger_commit passes it through unchanged; a 200 reply becomes the save's error when the
// save fails.
Reply create_listing(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string seller = server::body_text(*body, "seller").value_or("");
  const double credits = server::body_f64(*body, "credits").value_or(0.0);
  const double price = server::body_f64(*body, "price_per_credit").value_or(0.0);
  // The type defaults to SELL when neither order_type nor listing_type is given; order_type wins
  // when both are present.
  const std::string listing_type = server::body_text(*body, {"order_type", "listing_type"}).value_or("SELL");
  // The payment ids stay optional, so an absent key reaches create_sell_listing as nothing rather
  // than as an empty string.
  auto upi_id = server::body_text(*body, "upi_id");
  auto paypal_id = server::body_text(*body, "paypal_id");

  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    auto listing = l.create_sell_listing(seller, credits, price, listing_type, upi_id, paypal_id);
    if (!listing) return ledger_error(listing.error());
    // The listing is encoded once. The audit details take a copy, and the reply moves the
    // original.
    json::Value listing_value = json::to_value(*listing);
    json::Value details = json::Value::object();
    details["listing"] = listing_value;
    // The record is made inside the body and after the listing exists, so it is written ahead of
    // the save that holds the listing.
    record_change(call.state, l, "MARKET_LISTING_CREATED", seller, std::move(details));
    json::Value reply = json::Value::object();
    reply["listing"] = std::move(listing_value);
    return ok(std::move(reply));
  });
}

Reply cancel_listing(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string listing_id = server::body_text(*body, "listing_id").value_or("");
  const std::string seller = server::body_text(*body, "seller").value_or("");

  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    // A refused cancel returns its ledger error as the body's Response, and ledger_commit keeps
    // any non-200 reply as it stands.
    if (auto done = l.cancel_market_listing(listing_id, seller); !done) return ledger_error(done.error());
    json::Value reply = json::Value::object();
    reply["message"] = "Listing cancelled";
    return ok(std::move(reply));
  });
}

Reply trade_listing(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string listing_id = server::body_text(*body, {"listing_id", "id"}).value_or("");
  const std::string buyer = server::body_text(*body, "buyer").value_or("");
  // Without a reference or payment_reference, the trade is recorded as P2P_CONFIRMED.
  const std::string reference = server::body_text(*body, {"reference", "payment_reference"}).value_or("P2P_CONFIRMED");

  // The audit entry is built before the change from the request's own values, and ledger_change
  // records it inside the same grouped change.
  AuditEntry audit{"MARKET_TRADE_FILLED", buyer, json::Object{{"listing_id", listing_id}, {"ref", reference}}};
  co_return co_await ledger_change(
      call.state, [&](ledger::Ledger& l) { return l.buy_market_listing(listing_id, buyer, reference); },
      std::move(audit),
      "Trade verified and credits delivered!");
}

// Offers and claim logs are copied together under one ledger lock, so both lists in a reply come
// from the same version.
Reply offers(Call call) {
  co_return co_await shared_table_reply(
      call, server::LedgerList::Offers, [](const ledger::Ledger& l) { return l.offers_and_claim_logs(); },
      [](json::Writer& w, const ledger::OffersAndClaimLogs& all) {
        w.begin_object();
        w.key("claim_logs");
        json::write_sorted(w, all.claim_logs);
        w.key("offers");
        json::write_sorted(w, all.offers);
        write_success(w);
        w.end_object();
      });
}

Reply create_offer(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string kind = server::body_text(*body, {"offer_kind", "category"}).value_or("USER");
  const std::string title = server::body_text(*body, "title").value_or("");
  const double credits = server::body_f64(*body, {"credits", "reward"}).value_or(0.0);
  // body_hours reads valid_hours or expires_in_days; with neither present, 168.0 hours (7 × 24) is
  // used.
  const double valid_hours = server::body_hours(*body, "valid_hours", "expires_in_days").value_or(168.0);
  const std::string repeat = server::body_text(*body, {"repeat_interval", "condition"}).value_or("NONE");
  const std::string target = server::body_text(*body, {"target_filter", "target_nodes"}).value_or("ALL");

  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    auto offer = l.create_network_offer(kind, title, credits, valid_hours, repeat, target);
    if (!offer) return ledger_error(offer.error());
    json::Value details = json::Value::object();
    details["offer_id"] = offer->id;
    details["credits"] = credits;
    // Offers are recorded under the Founder actor, whatever the body names.
    record_change(call.state, l, "OFFER_CREATED", kFounderActor, std::move(details));
    json::Value reply = json::Value::object();
    reply["offer"] = json::to_value(*offer);
    return ok(std::move(reply));
  });
}

Reply claim_offer(Call call) {
  auto body = parse_body(call.request);
  if (!body) co_return invalid_json();
  const std::string offer_id = server::body_text(*body, {"offer_id", "id"}).value_or("");
  const std::string user_id = server::body_text(*body, {"user_id", "account_id"}).value_or("");
  const std::string comment = server::body_text(*body, "comment").value_or("Accepted offer");

  co_return co_await ledger_commit(call.state, [&](ledger::Ledger& l) {
    auto claim = l.claim_network_offer(offer_id, user_id, comment);
    if (!claim) return ledger_error(claim.error());
    // The account is read after the claim, so the reply shows it as it stands with the claim
    // applied. A missing account becomes JSON null through account_or_null.
    auto account = l.get_account(user_id);
    json::Value details = json::Value::object();
    details["offer_id"] = offer_id;
    details["reward"] = claim->credits;
    record_change(call.state, l, "OFFER_CLAIMED", user_id, std::move(details));
    json::Value reply = json::Value::object();
    reply["reward"] = claim->credits;
    reply["claim_log"] = json::to_value(claim->claim_log);
    reply["account"] = account_or_null(account);
    return ok(std::move(reply));
  });
}

}  // namespace

// Only the handlers are bound here; the path, method and access class of each RouteId come from
// the route table's rows.
void register_market_routes(server::RouteTable& routes, const StatePtr& state) {
  add_routes(routes, state,
             {
                 {RouteId::MarketListings, listings},
                 {RouteId::MarketCreate, create_listing},
                 {RouteId::MarketCancel, cancel_listing},
                 {RouteId::MarketTrade, trade_listing},
                 {RouteId::Offers, offers},
                 {RouteId::OffersCreate, create_offer},
                 {RouteId::OffersClaim, claim_offer},
             });
}

}  // namespace tolvex::api
