// NodeError: the one error type of the node's start-up steps and its self-test.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex::node {

struct NodeError {
  enum class Kind : std::uint8_t {
    DataDirFailed,       // detail: the system's text
    IdentityUnreadable,  // detail: the system's text
    LedgerOpenFailed,    // detail: the ledger error's debug form
    AuditOpenFailed,     // detail: the audit error's text
    SelfTestStepFailed,  // step: "[n] (what)"; detail: the ledger error's debug form
    ComputeJobFailed,    // detail: the job pipeline's message
    NoComputeJobRunner,  // the build gave the self-test no way to run a compute job
    ThreadsUnavailable,  // step: the threads, as "the API handler threads"; detail: the system's reason
  };
  Kind kind = Kind::DataDirFailed;
  std::string detail{};
  std::string step{};
  // "{detail}" (DataDirFailed, IdentityUnreadable) / "Failed to open ledger: {detail}" /
  // "Failed to open audit log: {detail}" / "self-test step {step} failed: {detail}" / "{detail}" (ComputeJobFailed) /
  // "No compute job runner in this build" / "Failed to start {step}: {detail}".
  std::string message() const;
};

}  // namespace tolvex::node
