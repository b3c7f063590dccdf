// The reply budget on one thread: texts the test makes and retires, readers
// whose progress it sets, and cuts it records. With no grace time and a pace
// of an hour, a reader that has been sent its whole reply keeps pace and one
// that has been sent a byte of a huge reply falls behind, whatever the clock.
#include "server/reply_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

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
  std::unique_ptr<ReplyBudget::Reader> reader(const std::shared_ptr<const HeldText>& text, const std::string& name,
                                              std::uint64_t sent, std::uint64_t total) {
    cut[name] = false;
    auto r = budget->track(text, total, [this, name] { cut[name] = true; });
    r->sent(sent);
    return r;
  }
};

TEST(ReplyBudget, ReadersOfOlderTextsThatFallBehindGiveWayTheNewestsNever) {
  BudgetFixture f(1 << 20);
  auto v1 = f.budget->newest(std::string(1000, 'a'));
  auto keeps_pace = f.reader(v1, "v1 keeps pace", kHuge, kHuge);
  auto behind = f.reader(v1, "v1 behind", 1, kHuge);
  EXPECT_EQ(f.budget->in_use(), 0u);
  EXPECT_FALSE(f.cut["v1 behind"]);  // a reader of the newest text is never cut

  auto v2 = f.budget->newest(std::string(2000, 'b'));
  f.budget->retire(v1);
  EXPECT_EQ(f.budget->in_use(), 1000u);  // the older text holds room now
  EXPECT_TRUE(f.cut["v1 behind"]);
  EXPECT_FALSE(f.cut["v1 keeps pace"]);
  auto v2_behind = f.reader(v2, "v2 behind", 1, kHuge);
  EXPECT_FALSE(f.cut["v2 behind"]);
  EXPECT_EQ(f.budget->readers_cut(), 1u);

  // The reader keeping pace stalls: the next sweep (a reader starting) cuts it.
  keeps_pace->sent(1);
  auto another = f.reader(v2, "v2 another", 0, 10);
  EXPECT_TRUE(f.cut["v1 keeps pace"]);
  EXPECT_FALSE(f.cut["v2 another"]);
  EXPECT_EQ(f.budget->readers_cut(), 2u);

  // The room goes with the older text's last reader; retiring twice charges once.
  f.budget->retire(v1);
  EXPECT_EQ(f.budget->in_use(), 1000u);
  keeps_pace.reset();
  behind.reset();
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

// Runs reserve() to its end on one thread.
std::optional<ReplyBudget::Reservation> reserve(ReplyBudget& budget, std::uint64_t units,
                                                std::chrono::milliseconds wait,
                                                const std::function<void()>& meanwhile = {}) {
  asio::io_context io;
  std::optional<ReplyBudget::Reservation> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await budget.reserve(units, ReplyBudget::Clock::now() + wait);
      },
      asio::detached);
  io.run_one();  // the first attempt
  if (meanwhile) meanwhile();
  io.run();
  return out;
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

}  // namespace
}  // namespace tolvex::server
