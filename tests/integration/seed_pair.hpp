// Two real nodes on one machine: a seed-mode node and an ordinary node that
// finds it under the built-in seed host name.
//
// The ordinary node reaches the seed by name on its fixed ports, so the pair
// runs in a private network namespace: the test binary runs itself again,
// filtered to one test, under `unshare --net --mount --fork` after bringing the
// namespace's loopback up and bind-mounting a hosts file that maps the seed
// host (and the release site's host, for a local stand-in on port 443) to
// 127.0.0.1. Inside, the seed listens on its own port and the ordinary node on
// 4041 (not the node port, the seed's second port).
//
// Use from a test:
//   if (!seed_pair::inside()) { seed_pair::run_self_inside("Suite.Name"); return; }
//   SeedPair pair; ...   // the body runs inside the namespace
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/deployment.hpp"
#include "common/json.hpp"
#include "integration/node_process.hpp"
#include "seed/seed_roads.hpp"
#include "support/http_reply.hpp"

namespace tolvex::integration::seed_pair {

inline constexpr char kInsideVariable[] = "TOLVEX_SEED_PAIR_INSIDE";
inline constexpr std::uint16_t kSeedPort = seed::kSeedPort;
inline constexpr std::uint16_t kNodePort = 4041;

inline bool inside() { return ::getenv(kInsideVariable) != nullptr; }

// Runs `command` through the shell; its exit status and its output (both streams).
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// From the outer test: runs `test_name` of this binary inside the namespace and
// reports its outcome as this test's (a skip stays a skip). Skips when the
// machine does not allow network namespaces. The hosts file maps the seed host
// to `seed_address`.
inline void run_self_inside(const std::string& test_name, const std::string& seed_address = "127.0.0.1") {
  if (run_command("unshare --net --mount --fork true").first != 0)
    GTEST_SKIP() << "network namespaces are not permitted here (unshare --net --mount failed)";
  TempDir dir;
  const auto hosts = dir.path / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n" << seed_address << " " << deployment::kSeedHost << "\n127.0.0.1 "
                        << deployment::kReleaseHost << "\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "unshare --net --mount --fork --propagation private sh -c 'ip link set lo up && "
                              "mount --bind " + hosts.string() + " /etc/hosts && exec env " + kInsideVariable +
                              "=1 " + self + " --gtest_filter=" + test_name + "'";
  auto [status, output] = run_command(command);
  if (status == 0 && output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_EQ(status, 0) << output;
}

// The body of a reply from http_get, parsed; null when there is none.
inline json::Value get_json(std::uint16_t port, const std::string& path) {
  return testing::Reply::parse(http_get(port, path)).body;
}

// Polls `done` every 100 ms; the bound only keeps a broken build from hanging.
template <class Fn>
bool eventually(Fn done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (done()) return true;
  return done();
}

// The seed and the ordinary node, each on its own data directory. The ordinary
// node's heartbeat period is `heartbeat_secs` (TOLVEX_HEARTBEAT_SECS).
class SeedPair {
 public:
  explicit SeedPair(int heartbeat_secs = 1) : SeedPair(heartbeat_secs, {}, {}) {}
  // With more environment for each process (given values win over the
  // defaults), and the ordinary node started through `node_launcher` (a
  // command that runs the rest of its arguments: prlimit and its options).
  SeedPair(int heartbeat_secs, std::map<std::string, std::string> seed_env,
           std::map<std::string, std::string> node_env, std::vector<std::string> node_launcher = {}) {
    seed_.emplace(std::vector<std::string>{"--seed-node", "--headless", "--data-dir", (dir_.path / "seed").string(),
                                           "--port", std::to_string(kSeedPort)},
                  env(std::move(seed_env)), dir_.path / "seed.err");
    seed_up_ = eventually([] { return !get_json(kSeedPort, "/api/health").is_null(); });
    node_env.emplace("TOLVEX_HEARTBEAT_SECS", std::to_string(heartbeat_secs));
    node_.emplace(std::vector<std::string>{"--headless", "--data-dir", node_dir().string(), "--port",
                                           std::to_string(kNodePort)},
                  env(std::move(node_env)), dir_.path / "node.err", std::move(node_launcher));
    node_up_ = eventually([] { return !get_json(kNodePort, "/api/health").is_null(); });
  }
  bool up() const { return seed_up_ && node_up_; }
  std::filesystem::path node_dir() const { return dir_.path / "node"; }
  pid_t node_pid() const { return node_->pid(); }
  // Kills the seed process.
  void stop_seed() { seed_.reset(); }
  std::string errors() const {
    return "seed stderr: " + (seed_ ? seed_->error_text() : std::string("(stopped)")) +
           "\nnode stderr: " + node_->error_text();
  }

 private:
  static std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    extra.emplace("TOLVEX_DIST_DIR", "/no/dashboard");
    return extra;
  }
  TempDir dir_;
  std::optional<NodeProcess> seed_;
  std::optional<NodeProcess> node_;
  bool seed_up_ = false;
  bool node_up_ = false;
};

}  // namespace tolvex::integration::seed_pair
