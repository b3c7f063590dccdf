// The three stores the node opens at start in this order: the policy engine
// with its external rules (console lines printed here), the ledger and the
// audit log. A ledger or audit failure is fatal.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/file_system.hpp"
#include "node/node_state.hpp"

namespace tolvex::node {

struct CoreStores {
  SharedGuarded<policy::PolicyEngine> policy;
  std::shared_ptr<ledger::SharedLedger> ledger;
  SharedGuarded<audit::AuditLog> audit;
};

// The error is the whole message line ("Failed to open ledger: ..."). The
// ledger and the audit log reach the disk through `file_system` (null: the
// real one).
std::expected<CoreStores, std::string> open_core_stores(const std::filesystem::path& data_dir,
                                                        std::shared_ptr<common::FileSystem> file_system = nullptr);

}  // namespace tolvex::node
