/*
 * Serves the one-time-code and SMTP settings routes. It appends code records to a private outbox
 * file and supplies the fixed sender texts. It applies a settings body to an SMTP config one field
 * at a time, and masks the SMTP password in outgoing texts. The settings update uses settable_text
 * to refuse values that span lines before anything is trimmed.
 */
#include "api/otp_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "common/deployment.hpp"
#include "common/unicode.hpp"
#include "mail/smtp_config.hpp"
#include "server/fields.hpp"

namespace tolvex::api {

std::string otp_sender() { return deployment::kNoReplyMailbox; }

std::string otp_mail_server_label() { return fmt::format("Zoho Mail ({}:587)", deployment::kSmtpMainHost); }

bool append_otp_outbox_line(const std::filesystem::path& data_dir, const json::Value& line) {
  std::string text = line.dump() + "\n";
  // O_APPEND puts each write at the end of the file. The 0600 mode here only applies when the file
  // is created, so fchmod below also narrows an existing file.
  int fd = ::open((data_dir / kOtpOutboxFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A failed fchmod does not stop the write; it only makes the call return false.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  // write may take fewer bytes than asked. For a 40-byte line written as 25 and then 15 bytes,
  // done goes 0, 25, 40. EINTR retries the write; a zero or any other error stops it.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close runs on every path after open succeeds, and its failure also makes the result false.
  return (::close(fd) == 0) && ok;
}

namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The trimmed text of a string member that is not blank and holds no line break.
std::optional<std::string> settable_text(const json::Value& body, std::string_view key, bool allow_blank) {
  auto text = server::body_text(body, key);
  // The line-break test runs on the untrimmed text, so a trailing newline refuses the value
  // instead of being trimmed away.
  if (!text || has_line_break(*text)) return std::nullopt;
  std::string trimmed(common::trim(*text));
  if (trimmed.empty() && !allow_blank) return std::nullopt;
  return trimmed;
}

}  // namespace

void apply_smtp_settings_update(mail::ZohoSmtpConfig& config, const json::Value& body) {
  if (const json::Value* v = json::member(body, "enabled"); v && v->is_bool()) config.enabled = v->as_bool();
  if (auto host = settable_text(body, "host", false)) config.host = std::move(*host);
  // The port field is 16 bits wide: a larger value leaves it as it was.
  if (auto port = server::body_u64(body, "port"); port && *port <= 65535)
    config.port = static_cast<std::uint16_t>(*port);
  if (auto user = settable_text(body, "user", false)) config.user = std::move(*user);
  if (auto password = settable_text(body, "password", true)) config.password = std::move(*password);
  if (auto name = settable_text(body, "sender_name", false)) config.sender_name = std::move(*name);
}

std::string scrub_password(std::string text, std::string_view password) {
  std::string_view secret = common::trim(password);
  if (secret.empty()) return text;
  // The search resumes 10 characters after each hit, which is the length of "[redacted]". A
  // password that occurs inside the replacement text is therefore never matched again.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

}  // namespace tolvex::api
