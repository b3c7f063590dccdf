/*
 * Implements network offers, their claim logs and user feedback on Ledger. Creating an offer
 * switches off every earlier offer of the same kind, NODE or USER, so only the newest offer of
 * that kind stays active. Claiming pays the offer's credits from the network operations account to
 * the claimant, once per claimant, and records both a transaction and a claim log entry. Offers,
 * claim logs and feedback are inserted at the front of their lists, so they read newest first.
 * Every mutator checks the current state before staging its changes in an Edit.
 */
#include <cmath>
#include <limits>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "ledger/edit.hpp"

namespace tolvex::ledger {
namespace {

// Nanoseconds in an hour, used to turn the clock's remaining tick range into whole hours.
constexpr std::int64_t kNanosPerHour = 3'600'000'000'000;

// Case-insensitive comparison that folds only ASCII A-Z; other bytes must match exactly. For
// example, "Node" equals "node", and a length difference fails at once.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

OffersAndClaimLogs Ledger::offers_and_claim_logs() const { return {state_.network_offers, state_.offer_claim_logs}; }

std::expected<NetworkOfferRecord, LedgerError> Ledger::create_network_offer(std::string_view offer_kind,
                                                                            std::string_view title, double credits,
                                                                            double validity_hours,
                                                                            std::string_view repeat_interval,
                                                                            std::string_view target_filter) {
  return unless_out_of_memory([&]() -> std::expected<NetworkOfferRecord, LedgerError> {
    std::string trimmed(common::trim(title));
    // The title is trimmed first, so a title made only of whitespace counts as missing.
    if (credits <= 0 || trimmed.empty())
      return std::unexpected(LedgerError::invariant("Offer title and positive credits are required"));
    if (!std::isfinite(credits)) return std::unexpected(not_finite());
    if (auto long_text = check_lengths({{"Title", trimmed, kNameBytes},
                                        {"Repeat interval", repeat_interval, kNameBytes},
                                        {"Target filter", target_filter, kNameBytes}});
        !long_text)
      return std::unexpected(long_text.error());
    // Any value other than a case-insensitive "node" becomes USER, including an empty or
    // misspelled one.
    const std::string kind = ascii_iequals(offer_kind, "node") ? "NODE" : "USER";
    // Hours are truncated after the one-hour floor is applied, so 0.25 becomes 1 and 5.9 becomes
    // 5.
    const double h = std::trunc(validity_hours > 1.0 ? validity_hours : 1.0);  // NaN counts as the minimum
    const UtcTime now = common::utc_now();
    // The expiry must be a time the ledger can hold: whole hours from now up to
    // the end of its nanosecond clock (April 2262). Nothing is cut short.
    const std::int64_t room =
        (std::numeric_limits<std::int64_t>::max() - now.time_since_epoch().count()) / kNanosPerHour;
    // Infinity also fails this test, since it exceeds any room value.
    if (!(h <= static_cast<double>(room))) return std::unexpected(LedgerError::invariant("Offer validity is too long"));
    const UtcTime expires = now + std::chrono::hours(static_cast<std::int64_t>(h));

    NetworkOfferRecord offer{
        common::new_id("offer-"),   kind, trimmed, credits, true, expires, now, std::string(repeat_interval),
        std::string(target_filter), {}};
    Edit edit(state_);
    auto& offers = edit.whole(&LedgerState::network_offers);
    // Every earlier offer of the same kind is switched off before the new one is added, so claims
    // on an older offer then fail as no longer active.
    for (auto& o : offers)
      if (o.offer_kind == kind) o.active = false;
    offers.insert(offers.begin(), offer);
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return offer;
  });
}

std::expected<OfferClaimResult, LedgerError> Ledger::claim_network_offer(std::string_view offer_id,
                                                                         std::string_view claimant,
                                                                         std::string_view comment) {
  return unless_out_of_memory([&]() -> std::expected<OfferClaimResult, LedgerError> {
    // Finds the first active offer with this id; inactive offers sharing the id are passed over.
    std::size_t k = 0;
    while (k < state_.network_offers.size() &&
           !(state_.network_offers[k].id == offer_id && state_.network_offers[k].active))
      ++k;
    if (k == state_.network_offers.size())
      return std::unexpected(LedgerError::invariant("Offer not found or no longer active"));
    const NetworkOfferRecord& offer = state_.network_offers[k];
    // A lapsed offer is switched off when a claim reaches it. An expiry exactly equal to now still
    // counts as valid.
    if (offer.expires_at < common::utc_now()) {
      // The retirement stands even if this save fails.
      Edit edit(state_);
      edit.whole(&LedgerState::network_offers)[k].active = false;
      keep(edit);
      return std::unexpected(LedgerError::invariant("Offer has expired"));
    }
    // Claimants are compared ignoring ASCII case, so "ACCT-1" and "acct-1" count as the same
    // claimant.
    for (const auto& c : offer.claimed_by)
      if (ascii_iequals(c, claimant))
        return std::unexpected(LedgerError::invariant("You have already claimed this offer"));
    std::string note(common::trim(comment));
    if (auto long_text = check_lengths({{"Comment", note, kTextBytes}}); !long_text)
      return std::unexpected(long_text.error());
    std::string id(claimant);
    auto a = state_.accounts.find(id);
    if (a == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(id));
    // Accounts whose role is_authority_role accepts are refused before any funds move.
    if (is_authority_role(a->second.role))
      return std::unexpected(LedgerError::invariant("Authority accounts are not eligible to claim network offers"));
    const std::string network = common::reserve_network_operations_id();
    auto ops = state_.accounts.find(network);
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network));
    const double credits = offer.credits;
    // The reserve must cover the whole amount; a partial payout is never made.
    if (credits > ops->second.balance)
      return std::unexpected(LedgerError::insufficient_funds(network, credits, ops->second.balance));
    if (!all_finite({credits, a->second.balance + credits, a->second.welcome_grant_balance + credits}))
      return std::unexpected(not_finite());

    const UtcTime t = common::utc_now();
    // The transaction tag is a fixed prefix followed by the title after common::to_upper, with
    // each space replaced by an underscore.
    std::string tag = "NETWORK_RESERVE_OFFER_NOT_SALEABLE_" + common::to_upper(offer.title);
    for (char& ch : tag)
      if (ch == ' ') ch = '_';
    TransactionRecord tx{common::new_id("tx-offer-"), network, id, credits, std::move(tag), t};
    OfferClaimLogRecord log{common::new_id("claim-"),
                            offer.id,
                            offer.title,
                            id,
                            credits,
                            note.empty() ? std::string("Accepted offer") : note,
                            t};
    // The lambda passed with the transaction applies all of the claim's changes: the reserve
    // debit, the credit to the claimant's balance and welcome_grant_balance, the claimed_by entry
    // and the new log.
    auto r = commit_transactions({tx}, [&](Edit& e) {
      e.account(network).balance -= credits;
      auto& c = e.account(id);
      c.balance += credits;
      c.welcome_grant_balance += credits;
      c.last_active_at = common::utc_now();
      e.whole(&LedgerState::network_offers)[k].claimed_by.push_back(id);
      auto& logs = e.whole(&LedgerState::offer_claim_logs);
      logs.insert(logs.begin(), log);
    });
    if (!r) return std::unexpected(r.error());
    // The returned log is the same record placed at the front of offer_claim_logs.
    return OfferClaimResult{credits, std::move(log)};
  });
}

