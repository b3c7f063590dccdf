// The node's REST API: builds the HTTP server's context from the node state,
// registers every route group's handlers, and gives the accept loop its
// connection handler.
#pragma once

#include <memory>

#include "node/connection_handler.hpp"
#include "server/routes.hpp"

namespace tolvex::node {
struct NodeState;
}

namespace tolvex::api {

// The server context of one node: seed link hooks, recent peers and the
// route handlers of every group.
std::shared_ptr<server::ServerContext> make_server_context(const std::shared_ptr<node::NodeState>& state);

// The accept loop's handler: the HTTP server over the node's API. The context
// is built on the first connection and shared by all that follow.
node::ConnectionHandler make_connection_handler();

}  // namespace tolvex::api
