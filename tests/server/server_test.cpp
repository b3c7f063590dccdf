#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server/response.hpp"
#include "server/server.hpp"
#include "support/net_support.hpp"

namespace tolvex::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A runtime on two threads for the duration of a test.
struct Runtime {
  asio::io_context ctx{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // Stops before the test's sockets go, so no task resumes on a destroyed acceptor.
  void stop() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Runtime() { stop(); }
};

ServerOptions fast_options() {
  ServerOptions o;
  o.bind_retry_delay = std::chrono::milliseconds(1);
  return o;
}

tcp::acceptor listen_on(asio::io_context& ctx, const char* address, std::uint16_t port) {
  tcp::acceptor a(ctx);
  tcp::endpoint ep(asio::ip::make_address(address), port);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  return a;
}

TEST(HttpServer, FallsBackToLoopbackWhenAllInterfacesAreTaken) {
  Runtime rt;
  // A listener on another loopback address blocks 0.0.0.0 but not 127.0.0.1.
  auto blocker = listen_on(rt.ctx, "127.0.0.2", 0);
  const auto port = blocker.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  std::optional<std::expected<BoundListener, std::error_code>> result;
  asio::co_spawn(
      rt.ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await bind_listener(port, fast_options())); },
      asio::use_future)
      .get();
  auto& bound = *result;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->loopback_fallback);
  EXPECT_EQ(bound->acceptor.local_endpoint(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(err, "Notice: Bound to localhost fallback 127.0.0.1:" + std::to_string(port) + " instead of 0.0.0.0\n");
}

TEST(HttpServer, GivesUpWhenBothBindsFail) {
  Runtime rt;
  auto blocker = listen_on(rt.ctx, "0.0.0.0", 0);
  const auto port = blocker.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto announce = [](bool) { std::fputs("listening\n", stdout); };
  const std::error_code error =
      asio::co_spawn(rt.ctx, run_server(port, ".", std::make_shared<ServerContext>(), announce, fast_options()),
                     asio::use_future)
          .get();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");  // never announced as listening
  EXPECT_EQ(err, "Server error: Address already in use\n");
  EXPECT_EQ(error, std::errc::address_in_use);
}

// A listener as the node binds it (allowing port sharing) on an ephemeral port.
tcp::acceptor bound_listener(asio::io_context& ctx) {
  std::optional<std::expected<BoundListener, std::error_code>> result;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await bind_listener(0, fast_options())); },
      asio::use_future)
      .get();
  if (!*result) throw std::runtime_error("bind: " + result->error().message());
  return std::move((*result)->acceptor);
}

// A port the server listens on is not free for another node, although the
// server's own event loops share it.
TEST(HttpServer, APortInUseByTheServerIsRefusedToAnotherBind) {
  Runtime rt;
  auto acceptor = bound_listener(rt.ctx);
  const auto port = acceptor.local_endpoint().port();
  ServerOptions options = fast_options();
  options.io_threads = 3;
  asio::co_spawn(rt.ctx, accept_loop(acceptor, "/dash", std::make_shared<ServerContext>(), options), asio::detached);
  ::testing::internal::CaptureStderr();
  const std::error_code error =
      asio::co_spawn(rt.ctx, run_server(port, ".", std::make_shared<ServerContext>(), nullptr, options),
                     asio::use_future)
          .get();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, std::errc::address_in_use);
  // The accept loop takes the listener over on one of the runtime's threads:
  // those end before the listener goes.
  rt.stop();
}

TEST(HttpServer, ServesConnectionsWithinTheLimit) {
  // One event loop; several on a plain listener; several on a listener bound as the node binds it.
  struct Case {
    std::size_t io_threads;
    bool port_sharing;
  } cases[] = {{1, false}, {3, false}, {3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.io_threads << " loops, port sharing " << c.port_sharing);
    Runtime rt;
    auto acceptor = c.port_sharing ? bound_listener(rt.ctx) : listen_on(rt.ctx, "127.0.0.1", 0);
    const auto port = acceptor.local_endpoint().port();
    std::atomic<int> current{0}, peak{0}, served{0};
    // Every request is held a little; the reply is the web root's name.
    auto context = std::make_shared<ServerContext>();
    context->routes.set(RouteId::Status, [&](const ParsedRequest&, RequestContext& rc) -> asio::awaitable<Response> {
      int now = ++current;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      --current;
      ++served;
      co_return bytes_response("text/plain", rc.web_root.string());
    });
    ServerOptions options;
    options.max_connections = 2;
    options.io_threads = c.io_threads;
    asio::co_spawn(rt.ctx, accept_loop(acceptor, "/dash", context, options), asio::detached);

    constexpr int kClients = 12;
    std::vector<std::thread> clients;
    std::vector<std::string> replies(kClients);
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { replies[i] = testing::raw_exchange(port, "GET /api/status HTTP/1.1\r\n\r\n"); });
    for (auto& t : clients) t.join();
    rt.stop();
    EXPECT_EQ(served.load(), kClients);
    EXPECT_LE(peak.load(), 2);
    for (const auto& r : replies)
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n") && r.ends_with("\r\n\r\n/dash")) << r;
  }
}

