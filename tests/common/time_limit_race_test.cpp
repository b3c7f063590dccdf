// Outgoing exchanges whose time limit passes just as their answer lands, run
// from many coroutines at once on an executor that several threads run (as the
// API handler pool and the node's runtime are). The operation and its timer
// then complete on two threads in the same instant; whichever wins cancels the
// other, and that must never touch a socket, pipe or timer the resumed caller
// has already freed. Under the sanitizer lane a use-after-free is reported;
// in a Release build the damage is silent or a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/process.hpp"

namespace tolvex::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `lanes` coroutines on a pool of four threads, each calling `round(lane, i)`
// `rounds` times one after the other; the pool is joined before returning.
void run_lanes(int lanes, int rounds, const std::function<asio::awaitable<void>(int lane, int round)>& round) {
  asio::thread_pool pool(16);
  std::vector<std::future<void>> done;
  for (int lane = 0; lane < lanes; ++lane)
    done.push_back(asio::co_spawn(
        pool,
        [&round, lane, rounds]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) co_await round(lane, i);
        },
        asio::use_future));
  for (auto& d : done) d.get();
  pool.join();
}

// A peer that answers each request with a head and then a stream of small
// writes for `stream_for(index)`, then closes: the client's reads always find
// bytes waiting, so one of them starts with only microseconds left of its
// limit whenever the stream outlasts it. Its loop is held by a work guard, so
// it never runs out of work between connections, and the constructor returns
// only once the accept loop runs on that loop's thread.
class StreamingPeer {
 public:
  explicit StreamingPeer(std::function<Clock::duration(std::size_t)> stream_for)
      : stream_for_(std::move(stream_for)) {
    std::promise<void> accepting;
    asio::co_spawn(io_, accept_loop(accepting), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    accepting.get_future().wait();
  }
  ~StreamingPeer() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      guard_.reset();
      io_.stop();
    });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }
  static constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\n\r\n";
  static constexpr std::size_t kPiece = 64;

 private:
  asio::awaitable<void> accept_loop(std::promise<void>& accepting) {
    accepting.set_value();  // the constructor's promise: not to be touched after this
    for (std::size_t index = 0;; ++index) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(socket), stream_for_(index)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket, Clock::duration stream_for) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    char request[1024];
    (void)co_await socket.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    const std::string piece(kPiece, 'x');
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(kHead), asio::as_tuple(asio::use_awaitable));
    const auto end = Clock::now() + stream_for;
    while (!wec && Clock::now() < end) {
      std::tie(wec, n) = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      co_await asio::post(socket.get_executor(), asio::use_awaitable);  // the other connections' turn
    }
    socket.close(ec);
  }

  std::function<Clock::duration(std::size_t)> stream_for_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

TEST(TimeLimitRace, ExchangesWhoseReplyEndsAtTheirLimit) {
  static constexpr auto kLimit = 2ms;
  // Streams end from a little before the client's limit to a little after.
  StreamingPeer peer(
      [](std::size_t index) -> Clock::duration { return kLimit * (80 + static_cast<int>(index * 7919 % 40)) / 100; });
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  run_lanes(32, 150, [&](int, int) -> asio::awaitable<void> {
    HttpExchangeOptions o;
    o.connect_timeout = 5s;
    o.reply_timeout = kLimit;
    o.reply_cap = 64u << 20;
    auto reply = co_await http_exchange("127.0.0.1", peer.port(), "GET / HTTP/1.1\r\n\r\n", o);
    const bool well_formed = reply ? reply->starts_with(StreamingPeer::kHead) &&
                                         (reply->size() - StreamingPeer::kHead.size()) % StreamingPeer::kPiece == 0
                                   : reply.error() == HttpClientError::Timeout;
    if (!well_formed) {
      std::lock_guard g(failures_mutex);
      failures.push_back(reply ? reply->substr(0, 40) : std::string(to_string(reply.error())));
    }
  });
  // An exchange that timed out counts as well formed: without connections
  // accepted there would be nothing to check.
  EXPECT_GT(peer.accepted(), 0u) << "the peer accepted no connection";
  EXPECT_TRUE(failures.empty()) << failures.size() << " exchanges went wrong, the first: " << failures.front();
}

TEST(TimeLimitRace, ChildrenThatEndAtTheirTimeout) {
  // A child that exits at once lives about as long as its spawn takes; the
  // time-outs are spread around that, so some expire just as the child ends.
  std::atomic<int> exited{0}, timed_out{0}, other{0};
  run_lanes(16, 24, [&](int lane, int round) -> asio::awaitable<void> {
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds((lane + round) % 3 + 1);
    auto r = co_await run_process("true", {}, o);
    ++(r.ok() ? exited : r.outcome == ProcessResult::Outcome::TimedOut ? timed_out : other);
  });
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(exited.load() + timed_out.load(), 0);
}

}  // namespace
}  // namespace tolvex::common
