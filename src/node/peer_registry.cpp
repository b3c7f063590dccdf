#include "node/peer_registry.hpp"

#include <algorithm>
#include <cmath>

namespace tolvex::node {

PeerRegistry initial_peer_map(bool is_seed, float vram_total_gb, const std::string& seed_host) {
  PeerRegistry r;
  common::PeerNodeRecord seed;
  seed.node_id = kSeedPeerId;
  seed.public_key = kGenesisRootPublicKey;
  seed.endpoint = seed_host + ":4040";
  seed.role = "Seed";
  seed.vram_total_gb = std::max(vram_total_gb, 1.0f);
  seed.is_seed = true;
  seed.last_seen_at = common::utc_now();
  r.peers.emplace(seed.node_id, seed);
  r.is_seed = is_seed;
  return r;
}

bool register_peer(PeerRegistry& registry, common::PeerNodeRecord record) {
  // The built-in seed entry is never taken over by what another node sends.
  if (record.node_id == kSeedPeerId) return false;
  std::string key = record.node_id;
  registry.peers.insert_or_assign(std::move(key), std::move(record));
  return true;
}

bool remove_peer(PeerRegistry& registry, const std::string& node_id) {
  if (node_id == kSeedPeerId) return false;
  return registry.peers.erase(node_id) > 0;
}

std::vector<common::PeerNodeRecord> recent_peers(const PeerRegistry& registry) {
  const auto cutoff = common::utc_now() - std::chrono::seconds(900);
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
