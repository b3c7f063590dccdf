// MailError: the one error type of the mail module.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex::mail {

struct MailError {
  enum class Kind : std::uint8_t {
    NotConfigured,     // no enabled user and application password
    InvalidRecipient,  // the address would not be safe on curl's argument list
    CredentialsFile,   // the login could not be written for curl
    SpawnFailed,       // curl could not be started
    TimedOut,          // curl ran past its time on `endpoint`
    OutputTooLarge,    // curl wrote more than it may
    Rejected,          // curl failed on `endpoint`; detail: its error output
    SaveFailed,        // smtp_config.json not written; detail: the system's description
  };
  Kind kind = Kind::NotConfigured;
  std::string detail;
  std::string endpoint;
  // "Zoho Mail SMTP is not yet configured with an application password." /
  // "Invalid recipient email address." /
  // "Zoho SMTP delivery error: could not write the credentials file" / "Failed to spawn curl: {detail}" /
  // "Zoho SMTP delivery timeout to {endpoint}" / "Zoho SMTP delivery error: output too large" /
  // "Zoho SMTP rejected dispatch on {endpoint}: {detail}" / "{detail}".
  std::string message() const;
};

}  // namespace tolvex::mail
