/*
 * Binds each ledger record's fields to JSON keys, then builds LedgerState's readers and writers on
 * those bindings. The readers take whole-file text, an already parsed value, or a sync reply body.
 * The writers produce pretty file text, a value tree, or a credential-blanked stream.
 * from_sync_reply reads through a private reply record that holds only "success" and
 * "ledger_state". write_without_credentials reuses the sorted record writer with a per-key hook.
 * The hook replaces the accounts and both OTP maps with copies whose secrets are blanked, and
 * passes every other member through unchanged.
 */
#include "ledger/records.hpp"

#include "common/json_codec.hpp"

namespace tolvex::ledger {

using json::field;
using json::field_default;

// Optional fields declared with field_default also take their absent value when
// an array form ends before them; those declared with field must be present
// (as null) in the array form.
TOLVEX_JSON_RECORD_IMPL(AccountRecord, "AccountRecord", field("account_id", &AccountRecord::account_id),
                        field("balance", &AccountRecord::balance),
                        field("welcome_grant_balance", &AccountRecord::welcome_grant_balance),
                        field("is_dormant", &AccountRecord::is_dormant),
                        field("last_active_at", &AccountRecord::last_active_at),
                        field_default("password_hash", &AccountRecord::password_hash),
                        field_default("email", &AccountRecord::email),
                        field_default("first_name", &AccountRecord::first_name),
                        field_default("last_name", &AccountRecord::last_name),
                        field_default("mobile", &AccountRecord::mobile), field_default("role", &AccountRecord::role),
                        field_default("upi_id", &AccountRecord::upi_id),
                        field_default("paypal_id", &AccountRecord::paypal_id))

TOLVEX_JSON_RECORD_IMPL(TransactionRecord, "TransactionRecord", field("tx_id", &TransactionRecord::tx_id),
                        field("from_account", &TransactionRecord::from_account),
                        field("to_account", &TransactionRecord::to_account),
                        field("amount", &TransactionRecord::amount), field("tag", &TransactionRecord::tag),
                        field("timestamp", &TransactionRecord::timestamp))

TOLVEX_JSON_RECORD_IMPL(BlockRecord, "BlockRecord", field("height", &BlockRecord::height),
                        field("prev_hash", &BlockRecord::prev_hash), field("block_hash", &BlockRecord::block_hash),
                        field("merkle_root", &BlockRecord::merkle_root),
                        field("timestamp", &BlockRecord::timestamp))

TOLVEX_JSON_RECORD_IMPL(MarketListingRecord, "MarketListingRecord", field("id", &MarketListingRecord::id),
                        field("seller", &MarketListingRecord::seller),
                        field("credits", &MarketListingRecord::credits),
                        field("price_per_credit", &MarketListingRecord::price_per_credit),
                        field("total_usd", &MarketListingRecord::total_usd),
                        field("listing_type", &MarketListingRecord::listing_type),
                        field_default("upi_id", &MarketListingRecord::upi_id),
                        field_default("paypal_id", &MarketListingRecord::paypal_id),
                        field("created_at", &MarketListingRecord::created_at),
                        field("status", &MarketListingRecord::status))

TOLVEX_JSON_RECORD_IMPL(LoanTrancheRecord, "LoanTrancheRecord", field("tranche_id", &LoanTrancheRecord::tranche_id),
                        field("borrower_account", &LoanTrancheRecord::borrower_account),
                        field("principal", &LoanTrancheRecord::principal),
                        field("remaining_balance", &LoanTrancheRecord::remaining_balance),
                        field("purpose", &LoanTrancheRecord::purpose), field("status", &LoanTrancheRecord::status),
                        field("created_at", &LoanTrancheRecord::created_at),
                        field("repaid_at", &LoanTrancheRecord::repaid_at))

TOLVEX_JSON_RECORD_IMPL(GrantRequestRecord, "GrantRequestRecord",
                        field("request_id", &GrantRequestRecord::request_id),
                        field("requested_credits", &GrantRequestRecord::requested_credits),
                        field("purpose", &GrantRequestRecord::purpose),
                        field("requesting_authority", &GrantRequestRecord::requesting_authority),
                        field("status", &GrantRequestRecord::status),
                        field("created_at", &GrantRequestRecord::created_at),
                        field("resolved_at", &GrantRequestRecord::resolved_at))

TOLVEX_JSON_RECORD_IMPL(NetworkOfferRecord, "NetworkOfferRecord", field("id", &NetworkOfferRecord::id),
                        field("offer_kind", &NetworkOfferRecord::offer_kind),
                        field("title", &NetworkOfferRecord::title), field("credits", &NetworkOfferRecord::credits),
                        field("active", &NetworkOfferRecord::active),
                        field("expires_at", &NetworkOfferRecord::expires_at),
                        field("created_at", &NetworkOfferRecord::created_at),
                        field("repeat_interval", &NetworkOfferRecord::repeat_interval),
                        field("target_filter", &NetworkOfferRecord::target_filter),
                        field_default("claimed_by", &NetworkOfferRecord::claimed_by))

TOLVEX_JSON_RECORD_IMPL(OfferClaimLogRecord, "OfferClaimLogRecord", field("id", &OfferClaimLogRecord::id),
                        field("offer_id", &OfferClaimLogRecord::offer_id),
                        field("offer_title", &OfferClaimLogRecord::offer_title),
                        field("user_id", &OfferClaimLogRecord::user_id),
                        field("credits", &OfferClaimLogRecord::credits),
                        field("comment", &OfferClaimLogRecord::comment),
                        field("claimed_at", &OfferClaimLogRecord::claimed_at))

TOLVEX_JSON_RECORD_IMPL(FeedbackRecord, "FeedbackRecord", field("id", &FeedbackRecord::id),
                        field("account_id", &FeedbackRecord::account_id),
                        field("category", &FeedbackRecord::category), field("message", &FeedbackRecord::message),
                        field("contact", &FeedbackRecord::contact), field("created_at", &FeedbackRecord::created_at))

TOLVEX_JSON_RECORD_IMPL(OtpChallengeRecord, "OtpChallengeRecord", field("target", &OtpChallengeRecord::target),
                        field("code_hash", &OtpChallengeRecord::code_hash),
                        field("purpose", &OtpChallengeRecord::purpose),
                        field("expires_at", &OtpChallengeRecord::expires_at),
                        field_default("failed_attempts", &OtpChallengeRecord::failed_attempts))

TOLVEX_JSON_RECORD_IMPL(LedgerState, "LedgerState", field("accounts", &LedgerState::accounts),
                        field("loan_tranches", &LedgerState::loan_tranches),
                        field("transactions", &LedgerState::transactions), field("blocks", &LedgerState::blocks),
                        field_default("mobile_cooldown_days", &LedgerState::mobile_cooldown_days),
                        field_default("mobile_grants", &LedgerState::mobile_grants),
                        field_default("verified_emails", &LedgerState::verified_emails),
                        field_default("tolvex_compute_charge_pct", &LedgerState::tolvex_compute_charge_pct),
                        field_default("network_ops_share_pct", &LedgerState::network_ops_share_pct),
                        field_default("ai_dev_share_pct", &LedgerState::ai_dev_share_pct),
                        field_default("grant_requests", &LedgerState::grant_requests),
                        field_default("market_listings", &LedgerState::market_listings),
                        field_default("network_offers", &LedgerState::network_offers),
                        field_default("offer_claim_logs", &LedgerState::offer_claim_logs),
                        field_default("feedback_entries", &LedgerState::feedback_entries),
                        field_default("otp_challenges", &LedgerState::otp_challenges),
                        field_default("otp_history", &LedgerState::otp_history))

// The members of a sync reply the node reads; "success" of any type (only a
// true counts). Outside an unnamed namespace so that its reader is found by
// argument-dependent lookup.
struct LedgerSyncReply {
  // Kept as a generic value, so a reply whose "success" is a string or number still parses; the
  // caller then refuses anything but the boolean true.
  json::Value success;
  // Optional with a default, so a reply with no "ledger_state" or a null one parses to nullopt.
  // from_sync_reply then returns that nullopt.
  std::optional<LedgerState> ledger_state;
};
// Only a reader is declared, since this reply record is only ever parsed here.
json::Status json_read(json::Reader& r, LedgerSyncReply& v);

TOLVEX_JSON_RECORD_IMPL(LedgerSyncReply, "LedgerSyncReply", field_default("success", &LedgerSyncReply::success),
                        field_default("ledger_state", &LedgerSyncReply::ledger_state))

std::optional<LedgerState> LedgerState::from_sync_reply(std::string_view body) {
  // Only the object form: the record reader would also take an array.
  const std::size_t start = body.find_first_not_of(" \t\n\r");
  // An empty or all-whitespace body gives npos and is refused. A body starting with '[', which the
  // record reader would take as the array form, is refused too.
  if (start == std::string_view::npos || body[start] != '{') return std::nullopt;
  // Any parse failure, such as a duplicate key or malformed text, leaves reply empty, and the next
  // line returns nothing.
  auto reply = json::from_text<LedgerSyncReply>(body);
  // Only a JSON true passes. For example, "success": "true" or "success": 1 both give nullopt.
  if (!reply || !reply->success.is_bool() || !reply->success.as_bool()) return std::nullopt;
  // Still nullopt when the reply carried no ledger.
  return std::move(reply->ledger_state);
}

std::expected<LedgerState, json::Error> LedgerState::from_json(std::string_view text) {
  // The result holds either a whole ledger or the error, never part of one.
  return json::from_text<LedgerState>(text);
}

std::expected<LedgerState, json::Error> LedgerState::from_json(const json::Value& value) {
  // The same field rules as the text reader, applied to a tree already parsed.
  return json::from_value<LedgerState>(value);
}

json::Value LedgerState::to_json() const { return json::to_value(*this); }

namespace {

// Writes `record` as its sorted text with the member `field` replaced by what
// `blank` writes.
template <class Record, class Blank>
void write_blanking(json::Writer& w, const Record& record, std::string_view field, Blank blank) {
  // write_record_sorted writes each key itself and then calls the hook. Returning true means the
  // hook wrote that member's value; false lets the normal field writer write it. Here only the
  // member named `field` is overridden.
  json::write_record_sorted(w, record, json_fields_of(&record), [&](std::string_view key, json::Writer& w) {
    if (key != field) return false;
    blank(w);
    return true;
  });
}

}  // namespace

void LedgerState::write_without_credentials(json::Writer& w) const {
  // password_hash is optional, so null is a value the reader accepts back as an absent hash.
  auto account = [](json::Writer& w, const AccountRecord& a) {
    write_blanking(w, a, "password_hash", [](json::Writer& w) { w.null(); });
  };
  // code_hash is a plain string, and the reader refuses null for it, so it becomes "" instead.
  // usable() refuses an empty digest, so a challenge read back from this text can never verify.
  auto challenge = [](json::Writer& w, const OtpChallengeRecord& c) {
    write_blanking(w, c, "code_hash", [](json::Writer& w) { w.string(""); });
  };
  // Only the three maps that hold credentials are written by hand; each other member of the sorted
  // top-level record goes through its normal writer.
  json::write_record_sorted(w, *this, json_fields_of(this), [&](std::string_view key, json::Writer& w) {
    if (key == "accounts") {
      w.begin_object();
      // Accounts come in std::map order of their ids, each written as a sorted record with its
      // hash nulled.
      for (const auto& [id, a] : accounts) {
        w.key(id);
        account(w, a);
      }
      w.end_object();
      return true;
    }
    if (key == "otp_challenges") {
      w.begin_object();
      for (const auto& [target, c] : otp_challenges) {
        w.key(target);
        challenge(w, c);
      }
      w.end_object();
      return true;
    }
    if (key == "otp_history") {
      w.begin_object();
      // Each target's list keeps its vector order, oldest first, as create_otp_challenge appends.
      for (const auto& [target, list] : otp_history) {
        w.key(target);
        w.begin_array();
        for (const auto& c : list) challenge(w, c);
        w.end_array();
      }
      w.end_object();
      return true;
    }
    // Every other key, "transactions" for example, is written unchanged.
    return false;
  });
}

std::string LedgerState::to_pretty_text() const { return json::to_text(*this, true); }
std::string LedgerState::to_pretty_text(std::string buffer) const {
  // Moving the buffer in lets its existing capacity hold the text.
  return json::to_text(*this, true, std::move(buffer));
}

}  // namespace tolvex::ledger
