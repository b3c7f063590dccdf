// The real node mails a verification code to a real local SMTP server
// (STARTTLS with a throw-away certificate that curl trusts through
// CURL_CA_BUNDLE), and the mailed code verifies through the API.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <regex>

#include "common/json.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "support/local_smtp.hpp"

namespace tolvex::integration {
namespace {

namespace fs = std::filesystem;

using testing::LocalSmtp;

// Sends one request through http_exchange and returns its parsed reply. The body defaults to empty
// for GETs.
Reply http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  return http_exchange(port, method, path, body);
}

// Every line of the node's otp_outbox.jsonl as parsed JSON, in file order. A missing file gives an
// empty list.
std::vector<json::Value> outbox(const fs::path& data) {
  std::vector<json::Value> lines;
  std::ifstream in(data / "otp_outbox.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line).value());
  return lines;
}

TEST(OtpMail, CodeMailedThroughLocalSmtpThenVerified) {
  // Skips rather than fails where the local SMTP server cannot run.
  if (!LocalSmtp::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  TempDir tmp;
  // The local server accepts only this login; later the node is given a wrong password so that the
  // server refuses it.
  LocalSmtp smtp(tmp.path / "smtp", "mailer@example.org", "app-password");
  ASSERT_TRUE(smtp.ok());
  const fs::path data = tmp.path / "data";
  const auto port = testing::closed_port();
  // CURL_CA_BUNDLE points the node's curl transfer at the server's throw-away certificate so its
  // STARTTLS is accepted.
  NodeProcess node({"--headless", "--seed", "--data-dir", data.string(), "--port", std::to_string(port)},
                   {{"PATH", "/usr/bin:/bin"},
                    {"TOLVEX_DIST_DIR", "/no/dashboard"},
                    {"CURL_CA_BUNDLE", smtp.cert().string()}},
                   tmp.path / "stderr.txt");
  // The gateway line comes last at start, so after it the API answers.
  node.read_until("Remote Phone/LAN:");

  // Saves SMTP settings with the given password: first the working login, later the refused one.
  auto settings = [&](const std::string& password) {
    return http(port, "POST", "/api/settings/smtp",
                R"({"account_id":"1orbwarden","enabled":true,"host":"localhost","port":)" +
                    std::to_string(smtp.port()) + R"(,"user":"mailer@example.org","password":")" + password +
                    R"(","sender_name":"Tolvex Test"})");
  };
  auto saved = settings("app-password");
  ASSERT_EQ(saved.status, 200) << saved.text << node.error_text();
  EXPECT_EQ(saved.body.get_bool("is_configured"), true);
  auto shown = http(port, "GET", "/api/settings/smtp?account_id=1orbwarden");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body.get_bool("has_password"), true);
  // The read-back must not leak the stored password, either in the text or as a field;
  // has_password alone says one is set.
  EXPECT_EQ(shown.text.find("app-password"), std::string::npos);
  EXPECT_EQ(shown.body.find("password"), nullptr);

  // Spaces around the address and mixed case. The reply names it trimmed with its case kept, and
  // the later verify with the lower-case address still matches.
  auto requested = http(port, "POST", "/api/auth/otp/request",
                        R"({"email":" Reader@Example.org ","purpose":"account_recovery"})");
  ASSERT_EQ(requested.status, 200) << requested.text << node.error_text();
  EXPECT_EQ(*requested.body.get_string("delivery_status"), "DELIVERED_ZOHO_SMTP") << requested.text;
  EXPECT_EQ(*requested.body.get_string("message"), "Verification email successfully sent from " +
                                                       *requested.body.get_string("sender") +
                                                       " to Reader@Example.org via Zoho Mail");

