/*
 * Keeps the peer table and two side indexes in step: a registration order used to push out the
 * least recently registered peer once kMaxPeers is reached, and per-host sightings that answer a
 * host question with one look-up. register_peer and remove_peer update peers, both indexes, the
 * version and the totals memo together. recent_peer_totals reuses its memo until a change or the
 * clock's movement could alter the set of recent records.
 */
#include "node/peer_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "seed/seed_roads.hpp"

namespace tolvex::node {

namespace {

bool within_caps(const common::PeerNodeRecord& record) {
  return record.node_id.size() <= kMaxPeerIdBytes && record.public_key.size() <= kMaxPeerKeyBytes &&
         record.endpoint.size() <= kMaxPeerEndpointBytes && record.role.size() <= kMaxPeerRoleBytes;
}

// Does nothing for an id with no stamp, such as the built-in seed entry, which is never given one.
void forget_registration(PeerRegistry& registry, const std::string& node_id) {
  auto it = registry.last_registration.find(node_id);
  if (it == registry.last_registration.end()) return;
  registry.by_last_registration.erase(it->second);
  registry.last_registration.erase(it);
}

// Seed records are only counted, since they are recent whatever their time. Other records add
// their last_seen_at to the multiset, so two records on one host with the same time both stay.
void add_sighting(PeerRegistry& registry, const common::PeerNodeRecord& record) {
  const std::string_view host = endpoint_host(record.endpoint);
  auto it = registry.by_host.find(host);
  if (it == registry.by_host.end()) it = registry.by_host.emplace(std::string(host), HostSightings{}).first;
  if (record.is_seed)
    ++it->second.seed_records;
  else
    it->second.seen.insert(record.last_seen_at);
}

// Removes one matching time, not every equal one, mirroring one add_sighting. A host left with
// nothing is erased, so by_host holds only hosts that have records.
void drop_sighting(PeerRegistry& registry, const common::PeerNodeRecord& record) {
  auto it = registry.by_host.find(endpoint_host(record.endpoint));
  if (it == registry.by_host.end()) return;
  HostSightings& host = it->second;
  if (record.is_seed) {
    if (host.seed_records > 0) --host.seed_records;
  } else if (auto seen = host.seen.find(record.last_seen_at); seen != host.seen.end()) {
    host.seen.erase(seen);
  }
  if (host.seed_records == 0 && host.seen.empty()) registry.by_host.erase(it);
}

// Whether the memo still holds once `before` is replaced in place by `after`
// (same node id, so the same place in the table): the record is recent by the
// memo's cut-off either both times or neither, and when recent it brings the
// same figure, bit for bit. The memo then shortens to `after`'s window.
void keep_totals_across_replacement(RecentTotalsMemo& memo, const common::PeerNodeRecord& before,
                                    const common::PeerNodeRecord& after) {
  if (!memo.known) return;
  const bool was_recent = is_recent(before, memo.cutoff), is_now_recent = is_recent(after, memo.cutoff);
  // Compared as bits, so 0.0 and -0.0 count as different figures and drop the memo.
  if (was_recent != is_now_recent ||
      (is_now_recent && std::bit_cast<std::uint32_t>(before.vram_total_gb) !=
                            std::bit_cast<std::uint32_t>(after.vram_total_gb))) {
    memo.known = false;
    return;
  }
  // oldest_seen only moves earlier here. When the refreshed record was the oldest, its old time
  // stays, so the memo is rebuilt sooner than needed, never later: oldest 10:00 refreshed to 10:14
  // keeps 10:00.
  if (is_now_recent && !after.is_seed) memo.oldest_seen = std::min(memo.oldest_seen, after.last_seen_at);
}

}  // namespace

PeerRegistry initial_peer_map(bool is_seed, float vram_total_gb, const std::string& seed_host) {
  PeerRegistry r;
  common::PeerNodeRecord seed;
  seed.node_id = kSeedPeerId;
  seed.public_key = kGenesisRootPublicKey;
  seed.endpoint = fmt::format("{}:{}", seed_host, seed::kNodePort);
  seed.role = "Seed";
  // A figure of 0.5 becomes 1.0. The entry gets no registration stamp, so it is never pushed out
  // and does not count toward kMaxPeers.
  seed.vram_total_gb = std::max(vram_total_gb, 1.0f);
  seed.is_seed = true;
  seed.last_seen_at = common::utc_now();
  add_sighting(r, seed);
  r.peers.emplace(seed.node_id, seed);
  r.is_seed = is_seed;
  return r;
}

bool register_peer(PeerRegistry& registry, common::PeerNodeRecord record) {
  // The built-in seed entry is never taken over by what another node sends.
  if (record.node_id == kSeedPeerId || !within_caps(record)) return false;
  // The old stamp goes first, so a peer that registers again moves to the newest end of the order;
  // stamps start at 1.
  forget_registration(registry, record.node_id);
  const std::uint64_t stamp = ++registry.registrations;
  add_sighting(registry, record);
  if (auto existing = registry.peers.find(record.node_id); existing != registry.peers.end()) {
    // Must run while the old record is still in place, since it compares old and new. The new
    // sighting is added before the old is dropped, so a host shared by both is never erased in
    // between.
    keep_totals_across_replacement(registry.totals_memo, existing->second, record);
    drop_sighting(registry, existing->second);
    registry.by_last_registration.emplace(stamp, record.node_id);
    registry.last_registration.emplace(record.node_id, stamp);
    existing->second = std::move(record);
    ++registry.version;
    return true;
  }
  // A new peer changes the table's order: the totals are found afresh.
  registry.totals_memo.known = false;
  // Runs before the new stamp is added, so the newcomer is never its own victim: with kMaxPeers
  // stamps held, the peer under the smallest one goes.
  if (registry.last_registration.size() >= kMaxPeers) {
    auto oldest = registry.by_last_registration.begin();
    if (auto dropped = registry.peers.find(oldest->second); dropped != registry.peers.end()) {
      drop_sighting(registry, dropped->second);
      registry.peers.erase(dropped);
    }
    registry.last_registration.erase(oldest->second);
    registry.by_last_registration.erase(oldest);
  }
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
  auto it = registry.peers.find(node_id);
  if (it == registry.peers.end()) return false;
  drop_sighting(registry, it->second);
  registry.peers.erase(it);
  registry.totals_memo.known = false;
  ++registry.version;
  return true;
}

common::UtcTime recent_cutoff() { return common::utc_now() - kRecentPeerWindow; }

std::string_view endpoint_host(std::string_view endpoint) {
  std::string_view host = endpoint.substr(0, endpoint.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool has_recent_peer_at(const PeerRegistry& registry, std::string_view ip) {
  auto it = registry.by_host.find(ip);
  if (it == registry.by_host.end()) return false;
  const HostSightings& host = it->second;
  return host.seed_records > 0 || (!host.seen.empty() && *host.seen.rbegin() >= recent_cutoff());
}

std::vector<common::PeerNodeRecord> recent_peers(const PeerRegistry& registry) {
  std::vector<common::PeerNodeRecord> out;
  for_each_recent_peer(registry, [&](const common::PeerNodeRecord& p) { out.push_back(p); });
  return out;
}

std::pair<std::size_t, float> recent_peer_totals(const PeerRegistry& registry) {
  RecentTotalsMemo& memo = registry.totals_memo;
  const common::UtcTime cutoff = recent_cutoff();
  // Rebuilt when no memo holds, when the clock went back (a record older than the old cut-off may
  // be recent again), or when the cut-off passed oldest_seen (that record has left the window).
  // Between those, the recent set cannot have changed.
  if (!memo.known || cutoff < memo.cutoff || cutoff > memo.oldest_seen) {
    memo = RecentTotalsMemo{};
    memo.cutoff = cutoff;
    memo.oldest_seen = common::UtcTime::max();
    float sum = 0.0f;
    for (const auto& [id, p] : registry.peers) {
      if (!is_recent(p, cutoff)) continue;
      ++memo.count;
      sum += p.vram_total_gb;
      if (!p.is_seed) memo.oldest_seen = std::min(memo.oldest_seen, p.last_seen_at);
    }
    // A sum of 24.25 becomes 242.5, rounds to 243 and returns as 24.3.
    memo.total = memo.count == 0 ? 0.0f : std::round(sum * 10.0f) / 10.0f;
    memo.known = true;
  }
  return {memo.count, memo.total};
}

}  // namespace tolvex::node
