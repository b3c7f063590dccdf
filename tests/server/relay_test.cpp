// The relay of ledger-changing POSTs to the seed and the ledger sync, against
// in-process fake seeds on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "ledger/records.hpp"
#include "seed/seed_client.hpp"
#include "seed/sync_gate.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"
#include "support/descriptors_taken.hpp"
#include "support/net_support.hpp"

namespace tolvex::server {
namespace {

using namespace std::chrono_literals;

std::string http_reply(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

const std::string kSyncBody =
    R"({"ledger_state":{"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]},"success":true})";
const std::string kSyncReply = http_reply("HTTP/1.1 200 OK", kSyncBody);

// Answers the relayed POST with `relay_reply` and every sync with `sync_reply`.
testing::FakeHttpPeer::Reply seed_script(std::string relay_reply, std::string sync_reply = kSyncReply) {
  return [=](std::size_t, const std::string& request) {
    return request.starts_with("GET /api/ledger/sync ") ? sync_reply : relay_reply;
  };
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    ctx->seed.client.host = "127.0.0.1";
    ctx->seed.client.limits = seed::SeedLimits::with_timeouts(500ms, 300ms);
    // Reads the reply as the node does; replace_result stands for the ledger's verdict.
    ctx->seed.replace_ledger = [this](std::string_view body) {
      if (!ledger::LedgerState::from_sync_reply(body)) return false;
      replaced_with = body;
      return replace_result.load();
    };
    ctx->seed.set_seed_connected = [this](bool connected) { seed_connected = connected ? 1 : 0; };
    ctx->routes.set(RouteId::LedgerTransfer,
                    [this](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                      ++local_runs;
                      co_return error_response(400, "local");
                    });
  }

  // `fields`: head lines after the request line, each ending in CR LF.
  Response post(std::string path, std::string body, std::string fields = "") {
    ParsedRequest r;
    r.method = "POST";
    r.path = r.target = std::move(path);
    r.head = "POST " + r.path + " HTTP/1.1\r\n" + fields;
    r.body = std::move(body);
    r.peer = {"10.0.0.5", 40000};
    RequestContext rc{ctx, "/nonexistent-web-root"};
    return runner.run(dispatch_request(r, rc));
  }

  testing::IoRunner runner;
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>();
  std::atomic<int> local_runs{0};
  std::atomic<int> seed_connected{-1};
  std::atomic<bool> replace_result{true};
  std::string replaced_with;
};

TEST_F(RelayTest, SeedRefusalIsPassedThroughWithoutSync) {
  testing::FakeHttpPeer seed(
      runner.io(),
      seed_script(http_reply("HTTP/1.1 400 Bad Request", R"({"success":false,"error":"Insufficient balance"})")));
  ctx->seed.client.ports = {testing::closed_port(), seed.port()};
  const std::string body = R"({"from":"alice","to":"bob","amount":5})";
  auto reply = post("/api/ledger/transfer", body);
  EXPECT_EQ(reply_bytes(reply),
            reply_bytes(json_response(400, *json::parse(R"({"success":false,"error":"Insufficient balance"})"))));
  EXPECT_EQ(local_runs, 0);
  auto requests = seed.requests();
  ASSERT_EQ(requests.size(), 1u);  // no sync after a refusal
  EXPECT_EQ(requests[0],
            "POST /api/ledger/transfer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 38\r\nConnection: close\r\nX-Tolvex-Relayed: 1\r\n\r\n" +
                body);
  EXPECT_EQ(seed_connected, -1);
}

