// Loopback networking for tests: an io_context on worker threads, a listener
// on 127.0.0.1 with an ephemeral port, a scripted fake HTTP peer, a free port,
// and a raw blocking socket client (no HTTP library on the client side). The
// one place tests open sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvex::testing {

namespace asio = boost::asio;

// `request` without the request-id field a node puts on what it sends its seed
// (its value is random), so that the rest compares byte for byte.
inline std::string without_request_id(std::string request) {
  constexpr std::string_view kField = "\r\nX-Tolvex-Request-Id: ";
  const std::size_t head_end = request.find("\r\n\r\n");
  const std::size_t at = request.find(kField);
  if (at == std::string::npos || at >= head_end) return request;
  return request.erase(at, request.find("\r\n", at + kField.size()) - at);
}
using asio::ip::tcp;

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs a coroutine on the pool and waits for its result. It is spawned
  // from one of the pool's threads: co_spawn onto a running io_context from
  // a thread that does not run it is reported to crash, rarely, inside Asio.
  template <class T>
  T run(asio::awaitable<T> a) {
    std::promise<std::future<T>> spawned;
    asio::post(io_, [&] { spawned.set_value(asio::co_spawn(io_, std::move(a), asio::use_future)); });
    return spawned.get_future().get().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Accepts on 127.0.0.1:`port` (0: an ephemeral one) and runs `serve` for each
// connection.
class LoopbackListener {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket, tcp::endpoint)>;
  // The acceptor lives on a strand so that close() never races the accept loop;
  // connections run on the io_context's threads.
  LoopbackListener(asio::io_context& io, Serve serve, std::uint16_t port = 0)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        serve_(std::move(serve)) {
    // Spawned from the strand, as IoRunner::run spawns.
    asio::post(strand_, [this] { asio::co_spawn(strand_, accept_loop(), asio::detached); });
  }
  ~LoopbackListener() { close(); }
  std::uint16_t port() const { return port_; }
  void close() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::endpoint peer;
      auto [ec, socket] = co_await acceptor_.async_accept(io_.get_executor(), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      peer = socket.remote_endpoint(ec);
      asio::co_spawn(io_, serve_(std::move(socket), peer), asio::detached);
    }
  }
  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  Serve serve_;
};

// A fake HTTP peer: reads one request (head and Content-Length body), records
// it, and answers with reply(request_index, request_bytes). An empty reply
// hangs until the client gives up; the socket is closed after writing. A
// connection still being served when the peer goes finishes on the recorded
// state, which it shares (`reply` must stay callable until the io_context stops).
class FakeHttpPeer {
 public:
  // A reply function gives the reply's bytes; an empty text keeps the
  // connection open without a byte for 5 s, kReset resets it at once without
  // a byte (as a node's server drops a request) and kClose closes it so.
  using Reply = std::function<std::string(std::size_t index, const std::string& request)>;
  static inline const std::string kReset{"\0reset", 6};
  static inline const std::string kClose{"\0close", 6};
  FakeHttpPeer(asio::io_context& io, Reply reply)
      : shared_(std::make_shared<Shared>(std::move(reply))),
        listener_(io, [shared = shared_](tcp::socket s, tcp::endpoint) { return serve(shared, std::move(s)); }) {}
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard g(shared_->mutex);
    return shared_->requests;
  }

 private:
  struct Shared {
    explicit Shared(Reply r) : reply(std::move(r)) {}
    Reply reply;
    std::mutex mutex;
    std::vector<std::string> requests;
  };

  static asio::awaitable<void> serve(std::shared_ptr<Shared> shared, tcp::socket socket) {
    std::string data;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      data.append(buf, n);
      if (ec) break;
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      if (auto cl = data.find("Content-Length: "); cl != std::string::npos && cl < end)
        length = std::stoul(data.substr(cl + 16));
      if (data.size() >= end + 4 + length) break;
    }
    std::size_t index;
    {
      std::lock_guard g(shared->mutex);
      index = shared->requests.size();
      shared->requests.push_back(data);
    }
    std::string reply = shared->reply(index, data);
    if (reply == kReset) {
      const ::linger hard{1, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      boost::system::error_code ec;
      socket.close(ec);
      co_return;
    }
    if (reply == kClose) {
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      co_return;
    }
    if (reply.empty()) {
      asio::steady_timer t(socket.get_executor(), std::chrono::seconds(5));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  std::shared_ptr<Shared> shared_;
  LoopbackListener listener_;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago): a
// refused connection, or a port to start a server on.
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking client socket for byte-exact exchanges.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(3000)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(recv_timeout.count() / 1000),
               static_cast<suseconds_t>((recv_timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends everything; false on an error (e.g. the peer reset the connection).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads until end of stream, an error or the receive time-out.
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_cleanly_ = n == 0;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `n` bytes arrived (fewer on end of stream, error or time-out).
  std::string read_exactly(std::size_t n) {
    std::string out;
    char buf[8192];
    while (out.size() < n) {
      auto k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }
  bool ended_cleanly() const { return ended_cleanly_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_cleanly_ = false;
};

// Sends `request`, half-closes, and returns the whole reply.
inline std::string raw_exchange(std::uint16_t port, std::string_view request, bool half_close = true) {
  RawClient c(port);
  c.send(request);
  if (half_close) c.shutdown_write();
  return c.read_all();
}

}  // namespace tolvex::testing
