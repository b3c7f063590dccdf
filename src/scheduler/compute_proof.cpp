#include "scheduler/compute_proof.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/unicode.hpp"
#include "scheduler/canary.hpp"

namespace tolvex::scheduler {

namespace {

std::unexpected<std::string> penalise(const NodeScheduler& scheduler, float penalty, std::string reason) {
  scheduler.reputation_score->update([penalty](float& score) { score = std::max(score - penalty, 0.0f); });
  return std::unexpected(std::move(reason));
}

}  // namespace

std::expected<void, std::string> verify_compute_proof(const NodeScheduler& scheduler, std::string_view job_id,
                                                      std::uint64_t canary_seed, const ComputeProof& proof,
                                                      std::string_view prompt, std::string_view output) {
  if (common::trim(output).empty() || proof.compute_tokens == 0) {
    return penalise(scheduler, kPenaltyEmptyOutput, "Empty compute output or zero tokens reported");
  }
  const std::string expected = build_compute_challenge(job_id, canary_seed, prompt, output, proof.compute_tokens);
  if (!proof.canary_output_hash) {
    return penalise(scheduler, kPenaltyMissingProof, "Canary output was omitted from result payload");
  }
  if (*proof.canary_output_hash != expected) {
    return penalise(scheduler, kPenaltyWrongProof,
                    fmt::format("Anti-cheat proof failure: submitted {} != verified {}", *proof.canary_output_hash,
                                expected));
  }
  return {};
}

}  // namespace tolvex::scheduler
