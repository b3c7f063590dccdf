// Telling a node's own requests by their ids: while open, after an exchange
// that went unanswered, and never after one that was answered.
#include "seed/own_requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace tolvex::seed {
namespace {

TEST(OwnRequests, AnOpenRequestThatComesBackShowsItsPlaceLeadsHere) {
  OwnRequests own;
  EXPECT_FALSE(own.tracking());
  auto ticket = own.open("seed.example", 4040);
  auto other = own.open("seed.example", 40083);
  EXPECT_TRUE(own.tracking());
  EXPECT_EQ(ticket.id().size(), 32u);
  EXPECT_NE(ticket.id(), other.id());

  EXPECT_FALSE(own.came_from_here("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(own.led_back("seed.example", 4040));
  EXPECT_TRUE(own.came_from_here(ticket.id()));
  EXPECT_TRUE(own.led_back("seed.example", 4040));
  // Each port and each name is found out on its own.
  EXPECT_FALSE(own.led_back("seed.example", 40083));
  EXPECT_FALSE(own.led_back("jobs.example", 4040));

  EXPECT_TRUE(ticket.finish(true));
  EXPECT_FALSE(other.finish(true));
  EXPECT_FALSE(own.tracking());
  EXPECT_TRUE(own.led_back("seed.example", 4040));  // for the node's life
}

TEST(OwnRequests, AnUnansweredRequestIsKnownWhenItArrivesLater) {
  struct Case {
    const char* name;
    std::optional<bool> answered;  // nothing: the ticket is dropped unfinished
    bool known_later;
  } cases[] = {
      {"answered", true, false},
      {"unanswered", false, true},
      {"dropped unfinished", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRequests own;
    std::string id;
    {
      auto ticket = own.open("seed.example", 4040);
      id = ticket.id();
      if (c.answered) {
        EXPECT_FALSE(ticket.finish(*c.answered));
      }
    }
    EXPECT_EQ(own.tracking(), c.known_later);
    EXPECT_EQ(own.came_from_here(id), c.known_later);
    EXPECT_EQ(own.led_back("seed.example", 4040), c.known_later);
    // A request arrives once: its id is forgotten then.
    EXPECT_FALSE(own.came_from_here(id));
    EXPECT_FALSE(own.tracking());
  }
}

TEST(OwnRequests, UnansweredIdsAreKeptUpToTheirBound) {
  OwnRequests own;
  std::string first, second;
  for (std::size_t i = 0; i <= OwnRequests::kMaxUnanswered; ++i) {
    auto ticket = own.open("seed.example", 4040);
    if (i == 0) first = ticket.id();
    if (i == 1) second = ticket.id();
    ticket.finish(false);
  }
  EXPECT_FALSE(own.came_from_here(first));  // the oldest went first
  EXPECT_TRUE(own.came_from_here(second));
}

}  // namespace
}  // namespace tolvex::seed
