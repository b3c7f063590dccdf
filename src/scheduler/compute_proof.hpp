// The check that a finished run is bound to its job's canary challenge, and
// the reputation penalty for a run that is not. The mesh pipeline calls it
// before any reward is settled, for local and dispatched runs alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "scheduler/node_scheduler.hpp"

namespace tolvex::scheduler {

// What the pipeline states about a finished run.
struct ComputeProof {
  std::string job_id;
  std::string node_id;
  // The proof hash that came with the result; absent when it carried none.
  std::optional<std::string> canary_output_hash;
  std::uint64_t compute_tokens = 0;  // the reported count raised to at least 16
  double duration_secs = 0;          // at least 0.02
  double wattage = 0;
  common::UtcTime submitted_at{};
};

inline constexpr float kPenaltyEmptyOutput = 15.0f;
inline constexpr float kPenaltyMissingProof = 15.0f;
inline constexpr float kPenaltyWrongProof = 25.0f;

// Why a run's proof was refused.
struct ProofError {
  enum class Kind : std::uint8_t { EmptyOutput, MissingProof, WrongProof };
  Kind kind = Kind::EmptyOutput;
  std::string submitted;  // WrongProof: the hash that came with the result
  std::string verified;   // WrongProof: the hash the run should have carried
  // "Empty compute output or zero tokens reported" / "Canary output was omitted from result payload" /
  // "Anti-cheat proof failure: submitted {} != verified {}".
  std::string message() const;
};

// Succeeds when the proof hash equals build_compute_challenge(job_id, seed,
// prompt, output, compute_tokens), byte for byte. Otherwise lowers the
// scheduler's reputation score by the failure's penalty (never below 0.0)
// and returns why. Safe on any thread; takes the score's write lock
// only to apply a penalty.
std::expected<void, ProofError> verify_compute_proof(const NodeScheduler& scheduler, std::string_view job_id,
                                                     std::uint64_t canary_seed, const ComputeProof& proof,
                                                     std::string_view prompt, std::string_view output);

}  // namespace tolvex::scheduler
