// Administration and device settings routes, with injected peers.
#include <gtest/gtest.h>

#include <future>

#include "api/status_support.hpp"
#include "common/compute_threads.hpp"
#include "common/json_codec.hpp"
#include "llm/pool.hpp"
#include "node/seed_notices.hpp"
#include "server/access.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;

// The steps run in order, each from the state the one before left. A resume is answered "running"
// while the status route reports "idle", whether it follows a drain or a stop.
TEST(AdminRoutes, RunStateFromTheMachineItself) {
  ApiNode node;
  struct Step {
    const char* path;
    const char* reply;
    const char* status_state;
  } steps[] = {{"/api/drain", "draining", "draining"},
               {"/api/resume", "running", "idle"},
               {"/api/stop", "stopped", "stopped"},
               {"/api/resume", "running", "idle"}};
  for (const auto& s : steps) {
    auto r = node.call("POST", s.path);
    ASSERT_EQ(r.status, 200) << s.path;
    EXPECT_EQ(r.body.dump(), json::Value(json::Object{{"status", json::Value(s.reply)}}).dump());
    EXPECT_EQ(*node.call("GET", "/api/status").body.get_string("state"), s.status_state) << s.path;
  }
}

// Each foreign caller is refused with 403 and its own error text on every changing route. A
// well-formed threads body is sent each time, so the refusal must not depend on the body.
// Afterwards the scheduler is still idle and the thread allocation still 7, so no refused call
// changed anything.
TEST(AdminRoutes, RefusedFromElsewhere) {
  ApiNode node;
  for (const auto& c : tolvex::testing::kForeignCallers) {
    for (const char* path : {"/api/drain", "/api/stop", "/api/uninstall", "/api/node/remove",
                             "/api/settings/cpu-threads", "/api/settings/mobile-policy"}) {
      auto r = node.call("POST", path, R"({"threads":1})", c.peer, c.headers);
      EXPECT_EQ(r.status, 403) << path << " " << c.peer;
      EXPECT_EQ(*r.body.get_string("error"), c.error) << path;
    }
  }
  EXPECT_EQ(node.state->scheduler->run_state(), scheduler::kIdle);
  EXPECT_EQ(node.state->allocated_threads(), 7u);
  // Reading the settings stays open.
  EXPECT_EQ(node.call("GET", "/api/settings/cpu-threads", "", "10.0.0.5").status, 200);
  EXPECT_EQ(node.call("GET", "/api/settings/mobile-policy", "", "10.0.0.5").status, 200);
}

// The cases run in order, each starting from the allocation the one before left. 0 is raised to 1
// and 999 is cut to the 8-thread maximum. The string "4" leaves 8 as it was, and 4 sets 4.
// Negative, fractional, non-JSON and empty bodies leave 4 unchanged but are still answered 200
// with success true.
TEST(AdminRoutes, CpuThreads) {
  ApiNode node;  // 8 threads
  struct Case {
    const char* body;
    std::uint64_t allocated;
  } cases[] = {{R"({"threads":0})", 1},  {R"({"threads":999})", 8}, {R"({"threads":"4"})", 8},
               {R"({"threads":4})", 4},  {R"({"threads":-2})", 4},  {R"({"threads":2.5})", 4},
               {"not json", 4},          {R"({})", 4}};
  for (const auto& c : cases) {
    auto r = node.call("POST", "/api/settings/cpu-threads", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body.find("allocated_threads")->as_uint(), c.allocated) << c.body;
    EXPECT_EQ(r.body.find("max_threads")->as_uint(), 8u);
    EXPECT_EQ(r.body.find("physical_cores")->as_uint(), 4u);
    EXPECT_TRUE(r.body.find("success")->as_bool());
  }
  // The last accepted value is served by GET and also written to cpu_threads.json in the node's
  // data directory.
  EXPECT_EQ(node.call("GET", "/api/settings/cpu-threads").body.find("allocated_threads")->as_uint(), 4u);
  EXPECT_EQ(*json::parse(tolvex::testing::slurp(node.data_dir() / "cpu_threads.json")),
            json::Value(json::Object{{"allocated_threads", json::Value(4)}}));
}

