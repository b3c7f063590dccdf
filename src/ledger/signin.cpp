/*
 * Signs accounts in and changes or resets their passwords against the ledger's state, each body
 * run inside unless_out_of_memory. authenticate first looks for a configured authority whose
 * handle digest or public key matches the identifier and checks the recovery key against it;
 * otherwise it finds an ordinary account by id or email and checks its password. A successful
 * sign-in renews last_active_at, and replaces a stored password not in "v1$" form with a fresh
 * hash, through an Edit handed to commit. The password changes and resets hash the new password
 * the same way. reset_password_with_code verifies a one-time code before doing what
 * reset_password_by_email does.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "ledger/edit.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::ledger {
namespace {

// Compared with the trimmed, lowercased identifier, so any case of these names is refused on
// standard sign-in.
constexpr std::array<std::string_view, 10> kReservedSignInNames{
    "founder", "manager", "monitor", "auditor", "sovereign", "inspector",
    "1orbwarden", "tolvex_manager", "tolvex_monitor", "tolvex_auditor"};

// A stored versioned or legacy hash; such a text is never itself accepted as a password.
bool is_hash_form(std::string_view stored) {
  // Trimmed first, so whitespace around the text does not hide its form. A "v1$" prefix, or
  // exactly 64 lowercase hex digits, counts as a hash: 64 uppercase hex digits do not.
  std::string_view t = common::trim(stored);
  if (t.starts_with("v1$")) return true;
  return t.size() == 64 &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing stored value always fails. The plain comparison is skipped for stored text in hash
// form, so sending the stored hash itself is refused.
bool password_matches(std::string_view password, const std::optional<std::string>& stored) {
  if (!stored) return false;
  if (common::verify_password(password, *stored)) return true;
  // Older ledgers may hold the password itself.
  return !is_hash_form(*stored) && common::constant_time_equals(password, *stored);
}

}  // namespace

std::expected<AccountRecord, LedgerError> Ledger::authenticate(std::string_view identifier,
                                                               std::string_view credential) {
  return unless_out_of_memory([&]() -> std::expected<AccountRecord, LedgerError> {
    std::string id(common::trim(identifier));
    std::string low = common::to_lower(id);
    // Both the identifier as typed and its lowercase form are digested, so a handle matches
    // whichever case its digest was taken of.
    std::string d1 = common::sha256_hex(id);
    std::string d2 = common::sha256_hex(low);

    const Authority* authority = nullptr;
    // The first authority that matches is used, and every comparison is constant time.
    for (const auto& a : options_.authorities) {
      if (common::constant_time_equals(d1, a.handle_digest) || common::constant_time_equals(d2, a.handle_digest) ||
          common::constant_time_equals(low, a.public_key)) {
        authority = &a;
        break;
      }
    }

    std::string account_id;
    bool upgrade = false;
    if (authority) {
      if (!common::verify_recovery_key(credential, authority->public_key))
        return std::unexpected(LedgerError::auth_failed(fmt::format(
            "Cryptographic signature challenge failed: Recovery phrase or secret key does not match {} sovereign "
            "public key.",
            authority->role_label)));
      // A matching key is not enough: the authority's account must also exist in the state.
      if (!state_.accounts.contains(authority->account_id))
        return std::unexpected(LedgerError::account_not_found(authority->account_id));
      account_id = authority->account_id;
    } else {
      // Reached only when no authority matched, so these names cannot be used with a password.
      if (std::find(kReservedSignInNames.begin(), kReservedSignInNames.end(), low) != kReservedSignInNames.end())
        return std::unexpected(LedgerError::auth_failed(
            "Access Denied: Sovereign authority accounts require the secret handle or cryptographic public key."));
      const AccountRecord* found = nullptr;
      // The search is case-insensitive on id and email. When two accounts share an email, the
      // first in map order is used.
      for (const auto& [key, a] : state_.accounts) {
        if (common::to_lower(a.account_id) == low || (a.email && common::to_lower(*a.email) == low)) {
          found = &a;
          account_id = key;  // the map key, which a stored ledger may hold apart from account_id
          break;
        }
      }
      // The error carries the identifier as given, not trimmed.
      if (!found) return std::unexpected(LedgerError::account_not_found(std::string(identifier)));
      if (is_authority_role(found->role))
        return std::unexpected(LedgerError::auth_failed(
            "Access Denied: Sovereign authority accounts cannot be accessed via standard login."));
      if (!password_matches(credential, found->password_hash))
        return std::unexpected(LedgerError::auth_failed("Invalid password entered"));
      // password_matches returned true, so password_hash holds a value here. Legacy text, a plain
      // password or a bare hex hash, is rehashed in the same edit.
      upgrade = !found->password_hash->starts_with("v1$");
    }

    // The account as it stands either way is copied before the change is
    // committed: nothing after the commit takes memory.
    AccountRecord kept = state_.accounts.at(account_id);
    Edit edit(state_);
    auto& a = edit.account(account_id);
    if (upgrade) a.password_hash = common::hash_password(credential);
    a.last_active_at = common::utc_now();
    AccountRecord renewed = a;
    // Signed in either way: a failed save (now, or of the deferred group that
    // holds this change) only rolls the renewal back.
    if (!commit(edit)) return kept;
    return renewed;
  });
}

Ledger::Result Ledger::change_password(std::string_view account_id, std::string_view current_password,
                                       std::string_view new_password) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    std::string id(account_id);
    auto it = state_.accounts.find(id);
    if (it == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(id));
    // Authority accounts are refused before the password is checked.
    if (is_authority_role(it->second.role))
      return std::unexpected(
          LedgerError::auth_failed("Sovereign authority accounts use Ed25519 keys and cannot change password."));
    if (!password_matches(current_password, it->second.password_hash))
      return std::unexpected(LedgerError::auth_failed("Current password is incorrect"));
    Edit edit(state_);
    auto& a = edit.account(id);
    a.password_hash = common::hash_password(new_password);
    a.last_active_at = common::utc_now();
    // Returns commit's result, so a failed save reaches the caller as an error, with the change
    // rolled back.
    return commit(edit);
  });
}

std::expected<std::string, LedgerError> Ledger::reset_password_by_email(std::string_view email,
                                                                        std::string_view new_password) {
  return unless_out_of_memory([&]() -> std::expected<std::string, LedgerError> {
    // Both the given and the stored email are trimmed and lowercased, so " A@x " matches "a@x".
    std::string wanted = common::to_lower(common::trim(email));
    const AccountRecord* found = nullptr;
    std::string key_found;
    for (const auto& [key, a] : state_.accounts) {
      if (a.email && common::to_lower(common::trim(*a.email)) == wanted) {
        found = &a;
        key_found = key;
        break;
      }
    }
    if (!found)
      return std::unexpected(LedgerError::account_not_found(fmt::format("No account registered with email {}", email)));
    if (is_authority_role(found->role))
      return std::unexpected(LedgerError::auth_failed("Sovereign authority accounts cannot be reset via email."));
    // The returned id is the record's account_id, while the edit goes through the map key, which a
    // stored ledger may hold apart from it.
    std::string id = found->account_id;
    Edit edit(state_);
    auto& a = edit.account(key_found);
    a.password_hash = common::hash_password(new_password);
    a.last_active_at = common::utc_now();
    // On a failed commit the error is returned in place of the id.
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return id;
  });
}

std::expected<std::string, LedgerError> Ledger::reset_password_with_code(std::string_view email, std::string_view code,
                                                                         std::string_view new_password) {
  return unless_out_of_memory([&]() -> std::expected<std::string, LedgerError> {
    // An error from verify_otp passes through unchanged, and a false result is refused. Only a
    // verified code reaches the reset, which runs nested inside this unless_out_of_memory.
    auto verified = verify_otp(email, code);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified)
      return std::unexpected(LedgerError::auth_failed("Password recovery requires a verified one-time code"));
    return reset_password_by_email(email, new_password);
  });
}

}  // namespace tolvex::ledger
