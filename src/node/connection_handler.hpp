// What the accept loop hands each accepted connection to. The handler reads
// one request, writes one response and closes; it reports nothing back, and
// any number of them run at once. Each connection's socket runs on its own
// strand, so a handler may run a read and a timer side by side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <memory>

namespace tolvex::node {

struct NodeState;

using ConnectionHandler = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer, std::filesystem::path dashboard_dir,
    std::shared_ptr<NodeState> state)>;

// Until the HTTP server is wired in: a fixed 200 reply naming the node.
boost::asio::awaitable<void> placeholder_connection(boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ip::tcp::endpoint peer,
                                                    std::filesystem::path dashboard_dir,
                                                    std::shared_ptr<NodeState> state);

}  // namespace tolvex::node
