/*
 * Sends a verification code by mail through curl. send_verification_mail checks the settings and
 * recipient, builds the full HTML message with build_verification_message, and then tries each
 * host from smtp_endpoints in turn. Curl gets the message on its standard input and the login
 * through a private configuration file that CredentialsFile creates for each attempt. The first
 * attempt that curl reports as successful returns a summary line; otherwise the error of the last
 * attempt is returned.
 */
#include "mail/verification_mail.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/deployment.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"

namespace tolvex::mail {
namespace fs = std::filesystem;

namespace {

// Unknown purposes get the generic "Security Verification" title.
std::string_view title_for(std::string_view purpose) {
  if (purpose == "signup_email") return "Account Registration";
  if (purpose == "account_recovery") return "Password Recovery";
  if (purpose == "profile_email_verify") return "Email Verification";
  return "Security Verification";
}

// A curl configuration file holding the login; it lives in a private directory
// and is removed when the run ends.
class CredentialsFile {
 public:
  // mkdtemp creates the directory with mode 0700. If it fails, dir_ stays empty, ok() is false and
  // the destructor removes nothing. The login is written as a quoted curl config value with
  // backslashes and quotes escaped, so the login a"b:pw becomes user = "a\"b:pw"; this keeps it
  // off curl's command line.
  explicit CredentialsFile(std::string_view login) {
    std::string tmpl = (fs::temp_directory_path() / "tolvex-smtp-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    path_ = dir_ / "curl.conf";
    std::string line = "user = \"";
    for (char c : login) {
      if (c == '\\' || c == '"') line += '\\';
      line += c;
    }
    line += "\"\n";
    // O_EXCL refuses a file that already exists, and 0600 limits reading to the owner.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write or a failed close leaves ok_ false, and the caller then skips this host.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = (::close(fd) == 0) && ok;
    ok_ = ok;
  }
  // The error_code overload keeps removal failures from throwing out of the destructor.
  ~CredentialsFile() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_, path_;
  bool ok_ = false;
};

}  // namespace

// Walks whole code points and refuses controls, DEL, white space, commas, semicolons and angle
// brackets, which could split the address or break out of the To header. Exactly one '@' is
// required, so "" and "a@b@c" both fail.
bool valid_recipient(std::string_view r) {
  int ats = 0;
  std::size_t pos = 0;
  while (pos < r.size()) {
    char32_t c = common::next_code_point(r, pos);
    if (c < 0x20 || c == 0x7F || common::is_white_space(c) || c == ',' || c == ';' || c == '<' || c == '>')
      return false;
    ats += c == '@';
  }
  return ats == 1;
}

// The configured host always comes first. When it is one of the two provider hosts, the other one
// is added: the main host gives [main, regional], and the regional host gives [regional, main].
std::vector<std::string> smtp_endpoints(const ZohoSmtpConfig& config) {
  std::vector<std::string> hosts{config.host};
  // Only the provider's own hosts get the other regional host as a second try.
  if (config.host == deployment::kSmtpMainHost || config.host == deployment::kSmtpRegionalHost) {
    bool regional = config.host.find(deployment::kSmtpRegionalDomain) != std::string::npos;
    hosts.push_back(regional ? deployment::kSmtpMainHost : deployment::kSmtpRegionalHost);
  }
  return hosts;
}

std::string build_verification_message(const ZohoSmtpConfig& c, std::string_view recipient, std::string_view code,
                                       std::string_view purpose, common::UtcTime now) {
  std::string_view title = title_for(purpose);
  std::string m;
  m += fmt::format("From: \"{}\" <{}>\r\n", c.sender_name, c.user);
  m += fmt::format("To: <{}>\r\n", recipient);
  m += fmt::format("Subject: TOLVEX Verification Code: {} ({})\r\n", code, title);
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  m += fmt::format("Date: {}\r\n", common::rfc2822(now));
  m += "\r\n";
  const std::string lines[] = {
      "<!DOCTYPE html>",
      "<html>",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<title>TOLVEX Security Verification</title>",
      "</head>",
      "<body style=\"margin:0;padding:24px;background-color:#0b0f19;font-family:-apple-system,BlinkMacSystemFont,"
      "'Segoe UI',Roboto,sans-serif;color:#e2e8f0;\">",
      "  <div style=\"max-width:560px;margin:0 auto;background-color:#0f172a;border:1px solid #1e293b;"
      "border-radius:16px;padding:32px;box-shadow:0 10px 25px rgba(0,0,0,0.5);\">",
      "    <div style=\"border-bottom:1px solid #1e293b;padding-bottom:16px;margin-bottom:24px;\">",
      "      <span style=\"font-size:20px;font-weight:bold;color:#38bdf8;letter-spacing:1px;\">TOLVEX</span>",
      "      <span style=\"font-size:12px;color:#94a3b8;margin-left:8px;\">Decentralized AI Network</span>",
      "    </div>",
      "    ",
      fmt::format("    <h2 style=\"color:#ffffff;font-size:18px;margin-top:0;\">{}</h2>", title),
      "    <p style=\"color:#94a3b8;font-size:14px;line-height:1.6;\">",
      "      Use the 6-digit cryptographic verification code below to complete your authentication request on the "
      "TOLVEX Ledger:",
      "    </p>",
      "",
      "    <div style=\"background-color:#020617;border:1px solid #0284c7;border-radius:12px;padding:20px;"
      "text-align:center;margin:24px 0;\">",
      fmt::format("      <span style=\"font-size:32px;font-family:monospace;font-weight:bold;letter-spacing:8px;"
                  "color:#38bdf8;\">{}</span>",
                  code),
      "    </div>",
      "",
      "    <p style=\"color:#64748b;font-size:12px;margin-bottom:8px;\">",
      "      \u2022 This code is valid for <strong>10 minutes</strong>.<br>",
      "      \u2022 If you did not initiate this request, you can safely ignore this email.",
      "    </p>",
      "",
      "    <div style=\"border-top:1px solid #1e293b;margin-top:24px;padding-top:16px;color:#475569;"
      "font-size:11px;\">",
      fmt::format("      <span>Sent securely from <strong>{}</strong> via Zoho Mail Infrastructure.</span><br>",
                  c.user),
      "      <span>TOLVEX AI Constitution \u2022 Autonomous P2P Mesh</span>",
      "    </div>",
      "  </div>",
      "</body>",
      "</html>",
  };
  // Headers end in CRLF. Body lines are joined with bare "\n", and only the last line ends in
  // CRLF.
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    m += lines[i];
    m += i + 1 < std::size(lines) ? "\n" : "\r\n";
  }
  return m;
}

boost::asio::awaitable<std::expected<std::string, MailError>> send_verification_mail(
    ZohoSmtpConfig config, std::string recipient, std::string code, std::string purpose, MailOptions options) {
  // Both checks return before any curl process is started.
  if (!smtp_configured(config)) co_return std::unexpected(MailError{MailError::Kind::NotConfigured, {}, {}});
  // The recipient is trimmed before validation, so surrounding whitespace is accepted.
  std::string to(common::trim(recipient));
  if (!valid_recipient(to)) co_return std::unexpected(MailError{MailError::Kind::InvalidRecipient, {}, {}});
  std::string message = build_verification_message(config, to, code, purpose, common::utc_now());
  // The password is trimmed to match the check in smtp_configured.
  std::string login = config.user + ":" + std::string(common::trim(config.password));

  // Overwritten by every failed attempt, so only the error of the last host tried is returned.
  MailError last_error;
  for (const std::string& endpoint : smtp_endpoints(config)) {
    std::string url = fmt::format("{}://{}:{}", config.port == 465 ? "smtps" : "smtp", endpoint, config.port);
    // A fresh credentials file is made for each host and removed when the iteration ends.
    CredentialsFile creds(login);
    if (!creds.ok()) {
      last_error = {MailError::Kind::CredentialsFile, {}, endpoint};
      continue;
    }
    // curl allows 8 s to connect and 25 s overall, reads the message from standard input ("-"),
    // and takes the login from the config file. options.timeout bounds the whole process
    // separately.
    std::vector<std::string> args{"--silent",      "--show-error", "--connect-timeout", "8",
                                  "--max-time",    "25",           "--url",             url,
                                  "--login-options", "AUTH=LOGIN", "--mail-from",       config.user,
                                  "--mail-rcpt",   to,             "--config",          creds.path().string(),
                                  "--upload-file", "-"};
    if (config.port != 465) args.push_back("--ssl-reqd");
    common::ProcessOptions po;
    po.stdin_data = message;
    po.timeout = options.timeout;
    common::ProcessResult r = co_await common::run_curl(std::move(args), std::move(po));
    using Outcome = common::ProcessResult::Outcome;
    switch (r.outcome) {
      case Outcome::SpawnFailed: last_error = {MailError::Kind::SpawnFailed, r.spawn_error, endpoint}; continue;
      case Outcome::TimedOut: last_error = {MailError::Kind::TimedOut, {}, endpoint}; continue;
      case Outcome::OutputTooLarge: last_error = {MailError::Kind::OutputTooLarge, {}, endpoint}; continue;
      case Outcome::Exited:
      // A process ended by a signal is judged by r.ok() like a normal exit. On failure, curl's
      // error output is decoded lossily, trimmed and kept as the detail.
      case Outcome::Signaled:
        if (r.ok())
          co_return fmt::format("Dispatched email to {} via Zoho Mail ({}:{})", to, endpoint, config.port);
        last_error = {MailError::Kind::Rejected, std::string(common::trim(common::utf8_lossy(r.err))), endpoint};
        continue;
    }
  }
  co_return std::unexpected(last_error);
}

}  // namespace tolvex::mail
