// The shared budget's order: who is given room, when, and what comes back.
// Mostly on one io_context run by the test thread, so every grant is seen in
// the order it was made.
#include "server/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = AsyncBudget::Clock;

// One step of a case, on leases named by letters. After each step the io
// context runs what is ready, and `granted` (when given) must list the asks
// granted so far, in the order they were granted.
struct Step {
  enum Op {
    open,     // takes the lease's ticket now
    hold,     // try_grow that must succeed (`units` taken at once)
    tryit,    // try_grow: `expect` says whether it takes the room
    ask,      // grow: waits for the room (forever, or `limit`), or gives way
    oneshot,  // acquire: a lease of its own, ticket taken now
    release,  // the lease gives all its units back
    wait,     // runs the io context until the lease's ask is decided; `expect`:
              // whether it took the room
  } op;
  char lease;
  std::uint64_t units = 0;
  bool expect = true;
  const char* granted = nullptr;
  Clock::duration limit = Clock::duration::max();
};

struct Case {
  const char* name;
  std::uint64_t capacity;
  std::vector<Step> steps;
  std::uint64_t in_use_after;  // at the end of the steps
  const char* gave_way = "";   // the asks that gave way, by name
};

class Harness {
 public:
  explicit Harness(std::uint64_t capacity) : budget_(std::make_shared<AsyncBudget>(capacity)) {}
  ~Harness() { release_all(); }

  void run(const Step& s) {
    AsyncBudget::Lease& lease = leases_[s.lease];
    switch (s.op) {
      case Step::open: lease = budget_->open(); break;
      case Step::hold: ASSERT_TRUE(budget_->try_grow(lease, s.units)) << s.lease; break;
      case Step::tryit: EXPECT_EQ(budget_->try_grow(lease, s.units), s.expect) << s.lease; break;
      case Step::ask: asio::co_spawn(io_, grow(s.lease, s.units, s.limit), asio::detached); break;
      case Step::oneshot: asio::co_spawn(io_, acquire(s.lease, s.units, s.limit), asio::detached); break;
      case Step::release: lease.reset(); break;
      case Step::wait: {
        const auto give_up = Clock::now() + 30s;
        while (!decided_.contains(s.lease) && Clock::now() < give_up) io_.run_one_for(1s);
        ASSERT_TRUE(decided_.contains(s.lease)) << s.lease;
        break;
      }
    }
    io_.poll();
    if (s.op == Step::wait) {
      EXPECT_EQ(decided_[s.lease], s.expect) << s.lease;
    }
  }

  std::string granted() const { return granted_; }
  // The asks that gave way, by name (they wake in no set order).
  std::string gave_way() const {
    std::string out;
    for (char name : gave_way_) {
      if (!out.empty()) out += ' ';
      out += name;
    }
    return out;
  }
  AsyncBudget& budget() { return *budget_; }
  // Gives everything back, also what asks still waiting are then given (a
  // lease is left alone while its own ask waits).
  void release_all() {
    for (int round = 0; round < 100 && (budget_->in_use() > 0 || budget_->waiting() > 0); ++round) {
      for (auto& [name, lease] : leases_) {
        if (!asking_.contains(name)) lease.reset();
      }
      io_.poll();
    }
  }

 private:
  asio::awaitable<void> grow(char name, std::uint64_t units, Clock::duration limit) {
    asking_.insert(name);
    const auto growth = co_await budget_->grow(leases_[name], units, limit);
    if (growth == AsyncBudget::Growth::gave_way) {
      EXPECT_EQ(leases_[name].units(), 0u) << name << " gave way but still holds room";
      gave_way_.insert(name);
    }
    record(name, growth == AsyncBudget::Growth::taken);
  }
  asio::awaitable<void> acquire(char name, std::uint64_t units, Clock::duration limit) {
    auto lease = co_await budget_->acquire(units, limit);
    if (lease) leases_[name] = std::move(*lease);
    record(name, lease.has_value());
  }
  void record(char name, bool taken) {
    asking_.erase(name);
    decided_[name] = taken;
    if (!taken) return;
    if (!granted_.empty()) granted_ += ' ';
    granted_ += name;
  }

  asio::io_context io_;
  // Keeps poll() and run_one_for() working when nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<AsyncBudget> budget_;
  std::map<char, AsyncBudget::Lease> leases_;
  std::map<char, bool> decided_;
  std::set<char> asking_;
  std::string granted_;
  std::set<char> gave_way_;
};

