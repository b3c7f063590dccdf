// The self-test scenario run in place of the daemon banner ("--self-test").
// It works on the node's real ledger in the data directory it was given.
#pragma once

#include <expected>
#include <string>

#include "node/node_state.hpp"

namespace tolvex::node {

// Prints the scenario's report on standard output. A failed ledger step
// stops the scenario; the error names the step and the ledger error, and the
// caller ends the process with status 101.
std::expected<void, std::string> run_self_test(NodeState& state);

}  // namespace tolvex::node
