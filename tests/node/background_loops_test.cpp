// The background loops against a recording fake seed on loopback.
#include "node/background_loops.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/crypto.hpp"
#include "evolution/evolution_engine.hpp"
#include "ledger/ledger.hpp"
#include "mesh/worker_job_cycle.hpp"
#include "node/node_state_new.hpp"
#include "node/seed_notices.hpp"
#include "seed/seed_client.hpp"
#include "support/local_https.hpp"
#include "support/net_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::node {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::closed_port;
using tolvex::testing::FakeHttpPeer;
using tolvex::testing::IoRunner;
using seed::disconnect_body;
using seed::disconnect_request;
using seed::heartbeat_body;
using seed::heartbeat_request;

// Polls `done` until it holds; the bound only keeps a broken build from hanging.
template <class Fn>
bool eventually(Fn done) {
  // Checks every 10 ms for up to 10 s, then once more after the deadline, so a condition that
  // turns true at the last moment still counts.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

// Two NodeStates share one runner: the node under test and a seed-mode state that only supplies a
// real ledger for sync replies. The seed host is overridden to localhost after loading from the
// environment, and the given ports replace the defaults.
struct LoopNode {
  IoRunner runner;
  testing::TempDir host, data, seed_data;
  std::shared_ptr<NodeState> state;
  std::shared_ptr<NodeState> seed;  // only a source of a real ledger state

  explicit LoopNode(std::vector<std::uint16_t> ports) {
    NodeStateOptions o;
    o.network = network_config_from(common::environment_from({{"TOLVEX_SEED_HOST", "127.0.0.1"}}));
    o.network.seed_host = "localhost";
    o.network.seed_ports = std::move(ports);
    o.host_probe = HostProbe{host.path, 4};
    // Both constructions must succeed; the expected values are dereferenced without a check.
    state = *node_state_new(data.path, false, o, runner.io().get_executor());
    seed = *node_state_new(seed_data.path, true, o, runner.io().get_executor());
  }
  json::Value seed_ledger() {
    return seed->ledger->with([](ledger::Ledger& l) { return l.state_to_value(); });
  }
  json::Value own_ledger() {
    return state->ledger->with([](ledger::Ledger& l) { return l.state_to_value(); });
  }
  // A 200 reply carrying the seed ledger's state, in the form that the node's ledger sync reads.
  std::string sync_reply() {
    json::Value v = json::Value::object();
    v["success"] = true;
    v["ledger_state"] = seed_ledger();
    auto body = v.dump();
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// Minimal 200 reply whose body is an empty JSON object.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

TEST(SeedNotices, RequestBytes) {
  // Keys come out in alphabetical order. The used VRAM is 0.4 of the total computed as a float,
  // which prints as 0.4000000059604645 once widened to double.
  const std::string body = heartbeat_body("node-abc", "ab12", 1.0f);
  EXPECT_EQ(body,
            R"({"endpoint":"peer","is_accepting_workloads":true,"node_id":"node-abc","public_key":"ab12",)"
            R"("vram_total_gb":1.0,"vram_used_gb":0.4000000059604645})");
  EXPECT_EQ(heartbeat_request("seed.example", "{}"),
            "POST /api/network/heartbeat HTTP/1.1\r\nHost: seed.example\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // Content-Length 22 is the byte length of {"node_id":"node-abc"}.
  EXPECT_EQ(disconnect_request("seed.example", disconnect_body("node-abc")),
            "POST /api/network/disconnect HTTP/1.1\r\nHost: seed.example\r\nContent-Type: application/json\r\n"
            "Content-Length: 22\r\nConnection: close\r\n\r\n{\"node_id\":\"node-abc\"}");
}

TEST(BackgroundLoops, HeartbeatThenLedgerSyncOnTheSecondPort) {
  // The seed answers from a copy of the sync reply: the heartbeat task may
  // still reach it while the node goes away at the end.
  std::mutex sync_mutex;
  std::string sync_reply = kOk;
  IoRunner fake_io;
  FakeHttpPeer seed(fake_io.io(), [&](std::size_t, const std::string& request) {
    std::lock_guard lock(sync_mutex);
    return request.starts_with("GET /api/ledger/sync ") ? sync_reply : kOk;
  });
  // The first port is closed, so every request has to fall over to the fake seed on the second
  // port.
  LoopNode node({closed_port(), seed.port()});
  {
    std::lock_guard lock(sync_mutex);
    sync_reply = node.sync_reply();
  }
  // The ledgers must differ at the start, so the later equality proves that a sync was applied.
  ASSERT_NE(node.own_ledger(), node.seed_ledger());

  LoopOptions options;
  options.heartbeat_period = 50ms;
  const std::string key = common::verifying_key_hex(node.state->signing_key);
  boost::asio::co_spawn(node.runner.io(), heartbeat_task(node.state->node_id, key, node.state, 1.0f, options),
                        boost::asio::detached);
  // Two rounds: heartbeat, sync, heartbeat, sync.
  ASSERT_TRUE(eventually([&] { return seed.requests().size() >= 4; }));
  auto requests = seed.requests();
  // Request ids differ on every call, so they are stripped before comparing bytes.
  for (auto& r : requests) r = testing::without_request_id(r);
  EXPECT_EQ(requests[0], heartbeat_request("localhost", heartbeat_body(node.state->node_id, key, 1.0f)));
  // The sync is a plain GET sent to the configured seed host, localhost.
  EXPECT_EQ(requests[1], "GET /api/ledger/sync HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[2], requests[0]);
  EXPECT_TRUE(eventually([&] { return node.own_ledger() == node.seed_ledger(); }));
  // A successful round also sets the connected flag and the last-sync time.
  EXPECT_TRUE(node.state->is_seed_connected());
  EXPECT_GT(node.state->last_seed_sync->load(), 0);
}

TEST(BackgroundLoops, DisconnectNoticeThenExit) {
  IoRunner fake_io;
  FakeHttpPeer seed(fake_io.io(), [](std::size_t, const std::string&) { return kOk; });
  IoRunner runner;
  std::promise<void> exited;
  // The notice tries the closed port first and then the fake seed.
  runner.run(disconnect_notice("node-abc", seed::SeedClient{"localhost", {closed_port(), seed.port()}},
                               [&] { exited.set_value(); }));
  // A ready future after zero wait shows the exit callback ran before runner.run returned.
  EXPECT_EQ(exited.get_future().wait_for(0s), std::future_status::ready);
  // Only the first port that answers gets the notice; it is not sent twice.
  ASSERT_EQ(seed.requests().size(), 1u);
  EXPECT_EQ(seed.requests()[0],
            "POST /api/network/disconnect HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 22\r\nConnection: close\r\n\r\n{\"node_id\":\"node-abc\"}");
}

TEST(BackgroundLoops, NoSeedAnswerStillExits) {
  IoRunner runner;
  bool exited = false;
  // Both ports are closed; the exit callback must still run.
  runner.run(disconnect_notice("node-abc", seed::SeedClient{"127.0.0.1", {closed_port(), closed_port()}},
                               [&] { exited = true; }));
  EXPECT_TRUE(exited);
}

// One poll round per case, with a scripted contributor round per port.
TEST(BackgroundLoops, JobPollRoundSetsTheSeedFlag) {
  using Outcome = std::expected<bool, mesh::MeshError>;
  const auto down = std::unexpected(mesh::MeshError{mesh::MeshError::Kind::SeedUnreachable});
  struct Case {
    const char* name;
    std::vector<Outcome> per_port;
    bool connected;
    std::size_t calls;
    bool syncs;
  } cases[] = {
      {"first port fails, second has no job", {down, false}, true, 2, false},
      {"both ports fail", {down, down}, false, 2, false},
      {"a job ran on the first port", {true, false}, true, 1, true},
  };
  for (const auto& c : cases) {
    IoRunner fake_io;
    LoopNode* node_ptr = nullptr;
    // node_ptr is captured by reference and set before any request can arrive, because the reply
    // needs the node's seed ledger.
    FakeHttpPeer seed(fake_io.io(), [&](std::size_t, const std::string&) { return node_ptr->sync_reply(); });
    LoopNode node({seed::kSeedPorts.begin(), seed::kSeedPorts.end()});
    node_ptr = &node;
    // The sync after a job goes to the built-in host; the rounds to the job host.
    node.state->network.seed_host = "127.0.0.1";
    node.state->network.job_seed_host = "jobs.test";
    // The flag starts at the opposite value, so waiting for the expected value proves that the
    // round changed it.
    node.state->set_seed_connected(!c.connected);
    // A zeroed sync time lets the last check tell whether this round updated it.
    node.state->last_seed_sync->store(0);

    std::mutex m;
    std::vector<std::pair<std::string, std::uint16_t>> calls;
    // Records host and port under the lock and returns the scripted outcome for that call's index.
    WorkerCycle cycle = [&](std::string host, std::uint16_t port) -> boost::asio::awaitable<Outcome> {
      std::size_t i;
      {
        std::lock_guard g(m);
        i = calls.size();
        calls.emplace_back(host, port);
      }
      co_return c.per_port[i];
    };
    LoopOptions options;
    // An hour-long period leaves only the first round inside the test.
    options.job_poll_period = 1h;
    // The ports of the rounds and of the sync: the fake seed answers the sync.
    node.state->network.seed_ports = c.syncs ? std::vector<std::uint16_t>{seed.port(), seed::kNodePort}
                                             : std::vector<std::uint16_t>{seed::kSeedPort, seed::kNodePort};
    boost::asio::co_spawn(node.runner.io(), job_poll_task(node.state, cycle, options), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return node.state->seed_connected->load() == c.connected; })) << c.name;
    std::lock_guard g(m);
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    // Rounds go to job_seed_host, not to seed_host.
    EXPECT_EQ(calls[0].first, "jobs.test") << c.name;
    EXPECT_EQ(seed.requests().size(), c.syncs ? 1u : 0u) << c.name;
    // The sync time moves exactly in the cases where some round reached the seed.
    EXPECT_EQ(node.state->last_seed_sync->load() > 0, c.connected) << c.name;
  }
}

TEST(BackgroundLoops, DrainedContributorMakesNoRequest) {
  IoRunner fake_io;
  FakeHttpPeer seed(fake_io.io(), [](std::size_t, const std::string&) { return kOk; });
  IoRunner runner;
  mesh::WorkerNode worker;
  worker.node_id = "node-x";
  worker.scheduler = std::make_shared<scheduler::NodeScheduler>(scheduler::new_node_scheduler("node-x"));
  // In both the draining and the stopped state, the cycle returns false without contacting the
  // seed.
  for (auto state : {scheduler::kDraining, scheduler::kStopped}) {
    worker.scheduler->run_state_lock->write(state);
    auto r = runner.run(mesh::worker_job_cycle(worker, seed::SeedClient{"127.0.0.1"}, seed.port()));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_TRUE(seed.requests().empty());
  worker.scheduler->resume();
  auto r = runner.run(mesh::worker_job_cycle(worker, seed::SeedClient{"127.0.0.1"}, seed.port()));
  // After resume, a seed that answers "{}" gives false (no job) rather than an error.
  EXPECT_EQ(r, (std::expected<bool, mesh::MeshError>(false))) << "a seed that answers counts as reached";
  // With nothing listening, the cycle returns an error instead of false.
  EXPECT_FALSE(runner.run(mesh::worker_job_cycle(worker, seed::SeedClient{"127.0.0.1"}, closed_port())));
}

TEST(BackgroundLoops, HeartbeatPeriodFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::milliseconds period;
  } cases[] = {{{}, 45s}, {{{"TOLVEX_HEARTBEAT_SECS", "2"}}, 2s}, {{{"TOLVEX_HEARTBEAT_SECS", "0"}}, 45s},
               {{{"TOLVEX_HEARTBEAT_SECS", "soon"}}, 45s}};
  for (const auto& c : cases) {
    auto o = loop_options_from(common::environment_from(c.env));
    EXPECT_EQ(o.heartbeat_period, c.period);
    EXPECT_EQ(o.job_poll_period, 1500ms);
    EXPECT_EQ(o.evolution_period, 120s);
  }
}

TEST(BackgroundLoops, EvolutionLoopStoresAShardRightAway) {
  testing::TempDir fixture;
  tolvex::testing::LocalHttps web(fixture.path);
  if (!web.ok()) GTEST_SKIP() << "python3 fixture server unavailable";
  // One feed route serving a single entry, with an abstract long enough to be stored.
  web.set_routes(R"({"/api/query": {"body": "<entry><id>http://arxiv.org/abs/7</id><title>Loop topic</title>)"
                 R"(<summary>An abstract long enough to be stored by the curiosity cycle.</summary></entry>"}})");
  ::setenv("CURL_CA_BUNDLE", web.cert().c_str(), 1);  // before the node's threads start
  {
    // The node lives in an inner block, so it is destroyed before CURL_CA_BUNDLE is unset.
    LoopNode node({closed_port()});
    evolution::CuriositySources sources;
    // Both source hosts point at the local fixture.
    sources.preprint_host = sources.encyclopedia_host = web.host();
    node.state->evolution = evolution::load_evolution_state(node.data.path, sources);
    LoopOptions options;
    options.evolution_period = 1h;  // only the first round, which runs at once
    boost::asio::co_spawn(node.runner.io(), evolution_task(node.state, options), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return node.state->evolution->metrics_snapshot().total_shards_ingested == 1; }));
    // The shard's source label is built from the number at the end of the entry's id.
    EXPECT_EQ(node.state->evolution->shards_snapshot().front().source, "arXiv:7");
  }
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
}  // namespace tolvex::node
