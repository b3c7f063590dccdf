// A seed node killed with SIGKILL at random moments while transfers and
// treasury actions (grant approvals and denials, loan tranches, dormant
// sweeps) stream in: after every kill and restart the saved ledger and the
// audit log agree (each change in the ledger has its record, no record names a
// change the ledger lacks, the chain holds), and every change answered 200 is
// in the ledger. Each restart reads the guard file the killed run left beside
// the log, or, in its place, one that names the ledger on disk: a group
// written ahead of a save that never happened (cut off at start) or a size
// that is no sound place to cut (ignored, the log kept whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "audit/audit_log.hpp"
#include "common/crypto.hpp"
#include "common/time.hpp"
#include "integration/ledger_http.hpp"
#include "integration/node_process.hpp"
#include "ledger/ledger.hpp"
#include "support/audit_invariant.hpp"

namespace tolvex::integration {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::ledger_changes;
using tolvex::testing::slurp;

constexpr int kRounds = 5;

// The sweep threshold of round r; the dormant accounts of group r are idle
// 50 days longer, those of later groups 50 days less: each round's first
// sweep reclaims its own group.
int sweep_days(int round) { return 1000 - 100 * round; }

// A ledger holding three dormant accounts per round, each with welcome-grant
// credits to reclaim.
void write_ledger_with_dormant_accounts(const fs::path& ledger_file) {
  fs::create_directories(ledger_file.parent_path());
  auto ledger = ledger::Ledger::open(ledger_file);
  ASSERT_TRUE(ledger);
  const auto now = common::utc_now();
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < 3; ++i) {
      const std::string id = fmt::format("sleeper-{}-{}", round, i);
      auto& a = ledger->state_for_tests().accounts[id];
      a.account_id = id;
      a.balance = 10 + round + i;
      a.welcome_grant_balance = a.balance;
      a.last_active_at = now - std::chrono::hours(24 * (sweep_days(round) + 50));
    }
  ASSERT_TRUE(ledger->save());
}

// What a restart finds beside the log in place of the guard the kill left.
enum class Planted { Nothing, GroupNeverSaved, Size1e30, SizeInsideARecord, Size2e19 };

// Plants `what` beside the log in `data`, naming the ledger on disk. Nothing
// is planted (false) when the guard the kill left already names that ledger:
// the kill fell between a group's records and its save, and that guard is
// the one the restart must follow.
bool plant_guard(const fs::path& data, Planted what) {
  const auto audit_file = data / "tolvex_audit.jsonl";
  const auto guard_file = data / "tolvex_audit.guard";
  const std::string on_disk = common::sha256_hex(slurp(data / "tolvex_ledger.db"));
  auto left = json::parse(slurp(guard_file));
  const std::string* named = left && left->is_object() ? left->get_string("ledger_sha256") : nullptr;
  if (what == Planted::Nothing || (named && *named == on_disk)) return false;
  auto guard_with = [&](const std::string& size) {
    tolvex::testing::put(data, guard_file.filename().string(),
                         fmt::format(R"({{"audit_size":{},"ledger_sha256":"{}"}})", size, on_disk) + "\n");
  };
  switch (what) {
    case Planted::GroupNeverSaved: {
      auto log = audit::open_audit_log(audit_file);
      EXPECT_TRUE(log);
      json::Value details = json::Value::object();
      details["tranche_id"] = "loan-never-saved";
      details["principal"] = 1.0;
      std::vector<audit::AuditLog::Entry> entries{{"LOAN_TRANCHE_APPROVED", "1orbwarden", details}};
      EXPECT_TRUE(log && log->write_ahead(entries, on_disk));
      break;
    }
    case Planted::Size1e30:
      guard_with("1e30");
      break;
    case Planted::Size2e19:
      guard_with("2e19");
      break;
    case Planted::SizeInsideARecord: {
      const std::string text = slurp(audit_file);
      EXPECT_GT(text.size(), 40u);
      guard_with(std::to_string(text.size() - 20));
      break;
    }
    case Planted::Nothing:
      break;
  }
  return true;
}

