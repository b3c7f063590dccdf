// A job's price and its shares: the figures the settlement record, the
// answer's footer, the worker's history and a pushed job's reply carry.
#include "scheduler/job_reward.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvex::scheduler {
namespace {

using common::NetworkMode;

TEST(JobReward, PriceTable) {
  struct Case {
    std::uint64_t tokens;
    bool image;
    float watts;
    double secs;
    double reward;
  };
  const Case cases[] = {
      {100, false, 10.0f, 1.0, 0.45}, {0, false, 0.0f, 0.0, 0.2},   {1000, false, 25.0f, 60.0, 3.6},
      {5, true, 30.0f, 10.0, 0.6},    {40, false, 20.0f, 3600.0, 0.31},
      {100, false, std::numeric_limits<float>::quiet_NaN(), 1.0, 0.45},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(job_reward(c.tokens, c.image, c.watts, c.secs), c.reward) << c.tokens << " " << c.secs;
}

TEST(JobReward, RoundingToTheCent) {
  const struct { double in, out; } rounds[] = {{0.395, 0.4}, {0.125, 0.13}, {-0.125, -0.13}, {0.79, 0.79}, {0.0, 0.0}};
  for (const auto& r : rounds) EXPECT_EQ(round2(r.in), r.out) << r.in;
}

// The hybrid rows pin the order of the products: taking 79% of the reward
// first gives 69.91 for the 118 credits, taking (1 - ratio) x 79% first gives
// 2.76 for the 5 credits.
TEST(JobReward, SharesByMode) {
  const struct {
    NetworkMode mode;
    double reward;
    double contributor;
    double reserves;
  } cases[] = {
      {NetworkMode::tolvex_network(), 1.0, 0.79, 0.21},   {NetworkMode::tolvex_network(), 0.62, 0.49, 0.13},
      {NetworkMode::tolvex_network(), 5.0, 3.95, 1.05},   {NetworkMode::tolvex_network(), 0.0, 0.0, 0.0},
      {NetworkMode::pure_byoh(), 1.0, 0.0, 0.21},         {NetworkMode::hybrid(0.5), 1.0, 0.4, 0.21},
      {NetworkMode::hybrid(0.3), 5.0, 2.77, 1.05},        {NetworkMode::hybrid(0.25), 118.0, 69.92, 24.78},
  };
  for (const auto& c : cases) {
    const RewardSplit split = reward_split(c.reward, c.mode);
    EXPECT_EQ(split.contributor, c.contributor) << c.mode.to_string() << " " << c.reward;
    EXPECT_EQ(split.reserves, c.reserves) << c.mode.to_string() << " " << c.reward;
  }
}

}  // namespace
}  // namespace tolvex::scheduler
