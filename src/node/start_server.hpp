// The listening socket and the accept loop. The bind on all interfaces is
// retried; from the sixth failure on the loopback address is tried after each
// failure; after the 21st the server gives up. Accepting then runs forever,
// each connection a detached coroutine, at most `max_connections` at once
// (more wait in the listen backlog).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "node/connection_handler.hpp"

namespace tolvex::node {

struct ServerOptions {
  std::chrono::milliseconds bind_retry_delay{500};
  int loopback_after_failures = 5;  // the loopback bind follows failures beyond this count
  int give_up_after_failures = 20;  // give up once a failure beyond this count is not rescued
  std::size_t max_connections = 512;
  std::chrono::milliseconds accept_error_pause{50};
};

struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  bool loopback_fallback = false;
};

// Binds as described above, printing the fallback notice on standard error.
// The error is the last all-interfaces bind's.
boost::asio::awaitable<std::expected<BoundListener, std::error_code>> bind_listener(std::uint16_t port,
                                                                                   const ServerOptions& options);

// Binds, prints the gateway banner and accepts forever; returns only after
// giving up binding, having printed "Server error: {}" on standard error.
boost::asio::awaitable<void> start_server(std::filesystem::path dashboard_dir, std::shared_ptr<NodeState> state,
                                          std::uint16_t port, ConnectionHandler handler,
                                          ServerOptions options = {});

// The accept loop alone, on an already bound listener; never returns.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, std::filesystem::path dashboard_dir,
                                         std::shared_ptr<NodeState> state, ConnectionHandler handler,
                                         ServerOptions options);

}  // namespace tolvex::node
