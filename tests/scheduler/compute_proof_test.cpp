/*
 * Checks verify_compute_proof against a golden proof for the prompt 'what is 2+2' and the output
 * '4', and how each rejection lowers the scheduler's reputation score. A mismatched hash costs 25
 * points, while an omitted hash, blank output or zero token count costs 15. Success leaves the
 * score unchanged, and the score stops at zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "scheduler/compute_proof.hpp"

namespace tolvex::scheduler {
namespace {

constexpr const char* kJob = "job-0123456789abcdef0123456789abcdef";
// p=$(printf %s "what is 2+2" | sha256sum | cut -c1-64); o=$(printf %s "4" | sha256sum | cut -c1-64)
// printf %s "job-0123456789abcdef0123456789abcdef:42:16:$p:$o:TOLVEX_GRID_CANARY_PROOF_V1" | sha256sum
constexpr const char* kGolden = "4bb2dcb3b7ace8ab232ee12aaafa22d876a3e3735629ce336d20297046a37e14";

// Wraps a hash and token count in a proof for kJob from node-x; the other fields keep their
// defaults.
ComputeProof proof_with(std::optional<std::string> hash, std::uint64_t tokens = 16) {
  ComputeProof p;
  p.job_id = kJob;
  p.node_id = "node-x";
  p.canary_output_hash = std::move(hash);
  p.compute_tokens = tokens;
  return p;
}

TEST(VerifyComputeProof, GoldenVectorAndEachWrongInput) {
  const struct {
    const char* name;
    std::uint64_t seed;
    std::optional<std::string> hash;
    std::uint64_t tokens;
    const char* output;
    const char* reason;  // nullptr: passes
    float score_after;
  } cases[] = {
      {"golden", 42, kGolden, 16, "4", nullptr, 100.0f},
      {"golden, output with surrounding white space", 42, kGolden, 16, "  4\n", nullptr, 100.0f},
      {"wrong output", 42, kGolden, 16, "5", "Anti-cheat", 75.0f},
      {"wrong token count", 42, kGolden, 17, "4", "Anti-cheat", 75.0f},
      {"wrong seed", 43, kGolden, 16, "4", "Anti-cheat", 75.0f},
      {"upper-case hash", 42,
       "4BB2DCB3B7ACE8AB232EE12AAAFA22D876A3E3735629CE336D20297046A37E14", 16, "4", "Anti-cheat", 75.0f},
      {"no hash", 42, std::nullopt, 16, "4", "Canary output was omitted from result payload", 85.0f},
      {"blank output, whatever the hash", 42, kGolden, 16, " \n\t ", "Empty compute output or zero tokens reported",
       85.0f},
      {"zero tokens", 42, kGolden, 0, "4", "Empty compute output or zero tokens reported", 85.0f},
  };
  // The output is trimmed before hashing, so '  4\n' still passes, but the hash comparison is
  // exact, so an upper-case copy fails. A blank output is reported as empty even with the golden
  // hash, and zero tokens are rejected rather than raised to 16.
  for (const auto& c : cases) {
    // A fresh scheduler per row keeps score changes from adding up, so each row starts from 100.
    const NodeScheduler s = new_node_scheduler("node-x");
    auto r = verify_compute_proof(s, kJob, c.seed, proof_with(c.hash, c.tokens), "what is 2+2", c.output);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Reasons are checked as message prefixes.
      EXPECT_EQ(r.error().message().rfind(c.reason, 0), 0u) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(s.reputation_score->read(), c.score_after) << c.name;
  }
}

TEST(VerifyComputeProof, MismatchNamesBothHashes) {
  const NodeScheduler s = new_node_scheduler("node-x");
  auto r = verify_compute_proof(s, kJob, 42, proof_with("abc"), "what is 2+2", "4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("Anti-cheat proof failure: submitted abc != verified ") + kGolden);
}

TEST(VerifyComputeProof, ScoreNeverGoesBelowZeroAndSuccessLeavesIt) {
  const NodeScheduler s = new_node_scheduler("node-x");
  s.reputation_score->write(10.0f);
  // 10 minus 25 stops at 0, a second failure keeps it at 0, and a passing proof does not raise it.
  EXPECT_FALSE(verify_compute_proof(s, kJob, 42, proof_with("bad"), "what is 2+2", "4"));
  EXPECT_EQ(s.reputation_score->read(), 0.0f);
  EXPECT_FALSE(verify_compute_proof(s, kJob, 42, proof_with("bad"), "what is 2+2", "4"));
  EXPECT_EQ(s.reputation_score->read(), 0.0f);
  EXPECT_TRUE(verify_compute_proof(s, kJob, 42, proof_with(kGolden), "what is 2+2", "4"));
  EXPECT_EQ(s.reputation_score->read(), 0.0f);
}

}  // namespace
}  // namespace tolvex::scheduler
