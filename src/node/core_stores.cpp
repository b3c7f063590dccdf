#include "node/core_stores.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "audit/audit_log.hpp"
#include "ledger/ledger.hpp"
#include "policy/policy_engine.hpp"

namespace tolvex::node {

std::expected<CoreStores, NodeError> open_core_stores(const std::filesystem::path& data_dir) {
  CoreStores stores;
  policy::PolicyEngine engine;
  auto loaded = engine.load_external_rules(data_dir / "policy_rules.json");
  if (!loaded)
    fmt::print(stderr, "[!] Policy: {}\n", loaded.error().to_string());
  else if (*loaded > 0)
    fmt::print("[*] Policy: loaded {} maintainer rule(s) from policy_rules.json\n", *loaded);
  stores.policy = std::make_shared<common::Guarded<policy::PolicyEngine>>(std::move(engine));

  auto ledger = ledger::Ledger::open(data_dir / "tolvex_ledger.db");
  if (!ledger)
    return std::unexpected(NodeError{NodeError::Kind::LedgerOpenFailed, ledger.error().to_debug_string(), {}});
  stores.ledger = std::make_shared<ledger::SharedLedger>(std::move(*ledger));

  auto audit = audit::open_audit_log(data_dir / "tolvex_audit.jsonl");
  if (!audit) return std::unexpected(NodeError{NodeError::Kind::AuditOpenFailed, audit.error().to_string(), {}});
  stores.audit = std::make_shared<common::Guarded<audit::AuditLog>>(std::move(*audit));
  return stores;
}

}  // namespace tolvex::node
