// The evolution routes in-process, with a loopback HTTPS server standing in
// for the preprint archive and the encyclopedia.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>

#include "common/json_codec.hpp"
#include "evolution/evolution_engine.hpp"
#include "evolution/lora.hpp"
#include "ledger/ledger.hpp"
#include "node/node_state.hpp"
#include "support/api_node.hpp"
#include "support/local_https.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;
using tolvex::testing::Reply;

// A harmless abstract for the stored shard, unlike the mining text the policy refuses later in the
// file.
const std::string kAbstract = "Nodes agree on adapter updates through short proofs bound to their inputs.";

// Points the node's evolution state at `host` (an unreachable one by default),
// keeping the state's data directory.
void point_evolution_at(ApiNode& node, const std::string& host = "127.0.0.1:1") {
  // Both sources get the same host and a five-second timeout. The state is loaded again from the
  // node's data directory, so any metrics or adapter files already there are read in.
  evolution::CuriositySources s;
  s.preprint_host = s.encyclopedia_host = host;
  s.preprint_timeout = s.encyclopedia_timeout = std::chrono::seconds(5);
  node.state->evolution = evolution::load_evolution_state(node.data_dir(), s);
}

// A fresh node state on the same data directory, as after a restart; its
// background tasks go to `idle`, which never runs.
void restart(ApiNode& node, boost::asio::io_context& idle) {
  // Only the network and host probe are carried over from the old state. Everything else is
  // rebuilt from the files on disk.
  node::NodeStateOptions o;
  o.network = node.state->network;
  o.host_probe = node.state->host_probe;
  // The context is made from the state, so it is dropped before the state and rebuilt after it.
  node.ctx.reset();
  node.state.reset();
  // The restarted state is an ordinary node (false). Its executor belongs to a context the caller
  // never runs.
  node.state = *node::node_state_new(node.data_dir(), false, o, idle.get_executor());
  node.ctx = make_server_context(node.state);
}

// Writes straight into the ledger in memory without saving. The account must already exist, or
// `at` throws.
void set_balance(ApiNode& node, const std::string& id, double value) {
  node.state->ledger->with([&](ledger::Ledger& l) { l.state_for_tests().accounts.at(id).balance = value; });
}

// `peer` is the caller address. Training is throttled per address, so each test chooses addresses
// to keep cases apart.
Reply train(ApiNode& node, const std::string& body, const std::string& peer) {
  return node.call("POST", "/api/evolution/train", body, peer);
}

TEST(EvolutionRoutes, StatusListsMetricsAndStoredShards) {
  ApiNode node;
  point_evolution_at(node);
  const evolution::KnowledgeShard shard{"shard-1", "arXiv:1", "Topic", "Content", true,
                                        common::from_unix_seconds(1800000000)};
  node.state->evolution->store_shard(shard);
  // Both methods serve the status, and each must show the live metrics and the stored shard.
  for (const char* method : {"GET", "POST"}) {
    auto r = node.call(method, "/api/evolution/status");
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body.find("success")->as_bool(), true);
    EXPECT_EQ(*r.body.find("metrics"), json::to_value(node.state->evolution->metrics_snapshot()));
    EXPECT_EQ(*r.body.find("recent_knowledge_shards"), json::to_value(std::vector{shard}));
  }
}

TEST(EvolutionRoutes, TrainingRefusesBadRequestsBeforeAnyWork) {
  ApiNode node;
  point_evolution_at(node);
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // An empty body counts as invalid JSON. A missing, blank, numeric or null contributor all give
  // the same message.
  const Case cases[] = {
      {"{not json", 400, "Invalid JSON body"},
      {"", 400, "Invalid JSON body"},
      {"{}", 400, "Contributor account ID is required"},
      {R"({"contributor": "  \t "})", 400, "Contributor account ID is required"},
      {R"({"contributor": 42})", 400, "Contributor account ID is required"},
      {R"({"contributor": null})", 400, "Contributor account ID is required"},
  };
  // Every refusal comes from one address, so the successful call after the loop proves refusals do
  // not use up that address's turn.
  for (const Case& c : cases) {
    auto r = train(node, c.body, "198.51.100.1");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(*r.body.get_string("error"), c.error) << c.body;
  }
  // GET is not the training route (it falls through to the static files).
  EXPECT_FALSE(node.call("GET", "/api/evolution/train").body.find("training_task"));
  // None of them trained or paid.
  EXPECT_EQ(node.state->evolution->metrics_snapshot().total_lora_steps_computed, 0u);
  // No adapter file exists after the refusals.
  EXPECT_FALSE(std::filesystem::exists(node.data_dir() / evolution::kAdapterFile));
  // Nor did they count against the caller's throttle.
  EXPECT_EQ(train(node, R"({"contributor": "after-refusals"})", "198.51.100.1").status, 200);
}