TEST(AsyncBudgetTest, RoomGoesToTheOldestFirst) {
  using S = Step;
  const Case cases[] = {
      {"one-shot asks are served in the order they came; none passes a head that does not fit",
       10,
       {{S::hold, 'x', 1},
        {S::hold, 'y', 4},
        {S::hold, 'z', 5},
        {S::oneshot, 'a', 5, true, ""},
        {S::oneshot, 'b', 1, true, ""},
        {S::release, 'x', 0, true, ""},
        {S::release, 'y', 0, true, "a"},
        {S::release, 'z', 0, true, "a b"}},
       6},
      {"a newcomer does not take free room ahead of a waiter, an older lease does",
       10,
       {{S::open, 'o'},
        {S::hold, 'x', 6},
        {S::ask, 'a', 5, true, ""},
        {S::tryit, 'n', 1, false, ""},
        {S::tryit, 'o', 1, true, ""},
        {S::release, 'x', 0, true, "a"}},
       6},
      {"a lease keeps its place across its steps: it is served before younger waiters",
       10,
       {{S::open, 'o'},
        {S::hold, 'o', 1},
        {S::hold, 'x', 3},
        {S::hold, 'y', 6},
        {S::ask, 'a', 2, true, ""},
        {S::ask, 'o', 2, true, ""},
        {S::release, 'x', 0, true, "o"},
        {S::release, 'y', 0, true, "o a"}},
       5},
      {"one release serves every head that fits, in order, and stops at the first that does not",
       10,
       {{S::hold, 'x', 10},
        {S::ask, 'a', 3},
        {S::ask, 'b', 4},
        {S::ask, 'c', 5},
        {S::ask, 'd', 1},
        {S::release, 'x', 0, true, "a b"}},
       7},
      {"a head whose limit passes leaves the queue, and the ones after it are served",
       10,
       {{S::hold, 'x', 8}, {S::ask, 'a', 5, true, "", 20ms}, {S::ask, 'b', 2, true, ""}, {S::wait, 'a', 0, false, "b"}},
       10},
      {"what a timed-out waiter asked is not taken from anyone",
       10,
       {{S::hold, 'x', 10},
        {S::oneshot, 'a', 4, true, "", 20ms},
        {S::wait, 'a', 0, false, ""},
        {S::release, 'x'},
        {S::tryit, 'n', 10, true, ""}},
       10},
      {"asks beyond the whole capacity fail at once, and do not block the queue",
       10,
       {{S::hold, 'x', 9}, {S::ask, 'a', 11}, {S::wait, 'a', 0, false, ""}, {S::tryit, 'n', 1, true, ""}},
       10},
      // Giving way: leases that hold room and wait for more.
      {"the youngest waiting holders give way, youngest first, once together they make the head fit",
       12,
       {{S::hold, 'a', 3},
        {S::hold, 'b', 3},
        {S::hold, 'c', 3},
        {S::hold, 'd', 3},
        {S::ask, 'a', 5, true, ""},
        {S::ask, 'b', 1, true, ""},  // its 3 would not make the 5 fit: it keeps them and waits
        {S::tryit, 'n', 1, false, ""},
        {S::ask, 'c', 1, true, "a"}},  // with c's 3 they would: c and b give way, d keeps its room
       11,
       "b c"},
      {"a holder that is not waiting keeps its room, also when it is the youngest",
       10,
       {{S::hold, 'a', 2},
        {S::hold, 'b', 4},
        {S::hold, 'c', 4},
        {S::ask, 'b', 1, true, ""},
        {S::ask, 'a', 1, true, "a"}},  // b gives way, c (between reads) keeps its 4
       7,
       "b"},
      {"room that frees adds to what waiting holders give, and only what the head lacks is taken",
       10,
       {{S::hold, 'a', 2},
        {S::hold, 'b', 4},
        {S::hold, 'c', 2},
        {S::hold, 'd', 2},
        {S::ask, 'a', 5, true, ""},
        {S::ask, 'c', 1, true, ""},
        {S::ask, 'd', 1, true, ""},          // c and d hold 4: not enough
        {S::release, 'b', 0, true, "a c"}},  // 4 free: d's 2 are enough; c keeps its room, and is served next
       10,
       "d"},
      {"one-shot asks hold nothing and never give way; they keep their place behind the head",
       10,
       {{S::hold, 'a', 5},
        {S::hold, 'b', 5},
        {S::ask, 'a', 1, true, ""},
        {S::oneshot, 'n', 2, true, ""},  // the youngest, but it holds nothing
        {S::ask, 'b', 1, true, "a n"}},
       8,
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.capacity);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      h.run(c.steps[i]);
      if (c.steps[i].granted) {
        EXPECT_EQ(h.granted(), c.steps[i].granted);
      }
    }
    EXPECT_EQ(h.budget().in_use(), c.in_use_after);
    EXPECT_EQ(h.gave_way(), c.gave_way);
    h.release_all();
    EXPECT_EQ(h.budget().in_use(), 0u);
    EXPECT_EQ(h.budget().waiting(), 0u);
  }
}

