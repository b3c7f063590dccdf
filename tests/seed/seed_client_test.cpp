// The seed client against scripted fake seeds on loopback, with short
// time-outs: which ports are tried, in what order, and which answer counts.
#include "seed/seed_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/net_support.hpp"

namespace tolvex::seed {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::closed_port;
using tolvex::testing::FakeHttpPeer;
using tolvex::testing::IoRunner;

// How one port of the fake seed behaves.
enum class Port {
  Closed,     // refuses the connection
  Answers,    // a JSON reply naming the port's place in the list
  Silent,     // accepts, reads the request, never answers
  Oversized,  // a JSON reply longer than the exchange's cap
  NotJson,    // a reply the reader refuses
  Headless,   // bytes without the blank line after the head
  Self,       // the node's own server: drops a request with one of its ids (a reset, no byte)
  Replayed,   // a seed that answers, while the request's id is sent to the node's server first
  Forwarded,  // passes requests on to the node's server, which drops its own: a close without a byte
  Cut,        // reads the request, then resets the connection without a byte of answer
  Short,      // this node has no descriptor free to ask it (the attempt fails OwnShortage, sending nothing)
};

constexpr std::size_t kCap = 1024;

std::string reply_for(Port p, std::size_t index) {
  auto http = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; };
  switch (p) {
    case Port::Answers: return http(R"({"index":)" + std::to_string(index) + "}");
    case Port::Oversized: return http(R"({"pad":")" + std::string(kCap, 'x') + R"("})");
    case Port::NotJson: return http("<html>seed down</html>");
    case Port::Headless: return "HTTP/1.1 200 OK\r\n{\"index\":0}";
    case Port::Self: return FakeHttpPeer::kReset;
    case Port::Forwarded: return FakeHttpPeer::kClose;
    case Port::Cut: return FakeHttpPeer::kReset;
    case Port::Replayed: return http(R"({"index":)" + std::to_string(index) + "}");
    case Port::Silent:
    case Port::Closed:
    case Port::Short: break;
  }
  return "";
}

// The id a request carries, when it has one.
std::optional<std::string> request_id(const std::string& request) {
  const auto at = request.find("\r\nX-Tolvex-Request-Id: ");
  if (at == std::string::npos) return std::nullopt;
  return request.substr(at + 23, 32);
}

// One fake seed listening per port of the case (none for a closed port). The
// client speaks for a node with its own requests: its Self ports are that
// node's server, which drops its own requests.
struct FakeSeed {
  IoRunner io;
  std::vector<std::unique_ptr<FakeHttpPeer>> peers;  // null for closed ports
  std::shared_ptr<OwnRequests> own = std::make_shared<OwnRequests>();
  SeedClient client;

  explicit FakeSeed(const std::vector<Port>& ports) : client("127.0.0.1", {}) {
    client.own = own;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (ports[i] == Port::Closed || ports[i] == Port::Short) {
        peers.emplace_back();
        client.ports.push_back(closed_port());
        continue;
      }
      std::string reply = reply_for(ports[i], i);
      const bool drops = ports[i] == Port::Self || ports[i] == Port::Replayed || ports[i] == Port::Forwarded;
      peers.push_back(std::make_unique<FakeHttpPeer>(
          io.io(), [reply, drops, own = own](std::size_t, const std::string& request) {
            if (auto id = request_id(request); drops && id) own->drops(*id);
            return reply;
          }));
      client.ports.push_back(peers.back()->port());
    }
    client.limits = SeedLimits::with_timeouts(500ms, 200ms);
  }
  // The requests each port received (empty for a closed port).
  std::vector<std::size_t> contacts() {
    std::vector<std::size_t> out;
    for (auto& p : peers) out.push_back(p ? p->requests().size() : 0);
    return out;
  }
};

// The index an answer names.
std::optional<std::size_t> index_in(std::string_view raw) {
  auto reply = common::split_http_reply(raw);
  if (!reply) return std::nullopt;
  auto value = json::parse(reply->body);
  if (!value) return std::nullopt;
  auto index = value->get_number("index");
  if (!index) return std::nullopt;
  return static_cast<std::size_t>(*index);
}

common::HttpExchangeOptions capped_kind(const SeedClient& client) {
  auto kind = client.limits.bootstrap;
  kind.reply_cap = kCap;
  return kind;
}

