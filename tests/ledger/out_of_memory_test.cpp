// A save that finds no memory fails as a save the disk refused does: the
// changes waiting on it get the error and roll back, and the saver goes on.
// An operation that finds no memory while it makes its change returns the
// same error with the change taken back whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "common/records.hpp"
#include "ledger/shared_ledger.hpp"
#include "support/refusing_heap.hpp"
#include "support/refusing_heap_operators.hpp"
#include "test_support.hpp"

namespace tolvex::ledger {
namespace {

using testing::FaultyFileSystem;
using tolvex::testing::RefuseLargeBlocks;
using tolvex::testing::RefuseOneBlockHere;

class OutOfMemory : public testing::LedgerFixture {};

// Where the save runs out of memory: making the text of the state (the large
// block every save needs), or writing it.
TEST_F(OutOfMemory, ASaveWithNoMemoryFailsItsChangesAndTheNextSaveGoesOn) {
  struct Case {
    const char* where;
    bool in_text;
  };
  for (const Case c : {Case{"making the text", true}, Case{"writing the file", false}}) {
    SCOPED_TRACE(c.where);
    auto faulty = std::make_shared<FaultyFileSystem>();
    {
      Ledger l = open_ledger(faulty);
      // Enough members that the text is far larger than any other block a
      // change needs.
      for (int i = 0; i < 400; ++i) ASSERT_TRUE(l.register_contributor("member" + std::to_string(i), false));
      l.state_for_tests().accounts.at("member1").balance += 60;
      ASSERT_TRUE(l.save());
    }
    const std::string file_before = testing::read_text(db);
    ASSERT_GT(file_before.size(), 64u * 1024);
    auto shared = SharedLedger::start(open_ledger(faulty)).value();
    const LedgerState before = shared->with([](Ledger& l) { return l.state(); });

    // Sends one transfer; its answer, and whether its after-save callback ran.
    auto transfer = [&](double amount) {
      auto answer = std::make_shared<std::promise<Ledger::Result>>();
      auto after = std::make_shared<std::atomic<bool>>(false);
      auto answered = answer->get_future();
      shared->change(
          [&](Ledger& l) {
            ASSERT_TRUE(l.transfer("member1", "member2", amount));
            l.after_saved([after] { *after = true; });
          },
          [answer](Ledger::Result r) { answer->set_value(std::move(r)); });
      EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      return std::pair{answered.get(), after->load()};
    };

    {
      std::optional<RefuseLargeBlocks> refuse;
      if (c.in_text)
        refuse.emplace(file_before.size() / 4);
      else
        faulty->before_replace = [] { throw std::bad_alloc(); };
      auto [failed, ran_after] = transfer(10);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string(), "File I/O error: Cannot allocate memory (os error 12)");
      EXPECT_FALSE(ran_after);
    }
    faulty->before_replace = nullptr;
    EXPECT_EQ(shared->with([](Ledger& l) { return l.state(); }), before);  // rolled back
    EXPECT_EQ(testing::read_text(db), file_before);

    auto [saved, ran_after] = transfer(5);
    EXPECT_TRUE(saved) << saved.error().to_string();
    EXPECT_TRUE(ran_after);
    const LedgerState after = shared->with([](Ledger& l) { return l.state(); });
    EXPECT_EQ(after.accounts.at("member2").balance, before.accounts.at("member2").balance + 5);
    shared.reset();
    EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), after);
    std::filesystem::remove(db);
    std::filesystem::remove(wal);
  }
}

// A callback of a saved change that finds no memory (the hand-off of a
// route's answer, say) runs on the saver thread: it fails alone, the answers
// after it still come, and later saves go on.
TEST_F(OutOfMemory, ACallbackWithNoMemoryFailsAloneAndTheSaverGoesOn) {
  struct Case {
    const char* where;
    std::function<void(Ledger&)> add_failing_callback;
  };
  const std::vector<Case> cases{
      {"an after-save callback", [](Ledger& l) { l.after_saved([] { throw std::bad_alloc(); }); }},
      {"an answer", [](Ledger& l) { l.when_saved(l.last_change(), [](Ledger::Result) { throw std::bad_alloc(); }); }},
  };
  {
    Ledger l = open_ledger();
    for (const char* id : {"member1", "member2"}) ASSERT_TRUE(l.register_contributor(id, false));
    l.state_for_tests().accounts.at("member1").balance += 60;
    ASSERT_TRUE(l.save());
  }
  auto shared = SharedLedger::start(open_ledger()).value();
  auto transfer = [&](double amount, const std::function<void(Ledger&)>& also) {
    auto answer = std::make_shared<std::promise<Ledger::Result>>();
    auto answered = answer->get_future();
    shared->change(
        [&](Ledger& l) {
          ASSERT_TRUE(l.transfer("member1", "member2", amount));
          if (also) also(l);
        },
        [answer](Ledger::Result r) { answer->set_value(std::move(r)); });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answered.get();
  };
  double sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto later_callback_ran = std::make_shared<std::atomic<bool>>(false);
    auto saved = transfer(1, [&](Ledger& l) {
      c.add_failing_callback(l);
      l.after_saved([later_callback_ran] { *later_callback_ran = true; });
    });
    EXPECT_TRUE(saved);
    EXPECT_TRUE(*later_callback_ran);
    EXPECT_TRUE(transfer(2, nullptr));
    sent += 3;
  }
  const LedgerState after = shared->with([](Ledger& l) { return l.state(); });
  EXPECT_EQ(after.accounts.at("member2").balance, sent);
  shared.reset();
  EXPECT_EQ(Ledger::open(db, testing::test_options())->state(), after);
}

