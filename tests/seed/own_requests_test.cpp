// Telling a node's own requests by their ids, and what the node learns from
// them: only what its own exchanges show, never what an id alone says.
#include "seed/own_requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/refusing_heap_operators.hpp"

namespace tolvex::seed {
namespace {

using Outcome = OwnRequests::Outcome;
constexpr std::string_view kHost = "seed.example";

TEST(OwnRequests, AnExchangeCameBackOnlyWhenItsIdArrivedAndItEndedWithoutAByte) {
  struct Case {
    const char* name;
    bool id_arrived;  // a request with its id reached the server while it was open
    Outcome outcome;
    bool came_back;
  } cases[] = {
      {"its request reset by this node's server", true, Outcome::Cut, true},
      {"answered all the same: the id was repeated by someone else", true, Outcome::Answered, false},
      {"ran out of time: the seed may be slow", true, Outcome::TimedOut, false},
      {"never sent", true, Outcome::NotSent, false},
      {"cut by the seed, nothing arrived here", false, Outcome::Cut, false},
      {"answered", false, Outcome::Answered, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRequests own;
    EXPECT_FALSE(own.tracking());
    auto ticket = own.open(kHost, 4040);
    auto other = own.open(kHost, 40083);
    ASSERT_TRUE(ticket && other);
    EXPECT_TRUE(own.tracking());
    EXPECT_EQ(ticket->id().size(), 32u);
    EXPECT_NE(ticket->id(), other->id());
    EXPECT_FALSE(own.drops("0123456789abcdef0123456789abcdef"));
    if (c.id_arrived) {
      EXPECT_TRUE(own.drops(ticket->id()));
    }
    EXPECT_FALSE(own.led_back(kHost, 4040));  // an id alone shows nothing

    EXPECT_EQ(ticket->finish(c.outcome), c.came_back);
    EXPECT_EQ(own.led_back(kHost, 4040), c.came_back);
    // Each port and each name is found out on its own.
    EXPECT_FALSE(own.led_back(kHost, 40083));
    EXPECT_FALSE(own.led_back("jobs.example", 4040));
    const std::uint16_t both[] = {4040, 40083};
    EXPECT_FALSE(own.led_back_on_all(kHost, both));
    EXPECT_FALSE(other->finish(Outcome::Answered));
    // While it leads back, nothing is sent there.
    EXPECT_EQ(own.open(kHost, 4040).has_value(), !c.came_back);
  }
}

// An answer from a port shows that an id that came back meanwhile was not
// that port's own request: someone repeated it.
TEST(OwnRequests, AnAnswerFromThePortOutweighsAnIdThatCameBack) {
  struct Case {
    const char* name;
    bool answered_before_it_opened;
    bool came_back;
  } cases[] = {
      {"another exchange answered while it was open", false, false},
      {"another exchange answered before it opened", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRequests own;
    std::optional<OwnRequests::Ticket> first;
    if (!c.answered_before_it_opened) first.emplace(*own.open(kHost, 4040));
    auto answered = own.open(kHost, 4040);
    ASSERT_TRUE(answered);
    if (c.answered_before_it_opened) {
      EXPECT_FALSE(answered->finish(Outcome::Answered));
      first.emplace(*own.open(kHost, 4040));
    }
    EXPECT_TRUE(own.drops(first->id()));
    if (!c.answered_before_it_opened) {
      EXPECT_FALSE(answered->finish(Outcome::Answered));
    }
    EXPECT_EQ(first->finish(Outcome::Cut), c.came_back);
    EXPECT_EQ(own.led_back(kHost, 4040), c.came_back);
  }

  // And an answer clears a mark.
  OwnRequests own(std::chrono::seconds(0));
  auto back = own.open(kHost, 4040);
  ASSERT_TRUE(back);
  own.drops(back->id());
  EXPECT_TRUE(back->finish(Outcome::Cut));
  auto check = own.open(kHost, 4040);  // due at once
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->finish(Outcome::Answered));
  EXPECT_FALSE(own.led_back(kHost, 4040));
}

// Every copy of a request of this node is dropped while its id is known, so
// that the request is handled once, by its sender; a late one marks nothing.
TEST(OwnRequests, AnIdIsDroppedWhileKnownAndItsLateCopiesMarkNothing) {
  struct Case {
    const char* name;
    std::optional<Outcome> outcome;  // nothing: the ticket is dropped unfinished
    bool known_later;
  } cases[] = {
      {"answered", Outcome::Answered, false},
      {"never sent", Outcome::NotSent, false},
      {"timed out", Outcome::TimedOut, true},
      {"cut", Outcome::Cut, true},
      {"dropped unfinished", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRequests own;
    std::string id;
    {
      auto ticket = own.open(kHost, 4040);
      ASSERT_TRUE(ticket);
      id = std::string(ticket->id());
      if (c.outcome) {
        EXPECT_FALSE(ticket->finish(*c.outcome));
      }
    }
    EXPECT_EQ(own.tracking(), c.known_later);
    EXPECT_EQ(own.awaiting(), c.known_later);
    EXPECT_EQ(own.drops(id), c.known_later);
    EXPECT_FALSE(own.awaiting());
    EXPECT_EQ(own.drops(id), c.known_later);  // and again
    EXPECT_FALSE(own.led_back(kHost, 4040));
  }
}

TEST(OwnRequests, UnansweredIdsAreKeptUpToTheirBound) {
  OwnRequests own;
  std::string first, second;
  for (std::size_t i = 0; i <= OwnRequests::kMaxUnanswered; ++i) {
    auto ticket = own.open(kHost, 4040);
    ASSERT_TRUE(ticket);
    if (i == 0) first = std::string(ticket->id());
    if (i == 1) second = std::string(ticket->id());
    ticket->finish(Outcome::TimedOut);
  }
  EXPECT_FALSE(own.drops(first));  // the oldest went first
  EXPECT_TRUE(own.drops(second));
}

// A mark is not for good: once due, one exchange goes out (the others still
// end at once), and what becomes of it renews or clears the mark.
TEST(OwnRequests, APortThatLedBackIsAskedAgainOnceItsMarkIsDue) {
  struct Case {
    const char* name;
    bool id_arrives;
    Outcome outcome;
    bool still_led_back;
  } cases[] = {
      {"it came back again", true, Outcome::Cut, true},
      {"a seed answered there", false, Outcome::Answered, false},
      {"nothing listens there now", false, Outcome::NotSent, false},
      {"it ran out of time", false, Outcome::TimedOut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRequests own(std::chrono::seconds(0));
    auto back = own.open(kHost, 4040);
    ASSERT_TRUE(back);
    own.drops(back->id());
    ASSERT_TRUE(back->finish(Outcome::Cut));

    auto check = own.open(kHost, 4040);
    ASSERT_TRUE(check);
    EXPECT_TRUE(own.led_back(kHost, 4040));  // while the check is out
    EXPECT_FALSE(own.open(kHost, 4040));
    if (c.id_arrives) own.drops(check->id());
    EXPECT_EQ(check->finish(c.outcome), c.still_led_back);
    EXPECT_EQ(own.led_back(kHost, 4040), false);  // due again at once here
    EXPECT_TRUE(own.open(kHost, 4040));
  }

  // Not due: nothing goes out.
  OwnRequests own;
  auto back = own.open(kHost, 4040);
  own.drops(back->id());
  ASSERT_TRUE(back->finish(Outcome::Cut));
  EXPECT_TRUE(own.led_back(kHost, 4040));
  EXPECT_FALSE(own.open(kHost, 4040));
}

// An exchange that ends, however it ends, and a ticket dropped while an
// exception unwinds, take no memory: there may be none.
TEST(OwnRequests, EndingAnExchangeTakesNoMemory) {
  OwnRequests own(std::chrono::seconds(0));
  std::vector<OwnRequests::Ticket> tickets;
  for (int i = 0; i < 8; ++i) tickets.push_back(std::move(*own.open(kHost, static_cast<std::uint16_t>(4040 + i % 2))));
  const std::string back(tickets[0].id());
  std::vector<bool> came_back;
  came_back.reserve(tickets.size());
  {
    testing::RefuseLargeBlocks refuse_all(0);
    EXPECT_TRUE(own.drops(back));
    came_back.push_back(tickets[0].finish(Outcome::Cut));
    came_back.push_back(tickets[1].finish(Outcome::Answered));
    came_back.push_back(tickets[2].finish(Outcome::NotSent));
    came_back.push_back(tickets[3].finish(Outcome::TimedOut));
    tickets.clear();  // the rest dropped unfinished
    (void)own.led_back(kHost, 4040);
  }
  EXPECT_EQ(came_back, (std::vector<bool>{true, false, false, false}));
  EXPECT_TRUE(own.drops(back));
}

}  // namespace
}  // namespace tolvex::seed
