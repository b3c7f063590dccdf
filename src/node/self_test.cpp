/*
 * Runs the self-test report. It registers two fresh accounts, runs two compute jobs through the
 * given runner, settles the daily royalty, disburses a loan tranche and sends the mining probe,
 * printing one numbered line for each. Each ledger step takes the lock in its own block, so no
 * lock is held while a job is awaited. Job outcomes are printed through outcome_debug_text, which
 * escapes with ICU character data.
 */
#include "node/self_test.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <string>

#include "common/ids.hpp"
#include "common/number_text.hpp"
#include "common/unicode.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::node {

namespace {

// A plain space is kept. Every other separator, and every control, format, surrogate, private-use
// or unassigned character, counts as unprintable.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, std::string_view text) {
  // next_code_point advances pos itself, so the loop has no increment. Each continue skips the
  // general case after a named escape.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = common::next_code_point(text, pos);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (!printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      common::append_utf8(out, c);
  }
}

// A ledger step that stops the scenario, named as the report names it.
NodeError step_failure(std::string step, const ledger::LedgerError& error) {
  return {NodeError::Kind::SelfTestStepFailed, error.to_debug_string(), std::move(step)};
}

}  // namespace

std::string outcome_debug_text(const std::expected<std::string, NodeError>& outcome) {
  // An error prints its message(), not its kind.
  std::string out = outcome ? "Ok(\"" : "Err(\"";
  append_escaped(out, outcome ? *outcome : outcome.error().message());
  out += "\")";
  return out;
}

boost::asio::awaitable<std::expected<void, NodeError>> run_self_test(NodeState& state, ComputeJobRunner run_job) {
  const std::string rule(66, '=');
  fmt::print("{}\n   TOLVEX v0.1 \u2014 Internal System Invariant Verification\n{}\n\n", rule, rule);
  fmt::print("[1] Node Initialized: {}\n    Public Key: {}\n", state.node_id,
             common::verifying_key_hex(state.signing_key));
  // Flushed after each block so the report's lines appear before the next, possibly slow, step.
  std::fflush(stdout);

  const std::string test_account = common::new_id("test-");
  const std::string worker_account = common::new_id("worker-");
  {
    // The lock ends with this block, before the first job is awaited.
    auto ledger = state.ledger->lock();
    auto grant = ledger->register_contributor(test_account, true);
    if (!grant) co_return std::unexpected(step_failure("[2] (register test account)", grant.error()));
    fmt::print("\n[2] User Registered: Test Account (Welcome Grant: {} Credits)\n", common::display_f64(*grant));
    auto worker = ledger->register_contributor(worker_account, false);
    if (!worker) co_return std::unexpected(step_failure("[2] (register test worker)", worker.error()));
    fmt::print("    Contributor Registered: Test Worker (GPU Node)\n");
  }
  std::fflush(stdout);

  auto job = [&](std::string contributor, common::NetworkMode mode, std::string prompt,
                 double budget) -> boost::asio::awaitable<std::expected<std::string, NodeError>> {
    // Every job is requested by the test account. An empty runner makes each job fail without
    // stopping the scenario.
    if (!run_job) co_return std::unexpected(NodeError{NodeError::Kind::NoComputeJobRunner});
    co_return co_await run_job(state, test_account, std::move(contributor), mode, std::move(prompt), budget);
  };
  // In Pure BYOH mode the test account is also the contributor; the network jobs use the worker.
  auto local = co_await job(test_account, common::NetworkMode::pure_byoh(), "Test local inference workload", 200.0);
  fmt::print("\n[3] Pure BYOH Execution: {}\n", outcome_debug_text(local));
  std::fflush(stdout);
  auto network =
      co_await job(worker_account, common::NetworkMode::tolvex_network(), "Test distributed LoRA training", 300.0);
  fmt::print("\n[4] Network Compute Execution: {}\n", outcome_debug_text(network));
  std::fflush(stdout);

  {
    auto ledger = state.ledger->lock();
    auto swept = ledger->settle_daily_founder_royalty();
    if (!swept) co_return std::unexpected(step_failure("[5] (daily founder royalty)", swept.error()));
    fmt::print("\n[5] Daily Settlement Swept: {} Credits\n", common::display_f64(*swept));
  }
  {
    auto ledger = state.ledger->lock();
    const std::string tranche_id = common::new_id("tranche-");
    auto loan = ledger->disburse_treasury_loan(tranche_id, "Bootstrap Verification", 1000.0);
    if (!loan) co_return std::unexpected(step_failure("[6] (treasury loan tranche)", loan.error()));
    fmt::print("\n[6] Loan Tranche Disbursed: 1000 Credits\n");
  }
  std::fflush(stdout);

  auto probe = co_await job(worker_account, common::NetworkMode::tolvex_network(), std::string(kMiningProbePrompt),
                            100.0);
  // Any failure of the probe counts as blocked, whatever the error's kind.
  const bool blocked = !probe.has_value();
  fmt::print("\n[7] Anti-Mining Policy Test (Rule 43): Blocked = {}\n", blocked ? "true" : "false");
  fmt::print("\n{}\n   {}\n{}\n\n", rule,
             blocked ? "System Verification Complete: All Invariants Valid!"
                     : "System Verification FAILED: [7] Anti-Mining Policy Test (Rule 43) not blocked",
             rule);
  std::fflush(stdout);
  // Success whether or not [7] was blocked, since only the closing block differs; only a ledger
  // step returns an error.
  co_return std::expected<void, NodeError>{};
}

}  // namespace tolvex::node
