// What one outgoing exchange costs the node: common::http_exchange round trips
// a second on loopback against a peer that answers at once (a small reply,
// then close), and common::run_process runs of `true` a second, each from
// CLIENTS coroutines at once on an executor of THREADS threads (a thread pool;
// 1: an io_context run by one thread). The peer runs on threads of its own.
// Prints the rates and the client side's CPU time per exchange (user + system
// of the whole process less the peer's threads cannot be told apart, so the
// figure is for the whole process: compare builds, not absolute values).
// Usage: tolvex-exchange-rate [SECONDS (5)] [THREADS (4)] [CLIENTS (16)]
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/process.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> answer(tcp::socket socket) {
  char buf[4096];
  (void)co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"success\":true}";
  (void)co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  socket.close(ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
  }
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `one` back to back from `clients` coroutines for `seconds`; returns the
// count done.
template <class Executor>
long run_for(Executor ex, int clients, double seconds, const std::function<asio::awaitable<bool>()>& one) {
  std::atomic<long> done{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::future<void>> lanes;
  for (int i = 0; i < clients; ++i)
    lanes.push_back(asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (Clock::now() < end)
            if (co_await one()) ++done;
        },
        asio::use_future));
  for (auto& l : lanes) l.get();
  return done.load();
}

void measure(const char* what, int threads, int clients, double seconds,
             const std::function<asio::awaitable<bool>()>& one) {
  const double cpu0 = cpu_seconds();
  long done = 0;
  if (threads <= 1) {
    asio::io_context io{1};
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    done = run_for(io.get_executor(), clients, seconds, one);
    work.reset();
    runner.join();
  } else {
    asio::thread_pool pool(static_cast<std::size_t>(threads));
    done = run_for(pool.get_executor(), clients, seconds, one);
    pool.join();
  }
  const double cpu = cpu_seconds() - cpu0;
  std::printf("%-14s %d thread(s), %d clients: %8.0f /s, %6.1f us CPU each (whole process)\n", what, threads, clients,
              static_cast<double>(done) / seconds, done ? cpu / static_cast<double>(done) * 1e6 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;

  asio::io_context peer_io;
  tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(peer_io, accept_loop(acceptor), asio::detached);
  std::vector<std::thread> peer_threads;
  for (int i = 0; i < 2; ++i) peer_threads.emplace_back([&] { peer_io.run(); });

  const std::string request = tolvex::common::build_http_request("GET", "127.0.0.1", "/", std::nullopt);
  measure("http_exchange", threads, clients, seconds, [&]() -> asio::awaitable<bool> {
    auto r = co_await tolvex::common::http_exchange("127.0.0.1", port, request, {});
    co_return r.has_value();
  });
  measure("run_process", threads, clients, seconds, [&]() -> asio::awaitable<bool> {
    tolvex::common::ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    auto r = co_await tolvex::common::run_process("true", {}, o);
    co_return r.ok();
  });

  peer_io.stop();
  for (auto& t : peer_threads) t.join();
  return 0;
}
