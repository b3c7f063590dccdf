// The process's start: builds the multi-threaded runtime, settles the start
// settings, builds the node state, prints the banners (or runs the
// self-test), starts the background loops, builds the HTTP server's context
// from the node state with `build_context` and serves HTTP until the process
// ends. Returns the exit status: 1 when binding the port was given up; fatal
// start failures end the process with status 101.
#pragma once

#include <memory>

#include "node/self_test.hpp"

namespace tolvex::server {
struct ServerContext;
}

namespace tolvex::node {

struct NodeState;

// The server's context (routes and hooks) over a node state; the API gives it.
using BuildServerContext = std::shared_ptr<server::ServerContext> (*)(const std::shared_ptr<NodeState>& state);

// `run_job` runs the self-test's compute jobs (jobs::run_compute_job, its error as text);
// without it they end with an error text.
int main_body(int argc, char** argv, BuildServerContext build_context, ComputeJobRunner run_job = {});

}  // namespace tolvex::node
