// The node's background loops and the start of each mode's set of them:
// ordinary nodes run the updater, heartbeat, job poll and evolution loops, the
// seed only the evolution loop, the self-test none. Every loop is a detached
// task on the runtime that never ends on its own; its first round runs at
// once, then one every period (a round that overruns makes the missed rounds
// follow back to back). No failure ends a loop and nothing is printed.
//
// Periods are LoopOptions values so that tests can shorten them. A running
// node takes the defaults, except that TOLVEX_HEARTBEAT_SECS, when set to a
// whole number of seconds from 1 on, replaces the 45 s heartbeat period, and
// TOLVEX_JOB_POLL_MS (whole milliseconds from 1 on) the 1.5 s job poll period;
// they exist for the multi-process tests and benchmarks and are read only
// when set.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/environment.hpp"
#include "mesh/worker_job_cycle.hpp"
#include "node/command_line.hpp"
#include "node/node_state.hpp"
#include "node/seed_notices.hpp"
#include "seed/seed_client.hpp"

namespace tolvex::node {

struct LoopOptions {
  std::chrono::milliseconds heartbeat_period{45000};
  std::chrono::milliseconds job_poll_period{1500};
  std::chrono::milliseconds evolution_period{120000};
};

LoopOptions loop_options_from(const common::EnvLookup& env);

// The seed link of the node's ledger sync and relay: the client for the
// built-in seed host; its hooks replace the ledger under the ledger lock and
// set the seed flag. They hold the node state weakly.
seed::SeedLink seed_link_for(const std::shared_ptr<NodeState>& state);

// One contributor round on a port: true a job ran, false no job (or no work
// allowed), an error when the seed gave no usable exchange.
using WorkerCycle =
    std::function<boost::asio::awaitable<std::expected<bool, mesh::MeshError>>(std::string host, std::uint16_t port)>;
// What the mesh's round needs of this node, its hooks holding the node state.
mesh::WorkerNode worker_node_for(const std::shared_ptr<NodeState>& state);
// The mesh's round for this node.
WorkerCycle mesh_worker_cycle(const std::shared_ptr<NodeState>& state);

// Announces the node to the built-in seed host, then syncs the ledger from
// the seed, every heartbeat period.
boost::asio::awaitable<void> heartbeat_task(std::string node_id, std::string public_key,
                                            std::shared_ptr<NodeState> state, float vram_total_gb,
                                            LoopOptions options);
// One contributor round per period against the job seed host (TOLVEX_SEED_HOST
// or the built-in host) on each seed port until one gives no error; a
// ledger sync after a job; the seed flag set from the round.
boost::asio::awaitable<void> job_poll_task(std::shared_ptr<NodeState> state, WorkerCycle cycle, LoopOptions options);
// One curiosity ingestion per period, its outcome dropped.
boost::asio::awaitable<void> evolution_task(std::shared_ptr<NodeState> state, LoopOptions options);

void start_background_loops(const StartModes& modes, const std::shared_ptr<NodeState>& state,
                            const boost::asio::any_io_executor& executor, const LoopOptions& options);
// With loop_options_from(the process environment).
void start_background_loops(const StartModes& modes, const std::shared_ptr<NodeState>& state,
                            const boost::asio::any_io_executor& executor);

}  // namespace tolvex::node
