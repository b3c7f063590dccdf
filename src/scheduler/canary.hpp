// The compute proof: a SHA-256 digest binding a job's output to its id, its
// canary seed and its token count. Every node of a network computes the same
// text for the same inputs, so the owner of a job can check a worker's proof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::scheduler {

// Names the proof scheme and its version; the same on every node of a network.
inline constexpr std::string_view kComputeProofTag = "TOLVEX_GRID_CANARY_PROOF_V1";
static_assert(kComputeProofTag.size() == 27);

// sha256_hex of "{job_id}:{seed}:{tokens}:{prompt digest}:{output digest}:{tag}",
// where the digests are sha256_hex of the prompt and the output with Unicode
// white space trimmed at both ends; the job id is taken as it is. Callers pass
// the job's token count raised to at least 16 (see proof_tokens).
std::string build_compute_challenge(std::string_view job_id, std::uint64_t seed, std::string_view prompt,
                                    std::string_view output, std::uint64_t tokens);

// The token count every proof is built with: the job's count, at least 16.
inline std::uint64_t proof_tokens(std::uint64_t job_tokens) { return job_tokens < 16 ? 16 : job_tokens; }

}  // namespace tolvex::scheduler
