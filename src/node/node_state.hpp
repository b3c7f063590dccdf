// NodeState: the node's one hub. Built once at start by node_state_new
// (node/node_state_new.hpp), then shared behind one std::shared_ptr for the
// rest of the process. Every part that changes at run time sits behind its
// own lock (common::Guarded, or the locks inside the subsystem's own state);
// the flags and counters are atomics. Locks nest only in this order: ledger before audit, ledger before operator
// account, policy before job history; every other lock is taken alone. No lock is held across co_await (a network
// wait, a worker or the model). Parts that a task may keep on their own are held through their own shared_ptr.
//
// Subsystems include the header of the part they use (ledger/ledger.hpp,
// engine/engine_state.hpp, ...); this header only names them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/crypto.hpp"
#include "common/guarded.hpp"
#include "common/records.hpp"
#include "common/time.hpp"
#include "mesh/mesh_job_record.hpp"
#include "node/host_facts.hpp"
#include "node/network_config.hpp"
#include "node/peer_registry.hpp"
#include "scheduler/mesh_job_result.hpp"
#include "scheduler/node_scheduler.hpp"
#include "seed/sync_gate.hpp"

namespace tolvex::ledger {
class Ledger;
class SharedLedger;
}
namespace tolvex::audit {
class AuditLog;
}
namespace tolvex::policy {
class PolicyEngine;
}
namespace tolvex::engine {
struct EngineState;
}
namespace tolvex::evolution {
struct EvolutionEngine;
}
namespace tolvex::updater {
struct UpdaterState;
}
namespace tolvex::mail {
struct ZohoSmtpConfig;
}
namespace tolvex::common {
class ThreadPool;
}

namespace tolvex::node {

template <class T>
using SharedGuarded = std::shared_ptr<common::Guarded<T>>;

struct NodeState {
  // The parts whose threads hand their results to the pools below (the
  // ledger's saver, the engine's compute threads, the trainer, the updater's
  // worker) are let go first, while the pools they post to still stand.
  ~NodeState();

  // Fixed at construction.
  std::string node_id;
  std::filesystem::path data_dir;
  HostFacts host_facts;
  HostProbe host_probe;  // where telemetry reads /proc and /sys
  NetworkConfig network;
  common::SigningKey signing_key;
  common::UtcTime started_at{};
  bool is_seed = false;

  std::shared_ptr<scheduler::NodeScheduler> scheduler;
  SharedGuarded<policy::PolicyEngine> policy;
  std::shared_ptr<ledger::SharedLedger> ledger;
  SharedGuarded<audit::AuditLog> audit;
  SharedGuarded<PeerRegistry> peers;
  // Newest first; the mesh inserts at the front and keeps at most 100.
  SharedGuarded<std::vector<common::ExecutedJobRecord>> job_history;
  SharedGuarded<std::optional<common::ActiveJob>> active_job;
  SharedGuarded<std::vector<mesh::MeshJobRecord>> pending_mesh_jobs;
  SharedGuarded<std::unordered_map<std::string, scheduler::MeshJobResult>> mesh_job_results;
  SharedGuarded<std::optional<std::string>> operator_account;
  std::shared_ptr<engine::EngineState> engine;
  std::shared_ptr<evolution::EvolutionEngine> evolution;
  SharedGuarded<mail::ZohoSmtpConfig> smtp_config;
  std::shared_ptr<updater::UpdaterState> updater;
  SharedGuarded<common::MobileContributorPolicy> mobile_policy;

  // The requests this node sends its seed (both seed names), by the id each
  // carries: the server tells by them a request that came from this node
  // itself, and once one has, the node acts as its own seed on the roads to
  // that name (seed/own_requests.hpp).
  std::shared_ptr<seed::OwnRequests> own_requests = std::make_shared<seed::OwnRequests>();
  // Every ledger sync of this node (heartbeat, job loop, after a relay) goes
  // through this one gate, so syncs never run side by side.
  std::shared_ptr<seed::SyncGate> ledger_sync_gate = std::make_shared<seed::SyncGate>();
  std::shared_ptr<std::atomic<bool>> seed_connected;
  // Unix seconds of the last time seed_connected was set true; 0 = never.
  std::shared_ptr<std::atomic<std::int64_t>> last_seed_sync;
  std::shared_ptr<std::atomic<std::size_t>> allocated_thread_count;
  // Jobs recorded "COMPLETED" / with any other status, since the history began.
  std::atomic<std::uint64_t> completed_jobs{0};
  std::atomic<std::uint64_t> failed_jobs{0};

  // The last readings of /proc and /sys and when they were taken: snapshots
  // within kHostReadingsFor of them reuse them (the reads cost more than the
  // rest of a status reply).
  static constexpr std::chrono::milliseconds kHostReadingsFor{1000};
  struct HostReadingsCache {
    std::mutex mutex;
    std::chrono::steady_clock::time_point taken{};
    std::optional<HostReadings> readings;
  };
  mutable HostReadingsCache host_readings_cache;

  // Threads made by node_state_new, before the node says it is online (with
  // the engine's compute threads, the training thread, the updater's worker
  // and the ledger's saver, held by their parts): the API's handlers run on
  // handler_pool, and the server looks the dashboard's files up on file_pool.
  // Declared last, so they stop before the parts their work uses go.
  std::shared_ptr<common::ThreadPool> handler_pool;
  std::shared_ptr<common::ThreadPool> file_pool;

  // The clients for network.seed_host and network.job_seed_host, with this
  // node's own requests.
  seed::SeedClient seed_client() const;
  seed::SeedClient job_seed_client() const;
  // True on a seed, and on a node every port of whose seed (job seed) has led
  // back to itself: it then does what it would ask the seed for itself.
  bool acts_as_seed() const;
  bool acts_as_job_seed() const;

  // A seed node, and one that acts as its own seed, always counts as connected.
  bool is_seed_connected() const;
  // Stores the flag; when true also stamps last_seed_sync with now.
  void set_seed_connected(bool connected);
  std::size_t allocated_threads() const;
};

// One live telemetry reading of this node (host readings at most
// NodeState::kHostReadingsFor old).
TelemetrySnapshot telemetry_snapshot(const NodeState& state);

}  // namespace tolvex::node
