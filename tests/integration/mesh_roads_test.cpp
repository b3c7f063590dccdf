// The mesh between real node processes, each at its own address: a seed, two
// contributors and a requester. The poll road (a job sent to the seed is
// taken by a polling contributor), the forward road (an ordinary node without
// candidates hands the job to the seed), the push road (an ordinary node that
// knows contributors pushes the job to one), draining, and a rogue
// contributor speaking raw HTTP to the seed.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "integration/mesh_net.hpp"
#include "scheduler/canary.hpp"

namespace tolvex::integration {
namespace {

using namespace mesh_net;

constexpr int kSeed = 1, kC1 = 2, kC2 = 3, kRequester = 4;
constexpr char kMathJob[] = R"({"prompt":"What is 6 * 7?"})";

// The history entries of `type` on a node.
std::vector<json::Value> entries(MeshNet& net, int host, const std::string& type) {
  std::vector<json::Value> out;
  const json::Value history = net.history(host);
  if (!history.is_array()) {
    ADD_FAILURE() << "no job history from node " << host << ": " << history.dump();
    return out;
  }
  for (const auto& e : history.as_array())
    if (const std::string* t = e.get_string("type"); t && *t == type) out.push_back(e);
  return out;
}

TEST(MeshRoads, PollForwardAndPushRoads) {
  if (!seed_pair::inside()) {
    seed_pair::run_self_inside("MeshRoads.PollForwardAndPushRoads", kSeedAddress);
    return;
  }
  MeshNet net;
  ASSERT_TRUE(net.ready());
  net.start(kSeed, true);
  net.start(kC1);
  net.start(kC2);
  net.start(kRequester);

  // Poll and forward roads: the requester knows no contributor, so the seed
  // gets the job, queues it, and a polling contributor runs it.
  auto answer = net.call(kRequester, "POST", "/api/compute/execute", kMathJob);
  ASSERT_EQ(answer.status, 200) << answer.raw;
  ASSERT_EQ(answer.body.get_bool("success"), true) << answer.raw;
  const std::string output = *answer.body.get_string("output");
  EXPECT_NE(output.find("= 42"), std::string::npos) << output;
  EXPECT_NE(output.find("[Mesh Verification: Job "), std::string::npos) << "the seed's answer, unchanged";

  auto settled = net.audit(kSeed, "JOB_VERIFIED_AND_SETTLED");
  ASSERT_EQ(settled.size(), 1u);
  const std::string seed_job = *settled[0].find("details")->get_string("job_id");
  ASSERT_EQ(entries(net, kSeed, "AI Inference (Confidential User Query)").size(), 1u) << net.history(kSeed).dump();
  auto requester_entries = entries(net, kRequester, "AI Inference (Confidential User Query)");
  ASSERT_EQ(requester_entries.size(), 1u);
  EXPECT_EQ(requester_entries[0].find("reward")->as_double(), 0.0) << "the seed settled it";
  EXPECT_TRUE(net.audit(kRequester, "JOB_VERIFIED_AND_SETTLED").empty());
  int workers = 0;
  for (int c : {kC1, kC2})
    for (const auto& e : entries(net, c, "P2P Grid Inference (Confidential Query)")) {
      ++workers;
      EXPECT_EQ(*e.get_string("id"), seed_job);
      EXPECT_EQ(*e.get_string("status"), "COMPLETED");
      EXPECT_GT(e.find("reward")->as_double(), 0.0);
    }
  EXPECT_EQ(workers, 1) << "one contributor ran the job";
  // The contributors sync after the job: their ledgers are the seed's.
  for (int c : {kC1, kC2, kRequester})
    EXPECT_TRUE(seed_pair::eventually([&] { return net.ledger(c) == net.ledger(kSeed); })) << "node " << c;

  // Drained nodes poll no more, but still answer a push: a job sent to the
  // seed is taken by nobody and pushed to one of them at the push tick.
  constexpr char kPolled[] = "P2P Grid Inference (Confidential Query)";
  constexpr char kPushed[] = "P2P Grid Inference (Confidential User Query)";
  auto count = [&](const char* type) {
    return entries(net, kC1, type).size() + entries(net, kC2, type).size() + entries(net, kRequester, type).size();
  };
  for (int n : {kC1, kC2, kRequester}) ASSERT_EQ(net.call_local(n, "POST", "/api/drain", "").status, 200);
  // A poll that left a node just before its drain may still reach the seed
  // and take the next job: let such polls be answered first (a loopback
  // round trip takes milliseconds, the nodes poll every 100 ms).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto drained = net.call(kSeed, "POST", "/api/compute/execute", kMathJob);
  ASSERT_EQ(drained.body.get_bool("success"), true) << drained.raw;
  EXPECT_EQ(count(kPolled), 1u);
  EXPECT_EQ(count(kPushed), 1u);
  // Resumed, they poll again.
  for (int n : {kC1, kC2, kRequester}) ASSERT_EQ(net.call_local(n, "POST", "/api/resume", "").status, 200);
  auto resumed = net.call(kSeed, "POST", "/api/compute/execute", kMathJob);
  ASSERT_EQ(resumed.body.get_bool("success"), true) << resumed.raw;
  EXPECT_EQ(count(kPolled), 2u);

  // Push road: the requester learns the contributors from the seed and, with
  // nobody polling it, pushes the job to one of them and settles it itself,
  // relaying the settlement to the seed from its own address.
  ASSERT_FALSE(net.get(kRequester, "/api/network/bootstrap").is_null());
  const auto seed_settlements = net.ledger(kSeed).find("transactions")->as_array().size();
  auto pushed = net.call(kRequester, "POST", "/api/compute/execute", kMathJob);
  ASSERT_EQ(pushed.body.get_bool("success"), true) << pushed.raw;
  EXPECT_NE(pushed.body.get_string("output")->find("= 42"), std::string::npos);
  auto local = entries(net, kRequester, "AI Inference (Confidential User Query)");
  ASSERT_EQ(local.size(), 2u);
  EXPECT_GT(local[0].find("reward")->as_double(), 0.0) << "settled here this time";
  EXPECT_EQ(net.audit(kRequester, "JOB_VERIFIED_AND_SETTLED").size(), 1u);
  EXPECT_EQ(count(kPushed), 2u);
  EXPECT_GT(net.ledger(kSeed).find("transactions")->as_array().size(), seed_settlements)
      << "the seed took the relayed settlement";
  EXPECT_EQ(net.ledger(kRequester), net.ledger(kSeed));
}

// A contributor scripted with raw HTTP against a real seed: every bad submit
// is refused or punished, and credits move only for an honest result, once.
class RogueContributor {
 public:
  explicit RogueContributor(MeshNet& net) : net_(net) {}
  // Polls the seed until it hands out a job (or gives up after 10 s).
  std::optional<json::Value> take_job(const std::string& node_id) {
    std::optional<json::Value> job;
    seed_pair::eventually(
        [&] {
          auto r = net_.get(kSeed, "/api/p2p/jobs/poll?node_id=" + node_id + "&public_key=00&vram_total_gb=1.0");
          if (const json::Value* j = r.find("job")) job = *j;
          return job.has_value();
        },
        std::chrono::seconds(10));
    return job;
  }
  testing::Reply submit(json::Value body) { return net_.call(kSeed, "POST", "/api/p2p/jobs/submit", body.dump()); }
  // A submit whose proof holds for `tokens` (at least 16), however many that is.
  static json::Value honest(const json::Value& job, const std::string& node_id, const std::string& output,
                            std::uint64_t tokens = 16) {
    json::Value b = json::Value::object();
    b["job_id"] = *job.get_string("job_id");
    b["output"] = output;
    b["compute_tokens"] = tokens;
    b["canary_output_hash"] = scheduler::build_compute_challenge(*job.get_string("job_id"), job.find("input_seed")->as_uint(),
                                                                 *job.get_string("prompt"), output, tokens);
    b["node_id"] = node_id;
    b["contributor_account"] = "user:rogue";
    return b;
  }

