// The evolution state as the node holds it: the data directory its files live
// in (metrics and knowledge shards join it with the evolution loop).
#pragma once

#include <filesystem>
#include <memory>

namespace tolvex::evolution {

struct EvolutionEngine {
  std::filesystem::path data_dir;
};

// Loads the evolution state from `data_dir`, defaults for missing files. Never fails.
std::shared_ptr<EvolutionEngine> load_evolution_state(std::filesystem::path data_dir);

}  // namespace tolvex::evolution
