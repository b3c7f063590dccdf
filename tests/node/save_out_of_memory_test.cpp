// A group save that finds no memory at any one of its allocations, with the
// audit log attached (its records are written ahead of the ledger file): the
// caller is told its change stands exactly when the ledger file holds it, the
// audit log holds the records of exactly those changes, memory agrees with
// both, a later save goes on, and the next start after a power cut shows the
// same. And a change that finds no memory while it is being made (before any
// save) is taken back whole: memory, ledger file and audit log stay as they
// were, and its caller is told it failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "audit/audit_log.hpp"
#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "ledger/ledger.hpp"
#include "node/core_stores.hpp"
#include "support/audit_invariant.hpp"
#include "support/crash_file_system.hpp"
#include "support/refusing_heap.hpp"
#include "support/refusing_heap_operators.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

namespace fs = std::filesystem;
using ledger::Ledger;
using tolvex::testing::slurp;

constexpr char kNoMemory[] = "File I/O error: Cannot allocate memory (os error 12)";

// Scratch directories on tmpfs when the machine has one (every save syncs).
fs::path scratch_root() { return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

std::optional<CoreStores> open_stores(const fs::path& dir, std::shared_ptr<common::FileSystem> files) {
  auto stores = open_core_stores(dir, std::move(files));
  EXPECT_TRUE(stores) << stores.error().message();
  if (!stores) return std::nullopt;
  return std::move(*stores);
}

// A grouped transfer from ann to bob with its audit record, as the transfer
// route makes it; its answer, or nothing when none came within a minute.
std::optional<Ledger::Result> transfer(CoreStores& stores, double amount) {
  auto answer = std::make_shared<std::promise<Ledger::Result>>();
  auto answered = answer->get_future();
  stores.ledger->change(
      [&](Ledger& l) {
        ASSERT_TRUE(l.transfer("ann", "bob", amount));
        json::Value details = json::Value::object();
        details["amount"] = amount;
        details["to"] = "bob";
        EXPECT_TRUE(l.record_change("P2P_CREDIT_TRANSFER", "ann", std::move(details)));
      },
      [answer](Ledger::Result r) { answer->set_value(std::move(r)); });
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

std::string transfer_line(double amount) { return fmt::format("ann>bob {}", amount); }

// record_hash of the last record in the audit file (the genesis hash when none).
std::string last_record_hash(const fs::path& audit_file) {
  std::string hash = audit::genesis_hash();
  std::istringstream lines(slurp(audit_file));
  for (std::string line; std::getline(lines, line);)
    if (auto record = json::from_text<audit::AuditRecord>(line)) hash = record->record_hash;
  return hash;
}

// The ledger file and the audit log hold exactly the transfers acknowledged
// (and each other's changes, with the chain whole), and the stores' memory is
// what the files hold.
void expect_agreement(CoreStores& stores, const fs::path& dir, std::vector<std::string> acknowledged) {
  std::ranges::sort(acknowledged);
  const fs::path ledger_file = dir / "tolvex_ledger.db";
  const fs::path audit_file = dir / "tolvex_audit.jsonl";
  EXPECT_EQ(tolvex::testing::ledger_transfers(ledger_file), acknowledged) << "ledger file";
  EXPECT_EQ(tolvex::testing::audited_transfers(audit_file), acknowledged) << "audit log";
  tolvex::testing::expect_ledger_and_audit_agree(dir);
  const std::string in_memory = stores.ledger->with([](Ledger& l) { return l.state().to_pretty_text(); });
  EXPECT_TRUE(in_memory == slurp(ledger_file)) << "the ledger in memory is not the ledger file";
  EXPECT_EQ(stores.audit->with([](audit::AuditLog& log) { return log.last_hash(); }), last_record_hash(audit_file))
      << "the audit log in memory does not end where the file does";
}

class SaveOutOfMemory : public ::testing::Test {
 protected:
  // The files every run starts from: ann and bob with 1000 credits each, and
  // one transfer of 1 saved with its record.
  void SetUp() override {
    auto stores = open_stores(start.path, nullptr);
    ASSERT_TRUE(stores);
    stores->ledger->with([](Ledger& l) {
      for (const char* id : {"ann", "bob"}) {
        ASSERT_TRUE(l.register_contributor(id, false));
        l.state_for_tests().accounts.at(id).balance = 1000;
      }
      ASSERT_TRUE(l.save());
    });
    auto first = transfer(*stores, 1);
    ASSERT_TRUE(first && *first);
  }

  tolvex::testing::TempDir start{scratch_root()};
};

// Allocation 1, 2, 3, ... of the save of one transfer is refused in turn,
// until a save asks for no more blocks than were let through.
TEST_F(SaveOutOfMemory, EachRefusedAllocationLeavesFilesAndMemoryAgreeingWithTheAnswer) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(fmt::format("allocation {} refused", n));
    tolvex::testing::TempDir run{scratch_root()};
    fs::copy(start.path, run.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto files = std::make_shared<tolvex::testing::CrashFileSystem>();
    auto stores = open_stores(run.path, files);
    ASSERT_TRUE(stores);
    std::vector<std::string> acknowledged{transfer_line(1)};

    std::optional<Ledger::Result> answer;
    bool refused = false;
    {
      tolvex::testing::RefuseOneBlock refuse(n);
      answer = transfer(*stores, 2);
      stores->ledger->with([](Ledger&) {});  // the saver is done with the group
      refused = refuse.refused();
    }
    ASSERT_TRUE(answer) << "the transfer got no answer";
    if (*answer)
      acknowledged.push_back(transfer_line(2));
    else
      EXPECT_EQ(answer->error().to_string(), kNoMemory);
    expect_agreement(*stores, run.path, acknowledged);

    auto later = transfer(*stores, 3);
    ASSERT_TRUE(later) << "the later transfer got no answer";
    EXPECT_TRUE(*later) << later->error().to_string();
    if (*later) acknowledged.push_back(transfer_line(3));
    expect_agreement(*stores, run.path, acknowledged);

    stores.reset();
    files->crash();
    stores = open_stores(run.path, files);
    ASSERT_TRUE(stores);
    expect_agreement(*stores, run.path, acknowledged);

    ASSERT_FALSE(HasFailure());
    if (!refused) break;
  }
}

// The starting files, and besides ann's password and e-mail, a grant request
// waiting for approval and a one-time code sent to ann.
class ChangeOutOfMemory : public SaveOutOfMemory {
 protected:
  void SetUp() override {
    SaveOutOfMemory::SetUp();
    if (HasFatalFailure()) return;
    auto stores = open_stores(start.path, nullptr);
    ASSERT_TRUE(stores);
    stores->ledger->with([&](Ledger& l) {
      auto& ann = l.state_for_tests().accounts.at("ann");
      ann.password_hash = common::hash_password("ann-pass");
      ann.email = "ann@example.com";
      auto request = l.request_grant(50, "servers", "tolvex_manager");
      ASSERT_TRUE(request);
      grant_request = *request;
      auto code = l.create_otp_challenge("ann@example.com", "recovery");
      ASSERT_TRUE(code);
      ann_code = *code;
      ASSERT_TRUE(l.save());
    });
  }

  std::string grant_request;
  std::string ann_code;
};

// One change as the node makes it: `change` makes it on the ledger and
// `record` (when set) attaches its audit record once it is made. A grouped
// change is made as the routes make theirs (SharedLedger::change, saved by
// the saver); any other is made and saved inside the operation (the one-time
// code routes).
struct ChangeCase {
  const char* name;
  bool grouped;
  std::function<Ledger::Result(Ledger&)> change;
  std::function<void(Ledger&)> record;
};

template <class T>
Ledger::Result outcome(const std::expected<T, ledger::LedgerError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

void attach(Ledger& l, const char* event_type, const char* actor, json::Value details) {
  EXPECT_TRUE(l.record_change(event_type, actor, std::move(details)));
}

// What the caller of `c` is told while the n-th block this thread takes for
// it is refused: "" for success, else the error's text (or the exception that
// reached it); `refused` says whether that block was asked for.
std::string run_refused(CoreStores& stores, const ChangeCase& c, std::uint64_t n, bool& refused) {
  auto answer = std::make_shared<std::promise<Ledger::Result>>();
  auto answered = answer->get_future();
  Ledger::Result made;
  std::function<void(Ledger&)> body = [&](Ledger& l) {
    made = c.change(l);
    if (made && c.record) c.record(l);
  };
  std::function<void(Ledger::Result)> done = [answer](Ledger::Result r) { answer->set_value(std::move(r)); };
  std::optional<tolvex::testing::RefuseOneBlockHere> refuse;
  refuse.emplace(n);
  std::string thrown;
  try {
    if (c.grouped)
      stores.ledger->change(body, std::move(done));
    else
      made = stores.ledger->with([&](Ledger& l) { return c.change(l); });
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  refused = refuse->refused();
  refuse.reset();
  if (!thrown.empty()) return "an exception: " + thrown;
  if (!made) return made.error().to_string();
  if (!c.grouped) return "";
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  const Ledger::Result saved = answered.get();
  return saved ? "" : saved.error().to_string();
}

// Allocation 1, 2, 3, ... that a change takes while it is made (not those of
// its save) is refused in turn, until the change is made without a refusal.
TEST_F(ChangeOutOfMemory, AChangeThatFindsNoMemoryIsTakenBackWhole) {
  const std::string code = ann_code;
  const std::string request = grant_request;
  const std::vector<ChangeCase> cases{
      {"a transfer", true, [](Ledger& l) { return l.transfer("ann", "bob", 2); },
       [](Ledger& l) { attach(l, "P2P_CREDIT_TRANSFER", "ann", json::Object{{"amount", 2.0}, {"to", "bob"}}); }},
      {"a registration with a welcome grant", true,
       [](Ledger& l) {
         ledger::NewAccount carol;
         carol.account_id = "carol";
         carol.email = "carol@example.com";
         return outcome(l.create_account(carol, true));
       },
       [](Ledger& l) { attach(l, "USER_REGISTERED", "carol", json::Object{{"grant", 1000.0}}); }},
      {"a sign-in renewal", true, [](Ledger& l) { return outcome(l.authenticate("ann", "ann-pass")); },
       [](Ledger& l) { attach(l, "USER_LOGIN_SUCCESS", "ann", json::Object{{"role", "Contributor"}}); }},
      {"a market listing", true,
       [](Ledger& l) { return outcome(l.create_sell_listing("ann", 10, 1.5, "SELL", std::nullopt, std::nullopt)); },
       [](Ledger& l) { attach(l, "MARKET_LISTING_CREATED", "ann", json::Object{{"credits", 10.0}}); }},
      {"a grant approval", true, [request](Ledger& l) { return l.approve_grant_request(request); },
       [request](Ledger& l) {
         attach(l, "GRANT_REQUEST_APPROVED", "1orbwarden", json::Object{{"request_id", request}});
       }},
      {"a one-time code request", false,
       [](Ledger& l) { return outcome(l.create_otp_challenge("ann@example.com", "recovery")); }, nullptr},
      {"a one-time code accepted", false,
       [code](Ledger& l) -> Ledger::Result {
         auto accepted = l.verify_otp("ann@example.com", code);
         if (accepted && !*accepted) ADD_FAILURE() << "the code was refused";
         return outcome(accepted);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("{}, allocation {} refused", c.name, n));
      ASSERT_LT(n, 100'000u) << "the change never got through";
      tolvex::testing::TempDir run{scratch_root()};
      fs::copy(start.path, run.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      auto stores = open_stores(run.path, nullptr);
      ASSERT_TRUE(stores);
      const ledger::LedgerState before = stores->ledger->with([](Ledger& l) { return l.state(); });
      const std::string ledger_before = slurp(run.path / "tolvex_ledger.db");
      const std::string audit_before = slurp(run.path / "tolvex_audit.jsonl");

      bool refused = false;
      const std::string told = run_refused(*stores, c, n, refused);
      if (!refused) {
        EXPECT_EQ(told, "");
        break;
      }
      EXPECT_EQ(told, kNoMemory);
      stores->ledger->with([&](Ledger& l) {
        EXPECT_TRUE(l.state() == before) << "memory is not as it was before the change";
        EXPECT_FALSE(l.has_unsaved_changes());
        ASSERT_TRUE(l.save());
      });
      EXPECT_TRUE(slurp(run.path / "tolvex_ledger.db") == ledger_before) << "a save wrote some of the change";
      EXPECT_TRUE(slurp(run.path / "tolvex_audit.jsonl") == audit_before) << "the change has an audit record";

      auto later = transfer(*stores, 3);
      ASSERT_TRUE(later) << "the later transfer got no answer";
      EXPECT_TRUE(*later) << later->error().to_string();
      expect_agreement(*stores, run.path, {transfer_line(1), transfer_line(3)});
      ASSERT_FALSE(HasFailure());
    }
  }
}

}  // namespace
}  // namespace tolvex::node