  auto mails = smtp.messages();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& mail = mails[0];
  std::smatch subject;
  // Captures the six-digit code from the subject; the \r\n on both sides pins it to one whole
  // header line.
  const std::regex subject_line(R"(\r\nSubject: TOLVEX Verification Code: (\d{6}) \(Password Recovery\)\r\n)");
  ASSERT_TRUE(std::regex_search(mail, subject, subject_line)) << mail;
  const std::string code = subject[1].str();
  for (const std::string& header :
       {std::string("X-Envelope-From: mailer@example.org\r\n"), std::string("X-Envelope-To: Reader@Example.org\r\n"),
        std::string("From: \"Tolvex Test\" <mailer@example.org>\r\n"), std::string("To: <Reader@Example.org>\r\n"),
        std::string("MIME-Version: 1.0\r\n"), std::string("Content-Type: text/html; charset=UTF-8\r\n")})
    EXPECT_NE(mail.find(header), std::string::npos) << header;
  // The same code must also appear in the HTML body.
  EXPECT_NE(mail.find("letter-spacing:8px;color:#38bdf8;\">" + code + "</span>"), std::string::npos);
  // A mailed code is not kept in the outbox.
  auto lines = outbox(data);
  // The outbox still gets a line recording the delivery, but without the code.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].get_string("delivery_status"), "DELIVERED_ZOHO_SMTP");
  EXPECT_EQ(lines[0].find("verification_code"), nullptr);

  // Verifies with the target and code keys and the address in lower case.
  auto verified =
      http(port, "POST", "/api/auth/otp/verify", R"({"target":"reader@example.org","code":")" + code + "\"}");
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.text, R"({"success":true,"verified":true})");

  // The test mail, to the fallback key's address, with the fixed sample code; no outbox line.
  auto test =
      http(port, "POST", "/api/settings/smtp/test", R"({"user_id":"tolvex_manager","recipient":"t@example.org"})");
  EXPECT_EQ(test.text, "{\"message\":\"Dispatched email to t@example.org via Zoho Mail (localhost:" +
                           std::to_string(smtp.port()) + ")\",\"success\":true}");
  // The test mail is the second message the server holds.
  mails = smtp.messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1].find("X-Envelope-To: t@example.org\r\n"), std::string::npos);
  EXPECT_NE(mails[1].find("Subject: TOLVEX Verification Code: 370628 (Security Verification)\r\n"), std::string::npos);
  // Still one line: the test mail adds nothing to the outbox.
  EXPECT_EQ(outbox(data).size(), 1u);

  // A wrong password: the server refuses the login and the code goes to the outbox.
  ASSERT_EQ(settings("wrong-password").status, 200);
  // Other field names: target here, email and otp in the verify below. Both forms are accepted
  // alongside email, purpose, target and code.
  auto fallback = http(port, "POST", "/api/auth/otp/request", R"({"target":"second@example.org"})");
  ASSERT_EQ(fallback.status, 200) << fallback.text;
  EXPECT_EQ(*fallback.body.get_string("delivery_status"), "ZOHO_SMTP_FALLBACK");
  const std::string warning = *fallback.body.get_string("message");
  EXPECT_TRUE(
      warning.starts_with("Zoho Mail dispatch warning: Zoho SMTP rejected dispatch on localhost: curl: (67)"))
      << warning;
  EXPECT_TRUE(warning.ends_with(". Saved in local node outbox.")) << warning;
  // The refused login delivers nothing, so the server still holds two messages.
  EXPECT_EQ(smtp.messages().size(), 2u);
  lines = outbox(data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[1].get_string("delivery_status"), "ZOHO_SMTP_FALLBACK");
  // The fallback line is the only place the code is kept, and that code verifies like a mailed
  // one.
  const std::string outbox_code = *lines[1].get_string("verification_code");
  EXPECT_EQ(http(port, "POST", "/api/auth/otp/verify",
                 R"({"email":"second@example.org","otp":")" + outbox_code + "\"}")
                .status,
            200);

  // The outbox, which can hold codes, and the saved settings, which hold the password, must both
  // be readable by their owner only.
  struct stat st{};
  ASSERT_EQ(::stat((data / "otp_outbox.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "smtp_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither password ever reached a log line.
  const std::string log = node.error_text();
  EXPECT_EQ(log.find("app-password"), std::string::npos);
  EXPECT_EQ(log.find("wrong-password"), std::string::npos);
  // The log still names the recipient of the delivered code exactly as it was typed.
  EXPECT_NE(log.find("[Zoho Mail Delivery] Dispatched email to Reader@Example.org via Zoho Mail (localhost:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tolvex::integration
