// The bond between the saved ledger and the audit log, checked from the files
// alone: every change of the kinds below in the ledger file has its record, no
// record names such a change the ledger file lacks, and the hash chain holds
// from the first line to the last. The kinds: transfers
// (P2P_CREDIT_TRANSFER), resolved grant requests (GRANT_REQUEST_APPROVED and
// _DENIED), loan tranches (LOAN_TRANCHE_APPROVED) and dormant sweeps that
// reclaimed something (DORMANT_GRANT_SWEEP; a sweep that found nothing
// changes nothing).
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

// One line per change of the kinds above that the ledger file holds, sorted:
// "transfer from>to amount", "grant APPROVED|DENIED id", "loan id principal",
// "sweep accounts total" (a sweep's transactions share their time stamp).
inline std::vector<std::string> ledger_changes(const std::filesystem::path& ledger_file) {
  std::vector<std::string> out;
  for (const auto& t : ledger_transfers(ledger_file)) out.push_back("transfer " + t);
  auto state = ledger::LedgerState::from_json(std::string_view(slurp(ledger_file)));
  if (!state) return out;
  for (const auto& [id, r] : state->grant_requests)
    if (r.status != "PENDING") out.push_back(fmt::format("grant {} {}", r.status, id));
  for (const auto& [id, t] : state->loan_tranches) out.push_back(fmt::format("loan {} {}", id, t.principal));
  const ledger::TransactionRecord* first = nullptr;
  std::size_t accounts = 0;
  double total = 0.0;
  auto close_sweep = [&] {
    if (first) out.push_back(fmt::format("sweep {} {}", accounts, total));
    first = nullptr;
    accounts = 0;
    total = 0.0;
  };
  for (const auto& tx : state->transactions) {
    if (!tx.tx_id.starts_with("tx-dormant-")) continue;
    if (first && tx.timestamp != first->timestamp) close_sweep();
    if (!first) first = &tx;
    ++accounts;
    total += tx.amount;
  }
  close_sweep();
  std::ranges::sort(out);
  return out;
}

// The same from the records of the audit log, sorted.
inline std::vector<std::string> audited_changes(const std::filesystem::path& audit_file) {
  std::vector<std::string> out;
  for (const auto& t : audited_transfers(audit_file)) out.push_back("transfer " + t);
  std::istringstream lines(slurp(audit_file));
  for (std::string line; std::getline(lines, line);) {
    auto record = json::from_text<audit::AuditRecord>(line);
    if (!record) continue;
    const json::Value& d = record->details;
    if (constexpr std::string_view kGrant = "GRANT_REQUEST_"; record->event_type.starts_with(kGrant)) {
      const std::string* id = d.get_string("request_id");
      out.push_back(fmt::format("grant {} {}", record->event_type.substr(kGrant.size()), id ? *id : "?"));
    } else if (record->event_type == "LOAN_TRANCHE_APPROVED") {
      const std::string* id = d.get_string("tranche_id");
      out.push_back(fmt::format("loan {} {}", id ? *id : "?", d.get_number("principal").value_or(-1)));
    } else if (record->event_type == "DORMANT_GRANT_SWEEP") {
      const double accounts = d.get_number("accounts_swept").value_or(0);
      if (accounts > 0)
        out.push_back(fmt::format("sweep {} {}", accounts, d.get_number("total_reclaimed").value_or(-1)));
    }
  }
  std::ranges::sort(out);
  return out;
}

// Checks the bond over <dir>/tolvex_ledger.db and <dir>/tolvex_audit.jsonl.
inline void expect_ledger_and_audit_agree(const std::filesystem::path& dir) {
  const auto audit_file = dir / "tolvex_audit.jsonl";
  EXPECT_EQ(ledger_changes(dir / "tolvex_ledger.db"), audited_changes(audit_file));
  auto verified = audit::verify_audit_log(audit_file);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->first_break) << verified->first_break->message;
}

}  // namespace tolvex::testing
