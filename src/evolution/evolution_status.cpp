#include "evolution/evolution_status.hpp"

#include "common/time.hpp"

namespace tolvex::evolution {

json::Value metrics_snapshot_value(const EvolutionEngine&) {
  json::Value v = json::Value::object();
  v["current_epoch"] = 1u;
  v["total_shards_ingested"] = 0u;
  v["total_lora_steps_computed"] = 0u;
  v["model_version"] = "Tolvex-Evolution-v0.1.2";
  v["last_evolution_at"] = common::rfc3339(common::utc_now());
  v["active_training_topic"] = "Awaiting live curiosity ingestion";
  return v;
}

json::Value shards_snapshot_value(const EvolutionEngine&) { return json::Value::array(); }

boost::asio::awaitable<std::expected<void, std::string>> curiosity_ingestion(const EvolutionEngine&) {
  co_return std::unexpected(std::string("Curiosity ingestion is not available"));
}

}  // namespace tolvex::evolution
