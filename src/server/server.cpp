#include "server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/close_on_exec.hpp"
#include "common/thread.hpp"
#include "server/connection.hpp"

namespace tolvex::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
constexpr int kDeferAcceptSeconds = 1;

// A listener at addr:port. The port must be free: a plain bind is tried first,
// so that a listener of another process fails it even where that one allows
// port sharing. The listener itself allows it (SO_REUSEPORT).
std::expected<tcp::acceptor, std::error_code> try_bind(const asio::any_io_executor& ex, const asio::ip::address& addr,
                                                       std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint ep(addr, port);
  {
    tcp::acceptor probe(ex);
    common::open_close_on_exec(probe, ep.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (ec) return std::unexpected(std::error_code(ec));
  }
  tcp::acceptor acceptor(ex);
  common::open_close_on_exec(acceptor, ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.set_option(ReusePort(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return acceptor;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// One descriptor kept open for the moment the process has no other (accept
// fails with EMFILE or ENFILE): closed, it lets one waiting connection be
// accepted and answered at once, then it is opened again. The loops' own
// accepts hold `accepting_` shared, the spare's holds it alone, so that no
// loop's accept takes the descriptor the spare just gave up; another thread
// of the process may still take it (a file, an outgoing exchange), and the
// spare is then opened again at the next chance: the next such accept error
// or a connection's close.
class EventLoops::SpareDescriptor {
 public:
  SpareDescriptor() : fd_(open_spare()) {}
  ~SpareDescriptor() {
    if (const int fd = fd_.load(); fd >= 0) ::close(fd);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  bool held() const { return fd_.load(std::memory_order_relaxed) >= 0; }

  // A loop's accept of its next connection: `accept` runs with the spare
  // left alone.
  template <typename Accept>
  int accept_shared(Accept&& accept) {
    std::shared_lock lock(accepting_);
    return accept();
  }

  enum class Outcome : std::uint8_t {
    kAnswered,     // a waiting connection got the 503 and was closed
    kNoneWaiting,  // the queue was empty
    kUnavailable,  // no spare, and no descriptor free to make it again
  };

  // Answers the next connection waiting on `listener` (non-blocking) with the
  // spare descriptor.
  Outcome answer_one(int listener) noexcept {
    std::unique_lock lock(accepting_);
    int spare = fd_.load(std::memory_order_relaxed);
    if (spare < 0) spare = open_spare();
    if (spare < 0) return Outcome::kUnavailable;
    ::close(spare);
    Outcome outcome = Outcome::kNoneWaiting;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      answer_without_task(fd);
      ::close(fd);
      outcome = Outcome::kAnswered;
    } else if (errno == EMFILE || errno == ENFILE) {
      outcome = Outcome::kUnavailable;  // another thread took the freed descriptor first
    }
    fd_.store(open_spare(), std::memory_order_relaxed);
    return outcome;
  }

  // Makes the spare again if it was lost, now that a descriptor was freed.
  void refill() noexcept {
    if (held()) return;
    std::unique_lock lock(accepting_);
    if (fd_.load(std::memory_order_relaxed) < 0) fd_.store(open_spare(), std::memory_order_relaxed);
  }

 private:
  static int open_spare() noexcept { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  std::shared_mutex accepting_;
  std::atomic<int> fd_;
};

// The connections open at once over all the loops, and the most there may
// be: a loop takes one on only while the count is below that (touched by each
// loop once per connection, at its accept and its close).
class EventLoops::OpenConnections {
 public:
  void set_limit(std::size_t limit) { limit_.store(std::max<std::size_t>(limit, 1), std::memory_order_relaxed); }
  // Counts one more open connection; false, counting nothing, at the limit.
  bool open() noexcept {
    if (open_.fetch_add(1, std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed)) return true;
    open_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void close() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> limit_{1};
};

// One event loop of the server: a single-threaded io_context on a thread of
// its own, accepting from the server's listener once accept_loop gives it one
// (until then `work` keeps it waiting). Every connection it accepts lives on it
// from accept to close, so nothing of a connection crosses threads (no strand,
// no lock but the spare descriptor's, shared, around the accept itself, and
// the atomic count of open connections, no wake-up of another thread) unless
// its handler runs elsewhere.
struct EventLoops::Loop {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  tcp::acceptor acceptor{io};
  SpareDescriptor* spare = nullptr;
  OpenConnections* connections = nullptr;
  common::Thread thread;
};

EventLoops::EventLoops() = default;

std::expected<std::unique_ptr<EventLoops>, std::error_code> EventLoops::start(std::size_t count) {
  // The loops made so far stop with `loops` when one cannot be made.
  try {
    std::unique_ptr<EventLoops> loops(new EventLoops);
    loops->spare_ = std::make_unique<SpareDescriptor>();
    if (!loops->spare_->held()) return std::unexpected(std::error_code(errno, std::system_category()));
    loops->connections_ = std::make_unique<OpenConnections>();
    // Every loop's thread is launched before any is waited for: they make
    // their state together.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      loops->loops_.push_back(std::make_unique<Loop>());
      Loop& l = *loops->loops_.back();
      l.spare = loops->spare_.get();
      l.connections = loops->connections_.get();
      auto thread = common::Thread::launch(common::stack::kEventLoop, [&io = l.io] { common::run_catching(io); });
      if (!thread) return std::unexpected(thread.error());
      l.thread = std::move(*thread);
    }
    std::error_code unprepared;
    for (auto& l : loops->loops_)
      if (const std::error_code e = l->thread.ready(); e && !unprepared) unprepared = e;
    if (unprepared) return std::unexpected(unprepared);
    return loops;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

EventLoops::~EventLoops() {
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

std::size_t EventLoops::size() const { return loops_.size(); }

std::size_t EventLoops::descriptors_to_come() const { return loops_.size(); }

std::size_t EventLoops::descriptors_to_turn_away() const { return loops_.size(); }

void EventLoops::set_max_open_connections(std::size_t limit) { connections_->set_limit(limit); }

namespace {

// Gives `loop` a copy of the server's listening descriptor. All loops wait on
// the one accept queue, so whichever loop is free takes the next connection;
// with a queue per loop (SO_REUSEPORT) the kernel hashes each connection to a
// loop whatever that loop is busy with, and the connections queued behind a
// loop whose thread is busy or preempted make the slow tail of the latencies.
bool listen_on_loop(EventLoops::Loop& loop, const tcp::endpoint& endpoint, int shared_fd) {
  boost::system::error_code ec;
  const int copy = ::fcntl(shared_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  loop.acceptor.assign(endpoint.protocol(), copy, ec);
  if (ec) ::close(copy);
  return !ec;
}

// A connection is carried as its bare descriptor from its accept until its
// task has been made, so that when there is no memory for the task the
// connection is still there to be answered (503, answer_without_task).
struct Accepted {
  int fd = -1;
  tcp::endpoint peer;
};

// The next connection of `loop`'s listener (close-on-exec), waiting for one
// when none is queued; fd -1 (and errno) for an error of the accept itself.
// When the process is out of descriptors, the connections waiting meanwhile
// are answered with the spare one (503) and closed.
asio::awaitable<Accepted> next_connection(EventLoops::Loop& loop) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const auto accept = [&] {
      return ::accept4(loop.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    };
    const int fd = loop.spare ? loop.spare->accept_shared(accept) : accept();
    if (fd >= 0) {
      Accepted a;
      a.fd = fd;
      std::memcpy(a.peer.data(), &address, std::min<std::size_t>(length, a.peer.capacity()));
      a.peer.resize(std::min<std::size_t>(length, a.peer.capacity()));
      co_return a;
    }
    // A connection that was reset while queued, or a signal: the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if ((errno == EMFILE || errno == ENFILE) && loop.spare) {
      // The kernel refuses before it looks at the queue: the spare tells
      // whether a connection was waiting.
      switch (loop.spare->answer_one(loop.acceptor.native_handle())) {
        case EventLoops::SpareDescriptor::Outcome::kAnswered:
          // Its turn taken: the loop's other work goes first.
          co_await asio::post(loop.io, asio::use_awaitable);
          continue;
        case EventLoops::SpareDescriptor::Outcome::kNoneWaiting: errno = EAGAIN; break;
        case EventLoops::SpareDescriptor::Outcome::kUnavailable: errno = EMFILE; co_return Accepted{};
      }
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Accepted{};
    auto [ec] = co_await loop.acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      errno = ec.value();
      co_return Accepted{};
    }
  }
}

asio::awaitable<void> serve_one(Accepted accepted, std::filesystem::path web_root,
                                std::shared_ptr<ServerContext> context, EventLoops::Loop& loop,
                                std::shared_ptr<AsyncBudget> handler_slots) {
  struct Release {
    EventLoops::Loop& loop;
    ~Release() {
      loop.connections->close();
      // The connection's descriptor is closed by now.
      if (loop.spare) loop.spare->refill();
    }
  } release{loop};
  tcp::socket socket(co_await asio::this_coro::executor);
  std::optional<asio::awaitable<void>> task;
  try {
    boost::system::error_code ec;
    socket.assign(accepted.peer.protocol(), accepted.fd, ec);
    if (!ec)
      task.emplace(serve_connection_on(socket, accepted.peer, std::move(web_root), std::move(context),
                                       std::move(handler_slots)));
  } catch (...) {
    common::log_fault("connection task not made", std::current_exception());
  }
  if (!task) {
    // The loop could not take the descriptor on, or there was no memory for
    // the connection's task.
    boost::system::error_code ignored;
    if (socket.is_open()) {
      answer_without_task(socket.native_handle());
      socket.close(ignored);
    } else {
      answer_without_task(accepted.fd);
      ::close(accepted.fd);
    }
    co_return;
  }
  co_await std::move(*task);
}

// Accepts `loop`'s connections and makes each its task, for as long as the
// listener is open; a connection past the server's limit of open ones is
// answered 503 at once and closed. A step that finds no memory (a wait, a
// connection's task) costs a pause, never the loop: a loop whose accepting
// ended would leave the connections it would take unanswered.
asio::awaitable<void> accept_on_loop(EventLoops::Loop& loop, std::filesystem::path web_root,
                                     std::shared_ptr<ServerContext> context, ServerOptions options,
                                     std::shared_ptr<AsyncBudget> handler_slots) {
  for (;;) {
    bool pause = false;
    try {
      const Accepted accepted = co_await next_connection(loop);
      if (accepted.fd < 0) {
        if (!loop.acceptor.is_open()) co_return;
        pause = true;  // out of descriptors and the like: pause instead of spinning
      } else if (!loop.connections->open()) {
        // As many are open as the server may hold: this one is told so at
        // once, rather than left waiting for one of them to end.
        answer_without_task(accepted.fd);
        ::close(accepted.fd);
        co_await asio::post(loop.io, asio::use_awaitable);
      } else {
        try {
          asio::co_spawn(loop.io, serve_one(accepted, web_root, context, loop, handler_slots), asio::detached);
        } catch (...) {
          // Thrown before the task ran (its frame, or co_spawn's own): the
          // connection is still this loop's.
          loop.connections->close();
          common::log_fault("connection task not made", std::current_exception());
          answer_without_task(accepted.fd);
          ::close(accepted.fd);
          pause = true;
        }
        // One connection a turn: the new task and whatever else waits on
        // this loop go before its next accept, and the connections queued
        // meanwhile go to the loops that are free. A loop that took the whole
        // queue at once would serve every connection of a flood on its own.
        if (!pause) co_await asio::post(loop.io, asio::use_awaitable);
      }
    } catch (...) {
      common::log_fault("accept loop fault", std::current_exception());
      pause = true;
    }
    if (!pause) continue;
    try {
      co_await sleep_for(options.accept_error_pause);
    } catch (...) {
      // Not even a timer to wait on: this loop's connections wait as long.
      std::this_thread::sleep_for(options.accept_error_pause);
    }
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
                                  std::shared_ptr<ServerContext> context, ServerOptions options,
                                  std::unique_ptr<EventLoops> loops) {
  if (!loops) {
    auto started = EventLoops::start(options.io_threads);
    if (!started) {
      fmt::print(stderr, "Server error: {}\n", started.error().message());
      std::fflush(stderr);
      co_return;
    }
    loops = std::move(*started);
  }
  auto handler_slots = std::make_shared<AsyncBudget>(options.max_connections);

  boost::system::error_code ec;
  const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
  // The first loop takes the listener over; the others share its queue. A
  // loop that cannot get a copy of it stays idle.
  std::vector<EventLoops::Loop*> listening;
  EventLoops::Loop& first = loops->loop(0);
  const int listener_fd = acceptor.release(ec);
  if (ec) co_return;
  first.acceptor.assign(endpoint.protocol(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    co_return;
  }
  listening.push_back(&first);
  for (std::size_t i = 1; i < loops->size(); ++i) {
    if (!listen_on_loop(loops->loop(i), endpoint, listener_fd)) break;
    listening.push_back(&loops->loop(i));
  }
  loops->set_max_open_connections(options.max_open_connections);
  for (EventLoops::Loop* l : listening) {
    // A connection is handed over once its first bytes are there, so the
    // first read finds the request instead of waiting for it in the loop.
    l->acceptor.set_option(DeferAccept(kDeferAcceptSeconds), ec);
    // Connections are taken off the queue directly (next_connection), and an
    // empty queue must not block the loop.
    l->acceptor.non_blocking(true, ec);
    // Spawned from the loop's own thread, which already runs.
    asio::post(l->io, [l, web_root, context, options, handler_slots] {
      asio::co_spawn(l->io, accept_on_loop(*l, web_root, context, options, handler_slots), asio::detached);
    });
  }
  // Waits for ever; destroying this task stops the loops.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::error_code> run_server(std::uint16_t port, std::filesystem::path web_root,
                                            std::shared_ptr<ServerContext> context,
                                            std::function<void(bool loopback_fallback)> on_listening,
                                            ServerOptions options, std::unique_ptr<EventLoops> loops) {
  auto bound = co_await bind_listener(port, options);
  if (!bound) {
    fmt::print(stderr, "Server error: {}\n", bound.error().message());
    std::fflush(stderr);
    co_return bound.error();
  }
  if (on_listening) on_listening(bound->loopback_fallback);
  co_await accept_loop(bound->acceptor, std::move(web_root), std::move(context), options, std::move(loops));
  co_return std::error_code{};
}

}  // namespace tolvex::server
