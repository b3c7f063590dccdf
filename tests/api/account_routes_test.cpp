// The account routes through the server's dispatch, on in-process nodes; the
// login relay against a scripted seed.
#include <gtest/gtest.h>

#include <fstream>

#include "api/otp_memory.hpp"
#include "audit/audit_log.hpp"
#include "common/time.hpp"
#include "node/settings_files.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;

constexpr char kRemote[] = "10.0.0.5";  // the caller unless a test names one

// Opens the file whose path the audit log reports and keeps only its final line, so each check
// sees the most recent event. An empty or unopenable file gives an empty string, which makes the
// find-based assertions fail.
std::string last_audit_line(ApiNode& node) {
  std::ifstream in(node.state->audit->lock()->path());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

class AccountRoutes : public ::testing::Test {
 protected:
  // A node built with true and no seed ports. The "// seed" remark in LoginKeysAndFailures treats
  // it as the seed, which is why no registration or login here sets an operator.
  ApiNode node{true, {}, kRemote};
};

TEST_F(AccountRoutes, RegisterTrimsHashesAndRefuses) {
  // user_id is padded with spaces to show it is trimmed to "bob" before the account is stored.
  auto r = node.post("/api/auth/register", R"({"user_id":"  bob  ","password":"pw1","email":"Bob@X.example"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& account = *r.body.find("account");
  EXPECT_EQ(*account.get_string("account_id"), "bob");
  EXPECT_EQ(account.find("password_hash"), nullptr);
  EXPECT_TRUE(account.find("mobile")->is_null());
  // Comparing the dump to "0.0" checks that the grant is serialised as a floating number, not the
  // integer 0.
  EXPECT_EQ(r.body.find("grant_amount")->dump(), "0.0");
  EXPECT_NE(last_audit_line(node).find(R"("event_type":"USER_REGISTERED")"), std::string::npos);
  EXPECT_NE(last_audit_line(node).find(R"("details":{"grant":0.0})"), std::string::npos);
  // The lambda runs under the ledger's lock. An ASSERT failing inside it returns only from the
  // lambda, and the test is still marked failed.
  node.state->ledger->with([](ledger::Ledger& l) {
    auto stored = l.get_account("bob");
    ASSERT_TRUE(stored && stored->password_hash);
    EXPECT_TRUE(stored->password_hash->starts_with("v1$"));
  });
  // The seed never takes an operator account from a registration.
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);

  // Each case pairs a request body with the exact error text expected. The blank account_id next
  // to user_id "carol" shows that account_id is read first and is not replaced by user_id; the
  // numeric account_id gets the same refusal.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "Invalid JSON body"},
      {R"({"user_id":"bob","password":"x"})", "Account already exists: bob"},
      {R"({"account_id":"   ","user_id":"carol"})", "User ID is required"},
      {R"({"account_id":5})", "User ID is required"},
      {R"({"account_id":"alice"})", "Invariant violation: Account id is reserved"},
      {R"({"account_id":"user:bob_gpu_contributor"})", "Invariant violation: Account id is reserved"},
      {R"({"account_id":"reserve:mine"})", "Invariant violation: Account id is reserved"},
      {R"({"account_id":"blackhole:x"})", "Invariant violation: Account id is reserved"},
  };
  for (const auto& c : cases) {
    auto e = node.post("/api/auth/register", c.body);
    // Streaming the body into each expectation names the failing case in the test output.
    EXPECT_EQ(e.status, 400) << c.body;
    EXPECT_EQ(e.error(), c.error) << c.body;
  }
}

