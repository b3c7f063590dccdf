#include "node/main_body.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "common/thread.hpp"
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

// Ends the start: the pieces of the message, then a line end, on standard
// error and exit status 101. Takes no memory: a start that fails for lack of
// it still says why.
[[noreturn]] void fatal_pieces(std::initializer_list<const char*> pieces) noexcept {
  for (const char* piece : pieces) std::fputs(piece, stderr);
  std::fputs("\n", stderr);
  std::fflush(nullptr);
  // Other threads are running the runtime: end without running destructors.
  std::_Exit(101);
}

[[noreturn]] void fatal(const std::string& message) noexcept { fatal_pieces({message.c_str()}); }

// Name look-ups of outgoing exchanges wait on these, one at a time each.
constexpr std::size_t kNameLookupThreads = 2;

// NodeError's "Failed to start {which}: {reason}".
[[noreturn]] void start_failed(const char* which, const std::error_code& reason) noexcept {
  fatal_pieces({"Failed to start ", which, ": ", std::strerror(reason.value())});
}

// What the start failed with when an exception ended it.
[[noreturn]] void start_failed(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    start_failed("the node", std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::exception& e) {
    fatal_pieces({"Failed to start the node: ", e.what()});
  } catch (...) {
    fatal_pieces({"Failed to start the node: unknown error"});
  }
}

// The heap room a node holds free once everything of its start is made: the
// start fails unless it can be had. A node just past its start, whose limit
// left it no more than its threads, would otherwise say it is online and then
// fail or refuse every request; with this room its first requests are
// answered. It stays the heap's (see common::reserve_heap_room), so it counts
// in the node's size at rest. Enough for the first requests of every kind and
// their replies, a small fraction of the node's size.
constexpr std::size_t kWorkingRoom = std::size_t{16} << 20;

// The descriptors a node keeps free for its own work once everything of its
// start is made (its own, the listener's and the server's spare one counted
// apart), whatever its clients do: the connections it holds are capped so
// that they never take these. Its ledger saves and journal, audit writes,
// exchanges with the seed and their name look-ups, a child's pipes, a pool's
// first timer (three) all take theirs from here.
constexpr std::size_t kDescriptorMargin = 64;
// What one connection may hold: its socket, and a file it is sent or an
// exchange its request makes (with the seed, a peer).
constexpr std::size_t kDescriptorsPerConnection = 2;
// The fewest connections a node serves with (a browser opens six to the
// dashboard); an open-files limit that leaves fewer fails the start.
constexpr std::size_t kLeastConnections = 16;

// How many descriptors the process holds; nothing when it cannot be told.
// Listing them takes one: when none is left, the limit is the answer.
std::optional<std::size_t> open_descriptors(rlim_t limit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errno == EMFILE ? std::optional<std::size_t>(limit) : std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the listing's own
}

// How many connections the server may hold open at once (at most `most`)
// so that, once serving has added `to_come` descriptors of its own, the
// open-files limit still leaves the margin free whatever the connections
// hold; nothing when it leaves room for fewer than kLeastConnections.
std::optional<std::size_t> connections_within_limit(std::size_t to_come, std::size_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const std::optional<std::size_t> open = open_descriptors(limit.rlim_cur);
  if (!open) return most;
  const std::size_t own = *open + to_come + kDescriptorMargin;
  if (own >= limit.rlim_cur) return std::nullopt;
  const std::size_t connections = std::min<std::size_t>(most, (limit.rlim_cur - own) / kDescriptorsPerConnection);
  if (connections < kLeastConnections) return std::nullopt;
  return connections;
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
  if (const std::error_code failed = llm::start_compute_pool()) start_failed("the tensor kernel threads", failed);
  if (auto started = common::start_name_lookups(kNameLookupThreads); !started)
    start_failed("the name look-up threads", started.error());
  auto loops = server::EventLoops::start(static_cast<std::size_t>(available_threads()));
  if (!loops) start_failed("the server's event loops", loops.error());
  if (!common::reserve_heap_room(kWorkingRoom))
    start_failed("the server's working room", std::make_error_code(std::errc::not_enough_memory));
  auto context = build_context(state);
  server::ServerOptions server_options;
  const server::EventLoops& made = **loops;
  const auto connections = connections_within_limit(made.descriptors_to_come() + made.descriptors_to_turn_away(),
                                                    server_options.max_open_connections);
  if (!connections) start_failed("the server's open files", std::make_error_code(std::errc::too_many_files_open));
  server_options.max_open_connections = *connections;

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
      server_options, std::move(*loops));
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

  // This thread runs the runtime with the others: its lazy state is made
  // first, as theirs is, and with it OpenSSL's process-wide state (which
  // OpenSSL never tries to make again once it failed: it must be made here,
  // from heap room known to be there, or the start go no further).
  if (!common::reserve_heap_room(common::kThreadStateRoom))
    start_failed("the runtime's threads", std::make_error_code(std::errc::not_enough_memory));
  if (const std::error_code unprepared = common::prepare_this_thread())
    start_failed("the runtime's threads", unprepared);
  // One worker per CPU available to the process (affinity and CPU quota).
  const auto threads = static_cast<unsigned>(available_threads());
  asio::io_context runtime(static_cast<int>(threads));
  auto work = asio::make_work_guard(runtime);
  // The runtime's workers are all made before the node starts on them.
  std::vector<common::Thread> workers;
  workers.reserve(threads);
  for (unsigned i = 1; i < threads; ++i) {
    auto worker = common::Thread::launch(common::stack::kEventLoop, [&runtime] { common::run_catching(runtime); });
    if (!worker) fatal_pieces({"Failed building the Runtime: ", std::strerror(worker.error().value())});
    workers.push_back(std::move(*worker));
  }
  if (const std::error_code unprepared = common::Thread::ready_all(workers))
    fatal_pieces({"Failed building the Runtime: ", std::strerror(unprepared.value())});
  // Spawned from a thread that runs the runtime.
  asio::post(runtime, [&, node = run_node(std::move(args), build_context, std::move(run_job))]() mutable {
    asio::co_spawn(runtime, std::move(node), [&](std::exception_ptr error) {
      if (error) start_failed(error);
      work.reset();
      runtime.stop();
    });
  });
  common::run_catching(runtime);
  for (auto& t : workers) t.join();
  // Only a failed bind ends the node.
  return 1;
}

}  // namespace tolvex::node
