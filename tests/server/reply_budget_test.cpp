// The reply budget on one thread: texts the test makes and retires, readers
// whose progress it sets, and cuts it records. With no grace time and a pace
// of an hour, a reader that has been sent its whole reply keeps pace and one
// that has been sent a byte of a huge reply falls behind, whatever the clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

#include "server/reply_budget.hpp"

namespace tolvex::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;

struct BudgetFixture {
  explicit BudgetFixture(std::uint64_t capacity) : budget(std::make_shared<ReplyBudget>(capacity, 1h, 0s)) {}

  std::shared_ptr<ReplyBudget> budget;
  std::map<std::string, bool> cut;  // by reader name

  // A reader `name` of `text` that has been sent `sent` of `total` bytes.
  // `queued` of them still wait in its send queue.
  std::unique_ptr<ReplyBudget::Reader> reader(const std::shared_ptr<const HeldText>& text, const std::string& name,
                                              std::uint64_t sent, std::uint64_t total, std::uint64_t queued = 0) {
    cut[name] = false;
    auto r = budget->track(
        text, total, [this, name] { cut[name] = true; }, [queued] { return queued; });
    r->sent(sent);
    return r;
  }
};

TEST(ReplyBudget, ReadersOfOlderTextsThatFallBehindGiveWayTheNewestsNever) {
  BudgetFixture f(1 << 20);
  auto v1 = f.budget->newest(std::string(1000, 'a'));
  auto keeps_pace = f.reader(v1, "v1 keeps pace", kHuge, kHuge);
  auto behind = f.reader(v1, "v1 behind", 1, kHuge);
  // Written whole into its socket, but it has taken only a byte of it.
  auto queued = f.reader(v1, "v1 all queued", kHuge, kHuge, kHuge - 1);
  EXPECT_EQ(f.budget->in_use(), 0u);
  EXPECT_FALSE(f.cut["v1 behind"]);  // a reader of the newest text is never cut

  auto v2 = f.budget->newest(std::string(2000, 'b'));
  f.budget->retire(v1);
  EXPECT_EQ(f.budget->in_use(), 1000u);  // the older text holds room now
  EXPECT_TRUE(f.cut["v1 behind"]);
  EXPECT_TRUE(f.cut["v1 all queued"]);
  EXPECT_FALSE(f.cut["v1 keeps pace"]);
  auto v2_behind = f.reader(v2, "v2 behind", 1, kHuge);
  EXPECT_FALSE(f.cut["v2 behind"]);
  EXPECT_EQ(f.budget->readers_cut(), 2u);

  // The reader keeping pace stalls: the next sweep (a reader starting) cuts it.
  keeps_pace->sent(1);
  auto another = f.reader(v2, "v2 another", 0, 10);
  EXPECT_TRUE(f.cut["v1 keeps pace"]);
  EXPECT_FALSE(f.cut["v2 another"]);
  EXPECT_EQ(f.budget->readers_cut(), 3u);

  // The room goes with the older text's last reader; retiring twice charges once.
  f.budget->retire(v1);
  EXPECT_EQ(f.budget->in_use(), 1000u);
  keeps_pace.reset();
  behind.reset();
  queued.reset();
  EXPECT_EQ(f.budget->in_use(), 1000u);  // v1 itself still held here
  v1.reset();
  EXPECT_EQ(f.budget->in_use(), 0u);
}

TEST(ReplyBudget, PastTheCapacityTheSlowestTextsGiveWayWithAllTheirReaders) {
  BudgetFixture f(2500);
  struct Held {
    std::shared_ptr<const HeldText> text;
    std::vector<std::unique_ptr<ReplyBudget::Reader>> readers;
  };
  // Three older texts whose readers all keep pace, at paces far apart: the
  // pace of a text is that of its fastest reader.
  std::vector<Held> held(3);
  const std::uint64_t paces[] = {1'000'000, 10, 10'000};
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i].text = f.budget->newest(std::string(1000, static_cast<char>('a' + i)));
    const std::string name = "text " + std::to_string(i);
    held[i].readers.push_back(f.reader(held[i].text, name + " fast", paces[i], paces[i]));
    held[i].readers.push_back(f.reader(held[i].text, name + " slow", 1, 1));
  }
  f.budget->retire(held[0].text);
  f.budget->retire(held[1].text);
  EXPECT_EQ(f.budget->readers_cut(), 0u);  // within the capacity
  f.budget->retire(held[2].text);          // 3000 > 2500: the slowest text, 1, gives way whole
  EXPECT_TRUE(f.cut["text 1 fast"]);
  EXPECT_TRUE(f.cut["text 1 slow"]);
  EXPECT_EQ(f.budget->readers_cut(), 2u);
  // Its room is not free until its readers have let go of it.
  EXPECT_EQ(f.budget->in_use(), 3000u);
  held[1] = Held{};
  EXPECT_EQ(f.budget->in_use(), 2000u);
  EXPECT_EQ(f.budget->readers_cut(), 2u);
}

// Runs `ask` to its end on one thread; `meanwhile` after its first attempt.
template <class T>
T run_on_one_thread(const std::function<asio::awaitable<T>()>& ask, const std::function<void()>& meanwhile = {}) {
  asio::io_context io;
  T out{};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await ask(); }, asio::detached);
  io.run_one();  // the first attempt
  if (meanwhile) meanwhile();
  io.run();
  return out;
}

