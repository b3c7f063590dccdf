/*
 * Builds the user-facing text for a MailError. Kinds that carry an endpoint or curl's error output
 * put it into the text, while SaveFailed, and any value outside the listed kinds, return the
 * detail alone.
 */
#include "mail/mail_error.hpp"

namespace tolvex::mail {

std::string MailError::message() const {
  switch (kind) {
    case Kind::NotConfigured: return "Zoho Mail SMTP is not yet configured with an application password.";
    case Kind::InvalidRecipient: return "Invalid recipient email address.";
    case Kind::CredentialsFile: return "Zoho SMTP delivery error: could not write the credentials file";
    case Kind::SpawnFailed: return "Failed to spawn curl: " + detail;
    case Kind::TimedOut: return "Zoho SMTP delivery timeout to " + endpoint;
    case Kind::OutputTooLarge: return "Zoho SMTP delivery error: output too large";
    case Kind::Rejected: return "Zoho SMTP rejected dispatch on " + endpoint + ": " + detail;
    case Kind::SaveFailed: return detail;
  }
  return detail;
}

}  // namespace tolvex::mail
