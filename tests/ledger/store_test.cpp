/*
 * Exercises Ledger's files in the fixture's scratch directory: db holds the pretty text of the
 * whole state, wal gets one compact JSON line per transaction, and tmp is the temporary file a
 * save writes before replacing db. Tests open ledgers, make a step fail with a directory in a
 * file's place, a FaultyFileSystem switch or a file-size limit, and then compare the in-memory
 * state, the db text and the journal lines with what they were. Further checks compare the
 * credential-free sync value with the text written straight from the state, and the message and
 * debug forms of LedgerError.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using testing::LedgerFixture;
using testing::line_count;
using testing::read_text;
using testing::write_text;

using StoreTest = LedgerFixture;

TEST_F(StoreTest, FreshOpenWritesGenesisAndReopensEqual) {
  Ledger l = open_ledger();
  // Genesis gives nine accounts and three transactions, and each transaction is one journal line.
  EXPECT_EQ(l.state().accounts.size(), 9u);
  ASSERT_EQ(l.state().transactions.size(), 3u);
  EXPECT_EQ(l.state().transactions[0].tx_id, "tx-genesis-001");
  EXPECT_EQ(line_count(wal), 3u);
  // The save leaves no temporary file, and the ledger file is readable and writable by its owner
  // only.
  EXPECT_FALSE(fs::exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(db), l.state().to_pretty_text());

  // A contributor with a grant adds a transaction, hence the fourth journal line.
  ASSERT_TRUE(l.register_contributor("alice-2", true));
  Ledger again = open_ledger();
  EXPECT_EQ(again.state(), l.state());
  EXPECT_EQ(line_count(wal), 4u);  // the reopen's genesis adds no line
}

TEST_F(StoreTest, WhiteSpaceFileIsAFreshLedger) {
  // Only blanks, tabs and line ends: the open treats the file like a missing one and writes
  // genesis.
  write_text(db, "  \n\t\r\n ");
  Ledger l = open_ledger();
  EXPECT_EQ(l.state().accounts.size(), 9u);
}

// A damaged or unreadable file stops the open and is never replaced.
TEST_F(StoreTest, DamagedFileIsLeftUntouched) {
  struct Case {
    std::string content;
    LedgerError::Kind kind;
    std::string debug;
  };
  // An empty array, an object cut short, and whole JSON followed by a byte that is not valid
  // UTF-8; the last is reported as an I/O error, not a serialization error. An empty debug text
  // skips the exact comparison.
  const Case cases[] = {
      {"[]", LedgerError::Kind::SerializationError,
       R"(SerializationError(Error("invalid length 0, expected struct LedgerState with 17 elements", line: 1, column: 2)))"},
      {"{\"accounts\": {}", LedgerError::Kind::SerializationError, ""},
      {"{\"accounts\":{},\"loan_tranches\":{},\"transactions\":[],\"blocks\":[]}\xff", LedgerError::Kind::IoError,
       R"(IoError(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))"},
  };
  for (const auto& c : cases) {
    write_text(db, c.content);
    auto l = Ledger::open(db, testing::test_options());
    ASSERT_FALSE(l) << c.content;
    EXPECT_EQ(l.error().kind, c.kind) << l.error().to_debug_string();
    if (!c.debug.empty()) {
      EXPECT_EQ(l.error().to_debug_string(), c.debug);
    }
    EXPECT_EQ(read_text(db), c.content);
    // The open fails before any write, so no journal is created.
    EXPECT_FALSE(fs::exists(wal));
  }
}

TEST_F(StoreTest, DirectoryInPlaceOfTemporaryFileFailsSaveAndKeepsMemory) {
  Ledger l = open_ledger();
  const std::string before_file = read_text(db);
  const LedgerState before = l.state();
  // A directory at the temporary path makes the save fail after the grant's line has already gone
  // to the journal, so the count is three genesis lines plus that one.
  fs::create_directory(tmp);

  auto r = l.register_contributor("bob", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LedgerError::Kind::IoError);
  EXPECT_TRUE(r.error().to_string().starts_with("File I/O error: Is a directory")) << r.error().to_string();
  EXPECT_EQ(l.state(), before);
  EXPECT_EQ(read_text(db), before_file);
  EXPECT_EQ(line_count(wal), 4u);  // the journal line of the refused grant stays

  fs::remove(tmp);
  ASSERT_TRUE(l.register_contributor("bob", true));
  // Once the path is free the same call succeeds, and a reopen reads back what memory holds.
  EXPECT_EQ(open_ledger().state(), l.state());
}

TEST_F(StoreTest, DirectoryInPlaceOfJournalRefusesBeforeAnyChange) {
  Ledger l = open_ledger();
  fs::remove(wal);
  // The journal file is removed first, since create_directory does not replace an existing file.
  fs::create_directory(wal);
  const LedgerState before = l.state();
  const std::string before_file = read_text(db);
  // The grant's journal line cannot be appended, so the call fails before memory or the file
  // change.
  auto r = l.register_contributor("bob", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LedgerError::Kind::IoError);
  EXPECT_EQ(l.state(), before);
  EXPECT_EQ(read_text(db), before_file);
  // Without a grant there is no journal line, so the same call now succeeds.
  EXPECT_TRUE(l.register_contributor("bob", false));
}

// Every line of the journal reads as one transaction, and the committed ones
// are all there.
void expect_whole_lines(const fs::path& wal, const LedgerState& state) {
  std::string text = read_text(wal);
  // A final newline means no torn fragment is left at the end.
  ASSERT_TRUE(text.empty() || text.back() == '\n');
  std::set<std::string> ids;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = json::parse(text.substr(start, nl - start));
    // Lines that do not parse, such as a torn fragment, are skipped; only the committed
    // transactions must be found.
    if (v && v->get_string("tx_id")) ids.insert(*v->get_string("tx_id"));
  }
  for (const auto& tx : state.transactions) EXPECT_TRUE(ids.contains(tx.tx_id)) << tx.tx_id << " unreadable";
}

// A journal append cut short (a full disk) never glues the next committed
// line onto the torn one: the torn tail is cut back, or, when that fails too,
// the next line starts on a fresh line. The same holds for a journal that a
// crash left torn before the ledger was opened.
TEST_F(StoreTest, TornJournalTailNeverSwallowsACommittedLine) {
  // The first pass lets the torn tail be truncated away; the second makes truncation fail too.
  for (bool truncate_works : {true, false}) {
    SCOPED_TRACE(truncate_works);
    // Both files go so each pass opens a fresh genesis ledger.
    fs::remove(db);
    fs::remove(wal);
    auto faulty = std::make_shared<FaultyFileSystem>();
    Ledger l = open_ledger(faulty);
    ASSERT_TRUE(l.register_contributor("ann", true));
    const LedgerState before = l.state();
    faulty->tear_append = true;
    faulty->fail_truncate = !truncate_works;
    auto r = l.register_contributor("ben", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LedgerError::Kind::IoError);
    EXPECT_EQ(l.state(), before);
    // With truncation working the file ends at the last whole line; otherwise the half line stays
    // at the end.
    EXPECT_EQ(read_text(wal).back() == '\n', truncate_works);
    faulty->tear_append = false;
    // The following appends, the transfer's included, must each start on their own line, which
    // expect_whole_lines checks.
    ASSERT_TRUE(l.register_contributor("cat", true));
    ASSERT_TRUE(l.transfer("cat", "ann", 5));
    expect_whole_lines(wal, l.state());
  }

  // Torn by an earlier run: the reopened ledger's first line starts afresh.
  std::string torn = read_text(wal) + R"({"tx_id":"tx-transfer-torn","from_acc)";
  testing::write_text(wal, torn);
  Ledger again = open_ledger();
  ASSERT_TRUE(again.register_contributor("dan", true));
  // The torn text is kept and closed with a newline before the new ledger's first line.
  EXPECT_TRUE(read_text(wal).starts_with(torn + "\n"));
  expect_whole_lines(wal, again.state());
}

// A save that fails while writing its temporary file removes it and keeps the
// previous ledger file.
TEST_F(StoreTest, FailedSaveRemovesItsTemporaryFile) {
  Ledger l = open_ledger();
  const std::string before_file = read_text(db);
  const LedgerState before = l.state();
  // SIGXFSZ is ignored so that passing the size limit yields a failing write instead of ending the
  // process.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = before_file.size() / 2;  // writes past half the ledger's size fail with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // With false no grant is journaled, so only the temporary file's write reaches the limit.
  auto r = l.register_contributor("bob", false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "File I/O error: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_text(db), before_file);
  EXPECT_EQ(l.state(), before);
}

TEST_F(StoreTest, LedgerWithoutFilesWritesNothing) {
  // Built straight from a state rather than opened, this ledger saves, appends and grants
  // successfully while the scratch directory stays empty.
  Ledger l(LedgerState{}, testing::test_options());
  l.ensure_genesis();
  EXPECT_TRUE(l.save());
  EXPECT_TRUE(l.append_journal(l.state().transactions[0]));
  EXPECT_TRUE(l.register_contributor("x", true));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(StoreTest, JournalLinesAreCompactTransactions) {
  Ledger l = open_ledger();
  ASSERT_TRUE(l.register_contributor("u1", true));
  std::string text = read_text(wal);
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 4u);
  // The genesis line shows the compact form: no blanks, fields in this fixed order, the amount as
  // a float ending in .0 and the time in RFC 3339.
  EXPECT_EQ(lines[0], R"({"tx_id":"tx-genesis-001","from_account":"system:genesis","to_account":"reserve:central",)"
                      R"("amount":2000000000000.0,"tag":"GENESIS_CONSTITUTIONAL_MINT","timestamp":")" +
                          common::rfc3339(testing::TestClock::now) + "\"}");
  // The grant's id varies, so only the line's start and end are compared.
  EXPECT_TRUE(lines[3].starts_with(R"({"tx_id":"tx-grant-)"));
  EXPECT_TRUE(lines[3].ends_with(R"(,"tag":"WELCOME_GRANT","timestamp":")" + common::rfc3339(testing::TestClock::now) +
                                 "\"}"));
}

TEST_F(StoreTest, ReplaceState) {
  Ledger l = open_ledger();
  ASSERT_TRUE(l.register_contributor("keep", false));
  const LedgerState before = l.state();

  // A null value is refused with a serialization error and the state stays as it was.
  auto bad = l.replace_state(json::Value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Serialization error: invalid type: null, expected struct LedgerState");
  EXPECT_EQ(l.state(), before);

  // A valid state without system accounts gets them back, in memory and on disk.
  auto minimal = json::parse(R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]})");
  // The four-member object replaces everything, so the earlier account is gone while the nine
  // system accounts return.
  ASSERT_TRUE(l.replace_state(*minimal));
  EXPECT_EQ(l.state().accounts.size(), 9u);
  EXPECT_FALSE(l.get_account("keep"));
  // The replacement is saved: a reopen reads the same state.
  EXPECT_EQ(open_ledger().state(), l.state());
}

TEST_F(StoreTest, ReplaceStateKeepsOldStateWhenSaveFails) {
  auto faulty = std::make_shared<FaultyFileSystem>();
  Ledger l = open_ledger(faulty);
  const LedgerState before = l.state();
  // The save of the replacement fails, so the old state stays in memory.
  faulty->fail_replace = true;
  auto minimal = json::parse(R"({"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]})");
  auto r = l.replace_state(*minimal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LedgerError::Kind::IoError);
  EXPECT_EQ(l.state(), before);
}

// The sync value carries no credential material, and a state installed from it
// opens and saves.
TEST_F(StoreTest, SyncValueCarriesNoCredentials) {
  Ledger seed = open_ledger();
  NewAccount a;
  a.account_id = "carol";
  a.password_hash = common::hash_password("pw");
  a.email = "carol@x.example";
  ASSERT_TRUE(seed.create_account(a, false));
  // An OTP challenge and its history entry carry a code digest that must not reach the sync value.
  OtpChallengeRecord c{"carol@x.example", common::sha256_hex("123456"), "login",
                       testing::TestClock::now + std::chrono::minutes(10), 0};
  seed.state_for_tests().otp_challenges.emplace(c.target, c);
  seed.state_for_tests().otp_history[c.target].push_back(c);

  json::Value v = seed.state_to_value();
  ASSERT_TRUE(v.is_object());
  // The value has the same 17 members the damaged-file error expects of LedgerState.
  EXPECT_EQ(v.as_object().size(), 17u);
  std::string text = v.dump();
  // Neither the v1$ password hash nor the code digest appears in the text; the password becomes
  // null and each code digest an empty string.
  EXPECT_EQ(text.find("v1$"), std::string::npos);
  EXPECT_EQ(text.find(c.code_hash), std::string::npos);
  EXPECT_TRUE((*v.find("accounts")->find("carol")->find("password_hash")).is_null());
  EXPECT_EQ(v.find("otp_challenges")->find(c.target)->find("code_hash")->as_string(), "");
  EXPECT_EQ(v.find("otp_history")->find(c.target)->as_array()[0].find("code_hash")->as_string(), "");

  // A second scratch directory stands for another node that starts fresh, installs the value and
  // reopens from its own file.
  tolvex::testing::TempDir node_scratch{testing::scratch_root()};
  const auto node_dir = node_scratch.path;
  auto node = Ledger::open(node_dir / "tolvex_ledger.db", testing::test_options());
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->replace_state(v));
  EXPECT_FALSE(node->get_account("carol")->password_hash);
  auto reopened = Ledger::open(node_dir / "tolvex_ledger.db", testing::test_options());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->state(), node->state());
}

// A ledger holding every kind of record, with the texts that are easy to get
// wrong: keys out of byte order, escapes and non-ASCII text, numbers whose
// shortest forms differ (exponents, integral floats, the largest integers),
// optional fields both set and null, empty and full lists.
void fill_every_kind(LedgerState& s) {
  const UtcTime t = testing::TestClock::now;
  const UtcTime later = t + std::chrono::milliseconds(1250);
  // Adds an account at the later time with the given balance and stored password, and returns the
  // stored record so callers can set more fields.
  auto account = [&](std::string id, double balance, std::optional<std::string> hash) {
    AccountRecord a;
    a.account_id = id;
    a.balance = balance;
    a.password_hash = std::move(hash);
    a.last_active_at = later;
    s.accounts[id] = std::move(a);
    return &s.accounts[id];
  };
  // The accounts hold a current hash, no password, a 64-character string and plain text, so each
  // stored form must be blanked.
  AccountRecord* full = account("alice", 1e21, common::hash_password("pw"));
  full->welcome_grant_balance = 0.1;
  full->email = "alice@x.example";
  full->first_name = "Al \"the\" \xc3\x89";
  full->last_name = "line\nbreak\ttab\x01";
  full->mobile = "+15550000001";
  full->role = "Founder";
  full->upi_id = "alice@upi";
  full->paypal_id = "alice@pay.example";
  account("Zed", 9999999999999998.0, std::nullopt)->is_dormant = true;
  account("\xc3\xa9mile", 2.5e-7, std::string(64, 'a'));
  account("bob", 12.5, "plain-text-password");

  s.loan_tranches["loan-b"] = {"loan-b", "reserve:central", 1000, 999.75, "liquidity", "ACTIVE", t, std::nullopt};
  // 5e-324 is the smallest positive double.
  s.loan_tranches["loan-a"] = {"loan-a", "reserve:central", 5e-324, 0, "old", "REPAID", t, later};
  s.transactions.push_back({"tx-1", "alice", "bob", 1e16, "P2P_USER_CREDIT_TRANSFER", later});
  s.transactions.push_back({"tx-2", "bob", "Zed", 0.30000000000000004, "TAG \"q\"", t});
  s.blocks.push_back({18446744073709551615ull, "00", "ff", "mr", t});
  s.blocks.push_back({0, "", "", "", later});
  s.mobile_cooldown_days = 4294967295u;
  s.mobile_grants = {{"+15550000001", t}, {"+1000", later}};
  s.verified_emails = {{"alice@x.example", true}, {"B@x.example", false}};
  s.tolvex_compute_charge_pct = 0.015;
  // Thirds need all seventeen significant digits to read back unchanged.
  s.network_ops_share_pct = 1.0 / 3.0;
  s.ai_dev_share_pct = 2.0 / 3.0;
  s.grant_requests["g2"] = {"g2", 50.5, "research", "tolvex_manager", "PENDING", t, std::nullopt};
  s.grant_requests["g1"] = {"g1", 1e300, "big", "tolvex_auditor", "APPROVED", t, later};
  s.market_listings.push_back({"l1", "alice", 10, 0.013, 0.13, "SELL", "alice@upi", std::nullopt, t, "OPEN"});
  s.market_listings.push_back({"l2", "bob", 1, 1, 1, "BUY", std::nullopt, "bob@pay", later, "CANCELLED"});
  s.network_offers.push_back({"o1", "USER", "Offer \xe2\x9c\x93", 5, true, later, t, "daily", "all", {"bob", "alice"}});
  s.network_offers.push_back({"o2", "NODE", "", 0.5, false, t, t, "none", "", {}});
  s.offer_claim_logs.push_back({"c1", "o1", "Offer", "bob", 5, "thanks\r\n", later});
  s.feedback_entries.push_back({"f1", "bob", "bug", "D\xc3\xa9j\xc3\xa0 vu \\ \x7f", std::nullopt, t});
  s.feedback_entries.push_back({"f2", "alice", "idea", "", "alice@x.example", later});
  const std::string digest = common::sha256_hex("123456");
  s.otp_challenges["alice@x.example"] = {"alice@x.example", digest, "login", later, 2};
  s.otp_challenges["+15550000001"] = {"+15550000001", digest, "mobile", t, 0};
  s.otp_history["alice@x.example"] = {{"alice@x.example", digest, "login", t, 5},
                                      {"alice@x.example", common::sha256_hex("654321"), "recover", later, 0}};
  s.otp_history["bob@x.example"] = {};
}

// The sync route's text is the compact text of state_to_value(), byte for byte
// (key order, number texts, blanked credentials), written without building it.
TEST_F(StoreTest, SyncTextIsTheSyncValueByteForByte) {
  Ledger l = open_ledger();
  // The fixture's records are added on top of the genesis state.
  fill_every_kind(l.state_for_tests());
  const json::Value v = l.state_to_value();
  ASSERT_EQ(v.as_object().size(), 17u);
  for (const auto& [key, member] : v.as_object()) {  // the fixture leaves no part of the document empty
    if (member.is_object()) {
      EXPECT_FALSE(member.as_object().empty()) << key;
    } else if (member.is_array()) {
      EXPECT_FALSE(member.as_array().empty()) << key;
    }
  }
  // Writes the compact text straight from the state, to be compared byte for byte with the value's
  // dump.
  json::Writer w(false);
  l.state().write_without_credentials(w);
  EXPECT_EQ(w.text(), v.dump());
  // None of the three stored password forms nor either OTP digest appears in the written text.
  for (const std::string& secret :
       {*l.state().accounts.at("alice").password_hash, std::string(64, 'a'), std::string("plain-text-password"),
        common::sha256_hex("123456"), common::sha256_hex("654321")})
    EXPECT_EQ(w.text().find(secret), std::string::npos) << secret;
}

TEST(LedgerErrorText, MessagesAndDebugForms) {
  struct Case {
    LedgerError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {LedgerError::insufficient_funds("acct-1", 100.5, 20.0),
       "Insufficient funds in account acct-1: requested 100.5, available 20",
       R"(InsufficientFunds("acct-1", 100.5, 20.0))"},
      {LedgerError::insufficient_funds("a", 1e16, 0.0),
       "Insufficient funds in account a: requested 10000000000000000, available 0",
       R"(InsufficientFunds("a", 1e16, 0.0))"},
      {LedgerError::account_not_found("acct-9"), "Account not found: acct-9", R"(AccountNotFound("acct-9"))"},
      {LedgerError::account_already_exists("x"), "Account already exists: x", R"(AccountAlreadyExists("x"))"},
      {LedgerError::auth_failed("Invalid password entered"), "Authentication failed: Invalid password entered",
       R"(AuthFailed("Invalid password entered"))"},
      {LedgerError::invariant("Listing not open"), "Invariant violation: Listing not open",
       R"(InvariantViolation("Listing not open"))"},
      {LedgerError::io(ENOENT), "File I/O error: No such file or directory (os error 2)",
       R"(IoError(Os { code: 2, message: "No such file or directory" }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(c.error.to_debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace tolvex::ledger
