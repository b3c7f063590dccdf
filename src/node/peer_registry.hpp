// The table of known peers, keyed by node id, starting with the built-in entry
// for the network's seed node. No lock of its own: callers hold the node
// state's peers lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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

struct PeerRegistry {
  std::unordered_map<std::string, common::PeerNodeRecord> peers;
  bool is_seed = false;
  // Every peer but the built-in seed entry by when this node last registered
  // it (a local count, not the record's own last_seen_at, which a sender
  // sets), least recent first.
  std::map<std::uint64_t, std::string> by_last_registration;
  std::unordered_map<std::string, std::uint64_t> last_registration;
  std::uint64_t registrations = 0;
  // Grows with every change to `peers` (a record registered or removed), so
  // two readings of one version are the same table.
  std::uint64_t version = 0;
};

// The registry holding only the seed entry ("<seed_host>:<node port>", role "Seed").
PeerRegistry initial_peer_map(bool is_seed, float vram_total_gb, const std::string& seed_host);

// Inserts or replaces the record under its node id, dropping the least
// recently registered peer when a new one would pass kMaxPeers. A record for
// the built-in seed entry, or with a text above its cap, is skipped (false).
bool register_peer(PeerRegistry& registry, common::PeerNodeRecord record);
// False for an unknown id and for the built-in seed entry, which stays.
bool remove_peer(PeerRegistry& registry, const std::string& node_id);
// Seed records, and others seen in the last 900 s by common::utc_now().
std::vector<common::PeerNodeRecord> recent_peers(const PeerRegistry& registry);
// Count and VRAM sum (one decimal) of the recent peers.
std::pair<std::size_t, float> recent_peer_totals(const PeerRegistry& registry);

}  // namespace tolvex::node
