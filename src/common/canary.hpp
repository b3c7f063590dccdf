// The random challenge that a job's compute proof is bound to. The node that
// owns a job draws it; only the seed leaves the node (as the job's input
// seed): the challenge is never saved or sent whole. The scheduler draws and
// checks it; the policy's JobPolicyContext carries it for the proof check.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex::common {

struct CanaryChallenge {
  std::string id;          // "canary-" and 32 lower-case hex digits
  std::string prompt;      // "challenge_seed_{seed}"
  std::uint64_t seed = 0;  // below 2^63
  bool operator==(const CanaryChallenge&) const = default;
};

}  // namespace tolvex::common
