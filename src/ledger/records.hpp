// The credit ledger's records and its whole persisted state, `LedgerState`.
//
// Every record is a plain value; its fields are declared in the order in which
// the ledger file lists their keys and in which the array form holds them.
// Written straight to text (json::to_text / json::write) a record keeps that
// order; as a json::Value (json::to_value) its keys are sorted. Reading accepts
// both the object and the array form, skips unknown keys, refuses a key given
// twice in text and refuses null for any field that is not optional. The maps
// are std::map so that a written ledger is deterministic; nothing relies on
// their order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace tolvex::ledger {

using common::UtcTime;

struct AccountRecord {
  std::string account_id;
  double balance = 0.0;
  // The non-saleable part of `balance` (welcome grants, claimed offers).
  double welcome_grant_balance = 0.0;
  bool is_dormant = false;
  UtcTime last_active_at{};
  std::optional<std::string> password_hash;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> mobile;
  std::string role = default_role();
  std::optional<std::string> upi_id;
  std::optional<std::string> paypal_id;

  static std::string default_role() { return "Contributor"; }
  bool operator==(const AccountRecord&) const = default;
};
TOLVEX_JSON_RECORD(AccountRecord);

struct TransactionRecord {
  std::string tx_id;
  std::string from_account;
  std::string to_account;
  double amount = 0.0;
  std::string tag;
  UtcTime timestamp{};
  bool operator==(const TransactionRecord&) const = default;
};
TOLVEX_JSON_RECORD(TransactionRecord);

// Carried as read; no operation creates or checks a block.
struct BlockRecord {
  std::uint64_t height = 0;
  std::string prev_hash;
  std::string block_hash;
  std::string merkle_root;
  UtcTime timestamp{};
  bool operator==(const BlockRecord&) const = default;
};
TOLVEX_JSON_RECORD(BlockRecord);

struct MarketListingRecord {
  std::string id;
  std::string seller;
  double credits = 0.0;
  double price_per_credit = 0.0;
  double total_usd = 0.0;
  std::string listing_type;
  std::optional<std::string> upi_id;
  std::optional<std::string> paypal_id;
  UtcTime created_at{};
  std::string status;  // "OPEN", then "COMPLETED" or "CANCELLED"
  bool operator==(const MarketListingRecord&) const = default;
};
TOLVEX_JSON_RECORD(MarketListingRecord);

struct LoanTrancheRecord {
  std::string tranche_id;
  std::string borrower_account;
  double principal = 0.0;
  double remaining_balance = 0.0;
  std::string purpose;
  std::string status;
  UtcTime created_at{};
  std::optional<UtcTime> repaid_at;
  bool operator==(const LoanTrancheRecord&) const = default;
};
TOLVEX_JSON_RECORD(LoanTrancheRecord);

struct GrantRequestRecord {
  std::string request_id;
  double requested_credits = 0.0;
  std::string purpose;
  std::string requesting_authority;
  std::string status;  // "PENDING", then "APPROVED" or "DENIED"
  UtcTime created_at{};
  std::optional<UtcTime> resolved_at;
  bool operator==(const GrantRequestRecord&) const = default;
};
TOLVEX_JSON_RECORD(GrantRequestRecord);

struct NetworkOfferRecord {
  std::string id;
  std::string offer_kind;  // "NODE" or "USER"
  std::string title;
  double credits = 0.0;
  bool active = false;
  UtcTime expires_at{};
  UtcTime created_at{};
  std::string repeat_interval;
  std::string target_filter;
  std::vector<std::string> claimed_by;
  bool operator==(const NetworkOfferRecord&) const = default;
};
TOLVEX_JSON_RECORD(NetworkOfferRecord);

struct OfferClaimLogRecord {
  std::string id;
  std::string offer_id;
  std::string offer_title;
  std::string user_id;
  double credits = 0.0;
  std::string comment;
  UtcTime claimed_at{};
  bool operator==(const OfferClaimLogRecord&) const = default;
};
TOLVEX_JSON_RECORD(OfferClaimLogRecord);

struct FeedbackRecord {
  std::string id;
  std::string account_id;
  std::string category;
  std::string message;
  std::optional<std::string> contact;
  UtcTime created_at{};
  bool operator==(const FeedbackRecord&) const = default;
};
TOLVEX_JSON_RECORD(FeedbackRecord);

// One issued one-time code; only the code's SHA-256 digest is kept.
struct OtpChallengeRecord {
  std::string target;
  std::string code_hash;
  std::string purpose;
  UtcTime expires_at{};
  std::uint32_t failed_attempts = 0;
  bool operator==(const OtpChallengeRecord&) const = default;
};
TOLVEX_JSON_RECORD(OtpChallengeRecord);

// The whole persisted ledger: 17 keys, the first four required.
struct LedgerState {
  std::map<std::string, AccountRecord> accounts;
  std::map<std::string, LoanTrancheRecord> loan_tranches;
  std::vector<TransactionRecord> transactions;
  std::vector<BlockRecord> blocks;
  std::uint32_t mobile_cooldown_days = 365;
  std::map<std::string, UtcTime> mobile_grants;
  std::map<std::string, bool> verified_emails;
  double tolvex_compute_charge_pct = 0.01;
  double network_ops_share_pct = 0.5;
  double ai_dev_share_pct = 0.5;
  std::map<std::string, GrantRequestRecord> grant_requests;
  std::vector<MarketListingRecord> market_listings;
  std::vector<NetworkOfferRecord> network_offers;
  std::vector<OfferClaimLogRecord> offer_claim_logs;
  std::vector<FeedbackRecord> feedback_entries;
  std::map<std::string, OtpChallengeRecord> otp_challenges;
  std::map<std::string, std::vector<OtpChallengeRecord>> otp_history;

  // Reads the ledger file's text; errors carry "at line L column C".
  static std::expected<LedgerState, json::Error> from_json(std::string_view text);
  // Reads a value received from a peer; errors carry no position.
  static std::expected<LedgerState, json::Error> from_json(const json::Value& value);
  // The "ledger_state" of the body of a GET /api/ledger/sync reply, read from
  // the text straight into records (a whole-document JSON tree of a large
  // ledger costs many times its text and is rebuilt on every sync). Nothing
  // unless the body is a JSON object whose "success" is true and whose
  // "ledger_state" is a non-null ledger; other members are ignored.
  static std::optional<LedgerState> from_sync_reply(std::string_view body);
  // The document as a value (keys sorted at every level).
  json::Value to_json() const;
  // The compact text of to_json() with every account's "password_hash" null
  // and every "code_hash" in "otp_challenges" and "otp_history" "" (all keys
  // kept): what the sync route serves, written into `w` straight from the
  // records, so that it costs its text and no value tree.
  void write_without_credentials(json::Writer& w) const;
  // The ledger file's text: keys in declaration order, two-space indent, no final line feed.
  std::string to_pretty_text() const;
  // Same, written into `buffer`'s memory (taken over and returned as the text).
  std::string to_pretty_text(std::string buffer) const;

  bool operator==(const LedgerState&) const = default;
};
TOLVEX_JSON_RECORD(LedgerState);

}  // namespace tolvex::ledger
