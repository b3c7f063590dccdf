// The SMTP settings of verification mail (smtp_config.json), with their
// defaults and the environment overrides applied at load time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.hpp"

namespace tolvex::mail {

struct ZohoSmtpConfig {
  bool enabled = true;
  std::string host;
  std::uint16_t port = 587;
  std::string user;  // login name and sender mailbox
  std::string password;
  std::string sender_name;
  bool operator==(const ZohoSmtpConfig&) const = default;
};
TOLVEX_JSON_RECORD(ZohoSmtpConfig);

ZohoSmtpConfig default_smtp_config();
// The file's settings (or the defaults when it is missing or invalid), then the
// environment overrides. Never fails.
ZohoSmtpConfig load_smtp_config(const std::filesystem::path& data_dir);
// Applies TOLVEX_SMTP_PASSWORD (and its fallbacks), TOLVEX_SMTP_HOST and TOLVEX_SMTP_USER.
void apply_env_overrides(ZohoSmtpConfig& config);
// Enabled, with a user and a password that are not blank.
bool smtp_configured(const ZohoSmtpConfig& config);
// Writes smtp_config.json whole (0600, through a temporary file); the error text on failure.
std::expected<void, std::string> save_smtp_config(const std::filesystem::path& data_dir, const ZohoSmtpConfig& config);

}  // namespace tolvex::mail
