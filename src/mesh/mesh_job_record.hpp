// A compute job queued on the dispatching node (the seed, or an ordinary node
// that knows candidate peers) until a polling worker takes it; its JSON form is
// the "job" of a poll reply. Field order is declaration order, which is also
// the key order of its directly written text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/records.hpp"
#include "common/time.hpp"

namespace tolvex::mesh {

using common::ChatTurn;
using common::UtcTime;

struct MeshJobRecord {
  std::string job_id;
  std::uint64_t input_seed = 0;
  std::string prompt;
  double budget_credits = 0;
  bool web_search = false;
  std::string image_engine;
  std::string image_style;
  std::string aspect_ratio;
  std::vector<ChatTurn> messages;
  std::optional<std::string> assigned_to;
  UtcTime created_at{};
  std::optional<std::string> origin_node_id;
  bool operator==(const MeshJobRecord&) const = default;
};
TOLVEX_JSON_RECORD(MeshJobRecord);

}  // namespace tolvex::mesh
