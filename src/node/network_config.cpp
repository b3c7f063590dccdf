/*
 * Builds the node's NetworkConfig from the built-in deployment values, letting three environment
 * variables override the job seed host, the model sync port and the dispatch tick.
 */
#include "node/network_config.hpp"

#include "common/deployment.hpp"
#include "node/command_line.hpp"

namespace tolvex::node {

NetworkConfig network_config_from(const common::EnvLookup& env) {
  NetworkConfig c;
  c.seed_host = deployment::kSeedHost;
  c.job_seed_host = common::env_text(env, "TOLVEX_SEED_HOST").value_or(c.seed_host);
  if (auto port = common::env_text(env, "TOLVEX_SEED_PORT"))
    c.model_sync_port = parse_port_text(*port).value_or(seed::kNodePort);
  c.web_domain = deployment::kWebDomain;
  // The tick reuses the port parser, so only values it accepts count, and 0 is refused; otherwise
  // the default tick stays.
  if (auto tick = common::env_text(env, "TOLVEX_DISPATCH_TICK_MS"))
    if (auto ms = parse_port_text(*tick); ms && *ms >= 1) c.dispatch.tick = std::chrono::milliseconds(*ms);
  return c;
}

}  // namespace tolvex::node
