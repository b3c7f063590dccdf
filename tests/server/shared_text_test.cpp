// Shared reply texts on one thread, stepped by hand: a "table" whose version
// the test bumps, builds that count themselves, a reply budget the test sizes,
// and fetches that end when the test lets them.
#include "server/shared_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

namespace tolvex::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct TableFixture {
  asio::io_context io;
  VersionedText texts;
  std::uint64_t version = 1;
  std::size_t text_bytes = 1000;
  int builds = 0;
  std::vector<const char*> handed;  // the memory of the buffer each build was given
  std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>(10'000, 6s);

  static char letter(std::uint64_t version) { return static_cast<char>('a' + version % 26); }
  VersionedText::Built build(std::string buffer) {
    ++builds;
    handed.push_back(buffer.data());
    VersionedText::Built b;
    b.version = version;
    b.text = std::move(buffer);
    b.text.assign(text_bytes, letter(version));
    b.extra = json::Value(static_cast<std::uint64_t>(version));
    return b;
  }
  // What a reader calling now gets.
  std::shared_ptr<const VersionedText::Entry> get() {
    std::shared_ptr<const VersionedText::Entry> out;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto got = co_await texts.get(
              version, [&] { return version; }, [&](std::string buffer) { return build(std::move(buffer)); }, *budget);
          EXPECT_TRUE(got);
          if (got) out = *got;
          done = true;
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    return out;
  }
};

TEST(VersionedText, ReadersOfOneVersionShareOneTextKeptWhileItsVersionHolds) {
  TableFixture f;
  auto first = f.get();
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.get()->text, first->text);
  EXPECT_EQ(f.builds, 1);
  EXPECT_EQ(f.budget->in_use(), 0u);  // the newest text is charged nothing
  first.reset();
  EXPECT_EQ(f.get()->text->bytes(), std::string(f.text_bytes, 'b'));  // kept for the next reader
  EXPECT_EQ(f.builds, 1);

  first = f.get();
  ++f.version;  // the table changed: the next reader gets a text holding the change
  auto second = f.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, 2u);
  EXPECT_EQ(second->extra.as_uint(), 2u);
  EXPECT_EQ(f.builds, 2);
  EXPECT_NE(second->text, first->text);
  EXPECT_EQ(f.budget->in_use(), f.text_bytes);  // the older one, still being sent, holds room now
  first.reset();
  EXPECT_EQ(f.budget->in_use(), 0u);
  second.reset();
  EXPECT_TRUE(f.get());
  EXPECT_EQ(f.builds, 2);
}

// A new text is written into the memory of an older text of the table once
// no one holds that text (so a new version costs no fresh memory), never into
// one a reader still holds; its bytes are its own, whether it is shorter or
// longer than the text whose memory it reuses.
TEST(VersionedText, ATextIsWrittenIntoTheMemoryOfAnOlderTextNoOneHolds) {
  TableFixture f;
  auto memory = [](const std::shared_ptr<const VersionedText::Entry>& e) { return e->text->bytes().data(); };
  auto expect_text = [&](const std::shared_ptr<const VersionedText::Entry>& e, std::uint64_t version) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->version, version);
    EXPECT_EQ(e->text->bytes(), std::string(f.text_bytes, TableFixture::letter(version)));
  };

  auto slow = f.get();  // version 1, read slowly throughout
  const char* slow_memory = memory(slow);
  const std::string slow_bytes(slow->text->bytes());
  ++f.version;
  auto second = f.get();  // version 1 retires, still read
  const char* second_memory = memory(second);
  second.reset();  // still the newest: kept by the table
  f.text_bytes = 600;
  ++f.version;
  auto third = f.get();  // version 2 retires with no reader left: its memory is spare
  expect_text(third, 3);
  f.text_bytes = 1500;
  ++f.version;
  auto fourth = f.get();
  expect_text(fourth, 4);
  EXPECT_EQ(f.handed.back(), second_memory);
  EXPECT_EQ(memory(fourth), second_memory);

  // The slow reader's text was never handed to a later build nor changed.
  for (std::size_t i = 1; i < f.handed.size(); ++i) EXPECT_NE(f.handed[i], slow_memory);
  EXPECT_EQ(slow->text->bytes(), slow_bytes);
  EXPECT_EQ(memory(slow), slow_memory);

  // Once it lets go, its memory takes the next version.
  slow.reset();
  f.text_bytes = 10;
  ++f.version;
  auto fifth = f.get();
  expect_text(fifth, 5);
  EXPECT_EQ(memory(fifth), slow_memory);
  EXPECT_EQ(f.builds, 5);
}

