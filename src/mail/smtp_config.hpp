// The mail provider's SMTP settings: smtp_config.json in the data directory,
// its defaults and the environment overrides applied when it is loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/environment.hpp"
#include "common/json.hpp"
#include "mail/mail_error.hpp"

namespace tolvex::mail {

struct ZohoSmtpConfig {
  bool enabled = true;
  std::string host;
  std::uint16_t port = 587;
  std::string user;
  std::string password;
  std::string sender_name;
  bool operator==(const ZohoSmtpConfig&) const = default;
};
TOLVEX_JSON_RECORD(ZohoSmtpConfig);

ZohoSmtpConfig default_smtp_config();

// The file's settings (or the defaults when it is missing, unreadable or
// invalid), then the overrides from the environment. Never fails.
ZohoSmtpConfig load_smtp_config(const std::filesystem::path& data_dir);
ZohoSmtpConfig load_smtp_config(const std::filesystem::path& data_dir, const common::EnvLookup& env);

// Enabled, with a password and a user that are not blank.
bool smtp_configured(const ZohoSmtpConfig& config);

// Writes smtp_config.json (0600: it holds the password). The error is a
// SaveFailed carrying the system's description.
std::expected<void, MailError> save_smtp_config(const std::filesystem::path& data_dir, const ZohoSmtpConfig& config);

}  // namespace tolvex::mail
