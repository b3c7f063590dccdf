/*
 * Prices a job from its run figures alone and splits the price between the contributor and the
 * reserves, rounding each figure to the cent.
 */
#include "scheduler/job_reward.hpp"

#include <algorithm>
#include <cmath>

namespace tolvex::scheduler {

double job_reward(std::uint64_t tokens, bool is_image, float watts, double duration_secs) {
  // A NaN wattage fails the comparison and counts as the floor.
  const double w = static_cast<double>(watts > 10.0f ? watts : 10.0f);
  const double s = std::max(duration_secs, 0.5);
  // At the floor of 10 W for 0.5 s this gives 10 x 0.5 / 3,600,000 x 0.12 x 3 x 10 = 0.000005
  // credits, so energy barely moves a short job.
  const double energy = w * s / 3'600'000.0 * 0.12 * 3.0 * 10.0;
  const double output = is_image ? 0.5 : static_cast<double>(std::max<std::uint64_t>(tokens, 1)) * 0.0035;
  // With 1 token the sum is about 0.1035, which rounds to 0.10 and is then raised to 0.2. With 100
  // tokens it is about 0.450005, which rounds to 0.45.
  const double raw = std::round((energy + 0.1 + output) * 100.0) / 100.0;
  return std::max(raw, 0.2);
}

double round2(double x) { return std::round(x * 100.0) / 100.0; }

RewardSplit reward_split(double reward, const common::NetworkMode& mode) {
  using Kind = common::NetworkMode::Kind;
  RewardSplit split;
  switch (mode.kind) {
    case Kind::TolvexNetwork: split.contributor = round2(kContributorShare * reward); break;
    case Kind::Hybrid: split.contributor = round2((1.0 - mode.byoh_ratio) * reward * kContributorShare); break;
    case Kind::PureBYOH: split.contributor = 0.0; break;
  }
  split.reserves = round2(kReservesShare * reward);
  return split;
}

}  // namespace tolvex::scheduler
