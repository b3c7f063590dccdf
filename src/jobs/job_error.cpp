/*
 * Builds the caller-facing text of a JobError from its kind, its detail and, for a policy
 * rejection, its rule counts.
 */
#include "jobs/job_error.hpp"

#include <fmt/format.h>

namespace tolvex::jobs {

std::string JobError::message() const {
  switch (kind) {
    case Kind::PolicyRejected: return fmt::format("Policy Rejection ({}/{} rules passed): {}", passed, rules, detail);
    case Kind::SandboxFailed: return "Sandbox Error: " + detail;
    case Kind::NoContributor: return std::string(kNoContributorMessage);
    case Kind::InferenceFailed: return "Neural Inference Error: " + detail;
    case Kind::ProofRefused: return "Abuse Control Flag: Fraudulent compute detected - " + detail;
    case Kind::CleanupFailed: return "Cleanup Error: " + detail;
    case Kind::SettlementFailed: return "Ledger Settlement Error: " + detail;
  }
  // Reached only when kind holds a value outside the listed enumerators; the bare detail is
  // returned.
  return detail;
}

}  // namespace tolvex::jobs
