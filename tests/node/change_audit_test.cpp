// The ledger and the audit log after failed writes and crashes: every
// transfer the saved ledger holds has its audit record, no record names a
// transfer the ledger lacks, and the hash chain holds, whatever step failed.
#include <gtest/gtest.h>

#include <future>

#include "audit/audit_log.hpp"
#include "ledger/ledger.hpp"
#include "node/core_stores.hpp"
#include "support/audit_invariant.hpp"
#include "support/crash_file_system.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::expect_ledger_and_audit_agree;

class ChangeAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    stores_->ledger->with([](ledger::Ledger& l) {
      for (const char* id : {"ann", "bob"}) {
        ASSERT_TRUE(l.register_contributor(id, false));
        l.state_for_tests().accounts.at(id).balance = 1000;
      }
      ASSERT_TRUE(l.save());
    });
  }

  void open(const fs::path& dir) {
    stores_.reset();
    auto stores = open_core_stores(dir, files);
    ASSERT_TRUE(stores) << stores.error();
    stores_ = std::move(*stores);
  }
  void open() { open(dir); }

  // A grouped transfer with its audit record, as the transfer route makes it;
  // the save's result.
  ledger::Ledger::Result transfer(double amount) {
    std::promise<ledger::Ledger::Result> saved;
    stores_->ledger->change(
        [&](ledger::Ledger& l) {
          ASSERT_TRUE(l.transfer("ann", "bob", amount));
          json::Value details = json::Value::object();
          details["amount"] = amount;
          details["to"] = "bob";
          EXPECT_TRUE(l.record_change("P2P_CREDIT_TRANSFER", "ann", std::move(details)));
        },
        [&](ledger::Ledger::Result r) { saved.set_value(std::move(r)); });
    return saved.get_future().get();
  }
  // A record that goes with no ledger change (never synced on its own).
  void note(std::string_view what) {
    json::Value details = json::Value::object();
    details["what"] = std::string(what);
    ASSERT_TRUE(stores_->audit->with([&](audit::AuditLog& log) { return log.append("NOTE", "node", details); }));
  }
  // Each transfer also pays a 0.5% fee.
  static double spent(double sent) { return sent * 1.005; }
  double balance(std::string_view id) {
    return stores_->ledger->with([&](ledger::Ledger& l) { return l.get_account(id)->balance; });
  }

  tolvex::testing::TempDir scratch;
  fs::path dir = scratch.path;
  std::shared_ptr<tolvex::testing::CrashFileSystem> files = std::make_shared<tolvex::testing::CrashFileSystem>();
  std::optional<CoreStores> stores_;
};

// A failed write on either side fails the save: the transfer is rolled back,
// no record of it stays, and later transfers chain on as if it never was,
// before and after a power cut and a restart.
TEST_F(ChangeAudit, AFailedAuditOrLedgerWriteLeavesNeitherChangeNorRecord) {
  struct Case {
    const char* name;
    std::function<void(tolvex::testing::CrashFileSystem&)> fault;
  };
  const std::vector<Case> cases{
      {"audit line torn half-way", [](auto& f) { f.tear_appends_to("tolvex_audit.jsonl"); }},
      {"audit guard torn", [](auto& f) { f.tear_appends_to("tolvex_audit.guard"); }},
      {"ledger file not replaced", [](auto& f) { f.fail_replaces(true); }},
  };
  double sent = 0;
  double amount = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(transfer(amount));
    sent += amount++;
    c.fault(*files);
    EXPECT_FALSE(transfer(amount++));
    files->fail_replaces(false);
    EXPECT_NEAR(balance("ann"), 1000 - spent(sent), 1e-9);
    expect_ledger_and_audit_agree(dir);
    note(c.name);
    ASSERT_TRUE(transfer(amount));
    sent += amount++;
    expect_ledger_and_audit_agree(dir);

    files->crash();
    open();
    expect_ledger_and_audit_agree(dir);
    EXPECT_NEAR(balance("ann"), 1000 - spent(sent), 1e-9);
  }
  EXPECT_EQ(tolvex::testing::ledger_transfers(dir / "tolvex_ledger.db").size(), 6u);
}

// A power cut drops what was never synced (here records without a ledger
// change); every transfer acknowledged before it keeps its record, and the
// chain still verifies after the next record.
TEST_F(ChangeAudit, APowerCutKeepsTheRecordOfEveryAcknowledgedTransfer) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(transfer(i));
    note("between transfers");
  }
  files->crash();
  open();
  expect_ledger_and_audit_agree(dir);
  EXPECT_EQ(tolvex::testing::audited_transfers(dir / "tolvex_audit.jsonl").size(), 5u);
  ASSERT_TRUE(transfer(6));
  note("after restart");
  expect_ledger_and_audit_agree(dir);
}

// A crash after a group's records are on disk but before the ledger file is
// replaced (the files as they stand at that moment, copied aside): the next
// start cuts the records of the transfer that never reached the ledger.
TEST_F(ChangeAudit, ACrashBetweenTheRecordsAndTheLedgerSaveCutsTheRecordsAtStart) {
  ASSERT_TRUE(transfer(1));
  tolvex::testing::TempDir at_crash;
  files->before_replace = [&] {
    fs::copy(dir, at_crash.path, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  };
  ASSERT_TRUE(transfer(2));
  files->before_replace = nullptr;
  EXPECT_EQ(tolvex::testing::audited_transfers(at_crash.path / "tolvex_audit.jsonl").size(), 2u);

  open(at_crash.path);
  expect_ledger_and_audit_agree(at_crash.path);
  EXPECT_NEAR(balance("ann"), 1000 - spent(1), 1e-9);
  ASSERT_TRUE(transfer(3));
  expect_ledger_and_audit_agree(at_crash.path);
  EXPECT_EQ(tolvex::testing::audited_transfers(at_crash.path / "tolvex_audit.jsonl"),
            (std::vector<std::string>{"ann>bob 1", "ann>bob 3"}));
}

}  // namespace
}  // namespace tolvex::node
