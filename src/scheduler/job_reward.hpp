// A compute job's price in credits and how it is shared out. The price is
// worked out from the run alone (tokens, picture or not, wattage, seconds),
// with no node state, so that the worker's cycle in the mesh, the node and
// the job pipeline above it all price and share a job the same way.
#pragma once

#include <cstdint>

#include "common/records.hpp"

namespace tolvex::scheduler {

// The parts of a reward the contributor and the reserves are shown to get:
// the settlement's audit record, the answer's footer, the worker's history
// and a pushed job's reply all carry these figures.
inline constexpr double kContributorShare = 0.79;
inline constexpr double kReservesShare = 0.21;

// A job's price in credits: the energy the run took at the wattage (10 W at
// least, over half a second at least), 0.1 for the job and 0.0035 a token
// (0.5 for a picture), rounded to the cent, 0.2 at least.
double job_reward(std::uint64_t tokens, bool is_image, float watts, double duration_secs);

// x x 100 rounded to the nearest whole number (halves away from zero) / 100.
double round2(double x);

struct RewardSplit {
  double contributor = 0.0;
  double reserves = 0.0;
};

// The shares of `reward` for a job settled in `mode`, each rounded to the
// cent. The contributor gets kContributorShare of the part that ran on the
// network: all of a network job, (1 - own-machine ratio) of a hybrid one,
// none of an own-machine job. The reserves get kReservesShare of the whole
// reward whatever the mode. The products are taken in that order (ratio,
// then reward, then share): another order can move a result by a cent.
RewardSplit reward_split(double reward, const common::NetworkMode& mode);

}  // namespace tolvex::scheduler
