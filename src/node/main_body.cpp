#include "node/main_body.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/unicode.hpp"
#include "llm/pool.hpp"
#include "node/background_loops.hpp"
#include "node/banners.hpp"
#include "node/command_line.hpp"
#include "node/host_facts.hpp"
#include "node/node_state_new.hpp"
#include "node/self_test.hpp"
#include "server/server.hpp"

namespace tolvex::node {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(nullptr);
  // Other threads are running the runtime: end without running destructors.
  std::_Exit(101);
}

// Name look-ups of outgoing exchanges wait on these, one at a time each.
constexpr std::size_t kNameLookupThreads = 2;

[[noreturn]] void threads_unavailable(std::string_view which, const std::error_code& reason) {
  fatal(NodeError{NodeError::Kind::ThreadsUnavailable, reason.message(), std::string(which)}.message());
}

// A connection sending a file holds two descriptors, its socket and the
// file: the node takes as many open files as its hard limit allows, as
// servers do. When that fails the limit stays as it was.
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

asio::awaitable<void> run_node(std::vector<std::string> args, BuildServerContext build_context,
                               ComputeJobRunner run_job) {
  auto executor = co_await asio::this_coro::executor;
  const auto env = common::process_environment();
  const StartModes modes = settle_modes(args);
  const std::string data_dir = settle_data_dir(args, env);
  // The dashboard directory is settled before the node state so the updater
  // keeps current the directory the server serves.
  const std::filesystem::path exe_dir = executable_dir();
  const std::filesystem::path dashboard_dir = settle_dashboard_dir(args, env, exe_dir);

  NodeStateOptions options;
  options.network = network_config_from(env);
  options.dashboard_dir = dashboard_dir;
  auto built = node_state_new(data_dir, modes.seed, options, executor);
  if (!built) fatal(built.error().message);
  std::shared_ptr<NodeState> state = std::move(*built);

  // The process's threads beyond those of the node state, all made before the
  // node says it is online: the tensor kernels' workers (as many as
  // cpu_threads.json, read with the node state, allows), the name look-up
  // threads and the server's event loops (one per CPU available to the
  // process).
  if (const std::error_code failed = llm::start_compute_pool()) threads_unavailable("the tensor kernel threads", failed);
  if (auto started = common::start_name_lookups(kNameLookupThreads); !started)
    threads_unavailable("the name look-up threads", started.error());
  auto loops = server::EventLoops::start(static_cast<std::size_t>(available_threads()));
  if (!loops) threads_unavailable("the server's event loops", loops.error());
  auto context = build_context(state);

  if (modes.self_test) {
    if (auto tested = co_await run_self_test(*state, std::move(run_job)); !tested) fatal(tested.error().message());
  } else {
    DaemonBannerFacts facts;
    const std::string public_key = common::verifying_key_hex(state->signing_key);
    facts.node_id = state->node_id;
    facts.public_key_hex = public_key;
    facts.cpu_name = state->host_facts.cpu_name;
    facts.gpu_name = state->host_facts.gpu_name;
    facts.web_domain = state->network.web_domain;
    facts.seed_host = state->network.seed_host;
    facts.seed = modes.seed;
    facts.headless = modes.headless;
    fmt::print("{}", daemon_banner(facts));
    std::fflush(stdout);
  }

  start_background_loops(modes, state, executor);

  const std::uint16_t port = settle_port(args, env);
  fmt::print("{}", dashboard_and_port_lines(dashboard_dir, port));
  std::fflush(stdout);
  co_await server::run_server(
      port, dashboard_dir, std::move(context),
      [port](bool loopback_fallback) {
        fmt::print("{}", gateway_banner(port, loopback_fallback));
        std::fflush(stdout);
      },
      server::ServerOptions{}, std::move(*loops));
}

}  // namespace

int main_body(int argc, char** argv, BuildServerContext build_context, ComputeJobRunner run_job) {
  // A peer closing early must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (!common::is_valid_utf8(a)) fatal(fmt::format("Argument {} is not valid UTF-8: {}", i, common::utf8_lossy(a)));
    args.push_back(std::move(a));
  }

  // One worker per CPU available to the process (affinity and CPU quota).
  const auto threads = static_cast<unsigned>(available_threads());
  asio::io_context runtime(static_cast<int>(threads));
  auto work = asio::make_work_guard(runtime);
  // The runtime's workers are all made before the node starts on them.
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    fatal(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  // Spawned from a thread that runs the runtime.
  asio::post(runtime, [&, node = run_node(std::move(args), build_context, std::move(run_job))]() mutable {
    asio::co_spawn(runtime, std::move(node), [&](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          fatal(fmt::format("Start-up failed: {}", e.what()));
        } catch (...) {
          fatal("Start-up failed");
        }
      }
      work.reset();
      runtime.stop();
    });
  });
  runtime.run();
  for (auto& t : workers) t.join();
  // Only a failed bind ends the node.
  return 1;
}

}  // namespace tolvex::node
