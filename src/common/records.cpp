#include "common/records.hpp"

#include "common/json_codec.hpp"
#include "common/number_text.hpp"

namespace tolvex::common {
using json::field;

std::string NetworkMode::to_string() const {
  switch (kind) {
    case Kind::PureBYOH: return "PureBYOH";
    case Kind::TolvexNetwork: return "TolvexNetwork";
    case Kind::Hybrid: return "Hybrid { byoh_ratio: " + debug_f64(byoh_ratio) + " }";
  }
  return {};
}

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

TOLVEX_JSON_RECORD_IMPL(ActivationTensorPayload, "ActivationTensorPayload",
                        field("session_id", &ActivationTensorPayload::session_id),
                        field("sequence_step", &ActivationTensorPayload::sequence_step),
                        field("layer_start", &ActivationTensorPayload::layer_start),
                        field("layer_end", &ActivationTensorPayload::layer_end),
                        field("total_layers", &ActivationTensorPayload::total_layers),
                        field("dimension", &ActivationTensorPayload::dimension),
                        field("scale_factor", &ActivationTensorPayload::scale_factor),
                        field("quantized_bytes", &ActivationTensorPayload::quantized_bytes),
                        field("timestamp_ms", &ActivationTensorPayload::timestamp_ms))

TOLVEX_JSON_RECORD_IMPL(SpeculativeDraftBatch, "SpeculativeDraftBatch",
                        field("session_id", &SpeculativeDraftBatch::session_id),
                        field("draft_node_id", &SpeculativeDraftBatch::draft_node_id),
                        field("prefix_tokens", &SpeculativeDraftBatch::prefix_tokens),
                        field("draft_tokens", &SpeculativeDraftBatch::draft_tokens),
                        field("draft_probabilities", &SpeculativeDraftBatch::draft_probabilities),
                        field("timestamp_ms", &SpeculativeDraftBatch::timestamp_ms))

TOLVEX_JSON_RECORD_IMPL(ExecutedJobRecord, "ExecutedJobRecord", field("id", &ExecutedJobRecord::id),
                        field("type", &ExecutedJobRecord::type), field("duration", &ExecutedJobRecord::duration),
                        field("reward", &ExecutedJobRecord::reward), field("status", &ExecutedJobRecord::status),
                        field("time", &ExecutedJobRecord::time))

TOLVEX_JSON_RECORD_IMPL(MeshJobRecord, "MeshJobRecord", field("job_id", &MeshJobRecord::job_id),
                        field("input_seed", &MeshJobRecord::input_seed), field("prompt", &MeshJobRecord::prompt),
                        field("budget_credits", &MeshJobRecord::budget_credits),
                        field("web_search", &MeshJobRecord::web_search),
                        field("image_engine", &MeshJobRecord::image_engine),
                        field("image_style", &MeshJobRecord::image_style),
                        field("aspect_ratio", &MeshJobRecord::aspect_ratio),
                        field("messages", &MeshJobRecord::messages),
                        field("assigned_to", &MeshJobRecord::assigned_to),
                        field("created_at", &MeshJobRecord::created_at),
                        field("origin_node_id", &MeshJobRecord::origin_node_id))

TOLVEX_JSON_RECORD_IMPL(ActiveJob, "ActiveJob", field("job_id", &ActiveJob::job_id),
                        field("job_type", &ActiveJob::job_type), field("objective", &ActiveJob::objective),
                        field("started_at", &ActiveJob::started_at), field("mode", &ActiveJob::mode),
                        field("budget_credits", &ActiveJob::budget_credits), field("hardware", &ActiveJob::hardware))

TOLVEX_JSON_RECORD_IMPL(ThoughtBranch, "ThoughtBranch", field("branch_id", &ThoughtBranch::branch_id),
                        field("parent_branch_id", &ThoughtBranch::parent_branch_id),
                        field("depth", &ThoughtBranch::depth),
                        field("hypothesis_prompt", &ThoughtBranch::hypothesis_prompt),
                        field("temperature", &ThoughtBranch::temperature),
                        field("assigned_node_id", &ThoughtBranch::assigned_node_id),
                        field("generated_text", &ThoughtBranch::generated_text),
                        field("sandbox_verified", &ThoughtBranch::sandbox_verified),
                        field("constitutional_score", &ThoughtBranch::constitutional_score),
                        field("is_winning_path", &ThoughtBranch::is_winning_path))

TOLVEX_JSON_RECORD_IMPL(TreeOfThoughtJob, "TreeOfThoughtJob", field("job_id", &TreeOfThoughtJob::job_id),
                        field("root_prompt", &TreeOfThoughtJob::root_prompt),
                        field("num_branches", &TreeOfThoughtJob::num_branches),
                        field("max_depth", &TreeOfThoughtJob::max_depth),
                        field("branches", &TreeOfThoughtJob::branches),
                        field("winning_response", &TreeOfThoughtJob::winning_response),
                        field("created_at_ms", &TreeOfThoughtJob::created_at_ms))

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
