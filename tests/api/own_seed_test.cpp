// A node whose seed name leads back to itself, serving on loopback with its
// real server and few handler slots: each change it would relay to its seed
// is applied once, by the node itself, however many come at once and whether
// or not the relay waited for its request to come back; sign-ins keep working.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/server.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

template <class Fn>
bool eventually(Fn done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class NodeWhoseSeedIsItself : public ::testing::Test, public ApiNode {
 protected:
  NodeWhoseSeedIsItself() {
    // Counts how often the transfer is handled here.
    const server::RouteHandler transfer = *ctx->routes.find(server::RouteId::LedgerTransfer);
    ctx->routes.set(server::RouteId::LedgerTransfer,
                    [this, transfer](const server::ParsedRequest& r, server::RequestContext& rc) {
                      ++transfers_handled;
                      return transfer(r, rc);
                    });
    server::ServerOptions options;
    options.io_threads = 2;
    options.max_connections = 4;  // fewer than the transfers that come at once
    asio::co_spawn(server_io.io(), server::accept_loop(acceptor, web_dir(), ctx, options), asio::detached);
  }

  Reply post_over_http(const std::string& path, const std::string& body) {
    return Reply::parse(tolvex::testing::raw_exchange(
        port, fmt::format("POST {} HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                          path, body.size(), body)));
  }

  // `count` transfers of 0.01 from amara to bruno at once: how many were answered 200.
  int transfers_at_once(int count) {
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i)
      clients.emplace_back([&] {
        if (post_over_http("/api/ledger/transfer", R"({"from":"amara","to":"bruno","amount":0.01})").status == 200) ++ok;
      });
    for (auto& c : clients) c.join();
    return ok;
  }

  // Registers amara and bruno while the seed cannot be reached, then points
  // the seed, on every port, at this node's own server: nothing has shown yet
  // that it is this node.
  void register_both_then_seed_is_self() {
    for (const char* body : {R"({"account_id":"amara","password":"pa"})", R"({"account_id":"bruno","password":"pb"})"}) {
      auto r = post_over_http("/api/auth/register", body);
      ASSERT_EQ(r.status, 200) << r.raw;
    }
    fund("amara", 100.0);
    ctx->seed.client.ports = {port, port};
    ASSERT_FALSE(ctx->seed.acts_as_seed());
  }

  std::size_t transfer_records() {
    std::size_t n = 0;
    for (const auto& r : audit_records())
      if (const auto* type = r.get_string("event_type"); type && *type == "P2P_CREDIT_TRANSFER") ++n;
    return n;
  }

  tolvex::testing::IoRunner server_io{2};
  tcp::acceptor acceptor{server_io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<int> transfers_handled{0};
};

TEST_F(NodeWhoseSeedIsItself, ChangesAtOnceAreEachAppliedOnceAndSignInsKeepWorking) {
  register_both_then_seed_is_self();
  auto r = post_over_http("/api/auth/login", R"({"identifier":"amara","credential":"pa"})");
  EXPECT_EQ(r.status, 200) << r.raw;
  const double amara = balance("amara"), bruno = balance("bruno");

  constexpr int kTransfers = 48;
  EXPECT_EQ(transfers_at_once(kTransfers), kTransfers);
  EXPECT_EQ(transfers_handled, kTransfers);
  EXPECT_EQ(transfer_records(), std::size_t{kTransfers});
  EXPECT_NEAR(bruno + kTransfers * 0.01, balance("bruno"), 1e-9);
  EXPECT_NEAR(amara - kTransfers * 0.01005, balance("amara"), 1e-9);

  r = post_over_http("/api/auth/login", R"({"identifier":"bruno","credential":"pb"})");
  EXPECT_EQ(r.status, 200) << r.raw;
  r = post_over_http("/api/auth/login", R"({"identifier":"bruno","credential":"wrong"})");
  EXPECT_EQ(r.status, 401) << r.raw;
  EXPECT_TRUE(ctx->seed.acts_as_seed());
  EXPECT_TRUE(eventually([&] { return !state->own_requests->awaiting(); }));
  EXPECT_EQ(transfers_handled, kTransfers);
}

// The relay gives up at once, mostly before the server has read its request:
// the node then applies the change as one its seed did not answer, and the
// request that reaches the server later is known as its own and dropped.
TEST_F(NodeWhoseSeedIsItself, ARelayThatGaveUpBeforeItsRequestCameBackIsStillAppliedOnce) {
  register_both_then_seed_is_self();
  const double bruno = balance("bruno");
  ctx->seed.client.limits.ledger_relay.reply_timeout = 1ms;
  // Relayed together, before any of them could show the seed is this node.
  constexpr int kTransfers = 16;
  EXPECT_EQ(transfers_at_once(kTransfers), kTransfers);
  // Every request the relays sent has reached the server and been dropped.
  EXPECT_TRUE(eventually([&] { return !state->own_requests->awaiting(); }));
  EXPECT_EQ(transfers_handled, kTransfers);
  EXPECT_EQ(transfer_records(), std::size_t{kTransfers});
  EXPECT_NEAR(bruno + kTransfers * 0.01, balance("bruno"), 1e-9);
}

}  // namespace
}  // namespace tolvex::api
