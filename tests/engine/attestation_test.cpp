/*
 * Tests the attestation helpers: the tier named for a GFLOP/s figure, the nonce built from clock
 * seconds and nanoseconds, the result object built from a fixed measurement, and a full measured
 * run. The fixed-measurement tests pin exact strings and rounded numbers against a digest computed
 * independently of the code under test. The full-run test checks only sizes, ranges and that
 * proofs differ, because its timing and values change from run to run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/crypto.hpp"
#include "engine/attestation.hpp"

namespace tolvex::engine {
namespace {

// Each tier starts at its lower bound: 15 and 4 GFLOP/s belong to the higher tier, values just
// below them fall one tier down, and zero lands in the lowest tier.
TEST(Attestation, TiersAtTheirBoundaries) {
  const struct {
    double gflops;
    const char* tier;
  } cases[] = {
      {15.0, "Tier-1 High-Throughput Compute Node"}, {120.5, "Tier-1 High-Throughput Compute Node"},
      {14.99, "Tier-2 Verified Neural Compute Node"}, {4.0, "Tier-2 Verified Neural Compute Node"},
      {3.99, "Tier-3 Edge Inference Compute Node"},  {0.0, "Tier-3 Edge Inference Compute Node"},
  };
  for (const auto& c : cases) EXPECT_EQ(attestation_tier(c.gflops), c.tier) << c.gflops;
}

TEST(Attestation, NonceFromTheClock) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The nonce is seconds times one billion plus nanoseconds, so 1,700,000,000 s and 123 ns give
  // 1,700,000,000,000,000,123. A zero result becomes 1, and overflow of int64 in either the
  // product or the sum gives the same fixed value.
  EXPECT_EQ(attestation_nonce(1'700'000'000, 123), 1'700'000'000'000'000'123u);
  EXPECT_EQ(attestation_nonce(0, 0), 1u);
  EXPECT_EQ(attestation_nonce(kMax / 1'000'000'000 + 1, 0), 1'000'007u);  // product overflows
  EXPECT_EQ(attestation_nonce(kMax / 1'000'000'000, 999'999'999), 1'000'007u);  // sum overflows
}

// Payload "ATTEST_V1:node-x:42:128:0.500000:12.35", its digest taken with
// printf %s ... | sha256sum.
TEST(Attestation, ResultObjectForAKnownMeasurement) {
  // The payload checked below takes its fields from this measure: nonce 42, size 128, trace
  // printed as 0.500000, and 0.0123456 s shown as 12.35 ms.
  const AttestationMeasure m{42, 128, 0.5f, 0.0123456};
  const auto v = attestation_result(m, "node-x", "Test CPU", "None");
  const std::string digest = common::sha256_hex("ATTEST_V1:node-x:42:128:0.500000:12.35");
  EXPECT_EQ(*v.get_string("attestation_proof"), "sha256:" + digest.substr(0, 32));
  // Elapsed milliseconds are rounded to two decimals, so 12.3456 becomes 12.35, the same figure
  // that goes into the hashed payload.
  EXPECT_EQ(v.get_number("elapsed_ms"), 12.35);
  // 128^3 * 8 / 0.0123456 s = 1.3589 GFLOP/s
  EXPECT_EQ(v.get_number("gflops"), 1.36);
  EXPECT_EQ(*v.get_string("tier"), "Tier-3 Edge Inference Compute Node");
  EXPECT_EQ(*v.get_string("matrix_dimension"), "128x128");
  EXPECT_EQ(v.get_number("iterations"), 4.0);
  EXPECT_EQ(v.get_bool("success"), true);
  EXPECT_EQ(v.get_number("tensor_trace"), 0.5);
  EXPECT_EQ(v.get_number("nonce"), 42.0);
  // The summary prints the time with one decimal (12.3ms) and only the first 16 hex digits of the
  // digest, while attestation_proof keeps 32.
  EXPECT_EQ(*v.get_string("summary"),
            "PASSED \u2014 128x128 Nonce GEMM (4x iterations) completed in 12.3ms (1.36 GFLOPS) \u00b7 "
            "Tier-3 Edge Inference Compute Node \u00b7 Proof sha256:" +
                digest.substr(0, 16));
  EXPECT_EQ(v.dump().substr(0, 21), "{\"attestation_proof\":");
}

TEST(Attestation, VeryFastRunUsesTheFloors) {
  // A zero time is floored at 0.1 ms. The rate then uses 0.0001 s: 16,777,216 / 0.0001 / 1e9 =
  // 167.77216, which rounds to 167.77.
  const auto v = attestation_result({7, 128, 0.0f, 0.0}, "n", "c", "g");
  EXPECT_EQ(v.get_number("elapsed_ms"), 0.1);
  EXPECT_EQ(v.get_number("gflops"), 167.77);  // 128^3 * 8 / 0.0001 s
}

TEST(Attestation, ClampsTheSizeAndProvesEachRunApart) {
  const struct {
    std::uint64_t asked;
    const char* dimension;
  } cases[] = {{0, "128x128"}, {1, "128x128"}, {128, "128x128"}, {200, "200x200"}};
  std::string last_proof;
  for (const auto& c : cases) {
    auto v = hardware_attestation(c.asked, "node-t", "cpu", "gpu");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v->get_string("matrix_dimension"), c.dimension);
    const double trace = *v->get_number("tensor_trace");
    EXPECT_GT(trace, -1.0);  // the mean of tanh values
    EXPECT_LT(trace, 1.0);
    // Each run's proof must differ from the one before it, even when the same size is asked twice.
    EXPECT_NE(*v->get_string("attestation_proof"), last_proof);
    last_proof = *v->get_string("attestation_proof");
  }
}

}  // namespace
}  // namespace tolvex::engine
