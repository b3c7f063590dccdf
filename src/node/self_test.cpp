#include "node/self_test.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace tolvex::node {

void run_self_test(NodeState& state) {
  const std::string rule(66, '=');
  fmt::print("{}\n   TOLVEX v0.1 \u2014 Internal System Invariant Verification\n{}\n\n", rule, rule);
  fmt::print("[1] Node Initialized: {}\n    Public Key: {}\n", state.node_id,
             common::verifying_key_hex(state.signing_key));
  // The ledger, compute and policy steps join as their subsystems arrive.
  std::fflush(stdout);
}

}  // namespace tolvex::node