// What each road does when a port gives it nothing: a read moves on after
// anything; a change only when it did not go out whole; a job forward only
// when it could not connect. A port that leads back is passed over on every
// road; the road ends as ThisNode only when every port led back, and as
// Unreached (not NoAnswer) when no port received the request.
TEST(SeedClient, EachRoadMovesOnAsItsRuleSays) {
  using enum Port;
  using Rule = PortRule;
  const auto none = std::unexpected(RoadMiss::NoAnswer);        // a port may have it
  const auto unreached = std::unexpected(RoadMiss::Unreached);  // none received it
  struct Case {
    const char* name;
    Rule rule;
    std::vector<Port> ports;
    std::expected<std::size_t, RoadMiss> outcome;  // the index the answer names
    std::vector<std::size_t> contacts;             // requests per port
  } cases[] = {
      {"first port answers; the second is never asked", Rule::AnyMiss, {Answers, Answers}, 0, {1, 0}},
      {"refused connection falls through", Rule::AnyMiss, {Closed, Answers}, 1, {0, 1}},
      {"silent seed times out, next port answers", Rule::AnyMiss, {Silent, Answers}, 1, {1, 1}},
      {"reply over its cap counts as failed", Rule::AnyMiss, {Oversized, Answers}, 1, {1, 1}},
      {"reply the reader refuses falls through", Rule::AnyMiss, {NotJson, Answers}, 1, {1, 1}},
      {"reply without a head end falls through", Rule::AnyMiss, {Headless, Answers}, 1, {1, 1}},
      {"order kept over three ports", Rule::AnyMiss, {NotJson, Closed, Answers}, 2, {1, 0, 1}},
      {"every port fails", Rule::AnyMiss, {Closed, Silent, Oversized}, none, {0, 1, 1}},
      {"no ports at all", Rule::AnyMiss, {}, unreached, {}},
      {"no port listening", Rule::AnyMiss, {Closed, Closed}, unreached, {0, 0}},

      {"a change: refused, then taken", Rule::UnlessSent, {Closed, Answers}, 1, {0, 1}},
      {"a change a silent seed took is not sent again", Rule::UnlessSent, {Silent, Answers}, none, {1, 0}},
      {"a change answered unreadably is not sent again", Rule::UnlessSent, {NotJson, Answers}, none, {1, 0}},

      {"a forward: refused, then answered", Rule::UnlessReached, {Closed, Answers}, 1, {0, 1}},
      {"a forward a silent seed took ends there", Rule::UnlessReached, {Silent, Answers}, none, {1, 0}},
      {"a forward answered over its cap ends there", Rule::UnlessReached, {Oversized, Answers}, none, {1, 0}},
      {"nobody listening", Rule::UnlessReached, {Closed, Closed}, unreached, {0, 0}},

      {"a read passes over a port that leads back", Rule::AnyMiss, {Self, Answers}, 1, {1, 1}},
      {"a change passes over a port that leads back", Rule::UnlessSent, {Self, Answers}, 1, {1, 1}},
      {"a forward passes over a port that leads back", Rule::UnlessReached, {Self, Answers}, 1, {1, 1}},
      {"every port leads back", Rule::UnlessSent, {Self, Self}, std::unexpected(RoadMiss::ThisNode), {1, 1}},
      {"one leads back, the other is closed", Rule::AnyMiss, {Self, Closed}, unreached, {1, 0}},
      {"one is closed, the other leads back", Rule::UnlessSent, {Closed, Self}, unreached, {0, 1}},
      {"a change cut before its answer is not sent again", Rule::UnlessSent, {Cut, Answers}, none, {1, 0}},
      {"an answer stands whatever came under its id", Rule::UnlessSent, {Replayed, Answers}, 0, {1, 0}},
      {"a port passed on to this node leads back too", Rule::UnlessSent, {Forwarded, Answers}, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSeed seed(c.ports);
    IoRunner runner;
    const std::string request = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto kind = capped_kind(seed.client);
    auto answer = runner.run(seed.client.ask(c.rule, request, kind, index_in));
    EXPECT_EQ(answer, c.outcome);
    EXPECT_EQ(seed.contacts(), c.contacts);
    for (auto& p : seed.peers) {
      if (p && !p->requests().empty()) {
        EXPECT_EQ(tolvex::testing::without_request_id(p->requests()[0]), request) << "sent byte for byte";
        EXPECT_TRUE(request_id(p->requests()[0]));
      }
    }
    // Asked again, a port that led back is sent nothing.
    const auto before = seed.contacts();
    auto again = runner.run(seed.client.ask(c.rule, request, kind, index_in));
    EXPECT_EQ(again, c.outcome);
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
      if (c.ports[i] == Self || c.ports[i] == Forwarded) {
        EXPECT_EQ(seed.contacts()[i], before[i]) << "port " << i;
      }
    }
  }
}

