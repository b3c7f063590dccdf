/*
 * Builds the node's shared state and answers questions about it. node_state_new makes the data
 * directory, reads the identity, starts every thread pool, opens the stores and loads each saved
 * setting in a fixed order, stopping with a StartFailure at the first step that fails. The
 * NodeState methods join the network settings with the shared own_requests to build seed clients
 * and to decide whether the node acts as its own seed. telemetry_snapshot reads the state's
 * counters and reuses host readings through a mutex-guarded cache.
 */
#include "node/node_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/file_io.hpp"
#include "common/json_codec.hpp"
#include "common/thread.hpp"
#include "common/thread_pool.hpp"
#include "common/unicode.hpp"
#include "engine/engine_state.hpp"
#include "evolution/evolution_engine.hpp"
#include "mail/smtp_config.hpp"
#include "node/core_stores.hpp"
#include "node/node_state_new.hpp"
#include "node/settings_files.hpp"
#include "policy/job_sandbox.hpp"
#include "scheduler/job_history.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::node {

// The body runs before any member is destroyed, so this state's references to these four go before
// handler_pool and file_pool, which as the last-declared members would otherwise be destroyed
// first.
NodeState::~NodeState() {
  ledger.reset();
  engine.reset();
  evolution.reset();
  updater.reset();
}

seed::SeedClient NodeState::seed_client() const {
  seed::SeedClient client = network.seed_client();
  // Each client shares the one own_requests object, the same one acts_as_seed and acts_as_job_seed
  // query.
  client.own = own_requests;
  return client;
}

seed::SeedClient NodeState::job_seed_client() const {
  seed::SeedClient client = network.job_seed_client();
  client.own = own_requests;
  return client;
}

bool NodeState::acts_as_seed() const {
  // The check covers network.seed_ports as a whole, so a single port that has not led back keeps a
  // non-seed node asking the seed.
  return is_seed || own_requests->led_back_on_all(network.seed_host, network.seed_ports);
}

bool NodeState::acts_as_job_seed() const {
  return is_seed || own_requests->led_back_on_all(network.job_seed_host, network.seed_ports);
}

bool NodeState::is_seed_connected() const {
  // Acting as its own seed overrides the flag, so this reads true even after
  // set_seed_connected(false).
  return acts_as_seed() || seed_connected->load(std::memory_order_relaxed);
}

void NodeState::set_seed_connected(bool connected) {
  seed_connected->store(connected, std::memory_order_relaxed);
  // A false value leaves last_seed_sync unchanged, so it keeps the time of the last connection.
  if (connected) last_seed_sync->store(common::unix_seconds(common::utc_now()), std::memory_order_relaxed);
}

std::size_t NodeState::allocated_threads() const { return allocated_thread_count->load(std::memory_order_relaxed); }

TelemetrySnapshot telemetry_snapshot(const NodeState& state) {
  TelemetryInputs in;
  in.host_facts = &state.host_facts;
  in.allocated_threads = state.allocated_threads();
  in.completed_jobs = state.completed_jobs.load(std::memory_order_relaxed);
  in.failed_jobs = state.failed_jobs.load(std::memory_order_relaxed);
  in.started_at = state.started_at;
  in.is_seed = state.is_seed;
  HostReadings readings;
  {
    auto& cache = state.host_readings_cache;
    std::lock_guard guard(cache.mutex);
    const auto now = std::chrono::steady_clock::now();
    // The lock is held through the read, so snapshots that arrive together wait and then share one
    // read; with kHostReadingsFor at 1000 ms, a read at 0 ms serves a snapshot at 400 ms, and a
    // snapshot at 1000 ms reads afresh.
    if (!cache.readings || now - cache.taken >= NodeState::kHostReadingsFor) {
      cache.readings = read_host_readings(state.host_probe);
      cache.taken = now;
    }
    readings = *cache.readings;
  }
  return telemetry_snapshot(in, readings);
}

