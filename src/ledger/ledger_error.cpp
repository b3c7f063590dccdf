/*
 * Builds LedgerError values through one static factory per kind and renders them two ways:
 * to_string gives the user-facing message, and to_debug_string gives a structured form with quoted
 * fields. Each factory sets kind and text, plus only the numeric fields that kind uses. The rest
 * stay at zero, so the defaulted equality compares errors field by field. The debug form for
 * serialization errors reuses the stored text but cuts off its position suffix, printing line and
 * column as separate fields instead.
 */
#include "ledger/ledger_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/number_text.hpp"
#include "common/posix_fd.hpp"

namespace tolvex::ledger {

LedgerError LedgerError::io(int errno_value, std::string context) {
  LedgerError e;
  e.kind = Kind::IoError;
  e.os_code = errno_value;
  // The errno is appended after the system text. For example, errno 13 with context "save" yields
  // "save: " + strerror(13) + " (os error 13)". An empty context adds no prefix.
  e.text = fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
  if (!context.empty()) e.text = fmt::format("{}: {}", context, e.text);
  return e;
}

LedgerError LedgerError::serialization(const json::Error& j) {
  LedgerError e;
  e.kind = Kind::SerializationError;
  e.text = j.to_string();
  // Line and column are copied so that to_debug_string can print them as their own fields after
  // trimming them from the text.
  e.line = j.line;
  e.column = j.column;
  return e;
}

LedgerError LedgerError::insufficient_funds(std::string account, double requested, double available) {
  LedgerError e;
  e.kind = Kind::InsufficientFunds;
  // The account id goes into text, and the amounts stay numeric so each renderer can format them
  // its own way.
  e.text = std::move(account);
  e.requested = requested;
  e.available = available;
  return e;
}

namespace {
// Shared builder for the kinds that carry only a message or an id. It leaves os_code, position and
// amounts at zero.
LedgerError with_text(LedgerError::Kind kind, std::string text) {
  LedgerError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
}  // namespace

LedgerError LedgerError::account_not_found(std::string what) { return with_text(Kind::AccountNotFound, std::move(what)); }
LedgerError LedgerError::account_already_exists(std::string id) {
  return with_text(Kind::AccountAlreadyExists, std::move(id));
}
LedgerError LedgerError::auth_failed(std::string reason) { return with_text(Kind::AuthFailed, std::move(reason)); }
LedgerError LedgerError::invariant(std::string reason) { return with_text(Kind::InvariantViolation, std::move(reason)); }

// Non-I/O kinds always answer false; for IoError the errno test is left to
// common::is_own_shortage.
bool LedgerError::is_own_shortage() const { return kind == Kind::IoError && common::is_own_shortage(os_code); }

std::string LedgerError::to_string() const {
  switch (kind) {
    case Kind::IoError:
      return fmt::format("File I/O error: {}", text);
    case Kind::SerializationError:
      return fmt::format("Serialization error: {}", text);
    case Kind::InsufficientFunds:
      return fmt::format("Insufficient funds in account {}: requested {}, available {}", text,
                         common::display_f64(requested), common::display_f64(available));
    case Kind::AccountNotFound:
      return fmt::format("Account not found: {}", text);
    case Kind::AccountAlreadyExists:
      return fmt::format("Account already exists: {}", text);
    case Kind::AuthFailed:
      return fmt::format("Authentication failed: {}", text);
    case Kind::InvariantViolation:
      return fmt::format("Invariant violation: {}", text);
  }
  // Reached only for a kind value outside the enumerators, which then shows its bare text.
  return text;
}

std::string LedgerError::to_debug_string() const {
  using json::quote_debug;
  switch (kind) {
    case Kind::IoError:
      if (os_code == EILSEQ)  // raised by the ledger itself for a file that is not UTF-8
        return fmt::format("IoError(Custom {{ kind: InvalidData, error: {} }})", quote_debug(text));
      return fmt::format("IoError(Os {{ code: {}, message: {} }})", os_code, quote_debug(std::strerror(os_code)));
    case Kind::SerializationError: {
      // The message without its position, then the position as fields.
      std::string msg = text;
      if (line != 0) {
        auto at = msg.rfind(" at line ");
        if (at != std::string::npos) msg.resize(at);
      }
      return fmt::format("SerializationError(Error({}, line: {}, column: {}))", quote_debug(msg), line, column);
    }
    case Kind::InsufficientFunds:
      return fmt::format("InsufficientFunds({}, {}, {})", quote_debug(text), common::debug_f64(requested),
                         common::debug_f64(available));
    case Kind::AccountNotFound:
      return fmt::format("AccountNotFound({})", quote_debug(text));
    case Kind::AccountAlreadyExists:
      return fmt::format("AccountAlreadyExists({})", quote_debug(text));
    case Kind::AuthFailed:
      return fmt::format("AuthFailed({})", quote_debug(text));
    case Kind::InvariantViolation:
      return fmt::format("InvariantViolation({})", quote_debug(text));
  }
  return text;
}

}  // namespace tolvex::ledger
