// JobError: why one compute job ended without an answer. message() gives the
// exact text the execute route's "error" field and the self-test show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::jobs {

// The seed's answer when no node could take a job: it computes nothing itself.
inline constexpr std::string_view kNoContributorMessage =
    "[TOLVEX P2P Mesh] No active contributor nodes (computer or mobile) are currently available on the network to "
    "process this compute workload. The Seed VPS operates strictly as a zero-compute coordinator and router. "
    "Please connect a desktop or mobile contributor node.";

struct JobError {
  enum class Kind : std::uint8_t {
    PolicyRejected,    // passed, rules: the verdict counts; detail: the first violation's text
    SandboxFailed,     // detail: the sandbox's text
    NoContributor,     // the seed found no node to run the job
    InferenceFailed,   // detail: the engine's message
    ProofRefused,      // detail: why the proof check refused the run
    CleanupFailed,     // a refused run's sandbox could not be finished; detail: the sandbox's text
    SettlementFailed,  // detail: the ledger's message
  };
  Kind kind = Kind::SettlementFailed;
  std::string detail;
  std::size_t passed = 0;
  std::size_t rules = 0;

  static JobError policy_rejected(std::size_t passed, std::size_t rules, std::string violation) {
    return JobError{Kind::PolicyRejected, std::move(violation), passed, rules};
  }
  static JobError of(Kind kind, std::string detail = {}) { return JobError{kind, std::move(detail)}; }

  // "Policy Rejection ({passed}/{rules} rules passed): {detail}" / "Sandbox Error: {detail}" /
  // kNoContributorMessage / "Neural Inference Error: {detail}" /
  // "Abuse Control Flag: Fraudulent compute detected - {detail}" / "Cleanup Error: {detail}" /
  // "Ledger Settlement Error: {detail}".
  std::string message() const;

  bool operator==(const JobError&) const = default;
};

}  // namespace tolvex::jobs