std::optional<ReplyBudget::Reservation> reserve(ReplyBudget& budget, std::uint64_t units,
                                                std::chrono::milliseconds wait,
                                                const std::function<void()>& meanwhile = {}) {
  return run_on_one_thread<std::optional<ReplyBudget::Reservation>>(
      [&] { return budget.reserve(units, ReplyBudget::Clock::now() + wait); }, meanwhile);
}

bool grow(ReplyBudget& budget, ReplyBudget::Reservation& room, std::uint64_t units, std::chrono::milliseconds wait) {
  return run_on_one_thread<bool>([&] { return budget.grow(room, units, ReplyBudget::Clock::now() + wait); });
}

// A text of `size` bytes made for one request, in room asked for with
// `estimate` and grown to its size.
std::shared_ptr<const HeldText> own_text(ReplyBudget& budget, std::uint64_t estimate, std::size_t size) {
  auto room = reserve(budget, estimate, 0ms);
  EXPECT_TRUE(room);
  if (!room) return nullptr;
  EXPECT_TRUE(grow(budget, *room, size, 0ms));
  return budget.fill(std::move(*room), std::string(size, 'o'));
}

TEST(ReplyBudget, RoomForOneRequestIsAskedBeforeTheTextIsWritten) {
  BudgetFixture f(2000);
  auto room = reserve(*f.budget, 1500, 0ms);
  ASSERT_TRUE(room);
  EXPECT_EQ(f.budget->in_use(), 1500u);
  EXPECT_FALSE(reserve(*f.budget, 1000, 50ms));  // no room came in time: nothing to build
  // The text is charged its own size in place of the estimate, and its slow
  // reader is cut only to make room.
  auto text = f.budget->fill(std::move(*room), std::string(1200, 't'));
  EXPECT_EQ(f.budget->in_use(), 1200u);
  auto slow = f.reader(text, "own", 1, kHuge);
  EXPECT_FALSE(f.cut["own"]);
  // Asking for more than is free cuts it; the room comes once it lets go.
  auto second = reserve(*f.budget, 1000, 10s, [&] {
    EXPECT_TRUE(f.cut["own"]);
    slow.reset();
    text.reset();
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(f.budget->in_use(), 1000u);
  second.reset();
  // A text larger than the whole budget asks for all of it, and gets it once free.
  auto whole = reserve(*f.budget, 10'000, 0ms);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->units(), 2000u);
  whole.reset();
  EXPECT_EQ(f.budget->in_use(), 0u);
}

// A text made for one request comes out larger than the room asked for it
// (the estimate was another request's): its room grows to its size before a
// byte of it is sent, or it is refused then; one larger than the whole budget
// takes all of it and is charged no more.
TEST(ReplyBudget, ARoomGrowsToItsTextOrTheTextIsRefusedBeforeItIsSent) {
  BudgetFixture f(2000);
  auto text = own_text(*f.budget, 100, 1500);
  EXPECT_EQ(f.budget->in_use(), 1500u);
  auto reader = f.reader(text, "1500", 0, 1600);

  // No room for the next one's text: refused with its estimate still held,
  // and the reader let in above, which has taken nothing yet, is not cut.
  auto second = reserve(*f.budget, 100, 0ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(grow(*f.budget, *second, 1000, 30ms));
  EXPECT_EQ(second->units(), 100u);
  EXPECT_EQ(f.budget->in_use(), 1600u);
  EXPECT_FALSE(f.cut["1500"]);
  second.reset();
  reader.reset();
  text.reset();
  EXPECT_EQ(f.budget->in_use(), 0u);

  // Larger than the whole budget: all of it, and its reader is let be.
  auto large = own_text(*f.budget, 100, 5000);
  EXPECT_EQ(f.budget->in_use(), 2000u);
  auto large_reader = f.reader(large, "5000", 1, 5100);
  auto newest = f.budget->newest(std::string(10, 'n'));
  auto another = f.reader(newest, "another", 0, 10);  // a sweep
  EXPECT_FALSE(f.cut["5000"]);
  EXPECT_EQ(f.budget->readers_cut(), 0u);
  large_reader.reset();
  large.reset();
  EXPECT_EQ(f.budget->in_use(), 0u);
}

// Past the capacity the slowest texts give way, but never one whose reader
// has taken nothing yet (it was just let in): its reply would end without a
// byte of it. Once it has taken something it is judged as the others.
TEST(ReplyBudget, NoReaderIsCutBeforeItHasTakenAByte) {
  BudgetFixture f(2000);
  auto own = own_text(*f.budget, 1500, 1500);
  auto just_in = f.reader(own, "just let in", 0, kHuge);
  auto older = f.budget->newest(std::string(1000, 'v'));
  auto keeps_pace = f.reader(older, "older keeps pace", 1, 1);
  f.budget->retire(older);  // 2500 charged: past the capacity
  EXPECT_FALSE(f.cut["just let in"]);
  EXPECT_TRUE(f.cut["older keeps pace"]);
  keeps_pace.reset();
  older.reset();
  EXPECT_EQ(f.budget->in_use(), 1500u);

  just_in->sent(1);
  EXPECT_FALSE(reserve(*f.budget, 1000, 0ms));  // room asked for that does not fit
  EXPECT_TRUE(f.cut["just let in"]);
}

}  // namespace
}  // namespace tolvex::server
