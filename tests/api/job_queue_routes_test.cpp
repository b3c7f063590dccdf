// The job queue routes, in-process: hand-out, registration of pollers, the
// submit's checks, and many pollers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/time.hpp"
#include "engine/image_path.hpp"
#include "engine/image_store.hpp"
#include "mesh/job_queue.hpp"
#include "node/peer_registry.hpp"
#include "support/api_node.hpp"

namespace tolvex::api {
namespace {

using tolvex::testing::ApiNode;

// Runs as a seed node (the constructor passes true) and puts mesh job records straight into the
// node's pending queue, then drives the poll and submit routes through call and post as a caller
// would.
class JobQueueRoutes : public ::testing::Test, public ApiNode {
 protected:
  JobQueueRoutes() : ApiNode(/*is_seed=*/true) {}
  // Each queued record carries input seed 7, one user message and no assignee, and goes to the
  // back of the queue under the queue's lock. An origin is set only when given; the many-pollers
  // test uses it to check that an originator is not handed its own job.
  void queue(const std::string& id, std::optional<std::string> origin = std::nullopt) {
    mesh::MeshJobRecord r;
    r.job_id = id;
    r.input_seed = 7;
    r.prompt = "What is 6*7?";
    r.budget_credits = 2.0;
    r.messages = {{"user", "hi"}};
    r.created_at = common::utc_now();
    r.origin_node_id = std::move(origin);
    state->pending_mesh_jobs->with([&](mesh::JobQueue& q) { q.push_back(r); });
  }
  // The fixed public_key "ab" and vram_total_gb 2.5 are the values the first test reads back off
  // the registered peer. peer is the caller's address, empty by default.
  tolvex::testing::Reply poll(const std::string& node_id, const std::string& peer = "") {
    return call("GET", "/api/p2p/jobs/poll?node_id=" + node_id + "&public_key=ab&vram_total_gb=2.5", "", peer);
  }
  // The JSON is built by joining strings, so ids containing quotes would break it. extra goes
  // right after compute_tokens and must bring its own leading comma, as the picture field does.
  std::string submit_body(const std::string& job_id, const std::string& node_id, std::string extra = "") {
    return R"({"job_id":")" + job_id + R"(","output":"42","canary_output_hash":"abc","node_id":")" + node_id +
           R"(","compute_tokens":20)" + extra + "}";
  }
  // A picture a worker hands in with its result: its bytes, its digest name
  // and the submit's field that carries it.
  struct HandedPicture {
    std::string bytes, name, field;
  };
  static HandedPicture handed_picture() {
    HandedPicture p{"png-bytes", "", ""};
    // The name is "tolvex-", then the first 16 hex digits of the SHA-256 of the bytes, then
    // ".png", so the name follows from the content. The field sends the same bytes hex-encoded.
    p.name = "tolvex-" + common::sha256_hex(p.bytes).substr(0, 16) + ".png";
    p.field = R"(,"generated_images":[{"file_name":")" + p.name + R"(","hex_data":")" + common::hex_encode(p.bytes) +
              R"("}])";
    return p;
  }
  std::size_t results() {
    return state->mesh_job_results->with([](mesh::JobResults& r) { return r.size(); });
  }
};

TEST_F(JobQueueRoutes, PollHandsOutTheJobAndRegistersThePoller) {
  auto empty = poll("node-w1", "10.0.0.9");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.dump(), R"({"has_job":false,"success":true})");
  // at throws if the poll did not register node-w1, so this line also checks that the empty poll
  // registered it.
  auto peer = state->peers->with([](node::PeerRegistry& p) { return p.peers.at("node-w1"); });
  EXPECT_EQ(peer.endpoint, "10.0.0.9:" + std::to_string(seed::kNodePort));
  EXPECT_EQ(peer.role, "Compute");
  EXPECT_EQ(peer.public_key, "ab");
  EXPECT_EQ(peer.vram_total_gb, 2.5f);

  queue("job-1");
  auto got = poll("node-w1");
  ASSERT_TRUE(got.body.find("job"));
  const json::Value& job = *got.body.find("job");
  EXPECT_EQ(*job.get_string("job_id"), "job-1");
  EXPECT_EQ(*job.get_string("assigned_to"), "node-w1");
  EXPECT_EQ(job.find("input_seed")->as_uint(), 7u);
  EXPECT_EQ(job.find("messages")->dump(), R"([{"role":"user","text":"hi"}])");
  EXPECT_TRUE(job.find("origin_node_id")->is_null());
  // The job stays in the queue with its assignee set, so a second poller gets has_job false.
  EXPECT_EQ(poll("node-w2").body.find("has_job")->as_bool(), false);  // handed out once
}

