/*
 * Builds the compute-proof digest that ties a job's output to its id, canary seed and token count,
 * and draws fresh canary challenges whose seed that proof is later checked against.
 */
#include "scheduler/canary.hpp"

#include <array>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "scheduler/node_scheduler.hpp"

namespace tolvex::scheduler {

std::string build_compute_challenge(std::string_view job_id, std::uint64_t seed, std::string_view prompt,
                                    std::string_view output, std::uint64_t tokens) {
  // Trimming both texts first means white space around the prompt or output never changes the
  // proof.
  const std::string prompt_digest = common::sha256_hex(common::trim(prompt));
  const std::string output_digest = common::sha256_hex(common::trim(output));
  const std::string message =
      fmt::format("{}:{}:{}:{}:{}:{}", job_id, seed, tokens, prompt_digest, output_digest, kComputeProofTag);
  return common::sha256_hex(message);
}

common::CanaryChallenge NodeScheduler::new_canary_challenge() const {
  std::array<std::uint8_t, 8> bytes{};
  common::random_bytes(bytes);
  std::uint64_t seed = 0;
  for (std::uint8_t b : bytes) seed = (seed << 8) | b;
  // Clearing the top bit keeps the seed below 2^63; eight 0xFF bytes give 2^63 - 1.
  seed &= ~(std::uint64_t{1} << 63);
  common::CanaryChallenge c;
  c.id = common::new_id("canary-");
  c.prompt = fmt::format("challenge_seed_{}", seed);
  c.seed = seed;
  return c;
}

}  // namespace tolvex::scheduler
