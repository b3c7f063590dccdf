/*
 * Implements the credit market on Ledger: creating, cancelling and buying listings, which are kept
 * newest first in state_.market_listings. A SELL listing takes 101% of its credits from the seller
 * as escrow at creation. Cancelling returns that amount, while a purchase pays the buyer the
 * credits and pays the network operations account a 1% fee, so the escrow already held covers
 * both. Listings of any other type hold no escrow and cannot be bought. Each operation checks the
 * current state first, then stages its changes in an Edit and commits them.
 */
#include <cmath>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "ledger/edit.hpp"

namespace tolvex::ledger {
namespace {

// Returns the index of the listing with this id that is still OPEN, or -1. Closed listings with
// the same id are skipped, so a cancelled or completed listing cannot be acted on again.
std::ptrdiff_t find_open(const std::vector<MarketListingRecord>& listings, std::string_view id) {
  for (std::size_t k = 0; k < listings.size(); ++k)
    if (listings[k].id == id && listings[k].status == "OPEN") return static_cast<std::ptrdiff_t>(k);
  return -1;
}

}  // namespace

// Keeps the stored order, which is newest first because new listings are inserted at the front.
std::vector<MarketListingRecord> Ledger::open_market_listings() const {
  std::vector<MarketListingRecord> out;
  for (const auto& l : state_.market_listings)
    if (l.status == "OPEN") out.push_back(l);
  return out;
}

std::expected<MarketListingRecord, LedgerError> Ledger::create_sell_listing(std::string_view seller, double credits,
                                                                            double price_per_credit,
                                                                            std::string_view listing_type,
                                                                            std::optional<std::string> upi_id,
                                                                            std::optional<std::string> paypal_id) {
  return unless_out_of_memory([&]() -> std::expected<MarketListingRecord, LedgerError> {
    // Zero and negative amounts are refused before any escrow arithmetic.
    if (credits <= 0 || price_per_credit <= 0)
      return std::unexpected(LedgerError::invariant("Credits and price must be greater than zero"));
    // Escrow is the credits plus 1%, so 100 credits lock 101 from the seller. total_usd is only
    // recorded on the listing.
    const double escrow = credits * 0.01 + credits;
    const double total_usd = credits * price_per_credit;
    if (!all_finite({credits, price_per_credit, escrow, total_usd})) return std::unexpected(not_finite());
    if (auto long_text = check_lengths({{"Listing type", listing_type, kIdBytes},
                                        {"UPI id", text_of(upi_id), kNameBytes},
                                        {"PayPal id", text_of(paypal_id), kNameBytes}});
        !long_text)
      return std::unexpected(long_text.error());
    std::string id(seller);
    auto s = state_.accounts.find(id);
    if (s == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(id));
    // Only an exact, case-sensitive "SELL" draws escrow. Any other type is stored without touching
    // the seller's balance, though the seller account must still exist.
    const bool sell = listing_type == "SELL";
    if (sell && s->second.balance < escrow)
      return std::unexpected(LedgerError::insufficient_funds(id, escrow, s->second.balance));

    const UtcTime now = common::utc_now();
    MarketListingRecord listing{
        common::new_id("mkt-"), id,  credits, price_per_credit, total_usd, std::string(listing_type), std::move(upi_id),
        std::move(paypal_id),   now, "OPEN"};
    Edit edit(state_);
    if (sell) {
      auto& a = edit.account(id);
      a.balance -= escrow;
      a.last_active_at = now;
    }
    auto& listings = edit.whole(&LedgerState::market_listings);
    listings.insert(listings.begin(), listing);
    // The listing is returned only after the commit succeeds; otherwise the commit's error is
    // passed back.
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return listing;
  });
}

Ledger::Result Ledger::cancel_market_listing(std::string_view listing_id, std::string_view requester) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    auto k = find_open(state_.market_listings, listing_id);
    if (k < 0) return std::unexpected(LedgerError::invariant("Listing not open"));
    const MarketListingRecord& l = state_.market_listings[static_cast<std::size_t>(k)];
    // Only the account that created the listing may cancel it, and a mismatch is reported as an
    // invariant error.
    if (l.seller != requester)
      return std::unexpected(LedgerError::invariant("Only the creator can cancel this listing"));
    const bool sell = l.listing_type == "SELL";
    // The refund is computed as credits * 1.01 rather than through the creation formula, so 100
    // credits return 101.
    const double refund = l.credits * 1.01;
    std::string seller = l.seller;
    if (sell) {
      auto s = state_.accounts.find(seller);
      // A missing seller is reported under the requester's id, which equals the seller after the
      // check above.
      if (s == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(std::string(requester)));
      if (!all_finite({refund, s->second.balance + refund})) return std::unexpected(not_finite());
    }
    Edit edit(state_);
    if (sell) edit.account(seller).balance += refund;
    // The listing stays in the list but is marked CANCELLED, so find_open no longer matches it.
    edit.whole(&LedgerState::market_listings)[static_cast<std::size_t>(k)].status = "CANCELLED";
    return commit(edit);
  });
}

Ledger::Result Ledger::buy_market_listing(std::string_view listing_id, std::string_view buyer,
                                          std::string_view payment_reference) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    auto k = find_open(state_.market_listings, listing_id);
    if (k < 0) return std::unexpected(LedgerError::invariant("Market listing not found or not open"));
    const MarketListingRecord& l = state_.market_listings[static_cast<std::size_t>(k)];
    // Only a sell listing holds the escrow that pays the buyer and the fee.
    if (l.listing_type != "SELL") return std::unexpected(LedgerError::invariant("Only SELL listings can be traded"));
    std::string to(buyer);
    // The fee goes to the network operations account, which must exist for the trade to go ahead.
    const std::string network = common::reserve_network_operations_id();
    auto b = state_.accounts.find(to);
    if (b == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(to));
    auto ops = state_.accounts.find(network);
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network));
    const double credits = l.credits;
    // The buyer receives the full credits and the network receives 1% of them. For example, 100
    // credits give the buyer 100 and the network 1, against the 101 escrow taken from the seller
    // at listing time.
    const double fee = credits * 0.01;
    if (!all_finite({credits, fee, b->second.balance + credits, ops->second.balance + fee}))
      return std::unexpected(not_finite());
    if (auto long_text = check_lengths({{"Payment reference", payment_reference, kIdBytes}}); !long_text)
      return long_text;

    const UtcTime now = common::utc_now();
    // The transaction names the seller as sender and the buyer as receiver, with the payment
    // reference appended to a fixed trade tag.
    TransactionRecord tx{common::new_id("tx-trade-"),
                         l.seller,
                         to,
                         credits,
                         "TOLVEX_MARKET_TRADE_VERIFIED_REF_" + std::string(payment_reference),
                         now};
    // The balance changes and the COMPLETED status are applied by the lambda passed alongside the
    // transaction, in the same commit_transactions call. The seller's balance is not touched here.
    return commit_transactions({tx}, [&](Edit& e) {
      auto& a = e.account(to);
      a.balance += credits;
      a.last_active_at = now;
      e.account(network).balance += fee;
      e.whole(&LedgerState::market_listings)[static_cast<std::size_t>(k)].status = "COMPLETED";
    });
  });
}

}  // namespace tolvex::ledger
