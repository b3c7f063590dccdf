#include "server/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "server/connection.hpp"

namespace tolvex::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::expected<tcp::acceptor, std::error_code> try_bind(const asio::any_io_executor& ex, const asio::ip::address& addr,
                                                       std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return acceptor;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Counts the connections being served. Lives on the accept loop's strand;
// finishing connections post their release there.
struct ConnectionSlots {
  explicit ConnectionSlots(asio::strand<asio::any_io_executor> s) : strand(s), wake(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;
  std::size_t active = 0;
};

asio::awaitable<void> serve_one(tcp::socket socket, tcp::endpoint peer, std::filesystem::path web_root,
                                std::shared_ptr<ServerContext> context, std::shared_ptr<ConnectionSlots> slots,
                                std::shared_ptr<AsyncBudget> handler_slots) {
  struct Release {
    std::shared_ptr<ConnectionSlots> slots;
    ~Release() {
      asio::post(slots->strand, [s = slots] {
        --s->active;
        s->wake.cancel();
      });
    }
  } release{std::move(slots)};
  co_await serve_connection(std::move(socket), peer, std::move(web_root), std::move(context),
                            std::move(handler_slots));
}

asio::awaitable<void> accept_on_strand(tcp::acceptor& acceptor, std::filesystem::path web_root,
                                       std::shared_ptr<ServerContext> context, ServerOptions options,
                                       std::shared_ptr<ConnectionSlots> slots) {
  auto handler_slots = std::make_shared<AsyncBudget>(options.max_connections);
  for (;;) {
    while (slots->active >= options.max_open_connections) {
      slots->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await slots->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      co_await sleep_for(options.accept_error_pause);
      continue;
    }
    ++slots->active;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_one(std::move(socket), peer, web_root, context, slots, handler_slots), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::expected<BoundListener, std::error_code>> bind_listener(std::uint16_t port,
                                                                             const ServerOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  int failures = 0;
  std::error_code last;
  for (;;) {
    auto all = try_bind(ex, asio::ip::address_v4::any(), port);
    if (all) co_return BoundListener{std::move(*all), false};
    last = all.error();
    ++failures;
    if (failures > options.loopback_after_failures) {
      auto lo = try_bind(ex, asio::ip::address_v4::loopback(), port);
      if (lo) {
        fmt::print(stderr, "Notice: Bound to localhost fallback 127.0.0.1:{} instead of 0.0.0.0\n", port);
        std::fflush(stderr);
        co_return BoundListener{std::move(*lo), true};
      }
      if (failures > options.give_up_after_failures) co_return std::unexpected(last);
    }
    co_await sleep_for(options.bind_retry_delay);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::filesystem::path web_root,
                                  std::shared_ptr<ServerContext> context, ServerOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto slots = std::make_shared<ConnectionSlots>(strand);
  co_await asio::co_spawn(strand, accept_on_strand(acceptor, std::move(web_root), std::move(context), options, slots),
                          asio::use_awaitable);
}

asio::awaitable<std::error_code> run_server(std::uint16_t port, std::filesystem::path web_root,
                                            std::shared_ptr<ServerContext> context,
                                            std::function<void(bool loopback_fallback)> on_listening,
                                            ServerOptions options) {
  auto bound = co_await bind_listener(port, options);
  if (!bound) {
    fmt::print(stderr, "Server error: {}\n", bound.error().message());
    std::fflush(stderr);
    co_return bound.error();
  }
  if (on_listening) on_listening(bound->loopback_fallback);
  co_await accept_loop(bound->acceptor, std::move(web_root), std::move(context), options);
  co_return std::error_code{};
}

}  // namespace tolvex::server
