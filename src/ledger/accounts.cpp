/*
 * Creates ledger accounts, optionally with a welcome grant, reads and lists them, updates profile
 * fields, pays a welcome grant when a mobile number is linked, and sets the cooldown between
 * grants to one number. Each changing method runs inside unless_out_of_memory, checks text
 * lengths, stages its changes in an Edit over state_ and applies them with commit. When a grant is
 * paid, its transaction is appended to the journal before the Edit is built, so a failed append
 * returns before anything is staged. The grant size depends on how many accounts exist when it is
 * paid.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "ledger/edit.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::ledger {

// The grant halves for each whole billion accounts and never drops below 1.0. For example,
// 2,500,000,000 accounts gives k = 2 and 1000 / 4 = 250. At k = 10 the result is 1000 / 1024,
// which is raised to 1.0.
double welcome_grant_amount(std::uint64_t account_count) {
  std::uint64_t k = account_count / 1'000'000'000ULL;
  if (k >= 64) return 1.0;
  double amount = 1000.0 / std::ldexp(1.0, static_cast<int>(k));
  return amount < 1.0 ? 1.0 : amount;
}

std::expected<double, LedgerError> Ledger::create_account(const NewAccount& account, bool with_grant) {
  return unless_out_of_memory([&]() -> std::expected<double, LedgerError> {
    // The id is trimmed before the length and duplicate checks, so ids that differ only in
    // surrounding whitespace count as the same account.
    std::string id(common::trim(account.account_id));
    if (auto long_text = check_lengths({{"Account id", id, kIdBytes},
                                        {"E-mail", text_of(account.email), kEmailBytes},
                                        {"First name", text_of(account.first_name), kNameBytes},
                                        {"Last name", text_of(account.last_name), kNameBytes},
                                        {"Mobile", text_of(account.mobile), kMobileBytes},
                                        {"UPI id", text_of(account.upi_id), kNameBytes},
                                        {"PayPal id", text_of(account.paypal_id), kNameBytes}});
        !long_text)
      return std::unexpected(long_text.error());
    if (state_.accounts.contains(id)) return std::unexpected(LedgerError::account_already_exists(id));
    // The grant is sized from the account count before this account is added.
    double grant = with_grant ? welcome_grant_amount(state_.accounts.size()) : 0.0;
    const UtcTime now = common::utc_now();

    TransactionRecord tx;
    if (grant > 0) {
      tx = {common::new_id("tx-grant-"), common::reserve_central_id(), id, grant, "WELCOME_GRANT", now};
      if (auto j = append_journal(tx); !j) return std::unexpected(j.error());
    }
    AccountRecord a;
    a.account_id = id;
    a.balance = grant;
    a.welcome_grant_balance = grant;
    a.last_active_at = now;
    a.password_hash = account.password_hash;
    a.email = account.email;
    a.first_name = account.first_name;
    a.last_name = account.last_name;
    a.mobile = account.mobile;
    a.role = account.role;
    a.upi_id = account.upi_id;
    a.paypal_id = account.paypal_id;

    Edit edit(state_);
    edit.put_account(std::move(a));
    // A transaction is recorded only when a grant was paid. The new account's balance equals its
    // welcome_grant_balance.
    if (grant > 0) edit.push_transaction(std::move(tx));
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return grant;
  });
}

std::expected<double, LedgerError> Ledger::register_contributor(std::string_view account_id, bool with_grant) {
  return unless_out_of_memory([&]() -> std::expected<double, LedgerError> {
    // Only the id is set, so every profile field keeps its NewAccount default.
    NewAccount a;
    a.account_id = std::string(account_id);
    return create_account(a, with_grant);
  });
}

std::optional<AccountRecord> Ledger::get_account(std::string_view account_id) const {
  auto it = state_.accounts.find(std::string(account_id));
  if (it == state_.accounts.end()) return std::nullopt;
  return it->second;
}

std::vector<AccountRecord> Ledger::list_accounts() const {
  std::vector<AccountRecord> out;
  out.reserve(state_.accounts.size());
  for (const auto& [id, a] : state_.accounts) out.push_back(a);
  return out;
}

Ledger::Result Ledger::update_profile(std::string_view account_id, std::optional<std::string> first_name,
                                      std::optional<std::string> upi_id, std::optional<std::string> paypal_id) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    // An unset field is skipped by the length check and left unchanged. last_active_at is
    // refreshed even when no field is given.
    if (auto long_text = check_lengths({{"First name", text_of(first_name), kNameBytes},
                                        {"UPI id", text_of(upi_id), kNameBytes},
                                        {"PayPal id", text_of(paypal_id), kNameBytes}});
        !long_text)
      return long_text;
    std::string id(account_id);
    if (!state_.accounts.contains(id)) return std::unexpected(LedgerError::account_not_found(id));
    Edit edit(state_);
    auto& a = edit.account(id);
    if (first_name) a.first_name = std::move(first_name);
    if (upi_id) a.upi_id = std::move(upi_id);
    if (paypal_id) a.paypal_id = std::move(paypal_id);
    a.last_active_at = common::utc_now();
    return commit(edit);
  });
}

MobileCooldownStatus Ledger::mobile_cooldown_status(std::string_view mobile) const {
  auto it = state_.mobile_grants.find(std::string(mobile));
  if (it == state_.mobile_grants.end()) return {};
  // Example: with a 30-day cooldown and a grant 10.9 days ago, elapsed is 10 and remaining is 20,
  // so the result is not eligible with 20 days left. A number with no recorded grant, or whose
  // cooldown has passed, gets the default status.
  std::int64_t elapsed_days = common::whole_days_between(it->second, common::utc_now());  // truncates toward zero
  std::int64_t remaining = static_cast<std::int64_t>(state_.mobile_cooldown_days) - elapsed_days;
  if (remaining > 0) return {false, remaining};
  return {};
}

std::expected<MobileGrantResult, LedgerError> Ledger::claim_mobile_welcome_grant(std::string_view account_id,
                                                                                 std::string_view mobile) {
  return unless_out_of_memory([&]() -> std::expected<MobileGrantResult, LedgerError> {
    std::string number(common::trim(mobile));
    if (number.empty()) return std::unexpected(LedgerError::invariant("Mobile number is required"));
    if (auto long_text = check_lengths({{"Mobile", number, kMobileBytes}}); !long_text)
      return std::unexpected(long_text.error());
    MobileCooldownStatus status = mobile_cooldown_status(number);
    // Cooldown is checked before the account lookup, so an unknown account is reported only after
    // the mobile checks pass.
    double candidate = status.eligible ? welcome_grant_amount(state_.accounts.size()) : 0.0;
    std::string id(account_id);
    auto found = state_.accounts.find(id);
    if (found == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(id));
    const AccountRecord& current = found->second;
    // Authority roles and accounts that still hold welcome-grant balance get 0. The number is
    // still linked to the account below.
    double grant = (is_authority_role(current.role) || current.welcome_grant_balance > 0) ? 0.0 : candidate;
    if (!std::isfinite(current.balance + grant) || !std::isfinite(current.welcome_grant_balance + grant))
      return std::unexpected(LedgerError::invariant("Amount must be a finite number"));

    const UtcTime now = common::utc_now();
    TransactionRecord tx;
    if (grant > 0) {
      tx = {
          common::new_id("tx-mob-grant-"), common::reserve_central_id(), id, grant, "WELCOME_GRANT_LINKED_MOBILE", now};
      // A record is written only for a nonzero grant.
      if (auto j = append_journal(tx); !j) return std::unexpected(j.error());
    }
    Edit edit(state_);
    auto& a = edit.account(id);
    a.mobile = number;
    a.balance += grant;
    a.welcome_grant_balance += grant;
    a.last_active_at = now;
    if (grant > 0) {
      // The number's grant time is updated only when a grant is paid, so linking with no payout
      // does not restart its cooldown.
      edit.entry(&LedgerState::mobile_grants, number) = now;
      edit.push_transaction(std::move(tx));
    }
    MobileGrantResult result;
    result.grant = grant;
    // The notice is added whenever a cooldown is running, even when the grant was already 0
    // because of role or balance.
    if (status.days_remaining)
      result.notice =
          fmt::format("Mobile cooldown active: {} days remaining before Welcome Grant can be claimed again.",
                      *status.days_remaining);
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return result;
  });
}

Ledger::Result Ledger::set_mobile_cooldown_days(std::uint64_t days) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    // The limit keeps the narrowing cast below from changing the value.
    if (days > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(LedgerError::invariant("Mobile cooldown days must be at most 4294967295"));
    Edit edit(state_);
    edit.whole(&LedgerState::mobile_cooldown_days) = static_cast<std::uint32_t>(days);
    return commit(edit);
  });
}

}  // namespace tolvex::ledger
