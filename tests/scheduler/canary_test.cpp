/*
 * Checks how the canary compute proof is built and how canary challenges are drawn.
 * build_compute_challenge hashes a colon-joined message of job id, seed, token count, prompt
 * digest, output digest and the proof tag. The tests rebuild that message by hand with sha256_hex.
 * The last test draws challenges from a NodeScheduler and checks the form of each id, seed and
 * prompt.
 */
#include "scheduler/canary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/crypto.hpp"
#include "scheduler/node_scheduler.hpp"

namespace tolvex::scheduler {
namespace {

// Expected digest for an empty or blank prompt and output, as the last layout case uses it.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string expected_proof(const std::string& message) { return common::sha256_hex(message); }

TEST(ComputeProof, MessageLayoutMatchesTheProtocol) {
  // Built by hand from the protocol: id:seed:tokens:prompt digest:output digest:tag.
  const std::string p = common::sha256_hex("hello");
  const std::string o = common::sha256_hex("world");
  struct Case {
    std::string job_id;
    std::uint64_t seed;
    std::string prompt, output;
    std::uint64_t tokens;
    std::string message;
  };
  // The message puts id, seed and tokens first, though the function takes prompt and output before
  // tokens.
  const std::string tag(kComputeProofTag);
  const Case cases[] = {
      {"job-1", 42, "hello", "world", 16, "job-1:42:16:" + p + ":" + o + ":" + tag},
      {"job-1", 0, "hello", "world", 16, "job-1:0:16:" + p + ":" + o + ":" + tag},
      {"job-1", 9223372036854775807ull, "hello", "world", 17,
       "job-1:9223372036854775807:17:" + p + ":" + o + ":" + tag},
      // Surrounding Unicode white space is trimmed from prompt and output only.
      {"job-1", 42, " \t\nhello\r\n", "\u3000world\u00a0 ", 16, "job-1:42:16:" + p + ":" + o + ":" + tag},
      // The job id is hashed as it is.
      {"  job-1", 42, "hello", "world", 16, "  job-1:42:16:" + p + ":" + o + ":" + tag},
      // Empty or blank texts contribute the digest of the empty text.
      {"j", 1, "", " \n\t ", 16, std::string("j:1:16:") + kEmptyDigest + ":" + kEmptyDigest + ":" + tag},
  };
  for (const auto& c : cases) {
    // For each case the proof is 64 lower-case hex characters.
    const std::string proof = build_compute_challenge(c.job_id, c.seed, c.prompt, c.output, c.tokens);
    EXPECT_EQ(proof, expected_proof(c.message)) << c.message;
    EXPECT_EQ(proof.size(), 64u);
    EXPECT_EQ(proof.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ComputeProof, EachInputChangesTheProof) {
  const std::string base = build_compute_challenge("job-1", 42, "a b", "out", 16);
  EXPECT_EQ(base, build_compute_challenge("job-1", 42, "a b", "out", 16)) << "deterministic";
  EXPECT_NE(base, build_compute_challenge("job-2", 42, "a b", "out", 16));
  EXPECT_NE(base, build_compute_challenge(" job-1", 42, "a b", "out", 16));
  EXPECT_NE(base, build_compute_challenge("job-1", 43, "a b", "out", 16));
  EXPECT_NE(base, build_compute_challenge("job-1", 42, "a  b", "out", 16)) << "inner white space stays";
  EXPECT_NE(base, build_compute_challenge("job-1", 42, "a b", "out!", 16));
  EXPECT_NE(base, build_compute_challenge("job-1", 42, "a b", "out", 17));
}

TEST(ComputeProof, TokenCountsBelowSixteenAreRaised) {
  const struct {
    std::uint64_t in, out;
  } cases[] = {{0, 16}, {3, 16}, {15, 16}, {16, 16}, {17, 17}, {1000, 1000}};
  // Counts under 16 become 16 and larger ones pass through; the raised counts then give identical
  // proofs.
  for (const auto& c : cases) EXPECT_EQ(proof_tokens(c.in), c.out) << c.in;
  EXPECT_EQ(build_compute_challenge("j", 5, "p", "o", proof_tokens(3)),
            build_compute_challenge("j", 5, "p", "o", proof_tokens(16)));
}

TEST(CanaryChallenge, IdPromptAndSeedFollowTheirForms) {
  const auto scheduler = new_node_scheduler("node-x");
  std::set<std::string> ids;
  std::uint64_t seen_bits = 0;
  for (int i = 0; i < 500; ++i) {
    const auto c = scheduler.new_canary_challenge();
    // An id is 'canary-' plus 32 lower-case hex characters, 39 in all. The seed keeps its top bit
    // clear, so it stays below 2^63.
    ASSERT_EQ(c.id.size(), 39u) << c.id;
    ASSERT_TRUE(c.id.starts_with("canary-")) << c.id;
    ASSERT_EQ(c.id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << c.id;
    ASSERT_EQ(c.seed >> 63, 0u) << c.seed;
    ASSERT_EQ(c.prompt, "challenge_seed_" + std::to_string(c.seed));
    ids.insert(c.id);
    // This ORs 500 seeds together. Any one low bit stays zero with chance 2^-500, so the full-mask
    // check cannot fail by chance in practice.
    seen_bits |= c.seed;
  }
  EXPECT_EQ(ids.size(), 500u);
  // Every bit below the top one was drawn at least once: the seed is not cut short.
  EXPECT_EQ(seen_bits, (std::uint64_t{1} << 63) - 1);
}

}  // namespace
}  // namespace tolvex::scheduler
