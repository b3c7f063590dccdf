// Several real nodes, each in a network namespace of its own with its own
// address, joined by a bridge: every node listens on the node port as on a
// real network, so peers reach each other at "<address>:<node port>" the way
// the seed records them. Built inside the private namespace of seed_pair.hpp (run
// the test through seed_pair::run_self_inside with kSeedAddress), whose hosts
// file maps the built-in seed host to the seed's address.
//
//   MeshNet net;                      // the bridge, 10.77.0.254 for the test itself
//   auto& seed = net.start(1, true);  // 10.77.0.1, seed mode
//   auto& node = net.start(2);        // 10.77.0.2, ordinary node
//   net.call(2, "POST", "/api/compute/execute", body);        // from 10.77.0.254
//   net.call_local(2, "POST", "/api/drain", "");              // from the node's loopback
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "integration/node_process.hpp"
#include "integration/seed_pair.hpp"
#include "seed/seed_roads.hpp"
#include "support/http_reply.hpp"

namespace tolvex::integration::mesh_net {

inline constexpr char kSeedAddress[] = "10.77.0.1";
inline constexpr std::uint16_t kNodePort = seed::kNodePort;

inline std::string address_of(int host) { return "10.77.0." + std::to_string(host); }

// One HTTP/1.1 exchange with `ip`:`port` on a fresh connection made in the
// calling thread's network namespace; the whole reply, or "" on failure.
inline std::string raw_exchange(const std::string& ip, std::uint16_t port, const std::string& request,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (std::size_t done = 0; done < request.size();) {
      ssize_t n = ::write(fd, request.data() + done, request.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

inline std::string request_text(const std::string& method, const std::string& path, const std::string& body) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n";
  if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class MeshNet {
 public:
  // Every node gets these (given values win): fast heartbeats, polls and ticks.
  explicit MeshNet(std::map<std::string, std::string> env = {}) : env_(std::move(env)) {
    env_.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    env_.emplace("TOLVEX_DIST_DIR", "/no/dashboard");
    env_.emplace("TOLVEX_HEARTBEAT_SECS", "1");
    env_.emplace("TOLVEX_JOB_POLL_MS", "100");
    env_.emplace("TOLVEX_DISPATCH_TICK_MS", "30");
    ready_ = seed_pair::run_command("mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && "
                                    "ip link add tbr0 type bridge && ip addr add 10.77.0.254/24 dev tbr0 && "
                                    "ip link set tbr0 up")
                 .first == 0;
  }
  ~MeshNet() {
    nodes_.clear();
    std::string cleanup = "ip link del tbr0";
    for (int host : namespaces_) cleanup += "; ip netns del tn" + std::to_string(host);
    seed_pair::run_command(cleanup + "; umount /run/netns");
  }
  bool ready() const { return ready_; }

  // Starts a node as host `host` (address 10.77.0.<host>) and waits for its health route.
  NodeProcess& start(int host, bool seed = false, std::map<std::string, std::string> extra_env = {}) {
    const std::string h = std::to_string(host);
    const std::string ns = "tn" + h;
    if (!namespaces_.contains(host)) {
      auto [status, out] = seed_pair::run_command(
          "ip netns add " + ns + " && ip link add tv" + h + " type veth peer name te" + h + " && ip link set te" + h +
          " netns " + ns + " && ip link set tv" + h + " master tbr0 && ip link set tv" + h + " up && ip netns exec " +
          ns + " sh -c 'ip addr add " + address_of(host) + "/24 dev te" + h + " && ip link set te" + h +
          " up && ip link set lo up'");
      if (status != 0) ADD_FAILURE() << out;
      namespaces_.insert(host);
    }
    std::vector<std::string> args;
    if (seed) args.push_back("--seed-node");
    args.insert(args.end(), {"--headless", "--data-dir", data_dir(host).string(), "--port", std::to_string(kNodePort)});
    auto env = env_;
    for (auto& [k, v] : extra_env) env[k] = v;
    nodes_[host].emplace(std::move(args), std::move(env), dir_.path / ("node" + h + ".err"),
                         std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns});
    if (!seed_pair::eventually([&] { return !get(host, "/api/health").is_null(); }))
      ADD_FAILURE() << "node " << host << " did not come up: " << nodes_[host]->error_text();
    return *nodes_[host];
  }
  void kill(int host) { nodes_[host].reset(); }

  std::filesystem::path data_dir(int host) const { return dir_.path / ("data" + std::to_string(host)); }

  // A request from the test's own address (10.77.0.254, not loopback).
  testing::Reply call(int host, const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::Reply::parse(raw_exchange(address_of(host), kNodePort, request_text(method, path, body)));
  }
  json::Value get(int host, const std::string& path) { return call(host, "GET", path).body; }
  // A request from inside the node's namespace, to 127.0.0.1 (a loopback caller).
  testing::Reply call_local(int host, const std::string& method, const std::string& path, const std::string& body) {
    std::string raw;
    std::thread t([&] {
      int fd = ::open(("/run/netns/tn" + std::to_string(host)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      raw = raw_exchange("127.0.0.1", kNodePort, request_text(method, path, body));
    });
    t.join();
    return testing::Reply::parse(raw);
  }

  // The node's job history, newest first.
  json::Value history(int host) {
    const json::Value status = get(host, "/api/status");
    const json::Value* h = status.find("job_history");
    return h ? *h : json::Value::array();
  }
  // The node's ledger as its sync route serves it.
  json::Value ledger(int host) {
    const json::Value sync = get(host, "/api/ledger/sync");
    const json::Value* l = sync.find("ledger_state");
    return l ? *l : json::Value();
  }
  // Every audit line of the node whose event type is `type`.
  std::vector<json::Value> audit(int host, const std::string& type) {
    std::vector<json::Value> out;
    std::ifstream in(data_dir(host) / "tolvex_audit.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line); v && v->get_string("event_type") && *v->get_string("event_type") == type)
        out.push_back(std::move(*v));
    return out;
  }

 private:
  std::map<std::string, std::string> env_;
  testing::TempDir dir_;
  std::set<int> namespaces_;
  std::map<int, std::optional<NodeProcess>> nodes_;
  bool ready_ = false;
};

}  // namespace tolvex::integration::mesh_net
