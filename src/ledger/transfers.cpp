/*
 * Moves credits between ledger accounts and lists the recorded transactions. Both transfer and
 * donate_to_reserve check every precondition against the current state_ first, then build one
 * TransactionRecord and hand it to commit_transactions with an edit that applies the balance
 * changes through Edit::account. A refused request returns an unexpected LedgerError before any
 * record is built. Each runs inside unless_out_of_memory, and the two listing methods return
 * copies of records from state_.transactions.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/ids.hpp"
#include "common/number_text.hpp"
#include "common/time.hpp"
#include "ledger/edit.hpp"

namespace tolvex::ledger {

Ledger::Result Ledger::transfer(std::string_view sender, std::string_view receiver, double amount) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    // NaN fails this comparison, so it is caught by the isfinite check on the next line instead.
    if (amount <= 0) return std::unexpected(LedgerError::invariant("Transfer amount must be greater than zero"));
    if (!std::isfinite(amount)) return std::unexpected(not_finite());
    if (sender == receiver) return std::unexpected(LedgerError::invariant("Cannot transfer credits to self"));
    std::string from(sender), to(receiver);
    // The network operations reserve collects the fee, so a transfer is refused when that account
    // is missing even if sender and receiver both exist.
    const std::string network = common::reserve_network_operations_id();
    auto recv = state_.accounts.find(to);
    if (recv == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(to));
    // Genesis zeroes authority balances at every start: credits sent there would vanish.
    if (is_authority_role(recv->second.role))
      return std::unexpected(LedgerError::invariant("Sovereign authority accounts cannot hold credits"));
    auto send = state_.accounts.find(from);
    if (send == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(from));
    auto ops = state_.accounts.find(network);
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network));
    // The fee is half a percent on top of the amount: sending 100 costs the sender 100.5, the
    // receiver gets 100 and the reserve 0.5.
    const double fee = 0.005 * amount;
    const double total = amount + fee;
    if (!std::isfinite(total)) return std::unexpected(not_finite());
    if (send->second.balance < total)
      return std::unexpected(LedgerError::insufficient_funds(from, total, send->second.balance));
    // This is the share of the sender's welcome grant that moves with the transfer, capped by the
    // amount. With a grant of 30 and an amount of 100, n is 30, so the sender's grant falls to 0,
    // the receiver's rises by 30, and the tag carries that 30.
    const double n = std::min(send->second.welcome_grant_balance, amount);
    // Every sum the edit will produce is checked here, so an overflow to infinity is refused
    // rather than stored.
    if (!all_finite({recv->second.balance + amount, recv->second.welcome_grant_balance + n, ops->second.balance + fee}))
      return std::unexpected(not_finite());

    const UtcTime now = common::utc_now();
    std::string tag = n > 0 ? "P2P_USER_CREDIT_TRANSFER_NON_SALEABLE_TAGGED_" + common::display_f64(n)
                            : std::string("P2P_USER_CREDIT_TRANSFER");
    TransactionRecord tx{common::new_id("tx-transfer-"), from, to, amount, std::move(tag), now};
    // The edit writes through e.account by id, not through the iterators found above.
    return commit_transactions({tx}, [&](Edit& e) {
      auto& s = e.account(from);
      s.balance -= total;
      s.welcome_grant_balance -= n;
      s.last_active_at = now;
      auto& r = e.account(to);
      r.balance += amount;
      r.welcome_grant_balance += n;
      r.last_active_at = now;
      e.account(network).balance += fee;
    });
  });
}

Ledger::Result Ledger::donate_to_reserve(std::string_view donor, std::string_view target_reserve, double amount) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    if (amount <= 0) return std::unexpected(LedgerError::invariant("Donation amount must be greater than zero"));
    if (!std::isfinite(amount)) return std::unexpected(not_finite());
    // Only the three reserve accounts accept donations, and any other id is refused before the
    // donor is looked up.
    if (target_reserve != common::reserve_ai_treasury_id() &&
        target_reserve != common::reserve_network_operations_id() &&
        target_reserve != common::reserve_community_rewards_id())
      return std::unexpected(
          LedgerError::invariant("Donations can only be made to AI Treasury, Network Reserve, or Reward Reserve"));
    std::string from(donor), to(target_reserve);
    auto d = state_.accounts.find(from);
    if (d == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(from));
    auto t = state_.accounts.find(to);
    if (t == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(to));
    // No fee applies, so the donor needs only the amount itself.
    if (d->second.balance < amount)
      return std::unexpected(LedgerError::insufficient_funds(from, amount, d->second.balance));
    if (!all_finite({t->second.balance + amount})) return std::unexpected(not_finite());

    const UtcTime now = common::utc_now();
    TransactionRecord tx{common::new_id("tx-donate-"), from, to, amount, "VOLUNTARY_RESERVE_DONATION", now};
    return commit_transactions({tx}, [&](Edit& e) {
      auto& a = e.account(from);
      a.balance -= amount;
      // The donor's welcome grant shrinks by up to the amount, but the reserve's
      // welcome_grant_balance is left unchanged.
      a.welcome_grant_balance -= std::min(a.welcome_grant_balance, amount);
      a.last_active_at = now;
      auto& r = e.account(to);
      r.balance += amount;
      r.last_active_at = now;
    });
  });
}

std::vector<TransactionRecord> Ledger::transactions() const { return state_.transactions; }

// Records keep ledger order, and a record is included once when the id matches either side.
std::vector<TransactionRecord> Ledger::transactions_for_account(std::string_view account_id) const {
  std::vector<TransactionRecord> out;
  for (const auto& t : state_.transactions)
    if (t.from_account == account_id || t.to_account == account_id) out.push_back(t);
  return out;
}

}  // namespace tolvex::ledger
