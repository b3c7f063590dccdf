// The model sync status as the status routes report it, until the model-sync
// task lands (its issue replaces this with the live record).
#pragma once

#include "common/json.hpp"
#include "engine/engine_state.hpp"

namespace tolvex::engine {

// The ModelSyncStatus object (sorted keys): "seeding" when the model file is
// present, else "connecting_mesh".
json::Value model_status_value(const EngineState& engine);

}  // namespace tolvex::engine
