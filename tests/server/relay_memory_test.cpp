// A relayed change whose seed took it is never answered as failed when the
// relaying node finds no memory for what follows: once the seed has the
// change, the node's heap refuses every block from a given size on (as a heap
// at its address-space limit refuses what needs fresh mappings), for sizes
// from 64 KiB down to 128 bytes, against a fake seed on a thread of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include "seed/seed_client.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"
#include "support/net_support.hpp"
#include "support/refusing_heap_operators.hpp"

namespace tolvex::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAnswer = R"({"success":true,"transaction":{"amount":5,"id":"tx-1"}})";

std::string http_reply(std::string_view status_line, std::string_view body) {
  return fmt::format("{}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}", status_line, body);
}

TEST(RelayOutOfMemory, AChangeTheSeedTookIsNeverAnsweredAsFailed) {
  struct Case {
    const char* name;
    std::string status_line;
    bool stands;  // what the seed answered says the change stands there
  } cases[] = {
      {"the seed applied it", "HTTP/1.1 200 OK", true},
      {"the seed refused it", "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake seed's thread takes its memory freely: only the node's count.
    testing::IoRunner seed_io(1);
    boost::asio::post(seed_io.io(), [] { testing::refusing_heap::not_counted = true; });
    const std::string relay_reply = http_reply(c.status_line, kAnswer);
    const std::string sync_reply =
        http_reply("HTTP/1.1 200 OK",
                   R"({"ledger_state":{"accounts":{},"loan_tranches":{},"transactions":[],"blocks":[]},"success":true})");
    // Once the seed has the change, blocks from this size on are refused, as
    // the heap refuses what needs fresh address space at its limit.
    std::atomic<std::size_t> refuse_from_receipt{0};
    testing::FakeHttpPeer seed(seed_io.io(), [&](std::size_t, const std::string& request) {
      if (request.starts_with("GET /api/ledger/sync ")) return sync_reply;
      testing::refusing_heap::refuse_from.store(refuse_from_receipt.load(), std::memory_order_release);
      return relay_reply;
    });

    for (std::size_t from : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{1024}, std::size_t{256}, std::size_t{128}}) {
      SCOPED_TRACE(fmt::format("blocks from {} bytes refused", from));
      testing::IoRunner runner;
      auto ctx = std::make_shared<ServerContext>();
      ctx->seed.client.host = "127.0.0.1";
      ctx->seed.client.ports = {seed.port()};
      ctx->seed.client.limits = seed::SeedLimits::with_timeouts(2000ms, 2000ms);
      ctx->seed.replace_ledger = [](std::string_view) { return true; };
      int local_runs = 0;
      ctx->routes.set(RouteId::LedgerTransfer, [&](const ParsedRequest&, RequestContext&) -> boost::asio::awaitable<Response> {
        ++local_runs;
        co_return error_response(400, "local");
      });
      ParsedRequest request;
      request.method = "POST";
      request.path = request.target = "/api/ledger/transfer";
      request.head = "POST /api/ledger/transfer HTTP/1.1\r\n";
      request.body = R"({"from":"alice","to":"bob","amount":5})";
      RequestContext rc{ctx, "/nonexistent-web-root"};

      const std::size_t took_before = seed.requests().size();
      std::optional<Response> reply;
      bool faulted = false;
      // Armed by the seed as it takes the change, until the handling ends:
      // what the test's own runner takes to hand the result over is not counted.
      refuse_from_receipt = from;
      auto handled = [&]() -> boost::asio::awaitable<Response> {
        struct Disarm {
          ~Disarm() { testing::refusing_heap::refuse_from = std::numeric_limits<std::size_t>::max(); }
        } disarm;
        co_return co_await dispatch_request(request, rc);
      };
      testing::refusing_heap::not_counted = true;  // this thread waits
      try {
        reply = runner.run(handled());
      } catch (const std::bad_alloc&) {
        faulted = true;  // the connection answers this with 503
      }
      testing::refusing_heap::not_counted = false;

      std::size_t posts = 0;
      const auto requests = seed.requests();
      for (std::size_t i = took_before; i < requests.size(); ++i) posts += requests[i].starts_with("POST ");
      ASSERT_LE(posts, 1u) << "the change went to the seed twice";
      if (posts == 1 && c.stands) {
        // The seed took it: its answer, or one made before it was asked when
        // there is no memory to read that; or, when no byte of its answer
        // could be read, the node's own handling of a change its seed did not
        // answer (the next sync settles which stands). Never a 503.
        ASSERT_FALSE(faulted) << "a change that stands was answered 503";
        ASSERT_TRUE(reply);
        const std::string bytes = reply_bytes(*reply);
        if (local_runs == 0) {
          EXPECT_TRUE(bytes == reply_bytes(json_response(200, *json::parse(kAnswer))) ||
                      bytes == reply_bytes(json_text_response(200, std::string(kAppliedBody))))
              << bytes;
        } else {
          EXPECT_EQ(bytes, reply_bytes(error_response(400, "local")));
        }
      } else if (posts == 1 && reply) {
        EXPECT_NE(reply->status, 200) << "a change the seed refused was answered as applied";
      }
      EXPECT_EQ(posts, 1u);
      ASSERT_FALSE(HasFailure());
    }
  }
}

}  // namespace
}  // namespace tolvex::server
