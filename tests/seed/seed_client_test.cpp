// The seed client against scripted fake seeds on loopback, with short
// time-outs: which ports are tried, in what order, and which answer counts.
#include "seed/seed_client.hpp"

#include <gtest/gtest.h>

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
};

constexpr std::size_t kCap = 1024;

std::string reply_for(Port p, std::size_t index) {
  auto http = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; };
  switch (p) {
    case Port::Answers: return http(R"({"index":)" + std::to_string(index) + "}");
    case Port::Oversized: return http(R"({"pad":")" + std::string(kCap, 'x') + R"("})");
    case Port::NotJson: return http("<html>seed down</html>");
    case Port::Headless: return "HTTP/1.1 200 OK\r\n{\"index\":0}";
    case Port::Silent:
    case Port::Closed: break;
  }
  return "";
}

// One fake seed listening per port of the case (none for a closed port).
struct FakeSeed {
  IoRunner io;
  std::vector<std::unique_ptr<FakeHttpPeer>> peers;  // null for closed ports
  SeedClient client;

  explicit FakeSeed(const std::vector<Port>& ports) : client("127.0.0.1", {}) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (ports[i] == Port::Closed) {
        peers.emplace_back();
        client.ports.push_back(closed_port());
        continue;
      }
      std::string reply = reply_for(ports[i], i);
      peers.push_back(std::make_unique<FakeHttpPeer>(
          io.io(), [reply](std::size_t, const std::string&) { return reply; }));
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

common::HttpExchangeOptions capped_kind(const SeedClient& client) {
  auto kind = client.limits.bootstrap;
  kind.reply_cap = kCap;
  return kind;
}

TEST(SeedClient, FirstUsableAnswerInPortOrder) {
  using enum Port;
  struct Case {
    const char* name;
    std::vector<Port> ports;
    std::optional<std::size_t> winner;  // the index the answer names
    std::vector<std::size_t> contacts;  // requests per port
  } cases[] = {
      {"first port answers; the second is never asked", {Answers, Answers}, 0, {1, 0}},
      {"refused connection falls through", {Closed, Answers}, 1, {0, 1}},
      {"silent seed times out, next port answers", {Silent, Answers}, 1, {1, 1}},
      {"reply over its cap counts as failed", {Oversized, Answers}, 1, {1, 1}},
      {"reply the reader refuses falls through", {NotJson, Answers}, 1, {1, 1}},
      {"reply without a head end falls through", {Headless, Answers}, 1, {1, 1}},
      {"order kept over three ports", {NotJson, Closed, Answers}, 2, {1, 0, 1}},
      {"every port fails", {Closed, Silent, Oversized}, std::nullopt, {0, 1, 1}},
      {"no ports at all", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSeed seed(c.ports);
    IoRunner runner;
    const std::string request = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto answer = runner.run(seed.client.first_answer(
        request, capped_kind(seed.client), [](std::string_view raw) -> std::optional<std::size_t> {
          auto reply = common::split_http_reply(raw);
          if (!reply) return std::nullopt;
          auto value = json::parse(reply->body);
          if (!value) return std::nullopt;
          auto index = value->get_number("index");
          if (!index) return std::nullopt;
          return static_cast<std::size_t>(*index);
        }));
    EXPECT_EQ(answer, c.winner);
    EXPECT_EQ(seed.contacts(), c.contacts);
    for (auto& p : seed.peers) {
      if (p && !p->requests().empty()) {
        EXPECT_EQ(p->requests()[0], request) << "sent byte for byte";
      }
    }
  }
}

// A client with the node's own requests puts an id on each request (nothing
// else changes); a request the node's server knows as its own (here a fake
// server that asks, and then answers anyway) ends as BackToSelf, and from then
// on that port is sent nothing: a read moves on to the next port, a change is
// not sent on (it is the node's own to apply). Once every port leads back,
// the seed is the node itself.
TEST(SeedClient, APortThatLedBackIsNeverAskedAgain) {
  auto own = std::make_shared<OwnRequests>();
  IoRunner io;
  const std::string answer = reply_for(Port::Answers, 1);
  FakeHttpPeer self(io.io(), [&](std::size_t, const std::string& request) {
    const auto at = request.find("\r\nX-Tolvex-Request-Id: ");
    if (at != std::string::npos) own->came_from_here(request.substr(at + 23, 32));
    return answer;
  });
  FakeHttpPeer other(io.io(), [&](std::size_t, const std::string&) { return answer; });
  SeedClient client("127.0.0.1", {self.port(), other.port()}, SeedLimits::with_timeouts(500ms, 500ms));
  client.own = own;
  const std::string request = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  IoRunner runner;
  auto raw = runner.run(client.exchange(self.port(), request, client.limits.bootstrap));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), common::HttpClientError::BackToSelf);
  EXPECT_TRUE(client.leads_back(self.port()));
  EXPECT_FALSE(client.leads_back());  // the other port may be a real seed
  ASSERT_EQ(self.requests().size(), 1u);
  EXPECT_EQ(tolvex::testing::without_request_id(self.requests()[0]), request);
  EXPECT_NE(self.requests()[0], request);

