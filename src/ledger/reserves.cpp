/*
 * Administers the reserve accounts. It reports their balances, lists loan tranches and grant
 * requests, sets the compute charge and revenue split, and moves credits between reserves, the
 * founder account and user accounts. Each mutating method runs inside unless_out_of_memory and
 * first checks its amounts, text lengths and required accounts against state_. A refused call
 * returns before any Edit is opened. Changes are then applied through an Edit passed to commit or
 * commit_transactions. Each money move also records a TransactionRecord whose tag names the kind
 * of move.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "ledger/edit.hpp"

namespace tolvex::ledger {
namespace {

// A function-local static, so the id is fetched once on first use and later calls return the same
// string by reference.
const std::string& network_operations() {
  static const std::string id = common::reserve_network_operations_id();
  return id;
}

}  // namespace

ReserveBalances Ledger::reserve_balances() const {
  ReserveBalances out;
  // All five ids always appear in the result; an id with no account reports 0.0 rather than being
  // left out.
  for (const std::string& id : {common::reserve_central_id(), common::reserve_network_operations_id(),
                                common::reserve_ai_treasury_id(), common::reserve_community_rewards_id(),
                                common::founder_account_id()}) {
    auto it = state_.accounts.find(id);
    out[id] = it == state_.accounts.end() ? 0.0 : it->second.balance;
  }
  return out;
}

std::vector<LoanTrancheRecord> Ledger::list_loan_tranches() const {
  std::vector<LoanTrancheRecord> out;
  for (const auto& [id, t] : state_.loan_tranches) out.push_back(t);
  // Newest first. stable_sort keeps tranches with equal created_at in the map's id order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
}

std::vector<GrantRequestRecord> Ledger::list_grant_requests() const {
  std::vector<GrantRequestRecord> out;
  // Left in the map's request-id order; no sorting is applied.
  for (const auto& [id, r] : state_.grant_requests) out.push_back(r);
  return out;
}

Ledger::Result Ledger::set_compute_charge_pct(double pct) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too. The value is a fraction: 0.01 is the 1% ceiling.
    if (!(pct >= 0.0 && pct <= 0.01))
      return std::unexpected(LedgerError::invariant("Tolvex Compute Charge cannot exceed the 1.0% maximum ceiling"));
    Edit edit(state_);
    edit.whole(&LedgerState::tolvex_compute_charge_pct) = pct;
    return commit(edit);
  });
}

Ledger::Result Ledger::set_revenue_split(double network_ops_share_pct, double ai_dev_share_pct) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    // Each share must be non-negative and the two must sum to 1 within 0.001. For example, 0.6 and
    // 0.4 pass, while 0.6 and 0.5 (sum 1.1) fail. NaN or infinity fails the sum test as well.
    if (!(network_ops_share_pct >= 0.0) || !(ai_dev_share_pct >= 0.0) ||
        !(std::abs(network_ops_share_pct + ai_dev_share_pct - 1.0) <= 0.001))
      return std::unexpected(
          LedgerError::invariant("Network Operations Share and AI Development Share must sum to 100%"));
    Edit edit(state_);
    edit.whole(&LedgerState::network_ops_share_pct) = network_ops_share_pct;
    edit.whole(&LedgerState::ai_dev_share_pct) = ai_dev_share_pct;
    return commit(edit);
  });
}

std::expected<std::string, LedgerError> Ledger::request_grant(double requested_credits, std::string_view purpose,
                                                              std::string_view requesting_authority) {
  return unless_out_of_memory([&]() -> std::expected<std::string, LedgerError> {
    // Finite first, then non-negative; a request of zero credits is accepted.
    if (!std::isfinite(requested_credits)) return std::unexpected(not_finite());
    if (requested_credits < 0) return std::unexpected(negative_amount());
    if (auto long_text =
            check_lengths({{"Purpose", purpose, kNameBytes}, {"Requesting authority", requesting_authority, kIdBytes}});
        !long_text)
      return std::unexpected(long_text.error());
    GrantRequestRecord r{
        common::new_id("req-"), requested_credits, std::string(purpose), std::string(requesting_authority), "PENDING",
        common::utc_now(),      std::nullopt};
    // Copied out before r is moved into the map, so the id can still be returned.
    std::string id = r.request_id;
    Edit edit(state_);
    edit.entry(&LedgerState::grant_requests, id) = std::move(r);
    if (auto c = commit(edit); !c) return std::unexpected(c.error());
    return id;
  });
}

Ledger::Result Ledger::approve_grant_request(std::string_view request_id) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    std::string id(request_id);
    auto req = state_.grant_requests.find(id);
    // A missing request id is reported through account_not_found.
    if (req == state_.grant_requests.end()) return std::unexpected(LedgerError::account_not_found(id));
    if (req->second.status != "PENDING") return std::unexpected(LedgerError::invariant("Grant request is not pending"));
    const double c = req->second.requested_credits;
    // The stored amount is checked again, because grant_requests can also arrive from a read
    // ledger file or peer, not only from request_grant.
    if (!std::isfinite(c)) return std::unexpected(not_finite());
    if (c < 0) return std::unexpected(negative_amount());
    const std::string rewards = common::reserve_community_rewards_id();
    auto ops = state_.accounts.find(network_operations());
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network_operations()));
    auto rew = state_.accounts.find(rewards);
    if (rew == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(rewards));
    // Equal amounts are allowed and leave the network operations reserve at exactly 0.
    if (c > ops->second.balance)
      return std::unexpected(LedgerError::insufficient_funds(network_operations(), c, ops->second.balance));
    // Refuses before committing if adding c would push the rewards balance to infinity.
    if (!all_finite({rew->second.balance + c})) return std::unexpected(not_finite());

    const UtcTime now = common::utc_now();
    TransactionRecord tx{
        common::new_id("tx-grant-"), network_operations(), rewards, c, "NETWORK_TO_REWARD_RESERVE_GRANT", now};
    // The debit, the credit and the request's APPROVED status with its time are applied in the
    // same edit as the transaction.
    return commit_transactions({tx}, [&](Edit& e) {
      e.account(network_operations()).balance -= c;
      e.account(rewards).balance += c;
      auto& r = e.entry(&LedgerState::grant_requests, id);
      r.status = "APPROVED";
      r.resolved_at = now;
    });
  });
}

Ledger::Result Ledger::deny_grant_request(std::string_view request_id) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    std::string id(request_id);
    auto req = state_.grant_requests.find(id);
    if (req == state_.grant_requests.end()) return std::unexpected(LedgerError::account_not_found(id));
    if (req->second.status != "PENDING") return std::unexpected(LedgerError::invariant("Grant request is not pending"));
    Edit edit(state_);
    auto& r = edit.entry(&LedgerState::grant_requests, id);
    r.status = "DENIED";
    r.resolved_at = common::utc_now();
    return commit(edit);
  });
}

Ledger::Result Ledger::disburse_treasury_loan(std::string_view tranche_id, std::string_view purpose, double principal) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    if (!std::isfinite(principal)) return std::unexpected(not_finite());
    if (principal < 0) return std::unexpected(negative_amount());
    if (auto long_text = check_lengths({{"Tranche id", tranche_id, kIdBytes}, {"Purpose", purpose, kNameBytes}});
        !long_text)
      return long_text;
    const std::string treasury = common::reserve_ai_treasury_id();
    auto t = state_.accounts.find(treasury);
    if (t == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(treasury));
    if (!all_finite({t->second.balance + principal})) return std::unexpected(not_finite());

    const UtcTime now = common::utc_now();
    // The central reserve appears only as the sender in the transaction; only the treasury balance
    // is changed below.
    TransactionRecord tx{common::new_id("tx-loan-"),
                         common::reserve_central_id(),
                         treasury,
                         principal,
                         "AI_TREASURY_LOAN_DISBURSEMENT",
                         now};
    std::string tid(tranche_id);
    return commit_transactions({tx}, [&](Edit& e) {
      auto& a = e.account(treasury);
      a.balance += principal;
      a.last_active_at = now;
      // A new tranche starts with remaining_balance equal to principal and status ACTIVE; an
      // existing tranche with this id is replaced.
      e.entry(&LedgerState::loan_tranches, tid) =
          LoanTrancheRecord{tid, treasury, principal, principal, std::string(purpose), "ACTIVE", now, std::nullopt};
    });
  });
}

Ledger::Result Ledger::withdraw_network_reserve(double amount) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    if (!std::isfinite(amount)) return std::unexpected(not_finite());
    if (amount < 0) return std::unexpected(negative_amount());
    const std::string founder = common::founder_account_id();
    auto ops = state_.accounts.find(network_operations());
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network_operations()));
    auto f = state_.accounts.find(founder);
    if (f == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(founder));
    if (amount > ops->second.balance)
      return std::unexpected(LedgerError::insufficient_funds(network_operations(), amount, ops->second.balance));
    if (!all_finite({f->second.balance + amount})) return std::unexpected(not_finite());

    TransactionRecord tx{common::new_id("tx-founder-net-"),    network_operations(), founder, amount,
                         "FOUNDER_NETWORK_RESERVE_WITHDRAWAL", common::utc_now()};
    return commit_transactions({tx}, [&](Edit& e) {
      e.account(network_operations()).balance -= amount;
      e.account(founder).balance += amount;
    });
  });
}

Ledger::Result Ledger::mint_liquidity_replica(std::string_view reason, double amount) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    // Zero and negatives get the "must be positive" error. NaN skips this check so that the next
    // line reports it as not finite. +infinity passes here (it is > 0) and is refused next.
    if (!(amount > 0) && !std::isnan(amount))
      return std::unexpected(LedgerError::invariant("Mint amount must be positive"));
    if (!std::isfinite(amount)) return std::unexpected(not_finite());
    if (auto long_text = check_lengths({{"Reason", reason, kNameBytes}}); !long_text) return long_text;
    auto ops = state_.accounts.find(network_operations());
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network_operations()));
    if (!all_finite({ops->second.balance + amount})) return std::unexpected(not_finite());

    TransactionRecord tx{common::new_id("tx-replica-"),
                         common::reserve_central_id(),
                         network_operations(),
                         amount,
                         fmt::format("DORMANT_LIQUIDITY_REPLICA_MINT: {}", reason),
                         common::utc_now()};
    return commit_transactions({tx}, [&](Edit& e) { e.account(network_operations()).balance += amount; });
  });
}

Ledger::Result Ledger::burn_credits(std::string_view account_id, double amount, std::string_view reason) {
  return unless_out_of_memory([&]() -> Ledger::Result {
    if (!(amount > 0) && !std::isnan(amount))
      return std::unexpected(LedgerError::invariant("Burn amount must be positive"));
    if (!std::isfinite(amount)) return std::unexpected(not_finite());
    if (auto long_text = check_lengths({{"Reason", reason, kNameBytes}}); !long_text) return long_text;
    std::string id(account_id);
    auto a = state_.accounts.find(id);
    if (a == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(id));
    // The account may be burned down to exactly 0 but not below.
    if (amount > a->second.balance)
      return std::unexpected(LedgerError::insufficient_funds(id, amount, a->second.balance));

    // The receiving side is a fixed label, not an account, so only the source balance changes.
    TransactionRecord tx{
        common::new_id("tx-burn-"), id, "blackhole:burned", amount, fmt::format("PERMANENT_CREDIT_BURN: {}", reason),
        common::utc_now()};
    return commit_transactions({tx}, [&](Edit& e) { e.account(id).balance -= amount; });
  });
}

std::expected<DormantSweepResult, LedgerError> Ledger::sweep_dormant_grants(std::int64_t threshold_days) {
  return unless_out_of_memory([&]() -> std::expected<DormantSweepResult, LedgerError> {
    // Any threshold below one day is raised to 1; for example, 0 or -3 sweeps after one day, and
    // the tag then reads _1_DAYS.
    const std::int64_t threshold = threshold_days < 1 ? 1 : threshold_days;
    const UtcTime now = common::utc_now();

    std::vector<std::pair<std::string, double>> kept;  // map key, reclaimed amount
    std::vector<TransactionRecord> txs;
    double total = 0.0;
    const std::string tag = fmt::format("DORMANT_GRANT_RECYCLE_{}_DAYS", threshold);
    for (const auto& [key, a] : state_.accounts) {
      // Reserve accounts, accounts whose role is_authority_role accepts, and System accounts are
      // never swept.
      if (a.account_id.starts_with("reserve:") || is_authority_role(a.role) || a.role == "System") continue;
      if (common::whole_days_between(a.last_active_at, now) < threshold) continue;
      if (!(a.welcome_grant_balance > 0)) continue;
      // Takes back at most what the account still holds. Example: welcome 50 and balance 30
      // reclaim 30, leaving balance 0 and welcome 20.
      double reclaimed = std::min(a.welcome_grant_balance, a.balance);
      if (!(reclaimed > 0)) continue;
      // The map key is kept for the edit lookup below, while the transaction uses the record's
      // account_id.
      kept.emplace_back(key, reclaimed);
      txs.push_back({common::new_id("tx-dormant-"), a.account_id, network_operations(), reclaimed, tag, now});
      total += reclaimed;
    }
    // With nothing to reclaim, an empty result is returned without requiring the operations
    // account or committing anything.
    if (kept.empty()) return DormantSweepResult{};
    auto ops = state_.accounts.find(network_operations());
    if (ops == state_.accounts.end()) return std::unexpected(LedgerError::account_not_found(network_operations()));
    // Both the running total and the reserve's new balance must be finite, or nothing is
    // committed.
    if (!all_finite({total, ops->second.balance + total})) return std::unexpected(not_finite());

    auto r = commit_transactions(txs, [&](Edit& e) {
      for (const auto& [key, reclaimed] : kept) {
        auto& a = e.account(key);
        a.balance -= reclaimed;
        a.welcome_grant_balance -= reclaimed;
        // Each swept account is also marked dormant.
        a.is_dormant = true;
      }
      e.account(network_operations()).balance += total;
    });
    if (!r) return std::unexpected(r.error());
    // Reports how many accounts were swept and the total moved to network operations.
    return DormantSweepResult{kept.size(), total};
  });
}

}  // namespace tolvex::ledger
