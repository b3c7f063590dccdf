/*
 * Brings a ledger state to its founding shape in place. Missing system and authority accounts are
 * created, and two reserves are refilled when they fall below a floor. Demonstration accounts,
 * listings and transactions are removed, and authority balances are zeroed. When the history lacks
 * them, three founding transactions are put at its head. Each step can be repeated, so running it
 * on an already founded state changes only what has drifted.
 */
#include <algorithm>
#include <array>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "ledger/ledger.hpp"

namespace tolvex::ledger {
namespace {

struct AuthorityProfile {
  const char* account_id;
  const char* role;
  const char* email;
  const char* first_name;
  const char* last_name;
  const char* upi_id;
};

// Created at genesis in this order. Public contact values only.
constexpr std::array<AuthorityProfile, 4> kAuthorityProfiles{{
    {"1orbwarden", "Founder", "founder@tolvex.example", "Tolvex", "Founder", "founder@tolvex"},
    {"tolvex_manager", "Manager", "manager@tolvex.example", "Tolvex", "Manager", "manager@tolvex"},
    {"tolvex_auditor", "Auditor", "auditor@tolvex.example", "Tolvex", "Auditor", "auditor@tolvex"},
    {"tolvex_monitor", "Monitor", "monitor@tolvex.example", "Tolvex", "Monitor", "monitor@tolvex"},
}};

constexpr double kCommunityRewardsAllocation = 10'000'000.0;
constexpr double kNetworkOperationsAllocation = 85'000.0;
// A reserve holding 500 is reset to its allocation; one holding 1000 or more keeps its balance.
constexpr double kReserveFloor = 1000.0;

// Demonstration data of early builds, purged at every genesis run.
constexpr std::array<const char*, 5> kDemoAccounts{"alice", "bob_gpu", "contributor_01", "user:alice",
                                                   "user:bob_gpu_contributor"};
constexpr std::array<const char*, 3> kDemoSellers{"alice", "bob_gpu", "contributor_01"};
constexpr std::array<const char*, 3> kDemoParties{"user:alice", "user:bob_gpu_contributor", "alice"};

// Linear search comparing the string with each listed C string.
template <std::size_t N>
bool one_of(const std::string& s, const std::array<const char*, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return s == x; });
}

}  // namespace

void Ledger::ensure_genesis() {
  // The version is raised first, since every write below goes straight to state_ without an Edit
  // recording it.
  changed();
  const UtcTime now = common::utc_now();
  auto& accounts = state_.accounts;

  const std::array<std::pair<std::string, double>, 5> system_accounts{{
      {common::reserve_central_id(), 0.0},
      {common::reserve_network_operations_id(), 0.0},
      {common::reserve_ai_treasury_id(), 0.0},
      {common::reserve_community_rewards_id(), kCommunityRewardsAllocation},
      {common::founder_account_id(), 0.0},
  }};
  // Existing accounts are left as they are, balance included; only missing ones are created, with
  // role System.
  for (const auto& [id, balance] : system_accounts) {
    if (accounts.contains(id)) continue;
    AccountRecord a;
    a.account_id = id;
    a.balance = balance;
    a.last_active_at = now;
    a.role = "System";
    accounts.emplace(id, std::move(a));
  }

  // The negated comparison also resets a NaN balance, which fails every comparison.
  if (auto it = accounts.find(common::reserve_community_rewards_id());
      it != accounts.end() && !(it->second.balance >= kReserveFloor))
    it->second.balance = kCommunityRewardsAllocation;

  for (const auto& p : kAuthorityProfiles) {
    if (accounts.contains(p.account_id)) continue;
    AccountRecord a;
    a.account_id = p.account_id;
    a.last_active_at = now;
    a.email = p.email;
    a.first_name = p.first_name;
    a.last_name = p.last_name;
    a.role = p.role;
    a.upi_id = p.upi_id;
    a.paypal_id = p.email;
    accounts.emplace(p.account_id, std::move(a));
  }

  // Listings are purged by seller, and transactions when either party is in kDemoParties; erasing
  // an absent account does nothing.
  for (const char* id : kDemoAccounts) accounts.erase(id);
  std::erase_if(state_.market_listings, [](const MarketListingRecord& l) { return one_of(l.seller, kDemoSellers); });
  std::erase_if(state_.transactions, [](const TransactionRecord& t) {
    return one_of(t.from_account, kDemoParties) || one_of(t.to_account, kDemoParties);
  });

  if (auto it = accounts.find(common::reserve_network_operations_id());
      it != accounts.end() && !(it->second.balance >= kReserveFloor))
    it->second.balance = kNetworkOperationsAllocation;

  // Runs on every call, so any balance or welcome grant an authority holds is cleared, not only at
  // first creation.
  for (const auto& p : kAuthorityProfiles) {
    if (auto it = accounts.find(p.account_id); it != accounts.end()) {
      it->second.balance = 0.0;
      it->second.welcome_grant_balance = 0.0;
    }
  }

  // Either founding tag marks the history as founded, so the three records are never added twice.
  bool has_genesis = std::any_of(state_.transactions.begin(), state_.transactions.end(), [](const auto& t) {
    return t.tag == "GENESIS_CONSTITUTIONAL_MINT" || t.tag == "COMMUNITY_REWARDS_GENESIS_ALLOCATION";
  });
  if (has_genesis) return;
  const std::array<TransactionRecord, 3> genesis{{
      {"tx-genesis-001", "system:genesis", common::reserve_central_id(), 2'000'000'000'000.0,
       "GENESIS_CONSTITUTIONAL_MINT", now},
      {"tx-genesis-002", common::reserve_central_id(), common::reserve_community_rewards_id(),
       kCommunityRewardsAllocation, "COMMUNITY_REWARDS_GENESIS_ALLOCATION", now},
      {"tx-genesis-003", common::reserve_central_id(), common::reserve_network_operations_id(),
       kNetworkOperationsAllocation, "NETWORK_OPERATIONS_GENESIS_ALLOCATION", now},
  }};
  // Inserted at positions 0, 1 and 2, so the founding records lead the history in order, ahead of
  // anything already there.
  for (std::size_t k = 0; k < genesis.size(); ++k) {
    (void)append_journal(genesis[k]);  // history only; the record is kept even without its line
    state_.transactions.insert(state_.transactions.begin() + static_cast<std::ptrdiff_t>(k), genesis[k]);
  }
}

}  // namespace tolvex::ledger