  auto answered = runner.run(
      client.first_answer(request, client.limits.bootstrap, [](std::string_view raw) -> std::optional<double> {
        auto reply = common::split_http_reply(raw);
        if (!reply) return std::nullopt;
        auto value = json::parse(reply->body);
        return value ? value->get_number("index") : std::nullopt;
      }));
  EXPECT_EQ(answered, std::optional<double>(1));
  raw = runner.run(client.send_once(request, client.limits.ledger_relay));
  EXPECT_EQ(raw.error(), common::HttpClientError::BackToSelf);
  EXPECT_EQ(self.requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), 1u);  // the read only
  EXPECT_FALSE(own->tracking());

  client.ports = {self.port()};
  EXPECT_TRUE(client.leads_back());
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
      EXPECT_EQ(seed.peers[*c.taken_by]->requests().at(0), request);
    } else {
      EXPECT_FALSE(port);
    }
  }
}

// The job forward moves on only from a port it could not reach: a seed that
// took the job may be running it, so its failure or odd reply is the outcome.
TEST(SeedClient, ForwardMovesOnOnlyFromAnUnreachablePort) {
  using enum Port;
  using Error = common::HttpClientError;
  struct Case {
    const char* name;
    std::vector<Port> ports;
    std::optional<std::size_t> answered_by;  // whose raw reply comes back
    Error error;                             // otherwise
    std::vector<std::size_t> contacts;
  } cases[] = {
      {"refused, then answered", {Closed, Answers}, 1, {}, {0, 1}},
      {"a silent seed ends it", {Silent, Answers}, std::nullopt, Error::Timeout, {1, 0}},
      {"an over-long reply ends it", {Oversized, Answers}, std::nullopt, Error::TooLarge, {1, 0}},
      {"any reply ends it", {NotJson, Answers}, 0, {}, {1, 0}},
      {"nobody listening", {Closed, Closed}, std::nullopt, Error::Connect, {0, 0}},
      {"no ports at all", {}, std::nullopt, Error::Connect, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSeed seed(c.ports);
    IoRunner runner;
    const std::string request = common::build_http_request("POST", "127.0.0.1", "/api/compute/execute", "{}");
    auto raw = runner.run(seed.client.exchange_first_reachable(request, capped_kind(seed.client)));
    if (c.answered_by) {
      ASSERT_TRUE(raw);
      EXPECT_EQ(*raw, reply_for(c.ports[*c.answered_by], *c.answered_by));
      EXPECT_EQ(seed.peers[*c.answered_by]->requests().at(0), request);
    } else {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error(), c.error);
    }
    EXPECT_EQ(seed.contacts(), c.contacts);
  }
}

}  // namespace
}  // namespace tolvex::seed
