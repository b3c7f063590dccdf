// Every route that changes the ledger and records the change in the audit
// log: its record is written with the change, never after it. Killed around
// the rename of the ledger file (the data directory copied aside at that
// moment, as a SIGKILL there leaves it, and the audit log opened from the copy
// as the next start opens it), the change and its record are both there or
// both absent; a record that cannot be written refuses the change (a sign-in
// still signs in, and keeps neither its renewal nor its record).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "audit/audit_log.hpp"
#include "common/crypto.hpp"
#include "common/time.hpp"
#include "ledger/ledger.hpp"
#include "support/api_node.hpp"
#include "support/audit_invariant.hpp"
#include "support/crash_file_system.hpp"

namespace tolvex::api {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::slurp;

class ChangeRecordCrash : public ::testing::Test, public tolvex::testing::ApiNode {
 public:
  ChangeRecordCrash() : ApiNode(/*is_seed=*/true) {}
  void SetUp() override {
    // The node's ledger and audit log reach the disk through the crash file system.
    reopen_stores(files);
    fund("ann", 1000);
    fund("bob", 1000);
  }

  // A fresh account id.
  std::string fresh(std::string_view stem) { return fmt::format("{}{}", stem, ++made_); }
  // The id a creating route answered under `object` (an empty text when none).
  static std::string id_in(const tolvex::testing::Reply& r, const char* object, const char* key) {
    const json::Value* o = r.body.find(object);
    const std::string* id = o && o->is_object() ? o->get_string(key) : nullptr;
    return id ? *id : "";
  }
  std::string grant_request() {
    auto r = post("/api/reserves/grant/request", R"({"amount":5})");
    EXPECT_EQ(r.status, 200) << r.raw;
    const std::string* id = r.body.get_string("request_id");
    return id ? *id : "";
  }