TEST(AsyncBudgetTest, ZeroUnitsAndZeroLimits) {
  asio::io_context io;
  auto budget = std::make_shared<AsyncBudget>(4);
  auto full = budget->try_acquire(4);
  ASSERT_TRUE(full);
  AsyncBudget::Lease lease;
  EXPECT_TRUE(budget->try_grow(lease, 0));
  std::optional<AsyncBudget::Growth> no_wait;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { no_wait = co_await budget->grow(lease, 1, Clock::duration::zero()); },
      asio::detached);
  io.run();
  EXPECT_EQ(no_wait, AsyncBudget::Growth::no_room);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->in_use(), 4u);
}

// A waiting task destroyed with its event loop (as at shutdown) leaves the
// queue; room already handed to it goes back and on to the next waiter.
TEST(AsyncBudgetTest, AWaiterDestroyedWithItsLoopGivesItsPlaceAndRoomBack) {
  for (const bool granted_first : {false, true}) {
    SCOPED_TRACE(granted_first ? "granted, never resumed" : "still queued");
    asio::io_context io;
    auto budget = std::make_shared<AsyncBudget>(10);
    auto held = budget->try_acquire(10);
    ASSERT_TRUE(held);
    std::optional<AsyncBudget::Lease> next;
    {
      auto doomed_loop = std::make_unique<asio::io_context>();
      asio::co_spawn(
          *doomed_loop, [&]() -> asio::awaitable<void> { (void)co_await budget->acquire(6, Clock::duration::max()); },
          asio::detached);
      doomed_loop->poll();  // it waits now, first in the queue
      ASSERT_EQ(budget->waiting(), 1u);
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { next = co_await budget->acquire(5, Clock::duration::max()); },
          asio::detached);
      io.poll();
      ASSERT_EQ(budget->waiting(), 2u);
      if (granted_first) {
        held.reset();  // 6 handed to the doomed waiter; 4 left do not serve the 5 behind it
        io.poll();
        EXPECT_EQ(budget->in_use(), 6u);
        EXPECT_FALSE(next);
      }
    }  // the loop goes, with the waiting task's frame
    if (!granted_first) held.reset();
    io.poll();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(budget->in_use(), 5u);
    EXPECT_EQ(budget->waiting(), 0u);
  }
}

// Tasks on a pool of threads (no strand) take and give back room many times
// over, most of them having to wait: every wait ends, none is lost.
TEST(AsyncBudgetTest, WaitsOnAThreadPoolLoseNoWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 32;
  constexpr int kRounds = 300;
  asio::io_context io(kThreads);
  auto budget = std::make_shared<AsyncBudget>(5);
  std::atomic<int> finished{0};
  std::atomic<int> grants{0};
  std::promise<void> all_done;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&, t]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto lease = co_await budget->acquire(1 + (t + r) % 3, Clock::duration::max());
            if (lease) ++grants;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          if (++finished == kTasks) all_done.set_value();
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  const bool done = all_done.get_future().wait_for(120s) == std::future_status::ready;
  if (!done) io.stop();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(done) << "a waiter was never woken; " << finished << " of " << kTasks << " tasks finished";
  EXPECT_EQ(grants, kTasks * kRounds);
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// Leases that grow in steps on a pool of threads, pausing between steps (so
// they hold room without waiting), in a budget too small for all of them:
// asks give way and are made again with a new ticket until every one has
// taken all it wanted; none waits for good and no room is lost.
TEST(AsyncBudgetTest, StepsThatGiveWayOnAThreadPoolAllComplete) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 16;
  constexpr int kRounds = 100;
  asio::io_context io(kThreads);
  auto budget = std::make_shared<AsyncBudget>(8);
  std::atomic<int> finished{0};
  std::atomic<int> completed{0};
  std::atomic<int> gave_way{0};
  std::promise<void> all_done;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&, t]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            for (bool whole = false; !whole;) {
              AsyncBudget::Lease lease = budget->open();
              whole = true;
              for (int step = 0; step < 3 && whole; ++step) {  // at most 6 of the 8 units
                const auto growth = co_await budget->grow(lease, 1 + (t + r + step) % 2, Clock::duration::max());
                if (growth == AsyncBudget::Growth::gave_way) {
                  if (lease.units() != 0) ADD_FAILURE() << "a lease that gave way still holds room";
                  ++gave_way;
                }
                whole = growth == AsyncBudget::Growth::taken;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              }
            }
            ++completed;
          }
          if (++finished == kTasks) all_done.set_value();
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  const bool done = all_done.get_future().wait_for(120s) == std::future_status::ready;
  if (!done) io.stop();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(done) << "an ask waited for good; " << finished << " of " << kTasks << " tasks finished";
  EXPECT_EQ(completed, kTasks * kRounds);
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
  RecordProperty("gave_way", gave_way.load());
}

}  // namespace
}  // namespace tolvex::server