 private:
  MeshNet& net_;
};

double balance(const json::Value& ledger, const std::string& account) {
  const json::Value* accounts = ledger.find("accounts");
  if (!accounts) return -1;
  const json::Value* a = accounts->find(account);
  return a ? a->find("balance")->as_double() : -1;
}

TEST(MeshRoads, RogueContributorAgainstTheSeed) {
  if (!seed_pair::inside()) {
    seed_pair::run_self_inside("MeshRoads.RogueContributorAgainstTheSeed", kSeedAddress);
    return;
  }
  // 4 ms ticks: a job a worker took and never answers is given up after
  // 2,500 ticks (10 s); an untaken one after 201.
  MeshNet net(std::map<std::string, std::string>{{"TOLVEX_DISPATCH_TICK_MS", "4"}});
  ASSERT_TRUE(net.ready());
  net.start(kSeed, true);
  RogueContributor rogue(net);
  auto send_job = [&](std::string body) {
    return std::async(std::launch::async, [&net, body] { return net.call(kSeed, "POST", "/api/compute/execute", body); });
  };

  // 1. Another node's job, then a wrong proof: 403 and nothing filed, then
  // the fraud path -- penalised, audited, not paid.
  const json::Value ledger_before = net.ledger(kSeed);
  auto fraud = send_job(kMathJob);
  auto job = rogue.take_job("node-rogue");
  ASSERT_TRUE(job);
  auto stolen = rogue.submit(RogueContributor::honest(*job, "node-thief", "42"));
  EXPECT_EQ(stolen.status, 403);
  EXPECT_EQ(stolen.error(), "Job is not assigned to this node");
  json::Value forged = RogueContributor::honest(*job, "node-rogue", "42");
  forged["canary_output_hash"] = std::string(64, '0');
  EXPECT_EQ(rogue.submit(forged).status, 200);
  auto fraud_answer = fraud.get();
  EXPECT_NE(fraud_answer.error().find("Abuse Control Flag: Fraudulent compute detected"), std::string::npos)
      << fraud_answer.raw;
  EXPECT_EQ(net.audit(kSeed, "ABUSE_CONTROL_CANARY_FRAUD_DETECTED").size(), 1u);
  EXPECT_EQ(net.ledger(kSeed), ledger_before) << "no credits moved";

  // 2. Bad images and an over-budget reward, then the same job twice: images
  // not written, the reward capped at the budget, paid once.
  auto paid = send_job(R"({"prompt":"What is 6 * 7?","budget":1.5})");
  job = rogue.take_job("node-rogue");
  ASSERT_TRUE(job);
  json::Value good = RogueContributor::honest(*job, "node-rogue", "42");
  good["energy_credits"] = 1000.0;
  const std::string png = "not really a png";
  const std::string real_name = "tolvex-" + common::sha256_hex(png).substr(0, 16) + ".png";
  json::Value images = json::Value::array();
  for (const std::string& name : {std::string("../../escape.png"), std::string("tolvex-0000000000000000.png"),
                                  std::string("evil.svg")}) {
    json::Value image = json::Value::object();
    image["file_name"] = name;
    image["hex_data"] = common::hex_encode(png);
    images.push_back(std::move(image));
  }
  good["generated_images"] = images;
  EXPECT_EQ(rogue.submit(good).status, 200);
  EXPECT_EQ(rogue.submit(good).status, 403) << "a job is answered once";
  auto paid_answer = paid.get();
  ASSERT_EQ(paid_answer.body.get_bool("success"), true) << paid_answer.raw;
  EXPECT_NE(paid_answer.body.get_string("output")->find("Energy Pricing: 1.50 CR"), std::string::npos)
      << *paid_answer.body.get_string("output");
  EXPECT_EQ(net.audit(kSeed, "JOB_VERIFIED_AND_SETTLED").size(), 1u);
  EXPECT_DOUBLE_EQ(balance(net.ledger(kSeed), "user:rogue"), 0.79 * 1.5) << "79% of the capped 1.50";
  const auto images_dir = net.data_dir(kSeed) / "models" / "generated_images";
  EXPECT_FALSE(std::filesystem::exists(images_dir / "tolvex-0000000000000000.png"));
  EXPECT_FALSE(std::filesystem::exists(images_dir / "evil.svg"));
  EXPECT_FALSE(std::filesystem::exists(net.data_dir(kSeed) / "escape.png"));
  EXPECT_FALSE(std::filesystem::exists(images_dir / real_name)) << "never sent under its own name";

  // 2b. A forged token count without a price: the price the seed works out
  // from it is capped at the budget just the same.
  const double rogue_before = balance(net.ledger(kSeed), "user:rogue");
  auto counted = send_job(R"({"prompt":"What is 6 * 7?","budget":1.5})");
  job = rogue.take_job("node-rogue");
  ASSERT_TRUE(job);
  EXPECT_EQ(rogue.submit(RogueContributor::honest(*job, "node-rogue", "42", 1'000'000'000)).status, 200);
  auto counted_answer = counted.get();
  ASSERT_EQ(counted_answer.body.get_bool("success"), true) << counted_answer.raw;
  EXPECT_NE(counted_answer.body.get_string("output")->find("Energy Pricing: 1.50 CR"), std::string::npos)
      << *counted_answer.body.get_string("output");
  EXPECT_DOUBLE_EQ(balance(net.ledger(kSeed), "user:rogue") - rogue_before, 0.79 * 1.5);
  auto settlements = net.audit(kSeed, "JOB_VERIFIED_AND_SETTLED");
  ASSERT_EQ(settlements.size(), 2u);
  EXPECT_EQ(*settlements[1].find("details")->get_number("credits"), 1.5);

  // 3. A contributor that takes a job and dies: after the seed's limit the
  // requester gets the no-contributor text, the queue is empty and nothing is paid.
  const json::Value ledger_mid = net.ledger(kSeed);
  auto abandoned = send_job(kMathJob);
  ASSERT_TRUE(rogue.take_job("node-dead"));
  auto abandoned_answer = abandoned.get();
  EXPECT_EQ(abandoned_answer.error().substr(0, 17), "[TOLVEX P2P Mesh]") << abandoned_answer.raw;
  EXPECT_EQ(net.get(kSeed, "/api/p2p/jobs/poll?node_id=node-late").dump(), R"({"has_job":false,"success":true})");
  EXPECT_EQ(net.ledger(kSeed), ledger_mid);
}

// The job directories under a node's data directory.
std::vector<std::string> scratch_dirs(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir, ec))
    if (e.path().filename().string().starts_with("scratch_job-")) out.push_back(e.path().filename().string());
  return out;
}

// A contributor killed while it runs a job leaves the job's scratch directory
// behind; its next start removes it. The job is held mid-run by a model file
// with no tokenizer beside it, whose download (a stand-in curl) hangs until
// the test ends it; every other download fails at once.
TEST(MeshRoads, AContributorKilledMidJobFindsItsScratchGoneAtItsNextStart) {
  if (!seed_pair::inside()) {
    seed_pair::run_self_inside("MeshRoads.AContributorKilledMidJobFindsItsScratchGoneAtItsNextStart", kSeedAddress);
    return;
  }
  MeshNet net;
  ASSERT_TRUE(net.ready());
  net.start(kSeed, true);
  const auto models = net.data_dir(kC1) / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "held.gguf").close();
  std::filesystem::resize_file(models / "held.gguf", 50'000'001);  // sparse; big enough to count as a model
  testing::TempDir bin;
  const auto held_pid = bin.path / "held.pid";
  testing::put(bin.path, "curl",
               "#!/bin/sh\ncase \"$*\" in *tokenizer.json*) echo $$ > " + held_pid.string() +
                   "; exec sleep 300 ;; esac\nexit 22\n");
  std::filesystem::permissions(bin.path / "curl", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> slow_download{{"PATH", bin.path.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}};
  net.start(kC1, false, slow_download);

  // The job goes to the seed, which queues it for the contributor; the
  // request is not waited for (the seed gives the job up long after).
  raw_exchange(address_of(kSeed), kNodePort,
               request_text("POST", "/api/compute/execute", R"({"prompt":"Tell me about rivers"})"),
               std::chrono::milliseconds(100));
  ASSERT_TRUE(seed_pair::eventually([&] { return !scratch_dirs(net.data_dir(kC1)).empty(); }))
      << "the contributor never started the job";
  // Killed only once the job is held in its download: killed any earlier (a
  // slow build leaves time between the two), no download ever starts.
  ASSERT_TRUE(seed_pair::eventually([&] { return !testing::slurp(held_pid).empty(); }))
      << "the contributor never reached the job's download";
  const auto left = scratch_dirs(net.data_dir(kC1));
  net.kill(kC1);
  EXPECT_EQ(scratch_dirs(net.data_dir(kC1)), left) << "killed, it cleaned up nothing";
  // The hanging download outlived the node; end it (it may still hold the node's port).
  const pid_t held = std::stoi(testing::slurp(held_pid));
  ASSERT_GT(held, 1);
  ::kill(held, SIGKILL);
  seed_pair::eventually([&] { return ::kill(held, 0) != 0; });

  net.start(kC1, false, slow_download);
  EXPECT_TRUE(scratch_dirs(net.data_dir(kC1)).empty());
}

}  // namespace
}  // namespace tolvex::integration
