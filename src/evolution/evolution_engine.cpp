#include "evolution/evolution_engine.hpp"

namespace tolvex::evolution {

std::shared_ptr<EvolutionEngine> load_evolution_state(std::filesystem::path data_dir) {
  auto engine = std::make_shared<EvolutionEngine>();
  engine->data_dir = std::move(data_dir);
  return engine;
}

}  // namespace tolvex::evolution
