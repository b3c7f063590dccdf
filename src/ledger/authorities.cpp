#include <array>

#include "ledger/ledger.hpp"

namespace tolvex::ledger {

// Public values only: the digest of each authority's secret handle and the
// Ed25519 public key of its recovery seed. The handles and seeds themselves
// are held by the authorities and never enter the repository.
const std::vector<Authority>& builtin_authorities() {
  static const std::vector<Authority> table{
      {"Founder", "1orbwarden", "45b2d5ca526e9060c08f8a32f5d94a03c65cb81b693539bebd066c00ede54ac2",
       "1581ffb957b117d8c9af451637bea65c5feb088b94e0243e45541036bf7550c7"},
      {"Manager", "tolvex_manager", "39f563084e44092f94af969b24dce7e4d9b6246f1cf3d7e7631fa3f206399a69",
       "f4f0194515cbf10fd70f5acc9dde24648709d83d059212cd370c2ed09e701d28"},
      {"Monitor", "tolvex_monitor", "7c404e4e8830b743f022df8ccef2b87af58bfe818d4ec6eb16e864feb46d5583",
       "9d890728736dbdf422111a8cf70f3c5fed932e8f5531e8934f499855d01c6691"},
      {"Auditor", "tolvex_auditor", "0d8fd48f11b356097eb4e4fa0bb4ce9de9666e3eb30ff8f4027faedcc5830101",
       "9180587371fcce96f6de53c99aaa1cc5c545a07681a97b888af554c2a14c9e2d"},
  };
  return table;
}

bool is_authority_role(std::string_view role) {
  return role == "Founder" || role == "Manager" || role == "Auditor" || role == "Monitor";
}

bool is_reserved_account_id(std::string_view id) {
  static constexpr std::array<std::string_view, 5> demo{"alice", "bob_gpu", "contributor_01", "user:alice",
                                                        "user:bob_gpu_contributor"};
  static constexpr std::array<std::string_view, 4> prefixes{"reserve:", "account:", "system:", "blackhole:"};
  for (auto d : demo)
    if (id == d) return true;
  for (auto p : prefixes)
    if (id.starts_with(p)) return true;
  return false;
}

}  // namespace tolvex::ledger
