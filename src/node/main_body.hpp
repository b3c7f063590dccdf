// The process's start: builds the multi-threaded runtime, settles the start
// settings, builds the node state, prints the banners (or runs the
// self-test), starts the background loops and serves HTTP until the process
// ends. Returns the exit status: 1 when binding the port was given up; fatal
// start failures end the process with status 101.
#pragma once

#include "node/connection_handler.hpp"
#include "node/self_test.hpp"

namespace tolvex::node {

// `run_job` runs the self-test's compute jobs (the mesh's run_compute_job);
// without it they end with an error text.
int main_body(int argc, char** argv, ConnectionHandler handler, ComputeJobRunner run_job = {});
// Serves every connection with the placeholder reply.
int main_body(int argc, char** argv);

}  // namespace tolvex::node
