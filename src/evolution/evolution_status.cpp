/*
 * Serialises by-value snapshots of the engine's metrics and shard list into JSON values for the
 * status routes.
 */
#include "evolution/evolution_status.hpp"

#include "common/json_codec.hpp"

namespace tolvex::evolution {

json::Value metrics_snapshot_value(EvolutionEngine& engine) { return json::to_value(engine.metrics_snapshot()); }

json::Value shards_snapshot_value(EvolutionEngine& engine) { return json::to_value(engine.shards_snapshot()); }

}  // namespace tolvex::evolution