// A road ends NodeShort only when this node had no descriptor or memory free
// to ask a port and no port may have received the request: then the seed may
// well be there, and nothing of the request went out. Once a port took it
// whole (its answer then late, cut or unreadable) or in part, the road ends
// NoAnswer, as for any request a port may have: a caller told to retry would
// make the change twice. One port answering is still the answer.
TEST(SeedClient, ARoadEndsNodeShortOnlyWhenNoPortMayHaveReceivedItsRequest) {
  using enum Port;
  using Rule = PortRule;
  const auto node_short = std::unexpected(RoadMiss::NodeShort);
  const auto none = std::unexpected(RoadMiss::NoAnswer);
  struct Case {
    const char* name;
    Rule rule;
    std::vector<Port> ports;
    std::expected<std::size_t, RoadMiss> outcome;  // the index the answer names
  } cases[] = {
      {"short of both", Rule::UnlessSent, {Short, Short}, node_short},
      {"short, then refused", Rule::UnlessSent, {Short, Closed}, node_short},
      {"refused, then short", Rule::UnlessSent, {Closed, Short}, node_short},
      {"led back, then short", Rule::UnlessSent, {Self, Short}, node_short},
      {"short, then answered", Rule::UnlessSent, {Short, Answers}, 1},
      {"short, then taken and timed out", Rule::UnlessSent, {Short, Silent}, none},
      {"short, then taken and cut", Rule::UnlessSent, {Short, Cut}, none},
      {"short, then answered unreadably", Rule::UnlessSent, {Short, NotJson}, none},
      {"short, then answered past the cap", Rule::UnlessSent, {Short, Oversized}, none},
      {"short, then answered without a head end", Rule::UnlessSent, {Short, Headless}, none},
      {"taken and timed out; the next port is not asked", Rule::UnlessSent, {Silent, Short}, none},
      {"a read: short, then refused", Rule::AnyMiss, {Short, Closed}, node_short},
      {"a read: short, then answered unreadably", Rule::AnyMiss, {Short, NotJson}, none},
      {"a read: answered unreadably, then short", Rule::AnyMiss, {NotJson, Short}, none},
      {"a forward: short, then taken and timed out", Rule::UnlessReached, {Short, Silent}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSeed seed(c.ports);
    IoRunner runner;
    const std::string request = "POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto kind = capped_kind(seed.client);
    using Attempt = boost::asio::awaitable<std::expected<std::size_t, PortMiss>>;
    auto got = runner.run(seed.client.take_road(c.rule, [&](std::uint16_t port) -> Attempt {
      const std::size_t i = std::ranges::find(seed.client.ports, port) - seed.client.ports.begin();
      if (c.ports[i] == Short) co_return std::unexpected(PortMiss(common::HttpClientError::OwnShortage));
      auto raw = co_await seed.client.exchange(port, request, kind);
      if (!raw) co_return std::unexpected(PortMiss(raw.error()));
      if (auto index = index_in(*raw)) co_return *index;
      co_return std::unexpected(PortMiss());
    }));
    EXPECT_EQ(got, c.outcome);
  }
}

// The same from the errors alone, for the one that cannot be made on
// loopback at will: a write that failed may have sent part of the request.
TEST(SeedClient, ARequestWrittenInPartMayHaveBeenReceived) {
  using E = common::HttpClientError;
  SeedClient client("127.0.0.1", {0, 1});
  IoRunner runner;
  for (const auto& [first, second] : {std::pair{E::OwnShortage, E::Write}, std::pair{E::Write, E::OwnShortage}}) {
    SCOPED_TRACE(common::to_string(first));
    auto got = runner.run(client.take_road(
        PortRule::UnlessSent, [&](std::uint16_t port) -> boost::asio::awaitable<std::expected<int, PortMiss>> {
          co_return std::unexpected(PortMiss(port == 0 ? first : second));
        }));
    EXPECT_EQ(got, std::unexpected(RoadMiss::NoAnswer));
  }
}

// What the node knows from a road that met its own server: the port that led
// back, not the others, and not a port whose answer came while its id was
// repeated to the node. A client without the node's requests sends no id.
TEST(SeedClient, OnlyAPortThatLedBackIsTakenForThisNode) {
  using enum Port;
  FakeSeed seed({Self, Replayed});
  IoRunner runner;
  const std::string request = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto raw = runner.run(seed.client.exchange(seed.client.ports[0], request, seed.client.limits.bootstrap));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), common::HttpClientError::BackToSelf);
  raw = runner.run(seed.client.exchange(seed.client.ports[1], request, seed.client.limits.bootstrap));
  ASSERT_TRUE(raw);
  EXPECT_EQ(index_in(*raw), std::optional<std::size_t>(1));
  EXPECT_TRUE(seed.client.leads_back(seed.client.ports[0]));
  EXPECT_FALSE(seed.client.leads_back(seed.client.ports[1]));
  EXPECT_FALSE(seed.client.leads_back());  // the other port is a real seed

  SeedClient plain = seed.client;
  plain.own.reset();
  raw = runner.run(plain.exchange(plain.ports[1], request, plain.limits.bootstrap));
  ASSERT_TRUE(raw);
  EXPECT_EQ(seed.peers[1]->requests().back(), request);
}