// Neither an empty id nor the node's own id adds a peer.
TEST_F(JobQueueRoutes, PollsThatRegisterNobody) {
  poll("");
  poll(state->node_id);
  auto count = state->peers->with([](node::PeerRegistry& p) { return p.peers.size(); });
  EXPECT_EQ(count, 1u);  // only the built-in seed entry
  // A poller cannot replace the built-in seed entry.
  poll(node::kSeedPeerId, "10.0.0.66");
  auto seed = state->peers->with([](node::PeerRegistry& p) { return p.peers.at(node::kSeedPeerId); });
  EXPECT_TRUE(seed.is_seed);
  EXPECT_NE(seed.endpoint, "10.0.0.66:" + std::to_string(seed::kNodePort));

  // An id or key no real node has is not kept; the poll is answered as any
  // other (here with the job queued for it, handed out under that id).
  const std::string long_id(node::kMaxPeerIdBytes + 1, 'n');
  // One byte over kMaxPeerIdBytes is too long to keep. The reply is still the ordinary empty
  // answer, not an error.
  EXPECT_EQ(poll(long_id, "10.0.0.9").body.dump(), R"({"has_job":false,"success":true})");
  auto long_key = call("GET", "/api/p2p/jobs/poll?node_id=node-k&public_key=" + std::string(3000, 'a'), "", "10.0.0.9");
  EXPECT_EQ(long_key.body.dump(), R"({"has_job":false,"success":true})");
  queue("job-long");
  // The job is handed out under the long id, yet the registry still holds only the seed entry.
  auto handed = poll(long_id, "10.0.0.9");
  ASSERT_TRUE(handed.body.find("job")) << handed.raw;
  EXPECT_EQ(*handed.body.find("job")->get_string("assigned_to"), long_id);
  EXPECT_EQ(state->peers->with([](node::PeerRegistry& p) { return p.peers.size(); }), 1u);
}

TEST_F(JobQueueRoutes, SubmitOnlyFromTheAssignedNode) {
  queue("job-1");
  ASSERT_TRUE(poll("node-w1").body.find("job"));
  const HandedPicture picture = handed_picture();
  const std::string& name = picture.name;
  const std::string& images = picture.field;
  const auto image_path = engine::generated_images_dir(*state->engine) / name;

  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // Wrong node, missing node id and unknown job give 403. A missing canary_output_hash and a body
  // that is not JSON give 400.
  const Case refused[] = {
      {"another node", submit_body("job-1", "node-w2", images), 403},
      {"no node id (p2p-worker)", R"({"job_id":"job-1","output":"42","canary_output_hash":"abc"})", 403},
      {"a job never queued", submit_body("job-9", "node-w1", images), 403},
      {"no proof", R"({"job_id":"job-1","output":"42","node_id":"node-w1"})", 400},
      {"not JSON", "{", 400},
  };
  for (const Case& c : refused) {
    auto r = post("/api/p2p/jobs/submit", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body.find("success")->as_bool(), false) << c.what;
  }
  EXPECT_EQ(*post("/api/p2p/jobs/submit", submit_body("job-1", "node-w2")).body.get_string("error"),
            "Job is not assigned to this node");
  // Checked after every refusal, so none of them wrote the picture or filed a result.
  EXPECT_FALSE(std::filesystem::exists(image_path));
  EXPECT_EQ(results(), 0u);

  // Spaces around both ids are trimmed: the reply names "job-1", and the picture and the result
  // are filed.
  auto accepted = post("/api/p2p/jobs/submit", submit_body(" job-1 ", " node-w1 ", images));
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(*accepted.body.get_string("job_id"), "job-1");
  EXPECT_TRUE(std::filesystem::exists(image_path));
  auto filed = state->mesh_job_results->with([](mesh::JobResults& r) { return r.at("job-1"); });
  EXPECT_EQ(filed.output, "42");
  EXPECT_EQ(filed.compute_tokens, 20u);
  // An accepted job leaves the queue, which is why submitting it again is a 403.
  EXPECT_EQ(state->pending_mesh_jobs->with([](mesh::JobQueue& q) { return q.size(); }), 0u);
  // The same job again: no longer queued, refused.
  EXPECT_EQ(post("/api/p2p/jobs/submit", submit_body("job-1", "node-w1")).status, 403);
}

