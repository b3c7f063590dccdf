// The per-connection task: reads one HTTP/1.1 request, answers a preflight
// itself, runs the route table for everything else, writes the one reply and
// closes. Every failure ends only this connection; nothing is returned.
//
// Limits: the head is read in reads of 4,096 bytes, each under
// limits.read_timeout (15 s); a head without terminator past 65,536 bytes is
// dropped without a reply; a body announced above 16 MiB gets the fixed 413
// text. The close shuts the sending side down and briefly drains what the client
// still sends, so the reply is not lost to a reset.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>

#include "server/routes.hpp"

namespace tolvex::server {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                              std::filesystem::path dist_dir, std::shared_ptr<ServerContext> context);

}  // namespace tolvex::server
