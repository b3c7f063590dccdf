// Records that the node's subsystems share and that travel between nodes.
// Field order is declaration order, which is also the key order of their
// directly written text; see json_codec.hpp for the reading rules.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/number_text.hpp"
#include "common/time.hpp"

namespace tolvex::common {

// Where a job may run. Never stored as JSON; its text form appears in audit
// details and job replies.
struct NetworkMode {
  enum class Kind : std::uint8_t { PureBYOH, TolvexNetwork, Hybrid };
  Kind kind = Kind::PureBYOH;
  double byoh_ratio = 0.0;  // Hybrid only: share of the job run locally

  static NetworkMode pure_byoh() { return {Kind::PureBYOH, 0.0}; }
  static NetworkMode tolvex_network() { return {Kind::TolvexNetwork, 0.0}; }
  static NetworkMode hybrid(double ratio) { return {Kind::Hybrid, ratio}; }
  // "PureBYOH", "TolvexNetwork" or "Hybrid { byoh_ratio: 0.5 }".
  std::string to_string() const;
  bool operator==(const NetworkMode&) const = default;
};

struct PeerNodeRecord {
  std::string node_id;
  std::string public_key;
  std::string endpoint;
  std::string role;
  float vram_total_gb = 0;
  bool is_seed = false;
  UtcTime last_seen_at{};
  bool operator==(const PeerNodeRecord&) const = default;
};
TOLVEX_JSON_RECORD(PeerNodeRecord);

// Sizes no real peer reaches (a node id is "node-" and 32 hex digits, a key
// 64 hex digits, an endpoint a host name or address and a port): a peer table
// keeps no record with a longer text, and holds at most kMaxPeers peers
// besides the built-in seed entry (node/peer_registry.hpp).
inline constexpr std::size_t kMaxPeerIdBytes = 128;
inline constexpr std::size_t kMaxPeerKeyBytes = 128;
inline constexpr std::size_t kMaxPeerEndpointBytes = 300;
inline constexpr std::size_t kMaxPeerRoleBytes = 64;
inline constexpr std::size_t kMaxPeers = 10'000;

// The longest compact JSON text of a record within those caps, with the comma
// that follows it in a list: every byte of its texts a control byte written as
// an escape, its number (in its own form or widened in a JSON value), flag and
// time at their longest, and its keys and punctuation.
inline constexpr std::size_t kMaxPeerRecordJson =
    json::kMaxQuotedTextPerByte * (kMaxPeerIdBytes + kMaxPeerKeyBytes + kMaxPeerEndpointBytes + kMaxPeerRoleBytes) +
    std::max(kMaxJsonF32Text, kMaxJsonF64Text) + (sizeof "false" - 1) + kTimeTextSize +
    (sizeof R"({"node_id":"","public_key":"","endpoint":"","role":"","vram_total_gb":,"is_seed":,"last_seen_at":""},)" - 1);

struct ChatTurn {
  std::string role;
  std::string text;
  bool operator==(const ChatTurn&) const = default;
};
TOLVEX_JSON_RECORD(ChatTurn);

enum class FormFactor : std::uint8_t { Desktop, Laptop, Mobile, Server };
enum class NetworkPolicy : std::uint8_t { WiFiOnly, AnyNetwork };
enum class PowerPolicy : std::uint8_t { ChargingOnly, AllowBattery };
TOLVEX_JSON_ENUM(FormFactor);
TOLVEX_JSON_ENUM(NetworkPolicy);
TOLVEX_JSON_ENUM(PowerPolicy);

struct MobileContributorPolicy {
  FormFactor form_factor = FormFactor::Desktop;
  NetworkPolicy network_policy = NetworkPolicy::WiFiOnly;
  PowerPolicy power_policy = PowerPolicy::ChargingOnly;
  std::optional<std::uint64_t> monthly_cellular_cap_mb;
  std::uint8_t min_battery_floor_pct = 0;
  float max_thermal_limit_c = 0;
  std::uint64_t allocated_cores = 0;
  bool operator==(const MobileContributorPolicy&) const = default;
};
TOLVEX_JSON_RECORD(MobileContributorPolicy);

// One entry of job_history.json; its job type is written under "type".
struct ExecutedJobRecord {
  std::string id;
  std::string type;
  std::string duration;
  double reward = 0;
  std::string status;
  std::string time;
  bool operator==(const ExecutedJobRecord&) const = default;
};
TOLVEX_JSON_RECORD(ExecutedJobRecord);

struct ActiveJob {
  std::string job_id;
  std::string job_type;
  std::string objective;
  UtcTime started_at{};
  std::string mode;
  double budget_credits = 0;
  std::string hardware;
  bool operator==(const ActiveJob&) const = default;
};
TOLVEX_JSON_RECORD(ActiveJob);

struct NetworkBootstrapInfo {
  std::string network_name;
  std::string genesis_root_pubkey;
  std::vector<std::string> seed_nodes;
  std::vector<PeerNodeRecord> active_peers;
  std::string constitution_hash;
  std::uint64_t current_epoch = 0;
  std::uint64_t total_nodes_online = 0;
  float total_network_vram_gb = 0;
  UtcTime timestamp{};
  bool operator==(const NetworkBootstrapInfo&) const = default;
};
TOLVEX_JSON_RECORD(NetworkBootstrapInfo);

}  // namespace tolvex::common