// Parents are made by create_directories with default permissions; only the last directory gets
// mode 0700, less the umask.
std::expected<void, NodeError> create_data_dir(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return {};  // the current directory
  // A path ending in a separator, such as data/, has no filename, so its parent_path data is the
  // directory made.
  std::filesystem::path dir = data_dir.has_filename() ? data_dir : data_dir.parent_path();
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(NodeError{NodeError::Kind::DataDirFailed, ec.message(), {}});
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  struct stat st {};
  // An existing directory is accepted with its mode unchanged; an existing file of that name fails
  // with the EEXIST text.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(
      NodeError{NodeError::Kind::DataDirFailed, std::error_code(err, std::generic_category()).message(), {}});
}

// Both a missing file and an unreadable one give an empty history with zero counts; only the
// unreadable one is set aside.
LoadedJobHistory load_job_history(const std::filesystem::path& path) {
  LoadedJobHistory out;
  auto text = common::read_file(path);
  if (!text) {
    // A missing file means the first start, so nothing is set aside; every other read error falls
    // through to set_aside.
    if (text.error() == std::errc::no_such_file_or_directory) return out;
  } else if (common::is_valid_utf8(*text)) {
    if (auto records = json::from_text<std::vector<common::ExecutedJobRecord>>(*text)) {
      out.records = std::move(*records);
      // Only the exact status COMPLETED counts as completed: records COMPLETED, FAILED and TIMEOUT
      // give completed 1 and failed 2.
      for (const auto& r : out.records) (r.status == "COMPLETED" ? out.completed : out.failed) += 1;
      return out;
    }
  }
  // Set the unreadable history aside before the first job rewrites the file.
  (void)common::set_aside(path);
  return out;
}

namespace {

// The threads of the node's parts, all made at once.
struct NodeThreads {
  std::shared_ptr<common::ThreadPool> handlers;
  std::shared_ptr<common::ThreadPool> files;
  std::shared_ptr<common::ThreadPool> compute;
  std::shared_ptr<common::ThreadPool> training;
  std::shared_ptr<common::ThreadPool> updater;
};

std::expected<NodeThreads, NodeError> start_node_threads(const NodeStateOptions& options) {
  NodeThreads t;
  namespace stack = common::stack;
  // Handler threads are half the cores but at least two: 8 cores give 4, while 3 cores or an
  // unknown count (0) give 2. Compute threads are at least one even when the option is 0.
  const struct {
    std::shared_ptr<common::ThreadPool>* pool;
    std::size_t threads;
    std::size_t stack_bytes;
    const char* what;
  } wanted[] = {
      {&t.handlers, std::max(2u, std::thread::hardware_concurrency() / 2), stack::kEventLoop,
       "the API handler threads"},
      {&t.files, 2, stack::kLibraryCalls, "the dashboard file threads"},
      {&t.compute, std::max(1u, options.engine.compute_threads), stack::kCompute, "the engine's compute threads"},
      {&t.training, 1, stack::kCompute, "the adapter training thread"},
      {&t.updater, 1, stack::kLibraryCalls, "the updater's worker thread"},
  };
  // Pools start in table order; the first that fails returns ThreadsUnavailable naming its
  // threads, and those already started are dropped with t.
  for (const auto& w : wanted) {
    auto pool = common::ThreadPool::start(w.threads, w.stack_bytes);
    if (!pool) return std::unexpected(NodeError{NodeError::Kind::ThreadsUnavailable, pool.error().message(), w.what});
    *w.pool = std::move(*pool);
  }
  return t;
}

}  // namespace