// A server whose /api/health answers "alive", and which lets a client take
// 30 s over a head or a read, so that clients holding a connection stay.
std::shared_ptr<ServerContext> alive_context() {
  auto context = std::make_shared<ServerContext>();
  context->limits.read_timeout = std::chrono::seconds(30);
  context->limits.head_deadline = std::chrono::seconds(30);
  context->routes.set(RouteId::Health, [](const ParsedRequest&, RequestContext&) -> asio::awaitable<Response> {
    co_return bytes_response("text/plain", "alive");
  });
  return context;
}

TEST(HttpServer, ClientsStillSendingDoNotStarveALiveRequest) {
  // One event loop, and several sharing the listener and the limit of open connections.
  for (std::size_t io_threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << io_threads << " loops");
    Runtime rt;
    auto acceptor = io_threads == 1 ? listen_on(rt.ctx, "127.0.0.1", 0) : bound_listener(rt.ctx);
    const auto port = acceptor.local_endpoint().port();
    auto context = alive_context();
    ServerOptions options;
    options.max_connections = 2;
    options.max_open_connections = 24;
    options.io_threads = io_threads;
    asio::co_spawn(rt.ctx, accept_loop(acceptor, "/dash", context, options), asio::detached);

    // More stalled clients than handler slots: partial heads, and a whole head
    // whose announced body never comes.
    std::vector<std::unique_ptr<testing::RawClient>> stalled;
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<testing::RawClient>(port));
      stalled.back()->send("GET /api/health HTTP/1.1\r\nHost: x\r\n");
    }
    for (int i = 0; i < 2; ++i) {
      stalled.push_back(std::make_unique<testing::RawClient>(port));
      stalled.back()->send("POST /api/health HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The live request is answered while they stay (its client gives up after 3 s).
    EXPECT_TRUE(testing::raw_exchange(port, "GET /api/health HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nalive"));
    stalled.clear();
    rt.stop();
  }
}

