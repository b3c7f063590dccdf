// The one-time-code and SMTP settings routes in-process, through the server's
// dispatch with injected peers. Mail goes through the real curl; a closed port
// on localhost makes it fail at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include "api/otp_memory.hpp"
#include "api/otp_support.hpp"
#include "common/deployment.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"
#include "ledger/ledger.hpp"
#include "mail/smtp_config.hpp"
#include "server/access.hpp"
#include "server/response.hpp"
#include "support/api_node.hpp"
#include "support/heap_in_use.hpp"

namespace tolvex::api {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

// A missing outbox file gives an empty vector. Each line is a separate JSON object.
std::vector<json::Value> outbox_lines(const fs::path& dir) {
  std::vector<json::Value> out;
  std::ifstream in(dir / "otp_outbox.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
  return out;
}

class OtpRoutes : public ::testing::Test {
 protected:
  // By default each test gets a seed node, which handles the code routes itself rather than
  // relaying them.
  void SetUp() override { build(true); }

  // A fresh node (on a fresh directory) in place of the one before.
  void build(bool seed, std::vector<std::uint16_t> seed_ports = {}) {
    // The previous node is destroyed before the next one is built, so the two never exist at the
    // same time.
    node.reset();
    node.emplace(seed, std::move(seed_ports));
    // The directory is refreshed from the new node; paths taken before a rebuild point at the old
    // node's directory.
    data = node->data_dir();
  }

  // SMTP settings pointing at a closed port on this machine: configured, and
  // every mail fails at once.
  void configure_unreachable_smtp() {
    auto r = node->call("POST", "/api/settings/smtp",
                  R"({"account_id":"1orbwarden","host":"localhost","port":)" +
                      std::to_string(testing::closed_port()) +
                      R"(,"user":"mailer@example.org","password":"app-secret-77","enabled":true})");
    // A fatal assertion in a helper returns only from the helper. The calling test continues, with
    // the failure recorded.
    ASSERT_EQ(r.status, 200) << r.text;
  }

  testing::IoRunner peers;  // fake seeds outlive a rebuilt node
  std::optional<testing::ApiNode> node;
  fs::path data;
};

TEST_F(OtpRoutes, RefusalsWithStatusAndMessage) {
  // The expected texts come from the server's own constants, so the test follows any change to
  // their wording.
  const std::string get_denied(server::kSmtpGetDenied), set_denied(server::kSmtpSetDenied),
      test_denied(server::kSmtpTestDenied), not_loopback(server::kNotLoopbackMessage);
  // A real account with no special role separates "known but not allowed" from the unknown user_id
  // case below.
  node->state->ledger->with([](ledger::Ledger& l) {
    ledger::NewAccount contributor;
    contributor.account_id = "plain-user";
    ASSERT_TRUE(l.create_account(contributor, false));
  });
  // The table covers several refusals. Empty or malformed bodies give "Invalid JSON body". A
  // "target" that is blank after trimming wins over a valid "email". Verify accepts non-loopback
  // peers but gives the same generic message for empty input and for unknown targets. For the SMTP
  // routes, an unprivileged or unknown account, a non-loopback peer (IPv4 or IPv6), a cross-site
  // fetch or a foreign Origin are each refused with their own message. Bad recipients for the test
  // mail are also refused, including a blank "email" that falls through to no valid recipient.
  struct Case {
    const char* method;
    std::string target, body, peer, headers;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/auth/otp/request", "not json", "127.0.0.1", "", 400, "Invalid JSON body"},
      {"POST", "/api/auth/otp/request", "", "127.0.0.1", "", 400, "Invalid JSON body"},
      {"POST", "/api/auth/otp/request", "{}", "127.0.0.1", "", 400, "Invariant violation: OTP target is empty"},
      {"POST", "/api/auth/otp/request", R"({"target":"   ","email":"x@y.z"})", "127.0.0.1", "", 400,
       "Invariant violation: OTP target is empty"},
      {"POST", "/api/auth/otp/verify", "[", "10.1.2.3", "", 400, "Invalid JSON body"},
      {"POST", "/api/auth/otp/verify", "{}", "10.1.2.3", "", 400, "Invalid or expired 6-digit verification code"},
      {"POST", "/api/auth/otp/verify", R"({"target":"nobody@example.org","code":"123456"})", "10.1.2.3", "", 400,
       "Invalid or expired 6-digit verification code"},
      {"GET", "/api/settings/smtp", "", "127.0.0.1", "", 403, get_denied},
      {"GET", "/api/settings/smtp?account_id=plain-user", "", "127.0.0.1", "", 403, get_denied},
      {"GET", "/api/settings/smtp?user_id=nobody", "", "127.0.0.1", "", 403, get_denied},
      {"GET", "/api/settings/smtp?account_id=1orbwarden", "", "10.1.2.3", "", 403, not_loopback},
      {"GET", "/api/settings/smtp?account_id=1orbwarden", "", "127.0.0.1", "Sec-Fetch-Site: cross-site", 403,
       std::string(server::kCrossSiteMessage)},
      {"POST", "/api/settings/smtp", "x", "127.0.0.1", "", 400, "Invalid JSON body"},
      {"POST", "/api/settings/smtp", R"({"account_id":"plain-user","password":"p"})", "127.0.0.1", "", 403,
       set_denied},
      {"POST", "/api/settings/smtp", R"({"account_id":"1orbwarden","password":"p"})", "192.168.1.9", "", 403,
       not_loopback},
      {"POST", "/api/settings/smtp", R"({"account_id":"1orbwarden"})", "127.0.0.1", "Origin: http://evil.example", 403,
       std::string(server::kCrossOriginMessage)},
      {"POST", "/api/settings/smtp/test", R"({"user_id":"plain-user","email":"a@b.c"})", "127.0.0.1", "", 403,
       test_denied},
      {"POST", "/api/settings/smtp/test", R"({"account_id":"1orbwarden","email":"a@b.c"})", "::2", "", 403,
       not_loopback},
      {"POST", "/api/settings/smtp/test", R"({"account_id":"1orbwarden","email":"no-at-sign"})", "127.0.0.1", "", 400,
       "Please provide a valid recipient email address"},
      {"POST", "/api/settings/smtp/test", R"({"account_id":"1orbwarden","email":"  ","recipient":"a@b.c"})",
       "127.0.0.1", "", 400, "Please provide a valid recipient email address"},
      {"POST", "/api/settings/smtp/test", R"({"account_id":"1orbwarden"})", "127.0.0.1", "", 400,
       "Please provide a valid recipient email address"},
  };
  for (const auto& c : cases) {
    auto r = node->call(c.method, c.target, c.body, c.peer, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // The whole body must be exactly these two fields, so no extra detail leaks in a refusal.
    EXPECT_EQ(r.text, json::Value(json::Object{{"error", c.error}, {"success", false}}).dump())
        << c.method << " " << c.target << " " << c.body;
  }
  // None of the refusals issued a code or wrote the outbox or the settings file.
  EXPECT_FALSE(fs::exists(data / "otp_outbox.jsonl"));
  // Refused SMTP writes left no settings file behind, including the one that passed the access
  // checks and failed only on its JSON body.
  EXPECT_FALSE(fs::exists(data / "smtp_config.json"));
}

TEST_F(OtpRoutes, CodeThroughTheOutboxThenVerified) {
  // The address is trimmed but keeps its case in the reply. The numeric purpose is not a string,
  // so the outbox records the default "verification".
  auto r = node->call("POST", "/api/auth/otp/request", R"({"email":"  Reader.Outbox@Example.ORG ","purpose":5})");
  ASSERT_EQ(r.status, 200) << r.text;
  const std::string sender = deployment::kNoReplyMailbox;
  // The server label is built from the deployment constants on port 587, even though no SMTP
  // settings exist on this node.
  const std::string label = "Zoho Mail (" + std::string(deployment::kSmtpMainHost) + ":587)";
  json::Value expected = json::Value::object();
  expected["success"] = true;
  expected["target"] = "Reader.Outbox@Example.ORG";
  expected["expires_in_seconds"] = 600;
  expected["sender"] = sender;
  expected["mail_server"] = label;
  expected["delivery_status"] = "OUTBOX_SIMULATION";
  expected["smtp_delivery_status"] = "OUTBOX_SIMULATION";
  // No SMTP settings were saved, so the code goes only to the outbox.
  expected["is_smtp_configured"] = false;
  expected["message"] = "6-digit verification code generated and logged for Reader.Outbox@Example.ORG";
  EXPECT_EQ(r.body, expected);

  auto lines = outbox_lines(data);
  ASSERT_EQ(lines.size(), 1u);
  // The outbox holds live codes, so it is readable only by its owner.
  EXPECT_EQ(mode_of(data / "otp_outbox.jsonl"), 0600u);
  const json::Value& line = lines[0];
  ASSERT_TRUE(line.get_string("verification_code"));
  const std::string code = *line.get_string("verification_code");
  // The code is six digits with no leading zero, so it is always between 100000 and 999999.
  EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{5}"))) << code;
  EXPECT_EQ(r.text.find(code), std::string::npos);  // never in the reply
  EXPECT_TRUE(common::parse_rfc3339(*line.get_string("dispatched_at")));
  // The two fields that vary per run are dropped, and the remaining fields must match exactly.
  json::Value rest = line;
  rest.as_object().erase("verification_code");
  rest.as_object().erase("dispatched_at");
  EXPECT_EQ(rest, json::Value(json::Object{{"delivery_status", "OUTBOX_SIMULATION"},
                                           {"mail_server", label},
                                           {"purpose", "verification"},
                                           {"sender", sender},
                                           {"target", "Reader.Outbox@Example.ORG"}}));

  // One code a minute per normalised target: refused whole, nothing stored or written.
  auto again = node->call("POST", "/api/auth/otp/request", R"({"target":"reader.outbox@example.org"})");
  // The lower-case form is the same target as the trimmed mixed-case one, so it falls inside the
  // 60-second window.
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(*again.body.get_string("error"),
            "Rate limit: verification codes are limited to 1 per 60 seconds per target.");
  EXPECT_EQ(outbox_lines(data).size(), 1u);
  // The ledger keys history by the lower-case target. Exactly one entry there shows the refused
  // request stored nothing.
  EXPECT_EQ(node->state->ledger->with([](ledger::Ledger& l) { return l.state_to_value(); })["otp_history"]
                .find("reader.outbox@example.org")
                ->as_array()
                .size(),
            1u);

  // The fallback keys, a code with blanks, the address in lower case.
  const auto now = common::utc_now();
  // No proof exists before the code is checked.
  EXPECT_FALSE(otp_memory().recently_verified("reader.outbox@example.org", now));
  // "email" and "otp" are accepted in place of "target" and "code". The spaces around the code are
  // trimmed before comparing.
  auto ok =
      node->call("POST", "/api/auth/otp/verify", R"({"email":"reader.outbox@example.org","otp":" )" + code + R"( "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.text, R"({"success":true,"verified":true})");
  // A successful check leaves a proof in the shared code memory for this normalised target.
  EXPECT_TRUE(otp_memory().recently_verified("reader.outbox@example.org", common::utc_now()));
  // A second use of the same code fails, so each code works only once.
  auto twice =
      node->call("POST", "/api/auth/otp/verify", R"({"target":"reader.outbox@example.org","code":")" + code + "\"}");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(*twice.body.get_string("error"), "Invalid or expired 6-digit verification code");
}

// A refused check keeps nothing: wrong codes for distinct targets of
// megabytes each leave the heap, and what the codes' memory holds, where they
// were. A target longer than the ledger holds is refused by both routes and
// kept nowhere; a code request the ledger refuses takes no rate-limit slot.
TEST_F(OtpRoutes, RefusedChecksAndTooLongTargetsKeepNothing) {
  const std::string invalid = "Invalid or expired 6-digit verification code";
  // Each target is a four-digit number, 2 MiB of 'x' and a domain. Every target is distinct and
  // far over the length limit.
  const auto big_target = [](int n) { return fmt::format("{:04}{}@example.org", n, std::string(2 << 20, 'x')); };
  const auto check = [&](const std::string& target) {
    return node->call("POST", "/api/auth/otp/verify", fmt::format(R"({{"target":"{}","code":"000000"}})", target));
  };
  // A first check is made before the baselines are taken, so one-time allocations are not counted
  // below.
  ASSERT_EQ(check(big_target(99)).status, 400);  // whatever a first check makes once
  const OtpMemory::Held held = otp_memory().held();
  const std::size_t before = testing::heap_in_use();
  for (int n = 0; n < 20; ++n) {
    auto r = check(big_target(n));
    ASSERT_EQ(r.status, 400);
    ASSERT_EQ(*r.body.get_string("error"), invalid);
  }
  const std::size_t after = testing::heap_in_use();
  if (!testing::kSanitizerHeap) {  // else the heap counted is not the one used
    // Twenty targets of 2 MiB each is about 40 MiB. Keeping even one would break this 1 MiB bound.
    EXPECT_LT(after, before + (std::size_t{1} << 20)) << "grew by " << (after - before) / 1024 << " KiB";
  }
  // The refused checks added no entries to the code memory.
  EXPECT_EQ(otp_memory().held().targets, held.targets);

  std::string just_over = "long@";
  // This is one byte over the ledger's address limit; the message below names that limit.
  just_over.resize(ledger::kEmailBytes + 1, 'x');
  for (const std::string& target : {just_over, big_target(0)}) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // refused again, not rate-limited
      auto r = node->call("POST", "/api/auth/otp/request", fmt::format(R"({{"target":"{}"}})", target));
      EXPECT_EQ(r.status, 400);
      // A rate-limited request would answer 429 on the second attempt. Getting 400 both times
      // shows the first refusal took no slot.
      EXPECT_EQ(*r.body.get_string("error"), "Invariant violation: OTP target is too long (at most 254 bytes)");
    }
    // Verification refuses the over-long target with the generic message, without revealing why.
    EXPECT_EQ(*check(target).body.get_string("error"), invalid);
  }
  // A purpose the ledger refuses gives the target's slot back.
  auto refused = node->call("POST", "/api/auth/otp/request",
                            fmt::format(R"({{"target":"slot@example.org","purpose":"{}"}})", std::string(300, 'p')));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(otp_memory().held().targets, held.targets);
  EXPECT_EQ(otp_memory().held().target_bytes, held.target_bytes);
  EXPECT_FALSE(fs::exists(data / "otp_outbox.jsonl"));
  // A 200 here, rather than 429, shows the refused request gave its rate-limit slot back.
  EXPECT_EQ(node->call("POST", "/api/auth/otp/request", R"({"target":"slot@example.org"})").status, 200);
}

// An accepted code gives the proof a password recovery on this node asks for.
TEST_F(OtpRoutes, AnAcceptedCodeLetsThePasswordBeRecovered) {
  ASSERT_EQ(node->call("POST", "/api/auth/register",
                       R"({"account_id":"rhea","password":"old-pw","email":"Rhea@Example.org"})")
                .status,
            200);
  // The address differs in case and spacing from the registered one, yet it is matched to the
  // account.
  ASSERT_EQ(node->call("POST", "/api/auth/otp/request", R"({"email":" RHEA@example.org "})").status, 200);
  // The node's directory is fresh, so the first outbox line holds this code.
  const std::string code = *outbox_lines(data).at(0).get_string("verification_code");
  // A wrong code first, then the right one.
  EXPECT_EQ(node->call("POST", "/api/auth/otp/verify", R"({"email":"rhea@example.org","code":"000000"})").status, 400);
  // With only a wrong code checked, no proof exists yet and recovery is refused.
  EXPECT_EQ(node->call("POST", "/api/auth/recover", R"({"email":"rhea@example.org","new_password":"x"})").status, 400);
  auto verified =
      node->call("POST", "/api/auth/otp/verify", R"({"email":"Rhea@example.org","code":")" + code + R"("})");
  ASSERT_EQ(verified.status, 200) << verified.text;
  auto recovered = node->call("POST", "/api/auth/recover", R"({"email":"rhea@example.org","new_password":"new-pw"})");
  EXPECT_EQ(recovered.status, 200) << recovered.text;
  // Logging in with the new password shows the recovery really changed it.
  EXPECT_EQ(node->call("POST", "/api/auth/login", R"({"identifier":"rhea","credential":"new-pw"})").status, 200);
}

TEST_F(OtpRoutes, FailedMailFallsBackToTheOutbox) {
  configure_unreachable_smtp();
  // A mobile number is never mailed, even with SMTP configured.
  auto mobile = node->call("POST", "/api/auth/otp/request", R"({"mobile":"+4915550001"})");
  ASSERT_EQ(mobile.status, 200) << mobile.text;
  EXPECT_EQ(*mobile.body.get_string("delivery_status"), "OUTBOX_SIMULATION");
  EXPECT_EQ(mobile.body.get_bool("is_smtp_configured"), true);

  auto r = node->call("POST", "/api/auth/otp/request", R"({"target":"fallback@example.org","purpose":"signup_email"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(*r.body.get_string("delivery_status"), "ZOHO_SMTP_FALLBACK");
  EXPECT_EQ(*r.body.get_string("smtp_delivery_status"), "ZOHO_SMTP_FALLBACK");
  const std::string message = *r.body.get_string("message");
  // curl error 7 means it could not connect, which is what the closed port gives.
  EXPECT_TRUE(message.starts_with("Zoho Mail dispatch warning: Zoho SMTP rejected dispatch on localhost: curl: (7)"))
      << message;
  EXPECT_TRUE(message.ends_with(". Saved in local node outbox.")) << message;
  // The SMTP password set by the helper never appears in the reply.
  EXPECT_EQ(r.text.find("app-secret-77"), std::string::npos);

  auto lines = outbox_lines(data);
  // The mobile request came first, so its line is first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0].get_string("delivery_status"), "OUTBOX_SIMULATION");
  EXPECT_EQ(*lines[1].get_string("delivery_status"), "ZOHO_SMTP_FALLBACK");
  EXPECT_EQ(*lines[1].get_string("purpose"), "signup_email");
  const std::string code = *lines[1].get_string("verification_code");
  // The fallback code is checked against the normalised target, so the upper-case address still
  // matches.
  EXPECT_EQ(
      node->call("POST", "/api/auth/otp/verify", R"({"target":"FALLBACK@example.org","code":")" + code + "\"}").status,
      200);

  // The test mail reports the failure under 200 and writes no outbox line.
  auto test = node->call("POST", "/api/settings/smtp/test", R"({"account_id":"tolvex_manager","recipient":" a@b.c "})");
  EXPECT_EQ(test.status, 200);
  EXPECT_EQ(test.body.get_bool("success"), false);
  EXPECT_TRUE(test.body.get_string("error")->starts_with("Zoho SMTP rejected dispatch on localhost: ")) << test.text;
  // A failed test mail adds no line to the outbox.
  EXPECT_EQ(outbox_lines(data).size(), 2u);
}

TEST_F(OtpRoutes, SettingsUpdateRulesAndNoPasswordInReplies) {
  // An account with the Manager role may change the settings. It is named here by user_id rather
  // than account_id.
  node->state->ledger->with([](ledger::Ledger& l) {
    ledger::NewAccount manager;
    manager.account_id = "ops-manager";
    manager.role = "Manager";
    ASSERT_TRUE(l.create_account(manager, false));
  });
  auto set = [&](const std::string& fields) {
    return node->call("POST", "/api/settings/smtp", R"({"user_id":"ops-manager")" + fields + "}");
  };
  auto get = [&] { return node->call("GET", "/api/settings/smtp?account_id=1orbwarden").body; };

  // Host, user and password are trimmed before they are stored.
  auto first = set(R"(,"host":" mail.example.org ","port":465,"user":" me@example.org ","password":"  s3cret-pw  ",)"
                   R"("sender_name":"Ops","enabled":true)");
  ASSERT_EQ(first.status, 200) << first.text;
  // The reply has no password or settings, only the outcome.
  EXPECT_EQ(first.text, R"({"is_configured":true,"message":"Zoho Mail SMTP configuration saved successfully",)"
                        R"("success":true})");
  json::Value expected = json::Value::object();
  expected["success"] = true;
  expected["enabled"] = true;
  expected["host"] = "mail.example.org";
  expected["port"] = 465;
  expected["user"] = "me@example.org";
  expected["sender_name"] = "Ops";
  expected["is_configured"] = true;
  expected["has_password"] = true;
  // The GET reports only whether a password exists, never the password itself.
  EXPECT_EQ(get(), expected);

  // Values that leave their field as it was.
  for (const char* fields :
       {R"(,"port":-1)", R"(,"port":465.5)", R"(,"port":70000)", R"(,"port":"25")", R"(,"host":"   ")",
        R"(,"host":"evil.example\r\nX: y")", R"(,"user":"a@b.c\nBcc: x@y")", R"(,"password":"new\r\npw")",
        R"(,"sender_name":"Ops\"\r\nBcc: <x@y>")", R"(,"sender_name":"")", R"(,"enabled":"false")", R"(,"user":7)"}) {
    // Each bad value is skipped, the request still succeeds, and every other field keeps its
    // value. The bad values are: ports that are negative, fractional, out of range or given as
    // text; a blank host; CR/LF in host, user, password or sender name; an empty sender name; a
    // string for "enabled"; and a number for "user".
    EXPECT_EQ(set(fields).status, 200) << fields;
    EXPECT_EQ(get(), expected) << fields;
    EXPECT_EQ(node->state->smtp_config->copy().password, "s3cret-pw") << fields;
  }

  // The file on disk keeps the trimmed password, and its mode below limits it to the owner.
  auto saved = json::parse(common::read_file(data / "smtp_config.json").value()).value();
  EXPECT_EQ(*saved.get_string("password"), "s3cret-pw");
  EXPECT_EQ(mode_of(data / "smtp_config.json"), 0600u);

  // A blank password clears it; the GET says so without ever showing one.
  auto cleared = set(R"(,"password":"  ","port":2525)");
  // Without a password the settings no longer count as configured, even though host and user
  // remain.
  EXPECT_EQ(cleared.body.get_bool("is_configured"), false);
  expected["port"] = 2525;
  expected["is_configured"] = false;
  expected["has_password"] = false;
  EXPECT_EQ(get(), expected);
  // Reloading from disk with an empty environment shows the cleared password was saved, not only
  // changed in memory.
  EXPECT_EQ(mail::load_smtp_config(data, common::environment_from({})).password, "");

  for (const auto& r : {first, cleared}) EXPECT_EQ(r.text.find("s3cret"), std::string::npos);
  set(R"(,"password":"s3cret-pw")");
  // A GET on behalf of another allowed account also hides the password once it is set again.
  EXPECT_EQ(node->call("GET", "/api/settings/smtp?account_id=ops-manager").text.find("s3cret"), std::string::npos);
}

TEST_F(OtpRoutes, SettingsSaveFailureIsAnsweredAndChangesNothing) {
  auto set = [&](const std::string& fields) {
    return node->call("POST", "/api/settings/smtp", R"({"account_id":"1orbwarden")" + fields + "}");
  };
  auto get = [&] { return node->call("GET", "/api/settings/smtp?account_id=1orbwarden").body; };
  ASSERT_EQ(set(R"(,"host":"mail.example.org","user":"me@example.org","password":"old-pw")").status, 200);
  const json::Value before = get();

  // Something that is not a file stands where the settings file goes: the write fails.
  fs::remove(data / "smtp_config.json");
  // A non-empty directory stands where the settings file goes, so saving cannot replace it.
  fs::create_directories(data / "smtp_config.json" / "in-the-way");
  auto failed = set(R"(,"host":"other.example.org","password":"new-pw","enabled":true)");
  // The failure gives 500 with a fixed prefix. The rejected password is absent from the reply.
  EXPECT_EQ(failed.status, 500) << failed.text;
  EXPECT_EQ(failed.body.get_bool("success"), false);
  EXPECT_TRUE(failed.body.get_string("error")->starts_with("Zoho Mail SMTP configuration could not be saved: "))
      << failed.text;
  EXPECT_EQ(failed.text.find("new-pw"), std::string::npos);
  EXPECT_EQ(get(), before);
  // The in-memory settings keep the old values, so a failed save changes neither memory nor disk.
  EXPECT_EQ(node->state->smtp_config->copy().password, "old-pw");
  EXPECT_TRUE(fs::is_directory(data / "smtp_config.json" / "in-the-way"));
}

TEST(OtpSupport, PasswordScrubbed) {
  // The password is trimmed before matching, and every occurrence is replaced.
  EXPECT_EQ(scrub_password("535 bad pw for hunter2 and hunter2", " hunter2 "),
            "535 bad pw for [redacted] and [redacted]");
  // An empty password leaves the text unchanged.
  EXPECT_EQ(scrub_password("nothing here", ""), "nothing here");
  // Matches do not overlap: "aaaa" holds two copies of "aa", so there are two replacements.
  EXPECT_EQ(scrub_password("aaaa", "aa"), "[redacted][redacted]");
}

// On an ordinary node the seed answers the code routes; only without a seed do
// they run here.
TEST_F(OtpRoutes, OrdinaryNodeRelaysToTheSeed) {
  // The fake seed answers every request with the same 429 and error body.
  testing::FakeHttpPeer seed(peers.io(), [](std::size_t, const std::string&) {
    std::string body = R"({"error":"seed says no","success":false})";
    return "HTTP/1.1 429 Too Many Requests\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  // With seeding off and this seed's port configured, the node relays both code routes to it.
  build(false, {seed.port()});
  auto relayed = node->call("POST", "/api/auth/otp/request", R"({"email":"relay@example.org"})");
  // The seed's status and error are passed through unchanged.
  EXPECT_EQ(relayed.status, 429);
  EXPECT_EQ(*relayed.body.get_string("error"), "seed says no");
  auto relayed_verify = node->call("POST", "/api/auth/otp/verify", R"({"email":"relay@example.org","code":"123456"})");
  EXPECT_EQ(*relayed_verify.body.get_string("error"), "seed says no");
  // Both the request and the verify were forwarded, in that order.
  ASSERT_EQ(seed.requests().size(), 2u);
  EXPECT_TRUE(seed.requests()[0].starts_with("POST /api/auth/otp/request ")) << seed.requests()[0];
  // A relayed request issues no code here, so nothing is written to the local outbox.
  EXPECT_FALSE(fs::exists(data / "otp_outbox.jsonl"));

  // With no seed ports configured, the node handles the request itself and writes to its own
  // outbox.
  build(false);  // no seed answers
  auto local = node->call("POST", "/api/auth/otp/request", R"({"email":"local-only@example.org"})");
  EXPECT_EQ(local.status, 200) << local.text;
  EXPECT_EQ(outbox_lines(data).size(), 1u);
}

}  // namespace
}  // namespace tolvex::api
