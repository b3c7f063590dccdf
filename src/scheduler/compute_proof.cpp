/*
 * Checks a finished run's proof hash against the one rebuilt from the job's id, canary seed,
 * prompt and output, and lowers the scheduler's shared reputation score when the check fails. The
 * checks go in a fixed order, each with its own penalty and error kind: empty output or zero
 * tokens, then a missing hash, then a mismatch.
 */
#include "scheduler/compute_proof.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/unicode.hpp"
#include "scheduler/canary.hpp"

namespace tolvex::scheduler {

std::string ProofError::message() const {
  switch (kind) {
    case Kind::EmptyOutput: return "Empty compute output or zero tokens reported";
    case Kind::MissingProof: return "Canary output was omitted from result payload";
    case Kind::WrongProof:
      return fmt::format("Anti-cheat proof failure: submitted {} != verified {}", submitted, verified);
  }
  return {};
}

namespace {

std::unexpected<ProofError> penalise(const NodeScheduler& scheduler, float penalty, ProofError error) {
  // The subtraction runs under the score's write lock, so concurrent penalties each take effect;
  // the max clamps at 0.0, so 10.0 minus 25.0 leaves 0.0.
  scheduler.reputation_score->update([penalty](float& score) { score = std::max(score - penalty, 0.0f); });
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<void, ProofError> verify_compute_proof(const NodeScheduler& scheduler, std::string_view job_id,
                                                     std::uint64_t canary_seed, const ComputeProof& proof,
                                                     std::string_view prompt, std::string_view output) {
  // Output of only white space counts as empty, which matches the trimming the digest applies.
  if (common::trim(output).empty() || proof.compute_tokens == 0) {
    return penalise(scheduler, kPenaltyEmptyOutput, {ProofError::Kind::EmptyOutput, {}, {}});
  }
  // The token count is used as the proof states it, so a worker must build its hash with the same
  // raised count.
  std::string expected = build_compute_challenge(job_id, canary_seed, prompt, output, proof.compute_tokens);
  if (!proof.canary_output_hash) {
    return penalise(scheduler, kPenaltyMissingProof, {ProofError::Kind::MissingProof, {}, {}});
  }
  if (*proof.canary_output_hash != expected) {
    return penalise(scheduler, kPenaltyWrongProof,
                    {ProofError::Kind::WrongProof, *proof.canary_output_hash, std::move(expected)});
  }
  return {};
}

}  // namespace tolvex::scheduler
