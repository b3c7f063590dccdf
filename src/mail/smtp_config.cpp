/*
 * Defines the JSON form of the SMTP settings and assembles them in layers: the defaults, then
 * smtp_config.json from the data directory when it is valid UTF-8 and parses, then environment
 * overrides for the password, host and user. smtp_configured decides whether a send may be
 * attempted, and save_smtp_config writes the settings back atomically.
 */
#include "mail/smtp_config.hpp"

#include "common/deployment.hpp"
#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "common/unicode.hpp"

namespace tolvex::mail {

using json::field;

TOLVEX_JSON_RECORD_IMPL(ZohoSmtpConfig, "ZohoSmtpConfig", field("enabled", &ZohoSmtpConfig::enabled),
                        field("host", &ZohoSmtpConfig::host), field("port", &ZohoSmtpConfig::port),
                        field("user", &ZohoSmtpConfig::user), field("password", &ZohoSmtpConfig::password),
                        field("sender_name", &ZohoSmtpConfig::sender_name))

ZohoSmtpConfig default_smtp_config() {
  ZohoSmtpConfig c;
  c.enabled = true;
  c.host = deployment::kSmtpMainHost;
  c.port = 587;
  c.user = deployment::kNoReplyMailbox;
  c.password = "";
  c.sender_name = "TOLVEX Network";
  return c;
}

ZohoSmtpConfig load_smtp_config(const std::filesystem::path& data_dir) {
  return load_smtp_config(data_dir, common::process_environment());
}

ZohoSmtpConfig load_smtp_config(const std::filesystem::path& data_dir, const common::EnvLookup& env) {
  ZohoSmtpConfig config = default_smtp_config();
  // The file replaces the defaults only when it is read, is valid UTF-8 and parses; otherwise the
  // defaults are kept unchanged.
  if (auto text = common::read_file(data_dir / "smtp_config.json"); text && common::is_valid_utf8(*text)) {
    if (auto read = json::from_text<ZohoSmtpConfig>(*text)) config = std::move(*read);
  }
  // The first password variable that is set ends the search, even when blank.
  for (const char* name : {"TOLVEX_SMTP_PASSWORD", "TOLVEX_SMTP_PASS", "ZOHO_PASSWORD", "ZOHO_MAIL_PASSWORD",
                           "SMTP_PASSWORD", "SMTP_PASS"}) {
    auto v = common::env_text(env, name);
    if (!v) continue;
    // Surrounding whitespace is trimmed, and a blank value keeps the password from the file or the
    // defaults.
    auto t = common::trim(*v);
    if (!t.empty()) config.password = std::string(t);
    break;
  }
  // Host and user are overridden independently, each only when its variable is set and not blank
  // after trimming.
  if (auto v = common::env_text(env, "TOLVEX_SMTP_HOST"); v && !common::trim(*v).empty())
    config.host = std::string(common::trim(*v));
  if (auto v = common::env_text(env, "TOLVEX_SMTP_USER"); v && !common::trim(*v).empty())
    config.user = std::string(common::trim(*v));
  return config;
}

// A password or user that is only whitespace counts as missing; host and port are not checked
// here.
bool smtp_configured(const ZohoSmtpConfig& config) {
  return config.enabled && !common::trim(config.password).empty() && !common::trim(config.user).empty();
}

std::expected<void, MailError> save_smtp_config(const std::filesystem::path& data_dir, const ZohoSmtpConfig& config) {
  auto written = common::write_file_atomic(data_dir / "smtp_config.json", json::to_text(config, true), 0600);
  if (!written) return std::unexpected(MailError{MailError::Kind::SaveFailed, written.error().message(), {}});
  return {};
}

}  // namespace tolvex::mail
