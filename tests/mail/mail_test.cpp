/*
 * Checks how the verification mail is built and sent: the exact header block and some body
 * fragments, the order of SMTP endpoints, the recipient filter, and the curl child process that
 * the sender starts. The sending tests put a directory holding a fake curl at the front of PATH,
 * so the fake can simulate success, failure, a hang or a missing binary, or record its arguments,
 * its --config file and its stdin. The last test delivers to a local SMTP server over STARTTLS and
 * is skipped when that server can't be started. Every coroutine runs to completion through run,
 * each on its own io_context.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/deployment.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "mail/smtp_config.hpp"
#include "mail/verification_mail.hpp"
#include "support/local_smtp.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::mail {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The header block is compared byte for byte, up to and including the empty line that ends it, and
// every header line ends in CRLF. The Date header is the timestamp passed in, written in mail date
// form with +0000. The body is checked only by its line count, its closing tags and a few
// fragments, so most template edits leave this test alone.
TEST(VerificationMail, MessageFormat) {
  ZohoSmtpConfig c = default_smtp_config();
  c.user = "noreply@example.org";
  // The purpose "signup_email" chooses "(Account Registration)" for both the subject and the
  // in-body heading.
  std::string m = build_verification_message(c, "a@b.c", "123456", "signup_email",
                                             *common::parse_rfc3339("2026-12-13T18:10:16Z"));
  // head_end is the start of the first CRLFCRLF, so the +4 puts that blank line in the header part
  // and starts the body just after it.
  auto head_end = m.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(m.substr(0, head_end + 4),
            "From: \"TOLVEX Network\" <noreply@example.org>\r\nTo: <a@b.c>\r\n"
            "Subject: TOLVEX Verification Code: 123456 (Account Registration)\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=UTF-8\r\nDate: Sun, 13 Dec 2026 18:10:16 +0000\r\n\r\n");
  std::string body = m.substr(head_end + 4);
  // Template lines inside the body end in a bare LF. Only the final line gets CRLF, as the next
  // check shows. The count of 34 includes the LF of that last CRLF.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 34);
  EXPECT_TRUE(body.ends_with("</body>\n</html>\r\n"));
  // The heading sits directly after a line that holds only four spaces, which this fragment match
  // pins down as well.
  EXPECT_NE(body.find("\n    \n    <h2 style=\"color:#ffffff;font-size:18px;margin-top:0;\">Account Registration</h2>\n"),
            std::string::npos);
  EXPECT_NE(body.find("letter-spacing:8px;color:#38bdf8;\">123456</span>"), std::string::npos);
  EXPECT_NE(body.find("<strong>noreply@example.org</strong> via Zoho Mail"), std::string::npos);
  // Purpose matching is case-sensitive: "SIGNUP_EMAIL" is not recognised and falls back to
  // "(Security Verification)". An empty time value is also accepted.
  EXPECT_NE(build_verification_message(c, "a@b.c", "1", "SIGNUP_EMAIL", {}).find("(Security Verification)"),
            std::string::npos);
}

// When the host is one of the two deployment hosts, the other one is added as a fallback and the
// configured one stays first. Any other host is tried alone.
TEST(VerificationMail, EndpointsAndRecipients) {
  ZohoSmtpConfig c = default_smtp_config();
  EXPECT_EQ(smtp_endpoints(c), (std::vector<std::string>{deployment::kSmtpMainHost, deployment::kSmtpRegionalHost}));
  c.host = deployment::kSmtpRegionalHost;
  EXPECT_EQ(smtp_endpoints(c), (std::vector<std::string>{deployment::kSmtpRegionalHost, deployment::kSmtpMainHost}));
  c.host = "smtp.other-provider.example";
  EXPECT_EQ(smtp_endpoints(c), (std::vector<std::string>{"smtp.other-provider.example"}));

  // UTF-8 local parts and plus tags both pass the filter.
  for (const char* ok : {"a@b.c", "first.last+tag@example.org", "ü@example.de"}) EXPECT_TRUE(valid_recipient(ok)) << ok;
  // Rejected are empty input, a missing or repeated @, a space, a CRLF that would inject a Bcc
  // header, a comma list, angle brackets, a semicolon and the DEL control character.
  for (const char* bad : {"", "ab.c", "a@b@c", "a b@c", "a@b.c\r\nBcc: x@y", "a@b.c,d@e", "<a@b.c>", "a;b@c",
                          "a@b\x7f"})
    EXPECT_FALSE(valid_recipient(bad)) << bad;
}

// Runs a coroutine to completion on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  // A fresh io_context per call means no handlers carry over from one coroutine to the next.
  boost::asio::io_context io;
  std::optional<T> out;
  // The completion handler keeps only the value. io.run returns once the coroutine and all work it
  // queued have finished.
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.run();
  return std::move(*out);
}

// Prepends the tests/fakebin directory to PATH for the object's lifetime, so "curl" resolves to
// the fake there. FAKE_CURL_MODE picks the fake's behaviour. The destructor puts PATH back and
// clears the mode, so later tests see neither.
struct FakeCurl {
  FakeCurl() : old_path(std::getenv("PATH")) {
    std::string p = std::string(TOLVEX_SOURCE_DIR "/tests/fakebin:") + old_path;
    ::setenv("PATH", p.c_str(), 1);
  }
  ~FakeCurl() {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("FAKE_CURL_MODE");
  }
  std::string old_path;
};

TEST(VerificationMail, CurlArgumentsAndFailures) {
  FakeCurl fake;
  ZohoSmtpConfig c = default_smtp_config();
  // The password carries spaces at both ends and the recipient below is padded with spaces; the
  // send still succeeds.
  c.password = "  pw  ";
  c.port = 465;
  auto r = run(send_verification_mail(c, "  to@example.org ", "123456", "test_connection"));
  ASSERT_TRUE(r) << r.error().message();
  // The success text names the trimmed recipient and host:port. With the default config the host
  // is kSmtpMainHost.
  EXPECT_EQ(*r, "Dispatched email to to@example.org via Zoho Mail (" + std::string(deployment::kSmtpMainHost) + ":465)");

  // The argument vector, from a fake curl that echoes it (and shows the credentials file's content).
  common::ProcessOptions po;
  // Uses a host outside the deployment pair, so there is exactly one endpoint and the failure
  // names that host rather than a fallback.
  auto echo = [&](std::uint16_t port) {
    ::setenv("FAKE_CURL_MODE", "fail", 1);
    ZohoSmtpConfig cfg = c;
    cfg.port = port;
    cfg.host = "smtp.other-provider.example";
    return run(send_verification_mail(cfg, "to@example.org", "1", "x"));
  };
  auto r465 = echo(465);
  ASSERT_FALSE(r465);
  // The rejection text is the host followed by curl's own stderr line.
  EXPECT_EQ(r465.error().message(),
            "Zoho SMTP rejected dispatch on smtp.other-provider.example: curl: (7) Failed to connect");

  ::setenv("FAKE_CURL_MODE", "ok", 1);
  // An empty password is refused with its own message, even with the fake set to succeed.
  c.password = "";
  auto unconfigured = run(send_verification_mail(c, "to@example.org", "1", "x"));
  EXPECT_EQ(unconfigured.error().message(), "Zoho Mail SMTP is not yet configured with an application password.");
  c.password = "pw";
  EXPECT_EQ(run(send_verification_mail(c, "to example.org", "1", "x")).error().message(),
            "Invalid recipient email address.");
  // A CRLF followed by an SMTP command in the address is refused like any other bad recipient.
  EXPECT_EQ(run(send_verification_mail(c, "to@example.org\r\nRCPT TO:<x@y>", "1", "x")).error().message(),
            "Invalid recipient email address.");

  ::setenv("FAKE_CURL_MODE", "sleep", 1);
  // A single endpoint keeps the timeout path to one attempt, and the message names that host.
  c.host = "smtp.other-provider.example";
  auto start = std::chrono::steady_clock::now();
  // MailOptions sets the sender's own 300 ms deadline. The hanging fake would otherwise keep the
  // send waiting.
  auto timed_out = run(send_verification_mail(c, "to@example.org", "1", "x", MailOptions{300ms}));
  EXPECT_EQ(timed_out.error().message(), "Zoho SMTP delivery timeout to smtp.other-provider.example");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the child was killed

  ::setenv("PATH", "/nonexistent", 1);
  // With no curl on PATH, the sender reports the spawn failure with a fixed prefix. FakeCurl's
  // destructor restores PATH afterwards.
  auto spawn = run(send_verification_mail(c, "to@example.org", "1", "x"));
  EXPECT_TRUE(spawn.error().message().starts_with("Failed to spawn curl: ")) << spawn.error().message();
}

// The script writes each argument on its own line to argv.txt, copies the file named after
// --config to config.txt, saves stdin to stdin.txt and exits 0.
TEST(VerificationMail, ExactCurlArgumentVector) {
  // A recording fake curl: writes its arguments and its --config file to a directory.
  testing::TempDir scratch;
  fs::path dir = scratch.path;
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "curl");
    // ": > $out" empties argv.txt first, so each loop pass reads only its own run.
    s << "#!/bin/sh\nout=" << dir.string() << "/argv.txt\n: > \"$out\"\n"
      << "prev=\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; "
      << "if [ \"$prev\" = --config ]; then cat \"$a\" > " << dir.string() << "/config.txt; fi; prev=$a; done\n"
      << "cat > " << dir.string() << "/stdin.txt\nexit 0\n";
  }
  // owner_all includes the execute bit, so PATH lookup can run the script.
  fs::permissions(bin / "curl", fs::perms::owner_all);
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old).c_str(), 1);

  for (std::uint16_t port : {465, 587}) {
    ZohoSmtpConfig c = default_smtp_config();
    c.host = "smtp.other-provider.example";
    // The quote in the user and the backslash and spaces in the password check how the credentials
    // file is escaped.
    c.user = "me\"x@example.org";
    c.password = " p\\w ";
    c.port = port;
    auto r = run(send_verification_mail(c, "to@example.org", "654321", "account_recovery"));
    ASSERT_TRUE(r) << r.error().message();
    auto argv = common::read_file(dir / "argv.txt").value();
    // The credentials path changes on every run, so it is replaced with CONF before the
    // comparison.
    std::regex conf("--config\\n[^\\n]+\\n");
    // The expected flags are: 8 s connect timeout, 25 s overall limit, AUTH=LOGIN, envelope sender
    // and recipient, and the message read from stdin ("-").
    std::string expected = std::string("-q\n--silent\n--show-error\n--connect-timeout\n8\n--max-time\n25\n--url\n") +
                           (port == 465 ? "smtps" : "smtp") + "://smtp.other-provider.example:" +
                           std::to_string(port) +
                           "\n--login-options\nAUTH=LOGIN\n--mail-from\nme\"x@example.org\n--mail-rcpt\nto@example.org\n"
                           "--config\nCONF\n--upload-file\n-\n" +
                           (port == 465 ? "" : "--ssl-reqd\n");
    EXPECT_EQ(std::regex_replace(argv, conf, "--config\nCONF\n"), expected);
    EXPECT_EQ(common::read_file(dir / "config.txt").value(), "user = \"me\\\"x@example.org:p\\\\w\"\n");
    // The message arrives on curl's stdin, and "account_recovery" yields "(Password Recovery)".
    EXPECT_NE(common::read_file(dir / "stdin.txt").value().find("(Password Recovery)"), std::string::npos);
    // The credentials file is gone after the run.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(argv, m, std::regex("--config\\n([^\\n]+)\\n")));
    // The path taken from argv must not exist once send_verification_mail has returned.
    EXPECT_FALSE(fs::exists(m[1].str()));
  }
  ::setenv("PATH", old.c_str(), 1);
}

using testing::LocalSmtp;

TEST(VerificationMail, DeliversToRealSmtpServerWithStartTls) {
  if (!LocalSmtp::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  testing::TempDir scratch;
  fs::path dir = scratch.path;
  // Starts an SMTP server that accepts only these credentials and stores each message it receives.
  LocalSmtp server(dir, "mailer@example.org", "app-password");
  ASSERT_TRUE(server.ok());
  ::setenv("CURL_CA_BUNDLE", server.cert().c_str(), 1);

  ZohoSmtpConfig c = default_smtp_config();
  c.host = "localhost";
  c.port = server.port();
  c.user = "mailer@example.org";
  c.password = "app-password";
  auto r = run(send_verification_mail(c, "reader@example.org", "482913", "signup_email"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Dispatched email to reader@example.org via Zoho Mail (localhost:" + std::to_string(server.port()) +
                    ")");
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 1u);
  // The server records the SMTP envelope as X-Envelope-From and X-Envelope-To header lines in the
  // stored message.
  EXPECT_NE(msgs[0].find("X-Envelope-From: mailer@example.org"), std::string::npos);
  EXPECT_NE(msgs[0].find("X-Envelope-To: reader@example.org"), std::string::npos);
  EXPECT_NE(msgs[0].find("Subject: TOLVEX Verification Code: 482913 (Account Registration)"), std::string::npos);
  std::smatch code;
  // The six-digit code is pulled from the styled span in the HTML body, not from the subject.
  ASSERT_TRUE(std::regex_search(msgs[0], code, std::regex(R"(color:#38bdf8;">(\d{6})</span>)")));
  EXPECT_EQ(code[1].str(), "482913");

  c.password = "wrong";
  auto rejected = run(send_verification_mail(c, "reader@example.org", "482913", "signup_email"));
  ASSERT_FALSE(rejected);
  // Exit code 67 is curl's "login denied". The sender passes curl's text through after the host.
  EXPECT_TRUE(rejected.error().message().starts_with("Zoho SMTP rejected dispatch on localhost: curl: (67)"))
      << rejected.error().message();
  // The rejected login stores no second message.
  EXPECT_EQ(server.messages().size(), 1u);
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
}  // namespace tolvex::mail
