// How long a dispatcher waits for its workers and how it reaches them: the
// tick of the wait, the tick counts that bound it, the forward's ports and the
// time-outs and reply caps of the forward and the push. One value in the
// node's network configuration; tests and benchmarks shorten the tick (a
// running node takes TOLVEX_DISPATCH_TICK_MS when set, for multi-process
// tests) and point the forward at their own ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/http_client.hpp"
#include "seed/seed_roads.hpp"

namespace tolvex::mesh {

struct DispatchLimits {
  using ms = std::chrono::milliseconds;
  ms tick{120};
  std::uint32_t seed_unclaimed_ticks = 200;  // an unclaimed job is given up after this tick on the seed
  std::uint32_t node_unclaimed_ticks = 125;  // ... and on an ordinary node
  std::uint32_t total_ticks = 2500;          // claimed or not
  std::uint32_t push_tick = 12;              // the first tick at which the direct push may happen
  // The forward to the seed (its road in seed_roads.hpp): the next port only
  // when connecting to one failed.
  std::vector<std::uint16_t> forward_ports = seed::kSeedRoads.job_forward.port_list();
  common::HttpExchangeOptions forward = seed::kSeedRoads.job_forward.limits;
  common::HttpExchangeOptions push{ms(1500), ms(20000), common::kForwardReplyCap, 32768};
};

}  // namespace tolvex::mesh
