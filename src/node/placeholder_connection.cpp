/*
 * Answers a TCP connection with one fixed HTTP 200 JSON reply naming this node, then closes it. It
 * waits for one read or 15 seconds, whichever ends first, and does not look at what was read.
 */
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/connection_handler.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

boost::asio::awaitable<void> placeholder_connection(boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ip::tcp::endpoint peer,
                                                    std::filesystem::path dashboard_dir,
                                                    std::shared_ptr<NodeState> state) {
  (void)peer;
  (void)dashboard_dir;
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  // Read what the client sent so far (one read is enough for a fixed answer).
  char buf[4096];
  // A client that never sends must not hold its connection slot for ever.
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(15));
  (void)co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::string body = fmt::format("{{\"success\":true,\"node_id\":\"{}\",\"status\":\"ONLINE\"}}", state->node_id);
  // Content-Length is the body's byte count, and Connection: close tells the client no second
  // request is read.
  std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  (void)co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  // as_tuple and this error_code keep the write and the shutdown from throwing, so the coroutine
  // ends quietly on a closed socket.
  boost::system::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace tolvex::node
