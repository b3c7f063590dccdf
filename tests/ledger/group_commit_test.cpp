#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "ledger/shared_ledger.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::FaultyFileSystem;
using testing::read_text;

const std::vector<std::string> kPeople{"ann", "ben", "cat", "dan", "eve"};

// One credit transfer as the tests send it, and what the ledger answered.
struct Op {
  std::string from, to;
  double amount = 0;
  std::string outcome;  // "ok" or the refusal's message
  bool operator==(const Op&) const = default;
};

std::string outcome_of(const Ledger::Result& r) { return r ? "ok" : r.error().to_string(); }

// Balances and the history without the random ids.
std::string summary(const LedgerState& s) {
  std::string out;
  for (const auto& [id, a] : s.accounts) out += fmt::format("{} {} {}\n", id, a.balance, a.welcome_grant_balance);
  for (const auto& t : s.transactions)
    out += fmt::format("{}>{} {} {}\n", t.from_account, t.to_account, t.amount, t.tag);
  return out;
}

// The journal's transfer lines, in file order, without their ids.
std::vector<std::string> journal_transfers(const std::filesystem::path& wal) {
  std::vector<std::string> out;
  std::string text = read_text(wal);
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto tx = LedgerState::from_json(std::string_view("{\"accounts\":{},\"loan_tranches\":{},\"transactions\":[" +
                                                      text.substr(start, nl - start) + "],\"blocks\":[]}"));
    EXPECT_TRUE(tx) << text.substr(start, nl - start);
    if (!tx) continue;
    const auto& t = tx->transactions.at(0);
    if (t.tx_id.starts_with("tx-transfer-"))
      out.push_back(fmt::format("{}>{} {} {}", t.from_account, t.to_account, t.amount, t.tag));
  }
  return out;
}

class GroupCommit : public testing::LedgerFixture {
 protected:
  // A ledger with five funded members (some with welcome credits), saved.
  Ledger funded_ledger(std::shared_ptr<LedgerFileSystem> file_system = nullptr) {
    Ledger l = open_ledger(std::move(file_system));
    for (const auto& id : kPeople) EXPECT_TRUE(l.register_contributor(id, id == "ann" || id == "cat"));
    for (const auto& id : kPeople) l.state_for_tests().accounts.at(id).balance += 60;
    EXPECT_TRUE(l.save());
    return l;
  }
};

// Transfers sent from many threads at once, some through grouped changes and
// some through plain locked calls, end exactly as the same transfers sent one
// by one in the order they were applied: same answers, balances, history,
// journal, and after-save records in that order; each grouped caller hears of
// its change only once the ledger file holds it.
TEST_F(GroupCommit, ConcurrentChangesEqualTheSameChangesOneByOne) {
  const LedgerState initial = funded_ledger().state();
  const std::string initial_file = read_text(db);
  const std::string initial_journal = read_text(wal);
  auto shared = SharedLedger::start(open_ledger()).value();

  std::vector<Op> applied;         // under the ledger lock, in applied order
  std::vector<std::string> after;  // after-save records, in the order they ran
  std::atomic<int> not_on_disk{0}, answered{0};
  constexpr int kThreads = 8, kPerThread = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 31 + 7);
      auto person = [&] { return kPeople[std::uniform_int_distribution<std::size_t>(0, kPeople.size() - 1)(rng)]; };
      for (int i = 0; i < kPerThread; ++i) {
        Op op{person(), person(), std::uniform_int_distribution<int>(-2, 40)(rng) / 2.0, ""};
        if (t == 0) {  // one caller that waits the plain way
          shared->with([&](Ledger& l) {
            op.outcome = outcome_of(l.transfer(op.from, op.to, op.amount));
            applied.push_back(op);
            if (op.outcome == "ok") l.after_saved([&after, n = applied.size()] { after.push_back(std::to_string(n)); });
          });
          continue;
        }
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::string tx_id;
        shared->change(
            [&](Ledger& l) {
              op.outcome = outcome_of(l.transfer(op.from, op.to, op.amount));
              applied.push_back(op);
              if (op.outcome == "ok") {
                tx_id = l.state().transactions.back().tx_id;
                l.after_saved([&after, n = applied.size()] { after.push_back(std::to_string(n)); });
              }
            },
            [&](Ledger::Result r) {
              EXPECT_TRUE(r) << r.error().to_string();
              if (!tx_id.empty() && i % 8 == 0 && read_text(db).find(tx_id) == std::string::npos) ++not_on_disk;
              std::lock_guard g(m);
              done = true;
              cv.notify_one();
            });
        std::unique_lock g(m);
        cv.wait(g, [&] { return done; });
        ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  const LedgerState together = shared->with([](Ledger& l) { return l.state(); });
  shared.reset();
  EXPECT_EQ(not_on_disk, 0);
  EXPECT_EQ(answered, (kThreads - 1) * kPerThread);
  ASSERT_EQ(applied.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), together);
  const auto journal_together = journal_transfers(wal);

  // The same transfers, one by one, on a copy of the starting files.
  testing::write_text(db, initial_file);
  testing::write_text(wal, initial_journal);
  Ledger one = open_ledger();
  ASSERT_EQ(one.state(), initial);
  std::vector<std::string> expected_after;
  for (std::size_t k = 0; k < applied.size(); ++k) {
    const Op& op = applied[k];
    ASSERT_EQ(outcome_of(one.transfer(op.from, op.to, op.amount)), op.outcome) << k;
    if (op.outcome == "ok") expected_after.push_back(std::to_string(k + 1));
  }
  EXPECT_EQ(summary(one.state()), summary(together));
  EXPECT_EQ(journal_transfers(wal), journal_together);
  EXPECT_EQ(after, expected_after);
  EXPECT_GT(expected_after.size(), applied.size() / 3);  // the mix really moved credits
}

