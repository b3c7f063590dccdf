#include "mail/smtp_config.hpp"

#include <cstdlib>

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

namespace {
constexpr char kFileName[] = "smtp_config.json";

// A variable counts when it is set and its value is valid UTF-8.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && common::is_valid_utf8(v) ? v : nullptr;
}
}  // namespace

ZohoSmtpConfig default_smtp_config() {
  ZohoSmtpConfig c;
  c.host = deployment::kSmtpMainHost;
  c.user = deployment::kNoReplyMailbox;
  c.sender_name = "TOLVEX Network";
  return c;
}

void apply_env_overrides(ZohoSmtpConfig& c) {
  for (const char* name : {"TOLVEX_SMTP_PASSWORD", "TOLVEX_SMTP_PASS", "ZOHO_PASSWORD", "ZOHO_MAIL_PASSWORD",
                           "SMTP_PASSWORD", "SMTP_PASS"}) {
    const char* v = env_text(name);
    if (!v) continue;
    auto trimmed = common::trim(v);
    if (!trimmed.empty()) c.password = std::string(trimmed);
    break;  // the first present variable ends the search, even when blank
  }
  if (const char* v = env_text("TOLVEX_SMTP_HOST"); v && !common::trim(v).empty()) c.host = common::trim(v);
  if (const char* v = env_text("TOLVEX_SMTP_USER"); v && !common::trim(v).empty()) c.user = common::trim(v);
}

ZohoSmtpConfig load_smtp_config(const std::filesystem::path& data_dir) {
  ZohoSmtpConfig c = default_smtp_config();
  if (auto text = common::read_text_file(data_dir / kFileName); text && common::is_valid_utf8(*text)) {
    if (auto parsed = json::from_text<ZohoSmtpConfig>(*text)) c = std::move(*parsed);
  }
  apply_env_overrides(c);
  return c;
}

bool smtp_configured(const ZohoSmtpConfig& c) {
  return c.enabled && !common::trim(c.password).empty() && !common::trim(c.user).empty();
}

std::expected<void, std::string> save_smtp_config(const std::filesystem::path& data_dir, const ZohoSmtpConfig& c) {
  return common::write_file_atomic(data_dir / kFileName, json::to_text(c, true), 0600);
}

}  // namespace tolvex::mail