// Each step runs only after the previous one succeeded; a failure returns its message as a
// StartFailure and drops whatever state was built so far.
std::expected<std::shared_ptr<NodeState>, StartFailure> node_state_new(const std::filesystem::path& data_dir,
                                                                       bool is_seed, const NodeStateOptions& options,
                                                                       const boost::asio::any_io_executor& executor) {
  if (auto made = create_data_dir(data_dir); !made)
    return std::unexpected(StartFailure{fmt::format("Failed to create data directory: {}", made.error().message())});
  // No job runs yet: a scratch directory here is one a job that never ended left behind.
  (void)policy::remove_stale_scratch_dirs(data_dir);

  auto identity = load_node_identity(data_dir / "node_identity.json");
  if (!identity)
    return std::unexpected(StartFailure{fmt::format("Failed to read node identity: {}", identity.error().message())});

  // Every thread the node's parts run on is made now, before anything is
  // served: a node that cannot make them (an address-space or task limit)
  // fails its start here, never a request later.
  auto pools = start_node_threads(options);
  if (!pools) return std::unexpected(StartFailure{pools.error().message()});

  auto state = std::make_shared<NodeState>();
  state->handler_pool = std::move(pools->handlers);
  state->file_pool = std::move(pools->files);
  state->node_id = identity->node_id;
  state->signing_key = identity->signing_key;
  state->data_dir = data_dir;
  state->is_seed = is_seed;
  state->network = options.network;
  state->host_probe = options.host_probe;
  state->host_facts = static_host_facts(options.host_probe);
  state->scheduler = std::make_shared<scheduler::NodeScheduler>(scheduler::new_node_scheduler(state->node_id));

  auto stores = open_core_stores(data_dir);
  if (!stores) return std::unexpected(StartFailure{stores.error().message()});
  state->policy = std::move(stores->policy);
  state->ledger = std::move(stores->ledger);
  state->audit = std::move(stores->audit);

  state->peers = std::make_shared<common::Guarded<PeerRegistry>>(
      initial_peer_map(is_seed, state->host_facts.vram_total_gb, state->network.seed_host));

  // A bad history never fails the start; it only empties the list and zeroes the counters.
  auto history = load_job_history(data_dir / "job_history.json");
  state->operator_account = std::make_shared<common::Guarded<std::optional<std::string>>>(
      load_operator_account(data_dir / "operator_account.txt"));
  // The model sync asks the job seed host, on TOLVEX_SEED_PORT's port.
  engine::EngineOptions engine_options = options.engine;
  // Sync is switched on whatever the caller's options say, and is pointed at job_seed_host and
  // model_sync_port rather than seed_host.
  engine_options.sync.enabled = true;
  engine_options.sync.seed_host = state->network.job_seed_host;
  engine_options.sync.seed_port = state->network.model_sync_port;
  state->engine =
      engine::engine_state_init(data_dir / "models", executor, std::move(engine_options), std::move(pools->compute));
  state->evolution =
      evolution::load_evolution_state(data_dir, evolution::CuriositySources::defaults(), std::move(pools->training));
  state->smtp_config = std::make_shared<common::Guarded<mail::ZohoSmtpConfig>>(mail::load_smtp_config(data_dir));
  const std::size_t threads = load_cpu_threads(data_dir / "cpu_threads.json", state->host_facts.max_threads);
  updater::UpdaterNetwork updater_network = updater::default_updater_network();
  // The updater tries the same seed ports, in the same order, as the node's seed clients.
  updater_network.seed_ports = state->network.seed_ports;
  state->updater = updater::load_updater_state(data_dir, options.dashboard_dir, state->network.seed_host, is_seed,
                                               std::move(updater_network), std::move(pools->updater));
  state->updater->own_requests = state->own_requests;
  state->mobile_policy = std::make_shared<common::Guarded<common::MobileContributorPolicy>>(
      load_mobile_policy(data_dir / "mobile_policy.json"));

  // With room for one more record than it keeps: recording a job (after its
  // settlement) then never asks the heap for the list.
  history.records.reserve(scheduler::kJobHistoryLimit + 1);
  state->job_history = std::make_shared<common::Guarded<std::vector<common::ExecutedJobRecord>>>(
      std::move(history.records));
  state->active_job = std::make_shared<common::Guarded<std::optional<common::ActiveJob>>>();
  state->pending_mesh_jobs = std::make_shared<common::Guarded<std::vector<mesh::MeshJobRecord>>>();
  state->mesh_job_results =
      std::make_shared<common::Guarded<std::unordered_map<std::string, scheduler::MeshJobResult>>>();
  state->started_at = common::utc_now();
  // A seed starts connected; any other node starts disconnected, with last_seed_sync at 0 until
  // set_seed_connected(true) stamps it.
  state->seed_connected = std::make_shared<std::atomic<bool>>(is_seed);
  state->last_seed_sync = std::make_shared<std::atomic<std::int64_t>>(0);
  state->allocated_thread_count = std::make_shared<std::atomic<std::size_t>>(threads);
  // The job counters start from the history's counts, so they cover jobs since the history began
  // rather than since this start.
  state->completed_jobs = history.completed;
  state->failed_jobs = history.failed;
  return state;
}

}  // namespace tolvex::node