TEST_F(RelayTest, SeedAcceptanceSyncsBeforeAnswering) {
  testing::FakeHttpPeer seed(runner.io(), seed_script(http_reply("HTTP/1.1 200 OK", R"({"success":true,"tx":"t1"})")));
  ctx->seed.client.ports = {seed.port()};
  auto reply = post("/api/auth/otp/request", R"({"email":"a@b.example"})");
  EXPECT_EQ(reply_bytes(reply), reply_bytes(json_response(200, *json::parse(R"({"success":true,"tx":"t1"})"))));
  EXPECT_EQ(replaced_with, kSyncBody);
  EXPECT_EQ(seed_connected, 1);
  auto requests = seed.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "GET /api/ledger/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(RelayTest, UnusableAnswersFallBackToTheLocalHandler) {
  struct Case {
    const char* name;
    std::string reply;  // empty: the seed never answers
  } cases[] = {
      {"plain-text error page", "HTTP/1.1 502 Bad Gateway\r\n\r\n<html>down</html>"},
      {"no blank line after the head", "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"},
      {"seed accepts but never answers", ""},
      {"status code that no status line can carry", http_reply("HTTP/1.1 42 Odd", "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpPeer seed(runner.io(), [&](std::size_t, const std::string&) { return c.reply; });
    ctx->seed.client.ports = {seed.port()};
    local_runs = 0;
    auto reply = post("/api/ledger/transfer", "{}");
    EXPECT_EQ(local_runs, 1);
    EXPECT_EQ(reply_bytes(reply), reply_bytes(error_response(400, "local")));
  }
  {
    SCOPED_TRACE("seed down on every port");
    ctx->seed.client.ports = {testing::closed_port(), testing::closed_port()};
    local_runs = 0;
    post("/api/ledger/transfer", "{}");
    EXPECT_EQ(local_runs, 1);
  }
}

// Relayed POSTs keep coming faster than the seed serves a sync: one ledger
// sync runs at a time, and still every request, the first included, is
// answered within about the sync going at its call plus its own.
TEST_F(RelayTest, SteadyTrafficWaitsAtMostTwoSyncsPerRequest) {
  constexpr auto kSync = 1000ms;     // what the seed takes to serve a sync
  constexpr auto kEvery = 350ms;     // a relayed POST this often
  constexpr auto kTraffic = 6000ms;  // for this long
  testing::IoRunner seed_io(6);      // a slow sync holds one of its threads
  std::atomic<int> syncs_at_once{0}, most_at_once{0};
  testing::FakeHttpPeer seed(seed_io.io(), [&](std::size_t, const std::string& request) {
    if (!request.starts_with("GET /api/ledger/sync ")) return http_reply("HTTP/1.1 200 OK", R"({"success":true})");
    const int now = ++syncs_at_once;
    for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(kSync);
    --syncs_at_once;
    return kSyncReply;
  });
  ctx->seed.client.ports = {seed.port()};
  ctx->seed.client.limits = seed::SeedLimits::with_timeouts(2000ms, 5000ms);
  ctx->seed.sync_gate = std::make_shared<seed::SyncGate>();

  using Clock = std::chrono::steady_clock;
  std::vector<std::future<Clock::duration>> waits;
  const auto start = Clock::now();
  for (auto at = start; at < start + kTraffic; at += kEvery) {
    std::this_thread::sleep_until(at);
    waits.push_back(std::async(std::launch::async, [this] {
      const auto sent = Clock::now();
      auto reply = post("/api/ledger/transfer", "{}");
      EXPECT_TRUE(reply_bytes(reply).starts_with("HTTP/1.1 200 OK\r\n"));
      return Clock::now() - sent;
    }));
  }
  // Two syncs and a generous allowance for the relay and a busy machine.
  const auto bound = 2 * kSync + 800ms;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(waits[i].get());
    EXPECT_LE(waited, bound) << "request " << i << " of " << waits.size() << " waited " << waited.count() << " ms";
  }
  EXPECT_EQ(most_at_once, 1);
  EXPECT_EQ(local_runs, 0);
}

// A change goes out to the seed at most once: the next port only when the
// first could not be reached. Once the request was written whole, a late or
// unusable reply counts as no answer and the node handles the request itself
// (the next sync settles its copy), even though the next port would answer.
TEST_F(RelayTest, AChangeReachesTheSeedAtMostOnce) {
  const std::string good = http_reply("HTTP/1.1 404 Not Found", R"({"success":false})");
  struct Case {
    const char* name;
    std::optional<std::string> first;  // the first port's reply; nothing: refused
    bool second_asked;
  } cases[] = {
      {"first port refused: the second answers", std::nullopt, true},
      {"first port slower than the reply limit", "", false},
      {"first port answers garbage", "garbage", false},
      {"first port's reply has no blank line", "HTTP/1.1 200 OK\r\n{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::FakeHttpPeer> first;
    if (c.first) first.emplace(runner.io(), [&](std::size_t, const std::string&) { return *c.first; });
    testing::FakeHttpPeer second(runner.io(), seed_script(good));
    ctx->seed.client.ports = {first ? first->port() : testing::closed_port(), second.port()};
    local_runs = 0;
    auto reply = post("/api/ledger/transfer", "{}");
    EXPECT_EQ(first ? first->requests().size() : 0u, first ? 1u : 0u);
    EXPECT_EQ(second.requests().size(), c.second_asked ? 1u : 0u);
    EXPECT_EQ(local_runs, c.second_asked ? 0 : 1);
    EXPECT_TRUE(
        reply_bytes(reply).starts_with(c.second_asked ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 400 Bad Request\r\n"));
  }
}

// A seed this node has no descriptor free to ask may well be there: the
// change is neither made here (for the next sync to undo) nor blamed on its
// sender, but answered 503, and the seed is asked once descriptors are free.
TEST_F(RelayTest, ASeedThisNodeHasNoDescriptorToAskIsNotTakenForUnreachable) {
  testing::FakeHttpPeer seed(runner.io(), seed_script(http_reply("HTTP/1.1 200 OK", R"({"success":true})")));
  ctx->seed.client.ports = {seed.port(), seed.port()};
  // Relayed once first: whatever the exchange makes on its first use is made.
  ASSERT_TRUE(reply_bytes(post("/api/ledger/transfer", "{}")).starts_with("HTTP/1.1 200 OK\r\n"));
  const std::size_t asked = seed.requests().size();
  Response refused;
  {
    testing::DescriptorsTaken taken(0);
    refused = post("/api/ledger/transfer", "{}");
  }
  EXPECT_EQ(reply_bytes(refused), reply_bytes(own_shortage_response(seed::kRelayShortMessage)));
  EXPECT_EQ(local_runs, 0);
  EXPECT_EQ(seed.requests().size(), asked);
  EXPECT_EQ(seed_connected, 1);  // no word on the seed

  EXPECT_TRUE(reply_bytes(post("/api/ledger/transfer", "{}")).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(local_runs, 0);
  EXPECT_EQ(seed.requests().size(), asked + 2);  // the change and its sync
}

// Once the seed may have received a change (it took the request whole, then
// its answer was late, cut or unreadable), the change is made here too; when
// that fails for this node's own shortage, the caller is told the change may
// stand at the seed (504, no Retry-After), never to send it again. Where
// nothing went out (no seed port could be reached), the 503 stands as the
// local handler gave it: nothing of the change stands anywhere.
TEST_F(RelayTest, ALocalChangeShortAfterTheSeedMayHaveItIsNotAskedAgain) {
  const std::string cause = "File I/O error: audit log: Too many open files (os error 24)";
  const auto may_stand = [](std::string_view why) { return fmt::format(kMayStandAtSeedMessage, why); };
  enum class Local { Short, Busy, OutOfMemory };
  struct Case {
    const char* name;
    std::optional<std::string> seed;  // the seed's reply ("" never answers); none: no port listens
    Local local;
    Response expected;
  } cases[] = {
      {"taken, then no answer in time", "", Local::Short, error_response(504, may_stand(cause))},
      {"taken, then cut", testing::FakeHttpPeer::kReset, Local::Short, error_response(504, may_stand(cause))},
      {"taken, then answered unreadably", "HTTP/1.1 200 OK\r\n\r\n<html>", Local::Short,
       error_response(504, may_stand(cause))},
      {"taken, then no room for the reply here", "", Local::Busy,
       error_response(504, may_stand(kReplyBudgetBusyCause))},
      {"taken, then no memory here", "", Local::OutOfMemory,
       error_response(504, may_stand(seed::kOwnShortageCause))},
      {"no port listens", std::nullopt, Local::Short, own_shortage_response(cause)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->routes.set(RouteId::LedgerTransfer,
                    [&](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
                      ++local_runs;
                      if (c.local == Local::OutOfMemory) throw std::bad_alloc();
                      co_return c.local == Local::Busy ? reply_budget_busy_response() : own_shortage_response(cause);
                    });
    std::optional<testing::FakeHttpPeer> seed;
    if (c.seed) seed.emplace(runner.io(), [&](std::size_t, const std::string&) { return *c.seed; });
    ctx->seed.client.ports = {seed ? seed->port() : testing::closed_port(), testing::closed_port()};
    local_runs = 0;
    const Response reply = post("/api/ledger/transfer", "{}");
    EXPECT_EQ(local_runs, 1);
    EXPECT_EQ(reply_bytes(reply), reply_bytes(c.expected));
    if (seed) {
      EXPECT_EQ(seed->requests().size(), 1u);
    }
  }
}

// A seed that asks for a change again later says so with Retry-After: its
// answer reaches the caller with that field as the seed gave it, unless the
// value could not stand in a head as it is.
TEST_F(RelayTest, ASeedsRetryAfterReachesTheCallerWithItsAnswer) {
  const std::string body = R"({"error":"Server busy with other replies; retry later","success":false})";
  struct Case {
    const char* name;
    std::string fields;  // the seed's head fields after the status line
    std::optional<std::string> passed;
  } cases[] = {
      {"seconds", "Retry-After: 7\r\n", "7"},
      {"a date, its case and spacing as sent", "retry-after:   Fri, 18 Dec 2026 09:00:00 GMT  \r\n",
       "Fri, 18 Dec 2026 09:00:00 GMT"},
      {"none", "", std::nullopt},
      {"longer than any date", "Retry-After: " + std::string(65, '9') + "\r\n", std::nullopt},
      {"a control byte", "Retry-After: 7\x7f\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpPeer seed(runner.io(), seed_script("HTTP/1.1 503 Service Unavailable\r\n" + c.fields +
                                                        "Content-Type: application/json\r\n\r\n" + body));
    ctx->seed.client.ports = {seed.port()};
    local_runs = 0;
    Response expected = json_response(503, *json::parse(body));
    if (c.passed) expected.retry_after = *c.passed;
    EXPECT_EQ(reply_bytes(post("/api/ledger/transfer", "{}")), reply_bytes(expected));
    EXPECT_EQ(local_runs, 0);
  }
}

// The shape that applied one transfer twice: a seed answering on both ports,
// each later than the relay's reply limit. It receives the transfer once, and
// the node answers from its own ledger.
TEST_F(RelayTest, ASeedSlowerThanTheReplyLimitGetsTheTransferOnce) {
  std::atomic<int> transfers{0};
  auto slow = [&](std::size_t, const std::string& request) {
    if (request.starts_with("POST /api/ledger/transfer ")) ++transfers;
    std::this_thread::sleep_for(1000ms);  // the relay gives up after 300 ms
    return http_reply("HTTP/1.1 200 OK", R"({"success":true})");
  };
  testing::IoRunner seed_io;
  testing::FakeHttpPeer port_a(seed_io.io(), slow), port_b(seed_io.io(), slow);
  ctx->seed.client.ports = {port_a.port(), port_b.port()};
  auto reply = post("/api/ledger/transfer", R"({"from":"alice","to":"bob","amount":10})");
  EXPECT_EQ(reply_bytes(reply), reply_bytes(error_response(400, "local")));
  EXPECT_EQ(local_runs, 1);
  // Every send was written before the node answered; let the seed read them.
  for (int i = 0; i < 100 && transfers == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transfers, 1);
  EXPECT_EQ(port_a.requests().size(), 1u);
}

// A request some node relayed here carries the mark "X-Tolvex-Relayed: 1": it
// is handled here, never passed on (a seed name that leads back to this node
// would bring it back). Only a field of that name with that value marks one.
TEST_F(RelayTest, MarkedRequestsAreHandledHere) {
  struct Case {
    const char* fields;
    bool marked;
  } cases[] = {
      {"Host: n\r\nX-Tolvex-Relayed: 1\r\n", true},
      {"x-tolvex-relayed:1\r\nHost: n\r\n", true},
      {"Connection: close\r\nX-TOLVEX-RELAYED:  1 ", true},
      {"X-Tolvex-Relayed: 0\r\n", false},
      {"X-Tolvex-Relayed: yes\r\n", false},
      {"X-Tolvex-Relayed:\r\n", false},
      {"X-Tolvex-Relayed: 11\r\n", false},
      {"X-Tolvex-Relayed-Not: 1\r\nX-Note: X-Tolvex-Relayed: 1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    testing::FakeHttpPeer seed(runner.io(), seed_script(http_reply("HTTP/1.1 404 Not Found", "{}")));
    ctx->seed.client.ports = {seed.port()};
    local_runs = 0;
    auto reply = post("/api/ledger/transfer", "{}", c.fields);
    EXPECT_EQ(local_runs, c.marked ? 1 : 0);
    EXPECT_EQ(seed.requests().size(), c.marked ? 0u : 1u);
    EXPECT_TRUE(reply_bytes(reply).starts_with(c.marked ? "HTTP/1.1 400 " : "HTTP/1.1 404 "));
  }
}

TEST_F(RelayTest, StatusLineWithoutCodeCountsAs200) {
  for (std::string status_line : {"HTTP/1.1", "", "HTTP/1.1 abc"}) {
    SCOPED_TRACE(status_line);
    testing::FakeHttpPeer seed(runner.io(), seed_script(http_reply(status_line, R"({"k":[1]})")));
    ctx->seed.client.ports = {seed.port()};
    seed_connected = -1;
    auto reply = post("/api/ledger/donate", "{}");
    EXPECT_TRUE(reply_bytes(reply).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(seed_connected, 1);  // a 200 runs the sync
  }
}

TEST_F(RelayTest, NotRelayedOnTheSeedOrForOtherRequests) {
  testing::FakeHttpPeer seed(runner.io(), seed_script(http_reply("HTTP/1.1 200 OK", "{}")));
  ctx->seed.client.ports = {seed.port()};
  ctx->seed.is_seed = true;
  post("/api/ledger/transfer", "{}");
  EXPECT_EQ(local_runs, 1);
  ctx->seed.is_seed = false;
  post("/api/ledger/settle-compute", "{}");
  post("/api/ledger/sync", "{}");
  EXPECT_TRUE(seed.requests().empty());
}

TEST_F(RelayTest, SyncKeepsTheLedgerOnUnusableReplies) {
  struct Case {
    const char* name;
    std::string reply;
    bool replace_ok;
  } cases[] = {
      {"success false", http_reply("HTTP/1.1 200 OK", R"({"success":false,"ledger_state":{}})"), true},
      {"no ledger_state", http_reply("HTTP/1.1 200 OK", R"({"success":true})"), true},
      {"null ledger_state", http_reply("HTTP/1.1 200 OK", R"({"success":true,"ledger_state":null})"), true},
      {"success as text", http_reply("HTTP/1.1 200 OK", R"({"success":"true","ledger_state":{}})"), true},
      {"state refused by the ledger", kSyncReply, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpPeer seed(runner.io(), [&](std::size_t, const std::string&) { return c.reply; });
    ctx->seed.client.ports = {seed.port(), seed.port()};
    replace_result = c.replace_ok;
    replaced_with.clear();
    seed_connected = -1;
    runner.run(seed::ledger_sync_from_seed(ctx->seed));
    EXPECT_EQ(seed_connected, 0);
    EXPECT_EQ(seed.requests().size(), 2u);  // both ports tried
  }
  ctx->seed.is_seed = true;
  seed_connected = -1;
  runner.run(seed::ledger_sync_from_seed(ctx->seed));
  EXPECT_EQ(seed_connected, -1);
}

}  // namespace
}  // namespace tolvex::server
