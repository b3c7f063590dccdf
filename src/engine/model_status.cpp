#include "engine/model_status.hpp"

#include <system_error>

#include "common/time.hpp"

namespace tolvex::engine {

json::Value model_status_value(const EngineState& engine) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(engine.models_dir / "Llama-3.2-1B-Tolvex.gguf", ec);
  const bool present = !ec;
  json::Value v = json::Value::object();
  v["model_name"] = "Llama-3.2-1B-Tolvex.gguf";
  v["model_version"] = "Tolvex-Evolution-v0.1.2";
  v["evolution_stage"] = "Stage 1: Bootstrap Foundation (Federated LoRA Active)";
  v["status"] = present ? "seeding" : "connecting_mesh";
  v["progress_pct"] = present ? 100.0f : 0.0f;
  v["downloaded_bytes"] = present ? static_cast<std::uint64_t>(size) : std::uint64_t{0};
  v["total_bytes"] = present ? static_cast<std::uint64_t>(size) : std::uint64_t{754974720};
  v["speed_mbps"] = 0.0f;
  v["peers_connected"] = present ? 1u : 0u;
  v["uploaded_bytes"] = 0u;
  v["current_epoch"] = 1u;
  v["is_seeding"] = present;
  v["base_model_hash"] = "sha256:unverified-missing";
  v["lora_delta_hash"] = "sha256:genesis-untrained";
  v["last_updated"] = common::rfc3339(common::utc_now());
  return v;
}

}  // namespace tolvex::engine
