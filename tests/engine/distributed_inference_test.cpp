#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/activation.hpp"
#include "engine/distributed_inference.hpp"

namespace tolvex::engine {
namespace {

TEST(DraftVerify, AcceptsTheLeadingRunOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<std::uint32_t> tokens;
    std::vector<float> probabilities;
    std::vector<bool> accepted;
  } cases[] = {
      {{5, 9, 0, 7}, {0.9f, 0.3f, 0.99f, 0.99f}, {true, true, false, false}},
      {{5, 9, 7}, {0.9f, 0.2f, 0.99f}, {true, false, false}},  // a later good token stays refused
      {{5, 9}, {0.5f}, {true, true}},                          // a missing probability does not refuse
      {{5, 0, 7}, {0.9f, 0.9f, 0.9f}, {true, false, false}},
      {{3, 4}, {0.25f, 0.2499f}, {true, false}},
      {{3}, {nan}, {false}},
      {{}, {0.9f}, {}},
  };
  for (const auto& c : cases) {
    common::SpeculativeDraftBatch batch;
    batch.draft_tokens = c.tokens;
    batch.draft_probabilities = c.probabilities;
    EXPECT_EQ(verify_speculative_draft(batch), c.accepted) << ::testing::PrintToString(c.tokens);
  }
}

TEST(ActivationStream, NextRangeAndShape) {
  const struct {
    std::uint64_t start, end, total;
    std::uint64_t next_start, next_end;
  } cases[] = {
      {4, 8, 16, 8, 12},
      {12, 16, 14, 16, 14},  // already past the model: still processed
      {5, 5, 16, 5, 6},      // empty range runs one pass
      {9, 5, 16, 5, 6},
      {0, 100, 1000, 100, 200},  // range wider than the pass cap keeps its width
      {1, std::numeric_limits<std::uint64_t>::max(), 40, std::numeric_limits<std::uint64_t>::max(), 40},
  };
  for (const auto& c : cases) {
    const std::vector<float> x{0.5f, -0.25f, 1.0f};
    auto in = common::build_activation_payload("sess", 3, c.start, c.end, c.total, x);
    in.dimension = 99;  // not read: the count of bytes is the dimension
    auto out = process_activation_stream(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->session_id, "sess");
    EXPECT_EQ(out->sequence_step, 3u);
    EXPECT_EQ(out->layer_start, c.next_start);
    EXPECT_EQ(out->layer_end, c.next_end);
    EXPECT_EQ(out->total_layers, c.total);
    EXPECT_EQ(out->dimension, 3u);
    EXPECT_EQ(out->quantized_bytes.size(), 3u);
  }
}

TEST(ActivationStream, EmptyPayloadIsRefused) {
  common::ActivationTensorPayload in;
  in.scale_factor = 1.0f;
  auto out = process_activation_stream(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Empty activation vector received");
}

TEST(ActivationStream, MixingUsesUpdatedLeftNeighbourAndPassBias) {
  // Pass 0 of step 0 has no bias. Worked by hand:
  // x0 = tanh(0.98), x1 = tanh(0.01 * x0), x2 = tanh(0.01 * x0' + 0.01 * x1') with the new values.
  std::vector<float> x{1.0f, 0.0f, 0.0f};
  mix_activations(x, 0, 1);
  const double x0 = std::tanh(0.98), x1 = std::tanh(0.01 * x0), x2 = std::tanh(0.01 * x0 + 0.01 * x1);
  EXPECT_NEAR(x[0], x0, 1e-6);
  EXPECT_NEAR(x[1], x1, 1e-6);
  EXPECT_NEAR(x[2], x2, 1e-6);

  // One value is its own neighbour: x' = tanh(x + bias). Step 999: bias 0.999, then 0.006.
  std::vector<float> one{0.0f};
  mix_activations(one, 999, 2);
  EXPECT_NEAR(one[0], std::tanh(std::tanh(0.999) + 0.006), 1e-6);
}

TEST(ActivationStream, PassesAreCapped) {
  std::vector<float> capped{0.1f, 0.2f}, direct{0.1f, 0.2f};
  auto in = common::build_activation_payload("s", 1, 0, 1000, 2000, capped);
  auto out = process_activation_stream(in);
  ASSERT_TRUE(out);
  direct = common::payload_activations(in);
  mix_activations(direct, 1, kMaxActivationPasses);
  EXPECT_EQ(common::payload_activations(*out), common::dequantize_int8(common::quantize_int8(direct).first,
                                                                      common::quantize_int8(direct).second));
}

}  // namespace
}  // namespace tolvex::engine
