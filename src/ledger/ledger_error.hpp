// LedgerError: the one error type of every ledger operation.
#pragma once

#include <string>

namespace tolvex::json {
struct Error;
}

namespace tolvex::ledger {

struct LedgerError {
  enum class Kind {
    IoError,
    SerializationError,
    InsufficientFunds,
    AccountNotFound,
    AccountAlreadyExists,
    AuthFailed,
    InvariantViolation,
  };

  Kind kind = Kind::InvariantViolation;
  // IoError: the system's text; SerializationError: the JSON error's text;
  // InsufficientFunds, AccountNotFound, AccountAlreadyExists: the account id (or
  // request id); AuthFailed, InvariantViolation: the reason.
  std::string text;
  int os_code = 0;           // IoError: errno
  std::size_t line = 0;      // SerializationError from text: position, 0 when none
  std::size_t column = 0;
  double requested = 0.0;    // InsufficientFunds
  double available = 0.0;

  static LedgerError io(int errno_value, std::string context = {});
  static LedgerError serialization(const json::Error& e);
  static LedgerError insufficient_funds(std::string account, double requested, double available);
  static LedgerError account_not_found(std::string what);
  static LedgerError account_already_exists(std::string id);
  static LedgerError auth_failed(std::string reason);
  static LedgerError invariant(std::string reason);

  // True for an IoError the node's own shortage made (no descriptor, memory
  // or thread free: common::is_own_shortage), which may pass if tried again.
  bool is_own_shortage() const;

  // The display message, e.g. "Insufficient funds in account acct-1: requested 100.5, available 20".
  std::string to_string() const;
  std::string message() const { return to_string(); }
  // The debug form used in fatal reports, e.g. InsufficientFunds("acct-1", 100.5, 20.0).
  std::string to_debug_string() const;

  bool operator==(const LedgerError&) const = default;
};

}  // namespace tolvex::ledger