TEST_F(AccountRoutes, RegisterWithMobileGetsTheWelcomeGrant) {
  // The padded mobile shows trimming: the second registration with the bare number counts as the
  // same number and gets no grant.
  auto r = node.post("/api/auth/register", R"({"account_id":"erin","mobile":"  +15550001  "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const double grant = r.body.find("grant_amount")->as_double();
  EXPECT_GT(grant, 0.0);
  EXPECT_DOUBLE_EQ(r.body.find("account")->find("balance")->as_double(), grant);
  // The same number again: registration stands, no second grant.
  r = node.post("/api/auth/register", R"({"account_id":"fay","mobile":"+15550001"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.find("grant_amount")->as_double(), 0.0);
  // A mobile of only spaces counts as none, so no grant is given.
  r = node.post("/api/auth/register", R"({"account_id":"gil","mobile":"  "})");
  EXPECT_EQ(r.body.find("grant_amount")->as_double(), 0.0);

  // check-mobile accepts the number under either "phone" or "mobile", as the next call shows.
  auto check = node.post("/api/auth/check-mobile", R"({"phone":"+15550001"})");
  EXPECT_FALSE(check.body.find("eligible")->as_bool());
  EXPECT_GT(check.body.find("cooldown_days_remaining")->as_double(), 0.0);
  check = node.post("/api/auth/check-mobile", R"({"mobile":"+15559999"})");
  // An unused number reports eligible with zero days remaining of a 365-day cooldown.
  EXPECT_EQ(check.body.dump(),
            R"({"cooldown_days_remaining":0,"cooldown_days_total":365,"eligible":true,"success":true})");

  // A padded, not-yet-used number linked to an existing account earns the grant. It is stored
  // trimmed, and the notice comes back null.
  auto link = node.post("/api/auth/link-mobile", R"({"user_id":"gil","phone":" +15550002 "})");
  ASSERT_EQ(link.status, 200) << link.raw;
  EXPECT_GT(link.body.find("grant_amount")->as_double(), 0.0);
  EXPECT_TRUE(link.body.find("notice")->is_null());
  EXPECT_EQ(*link.body.find("account")->get_string("mobile"), "+15550002");
  // Without any phone field the link is refused as an invariant violation with status 400.
  link = node.post("/api/auth/link-mobile", R"({"account_id":"gil"})");
  EXPECT_EQ(link.status, 400);
  EXPECT_EQ(link.error(), "Invariant violation: Mobile number is required");
}

TEST_F(AccountRoutes, LoginKeysAndFailures) {
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"bob","password":"pw1","email":"b@x.example"})").status,
            200);
  // The three bodies cover the identifier/credential keys, user_id/password with padding, and an
  // email identifier matched regardless of case with the seed_phrase key. All are sent from
  // loopback.
  for (const char* body : {R"({"identifier":"bob","credential":"pw1"})", R"({"user_id":" bob ","password":"pw1"})",
                           R"({"identifier":"B@X.EXAMPLE","seed_phrase":"pw1"})"}) {
    auto r = node.post("/api/auth/login", body, "127.0.0.1");
    ASSERT_EQ(r.status, 200) << body << r.raw;
    EXPECT_EQ(*r.body.find("account")->get_string("account_id"), "bob");
    EXPECT_EQ(r.raw.find("password_hash"), std::string::npos);
  }
  EXPECT_NE(last_audit_line(node).find(R"("details":{"role":"Contributor"})"), std::string::npos);
  // Even a loopback login on this node leaves no operator account set.
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);  // seed

  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"nope", 400, "Invalid JSON body"},
      {R"({"identifier":"   ","credential":"pw1"})", 400, "Identifier is required"},
      {R"({"identifier":"bob","credential":"wrong"})", 401, "Authentication failed: Invalid password entered"},
      {R"({"identifier":"zed","credential":"pw1"})", 401, "Account not found: zed"},
  };
  for (const auto& c : cases) {
    auto r = node.post("/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST_F(AccountRoutes, ProfilePasswordChangeUsersAndFeedback) {
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"bob","password":"pw1","first_name":"B"})").status, 200);
  // Sending upi_id as an empty string stores it as empty, and first_name from the registration is
  // kept.
  auto r = node.post("/api/auth/profile", R"({"user_id":"bob","upi_id":""})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(*r.body.find("account")->get_string("upi_id"), "");
  EXPECT_EQ(*r.body.find("account")->get_string("first_name"), "B");
  // A profile call with no fields leaves the stored values unchanged.
  auto same = node.post("/api/auth/profile", R"({"user_id":"bob"})");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(*same.body.find("account")->get_string("upi_id"), "");
  EXPECT_EQ(*same.body.find("account")->get_string("first_name"), "B");
  // Unlike login, the profile route does not trim the id, so " bob" is not found and the error
  // text keeps the leading space.
  EXPECT_EQ(node.post("/api/auth/profile", R"({"user_id":" bob"})").error(), "Account not found:  bob");

  // A wrong current password is refused with 400, not the 401 that login uses.
  r = node.post("/api/auth/change-password", R"({"user_id":"bob","current_password":"bad","new_password":"pw2"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Authentication failed: Current password is incorrect");
  // account_id is accepted and trimmed here, and the next login with pw2 proves the change took
  // effect.
  r = node.post("/api/auth/change-password", R"({"account_id":" bob ","current_password":"pw1","new_password":"pw2"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.dump(), R"({"message":"Password updated on ledger","success":true})");
  EXPECT_NE(last_audit_line(node).find(R"("details":{})"), std::string::npos);
  EXPECT_EQ(node.post("/api/auth/login", R"({"identifier":"bob","credential":"pw2"})").status, 200);

  // The user list must hold more than bob alone and must not leak any password hash.
  auto users = node.call("GET", "/api/auth/users");
  ASSERT_EQ(users.status, 200);
  EXPECT_GT(users.body.find("users")->as_array().size(), 1u);
  EXPECT_EQ(users.raw.find("password_hash"), std::string::npos);

  // Feedback without an account is filed as "anonymous" in category "General" with a null contact,
  // and the audit entry names that actor.
  r = node.post("/api/feedback", R"({"message":"hi"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& fb = *r.body.find("feedback");
  EXPECT_EQ(*fb.get_string("account_id"), "anonymous");
  EXPECT_EQ(*fb.get_string("category"), "General");
  EXPECT_TRUE(fb.find("contact")->is_null());
  EXPECT_NE(last_audit_line(node).find(R"("actor":"anonymous")"), std::string::npos);
  // A non-string user_id is passed over, and the account_id "bob" is used instead.
  r = node.post("/api/feedback", R"({"user_id":9,"account_id":"bob","message":"ok","category":"Bug","contact":"c"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(*r.body.find("feedback")->get_string("account_id"), "bob");
  r = node.post("/api/feedback", R"({"message":"   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Invariant violation: Feedback message cannot be empty");
  // Only the two accepted messages are listed; the blank one was rejected.
  auto list = node.call("GET", "/api/feedback");
  ASSERT_EQ(list.body.find("entries")->as_array().size(), 2u);
  // No API route answers PUT here, so the request falls through to static file serving and the
  // reply has no success field.
  EXPECT_EQ(node.call("PUT", "/api/feedback").body.find("success"), nullptr);  // static files
}

TEST_F(AccountRoutes, RecoveryNeedsAVerifiedCode) {
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"bob","password":"pw1","email":"Bob@X.example"})").status,
            200);
  // One message covers every way the code is missing or wrong, so a caller cannot tell an absent
  // code from a bad one.
  const std::string needs = "Password recovery requires a verified one-time code";
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"{", "Invalid JSON body"},
      {R"({"email":"bob@x.example","new_password":"n"})", needs},
      {R"({"email":"bob@x.example","new_password":"n","code":"000000"})", needs},
      {R"({"email":"bob@x.example","new_password":"n","code":7,"otp":"  "})", needs},
  };
  for (const auto& c : cases) {
    auto r = node.post("/api/auth/recover", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // The failed attempts changed nothing: the original password still works.
  EXPECT_EQ(node.post("/api/auth/login", R"({"identifier":"bob","credential":"pw1"})").status, 200);

  // A code issued for the address, sent under the fallback key.
  auto code = node.state->ledger->with([](ledger::Ledger& l) { return *l.create_otp_challenge("bob@x.example", "r"); });
  // A code issued for the lowercase address works when sent under the otp key with a padded,
  // mixed-case email.
  auto r = node.post("/api/auth/recover",
                     R"({"email":" BOB@x.example ","new_password":"n2","otp":")" + code + R"("})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.dump(), R"({"account_id":"bob","message":"Password reset on ledger","success":true})");
  // The audit keeps the email as sent after trimming, without lowercasing it.
  EXPECT_NE(last_audit_line(node).find(R"("details":{"email":"BOB@x.example"})"), std::string::npos);
  EXPECT_EQ(node.post("/api/auth/login", R"({"identifier":"bob","credential":"n2"})").status, 200);
  // A code works once.
  r = node.post("/api/auth/recover", R"({"email":"bob@x.example","new_password":"n3","code":")" + code + R"("})");
  EXPECT_EQ(r.error(), needs);

  // A verification on this node counts once, for that address only.
  otp_memory().mark_verified(OtpMemory::room_for_proof("bob@x.example"), common::utc_now());
  EXPECT_EQ(node.post("/api/auth/recover", R"({"email":"other@x.example","new_password":"n"})").error(), needs);
  r = node.post("/api/auth/recover", R"({"email":"Bob@X.example","new_password":"n4"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The mark was used up by the previous recovery.
  EXPECT_EQ(node.post("/api/auth/recover", R"({"email":"bob@x.example","new_password":"n5"})").error(), needs);
  // A verified address with no account gets a not-found error instead of the generic refusal.
  otp_memory().mark_verified(OtpMemory::room_for_proof("nobody@x.example"), common::utc_now());
  EXPECT_EQ(node.post("/api/auth/recover", R"({"email":"nobody@x.example","new_password":"n"})").error(),
            "Account not found: No account registered with email nobody@x.example");
}

// The login relay of an ordinary node, against a scripted seed.
class LoginRelay : public ::testing::Test {
 protected:
  // Raw HTTP replies returned by the scripted seed. The handler reads these members at request
  // time, so a test can reassign seed_reply before posting.
  std::string seed_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                           R"({"account":{"account_id":"carol","role":"Contributor"},"success":true})";
  std::string sync_reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}";
  tolvex::testing::IoRunner seed_io{1};
  // Sync GETs get an empty JSON object and every other request gets seed_reply. seed_io and seed
  // are declared before node, so the peer is running and has a port when node reads it.
  tolvex::testing::FakeHttpPeer seed{seed_io.io(), [this](std::size_t, const std::string& req) {
                                       return req.starts_with("GET /api/ledger/sync") ? sync_reply : seed_reply;
                                     }};
  // An ordinary node (false) that knows only the scripted seed's port.
  ApiNode node{false, {seed.port()}, kRemote};
};

TEST_F(LoginRelay, UnknownAccountAsksTheSeed) {
  // carol is unknown locally, so the login goes to the seed. Because the caller is loopback, the
  // accepted account becomes the operator.
  auto r = node.post("/api/auth/login", R"({"identifier":"carol","credential":"pw"})", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(*r.body.find("account")->get_string("account_id"), "carol");
  EXPECT_EQ(node::get_operator_account(*node.state), "carol");
  auto reqs = seed.requests();
  ASSERT_FALSE(reqs.empty());
  // The first request the seed sees is the login POST, carrying the caller's body unchanged.
  EXPECT_TRUE(reqs[0].starts_with("POST /api/auth/login ")) << reqs[0];
  EXPECT_NE(reqs[0].find(R"({"identifier":"carol","credential":"pw"})"), std::string::npos);
}

TEST_F(LoginRelay, RemoteCallerNeverSetsTheOperator) {
  // A successful relayed login from a non-loopback caller never sets the operator.
  auto r = node.post("/api/auth/login", R"({"identifier":"carol","credential":"pw"})", "10.1.1.1");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
}

TEST_F(LoginRelay, SeedRefusalPassesThrough) {
  // The seed's status and error text reach the caller as they are, and a refused login sets no
  // operator.
  seed_reply = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n"
               R"({"error":"Account not found: zed","success":false})";
  auto r = node.post("/api/auth/login", R"({"identifier":"zed","credential":"pw"})", "127.0.0.1");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "Account not found: zed");
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
}

// A seed that asks for the sign-in again later: its Retry-After reaches the caller.
TEST_F(LoginRelay, ASeedsRetryAfterPassesThrough) {
  // Checks both the 503 status and that the seed's Retry-After header is copied into the node's
  // own reply.
  seed_reply = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nConnection: close\r\n\r\n"
               R"({"error":"Server busy with other replies; retry later","success":false})";
  auto r = node.post("/api/auth/login", R"({"identifier":"zed","credential":"pw"})", "127.0.0.1");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.raw.find("\r\nRetry-After: 2\r\n"), std::string::npos) << r.raw;
}

TEST_F(LoginRelay, SyncedAccountWithoutPasswordAsksTheSeed) {
  // Funding creates carol locally without a password hash. The node cannot check the password
  // itself, so it still relays to the seed.
  node.fund("carol", 5.0);  // as a sync leaves it: no password hash
  auto r = node.post("/api/auth/login", R"({"identifier":"carol","credential":"pw"})", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_FALSE(seed.requests().empty());
  EXPECT_TRUE(seed.requests()[0].starts_with("POST /api/auth/login "));
}

TEST_F(LoginRelay, RelayedRegistrationSetsTheOperatorForTheDashboardOnly) {
  seed_reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
               R"({"account":{"account_id":"carol"},"grant_amount":0.0,"success":true})";
  // A relayed registration from a remote caller sets no operator.
  auto r = node.post("/api/auth/register", R"({"account_id":"carol"})", "10.1.1.1");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
  // A loopback caller sending a foreign Origin header also sets no operator.
  r = node.post("/api/auth/register", R"({"account_id":"carol"})", "127.0.0.1", "Origin: http://evil.example");
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
  // A failed seed reply sets no operator even though it names an account.
  seed_reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"
               R"({"account":{"account_id":"mallory"},"success":false})";
  r = node.post("/api/auth/register", R"({"account_id":"mallory"})", "127.0.0.1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
  seed_reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
               R"({"account":{"account_id":"carol"},"grant_amount":0.0,"success":true})";
  // Only a successful registration from loopback without a foreign Origin makes carol the
  // operator.
  r = node.post("/api/auth/register", R"({"account_id":"carol"})", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(node::get_operator_account(*node.state), "carol");
  // The local ledger was not written by a handler: the seed answered.
  EXPECT_LT(node.balance("carol"), 0.0);
}

// A sign-in some node relayed here is answered here, as the seed answers it.
TEST_F(LoginRelay, MarkedSignInIsAnsweredHere) {
  // The relay-mark header makes the node answer from its own ledger, where zed is unknown, and no
  // request reaches the seed.
  auto r =
      node.post("/api/auth/login", R"({"identifier":"zed","credential":"pw"})", "127.0.0.1", "X-Tolvex-Relayed: 1");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.error().starts_with("Account not found")) << r.raw;
  EXPECT_TRUE(seed.requests().empty());
}

TEST(LoginNoSeed, UnknownAccountIsNotFound) {
  // A non-seed node with no seed ports has no one to ask, so an unknown login gets 404 with a bare
  // "Account not found".
  ApiNode node{false, {}, kRemote};
  auto r = node.post("/api/auth/login", R"({"identifier":"carol","credential":"pw"})", "127.0.0.1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "Account not found");
  // A local registration from the dashboard makes the operator; one from elsewhere does not.
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"dan"})", "10.2.2.2").status, 200);
  EXPECT_EQ(node::get_operator_account(*node.state), std::nullopt);
  ASSERT_EQ(node.post("/api/auth/register", R"({"account_id":"eve","password":"p"})", "127.0.0.1").status, 200);
  EXPECT_EQ(node::get_operator_account(*node.state), "eve");
  ASSERT_EQ(node.post("/api/auth/login", R"({"identifier":"eve","credential":"p"})", "::1").status, 200);
}

}  // namespace
}  // namespace tolvex::api
