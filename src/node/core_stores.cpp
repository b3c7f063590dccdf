#include "node/core_stores.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "audit/audit_log.hpp"
#include "common/crypto.hpp"
#include "common/file_system.hpp"
#include "ledger/ledger.hpp"
#include "policy/policy_engine.hpp"

namespace tolvex::node {
namespace {

// The ledger's change records go to the audit log ahead of the ledger save
// that holds their changes, and are cut off again when that save fails.
class AuditChangeLog final : public ledger::ChangeLog {
 public:
  explicit AuditChangeLog(SharedGuarded<audit::AuditLog> audit) : audit_(std::move(audit)) {}

  std::expected<void, ledger::LedgerError> save_with(
      const std::vector<ledger::ChangeRecord>& records, std::string_view on_disk,
      const std::function<std::expected<void, ledger::LedgerError>()>& replace_ledger) override {
    std::vector<audit::AuditLog::Entry> entries;
    try {
      entries.reserve(records.size());
      for (const auto& r : records) entries.push_back({r.event_type, r.actor, r.details});
    } catch (const std::bad_alloc&) {
      return std::unexpected(ledger::LedgerError::io(ENOMEM));
    }
    // The audit lock is held through the ledger write, so nothing else lands
    // in the log between the group and a take-back. Lock order holds: on the
    // saver thread no ledger lock is held, elsewhere the ledger lock comes first.
    // From write_ahead on nothing here takes memory: the records stay exactly
    // when the ledger file is replaced.
    return audit_->with([&](audit::AuditLog& log) -> std::expected<void, ledger::LedgerError> {
      auto group = log.write_ahead(entries, on_disk);
      if (!group) {
        const auto& e = group.error();
        // No memory fails the save as the ledger's own text finding none does.
        if (e.os_code == ENOMEM) return std::unexpected(ledger::LedgerError::io(ENOMEM));
        return std::unexpected(ledger::LedgerError::io(e.os_code != 0 ? e.os_code : EIO, "audit log"));
      }
      auto replaced = replace_ledger();
      if (!replaced) log.take_back(std::move(*group));
      return replaced;
    });
  }

 private:
  SharedGuarded<audit::AuditLog> audit_;
};

}  // namespace

std::expected<CoreStores, NodeError> open_core_stores(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<common::FileSystem> file_system) {
  if (!file_system) file_system = common::posix_file_system();
  CoreStores stores;
  policy::PolicyEngine engine;
  auto loaded = engine.load_external_rules(data_dir / "policy_rules.json");
  if (!loaded)
    fmt::print(stderr, "[!] Policy: {}\n", loaded.error().to_string());
  else if (*loaded > 0)
    fmt::print("[*] Policy: loaded {} maintainer rule(s) from policy_rules.json\n", *loaded);
  stores.policy = std::make_shared<common::Guarded<policy::PolicyEngine>>(std::move(engine));

  // What the ledger file held before opening rewrites it: the audit log
  // checks it against a group of records written ahead of a save.
  const auto ledger_file = data_dir / "tolvex_ledger.db";
  std::optional<std::string> ledger_on_disk;
  if (auto text = file_system->read_file(ledger_file); text)
    ledger_on_disk = common::sha256_hex(text->value_or(std::string()));
  ledger::LedgerOptions options;
  options.file_system = file_system;
  auto ledger = ledger::Ledger::open(ledger_file, std::move(options));
  if (!ledger)
    return std::unexpected(NodeError{NodeError::Kind::LedgerOpenFailed, ledger.error().to_debug_string(), {}});
  auto shared = ledger::SharedLedger::start(std::move(*ledger));
  if (!shared)
    return std::unexpected(
        NodeError{NodeError::Kind::ThreadsUnavailable, shared.error().message(), "the ledger saver thread"});
  stores.ledger = std::move(*shared);

  auto audit = audit::open_audit_log(data_dir / "tolvex_audit.jsonl", {file_system, std::move(ledger_on_disk)});
  if (!audit) return std::unexpected(NodeError{NodeError::Kind::AuditOpenFailed, audit.error().to_string(), {}});
  stores.audit = std::make_shared<common::Guarded<audit::AuditLog>>(std::move(*audit));
  auto attached = stores.ledger->with(
      [&](ledger::Ledger& l) { return l.set_change_log(std::make_shared<AuditChangeLog>(stores.audit)); });
  if (!attached)
    return std::unexpected(NodeError{NodeError::Kind::LedgerOpenFailed, attached.error().to_debug_string(), {}});
  return stores;
}

}  // namespace tolvex::node
