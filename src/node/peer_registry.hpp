// The table of known peers, keyed by node id, starting with the built-in entry
// for the network's seed node. No lock of its own: callers hold the node
// state's peers lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.hpp"

namespace tolvex::node {

inline constexpr char kSeedPeerId[] = "seed-primary-genesis";
// The network's genesis root public key (served, never checked).
inline constexpr char kGenesisRootPublicKey[] = "e82a50fad169d38f9507f929c10f6aef001d597fed04dd5c5e3e3e1def27a15d";

// The caps of a kept record and the table's size (common/records.hpp). The
// open heartbeat and job-poll routes register whoever calls, so the table
// holds at most kMaxPeers peers besides the built-in seed entry; a new peer
// beyond that pushes out the one this node heard from least recently.
using common::kMaxPeerEndpointBytes;
using common::kMaxPeerIdBytes;
using common::kMaxPeerKeyBytes;
using common::kMaxPeerRoleBytes;
using common::kMaxPeers;

// A peer counts as recent while it was seen within this time (seed records
// always count).
inline constexpr std::chrono::seconds kRecentPeerWindow{900};

// Hashes a text and a view of one alike, so the maps keyed by text below are
// searched with a view (no text is built for a look-up).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The records whose endpoint_host (below) is one host: how many are seed
// records, and when each other one was last seen (its own last_seen_at).
struct HostSightings {
  std::size_t seed_records = 0;
  std::multiset<common::UtcTime> seen;
};

// What recent_peer_totals last found, and for how long it holds: the recent
// records, and so their count and sum, stay the same while the cut-off stays
// within [cutoff, oldest_seen] and no change drops `known`.
struct RecentTotalsMemo {
  bool known = false;
  std::size_t count = 0;
  float total = 0.0f;
  common::UtcTime cutoff{};       // the cut-off they were found with
  common::UtcTime oldest_seen{};  // the oldest last_seen_at among the recent records that are not seed records
};

// Change it only through the functions below: they keep the indexes in step
// with `peers`. Copies and moves keep them whole (they hold no pointers).
struct PeerRegistry {
  std::unordered_map<std::string, common::PeerNodeRecord> peers;
  bool is_seed = false;
  // Every peer but the built-in seed entry by when this node last registered
  // it (a local count, not the record's own last_seen_at, which a sender
  // sets), least recent first.
  std::map<std::uint64_t, std::string> by_last_registration;
  std::unordered_map<std::string, std::uint64_t> last_registration;
  std::uint64_t registrations = 0;
  // Grows with every change to `peers` (a record registered, new or again, or
  // removed), so two readings of one version are the same table.
  std::uint64_t version = 0;
  // Every record of `peers` under its endpoint_host.
  std::unordered_map<std::string, HostSightings, TextHash, std::equal_to<>> by_host;
  // Read under the same lock as the rest, by the totals, which take the
  // registry as const.
  mutable RecentTotalsMemo totals_memo;
};

// The registry holding only the seed entry ("<seed_host>:<node port>", role "Seed").
PeerRegistry initial_peer_map(bool is_seed, float vram_total_gb, const std::string& seed_host);

// Inserts or replaces the record under its node id, dropping the least
// recently registered peer when a new one would pass kMaxPeers. A record for
// the built-in seed entry, or with a text above its cap, is skipped (false).
bool register_peer(PeerRegistry& registry, common::PeerNodeRecord record);
// False for an unknown id and for the built-in seed entry, which stays.
bool remove_peer(PeerRegistry& registry, const std::string& node_id);

// A record is recent when it is a seed record or was seen at or after the
// cut-off: common::utc_now() less 900 s (a record seen exactly 900 s ago is
// still recent), read once per call below.
common::UtcTime recent_cutoff();
inline bool is_recent(const common::PeerNodeRecord& record, common::UtcTime cutoff) {
  return record.is_seed || record.last_seen_at >= cutoff;
}

// Calls fn(record) for every recent record, in the map's iteration order,
// with references into the table: nothing is copied. `fn` must not change
// the registry.
template <typename Fn>
void for_each_recent_peer(const PeerRegistry& registry, Fn&& fn) {
  const common::UtcTime cutoff = recent_cutoff();
  for (const auto& [id, record] : registry.peers)
    if (is_recent(record, cutoff)) fn(record);
}

// The host part of an endpoint: the text before its last ":" (the whole text
// when it has none), without the brackets around it when it starts with "["
// and ends with "]". "[2001:db8::5]:4040" -> "2001:db8::5".
std::string_view endpoint_host(std::string_view endpoint);
// True when a recent record's endpoint_host is exactly `ip` (the seed's
// settlement gate: a caller among the recent peers). Copies nothing; one
// look-up by address, not a walk.
bool has_recent_peer_at(const PeerRegistry& registry, std::string_view ip);

// Copies of the recent records, in iteration order.
std::vector<common::PeerNodeRecord> recent_peers(const PeerRegistry& registry);
// Count and VRAM sum of the recent records: the 32-bit float sum in iteration
// order, rounded to one decimal (halves away from zero); {0, 0} for none.
// Copies nothing. Walks the table only when the recent records may differ
// from the last call's (a peer came or went, changed its VRAM figure or its
// recency, or the clock moved a record out of the window or went back); a
// peer that refreshes its entry with the same figure costs no walk.
std::pair<std::size_t, float> recent_peer_totals(const PeerRegistry& registry);

}  // namespace tolvex::node