std::expected<FeedbackRecord, LedgerError> Ledger::submit_feedback(std::string_view account_id,
                                                                   std::string_view category, std::string_view message,
                                                                   std::optional<std::string> contact) {
  return unless_out_of_memory([&]() -> std::expected<FeedbackRecord, LedgerError> {
    std::string text(common::trim(message));
    // Whitespace-only messages are rejected before any length check.
    if (text.empty()) return std::unexpected(LedgerError::invariant("Feedback message cannot be empty"));
    std::string who(common::trim(account_id));
    if (auto long_text = check_lengths({{"Account id", who, kIdBytes},
                                        {"Category", common::trim(category), kNameBytes},
                                        {"Feedback message", text, kTextBytes},
                                        {"Contact", text_of(contact), kEmailBytes}});
        !long_text)
      return std::unexpected(long_text.error());
    // A blank or whitespace-only account id is stored as "anonymous", and the category is stored
    // trimmed.
    FeedbackRecord entry{common::new_id("fb-"),
                         who.empty() ? std::string("anonymous") : who,
                         std::string(common::trim(category)),
                         std::move(text),
                         std::move(contact),
                         common::utc_now()};
    Edit edit(state_);
    auto& entries = edit.whole(&LedgerState::feedback_entries);
    // New feedback goes to the front, so feedback_entries returns it newest first.
    entries.insert(entries.begin(), entry);
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return entry;
  });
}

std::vector<FeedbackRecord> Ledger::feedback_entries() const { return state_.feedback_entries; }

}  // namespace tolvex::ledger