// A group save that fails rolls back that group's changes, and only those:
// the change saved before it and the one sent after it stand; every member
// of the failed group gets the save's error and no after-save record; the
// journal keeps every line.
TEST_F(GroupCommit, FailedGroupSaveRollsBackExactlyThatGroup) {
  auto faulty = std::make_shared<FaultyFileSystem>();
  funded_ledger();
  auto shared = SharedLedger::start(open_ledger(faulty)).value();
  const LedgerState initial = shared->with([](Ledger& l) { return l.state(); });

  // The first save is held open until the second group is formed; the second fails.
  std::mutex m;
  std::condition_variable cv;
  bool first_started = false, release_first = false;
  int saves = 0;
  faulty->before_replace = [&] {
    std::unique_lock g(m);
    ++saves;
    faulty->fail_replace = saves == 2;
    if (saves == 1) {
      first_started = true;
      cv.notify_all();
      cv.wait(g, [&] { return release_first; });
    }
  };

  std::vector<std::string> after, answers(5);
  std::atomic<int> pending{5};
  auto send = [&](int k, std::string from, std::string to) {
    shared->change(
        [&, k, from, to](Ledger& l) {
          ASSERT_TRUE(l.transfer(from, to, 10));
          l.after_saved([&after, k] { after.push_back(std::to_string(k)); });
        },
        [&, k](Ledger::Result r) {
          answers[static_cast<std::size_t>(k)] = outcome_of(r);
          --pending;
        });
  };
  send(0, "ann", "ben");
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return first_started; });
  }
  send(1, "ben", "cat");
  send(2, "cat", "dan");
  send(3, "ben", "eve");  // spends what it received in this same group
  const LedgerState with_group = shared->with([](Ledger& l) { return l.state(); });
  {
    std::lock_guard g(m);
    release_first = true;
  }
  cv.notify_all();
  while (pending > 1) std::this_thread::yield();
  send(4, "dan", "ann");
  while (pending > 0) std::this_thread::yield();
  const LedgerState end = shared->with([](Ledger& l) { return l.state(); });
  shared.reset();

  const std::string failed = "File I/O error: No space left on device (os error 28)";
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", failed, failed, failed, "ok"}));
  EXPECT_EQ(after, (std::vector<std::string>{"0", "4"}));
  // Only the first and the last transfer moved credits.
  Ledger expected(initial, testing::test_options());
  ASSERT_TRUE(expected.transfer("ann", "ben", 10));
  ASSERT_TRUE(expected.transfer("dan", "ann", 10));
  EXPECT_EQ(summary(end), summary(expected.state()));
  EXPECT_NE(summary(with_group), summary(end));
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), end);
  EXPECT_EQ(journal_transfers(wal).size(), 5u);
}

// A body that changes nothing is answered at once; one whose refusal changed
// nothing is too; plain calls inside `with` still save before they return.
TEST_F(GroupCommit, AnswersWithoutChangesAndPlainCalls) {
  funded_ledger();
  auto started = SharedLedger::start(open_ledger()).value();
  SharedLedger& shared = *started;
  int answers = 0;
  shared.change([](Ledger& l) { (void)l.get_account("ann"); }, [&](Ledger::Result r) { answers += r ? 1 : 100; });
  shared.change([](Ledger& l) { EXPECT_FALSE(l.transfer("ann", "ann", 1)); },
                [&](Ledger::Result r) { answers += r ? 1 : 100; });
  EXPECT_EQ(answers, 2);
  ASSERT_TRUE(shared.with([](Ledger& l) { return l.transfer("ann", "ben", 5); }));
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), shared.with([](Ledger& l) { return l.state(); }));
}

// The change log sees each record once. A save made while a group save is
// being written (a sync installing the seed's ledger, a plain locked call)
// leaves the records that group wrote alone, and a record attached after the
// group took its records goes with the next save instead of being dropped
// when the group ends.
TEST_F(GroupCommit, EachChangeRecordReachesTheChangeLogOnce) {
  struct CountingLog : ChangeLog {
    std::vector<std::string> written;
    std::expected<void, LedgerError> save_with(
        const std::vector<ChangeRecord>& records, std::string_view,
        const std::function<std::expected<void, LedgerError>()>& replace_ledger) override {
      for (const auto& r : records) written.push_back(r.event_type);
      return replace_ledger();
    }
  };
  for (const bool save_between : {true, false}) {
    SCOPED_TRACE(save_between ? "a save before the group ends" : "no other save");
    Ledger l = save_between ? funded_ledger() : open_ledger();  // the second round reopens the first's file
    auto log = std::make_shared<CountingLog>();
    ASSERT_TRUE(l.set_change_log(log));
    l.set_deferred_saves(true);
    ASSERT_TRUE(l.transfer("ann", "ben", 1));
    ASSERT_TRUE(l.record_change("FIRST", "ann", json::Value::object()));
    Ledger::GroupSave group = l.begin_group_save();
    ASSERT_TRUE(l.record_change("LATE", "ann", json::Value::object()));
    ASSERT_TRUE(l.write_group_save(group));
    if (save_between) {
      ASSERT_TRUE(l.save());
    }
    l.end_group_save(std::move(group), {});
    if (l.has_unsaved_changes()) {
      Ledger::GroupSave next = l.begin_group_save();
      const Ledger::Result written = l.write_group_save(next);
      ASSERT_TRUE(written);
      l.end_group_save(std::move(next), written);
    }
    EXPECT_FALSE(l.has_unsaved_changes());
    EXPECT_EQ(log->written, (std::vector<std::string>{"FIRST", "LATE"}));
  }
}

}  // namespace
}  // namespace tolvex::ledger
