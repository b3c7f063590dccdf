// A result a polling worker submitted for a queued mesh job, filed under its
// job id until the job's dispatcher takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"

namespace tolvex::scheduler {

struct MeshJobResult {
  std::string job_id;
  std::string output;
  std::uint64_t compute_tokens = 0;
  std::string canary_output_hash;
  std::string node_id;
  std::optional<std::string> contributor_account;
  std::string device_label;
  std::optional<double> energy_credits;
  common::UtcTime received_at{};
};

}  // namespace tolvex::scheduler
