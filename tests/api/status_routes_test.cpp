// Status, health and the network routes, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "engine/engine_state.hpp"
#include "evolution/evolution_engine.hpp"
#include "ledger/shared_ledger.hpp"
#include "node/peer_registry.hpp"
#include "server/response.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;

// A freshly built node with no jobs, no history and no seed sync reports every listed key; the
// values checked after the key list are the ones a fresh node is known to give.
TEST(StatusRoutes, FreshNodeStatus) {
  ApiNode node;
  auto r = node.call("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  const auto& b = r.body;
  // This loop only checks that each key is present, so a key renamed or dropped in the status body
  // fails here with its name in the message.
  for (const char* key :
       {"node_id", "public_key", "state", "cpu_name", "gpu_name", "device_label", "os_name", "machine_uuid",
        "cpu_physical_cores", "cpu_logical_threads", "cpu_allocated_threads", "completed_jobs", "failed_jobs",
        "uptime_seconds", "avx2_supported", "fma_supported", "is_host_busy", "is_charging", "cpu_load_pct",
        "ram_used_gb", "ram_total_gb", "gpu_temperature_c", "wattage", "baseline_idle_watts", "vram_used_gb",
        "vram_total_gb", "reliability_pct", "standby_reward_rate_cr_hr", "battery_level_pct", "earnings_usd_per_day",
        "total_earned_credits", "job_history", "active_job", "evolution_metrics", "recent_curiosity_shards",
        "model_sync", "seed_connected", "last_seed_sync", "mobile_policy"})
    EXPECT_TRUE(b.find(key)) << key;
  // Status is the bare object, with no "success" wrapper, unlike the bootstrap reply checked
  // further down.
  EXPECT_FALSE(b.find("success"));
  EXPECT_EQ(*b.get_string("node_id"), node.state->node_id);
  EXPECT_EQ(*b.get_string("public_key"), common::verifying_key_hex(node.state->signing_key));
  EXPECT_EQ(*b.get_string("state"), "idle");
  EXPECT_EQ(b.find("total_earned_credits")->as_double(), 0.0);
  EXPECT_EQ(b.find("job_history")->as_array().size(), 0u);
  EXPECT_TRUE(b.find("active_job")->is_null());
  EXPECT_TRUE(b.find("battery_level_pct")->is_null());  // the fixture host has no battery
  EXPECT_EQ(b.find("seed_connected")->as_bool(), false);
  // Before any sync, last_seed_sync is the number 0 rather than null or a time string.
  EXPECT_EQ(*b.find("last_seed_sync"), json::Value(0));
  EXPECT_EQ(*b.find("mobile_policy"), json::to_value(node.state->mobile_policy->copy()));
  // 10 + 0.2 x load watts, x 24 h x 0.12 x 1.5 / 1000.
  const double watts = b.find("wattage")->as_double();
  // The expected figure is rounded to cents; for example, at 10 W, 10 / 1000 x 24 x 0.12 x 1.5 =
  // 0.0432, and x 100 gives 4.32, which rounds to 4, so 0.04.
  EXPECT_DOUBLE_EQ(b.find("earnings_usd_per_day")->as_double(), std::round(watts / 1000 * 24 * 0.12 * 1.5 * 100) / 100);
}

// "model_sync" is the engine's live status record, not a figure made up per request.
TEST(StatusRoutes, ModelSyncIsTheEnginesStatus) {
  ApiNode node;
  auto fresh = node.call("GET", "/api/status").body;
  const json::Value* sync = fresh.find("model_sync");
  ASSERT_TRUE(sync);
  // The route's value equals the engine's own snapshot field for field, so whatever the snapshot
  // holds reaches the reply unchanged.
  EXPECT_EQ(*sync, engine::model_status_snapshot(*node.state->engine).to_value());
  EXPECT_EQ(*sync->get_string("status"), "connecting_mesh");
  EXPECT_EQ(*sync->get_string("base_model_hash"), "sha256:unverified-missing");
  EXPECT_EQ(*sync->find("total_bytes"), json::Value(754974720));
  // The snapshot has 15 fields; adding or removing one in the engine record changes this count.
  EXPECT_EQ(sync->as_object().size(), 15u);

  // The change is made on the engine between two requests, and the second reply shows it, so the
  // route reads the engine each time.
  engine::set_lora_status(*node.state->engine, "sha256:trained-delta", 3);
  auto later = node.call("GET", "/api/status").body;
  EXPECT_EQ(*later.find("model_sync")->get_string("lora_delta_hash"), "sha256:trained-delta");
  EXPECT_EQ(*later.find("model_sync")->find("current_epoch"), json::Value(3));
}

TEST(StatusRoutes, HistoryActiveJobAndRunStates) {
  ApiNode node;
  {
    // The history lock is held only inside this block, so it is released before the route, which
    // reads the same history, is called.
    auto history = node.state->job_history->lock();
    // There are 105 records with alternating COMPLETED and FAILED statuses, five more than the
    // reply lists.
    for (int i = 0; i < 105; ++i) {
      common::ExecutedJobRecord r;
      r.id = "job-" + std::to_string(i);
      r.status = i % 2 ? "FAILED" : "COMPLETED";
      r.reward = 0.105;
      history->push_back(r);
    }
  }
  common::ActiveJob job;
  job.job_id = "job-now";
  *node.state->active_job->lock() = job;
  auto b = node.call("POST", "/api/status").body;
  // The reply lists at most 100 history entries, while the credit total below still sums all 105
  // records.
  EXPECT_EQ(b.find("job_history")->as_array().size(), 100u);
  EXPECT_EQ(b.find("total_earned_credits")->as_double(), 11.03);  // 105 x 0.105 = 11.025, every status counted
  EXPECT_EQ(*b.find("active_job")->get_string("job_id"), "job-now");

  struct Case {
    std::uint8_t run_state;
    const char* text;
  } cases[] = {{0, "idle"}, {2, "running"}, {3, "idle"}, {4, "draining"}, {5, "idle"}, {6, "stopped"}};
  for (auto c : cases) {
    // The value is written straight into the scheduler's run-state lock, and each request reads it
    // back, with no job involved.
    node.state->scheduler->run_state_lock->write(c.run_state);
    EXPECT_EQ(*node.call("GET", "/api/status").body.get_string("state"), c.text) << int(c.run_state);
  }
}

// Replies written straight as text carry exactly the bytes the JSON value of
// their body gives through json_response: same key order, numbers and head.
TEST(StatusRoutes, RepliesAreTheBytesOfTheirJsonValue) {
  ApiNode node;
  for (const char* path : {"/api/health", "/api/status"}) {
    SCOPED_TRACE(path);
    auto r = node.call("GET", path);
    ASSERT_EQ(r.status, 200);
    // Re-encoding the parsed body through json_response must give the raw reply byte for byte, so
    // the written-out text keeps the JSON writer's key order, number format and head.
    EXPECT_EQ(r.raw, server::reply_bytes(server::json_response(200, r.body)));
  }
}

// Health and status are answered on the I/O thread: handlers stuck on the
// handler pool (every pool thread waiting for the ledger lock) do not hold
// them up.
TEST(StatusRoutes, HealthAndStatusAnswerWhileThePoolIsStuck) {
  ApiNode node;
  // The lock is held in an optional so it can be dropped below, before the futures are read;
  // otherwise every stuck call, and get() on it, would wait forever.
  std::optional<ledger::SharedLedger::Locked> ledger(node.state->ledger->lock());
  std::vector<std::future<int>> stuck;
  // This is at least 4 calls, and twice the machine's hardware thread count.
  const unsigned stuck_count = 2 * std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < stuck_count; ++i)
    stuck.push_back(std::async(std::launch::async, [&] {
      // A balance lookup from a non-local address for an account with no record; it needs the
      // ledger lock, so it waits until that lock is released.
      return node.call("GET", "/api/ledger/balance?account=nobody", "", "10.0.0.5").status;
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them reach the pool and wait
  auto answered = std::async(std::launch::async, [&] {
    return std::pair{node.call("GET", "/api/health").status, node.call("GET", "/api/status").status};
  });
  // Bounded, so that a regression fails instead of hanging.
  const bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  bool pool_held = true;
  // A zero wait checks that each stuck call was still pending when health and status had answered.
  for (auto& f : stuck) pool_held = pool_held && f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // The ledger is released before the checks, so the stuck calls can finish and the get() calls
  // below return.
  ledger.reset();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(pool_held);
  EXPECT_EQ(answered.get(), std::pair(200, 200));
  // Once the lock is free, each stuck call ends with 404 for the unknown account.
  for (auto& f : stuck) EXPECT_EQ(f.get(), 404);
}

// A lock held across a file write (here the job history's) moves the status
// to the handler pool, which waits for it: the reply shows the change made
// under that lock.
TEST(StatusRoutes, StatusWaitsOnThePoolForABusyLock) {
  ApiNode node;
  std::future<tolvex::testing::Reply> status;
  {
    auto history = node.state->job_history->lock();
    common::ExecutedJobRecord r;
    r.id = "job-held";
    r.status = "COMPLETED";
    history->push_back(r);
    // The status call starts while the history lock is held by this block, so it cannot finish
    // before the block ends.
    status = std::async(std::launch::async, [&] { return node.call("GET", "/api/status"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it find the lock held
  }
  // get() waits for the call, which completes only after the block above has released the history
  // lock.
  auto reply = status.get();
  ASSERT_EQ(reply.status, 200);
  // The single record pushed under the lock is in the reply, so the route read the history after
  // the release, not a copy from before it.
  ASSERT_EQ(reply.body.find("job_history")->as_array().size(), 1u);
  EXPECT_EQ(*reply.body.find("job_history")->as_array()[0].get_string("id"), "job-held");
  EXPECT_EQ(reply.raw, server::reply_bytes(server::json_response(200, reply.body)));
}

TEST(StatusRoutes, HealthAndStats) {
  ApiNode node;
  auto h = node.call("GET", "/api/health").body;
  EXPECT_EQ(*h.get_string("status"), "healthy");
  EXPECT_EQ(*h.get_string("network"), "tolvex-mainnet-v0.1");
  EXPECT_EQ(*h.get_string("node_id"), node.state->node_id);

  auto s = node.call("GET", "/api/network/stats").body;
  EXPECT_EQ(*s.get_string("status"), "ONLINE");
  // A fresh node's table holds only the seed entry, which counts as online.
  EXPECT_EQ(s.find("active_nodes_count")->as_uint(), 1u);  // the built-in seed entry
  EXPECT_EQ(s.find("total_vram_capacity_gb")->as_double(), 1.0);
  EXPECT_EQ(s.find("ai_constitution_rules")->as_uint(), 6u);
  EXPECT_EQ(s.find("central_reserve_cap")->as_double(), 2e12);
  EXPECT_EQ(s.find("current_halving_epoch")->as_uint(), 1u);
  EXPECT_GT(s.find("total_registered_accounts")->as_uint(), 0u);
  EXPECT_GT(s.find("total_ledger_transactions")->as_uint(), 0u);

  node.call("POST", "/api/network/heartbeat", R"({"node_id":"n1","vram_total_gb":0.25})", "10.0.0.7");
  s = node.call("GET", "/api/network/stats").body;
  EXPECT_EQ(s.find("active_nodes_count")->as_uint(), 2u);
  // The total is compared against the float 1.3 widened to double, not the double literal 1.3.
  EXPECT_EQ(s.find("total_vram_capacity_gb")->as_double(), static_cast<double>(1.3f));
}

TEST(StatusRoutes, HeartbeatRecordsThePeer) {
  // The caller's address on the node port.
  const std::string kDefaultEndpoint = "10.0.0.7:" + std::to_string(seed::kNodePort);
  // Each case runs on a new node. node_id is trimmed. A forwarded address is used only when the
  // caller is 127.0.0.1. An endpoint is trimmed and kept only when its host is the caller's. A
  // port that is negative, over 65535 or given as text gives the default port. A text
  // vram_total_gb is ignored, leaving 1.0. A missing, blank or non-JSON body gives 400.
  struct Case {
    const char* body;
    const char* peer;
    const char* headers;
    int status;
    std::string endpoint_or_error;
    float vram;
  } cases[] = {
      {R"({"node_id":" n1 ","port":5000})", "10.0.0.7", "", 200, "10.0.0.7:5000", 1.0f},
      // Forwarding headers count only behind a local proxy.
      {R"({"node_id":"n1","port":5000})", "10.0.0.7", "X-Forwarded-For: 203.0.113.9", 200, "10.0.0.7:5000", 1.0f},
      {R"({"node_id":"n1","port":5000})", "127.0.0.1", "X-Forwarded-For: 203.0.113.9", 200, "203.0.113.9:5000", 1.0f},
      // A sent endpoint is kept only when it names the caller's own address.
      {R"({"node_id":"n1","endpoint":" 10.0.0.7:7000 "})", "10.0.0.7", "", 200, "10.0.0.7:7000", 1.0f},
      {R"({"node_id":"n1","endpoint":"198.51.100.1:7000"})", "10.0.0.7", "", 200, kDefaultEndpoint, 1.0f},
      {R"({"node_id":"n1","endpoint":"peer","port":6000})", "10.0.0.7", "", 200, "10.0.0.7:6000", 1.0f},
      {R"({"node_id":"n1","port":-1,"vram_total_gb":"8"})", "10.0.0.7", "", 200, kDefaultEndpoint, 1.0f},
      {R"({"node_id":"n1","port":"5000","vram_total_gb":2})", "10.0.0.7", "", 200, kDefaultEndpoint, 2.0f},
      {R"({"node_id":"n1","port":70000,"vram_total_gb":0.1})", "10.0.0.7", "", 200, kDefaultEndpoint, 0.1f},
      {R"({})", "10.0.0.7", "", 400, "node_id required", 0},
      {R"({"node_id":"  "})", "10.0.0.7", "", 400, "node_id required", 0},
      {"not json", "10.0.0.7", "", 400, "Invalid JSON body", 0},
  };
  for (const auto& c : cases) {
    ApiNode node;
    auto r = node.call("POST", "/api/network/heartbeat", c.body, c.peer, c.headers);
    ASSERT_EQ(r.status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(*r.body.get_string("error"), c.endpoint_or_error);
      continue;
    }
    EXPECT_EQ(*r.body.get_string("resolved_endpoint"), c.endpoint_or_error) << c.body << " " << c.headers;
    // The count of 2 is the built-in seed entry plus n1.
    EXPECT_EQ(r.body.find("network_nodes_online")->as_uint(), 2u);
    auto peers = node.state->peers->copy().peers;
    ASSERT_TRUE(peers.contains("n1")) << c.body;
    const auto& p = peers.at("n1");
    EXPECT_EQ(p.endpoint, c.endpoint_or_error);
    // The role is Compute and is_seed is false for every accepted heartbeat, since none of the
    // bodies sends a role.
    EXPECT_EQ(p.role, "Compute");
    EXPECT_FALSE(p.is_seed);
    EXPECT_FLOAT_EQ(p.vram_total_gb, c.vram) << c.body;
  }
}

TEST(StatusRoutes, NoNodeTakesOverTheSeedEntry) {
  ApiNode node;
  // The heartbeat is answered with 200, yet the entry under kSeedPeerId keeps is_seed and its
  // loopback endpoint instead of taking the caller's address.
  auto r = node.call("POST", "/api/network/heartbeat", R"({"node_id":"seed-primary-genesis"})", "10.0.0.7");
  EXPECT_EQ(r.status, 200);
  auto seed = node.state->peers->copy().peers.at(node::kSeedPeerId);
  EXPECT_TRUE(seed.is_seed);
  EXPECT_EQ(seed.endpoint, "127.0.0.1:" + std::to_string(seed::kNodePort));
  // Disconnect under the same id reports that nothing was removed, and the seed entry stays in the
  // table.
  r = node.call("POST", "/api/network/disconnect", R"({"node_id":"seed-primary-genesis"})", "10.0.0.7");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.find("removed")->as_bool());
  EXPECT_TRUE(node.state->peers->copy().peers.contains(node::kSeedPeerId));
}

// A heartbeat whose id or key no real node has is answered as any other but
// leaves no record.
TEST(StatusRoutes, HeartbeatsWithOverlongIdsOrKeysAreNotKept) {
  ApiNode node;
  // Each string is one byte over the length limit the registry keeps.
  const std::string long_id(node::kMaxPeerIdBytes + 1, 'n');
  const std::string long_key(node::kMaxPeerKeyBytes + 1, 'a');
  // There are two bodies: one with an overlong id, and one with a normal id but an overlong public
  // key.
  for (const std::string& body : {R"({"node_id":")" + long_id + R"("})",
                                  R"({"node_id":"n1","public_key":")" + long_key + R"("})"}) {
    auto r = node.call("POST", "/api/network/heartbeat", body, "10.0.0.7");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The reply looks like a normal registration, with registered true and the endpoint resolved
    // from the caller.
    EXPECT_TRUE(r.body.find("registered")->as_bool());
    EXPECT_EQ(*r.body.get_string("resolved_endpoint"), "10.0.0.7:" + std::to_string(seed::kNodePort));
    // The online count stays at 1 and the registry still has one entry, the seed's, so nothing was
    // stored.
    EXPECT_EQ(r.body.find("network_nodes_online")->as_uint(), 1u);
    EXPECT_EQ(node.state->peers->copy().peers.size(), 1u);
  }
}

TEST(StatusRoutes, Disconnect) {
  ApiNode node;
  // n1 is registered with 2 GB before the cases run, which share this one node.
  node.call("POST", "/api/network/heartbeat", R"({"node_id":"n1","vram_total_gb":2})", "10.0.0.7");
  struct Case {
    const char* body;
    int status;
    bool removed;
    std::uint64_t online;
  } cases[] = {
      {R"({"node_id":" n1 "})", 200, true, 1},
      {R"({"node_id":"n1"})", 200, false, 1},
      {"not json", 400, false, 0},
      {R"({"node_id":7})", 400, false, 0},
  };
  for (const auto& c : cases) {
    auto r = node.call("POST", "/api/network/disconnect", c.body, "10.0.0.7");
    ASSERT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(*r.body.get_string("error"), "node_id required");
      continue;
    }
    EXPECT_EQ(r.body.find("removed")->as_bool(), c.removed) << c.body;
    EXPECT_EQ(r.body.find("network_nodes_online")->as_uint(), c.online);
    // After n1 is gone, only the seed entry's 1.0 GB remains, in both 200 cases.
    EXPECT_EQ(r.body.find("network_vram_gb")->as_double(), 1.0);
  }
}

TEST(StatusRoutes, BootstrapOnTheSeedAndWithoutOne) {
  for (bool is_seed : {true, false}) {
    // With both seed ports closed, the seed node and the ordinary node each answer from their own
    // table, which holds only the seed entry.
    ApiNode node(is_seed, {tolvex::testing::closed_port(), tolvex::testing::closed_port()});
    auto b = node.call("GET", "/api/network/bootstrap").body;
    EXPECT_TRUE(b.find("success")->as_bool());
    EXPECT_EQ(*b.get_string("network_name"), "tolvex-mainnet-v0.1");
    EXPECT_EQ(*b.get_string("genesis_root_pubkey"), node::kGenesisRootPublicKey);
    // seed_nodes is a fixed list; it does not follow the ports given to the constructor.
    EXPECT_EQ(b.find("seed_nodes")->dump(), R"(["127.0.0.1:40083","127.0.0.1:443"])");
    // The constitution hash is the SHA-256 of a fixed text, computed here with the same helper.
    EXPECT_EQ(*b.get_string("constitution_hash"), common::sha256_hex("TOLVEX_62_CONSTITUTIONAL_RULES_V0.1"));
    EXPECT_EQ(b.find("current_epoch")->as_uint(), 1u);
    EXPECT_EQ(b.find("total_nodes_online")->as_uint(), 1u);
    EXPECT_EQ(b.find("total_network_vram_gb")->as_double(), 1.0);
    ASSERT_EQ(b.find("active_peers")->as_array().size(), 1u);
  }
}

TEST(StatusRoutes, BootstrapFromTheSeed) {
  tolvex::testing::IoRunner fake_io;
  common::PeerNodeRecord far;
  far.node_id = "far-node";
  far.endpoint = "198.51.100.4:4040";
  far.role = "Compute";
  far.vram_total_gb = 4.0f;
  far.last_seen_at = common::utc_now();
  json::Value answer = json::Value::object();
  answer["network_name"] = "tolvex-mainnet-v0.1";
  // The seed's peer list also holds an element that is not a peer record.
  answer["active_peers"] = json::Value(json::Array{json::to_value(far), json::Value("not a peer")});
  const std::string body = answer.dump();
  tolvex::testing::FakeHttpPeer seed(fake_io.io(), [&](std::size_t, const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  ApiNode node(false, {seed.port(), tolvex::testing::closed_port()});
  auto r = node.call("GET", "/api/network/bootstrap");
  EXPECT_EQ(r.status, 200);
  json::Value expected = answer;
  expected["success"] = true;
  // The reply is the seed's answer passed on whole, including the non-peer element, with success
  // set to true.
  EXPECT_EQ(r.body, expected);
  ASSERT_EQ(seed.requests().size(), 1u);
  // The fetch goes out with Connection: close and X-Tolvex-Relayed: 1; the request id is stripped
  // before the request is compared.
  EXPECT_EQ(
      tolvex::testing::without_request_id(seed.requests()[0]),
      "GET /api/network/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Tolvex-Relayed: 1\r\n\r\n");
  auto peers = node.state->peers->copy().peers;
  ASSERT_TRUE(peers.contains("far-node"));
  // The stored far-node record equals the one the seed sent in every field, and the non-peer
  // element does not stop it being taken in.
  EXPECT_EQ(peers.at("far-node"), far);
  // A node that fetched this from its seed gets this node's own table.
  r = node.call("GET", "/api/network/bootstrap", "", "", "X-Tolvex-Relayed: 1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.find("genesis_root_pubkey")) << r.raw;
  EXPECT_EQ(seed.requests().size(), 1u);
}

// A seed whose table is full, every peer at the longest texts the table keeps
// and every byte of them one JSON writes as a six-character escape: its
// bootstrap reply still reaches an ordinary node, which passes it on and takes
// the peers in.
TEST(StatusRoutes, BootstrapThroughAFullSeedTable) {
  // The bytes written as "\u00XX": control bytes without a short escape.
  std::string escaped;
  // This keeps the 27 control bytes from 0 to 0x1f that have none of the five short escapes.
  for (char c = 0; c < 0x20; ++c)
    if (std::string_view("\b\t\n\f\r").find(c) == std::string_view::npos) escaped += c;
  // `n` such bytes, the last three telling peer `i` apart.
  auto text = [&](std::size_t n, std::size_t i) {
    std::string s(n, escaped[0]);
    // Peer i is written in base 27 into the last three bytes. For example, i = 28 puts escaped[1]
    // at n-1, escaped[1] at n-2 and escaped[0] at n-3.
    for (std::size_t k = 1; k <= 3; ++k, i /= escaped.size()) s[n - k] = escaped[i % escaped.size()];
    return s;
  };
  ApiNode seed(true);
  const common::UtcTime seen =
      std::chrono::floor<std::chrono::seconds>(common::utc_now()) + std::chrono::nanoseconds(123456789);
  seed.state->peers->with([&](node::PeerRegistry& p) {
    // The seed's registry is filled to kMaxPeers, each peer at the longest id, key, endpoint and
    // role lengths.
    for (std::size_t i = 0; i < node::kMaxPeers; ++i)
      ASSERT_TRUE(node::register_peer(
          p, {text(node::kMaxPeerIdBytes, i), text(node::kMaxPeerKeyBytes, i), text(node::kMaxPeerEndpointBytes, i),
              text(node::kMaxPeerRoleBytes, i), -1.2345678e-5f, false, seen}));
  });
  const auto from_seed = seed.call("GET", "/api/network/bootstrap");
  ASSERT_EQ(from_seed.status, 200);
  const json::Array& listed = from_seed.body.find("active_peers")->as_array();
  // The extra entry is the seed's own, listed alongside the kMaxPeers registered peers.
  ASSERT_EQ(listed.size(), node::kMaxPeers + 1);

  tolvex::testing::IoRunner fake_io;
  // The fake seed replays the seed node's raw reply byte for byte.
  tolvex::testing::FakeHttpPeer fake_seed(fake_io.io(), [&](std::size_t, const std::string&) { return from_seed.raw; });
  // This checks the reply cap; how fast a full table travels is measured by
  // bench/mesh/bootstrap_flood.sh. The whole-reply time-out is made long enough
  // for a loaded machine.
  ApiNode node(false, {fake_seed.port()}, "127.0.0.1",
               [](node::NetworkConfig& n) { n.seed_limits.bootstrap.reply_timeout = std::chrono::seconds(120); });
  auto r = node.call("GET", "/api/network/bootstrap");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("active_peers")->as_array().size(), listed.size());
  EXPECT_TRUE(r.body == from_seed.body) << "the seed's reply (" << from_seed.raw.size() << " bytes), passed on";
  const auto peers = node.state->peers->copy().peers;
  // The receiving node holds its own seed entry plus every one of the kMaxPeers peers it was sent.
  EXPECT_EQ(peers.size(), node::kMaxPeers + 1);
  std::size_t missing = 0;
  for (const json::Value& element : listed) {
    auto record = json::from_value<common::PeerNodeRecord>(element);
    ASSERT_TRUE(record);
    // The seed's own entry is skipped, because the receiving node keeps its own entry under that
    // id.
    if (record->node_id == node::kSeedPeerId) continue;
    auto it = peers.find(record->node_id);
    // A record counts as missing when it is absent from the table or differs from the sent record
    // in any field.
    missing += it == peers.end() || it->second != *record;
  }
  EXPECT_EQ(missing, 0u);
}

TEST(StatusRoutes, EvolutionFiguresAreTheLiveState) {
  // The clock is fixed before the node is built and then moved 500 s later, so values stamped at
  // start can be told apart from values stamped per request.
  common::set_clock_for_tests([] { return common::from_unix_seconds(1800000000); });
  ApiNode node;
  common::set_clock_for_tests([] { return common::from_unix_seconds(1800000500); });
  // A fresh node reports the defaults made at start, not values stamped per request.
  auto fresh = node.call("GET", "/api/status").body;
  EXPECT_EQ(*fresh.find("evolution_metrics"),
            json::parse(R"({"active_training_topic":"Awaiting live curiosity ingestion","current_epoch":1,)"
                        R"("last_evolution_at":"2027-01-15T08:00:00Z","model_version":"Tolvex-Evolution-v0.1.2",)"
                        R"("total_lora_steps_computed":0,"total_shards_ingested":0})")
                .value());
  EXPECT_EQ(*fresh.find("recent_curiosity_shards"), json::Value::array());

  const evolution::KnowledgeShard shard{"shard-1", "arXiv:1", "Sharded ledgers", "Abstract text", true,
                                        common::from_unix_seconds(1800000600)};
  node.state->evolution->store_shard(shard);
  // Sixteen calls of 16 steps each make 256 steps, after which the epoch reads 2.
  for (int i = 0; i < 16; ++i) node.state->evolution->record_lora_steps(16);
  // An empty function goes back to the real clock before the next request.
  common::set_clock_for_tests({});
  auto after = node.call("GET", "/api/status").body;
  const json::Value& m = *after.find("evolution_metrics");
  EXPECT_EQ(m.find("current_epoch")->as_uint(), 2u);
  EXPECT_EQ(m.find("total_shards_ingested")->as_uint(), 1u);
  EXPECT_EQ(m.find("total_lora_steps_computed")->as_uint(), 256u);
  EXPECT_EQ(*m.get_string("active_training_topic"), "Sharded ledgers");
  // This is the construction time plus 500 s, the clock in force when the steps and shard were
  // recorded.
  EXPECT_EQ(*m.get_string("last_evolution_at"), "2027-01-15T08:08:20Z");
  EXPECT_EQ(*after.find("recent_curiosity_shards"), json::to_value(std::vector{shard}));
}

}  // namespace
}  // namespace tolvex::api
