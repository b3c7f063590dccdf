#include "node/self_test.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "common/ids.hpp"
#include "common/number_text.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::node {

std::expected<void, std::string> run_self_test(NodeState& state) {
  const std::string rule(66, '=');
  fmt::print("{}\n   TOLVEX v0.1 \u2014 Internal System Invariant Verification\n{}\n\n", rule, rule);
  fmt::print("[1] Node Initialized: {}\n    Public Key: {}\n", state.node_id,
             common::verifying_key_hex(state.signing_key));
  std::fflush(stdout);

  const std::string test_account = common::new_id("test-");
  const std::string worker_account = common::new_id("worker-");
  {
    auto ledger = state.ledger->lock();
    auto grant = ledger->register_contributor(test_account, true);
    if (!grant)
      return std::unexpected(
          fmt::format("self-test step [2] (register test account) failed: {}", grant.error().to_debug_string()));
    fmt::print("\n[2] User Registered: Test Account (Welcome Grant: {} Credits)\n", common::display_f64(*grant));
    auto worker = ledger->register_contributor(worker_account, false);
    if (!worker)
      return std::unexpected(
          fmt::format("self-test step [2] (register test worker) failed: {}", worker.error().to_debug_string()));
    fmt::print("    Contributor Registered: Test Worker (GPU Node)\n");
  }
  std::fflush(stdout);
  // [3] and [4], the two compute jobs, join here with the mesh pipeline.
  {
    auto ledger = state.ledger->lock();
    auto swept = ledger->settle_daily_founder_royalty();
    if (!swept)
      return std::unexpected(
          fmt::format("self-test step [5] (daily founder royalty) failed: {}", swept.error().to_debug_string()));
    fmt::print("\n[5] Daily Settlement Swept: {} Credits\n", common::display_f64(*swept));
  }
  {
    auto ledger = state.ledger->lock();
    const std::string tranche_id = common::new_id("tranche-");
    auto loan = ledger->disburse_treasury_loan(tranche_id, "Bootstrap Verification", 1000.0);
    if (!loan)
      return std::unexpected(
          fmt::format("self-test step [6] (treasury loan tranche) failed: {}", loan.error().to_debug_string()));
    fmt::print("\n[6] Loan Tranche Disbursed: 1000 Credits\n");
  }
  // [7], the anti-mining probe, and the closing lines join here with the mesh pipeline.
  std::fflush(stdout);
  return {};
}

}  // namespace tolvex::node