TEST(EvolutionRoutes, TrainingPaysTheTrimmedContributorFromTheRightReserve) {
  ApiNode node;
  point_evolution_at(node);
  struct Case {
    double treasury;
    double central;
    double paid;
    const char* funded_by;
  };
  // The treasury pays whenever it holds at least the 0.25 reward, 0.25 included. At 0.24 the
  // central reserve pays. When central holds only 0.1 the route still answers 200, but pays 0 and
  // names central.
  const Case cases[] = {
      {100.0, 100.0, 0.25, "reserve:ai_treasury"},
      {0.25, 100.0, 0.25, "reserve:ai_treasury"},
      {0.24, 100.0, 0.25, "reserve:central"},
      {0.24, 0.1, 0.0, "reserve:central"},  // the settlement is refused: nothing is paid
  };
  // Gives each case its own contributor id and its own caller address, so the throttle never
  // refuses a later case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.treasury);
    set_balance(node, "reserve:ai_treasury", c.treasury);
    set_balance(node, "reserve:central", c.central);
    const std::string id = "contrib-" + std::to_string(n);
    const std::uint64_t steps_before = node.state->evolution->metrics_snapshot().total_lora_steps_computed;
    // The id is sent with spaces around it; the account is looked up under the trimmed id.
    auto r = train(node, R"({"contributor": "  )" + id + R"(  "})", "198.51.100." + std::to_string(10 + n++));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body.find("contributor_reward_paid")->as_double(), c.paid);
    EXPECT_EQ(*r.body.get_string("funded_by"), c.funded_by);
    const json::Value& metrics = *r.body.find("updated_metrics");
    // Each training adds 16 LoRA steps.
    EXPECT_EQ(metrics.find("total_lora_steps_computed")->as_uint(), steps_before + 16);
    const json::Value& task = *r.body.find("training_task");
    EXPECT_TRUE(std::regex_match(*task.get_string("lora_delta_hash"), std::regex("sha256:[0-9a-f]{28}")));
    // The task's credits_reward is 2.5, while the contributor is paid 0.25 of it.
    EXPECT_EQ(task.find("credits_reward")->as_double(), 2.5);
    auto account = node.state->ledger->with([&](ledger::Ledger& l) { return l.get_account(id); });
    ASSERT_TRUE(account) << "the trimmed id gets an account";
    EXPECT_EQ(account->role, "Contributor");
    // No welcome grant: the balance is the provider's share of a paid reward, else nothing.
    if (c.paid > 0)
      EXPECT_GT(account->balance, 0.0);
    else
      EXPECT_EQ(account->balance, 0.0);
  }
}

TEST(EvolutionRoutes, TrainingIsThrottledPerCallerAddress) {
  ApiNode node;
  point_evolution_at(node);
  // Concurrent requests from one address: exactly one trains, the others get 429.
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::async(std::launch::async, [&node, i] {
      return train(node, R"({"contributor": "racer-)" + std::to_string(i) + R"("})", "203.0.113.7");
    }));
  int trained = 0, limited = 0;
  for (auto& f : replies) {
    Reply r = f.get();
    if (r.status == 200) ++trained;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(*r.body.get_string("error"),
                "Rate limit: LoRA training steps are rate-limited to 1 per 4 seconds per node.");
    }
  }
  EXPECT_EQ(trained, 1);
  EXPECT_EQ(limited, 3);
  // Only the single winner's 16 steps are counted.
  EXPECT_EQ(node.state->evolution->metrics_snapshot().total_lora_steps_computed, 16u);
  // A new contributor id from the same address is still refused; another address is served.
  EXPECT_EQ(train(node, R"({"contributor": "fresh-id"})", "203.0.113.7").status, 429);
  EXPECT_EQ(train(node, R"({"contributor": "racer-0"})", "203.0.113.8").status, 200);
  // Reloading from disk shows 32 steps: 16 from the race and 16 from the second address, both
  // saved.
  EXPECT_EQ(evolution::load_evolution_state(node.data_dir())->metrics_snapshot().total_lora_steps_computed, 32u);
}