TEST(AuditCrash, KilledMidChangesTheLedgerAndTheAuditLogAgree) {
  TempDir tmp;
  const auto data = tmp.path / "seed";
  write_ledger_with_dormant_accounts(data / "tolvex_ledger.db");
  std::mt19937 random(std::random_device{}());
  std::size_t acknowledged = 0;
  std::vector<std::string> acknowledged_changes;  // treasury actions answered 200
  const Planted planted_before[kRounds + 1] = {Planted::Nothing,           Planted::GroupNeverSaved,
                                               Planted::Size1e30,          Planted::SizeInsideARecord,
                                               Planted::Size2e19,          Planted::Nothing};

  // Rounds of changes cut by a kill; the last round only restarts.
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const bool planted = plant_guard(data, planted_before[round]);
    const std::uint16_t port = testing::closed_port();
    std::optional<NodeProcess> node;
    node.emplace(std::vector<std::string>{"--seed", "--headless", "--data-dir", data.string(), "--port",
                                          std::to_string(port)},
                 std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TOLVEX_DIST_DIR", "/no/dashboard"}},
                 tmp.path / fmt::format("stderr-{}.txt", round));
    ASSERT_TRUE(wait_for_ledger(port)) << node->error_text();
    // A group of records written ahead of a ledger save the kill cut short
    // is gone once the node is up again; a guard that names no sound place to
    // cut is reported and cuts nothing. Either way it has been read.
    tolvex::testing::expect_ledger_and_audit_agree(data);
    EXPECT_EQ(slurp(data / "tolvex_audit.guard"), "");
    const bool bad_guard = planted && planted_before[round] != Planted::GroupNeverSaved;
    EXPECT_EQ(node->error_text().find("[!] Audit: ignoring tolvex_audit.guard") != std::string::npos, bad_guard)
        << node->error_text();
    if (round == kRounds) break;
    if (round == 0) {
      for (const char* body : {R"({"account_id":"amara","password":"pa","mobile":"+15550100"})",
                               R"({"account_id":"bruno","password":"pb","mobile":"+15550101"})"}) {
        auto r = http_post(port, "/api/auth/register", body);
        ASSERT_EQ(r.status, 200) << r.raw;
      }
    }

    // Four senders of transfers, two each way, and one of treasury actions,
    // until the node stops answering. Each answer is told to the kill's wait.
    std::atomic<std::size_t> answered{0};
    std::mutex changes_mutex;
    std::condition_variable progress;
    std::vector<std::string> changes;
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s)
      senders.emplace_back([&, s] {
        const std::string body = s % 2 == 0 ? R"({"from":"amara","to":"bruno","amount":1})"
                                            : R"({"from":"bruno","to":"amara","amount":1})";
        for (;;) {
          auto r = http_post(port, "/api/ledger/transfer", body);
          if (r.status == 0) return;
          if (r.status == 200) {
            ++answered;
            std::lock_guard lock(changes_mutex);
            progress.notify_all();
          }
        }
      });
    senders.emplace_back([&] {
      auto done = [&](std::string change) {
        std::lock_guard lock(changes_mutex);
        changes.push_back(std::move(change));
        progress.notify_all();
      };
      for (int n = 0;; ++n) {
        auto requested = http_post(port, "/api/reserves/grant/request", R"({"amount":1})");
        const std::string* id = requested.body.get_string("request_id");
        if (!id) return;
        const bool approve = n % 2 == 0;
        auto resolved = http_post(port, approve ? "/api/reserves/grant/approve" : "/api/reserves/grant/deny",
                                  fmt::format(R"({{"request_id":"{}"}})", *id));
        if (resolved.status == 0) return;
        if (resolved.status == 200) done(fmt::format("grant {} {}", approve ? "APPROVED" : "DENIED", *id));
        auto loan = http_post(port, "/api/reserves/loan/approve", R"({"principal":1})");
        if (loan.status == 0) return;
        if (const std::string* tranche = loan.body.get_string("tranche_id"); loan.status == 200 && tranche)
          done(fmt::format("loan {} 1", *tranche));
        auto sweep = http_post(port, "/api/reserves/dormant-sweep",
                               fmt::format(R"({{"threshold_days":{}}})", sweep_days(round)));
        if (sweep.status == 0) return;
        const double swept = sweep.body.get_number("accounts_swept").value_or(0);
        if (sweep.status == 200 && swept > 0)
          done(fmt::format("sweep {} {}", swept, sweep.body.get_number("total_reclaimed").value_or(-1)));
      }
    });
    // The kill falls at a random moment after this round's first transfer and
    // treasury action were answered, however long those took to come.
    bool progressed = false;
    {
      std::unique_lock lock(changes_mutex);
      progressed = progress.wait_for(lock, std::chrono::seconds(120), [&] { return answered > 0 && !changes.empty(); });
    }
    if (progressed) std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 300)(random)));
    node.reset();  // SIGKILL, then reaped
    senders.clear();
    ASSERT_TRUE(progressed) << "no transfer and treasury action answered within 120 s";
    acknowledged += answered;
    acknowledged_changes.insert(acknowledged_changes.end(), changes.begin(), changes.end());
    EXPECT_GE(tolvex::testing::ledger_transfers(data / "tolvex_ledger.db").size(), acknowledged);
    std::ranges::sort(acknowledged_changes);
    const auto saved = ledger_changes(data / "tolvex_ledger.db");
    EXPECT_TRUE(std::ranges::includes(saved, acknowledged_changes)) << "an answered treasury action is not saved";
  }
  EXPECT_GT(acknowledged, 0u);
  EXPECT_FALSE(acknowledged_changes.empty());
}

}  // namespace
}  // namespace tolvex::integration