// The newest text is made whatever older texts hold, however large it is:
// the budget bounds only the older ones.
TEST(VersionedText, TheNewestTextIsMadeWhateverTheBudgetHolds) {
  TableFixture f;
  f.budget = std::make_shared<ReplyBudget>(f.text_bytes / 2, 6s);
  std::vector<std::shared_ptr<const VersionedText::Entry>> held;
  for (int i = 0; i < 4; ++i, ++f.version) {
    auto entry = f.get();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->version, f.version);
    EXPECT_EQ(entry->text->size(), f.text_bytes);
    held.push_back(entry);
  }
  EXPECT_EQ(f.builds, 4);
  // Three older texts are held by readers (none of them sending yet, so no
  // reader was there to cut).
  EXPECT_EQ(f.budget->in_use(), 3 * f.text_bytes);
  held.clear();
  EXPECT_EQ(f.budget->in_use(), 0u);
}

TEST(VersionedText, AnExpiredTextIsBuiltAgain) {
  common::UtcTime now = common::from_unix_seconds(1'800'000'000);
  common::set_clock_for_tests([&] { return now; });
  struct RestoreClock {
    ~RestoreClock() { common::set_clock_for_tests({}); }
  } restore;
  TableFixture f;
  asio::io_context& io = f.io;
  VersionedText texts;
  int builds = 0;
  auto get = [&] {
    std::shared_ptr<const VersionedText::Entry> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto got = co_await texts.get(
              1, [] { return std::uint64_t{1}; },
              [&](std::string) {
                ++builds;
                VersionedText::Built b;
                b.version = 1;
                b.expires = now + 10s;  // a peer in it ages out then
                b.text = "peers";
                return b;
              },
              *f.budget);
          if (got) out = *got;
        },
        asio::detached);
    io.restart();
    io.run();
    return out;
  };
  auto first = get();  // held by a reader meanwhile
  ASSERT_TRUE(first);
  now += 9s;
  EXPECT_EQ(get()->text, first->text);
  EXPECT_EQ(builds, 1);
  now += 1s;
  auto second = get();
  ASSERT_TRUE(second);
  EXPECT_NE(second->text, first->text);
  EXPECT_EQ(builds, 2);
}