  std::shared_ptr<tolvex::testing::CrashFileSystem> files = std::make_shared<tolvex::testing::CrashFileSystem>();
  int made_ = 0;
};

// The number of records of `event` in the audit file.
std::size_t records_of(const fs::path& audit_file, std::string_view event) {
  std::size_t n = 0;
  std::istringstream lines(slurp(audit_file));
  for (std::string line; std::getline(lines, line);) {
    auto record = json::from_text<audit::AuditRecord>(line);
    n += record && record->event_type == event;
  }
  return n;
}

// The routes, each with what its call needs prepared (any earlier change
// saved) and the body of the call.
struct RouteCase {
  const char* event;
  const char* path;
  std::function<std::string(ChangeRecordCrash&)> body;
  // The answer when the record cannot be written: the change is refused,
  // except a sign-in, which signs in without its renewal.
  int unrecorded_status = 400;
};
const std::vector<RouteCase>& route_cases() {
  static const std::vector<RouteCase> cases{
      {"P2P_CREDIT_TRANSFER", "/api/ledger/transfer", [](auto&) { return R"({"from":"ann","to":"bob","amount":5})"; }},
      {"VOLUNTARY_DONATION", "/api/ledger/donate",
       [](auto&) { return R"({"from":"ann","target":"reward_reserve","amount":3})"; }},
      {"FOUNDER_NETWORK_WITHDRAWAL", "/api/reserves/withdraw", [](auto&) { return R"({"amount":10})"; }},
      {"LIQUIDITY_REPLICA_MINT", "/api/reserves/replica/mint", [](auto&) { return R"({"amount":10})"; }},
      {"CREDIT_PERMANENT_BURN", "/api/reserves/replica/burn", [](auto&) { return R"({"amount":5})"; }},
      {"GRANT_REQUEST_APPROVED", "/api/reserves/grant/approve",
       [](auto& t) { return fmt::format(R"({{"request_id":"{}"}})", t.grant_request()); }},
      {"GRANT_REQUEST_DENIED", "/api/reserves/grant/deny",
       [](auto& t) { return fmt::format(R"({{"id":"{}"}})", t.grant_request()); }},
      {"LOAN_TRANCHE_APPROVED", "/api/reserves/loan/approve", [](auto&) { return R"({"principal":50})"; }},
      {"DORMANT_GRANT_SWEEP", "/api/reserves/dormant-sweep",
       [](auto& t) {
         // An account idle for 40 days that still holds welcome-grant credits.
         const std::string id = t.fresh("sleeper");
         t.fund(id, 20, 20);
         t.state->ledger->with([&](ledger::Ledger& l) {
           l.state_for_tests().accounts.at(id).last_active_at = common::utc_now() - std::chrono::hours(24 * 40);
           EXPECT_TRUE(l.save());
         });
         return R"({"threshold_days":30})";
       }},
      {"MARKET_LISTING_CREATED", "/api/market/create",
       [](auto&) { return R"({"seller":"ann","credits":10,"price_per_credit":1})"; }},
      {"MARKET_TRADE_FILLED", "/api/market/trade",
       [](auto& t) {
         auto r = t.post("/api/market/create", R"({"seller":"ann","credits":10,"price_per_credit":1})");
         return fmt::format(R"({{"listing_id":"{}","buyer":"bob"}})", ChangeRecordCrash::id_in(r, "listing", "id"));
       }},
      {"OFFER_CREATED", "/api/offers/create", [](auto&) { return R"({"title":"Promo","credits":5})"; }},
      {"OFFER_CLAIMED", "/api/offers/claim",
       [](auto& t) {
         auto r = t.post("/api/offers/create", R"({"title":"Promo","credits":5})");
         return fmt::format(R"({{"offer_id":"{}","user_id":"bob"}})", ChangeRecordCrash::id_in(r, "offer", "id"));
       }},
      {"USER_REGISTERED", "/api/auth/register",
       [](auto& t) { return fmt::format(R"({{"account_id":"{}","password":"pw"}})", t.fresh("newcomer")); }},
      {"USER_PASSWORD_CHANGED", "/api/auth/change-password",
       [](auto& t) {
         const std::string id = t.fresh("changer");
         EXPECT_EQ(t.post("/api/auth/register", fmt::format(R"({{"account_id":"{}","password":"p1"}})", id)).status,
                   200);
         return fmt::format(R"({{"account_id":"{}","current_password":"p1","new_password":"p2"}})", id);
       }},
      {"USER_PASSWORD_RECOVERED", "/api/auth/recover",
       [](auto& t) {
         const std::string id = t.fresh("forgetful");
         const std::string email = id + "@x.example";
         EXPECT_EQ(t.post("/api/auth/register",
                          fmt::format(R"({{"account_id":"{}","password":"p1","email":"{}"}})", id, email))
                       .status,
                   200);
         auto code =
             t.state->ledger->with([&](ledger::Ledger& l) { return l.create_otp_challenge(email, "recovery"); });
         EXPECT_TRUE(code);
         return fmt::format(R"({{"email":"{}","new_password":"p2","code":"{}"}})", email, code.value_or(""));
       }},
      {"USER_FEEDBACK_SUBMITTED", "/api/feedback", [](auto&) { return R"({"user_id":"ann","message":"hi"})"; }},
      {"USER_LOGIN_SUCCESS", "/api/auth/login",
       [](auto& t) {
         const std::string id = t.fresh("visitor");
         EXPECT_EQ(t.post("/api/auth/register", fmt::format(R"({{"account_id":"{}","password":"pw"}})", id)).status,
                   200);
         return fmt::format(R"({{"identifier":"{}","credential":"pw"}})", id);
       },
       200},
      {"USER_LOGIN_SUCCESS", "/api/auth/login",
       [](auto& t) {
         // An older ledger's plain-text password: the sign-in also replaces it with a hash.
         const std::string id = t.fresh("oldtimer");
         t.fund(id, 0);
         t.state->ledger->with([&](ledger::Ledger& l) {
           l.state_for_tests().accounts.at(id).password_hash = "plain-pw";
           EXPECT_TRUE(l.save());
         });
         return fmt::format(R"({{"identifier":"{}","credential":"plain-pw"}})", id);
       },
       200},
  };
  return cases;
}

TEST_F(ChangeRecordCrash, AKillAroundTheLedgerRenameKeepsChangeAndRecordTogether) {
  const fs::path ledger_file = data_dir() / "tolvex_ledger.db";
  const fs::path audit_file = data_dir() / "tolvex_audit.jsonl";
  for (const auto& c : route_cases()) {
    for (const bool after_rename : {false, true}) {
      SCOPED_TRACE(fmt::format("{} killed {} the rename", c.path, after_rename ? "after" : "before"));
      const std::string body = c.body(*this);
      const std::string ledger_before = slurp(ledger_file);
      const std::size_t records_before = records_of(audit_file, c.event);

      tolvex::testing::TempDir at_kill;
      const fs::path copy = at_kill.path / "data";
      bool killed = false;
      std::function<void()> kill = [&] {
        if (std::exchange(killed, true)) return;
        fs::copy(data_dir(), copy, fs::copy_options::recursive);
      };
      (after_rename ? files->after_replace : files->before_replace) = kill;
      auto reply = post(c.path, body);
      files->before_replace = nullptr;
      files->after_replace = nullptr;
      ASSERT_EQ(reply.status, 200) << reply.raw;
      ASSERT_TRUE(killed);

      // The start after the kill: the ledger file as it was left, the audit
      // log opened against it.
      const std::string ledger_left = slurp(copy / "tolvex_ledger.db");
      auto reopened = audit::open_audit_log(copy / "tolvex_audit.jsonl", {nullptr, common::sha256_hex(ledger_left)});
      ASSERT_TRUE(reopened);
      const bool changed = ledger_left != ledger_before;
      const std::size_t recorded = records_of(copy / "tolvex_audit.jsonl", c.event) - records_before;
      EXPECT_EQ(changed, after_rename);
      EXPECT_EQ(recorded, changed ? 1u : 0u);
      tolvex::testing::expect_ledger_and_audit_agree(copy);
    }
  }
}

TEST_F(ChangeRecordCrash, AnUnwritableRecordRefusesTheChange) {
  const fs::path ledger_file = data_dir() / "tolvex_ledger.db";
  const fs::path audit_file = data_dir() / "tolvex_audit.jsonl";
  for (const auto& c : route_cases()) {
    SCOPED_TRACE(c.path);
    const std::string body = c.body(*this);
    const std::string ledger_before = slurp(ledger_file);
    const std::size_t records_before = records_of(audit_file, c.event);
    files->tear_appends_to("tolvex_audit.jsonl");
    auto reply = post(c.path, body);
    files->tear_appends_to("");
    EXPECT_EQ(reply.status, c.unrecorded_status) << reply.raw;
    if (c.unrecorded_status == 400) {
      EXPECT_EQ(reply.error(), "File I/O error: audit log: No space left on device (os error 28)");
    }
    EXPECT_EQ(slurp(ledger_file), ledger_before);
    EXPECT_EQ(records_of(audit_file, c.event), records_before);
    tolvex::testing::expect_ledger_and_audit_agree(data_dir());
  }
}

// The sign-in's own renewal (last_active_at, and a plain-text password
// replaced by a hash) is rolled back in memory too when its record cannot be
// written, and the reply shows the account as kept; the next sign-in keeps both.
TEST_F(ChangeRecordCrash, ASignInWithoutItsRecordKeepsNoRenewal) {
  const fs::path audit_file = data_dir() / "tolvex_audit.jsonl";
  fund("olga", 0);
  const auto idle_since = common::utc_now() - std::chrono::hours(24 * 5);
  auto stored = [&] { return state->ledger->with([&](ledger::Ledger& l) { return *l.get_account("olga"); }); };
  state->ledger->with([&](ledger::Ledger& l) {
    auto& a = l.state_for_tests().accounts.at("olga");
    a.password_hash = "old-pw";
    a.last_active_at = idle_since;
    EXPECT_TRUE(l.save());
  });
  const std::string body = R"({"identifier":"olga","credential":"old-pw"})";

  files->tear_appends_to("tolvex_audit.jsonl");
  auto unrecorded = post("/api/auth/login", body);
  files->tear_appends_to("");
  ASSERT_EQ(unrecorded.status, 200) << unrecorded.raw;
  EXPECT_EQ(unrecorded.body.get_bool("success"), true);
  const json::Value* account = unrecorded.body.find("account");
  ASSERT_TRUE(account && account->is_object()) << unrecorded.raw;
  EXPECT_EQ(account->get_string("account_id") ? *account->get_string("account_id") : "", "olga");
  EXPECT_EQ(account->get_string("last_active_at") ? *account->get_string("last_active_at") : "",
            common::rfc3339(idle_since));
  EXPECT_EQ(stored().last_active_at, idle_since);
  EXPECT_EQ(stored().password_hash, "old-pw");
  EXPECT_EQ(records_of(audit_file, "USER_LOGIN_SUCCESS"), 0u);

  auto recorded = post("/api/auth/login", body);
  ASSERT_EQ(recorded.status, 200) << recorded.raw;
  EXPECT_GT(stored().last_active_at, idle_since);
  EXPECT_TRUE(stored().password_hash.value_or("").starts_with("v1$"));
  EXPECT_EQ(records_of(audit_file, "USER_LOGIN_SUCCESS"), 1u);
  tolvex::testing::expect_ledger_and_audit_agree(data_dir());
}

}  // namespace
}  // namespace tolvex::api
