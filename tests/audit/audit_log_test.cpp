/*
 * Tests an append-only audit log kept as one JSON record per line, where each record carries an
 * index, the previous record's hash and its own hash, and the chain starts from a fixed genesis
 * hash. A fixture pins the clock so every timestamp is known, and it gives each test a fresh
 * temporary directory with helpers to read, overwrite and split the log and to append numbered
 * records. The tests cover the exact bytes of one record, resuming after a restart from a damaged
 * file, a failed append, the verifier that reports the first broken link, the guard file that
 * trims a write-ahead group at start, and redaction of secret-bearing keys.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_log.hpp"
#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::audit {
namespace {

namespace fs = std::filesystem;

// The value genesis_hash() must return, and the last_hash of an empty log, so the first record's
// prev_hash links to it.
constexpr char kGenesisHash[] = "20d20cdffc8d6c067d515794f661748fe2e035a195df626258cbe41f6cfa4aec";

class AuditLogTest : public ::testing::Test {
 protected:
  // A fixed clock makes the timestamp field identical in every record, which is what lets the
  // golden test compare whole bytes; TearDown hands back an empty function so later tests get the
  // real clock again.
  void SetUp() override { common::set_clock_for_tests([] { return common::from_unix_millis(1735787045120); }); }
  void TearDown() override { common::set_clock_for_tests({}); }

  std::string read_file() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(const std::string& text) const {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Records a non-fatal failure when open_audit_log returns no log.
  AuditLog open() const {
    auto log = open_audit_log(file_);
    EXPECT_TRUE(log.has_value());
    return std::move(*log);
  }
  // Appends n records "E1".."En" and returns their hashes.
  std::vector<std::string> append_n(AuditLog& log, int n) const {
    std::vector<std::string> hashes;
    for (int i = 1; i <= n; ++i) {
      auto rec = log.append(fmt::format("E{}", i), "node-1", json::Value::object());
      EXPECT_TRUE(rec.has_value());
      hashes.push_back(rec->record_hash);
    }
    return hashes;
  }

  tolvex::testing::TempDir scratch_;
  // dir_ is built from scratch_, so scratch_ must stay declared above it: members are initialised
  // in declaration order.
  fs::path dir_ = scratch_.path;
  fs::path file_ = dir_ / "tolvex_audit.jsonl";
};

TEST_F(AuditLogTest, GoldenRecordIsChainedFromGenesisAndWrittenExactly) {
  ASSERT_EQ(genesis_hash(), kGenesisHash);
  AuditLog log = open();
  EXPECT_EQ(log.count(), 0u);
  EXPECT_EQ(log.last_hash(), kGenesisHash);

  // The keys are inserted as to, password, amount, yet the written line lists them sorted, and the
  // password value is stored and hashed only as "[REDACTED]".
  json::Value details = json::Value::object();
  details["to"] = "bob";
  details["password"] = "hunter2";
  details["amount"] = 2.0;
  auto rec = log.append("P2P_CREDIT_TRANSFER", "alice", details);
  ASSERT_TRUE(rec.has_value());

  // sha256("1:P2P_CREDIT_TRANSFER:alice:{\"amount\":2.0,\"password\":\"[REDACTED]\",\"to\":\"bob\"}:<genesis>")
  const std::string hash = "e2372f9bea3455261e52f10fe8668f5ed6562bfdd8db307598283786fbe24618";
  EXPECT_EQ(rec->record_hash, hash);
  EXPECT_EQ(rec->index, 1u);
  EXPECT_EQ(rec->prev_hash, kGenesisHash);
  EXPECT_EQ(log.last_hash(), hash);
  // The whole line is pinned: fixed key order from index to record_hash, the amount written as
  // 2.0, and exactly one trailing newline.
  EXPECT_EQ(read_file(),
            std::string(R"({"index":1,"event_type":"P2P_CREDIT_TRANSFER","actor":"alice",)"
                        R"("details":{"amount":2.0,"password":"[REDACTED]","to":"bob"},)"
                        R"("timestamp":"2025-01-02T03:04:05.120Z","prev_hash":")") +
                kGenesisHash + R"(","record_hash":")" + hash + "\"}\n");
  // The returned record is exactly the line.
  EXPECT_EQ(json::from_text<AuditRecord>(lines().at(0)).value(), *rec);
}

TEST_F(AuditLogTest, ResumesFromHighestIndexSkippingBadLines) {
  std::string first_hash, second_hash;
  {
    AuditLog log = open();
    auto hashes = append_n(log, 2);
    first_hash = hashes[0];
    second_hash = hashes[1];
  }
  auto good = lines();
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t count;
    std::string last_hash;
  };
  // The first half of the second line, as a crash in the middle of an append would leave it.
  const std::string torn = good[1].substr(0, good[1].size() / 2);
  std::string torn_utf8 = R"({"index":9,"event_type":"X","actor":"Jos)";
  torn_utf8 += '\xC3';  // first byte of a two-byte character, cut by a crash
  auto second = json::from_text<AuditRecord>(good[1]).value();
  // A record reusing index 2 with a different hash, to show that among equal indexes the later
  // line wins.
  second.record_hash = std::string(64, 'a');
  const std::string same_index_again = json::to_text(second, false);
  // Any line that is not a complete, well-typed record is skipped: "missing key" lacks timestamp
  // and record_hash, "repeated key" repeats index, and "wrong type" gives index as text. count is
  // the highest valid index, last_hash comes from that record, and a file with nothing valid falls
  // back to genesis with count 0.
  const Case cases[] = {
      {"torn last line", good[0] + "\n" + torn, 1, first_hash},
      {"torn multi-byte last line", good[0] + "\n" + good[1] + "\n" + torn_utf8, 2, second_hash},
      {"highest index not last", good[1] + "\n" + good[0] + "\n", 2, second_hash},
      {"same index: later wins", good[0] + "\n" + good[1] + "\n" + same_index_again + "\n", 2, std::string(64, 'a')},
      {"CRLF and blank lines", "\r\n" + good[0] + "\r\n\r\n   \n" + good[1] + "\r\n", 2, second_hash},
      {"missing key", good[0] + "\n" + R"({"index":5,"event_type":"X","actor":"a","details":{},"prev_hash":"p"})", 1,
       first_hash},
      {"repeated key", good[0] + "\n" + good[1].substr(0, good[1].size() - 1) + R"(,"index":7})", 1, first_hash},
      {"wrong type", good[0] + "\n" + R"({"index":"2","event_type":"X","actor":"a","details":{},)"
                                     R"("timestamp":"2025-01-02T03:04:05Z","prev_hash":"p","record_hash":"h"})",
       1, first_hash},
      {"only garbage", "not json\n{}\n", 0, kGenesisHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is overwritten for each case, so no case sees another's records.
    write_file(c.text);
    AuditLog log = open();
    EXPECT_EQ(log.count(), c.count);
    EXPECT_EQ(log.last_hash(), c.last_hash);

    auto rec = log.append("NEXT", "node-1", json::Value::object());
    ASSERT_TRUE(rec.has_value());
    // The next index is count + 1; for "torn last line" count is 1, so NEXT gets index 2 and links
    // to first_hash.
    EXPECT_EQ(rec->index, c.count + 1);
    EXPECT_EQ(rec->prev_hash, c.last_hash);
    // The new record stands on a line of its own even after a torn line, so it survives the next restart.
    AuditLog again = open();
    EXPECT_EQ(again.count(), c.count + 1);
    EXPECT_EQ(again.last_hash(), rec->record_hash);
    // The file must end with the exact serialized record and a newline, so the append begins on a
    // fresh line even after a torn one.
    EXPECT_TRUE(read_file().ends_with(json::to_text(*rec, false) + "\n"));
  }
}

TEST_F(AuditLogTest, MissingFileStartsAtGenesis) {
  AuditLog log = open();
  auto rec = log.append("FIRST", "node-1", json::Value::object());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->index, 1u);
  EXPECT_EQ(rec->prev_hash, kGenesisHash);
  // A newly created log gets mode 0600, owner read and write only.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AuditLogTest, FailedAppendUsesUpItsIndexButKeepsTheLink) {
  AuditLog log = open();
  auto hashes = append_n(log, 1);
  // Putting a directory where the file was makes the next append fail with an I/O error.
  fs::rename(file_, dir_ / "aside");
  fs::create_directory(file_);  // opening a directory for appending fails
  auto failed = log.append("LOST", "node-1", json::Value::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, AuditError::Kind::IoError);
  EXPECT_TRUE(failed.error().to_string().starts_with("File I/O error: ")) << failed.error().to_string();
  // A failed append leaves last_hash alone, so the next record still links to the last one
  // actually written.
  EXPECT_EQ(log.last_hash(), hashes[0]);
  fs::remove(file_);
  fs::rename(dir_ / "aside", file_);

  auto rec = log.append("AFTER", "node-1", json::Value::object());
  ASSERT_TRUE(rec.has_value());
  // The index is 3, not 2, because the failed append used up 2. The verifier still reports 2
  // records and no break, so a gap in the indexes is accepted as long as they rise and the hashes
  // link.
  EXPECT_EQ(rec->index, 3u);
  EXPECT_EQ(rec->prev_hash, hashes[0]);
  auto verified = verify_audit_log(file_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->records, 2u);
  EXPECT_FALSE(verified->first_break.has_value());
}

TEST_F(AuditLogTest, VerifierFindsFirstBrokenLink) {
  {
    AuditLog log = open();
    json::Value details = json::Value::object();
    details["amount"] = 5.0;
    // Four identical transfers, so good[0] to good[3] differ only in index, timestamp-independent
    // hashes and links.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(log.append("P2P_CREDIT_TRANSFER", "alice", details).has_value());
  }
  const auto good = lines();
  auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  // Replaces the first occurrence only, and flags a search text that is not found so that a case
  // cannot silently test an unchanged line.
  auto replace = [](std::string line, const std::string& from, const std::string& to) {
    auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  // Line 2 rewritten with a self-consistent hash: only the link to line 3 breaks.
  auto rec2 = json::from_text<AuditRecord>(good[1]).value();
  rec2.actor = "mallory";
  rec2.record_hash = compute_record_hash(rec2.index, rec2.event_type, rec2.actor, rec2.details, rec2.prev_hash);

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<AuditBreak::Kind> kind;
    std::uint64_t line;
  };
  // The timestamp is not covered by the hash, so changing it breaks nothing. Edits to actor,
  // details or event type fail that line's own hash. A deleted or swapped line breaks the link at
  // the first line out of place. Lines are counted from 1.
  const Case cases[] = {
      {"intact", good, std::nullopt, 0},
      {"timestamp changed", {good[0], replace(good[1], "2025-01-02", "2030-01-02"), good[2], good[3]}, std::nullopt,
       0},
      {"actor changed", {good[0], replace(good[1], "alice", "mallory"), good[2], good[3]},
       AuditBreak::Kind::HashMismatch, 2},
      {"details changed", {good[0], good[1], replace(good[2], "5.0", "500.0"), good[3]},
       AuditBreak::Kind::HashMismatch, 3},
      {"event type changed", {good[0], replace(good[1], "P2P_CREDIT", "P2P_DEBIT"), good[2], good[3]},
       AuditBreak::Kind::HashMismatch, 2},
      {"middle line re-hashed", {good[0], json::to_text(rec2, false), good[2], good[3]},
       AuditBreak::Kind::LinkMismatch, 3},
      {"middle line deleted", {good[0], good[2], good[3]}, AuditBreak::Kind::LinkMismatch, 2},
      {"lines swapped", {good[0], good[2], good[1], good[3]}, AuditBreak::Kind::LinkMismatch, 2},
      {"garbage line", {good[0], "{oops", good[1]}, AuditBreak::Kind::UnreadableLine, 2},
      {"index rewound", {good[0], good[1], good[1]}, AuditBreak::Kind::IndexNotRising, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(join(c.lines));
    auto v = verify_audit_log(file_);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->first_break.has_value(), c.kind.has_value()) << (v->first_break ? v->first_break->message : "");
    if (c.kind) {
      EXPECT_EQ(v->first_break->kind, *c.kind) << v->first_break->message;
      EXPECT_EQ(v->first_break->line, c.line);
      EXPECT_EQ(v->records, c.line - 1);
    } else {
      EXPECT_EQ(v->records, c.lines.size());
    }
  }
}

// The guard file beside the log says where the last group written ahead of a
// ledger save began. At start, when it names the ledger on disk, the log is
// cut back there, but only at a whole number of bytes within the file that
// falls at a line boundary; any other guard is ignored with one line on
// standard error and the log kept whole. The guard is emptied either way.
TEST_F(AuditLogTest, TheGuardCutsTheLogOnlyAtALineBoundaryWithinIt) {
  const fs::path guard = dir_ / "tolvex_audit.guard";
  {
    AuditLog log = open();
    append_n(log, 3);
  }
  const std::string whole = read_file();
  // The byte offsets just past the first and second newline, which are the log's sizes after one
  // and after two records.
  const std::size_t after_first = whole.find('\n') + 1;
  const std::size_t after_second = whole.find('\n', after_first) + 1;
  // The ledger digest handed to open_audit_log; a guard naming any other ledger is not applied.
  const std::string kOnDisk = "ab12";
  struct Case {
    const char* name;
    std::string guard;
    std::size_t kept;  // bytes of the log left
    std::uint64_t count;
    bool reported;
  };
  // audit_size is inserted as raw JSON text, so fractions, exponents, negatives and strings can be
  // written into the guard.
  auto sized = [&](const std::string& size, const std::string& ledger = "ab12") {
    return R"({"audit_size":)" + size + R"(,"ledger_sha256":")" + ledger + R"("})" + "\n";
  };
  // Only a whole number inside the file that falls on a line boundary cuts the log; "an earlier
  // record boundary" keeps after_second bytes and 2 records. Another ledger or an empty guard
  // keeps the log silently. Out-of-range sizes, fractions (even "N.0"), negatives, text, a missing
  // size or broken JSON are each reported once.
  const std::vector<Case> cases{
      {"an earlier record boundary", sized(std::to_string(after_second)), after_second, 2, false},
      {"the start", sized("0"), 0, 0, false},
      {"the exact end", sized(std::to_string(whole.size())), whole.size(), 3, false},
      {"another ledger", sized(std::to_string(after_first), "cd34"), whole.size(), 3, false},
      {"an empty guard", "", whole.size(), 3, false},
      {"1e30", sized("1e30"), whole.size(), 3, true},
      {"2e19", sized("2e19"), whole.size(), 3, true},
      {"the largest 64-bit size", sized("18446744073709551615"), whole.size(), 3, true},
      {"one byte past the end", sized(std::to_string(whole.size() + 1)), whole.size(), 3, true},
      {"-1", sized("-1"), whole.size(), 3, true},
      {"1.5", sized("1.5"), whole.size(), 3, true},
      {"a boundary written as a fraction", sized(std::to_string(after_second) + ".0"), whole.size(), 3, true},
      {"inside a record", sized(std::to_string(after_second - 40)), whole.size(), 3, true},
      {"one byte into a record", sized(std::to_string(after_first + 1)), whole.size(), 3, true},
      {"a text", sized("\"120\""), whole.size(), 3, true},
      {"no size", R"({"ledger_sha256":"ab12"})", whole.size(), 3, true},
      {"not JSON", "{\"audit_si", whole.size(), 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(whole);
    tolvex::testing::put(dir_, guard.filename().string(), c.guard);
    ::testing::internal::CaptureStderr();
    auto log = open_audit_log(file_, {nullptr, kOnDisk});
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log);
    EXPECT_EQ(read_file(), whole.substr(0, c.kept));
    EXPECT_EQ(log->count(), c.count);
    if (c.reported) {
      EXPECT_TRUE(said.starts_with("[!] Audit: ignoring tolvex_audit.guard: ")) << said;
      // Exactly one newline in the captured output means exactly one line was reported.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
      EXPECT_EQ(said, "");
    }
    // The guard is emptied whether it was applied, ignored or reported.
    EXPECT_EQ(tolvex::testing::slurp(guard), "");
    // The next record starts a line of its own and chains on.
    ASSERT_TRUE(log->append("NEXT", "node-1", json::Value::object()));
    auto verified = verify_audit_log(file_);
    ASSERT_TRUE(verified);
    // An append after any cut must still chain from what is left, so the verifier finds no break
    // and count + 1 records.
    EXPECT_FALSE(verified->first_break) << verified->first_break->message;
    EXPECT_EQ(verified->records, c.count + 1);
  }
}

// A group written ahead after a torn line (an append that failed half-way)
// begins with the line break that ends it: its guard names the end of the
// torn line, and a start against the ledger it names cuts the group off.
TEST_F(AuditLogTest, TheGuardOfAGroupAfterATornLineCutsJustTheGroup) {
  {
    AuditLog log = open();
    append_n(log, 2);
  }
  // Two whole records followed by a third line with no newline, as a failed append would leave it.
  const std::string before = read_file() + R"({"index":3,"event_ty)";
  write_file(before);
  {
    AuditLog log = open();
    std::vector<AuditLog::Entry> entries{{"GROUPED", "node-1", json::Value::object()}};
    auto group = log.write_ahead(entries, "ab12");
    ASSERT_TRUE(group);
    // The group adds 1 byte for the newline that ends the torn line, then its record line and that
    // line's newline.
    EXPECT_EQ(read_file().size(), before.size() + 1 + lines().back().size() + 1);
  }
  ::testing::internal::CaptureStderr();
  auto log = open_audit_log(file_, {nullptr, "ab12"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(log);
  // A start naming the same ledger removes the group and leaves exactly the torn tail that was
  // there before, with nothing reported.
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(log->count(), 2u);
}

// As the cases show, keys are matched without regard to case, including full Unicode lower-casing,
// and the whole value is replaced whatever its type (object, null, array, number, bool). Values
// equal to such words are left alone, api_key is not matched, and objects inside arrays are
// searched too.
TEST(Redaction, SecretBearingKeysAtAnyDepth) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"password":"p","user":"a"})", R"({"password":"[REDACTED]","user":"a"})"},
      {R"({"accessToken":"t","passwordHash":"h","SecretKey":1,"compute_tokens":12})",
       R"({"SecretKey":"[REDACTED]","accessToken":"[REDACTED]","compute_tokens":"[REDACTED]",)"
       R"("passwordHash":"[REDACTED]"})"},
      {R"({"api_key":"k","PRIVATE_KEY_PEM":{"a":1},"note":"password"})",
       R"({"PRIVATE_KEY_PEM":"[REDACTED]","api_key":"k","note":"password"})"},
      {R"({"outer":{"inner":{"smtp_password":null}},"list":[{"token":[1,2]},"token",3]})",
       R"({"list":[{"token":"[REDACTED]"},"token",3],"outer":{"inner":{"smtp_password":"[REDACTED]"}}})"},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to "k" ("TOKEN" with U+212A).
      {"{\"TO\u212AEN\":\"x\",\"PASSWORD\u00C9\":\"y\"}",
       "{\"PASSWORD\u00C9\":\"[REDACTED]\",\"TO\u212AEN\":\"[REDACTED]\"}"},
      {R"(["password",{"secret":true}])", R"(["password",{"secret":"[REDACTED]"}])"},
      {R"("password")", R"("password")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::parse(c.in).value();
    redact_details(v);
    // dump writes keys in byte order, which is why SecretKey comes before accessToken: upper-case
    // letters sort first.
    EXPECT_EQ(v.dump(), c.out);
  }
}

}  // namespace
}  // namespace tolvex::audit
