// The node's REST API: builds the HTTP server's context from the node state
// with every route group's handlers. main() hands it to the node's start,
// which serves it (server/server.hpp).
#pragma once

#include <memory>

#include "server/routes.hpp"

namespace tolvex::node {
struct NodeState;
}

namespace tolvex::api {

// The server context of one node: seed link hooks, recent peers and the
// route handlers of every group.
std::shared_ptr<server::ServerContext> make_server_context(const std::shared_ptr<node::NodeState>& state);

}  // namespace tolvex::api
