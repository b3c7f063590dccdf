// The evolution state as the status routes show it, and the curiosity cycle
// the evolution loop runs (curiosity.hpp).
#pragma once

#include "common/json.hpp"
#include "evolution/curiosity.hpp"
#include "evolution/evolution_engine.hpp"

namespace tolvex::evolution {

// The live metrics as a JSON object (sorted keys).
json::Value metrics_snapshot_value(EvolutionEngine& engine);
// Every stored knowledge shard, newest first (sorted keys in each).
json::Value shards_snapshot_value(EvolutionEngine& engine);

}  // namespace tolvex::evolution
