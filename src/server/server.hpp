// The HTTP server: the listening socket and the accept loop over the
// connection task (server/connection.hpp) and one shared ServerContext.
//
// Binding: all interfaces (0.0.0.0) first, retried every `bind_retry_delay`;
// from the sixth failure on the loopback address is tried after each failure
// (with a notice on standard error); after the 21st failure that the loopback
// bind does not rescue the server gives up. Accepting then runs forever on
// the server's event loops (EventLoops, made at start before the node says it
// is online): each a single-threaded
// io_context on its own thread, all waiting on the one listener's queue (so
// a free loop takes the next connection), each keeping every connection it
// accepted, from accept to close, on that thread. So a
// request crosses no thread unless its handler runs elsewhere (the API's
// handler pool), and the loops share no lock but the two budgets' (handler
// slots, body bytes) and the count of open connections. At most
// `max_open_connections` connections are open at once over all loops: a
// connection accepted past that is answered 503 "Server busy with other
// replies; retry later" at once and closed (the node sets the limit from its
// open-files limit, so that connections cannot take the descriptors its own
// work needs); across all loops at most `max_connections` requests, read
// whole, are handled at once (more wait for a slot). The listeners defer the
// accept until a connection's first bytes have arrived (TCP_DEFER_ACCEPT, 1 s):
// a connection that sends nothing reaches the server about a second late, its
// read time-out then runs as for any other. Connections still sending their
// request hold no handler slot, so slow or idle clients cannot starve live
// requests; the head deadline and the body progress rule (connection.hpp) bound
// how long they stay. A loop takes one connection off the queue per turn and
// lets the work already on it go first, so a flood of new connections spreads
// over the loops that are free rather than piling on whichever woke first.
//
// Descriptors: the loops keep one descriptor spare (made with them). When the
// process has no other, a connection waiting to be accepted is taken with the
// spare one and answered 503 "Server busy with other replies; retry later" at
// once, then closed, rather than waiting with no answer until a descriptor
// frees. After any other accept error the loop pauses `accept_error_pause`
// instead of spinning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "server/routes.hpp"

namespace tolvex::server {

struct ServerOptions {
  std::chrono::milliseconds bind_retry_delay{500};
  int loopback_after_failures = 5;  // the loopback bind follows failures beyond this count
  int give_up_after_failures = 20;  // give up once a failure beyond this count is not rescued
  std::size_t max_connections = 512;        // requests handled at once
  std::size_t max_open_connections = 4096;  // connections open at once, reading or handled (more are turned away)
  std::size_t io_threads = 1;                // the event loops accept_loop makes when given none (at least one)
  std::chrono::milliseconds accept_error_pause{50};
};

// The server's event loops, each a single-threaded io_context on a thread of
// its own, made before the server listens so that a process that cannot make
// them fails its start. They wait until accept_loop gives them the listener;
// destroying them stops them, closes their listeners and ends their
// connections.
class EventLoops {
 public:
  // `count` loops (at least one); the error is the system's reason a thread
  // could not be made (the loops made before it are stopped).
  static std::expected<std::unique_ptr<EventLoops>, std::error_code> start(std::size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const;
  // The descriptors serving will add to those the process holds once the
  // loops are made: the listener and a copy of it for each other loop.
  std::size_t descriptors_to_come() const;
  // The descriptors the loops may hold at once, beyond their connections, to
  // answer connections past the limit of open ones: one each.
  std::size_t descriptors_to_turn_away() const;
  // The most connections open at once over all loops (at least one); set by
  // accept_loop from ServerOptions::max_open_connections.
  void set_max_open_connections(std::size_t limit);

  struct Loop;  // server.cpp
  class SpareDescriptor;  // server.cpp
  class OpenConnections;  // server.cpp
  Loop& loop(std::size_t i) { return *loops_[i]; }

 private:
  EventLoops();
  // Both outlive the loops, whose accepts and connections use them.
  std::unique_ptr<SpareDescriptor> spare_;
  std::unique_ptr<OpenConnections> connections_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  bool loopback_fallback = false;
};

// Binds as described above, printing the fallback notice on standard error.
// The error is the last all-interfaces bind's. A bind succeeds only on a port
// no listener holds (even one that allows port sharing); the listener it gives
// allows port sharing, for the event loops' listeners.
boost::asio::awaitable<std::expected<BoundListener, std::error_code>> bind_listener(std::uint16_t port,
                                                                                    const ServerOptions& options);

// The accept loop alone, on an already bound listener; never returns. Every
// connection is served by serve_connection with `web_root` and `context`, on
// `loops` (when none are given, options.io_threads loops are made here; when
// they cannot be, "Server error: {}" is printed and the task ends). The
// first event loop takes the listener's descriptor over (`acceptor` is left
// closed); the others accept from copies of its descriptor. The loops run until this task is destroyed
// (with its io_context), which stops them, closes their listeners and ends
// their connections.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, std::filesystem::path web_root,
                                         std::shared_ptr<ServerContext> context, ServerOptions options,
                                         std::unique_ptr<EventLoops> loops = nullptr);

// Binds, calls `on_listening(loopback_fallback)` once bound and accepts
// forever on `loops` (see accept_loop). Returns only after giving up binding,
// having printed "Server error: {}" on standard error; the result is the bind
// error.
boost::asio::awaitable<std::error_code> run_server(std::uint16_t port, std::filesystem::path web_root,
                                                   std::shared_ptr<ServerContext> context,
                                                   std::function<void(bool loopback_fallback)> on_listening,
                                                   ServerOptions options = {},
                                                   std::unique_ptr<EventLoops> loops = nullptr);

}  // namespace tolvex::server
