// The self-test scenario run in place of the daemon banner ("--self-test").
#pragma once

#include "node/node_state.hpp"

namespace tolvex::node {

// Prints the scenario's report on standard output.
void run_self_test(NodeState& state);

}  // namespace tolvex::node
