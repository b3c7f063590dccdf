/*
 * Turns a NodeError into the text shown to the operator by adding a prefix chosen by its kind.
 */
#include "node/node_error.hpp"

namespace tolvex::node {

std::string NodeError::message() const {
  switch (kind) {
    case Kind::DataDirFailed:
    case Kind::IdentityUnreadable: return detail;
    case Kind::LedgerOpenFailed: return "Failed to open ledger: " + detail;
    case Kind::AuditOpenFailed: return "Failed to open audit log: " + detail;
    case Kind::SelfTestStepFailed: return "self-test step " + step + " failed: " + detail;
    case Kind::ComputeJobFailed: return detail;
    case Kind::NoComputeJobRunner: return "No compute job runner in this build";
    case Kind::ThreadsUnavailable: return "Failed to start " + step + ": " + detail;
  }
  // Reached only for a kind value outside the enumerators, such as one cast from a raw number, and
  // then returns the bare detail.
  return detail;
}

}  // namespace tolvex::node