// A notice counts as delivered once connect and write succeeded: the seed's
// answer, however slow, long or missing, is not waited for beyond its bound.
TEST(SeedClient, NoticeTakenByTheFirstPortThatReceivesIt) {
  using enum Port;
  struct Case {
    const char* name;
    std::vector<Port> ports;
    std::optional<std::size_t> taken_by;  // index into ports
  } cases[] = {
      {"refused, then taken", {Closed, Answers}, 1},
      {"a silent seed still took it", {Silent, Answers}, 0},
      {"an over-long answer still took it", {Oversized, Answers}, 0},
      {"an unreadable answer still took it", {NotJson, Answers}, 0},
      {"nobody listening", {Closed, Closed}, std::nullopt},
      {"a port that leads back is passed over", {Self, Answers}, 1},
      {"every port leads back", {Self, Self}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSeed seed(c.ports);
    IoRunner runner;
    const std::string request = heartbeat_request("127.0.0.1", heartbeat_body("node-1", "ab", 1.0f));
    auto port = runner.run(send_seed_notice(seed.client, request, capped_kind(seed.client)));
    if (c.taken_by) {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, seed.client.ports[*c.taken_by]);
      EXPECT_EQ(tolvex::testing::without_request_id(seed.peers[*c.taken_by]->requests().at(0)), request);
    } else {
      EXPECT_FALSE(port);
    }
  }
}

// One reading of the client's errors (common::meaning_of): what an error
// says of the request decides whether a road asks the next port, and what it
// says of the reply decides how the node takes its own exchange. Only a reply
// of which a byte came is an answer; a request of which any byte went out may
// have been received.
TEST(SeedClient, EachClientErrorIsReadOneWay) {
  using E = common::HttpClientError;
  using O = OwnRequests::Outcome;
  struct Row {
    E error;
    bool read_moves_on, change_moves_on, forward_moves_on;
    bool received;  // the port may have received the request
    O outcome;
  } rows[] = {
      {E::Connect, true, true, true, false, O::NotSent},
      {E::OwnShortage, true, true, true, false, O::NotSent},
      {E::BackToSelf, true, true, true, false, O::NotSent},
      {E::Write, true, true, false, true, O::Cut},
      {E::Reset, true, false, false, true, O::Cut},
      {E::Timeout, true, false, false, true, O::TimedOut},
      {E::NoMemoryBeforeReply, true, false, false, true, O::TimedOut},
      {E::TooLarge, true, false, false, true, O::Answered},
      {E::NoMemory, true, false, false, true, O::Answered},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(common::to_string(row.error));
    EXPECT_EQ(moves_on(PortRule::AnyMiss, row.error), row.read_moves_on);
    EXPECT_EQ(moves_on(PortRule::UnlessSent, row.error), row.change_moves_on);
    EXPECT_EQ(moves_on(PortRule::UnlessReached, row.error), row.forward_moves_on);
    EXPECT_EQ(may_have_received(row.error), row.received);
    EXPECT_EQ(outcome_of(std::unexpected(row.error)), row.outcome);
  }
  // A reply that ended: bytes are an answer, none a cut; an answer the road
  // cannot use sends only a read on.
  EXPECT_EQ(outcome_of(std::string("HTTP/1.1 200 OK\r\n\r\n")), O::Answered);
  EXPECT_EQ(outcome_of(std::string()), O::Cut);
  EXPECT_TRUE(moves_on(PortRule::AnyMiss, PortMiss()));
  EXPECT_FALSE(moves_on(PortRule::UnlessSent, PortMiss()));
  EXPECT_FALSE(moves_on(PortRule::UnlessReached, PortMiss()));
  EXPECT_TRUE(may_have_received(PortMiss()));
}

}  // namespace
}  // namespace tolvex::seed