TEST_F(JobQueueRoutes, SubmittedPicturesCountAgainstTheImageBudget) {
  const auto dir = engine::generated_images_dir(*state->engine);
  // The store is given 16 as its size bound. The older file is 29 bytes and the handed picture 9
  // ("png-bytes"). After the submit, the older file is gone and the store counts only the 9 bytes.
  state->engine->images = std::make_shared<engine::ImageStore>(dir, 16);
  const std::string older = "tolvex-00000000000000aa.png";
  tolvex::testing::put(dir, older, "an older picture of this node");
  queue("job-1");
  ASSERT_TRUE(poll("node-w1").body.find("job"));
  const HandedPicture picture = handed_picture();
  ASSERT_EQ(post("/api/p2p/jobs/submit", submit_body("job-1", "node-w1", picture.field)).status, 200);
  EXPECT_TRUE(std::filesystem::exists(dir / picture.name));
  EXPECT_FALSE(std::filesystem::exists(dir / older));
  EXPECT_EQ(state->engine->images->total_bytes(), picture.bytes.size());
}

TEST_F(JobQueueRoutes, FiftyPollersTwoHundredJobsEachHandedOutOnce) {
  constexpr int kJobs = 200, kPollers = 50;
  // Every third job, 67 of the 200, names node-p0 as its origin.
  for (int i = 0; i < kJobs; ++i)
    queue("job-" + std::to_string(i), i % 3 == 0 ? std::optional<std::string>("node-p0") : std::nullopt);
  std::mutex m;
  std::map<std::string, std::vector<std::string>> handed;  // job id -> pollers
  std::atomic<int> empty_polls{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p)
    pollers.emplace_back([&, p] {
      const std::string id = "node-p" + std::to_string(p);
      // misses never resets, so each thread stops after its third empty reply in total, not three
      // in a row.
      for (int misses = 0; misses < 3;) {
        auto r = poll(id);
        const json::Value* job = r.body.find("job");
        if (!job) {
          ++misses;
          ++empty_polls;
          continue;
        }
        // The map is shared by all 50 threads, so each insert happens under the mutex.
        std::lock_guard g(m);
        handed[*job->get_string("job_id")].push_back(*job->get_string("assigned_to"));
      }
    });
  for (auto& t : pollers) t.join();
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [job, takers] : handed) EXPECT_EQ(takers.size(), 1u) << job;
  // Handed-out jobs stay queued: all 200 are still there, each with an assignee equal to the one
  // poller that received it.
  auto queued = state->pending_mesh_jobs->copy();
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(kJobs));
  for (const auto& r : queued) {
    ASSERT_TRUE(r.assigned_to);
    EXPECT_EQ(handed[r.job_id].front(), *r.assigned_to);
    if (r.origin_node_id) {
      EXPECT_NE(*r.assigned_to, "node-p0") << "an originator took its own fresh job";
    }
  }
}

}  // namespace
}  // namespace tolvex::api