// Each accepted thread count, including a lowered one, must show up at once in the inference
// pool's compute thread count.
TEST(AdminRoutes, CpuThreadsSizeTheInferencePool) {
  ApiNode node;  // 8 threads
  for (std::uint64_t threads : {3u, 2u, 5u}) {
    auto r = node.call("POST", "/api/settings/cpu-threads", R"({"threads":)" + std::to_string(threads) + "}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(llm::compute_threads(), static_cast<int>(threads));
  }
  // The compute thread count is set through a free function rather than through the node, so it is
  // reset here; otherwise the last value, 5, could carry into later tests.
  common::set_compute_threads(0);
}

// A payload holding only form_factor is rejected with 400 and success false. The full payload is
// accepted even though it carries the unknown field "x".
TEST(AdminRoutes, MobilePolicy) {
  ApiNode node;
  auto r = node.call("POST", "/api/settings/mobile-policy", R"({"form_factor":"Laptop"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.get_string("error")->starts_with("Invalid mobile policy payload: ")) << r.body.dump();
  EXPECT_FALSE(r.body.find("success")->as_bool());

  const std::string full =
      R"({"form_factor":"Laptop","network_policy":"AnyNetwork","power_policy":"AllowBattery",)"
      R"("monthly_cellular_cap_mb":512,"min_battery_floor_pct":30,"max_thermal_limit_c":70.5,)"
      R"("allocated_cores":2,"x":1})";
  r = node.call("POST", "/api/settings/mobile-policy", full);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The stored policy must match both the parsed fields and the policy echoed in the reply, and it
  // must also be saved to mobile_policy.json.
  auto stored = node.state->mobile_policy->copy();
  EXPECT_EQ(stored.form_factor, common::FormFactor::Laptop);
  EXPECT_EQ(stored.allocated_cores, 2u);
  EXPECT_EQ(*r.body.find("policy"), json::to_value(stored));
  EXPECT_TRUE(std::filesystem::exists(node.data_dir() / "mobile_policy.json"));
  // A PUT with no body is answered like a GET, with the stored policy.
  for (const char* method : {"GET", "PUT"}) {
    auto g = node.call(method, "/api/settings/mobile-policy");
    EXPECT_EQ(g.status, 200) << method;
    EXPECT_EQ(*g.body.find("policy"), json::to_value(stored)) << method;
  }
}

// Both uninstall paths are checked, each on a fresh node. The node's seed list puts a closed port
// before the fake seed, so the disconnect notice has to get past an unreachable seed. The exit
// hook is replaced so that uninstalling fulfils a promise instead of ending the process. The reply
// comes back and the scheduler is stopped before the hook runs, and the test waits up to 10 s for
// it.
TEST(AdminRoutes, UninstallRepliesThenTellsTheSeedAndEnds) {
  tolvex::testing::IoRunner fake_io;
  tolvex::testing::FakeHttpPeer seed(fake_io.io(), [](std::size_t, const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  for (const char* path : {"/api/uninstall", "/api/node/remove"}) {
    ApiNode node(false, {tolvex::testing::closed_port(), seed.port()});
    std::promise<void> ended;
    set_uninstall_exit_for_tests([&] { ended.set_value(); });
    auto r = node.call("POST", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.body.get_string("status"), "uninstalled");
    EXPECT_EQ(*r.body.get_string("message"), "Node successfully uninstalled from this computer");
    EXPECT_EQ(node.state->scheduler->run_state(), scheduler::kStopped);
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    set_uninstall_exit_for_tests({});
    EXPECT_EQ(tolvex::testing::without_request_id(seed.requests().back()),
              seed::disconnect_request("127.0.0.1", seed::disconnect_body(node.state->node_id)));
  }
  // The fake seed is shared by both loop turns, so exactly two requests means one disconnect
  // notice per path.
  EXPECT_EQ(seed.requests().size(), 2u);
}

}  // namespace
}  // namespace tolvex::api
