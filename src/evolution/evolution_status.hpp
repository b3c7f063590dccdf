// What the node's status route and evolution loop use of the evolution state
// until the evolution loop lands: the metrics and shards as reply values, and
// one curiosity round. The loop's issue replaces these with the real ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "common/json.hpp"
#include "evolution/evolution_engine.hpp"

namespace tolvex::evolution {

// The evolution metrics as a JSON object (sorted keys): the defaults, stamped now.
json::Value metrics_snapshot_value(const EvolutionEngine& engine);
// Every stored knowledge shard, newest first: none yet.
json::Value shards_snapshot_value(const EvolutionEngine& engine);
// One ingestion round; fails with a message while ingestion is not available.
boost::asio::awaitable<std::expected<void, std::string>> curiosity_ingestion(const EvolutionEngine& engine);

}  // namespace tolvex::evolution
