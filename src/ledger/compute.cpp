/*
 * Settles a compute job in one of three network modes, and moves the central reserve to the
 * founder account. settle_compute checks the amount, opens one Edit and runs settle_own_machine,
 * settle_mesh or both. Each part checks accounts and finiteness against the live state, writes
 * balances into the edit, and queues its records with whether their journal line is required.
 * Lines are appended only after every part passes, and any refusal rolls the whole edit back.
 */
#include <cmath>

#include "common/ids.hpp"
#include "common/records.hpp"
#include "common/time.hpp"
#include "ledger/edit.hpp"

namespace tolvex::ledger {

// Debits the requester the full amount and splits it: 1% to the central reserve, shares of a 20%
// protocol cut to network operations and the AI treasury, and the rest to the provider, so the
// four credits add up to the debit. With amount 100, ops share 0.5 and dev share 0.25: charge 1,
// protocol 20, ops 10, dev 5, provider 84.
Ledger::Result Ledger::settle_mesh(Edit& edit, PendingLines& journal, const std::string& requester,
                                   const std::string& provider, double amount) {
  const double charge = 0.01 * amount;
  const double protocol = 0.2 * amount;
  const double ops = state_.network_ops_share_pct * protocol;
  const double dev = protocol * state_.ai_dev_share_pct;
  const double deductions = (charge + ops) + dev;
  const double provider_part = amount - deductions;

  auto req = state_.accounts.find(requester);
  if (req == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(requester));
  if (amount > req->second.balance)
    return std::unexpected(LedgerError::insufficient_funds(requester, amount, req->second.balance));
  const std::string central = common::reserve_central_id();
  const std::string network = common::reserve_network_operations_id();
  const std::string treasury = common::reserve_ai_treasury_id();
  for (const std::string* id : {&provider, &central, &network, &treasury})
    if (!state_.accounts.contains(*id)) return std::unexpected(LedgerError::account_not_found(*id));
  // Checked before any write, so a credit that would overflow refuses the part rather than leaving
  // an infinite balance.
  if (!all_finite({charge, ops, dev, deductions, provider_part, state_.accounts.at(provider).balance + provider_part,
                   state_.accounts.at(central).balance + charge, state_.accounts.at(network).balance + ops,
                   state_.accounts.at(treasury).balance + dev}))
    return std::unexpected(not_finite());

  const UtcTime now = common::utc_now();
  TransactionRecord settlement{common::new_id("tx-net-"), requester, provider, provider_part,
                               "NETWORK_COMPUTE_SETTLEMENT", now};
  std::optional<TransactionRecord> allocation;
  // With amount 0 the deductions are 0 and only the settlement record is made.
  if (deductions > 0)
    allocation = TransactionRecord{common::new_id("tx-proto-"), requester, network, deductions,
                                   "PROTOCOL_COMPUTE_ALLOCATION", now};
  journal.emplace_back(settlement, true);
  if (allocation) journal.emplace_back(*allocation, false);  // the settlement line is the one that counts
  edit.account(requester).balance -= amount;
  edit.account(provider).balance += provider_part;
  edit.account(central).balance += charge;
  edit.account(network).balance += ops;
  edit.account(treasury).balance += dev;
  edit.push_transaction(std::move(settlement));
  if (allocation) edit.push_transaction(std::move(*allocation));
  return {};
}

// Charges only the compute fee, which is the amount times the charge percentage, to the central
// reserve; the rest of the amount never moves. With amount 200 and a percentage of 0.01 the
// requester pays 2. The balance check compares that fee, not the amount.
Ledger::Result Ledger::settle_own_machine(Edit& edit, PendingLines& journal, const std::string& requester,
                                          double amount) {
  const double charge = amount * state_.tolvex_compute_charge_pct;
  auto req = state_.accounts.find(requester);
  if (req == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(requester));
  if (charge > req->second.balance)
    return std::unexpected(LedgerError::insufficient_funds(requester, charge, req->second.balance));
  const std::string central = common::reserve_central_id();
  auto c = state_.accounts.find(central);
  if (c == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(central));
  if (!all_finite({charge, c->second.balance + charge})) return std::unexpected(not_finite());

  TransactionRecord tx{common::new_id("tx-byoh-"), requester, central, charge, "TOLVEX_COMPUTE_CHARGE_1PCT",
                       common::utc_now()};
  journal.emplace_back(tx, true);
  edit.account(requester).balance -= charge;
  edit.account(central).balance += charge;
  edit.push_transaction(std::move(tx));
  return {};
}

Ledger::Result Ledger::settle_compute(std::string_view requester, std::string_view provider,
                                      const common::NetworkMode& mode, double amount) {
  // A std::bad_alloc anywhere below becomes IoError ENOMEM, and the armed edit's destructor undoes
  // whatever was applied.
  return unless_out_of_memory([&]() -> Ledger::Result {
    if (!std::isfinite(amount)) return std::unexpected(not_finite());
    if (amount < 0) return std::unexpected(negative_amount());
    std::string req(requester), prov(provider);
    Edit edit(state_);
    PendingLines journal;
    // Starts as success, so a Hybrid amount whose two parts are both 0 commits an empty change.
    Result part;
    using Kind = common::NetworkMode::Kind;
    switch (mode.kind) {
      case Kind::TolvexNetwork: part = settle_mesh(edit, journal, req, prov, amount); break;
      case Kind::PureBYOH: part = settle_own_machine(edit, journal, req, amount); break;
      case Kind::Hybrid: {
        // byoh_ratio splits the amount: with 100 and ratio 0.3, 30 is settled as an own-machine
        // charge and 70 through the mesh.
        const double own = amount * mode.byoh_ratio;
        const double mesh = amount * (1.0 - mode.byoh_ratio);
        if (!std::isfinite(own) || !std::isfinite(mesh)) return std::unexpected(not_finite());
        // The mesh part's checks see the own-machine part's charge already made.
        if (own > 0) part = settle_own_machine(edit, journal, req, own);
        if (part && mesh > 0) part = settle_mesh(edit, journal, req, prov, mesh);
        break;
      }
    }
    if (!part) {
      edit.rollback();
      return part;
    }
    // Journal lines are written only once every part has passed. A failed line marked required
    // undoes all parts; a failed optional line is ignored.
    for (const auto& [tx, required] : journal) {
      if (auto j = append_journal(tx); !j && required) {
        edit.rollback();
        return j;
      }
    }
    return commit(edit);
  });
}

// Moves the whole central reserve balance to the founder account and returns the amount moved. A
// balance that is zero, negative or NaN is returned as it is, with nothing written or journalled.
std::expected<double, LedgerError> Ledger::settle_daily_founder_royalty() {
  return unless_out_of_memory([&]() -> std::expected<double, LedgerError> {
    const std::string central = common::reserve_central_id();
    const std::string founder = common::founder_account_id();
    auto c = state_.accounts.find(central);
    if (c == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(central));
    const double x = c->second.balance;
    if (!(x > 0)) return x;
    auto f = state_.accounts.find(founder);
    if (f == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(founder));
    if (!all_finite({f->second.balance + x})) return std::unexpected(not_finite());
    TransactionRecord tx{common::new_id("tx-founder-royalty-"), central,          founder, x,
                         "DAILY_FOUNDER_ROYALTY_SETTLEMENT",    common::utc_now()};
    // commit_transactions appends the journal line before applying, so a journal failure leaves
    // both balances untouched.
    auto r = commit_transactions({tx}, [&](Edit& e) {
      e.account(central).balance = 0.0;
      e.account(founder).balance += x;
    });
    if (!r) return std::unexpected(r.error());
    return x;
  });
}

}  // namespace tolvex::ledger