TEST(EvolutionRoutes, EpochAndAdapterSurviveARestart) {
  ApiNode node;
  {
    // The metrics file is written before `point_evolution_at` loads it, so training starts from
    // epoch 5 with 1000 steps.
    evolution::EvolutionMetrics m = evolution::default_evolution_metrics();
    m.current_epoch = 5;
    m.total_lora_steps_computed = 1000;
    std::ofstream(node.data_dir() / evolution::kMetricsFile) << evolution::metrics_file_text(m);
  }
  point_evolution_at(node);
  auto first = train(node, R"({"contributor": "epoch-keeper"})", "192.0.2.50");
  ASSERT_EQ(first.status, 200);
  // Training keeps the stored epoch rather than advancing it.
  EXPECT_EQ(first.body.find("training_task")->find("epoch")->as_uint(), 5u);
  const std::string hash = *first.body.find("training_task")->get_string("lora_delta_hash");
  // The model status shows the new adapter at once.
  const json::Value model = *node.call("GET", "/api/model/status").body.find("model_sync");
  EXPECT_EQ(*model.get_string("lora_delta_hash"), hash);
  EXPECT_EQ(model.find("current_epoch")->as_uint(), 5u);

  boost::asio::io_context idle;
  restart(node, idle);
  point_evolution_at(node);
  auto status = node.call("GET", "/api/evolution/status");
  EXPECT_EQ(status.body.find("metrics")->find("current_epoch")->as_uint(), 5u);
  // 1000 stored steps plus the 16 from the first training.
  EXPECT_EQ(status.body.find("metrics")->find("total_lora_steps_computed")->as_uint(), 1016u);
  EXPECT_EQ(node.call("GET", "/api/status").body.find("evolution_metrics")->find("current_epoch")->as_uint(), 5u);
  // The adapter file must hold the first training's epoch, hash and 16 steps.
  auto adapter = json::from_text<evolution::PersistedLoraAdapter>(
      std::string(std::istreambuf_iterator<char>(std::ifstream(node.data_dir() / evolution::kAdapterFile).rdbuf()),
                  {}));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->epoch, 5u);
  EXPECT_EQ(adapter->delta_hash, hash);
  EXPECT_EQ(adapter->steps_applied, 16u);

  // Training after the restart continues the stored adapter.
  auto second = train(node, R"({"contributor": "epoch-keeper"})", "192.0.2.51");
  ASSERT_EQ(second.status, 200);
  // A different hash shows the second training built on the stored adapter.
  EXPECT_NE(*second.body.find("training_task")->get_string("lora_delta_hash"), hash);
}

class EvolutionCuriosityRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serves routes from the fixture's temporary directory. The test is skipped when that server
    // cannot start.
    web_ = std::make_unique<tolvex::testing::LocalHttps>(fixture_.path);
    if (!web_->ok()) GTEST_SKIP() << "python3 fixture server unavailable";
    ::setenv("CURL_CA_BUNDLE", web_->cert().c_str(), 1);  // before the node's threads start
    node_ = std::make_unique<ApiNode>();
    point_evolution_at(*node_, web_->host());
  }
  // The node is destroyed before the certificate variable is removed, so none of its threads still
  // depend on it.
  void TearDown() override {
    node_.reset();
    ::unsetenv("CURL_CA_BUNDLE");
  }
  void serve_feed(const std::string& title, const std::string& summary) {
    json::Value r = json::Value::object();
    // One feed entry whose id ends in "2502.1". The encyclopedia route answers 404, so the feed is
    // the only source with content.
    r["/api/query"]["body"] =
        "<feed><entry><id>http://arxiv.org/abs/2502.1</id><title>" + title + "</title><summary>" + summary +
        "</summary></entry></feed>";
    r["/api/rest_v1/page/random/summary"]["status"] = 404;
    web_->set_routes(r.dump());
  }

  // Declared first, so the directory outlives the server and node destroyed after it.
  tolvex::testing::TempDir fixture_;
  std::unique_ptr<tolvex::testing::LocalHttps> web_;
  std::unique_ptr<ApiNode> node_;
};

TEST_F(EvolutionCuriosityRoute, StoresAShardAndRefusesAMiningText) {
  serve_feed("Adapter consensus", kAbstract);
  auto r = node_->call("POST", "/api/evolution/curiosity");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The source is "arXiv:" plus the last part of the entry's id.
  EXPECT_EQ(*r.body.find("shard")->get_string("source"), "arXiv:2502.1");
  EXPECT_EQ(*r.body.find("shard")->get_string("topic"), "Adapter consensus");
  EXPECT_EQ(r.body.find("metrics")->find("total_shards_ingested")->as_uint(), 1u);
  EXPECT_EQ(*r.body.find("metrics")->get_string("active_training_topic"), "Adapter consensus");

  serve_feed("Spare cycles", "This guide explains how to mine monero with spare cycles on every node.");
  auto refused = node_->call("POST", "/api/evolution/curiosity");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(*refused.body.get_string("error"),
            "Ingested content from arXiv:2502.1 rejected by Constitutional Policy Engine");
  // The refused text is not stored; the first shard remains the only one.
  EXPECT_EQ(node_->state->evolution->shards_snapshot().size(), 1u);

  // Training with a stored shard trains on it rather than fetching.
  auto trained = train(*node_, R"({"contributor": "reader"})", "192.0.2.77");
  ASSERT_EQ(trained.status, 200);
  // The training's topic is the stored shard's title.
  EXPECT_EQ(*trained.body.find("training_task")->get_string("source_topic"), "Adapter consensus");
}

}  // namespace
}  // namespace tolvex::api