// Operations called on their own (saved before they return, as the
// background loops and the seed sync call them). Allocation 1, 2, 3, ... of
// one call, its save included, is refused in turn until the call gets
// through; each refusal fails the call with ENOMEM and leaves memory and file
// as they were.
TEST_F(OutOfMemory, AnOperationThatFindsNoMemoryChangesNothing) {
  const std::string member1 = "member1";
  {
    Ledger l = open_ledger();
    for (const char* id : {"member1", "member2", "member3"}) ASSERT_TRUE(l.register_contributor(id, false));
    auto& accounts = l.state_for_tests().accounts;
    accounts.at("member1").balance = 500;
    for (const char* id : {"member2", "member3"}) {  // idle for a year, holding grants
      accounts.at(id).balance = 40;
      accounts.at(id).welcome_grant_balance = 30;
      accounts.at(id).last_active_at = testing::TestClock::now - std::chrono::days(365);
    }
    ASSERT_TRUE(l.save());
  }
  const std::string start = testing::read_text(db);
  // What the seed sends: another member, and no system accounts (genesis
  // adds them back).
  json::Value synced = [&] {
    auto state = LedgerState::from_json(std::string_view(start));
    EXPECT_TRUE(state);
    state->accounts.at("member1").balance = 7;
    AccountRecord dave;
    dave.account_id = "dave";
    state->accounts.emplace("dave", dave);
    std::erase_if(state->accounts, [](const auto& a) { return a.second.role == "System"; });
    return state->to_json();
  }();

  struct Case {
    const char* name;
    // The call, with its inputs made before any block is refused.
    std::function<std::function<Ledger::Result(Ledger&)>()> make;
  };
  const std::vector<Case> cases{
      {"a compute settlement in two parts",
       [] {
         return [](Ledger& l) {
           return l.settle_compute("member1", "member2", common::NetworkMode::hybrid(0.5), 10);
         };
       }},
      {"a dormant grant sweep",
       [] {
         return [](Ledger& l) -> Ledger::Result {
           auto swept = l.sweep_dormant_grants(30);
           if (!swept) return std::unexpected(swept.error());
           EXPECT_EQ(swept->accounts_swept, 2u);
           return {};
         };
       }},
      {"a sync that replaces the state",
       [&] {
         auto value = std::make_shared<json::Value>(synced);
         return [value](Ledger& l) { return l.replace_state(std::move(*value)); };
       }},
  };
  for (const auto& c : cases) {
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("{}, allocation {} refused", c.name, n));
      ASSERT_LT(n, 100'000u) << "the call never got through";
      testing::write_text(db, start);
      std::filesystem::remove(wal);
      Ledger l = open_ledger();
      const LedgerState before = l.state();
      const std::string file_before = testing::read_text(db);
      auto call = c.make();

      std::string told;
      bool refused = false;
      {
        RefuseOneBlockHere refuse(n);
        try {
          auto r = call(l);
          if (!r) told = r.error().to_string();
        } catch (const std::exception& e) {
          told = std::string("an exception: ") + e.what();
        }
        refused = refuse.refused();
      }
      if (!refused) {
        EXPECT_EQ(told, "");
        break;
      }
      EXPECT_EQ(told, "File I/O error: Cannot allocate memory (os error 12)");
      EXPECT_TRUE(l.state() == before) << "memory is not as it was before the call";
      EXPECT_FALSE(l.has_unsaved_changes());
      EXPECT_TRUE(testing::read_text(db) == file_before) << "the file changed";
      ASSERT_TRUE(l.save());
      EXPECT_TRUE(testing::read_text(db) == file_before) << "a later save wrote some of the change";
      ASSERT_TRUE(l.transfer(member1, "member3", 1));
      EXPECT_TRUE(Ledger::open(db, testing::test_options())->state() == l.state());
      ASSERT_FALSE(HasFailure());
    }
  }
}

}  // namespace
}  // namespace tolvex::ledger
