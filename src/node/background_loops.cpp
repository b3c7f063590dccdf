/*
 * Wires the node's state into the seed link, the worker's hooks and the contributor round, and
 * runs them as periodic coroutines. Each task builds its fixed inputs (seed link, heartbeat
 * request, job client) once, then waits on an Interval tick and runs one guarded round per tick.
 * The job poll loop tries the seed ports through take_road: it maps each round's outcome to an
 * answer or a port miss, and sets the node's seed flag from the result. A round that ran a job is
 * followed by a ledger sync.
 */
#include "node/background_loops.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/interval.hpp"
#include "evolution/evolution_status.hpp"
#include "ledger/ledger.hpp"
#include "engine/image_path.hpp"
#include "engine/local_inference.hpp"
#include "mesh/worker_job_cycle.hpp"
#include "node/job_history.hpp"
#include "node/settings_files.hpp"
#include "policy/policy_engine.hpp"
#include "scheduler/job_reward.hpp"
#include "node/command_line.hpp"
#include "updater/updater_state.hpp"

namespace tolvex::node {

namespace asio = boost::asio;

// Each variable replaces its period only when it parses as a decimal from 1 to 65535, the range of
// parse_port_text. For the heartbeat, "30" gives 30 s, while "0", "-5", "70000" or an empty value
// leave the default. The job poll period is therefore capped at 65535 ms.
LoopOptions loop_options_from(const common::EnvLookup& env) {
  LoopOptions o;
  if (auto text = common::env_text(env, "TOLVEX_HEARTBEAT_SECS")) {
    auto secs = parse_port_text(*text);  // a small whole number
    if (secs && *secs >= 1) o.heartbeat_period = std::chrono::seconds(*secs);
  }
  if (auto text = common::env_text(env, "TOLVEX_JOB_POLL_MS")) {
    auto ms = parse_port_text(*text);
    if (ms && *ms >= 1) o.job_poll_period = std::chrono::milliseconds(*ms);
  }
  return o;
}

seed::SeedLink seed_link_for(const std::shared_ptr<NodeState>& state) {
  seed::SeedLink link;
  link.is_seed = state->is_seed;
  link.client = state->seed_client();
  link.sync_gate = state->ledger_sync_gate;
  // The hooks capture a weak pointer so the link does not keep the node state alive. Once the
  // state is gone, replace_ledger reports false and set_seed_connected does nothing.
  std::weak_ptr<NodeState> weak = state;
  link.replace_ledger = [weak](std::string_view sync_reply_body) {
    auto s = weak.lock();
    if (!s) return false;
    // Read before taking the ledger lock: reading a large ledger takes a while.
    auto incoming = ledger::LedgerState::from_sync_reply(sync_reply_body);
    // The && short-circuits, so a reply that does not parse never takes the lock. The result is
    // also false when replace_state refuses the new state.
    const bool installed = incoming && s->ledger->with([&](ledger::Ledger& l) {
      return l.replace_state(std::move(*incoming)).has_value();
    });
    return installed;
  };
  link.set_seed_connected = [weak](bool connected) {
    if (auto s = weak.lock()) s->set_seed_connected(connected);
  };
  return link;
}

// Unlike the seed link, these hooks hold the node state strongly, so the state lives as long as
// the WorkerNode does. Identity, VRAM and the directories are copied once here, and later changes
// to them in the state are not seen by the round.
mesh::WorkerNode worker_node_for(const std::shared_ptr<NodeState>& state) {
  mesh::WorkerNode w;
  w.node_id = state->node_id;
  w.public_key = common::verifying_key_hex(state->signing_key);
  w.vram_total_gb = state->host_facts.vram_total_gb;
  w.scheduler = state->scheduler;
  w.data_dir = state->data_dir;
  w.images_dir = engine::generated_images_dir(*state->engine);
  // The policy lock is held for the whole evaluation; only the first violation's text is carried
  // out of it.
  w.policy_violation = [state](const policy::JobPolicyContext& context, std::string_view prompt) {
    return state->policy->with([&](policy::PolicyEngine& p) -> std::optional<std::string> {
      auto verdicts = p.evaluate(context, prompt);
      if (auto violation = policy::first_violation(verdicts)) return violation->to_string();
      return std::nullopt;
    });
  };
  w.run = [state](std::string prompt, const engine::InferenceSettings& settings) {
    return engine::run_local_inference(*state->engine, std::move(prompt), settings);
  };
  w.telemetry = [state] {
    TelemetrySnapshot s = telemetry_snapshot(*state);
    return mesh::WorkerNode::Telemetry{s.device_label, s.wattage};
  };
  w.set_active_job = [state](std::optional<common::ActiveJob> job) {
    state->active_job->with([&](std::optional<common::ActiveJob>& slot) { slot = std::move(job); });
  };
  w.operator_account = [state] { return get_operator_account(*state); };
  w.record_job = [state](common::ExecutedJobRecord record) { record_executed_job(*state, std::move(record)); };
  // A plain function pointer, so pricing reads nothing of the node state.
  w.price = &scheduler::job_reward;
  return w;
}

namespace {

// The shared_ptr parameter lives in this coroutine's frame. That keeps the WorkerNode alive for
// the whole round, since worker_job_cycle holds only a reference to it across its suspensions.
asio::awaitable<std::expected<bool, mesh::MeshError>> run_worker_cycle(std::shared_ptr<const mesh::WorkerNode> worker,
                                                                       seed::SeedClient seed, std::uint16_t port) {
  co_return co_await mesh::worker_job_cycle(*worker, std::move(seed), port);
}

}  // namespace

// The WorkerNode is built once and shared by every round, and the seed limits and own-request
// setting are captured when the cycle is made. Each call builds a fresh SeedClient that knows only
// the one port it is asked on, so the choice of port stays with the caller.
WorkerCycle mesh_worker_cycle(const std::shared_ptr<NodeState>& state) {
  auto worker = std::make_shared<const mesh::WorkerNode>(worker_node_for(state));
  return [worker, limits = state->network.seed_limits, own = state->own_requests](std::string host,
                                                                                   std::uint16_t port) {
    seed::SeedClient seed{std::move(host), std::vector<std::uint16_t>{port}, limits};
    seed.own = own;
    return run_worker_cycle(worker, std::move(seed), port);
  };
}

asio::awaitable<void> heartbeat_task(std::string node_id, std::string public_key, std::shared_ptr<NodeState> state,
                                     float vram_total_gb, LoopOptions options) {
  // The request is built once, so the node id, key and VRAM announced stay as they were when the
  // task started.
  const seed::SeedLink link = seed_link_for(state);
  const std::string request =
      seed::heartbeat_request(link.client.host, seed::heartbeat_body(node_id, public_key, vram_total_gb));
  common::Interval interval(co_await asio::this_coro::executor, options.heartbeat_period);
  for (;;) {
    co_await interval.tick();
    // A node whose seed is itself has no seed to tell it is there, as a seed
    // has none; once a port is due to be asked again, the round goes out.
    if (link.acts_as_seed()) continue;
    co_await common::guarded_round("heartbeat round failed", [&]() -> asio::awaitable<void> {
      co_await seed::send_seed_notice(link.client, request, link.client.limits.heartbeat);
      co_await seed::ledger_sync_from_seed(link);
    });
  }
}

asio::awaitable<void> job_poll_task(std::shared_ptr<NodeState> state, WorkerCycle cycle, LoopOptions options) {
  const seed::SeedLink link = seed_link_for(state);
  const seed::SeedClient jobs = state->job_seed_client();
  common::Interval interval(co_await asio::this_coro::executor, options.job_poll_period);
  for (;;) {
    co_await interval.tick();
    // A node whose job seed is itself polls no one, as a seed does not: the
    // jobs in its queue are for its contributors.
    if (jobs.leads_back()) continue;
    co_await common::guarded_round("job poll round failed", [&]() -> asio::awaitable<void> {
      // A round that ran (true) or found no job (false) is an answer; a
      // failed one moves on to the next port.
      using Round = std::expected<bool, seed::PortMiss>;
      auto ran = co_await jobs.take_road(seed::PortRule::AnyMiss, [&](std::uint16_t port) -> asio::awaitable<Round> {
        auto outcome = co_await cycle(jobs.host, port);
        // Only SeedUnreachable carries its HTTP detail into the miss. Every other error, whether
        // InvalidReply, InvalidJson, SandboxFailed or RunFailed, becomes a bare miss.
        if (outcome) co_return *outcome;
        if (outcome.error().kind == mesh::MeshError::Kind::SeedUnreachable)
          co_return std::unexpected(seed::PortMiss(outcome.error().http));
        co_return std::unexpected(seed::PortMiss());
      });
      // A sync follows only a round that ran a job; a "no job" answer triggers none.
      if (ran && *ran) co_await seed::ledger_sync_from_seed(link);
      // A round this node had no descriptor or memory to make says nothing of the seed.
      if (!ran && ran.error() == seed::RoadMiss::NodeShort) co_return;
      // The flag is set when some port answered, or when the miss is ThisNode; any other miss
      // clears it.
      state->set_seed_connected(ran || ran.error() == seed::RoadMiss::ThisNode);
    });
  }
}

asio::awaitable<void> evolution_task(std::shared_ptr<NodeState> state, LoopOptions options) {
  common::Interval interval(co_await asio::this_coro::executor, options.evolution_period);
  for (;;) {
    co_await interval.tick();
    co_await common::guarded_round("curiosity round failed", [&]() -> asio::awaitable<void> {
      (void)co_await evolution::curiosity_ingestion(*state->evolution);
    });
  }
}

// The spawns are detached, so this returns at once. Each task keeps the node state alive through
// its own shared_ptr copy.
void start_background_loops(const StartModes& modes, const std::shared_ptr<NodeState>& state,
                            const asio::any_io_executor& executor, const LoopOptions& options) {
  if (modes.self_test) return;
  if (!modes.seed) {
    updater::spawn_updater(state->updater, executor);
    asio::co_spawn(executor,
                   heartbeat_task(state->node_id, common::verifying_key_hex(state->signing_key), state,
                                  state->host_facts.vram_total_gb, options),
                   asio::detached);
    asio::co_spawn(executor, job_poll_task(state, mesh_worker_cycle(state), options), asio::detached);
  }
  asio::co_spawn(executor, evolution_task(state, options), asio::detached);
}

void start_background_loops(const StartModes& modes, const std::shared_ptr<NodeState>& state,
                            const asio::any_io_executor& executor) {
  // The process environment is read only here, once at start, so later changes to the variables
  // are not seen by the loops.
  start_background_loops(modes, state, executor, loop_options_from(common::process_environment()));
}

}  // namespace tolvex::node
