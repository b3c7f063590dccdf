// Where the node finds the network: the built-in seed host, the seed's ports
// and the web domain, with the environment's overrides. One value built at
// start and kept in the node state; tests build their own pointing at loopback
// (and may shorten the seed exchanges' time-outs through seed_limits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "mesh/dispatch_limits.hpp"
#include "seed/seed_client.hpp"

namespace tolvex::node {

struct NetworkConfig {
  // The built-in seed host: heartbeat, ledger sync and relay, disconnect
  // notice, the peer map's seed entry, the updater, the seed banner line.
  std::string seed_host;
  // TOLVEX_SEED_HOST when set (even empty), else seed_host: job poll,
  // dispatch forward, model sync.
  std::string job_seed_host;
  // Tried in this order for every exchange with the seed.
  std::vector<std::uint16_t> seed_ports{seed::kSeedPorts.begin(), seed::kSeedPorts.end()};
  // Time-outs and reply caps of the exchanges with the seed.
  seed::SeedLimits seed_limits;
  // TOLVEX_SEED_PORT for the model sync; the node port when unset or not a port.
  std::uint16_t model_sync_port = seed::kNodePort;
  std::string web_domain;
  // The dispatcher's waits and its exchanges with workers and the seed
  // (TOLVEX_DISPATCH_TICK_MS, whole milliseconds from 1 on, replaces the tick).
  mesh::DispatchLimits dispatch;

  // The client for seed_host: heartbeat, ledger sync and relay, disconnect.
  seed::SeedClient seed_client() const { return {seed_host, seed_ports, seed_limits}; }
  // The client for job_seed_host: job poll, bootstrap.
  seed::SeedClient job_seed_client() const { return {job_seed_host, seed_ports, seed_limits}; }
};

// The built-in values, overridden by TOLVEX_SEED_HOST / TOLVEX_SEED_PORT /
// TOLVEX_DISPATCH_TICK_MS.
NetworkConfig network_config_from(const common::EnvLookup& env);

}  // namespace tolvex::node
