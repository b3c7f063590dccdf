/*
 * Gives NetworkMode its text form and registers each shared record and enum with the JSON codec.
 * Each record macro names its type and pairs every JSON key with its member, listed in the order
 * the members are declared. Each enum macro lists one text per enumerator, in the enumerators'
 * declaration order. NetworkMode has no codec entry; only its to_string text leaves the process.
 */
#include "common/records.hpp"

#include "common/json_codec.hpp"
#include "common/number_text.hpp"

namespace tolvex::common {
using json::field;

// Only the Hybrid text carries the ratio: PureBYOH and TolvexNetwork give their bare names even
// when byoh_ratio holds a nonzero value.
std::string NetworkMode::to_string() const {
  switch (kind) {
    case Kind::PureBYOH: return "PureBYOH";
    case Kind::TolvexNetwork: return "TolvexNetwork";
    case Kind::Hybrid: return "Hybrid { byoh_ratio: " + debug_f64(byoh_ratio) + " }";
  }
  // Reached only when kind holds a value outside the three enumerators, for example one cast from
  // a stray byte; the text is then empty.
  return {};
}

// kMaxPeerRecordJson in records.hpp counts these same seven keys and their punctuation, so a key
// renamed or added here must be matched in that literal, or the bound on a peer record's text no
// longer holds.
TOLVEX_JSON_RECORD_IMPL(PeerNodeRecord, "PeerNodeRecord", field("node_id", &PeerNodeRecord::node_id),
                        field("public_key", &PeerNodeRecord::public_key),
                        field("endpoint", &PeerNodeRecord::endpoint), field("role", &PeerNodeRecord::role),
                        field("vram_total_gb", &PeerNodeRecord::vram_total_gb),
                        field("is_seed", &PeerNodeRecord::is_seed),
                        field("last_seen_at", &PeerNodeRecord::last_seen_at))

TOLVEX_JSON_RECORD_IMPL(ChatTurn, "ChatTurn", field("role", &ChatTurn::role), field("text", &ChatTurn::text))

TOLVEX_JSON_ENUM_IMPL(FormFactor, "Desktop", "Laptop", "Mobile", "Server")
TOLVEX_JSON_ENUM_IMPL(NetworkPolicy, "WiFiOnly", "AnyNetwork")
TOLVEX_JSON_ENUM_IMPL(PowerPolicy, "ChargingOnly", "AllowBattery")

TOLVEX_JSON_RECORD_IMPL(MobileContributorPolicy, "MobileContributorPolicy",
                        field("form_factor", &MobileContributorPolicy::form_factor),
                        field("network_policy", &MobileContributorPolicy::network_policy),
                        field("power_policy", &MobileContributorPolicy::power_policy),
                        field("monthly_cellular_cap_mb", &MobileContributorPolicy::monthly_cellular_cap_mb),
                        field("min_battery_floor_pct", &MobileContributorPolicy::min_battery_floor_pct),
                        field("max_thermal_limit_c", &MobileContributorPolicy::max_thermal_limit_c),
                        field("allocated_cores", &MobileContributorPolicy::allocated_cores))

TOLVEX_JSON_RECORD_IMPL(ExecutedJobRecord, "ExecutedJobRecord", field("id", &ExecutedJobRecord::id),
                        field("type", &ExecutedJobRecord::type), field("duration", &ExecutedJobRecord::duration),
                        field("reward", &ExecutedJobRecord::reward), field("status", &ExecutedJobRecord::status),
                        field("time", &ExecutedJobRecord::time))

TOLVEX_JSON_RECORD_IMPL(ActiveJob, "ActiveJob", field("job_id", &ActiveJob::job_id),
                        field("job_type", &ActiveJob::job_type), field("objective", &ActiveJob::objective),
                        field("started_at", &ActiveJob::started_at), field("mode", &ActiveJob::mode),
                        field("budget_credits", &ActiveJob::budget_credits), field("hardware", &ActiveJob::hardware))

TOLVEX_JSON_RECORD_IMPL(NetworkBootstrapInfo, "NetworkBootstrapInfo",
                        field("network_name", &NetworkBootstrapInfo::network_name),
                        field("genesis_root_pubkey", &NetworkBootstrapInfo::genesis_root_pubkey),
                        field("seed_nodes", &NetworkBootstrapInfo::seed_nodes),
                        field("active_peers", &NetworkBootstrapInfo::active_peers),
                        field("constitution_hash", &NetworkBootstrapInfo::constitution_hash),
                        field("current_epoch", &NetworkBootstrapInfo::current_epoch),
                        field("total_nodes_online", &NetworkBootstrapInfo::total_nodes_online),
                        field("total_network_vram_gb", &NetworkBootstrapInfo::total_network_vram_gb),
                        field("timestamp", &NetworkBootstrapInfo::timestamp))

}  // namespace tolvex::common
