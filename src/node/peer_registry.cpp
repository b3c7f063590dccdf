#include "node/peer_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "seed/seed_roads.hpp"

namespace tolvex::node {

PeerRegistry initial_peer_map(bool is_seed, float vram_total_gb, const std::string& seed_host) {
  PeerRegistry r;
  common::PeerNodeRecord seed;
  seed.node_id = kSeedPeerId;
  seed.public_key = kGenesisRootPublicKey;
  seed.endpoint = fmt::format("{}:{}", seed_host, seed::kNodePort);
  seed.role = "Seed";
  seed.vram_total_gb = std::max(vram_total_gb, 1.0f);
  seed.is_seed = true;
  seed.last_seen_at = common::utc_now();
  r.peers.emplace(seed.node_id, seed);
  r.is_seed = is_seed;
  return r;
}

namespace {

bool within_caps(const common::PeerNodeRecord& record) {
  return record.node_id.size() <= kMaxPeerIdBytes && record.public_key.size() <= kMaxPeerKeyBytes &&
         record.endpoint.size() <= kMaxPeerEndpointBytes && record.role.size() <= kMaxPeerRoleBytes;
}

void forget_registration(PeerRegistry& registry, const std::string& node_id) {
  auto it = registry.last_registration.find(node_id);
  if (it == registry.last_registration.end()) return;
  registry.by_last_registration.erase(it->second);
  registry.last_registration.erase(it);
}

}  // namespace

bool register_peer(PeerRegistry& registry, common::PeerNodeRecord record) {
  // The built-in seed entry is never taken over by what another node sends.
  if (record.node_id == kSeedPeerId || !within_caps(record)) return false;
  forget_registration(registry, record.node_id);
  if (!registry.peers.contains(record.node_id) && registry.last_registration.size() >= kMaxPeers) {
    auto oldest = registry.by_last_registration.begin();
    registry.peers.erase(oldest->second);
    registry.last_registration.erase(oldest->second);
    registry.by_last_registration.erase(oldest);
  }
  const std::uint64_t stamp = ++registry.registrations;
  registry.by_last_registration.emplace(stamp, record.node_id);
  registry.last_registration.emplace(record.node_id, stamp);
  std::string key = record.node_id;
  registry.peers.insert_or_assign(std::move(key), std::move(record));
  ++registry.version;
  return true;
}

bool remove_peer(PeerRegistry& registry, const std::string& node_id) {
  if (node_id == kSeedPeerId) return false;
  forget_registration(registry, node_id);
  if (registry.peers.erase(node_id) == 0) return false;
  ++registry.version;
  return true;
}

std::vector<common::PeerNodeRecord> recent_peers(const PeerRegistry& registry) {
  const auto cutoff = common::utc_now() - kRecentPeerWindow;
  std::vector<common::PeerNodeRecord> out;
  for (const auto& [id, p] : registry.peers)
    if (p.is_seed || p.last_seen_at >= cutoff) out.push_back(p);
  return out;
}

std::pair<std::size_t, float> recent_peer_totals(const PeerRegistry& registry) {
  auto recent = recent_peers(registry);
  if (recent.empty()) return {0, 0.0f};
  float sum = 0.0f;
  for (const auto& p : recent) sum += p.vram_total_gb;
  return {recent.size(), std::round(sum * 10.0f) / 10.0f};
}

}  // namespace tolvex::node