// At most max_open_connections are open at once over all the loops: while
// that many stay open, each further connection is answered 503 at once and
// closed, never left waiting for one of them to end; as soon as one ends, the
// next is served. Requests keep coming throughout, and every one gets a
// status line.
TEST(HttpServer, ConnectionsPastTheLimitAreTurnedAwayAtOnceAndServedOnceOneEnds) {
  constexpr std::size_t kLimit = 6;
  Runtime rt;
  auto acceptor = bound_listener(rt.ctx);
  const auto port = acceptor.local_endpoint().port();
  auto context = alive_context();
  ServerOptions options;
  options.max_open_connections = kLimit;
  options.io_threads = 3;
  asio::co_spawn(rt.ctx, accept_loop(acceptor, "/dash", context, options), asio::detached);
  constexpr char kHealth[] = "GET /api/health HTTP/1.1\r\n\r\n";
  const auto status_of = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  const std::string busy = status_of(reply_bytes(reply_budget_busy_response()));

  // Traffic that keeps coming, from before the limit is reached to after:
  // each request served or turned away, none left without a status line.
  std::atomic<bool> done{false};
  std::atomic<int> served_in_traffic{0}, turned_away_in_traffic{0};
  std::mutex others_mutex;
  std::vector<std::string> others;
  std::thread traffic([&] {
    while (!done) {
      const std::string status = status_of(testing::raw_exchange(port, kHealth));
      if (status == "HTTP/1.1 200 OK") {
        ++served_in_traffic;
      } else if (status == busy) {
        ++turned_away_in_traffic;
      } else {
        std::lock_guard lock(others_mutex);
        others.push_back(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto traffic_served = [&](int at_least) {
    for (int i = 0; i < 1000 && served_in_traffic < at_least; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return served_in_traffic >= at_least;
  };
  EXPECT_TRUE(traffic_served(3));

  // Connections that send part of a head and wait: once kLimit of them are
  // open, a request is turned away. (One that came while the traffic's
  // request held the last place was turned away itself: another takes its
  // place.)
  std::vector<std::unique_ptr<testing::RawClient>> held;
  for (int round = 0; round < 50 && held.size() < kLimit; ++round) {
    while (held.size() < kLimit) {
      held.push_back(std::make_unique<testing::RawClient>(port, std::chrono::milliseconds(100)));
      held.back()->send("GET /api/health HTTP/1.1\r\nHost: x\r\n");
    }
    std::erase_if(held, [](auto& c) { return !c->read_all().empty(); });
  }
  ASSERT_EQ(held.size(), kLimit);
  std::string probe;
  for (int i = 0; i < 100 && probe != busy; ++i) probe = status_of(testing::raw_exchange(port, kHealth));
  ASSERT_EQ(probe, busy);
  // While they stay, every request is answered so, at once (the wait for a
  // reply is far below the held heads' 30 s deadline).
  for (int i = 0; i < 20; ++i) {
    testing::RawClient c(port, std::chrono::milliseconds(5000));
    c.send(kHealth);
    const std::string reply = c.read_all();
    EXPECT_EQ(status_of(reply), busy) << reply;
    EXPECT_NE(reply.find(kReplyBudgetBusyMessage), std::string::npos) << reply;
  }
  EXPECT_GT(turned_away_in_traffic, 0);

  // One ends: requests are served again, and the limit holds for the rest.
  held.pop_back();
  std::string served;
  for (int i = 0; i < 100 && served != "alive"; ++i) {
    const std::string reply = testing::raw_exchange(port, kHealth);
    served = reply.substr(reply.find("\r\n\r\n") + 4);
  }
  EXPECT_EQ(served, "alive");
  held.clear();
  EXPECT_TRUE(traffic_served(served_in_traffic + 3));
  done = true;
  traffic.join();
  rt.stop();
  EXPECT_TRUE(others.empty()) << others.size() << " requests got " << others.front();
}

// A flood of new connections spreads over the loops: a loop takes one
// connection off the queue per turn, so while its reply costs time (here the
// handler holds the loop's thread) the connections queued behind it go to the
// other loops. A loop that took the whole queue at once would serve the flood
// alone, each connection waiting for all those before it, while the other
// loops idled. Requests keep coming meanwhile, and all are answered.
TEST(HttpServer, AFloodOfNewConnectionsSpreadsOverTheLoops) {
  constexpr int kLoops = 3;
  constexpr int kFlood = 30;
  Runtime rt;
  auto acceptor = bound_listener(rt.ctx);
  const auto port = acceptor.local_endpoint().port();

  // Each loop is first held by a request of its own, until the flood has
  // queued up behind them; then one loop is let go, and the others once it
  // has started on the flood.
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool first_free = false, all_free = false;
  std::map<std::thread::id, int> flood_by_loop;
  auto context = std::make_shared<ServerContext>();
  context->routes.set(RouteId::Status, [&](const ParsedRequest&, RequestContext&) -> asio::awaitable<Response> {
    std::unique_lock lock(mutex);
    const int place = holding++;
    changed.notify_all();
    changed.wait(lock, [&] { return all_free || (place == 0 && first_free); });
    co_return bytes_response("text/plain", "held");
  });
  context->routes.set(RouteId::Health, [&](const ParsedRequest& request, RequestContext&) -> asio::awaitable<Response> {
    if (request.query.contains("flood")) {
      // As a node's connection task does (its reads and writes race their
      // time limits), the task goes through its loop's queue before its
      // reply: the loop's next accept may come first.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      {
        std::lock_guard lock(mutex);
        ++flood_by_loop[std::this_thread::get_id()];
        all_free = true;
      }
      changed.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    co_return bytes_response("text/plain", "alive");
  });
  ServerOptions options;
  options.io_threads = kLoops;
  asio::co_spawn(rt.ctx, accept_loop(acceptor, "/dash", context, options), asio::detached);

  std::vector<std::thread> holders;
  for (int i = 0; i < kLoops; ++i)
    holders.emplace_back([&] { (void)testing::raw_exchange(port, "GET /api/status HTTP/1.1\r\n\r\n"); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding == kLoops; });  // every loop is held
  }
  std::vector<std::unique_ptr<testing::RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<testing::RawClient>(port, std::chrono::seconds(30)));
    ASSERT_TRUE(flood.back()->connected());
    flood.back()->send("GET /api/health?flood=1 HTTP/1.1\r\n\r\n");
    flood.back()->shutdown_write();
  }
  {
    std::lock_guard lock(mutex);
    first_free = true;
  }
  changed.notify_all();
  std::atomic<int> answered = 0;
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (testing::raw_exchange(port, "GET /api/health HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nalive")) ++answered;
    });
  for (auto& c : flood) EXPECT_TRUE(c->read_all().ends_with("\r\n\r\nalive"));
  for (auto& t : callers) t.join();
  for (auto& t : holders) t.join();
  rt.stop();
  EXPECT_EQ(answered.load(), 30);
  int busiest = 0;
  for (const auto& [loop, count] : flood_by_loop) busiest = std::max(busiest, count);
  EXPECT_EQ(flood_by_loop.size(), std::size_t{kLoops});
  EXPECT_LE(busiest, kFlood / 2) << "one loop served " << busiest << " of the " << kFlood;
}

}  // namespace
}  // namespace tolvex::server
