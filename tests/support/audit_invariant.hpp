// The bond between the saved ledger and the audit log, checked from the files
// alone: every transfer in the ledger file has its P2P_CREDIT_TRANSFER record,
// no such record names a transfer the ledger file lacks, and the hash chain
// holds from the first line to the last.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_log.hpp"
#include "common/json_codec.hpp"
#include "ledger/records.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::testing {

// "from>to amount" of every transfer, sorted.
inline std::vector<std::string> ledger_transfers(const std::filesystem::path& ledger_file) {
  std::vector<std::string> out;
  auto state = ledger::LedgerState::from_json(std::string_view(slurp(ledger_file)));
  EXPECT_TRUE(state) << "the ledger file does not read";
  if (!state) return out;
  for (const auto& tx : state->transactions)
    if (tx.tx_id.starts_with("tx-transfer-")) out.push_back(fmt::format("{}>{} {}", tx.from_account, tx.to_account, tx.amount));
  std::ranges::sort(out);
  return out;
}

// The same of every P2P_CREDIT_TRANSFER record, sorted.
inline std::vector<std::string> audited_transfers(const std::filesystem::path& audit_file) {
  std::vector<std::string> out;
  std::istringstream lines(slurp(audit_file));
  for (std::string line; std::getline(lines, line);) {
    auto record = json::from_text<audit::AuditRecord>(line);
    if (!record || record->event_type != "P2P_CREDIT_TRANSFER") continue;
    const json::Value* amount = record->details.find("amount");
    const std::string* to = record->details.get_string("to");
    if (amount && to) out.push_back(fmt::format("{}>{} {}", record->actor, *to, amount->as_double()));
  }
  std::ranges::sort(out);
  return out;
}

// Checks the bond over <dir>/tolvex_ledger.db and <dir>/tolvex_audit.jsonl.
inline void expect_ledger_and_audit_agree(const std::filesystem::path& dir) {
  const auto audit_file = dir / "tolvex_audit.jsonl";
  EXPECT_EQ(ledger_transfers(dir / "tolvex_ledger.db"), audited_transfers(audit_file));
  auto verified = audit::verify_audit_log(audit_file);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->first_break) << verified->first_break->message;
}

}  // namespace tolvex::testing