// Fetches block until the test lets one end; each answer names its fetch.
struct FetchFixture {
  asio::io_context io;
  FetchedText fetched;
  std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>(10'000, 6s);
  // How a fetch ends: with an answer, with none, or by throwing (no memory).
  enum class End { Answer, Nothing, Throw };
  asio::experimental::channel<void(boost::system::error_code, End)> let_end{io, 16};
  int started = 0;

  struct Caller {
    std::shared_ptr<const HeldText> answer;
    bool failed = false;
    bool done = false;
  };
  void call(Caller& c) {
    asio::co_spawn(
        io,
        [this, &c]() -> asio::awaitable<void> {
          auto got = co_await fetched.run(
              [this]() -> asio::awaitable<std::shared_ptr<const HeldText>> {
                const int n = ++started;
                const End end = co_await let_end.async_receive(asio::use_awaitable);
                if (end == End::Throw) throw std::bad_alloc();
                co_return end == End::Answer ? budget->newest("fetch " + std::to_string(n)) : nullptr;
              },
              *budget);
          c.failed = !got;
          if (got) c.answer = *got;
          c.done = true;
        },
        asio::detached);
    poll();
  }
  void end_fetch(End end) {
    ASSERT_TRUE(let_end.try_send(boost::system::error_code{}, end));
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
};

TEST(FetchedText, CallersDuringAFetchShareTheNextOne) {
  FetchFixture f;
  FetchFixture::Caller first, during[5], late;
  f.call(first);
  for (auto& c : during) f.call(c);
  EXPECT_EQ(f.started, 1);
  EXPECT_EQ(f.fetched.callers(), 6u);
  // The first fetch may have started before their calls: it serves only the first.
  f.end_fetch(FetchFixture::End::Answer);
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.answer->bytes(), "fetch 1");
  EXPECT_EQ(f.budget->in_use(), 0u);  // the newest answer is charged nothing
  EXPECT_EQ(f.started, 2);
  for (auto& c : during) EXPECT_FALSE(c.done);
  f.call(late);  // comes during the second fetch: waits for a third
  f.end_fetch(FetchFixture::End::Answer);
  for (auto& c : during) {
    ASSERT_TRUE(c.done);
    EXPECT_EQ(c.answer, during[0].answer);  // one text, shared
    EXPECT_EQ(c.answer->bytes(), "fetch 2");
  }
  EXPECT_EQ(during[0].answer.use_count(), 5);  // its callers alone hold it
  // The first answer, still held, is an older text now.
  EXPECT_EQ(f.budget->in_use(), first.answer->size());
  first.answer.reset();
  EXPECT_EQ(f.budget->in_use(), 0u);
  EXPECT_FALSE(late.done);
  f.end_fetch(FetchFixture::End::Nothing);  // a fetch that gave nothing gives its callers nothing
  ASSERT_TRUE(late.done);
  EXPECT_FALSE(late.answer);
  EXPECT_EQ(f.fetched.runs(), 3u);
  EXPECT_EQ(f.fetched.callers(), 0u);
}

// Callers keep coming during every fetch: each is answered by the fetch after
// its call, never left behind by the ones who came later.
TEST(FetchedText, UnderEndlessCallersEachGetsTheFetchAfterItsCall) {
  FetchFixture f;
  constexpr int kRounds = 12;
  FetchFixture::Caller first;
  std::vector<std::array<FetchFixture::Caller, 3>> during(kRounds);  // those calling during fetch k + 1
  f.call(first);
  for (int k = 0; k < kRounds; ++k) {
    for (auto& c : during[k]) f.call(c);
    f.end_fetch(FetchFixture::End::Answer);
    EXPECT_EQ(f.started, k + 2);  // the next fetch began at once, for those waiting
    if (k == 0) {
      EXPECT_EQ(first.answer->bytes(), "fetch 1");
    }
    if (k > 0) {
      for (auto& c : during[k - 1]) {
        ASSERT_TRUE(c.done) << k;
        EXPECT_EQ(c.answer->bytes(), "fetch " + std::to_string(k + 1));
      }
    }
    for (auto& c : during[k]) EXPECT_FALSE(c.done) << k;
  }
  f.end_fetch(FetchFixture::End::Answer);
  for (auto& c : during[kRounds - 1]) {
    ASSERT_TRUE(c.done);
    EXPECT_EQ(c.answer->bytes(), "fetch " + std::to_string(kRounds + 1));
  }
  EXPECT_EQ(f.fetched.runs(), static_cast<std::uint64_t>(kRounds + 1));
  EXPECT_EQ(f.fetched.callers(), 0u);
}

// A fetch that throws (no memory for its answer) fails every caller it
// serves, the one whose job it was too: each gets the failure, none a null
// answer, and the next fetch serves its callers as before.
TEST(FetchedText, EveryCallerOfAFetchThatThrewGetsTheFailure) {
  FetchFixture f;
  FetchFixture::Caller first, during[5], late;
  f.call(first);
  for (auto& c : during) f.call(c);
  f.end_fetch(FetchFixture::End::Throw);  // the first fetch, for the first caller
  ASSERT_TRUE(first.done);
  EXPECT_TRUE(first.failed);
  f.call(late);                           // waits for the third
  f.end_fetch(FetchFixture::End::Throw);  // the second, for the five who came during the first
  for (auto& c : during) {
    ASSERT_TRUE(c.done);
    EXPECT_TRUE(c.failed);
    EXPECT_FALSE(c.answer);
  }
  EXPECT_FALSE(late.done);
  f.end_fetch(FetchFixture::End::Answer);
  ASSERT_TRUE(late.done);
  EXPECT_FALSE(late.failed);
  EXPECT_EQ(late.answer->bytes(), "fetch 3");
  EXPECT_EQ(f.fetched.runs(), 3u);
  EXPECT_EQ(f.fetched.callers(), 0u);
}

// A build that throws fails its caller and gives nothing to keep: the next
// reader builds again and is served.
TEST(VersionedText, ABuildThatThrowsFailsItsCallerAndTheNextBuilds) {
  TableFixture f;
  bool refuse = true;
  auto get = [&] {
    RunResult<std::shared_ptr<const VersionedText::Entry>> out{std::unexpect};
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          out = co_await f.texts.get(
              f.version, [&] { return f.version; },
              [&](std::string buffer) {
                if (refuse) throw std::bad_alloc();
                return f.build(std::move(buffer));
              },
              *f.budget);
        },
        asio::detached);
    f.io.restart();
    f.io.run();
    return out;
  };
  EXPECT_FALSE(get());
  refuse = false;
  auto served = get();
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)->text->bytes(), std::string(f.text_bytes, 'b'));
  EXPECT_EQ(f.builds, 1);
}

}  // namespace
}  // namespace tolvex::server
