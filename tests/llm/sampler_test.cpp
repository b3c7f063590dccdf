/*
 * Tests Sampler, which is built from a seed, an optional temperature and a top-p value and draws
 * one token id per call to sample, and apply_repeat_penalty, which changes logits in place. The
 * greedy cases pick the highest finite logit and take the lowest id on a tie. The histogram helper
 * counts repeated draws from one sampler, so the later tests can check replay, nucleus cuts and
 * temperature through the frequencies alone.
 */
#include "llm/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tolvex::llm {
namespace {

TEST(Sampler, GreedyTakesTheHighestLogitLowestIdOnTies) {
  struct Case {
    std::vector<float> logits;
    std::optional<double> temperature;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {{0.1f, 3.0f, -1.0f}, std::nullopt, 1},
      {{2.0f, 5.0f, 5.0f}, 0.0, 1},
      {{NAN, -INFINITY, -7.0f}, std::nullopt, 2},
      {{-3.0f}, -1.0, 0},
  };
  for (const auto& c : cases) {
    // top_p is 0.9 here, but with no temperature or a temperature of 0 the expected id is still
    // the deterministic maximum, and a NaN logit is passed over in favour of the finite -7.
    Sampler s(1, c.temperature, 0.9);
    auto r = s.sample(c.logits);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expect);
  }
  Sampler s(1, 0.7, 0.9);
  EXPECT_EQ(s.sample({}).error(), (LlmError{LlmError::Kind::Empty, "cannot sample from empty logits"}));
  const std::vector<float> bad = {NAN, INFINITY};
  EXPECT_EQ(s.sample(bad).error(), (LlmError{LlmError::Kind::Empty, "logits hold no finite value"}));
}

std::map<std::uint32_t, int> histogram(std::uint64_t seed, double temp, double top_p, const std::vector<float>& logits,
                                       int draws) {
  Sampler s(seed, temp, top_p);
  std::map<std::uint32_t, int> h;
  // The result of sample is dereferenced without a check, so the logits passed in must be
  // non-empty and hold a finite value.
  for (int i = 0; i < draws; ++i) ++h[*s.sample(logits)];
  return h;
}

TEST(Sampler, SeedsReplayAndNucleusCutsTheTail) {
  // Probabilities 0.5, 0.3, 0.15, 0.05 at temperature 1.
  const std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
  // One seed must replay the same sequence of draws. Seeds 1 and 2 must differ somewhere within 40
  // draws.
  EXPECT_EQ(histogram(42, 1.0, 1.0, logits, 300), histogram(42, 1.0, 1.0, logits, 300));
  std::vector<std::uint32_t> a, b;
  Sampler s1(1, 1.0, 1.0), s2(2, 1.0, 1.0);
  for (int i = 0; i < 40; ++i) {
    a.push_back(*s1.sample(logits));
    b.push_back(*s2.sample(logits));
  }
  EXPECT_NE(a, b);

  const int n = 4000;
  auto whole = histogram(7, 1.0, 1.0, logits, n);
  EXPECT_EQ(whole.size(), 4u);
  EXPECT_NEAR(whole[0] / double(n), 0.5, 0.03);
  EXPECT_NEAR(whole[3] / double(n), 0.05, 0.015);
  // top-p 0.8: {0, 1} reach 0.8, renormalised to 0.625 / 0.375.
  auto nucleus = histogram(7, 1.0, 0.8, logits, n);
  EXPECT_EQ(nucleus.size(), 2u);
  EXPECT_NEAR(nucleus[0] / double(n), 0.625, 0.03);
  // A tiny nucleus keeps the top token only; a low temperature sharpens.
  EXPECT_EQ(histogram(7, 1.0, 0.1, logits, 200).size(), 1u);
  auto cold = histogram(7, 0.1, 1.0, logits, n);
  // At temperature 0.1 the probability ratios are raised to the 10th power: 0.6^10 ≈ 0.006 and
  // 0.3^10 ≈ 6e-6, so id 0 gets about 0.994 of the draws.
  EXPECT_GT(cold[0], n * 0.98);
}

TEST(Sampler, NucleusOverALargeVocabulary) {
  std::vector<float> logits(128256, 0.0f);
  logits[77] = 13.0f;  // p = 0.70 against 128254 zeros
  logits[5] = 11.0f;
  // Id 77 alone carries about 0.70, which is already at least the 0.5 nucleus, so every draw is
  // 77.
  auto h = histogram(3, 1.0, 0.5, logits, 200);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->first, 77u);
  // With all logits equal and top-p 0.99, the nucleus holds almost the whole vocabulary, so 20
  // draws are expected to be 20 distinct ids.
  auto flat = histogram(3, 1.0, 0.99, std::vector<float>(128256, 0.0f), 20);
  EXPECT_EQ(flat.size(), 20u);
}

TEST(RepeatPenalty, DividesPositiveMultipliesNegativeOncePerId) {
  const std::vector<std::uint32_t> ctx = {0, 0, 1, 2, 7};
  struct Case {
    float penalty;
    std::size_t last_n;
    std::vector<float> expect;
  };
  // Id 0 appears twice in ctx but is divided only once (2 becomes 1). The cases with a penalty of
  // 1, 0.5 and NaN expect the logits unchanged, and so does last_n 0.
  const Case cases[] = {
      {2.0f, SIZE_MAX, {1.0f, -4.0f, 1.5f, 1.0f}},
      {2.0f, 2, {2.0f, -2.0f, 1.5f, 1.0f}},  // window {2, 7}; 7 is outside the logits
      {2.0f, 0, {2.0f, -2.0f, 3.0f, 1.0f}},
      {1.0f, SIZE_MAX, {2.0f, -2.0f, 3.0f, 1.0f}},
      {0.5f, SIZE_MAX, {2.0f, -2.0f, 3.0f, 1.0f}},
      {NAN, SIZE_MAX, {2.0f, -2.0f, 3.0f, 1.0f}},
      {1.3f, SIZE_MAX, {2.0f / 1.3f, -2.0f * 1.3f, 3.0f / 1.3f, 1.0f}},
  };
  for (const auto& c : cases) {
    std::vector<float> logits = {2.0f, -2.0f, 3.0f, 1.0f};
    apply_repeat_penalty(logits, c.penalty, ctx, c.last_n);
    EXPECT_EQ(logits, c.expect) << c.penalty << " " << c.last_n;
  }
  std::vector<float> zero = {0.0f};
  const std::uint32_t id0[] = {0};
  // A zero logit stays 0 under the penalty. This call leaves out last_n.
  apply_repeat_penalty(zero, 1.5f, id0);
  EXPECT_EQ(zero[0], 0.0f);
}

}  // namespace
}  // namespace tolvex::llm
