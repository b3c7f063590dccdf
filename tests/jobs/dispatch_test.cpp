// Dispatch to workers: the reply readers, the bodies, and the three roads
// against scripted peers (ticks of 1 ms).
#include "jobs/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <thread>

#include "common/json.hpp"
#include "mesh/job_queue.hpp"
#include "node/node_state.hpp"
#include "node/peer_registry.hpp"
#include "support/api_node.hpp"
#include "support/net_support.hpp"

namespace tolvex::jobs {
namespace {

using tolvex::testing::ApiNode;
using tolvex::testing::FakeHttpPeer;
using tolvex::testing::IoRunner;

// Frames a body as a complete HTTP/1.1 200 reply whose Content-Length is the body's byte count,
// which is the form every scripted peer here sends back.
std::string http_json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Dispatch, ForwardReplies) {
  auto read = [](const char* text) { return read_forward_reply(*json::parse(text)); };
  // A reply with only success and output is usable: each field it lacks takes the fixed default
  // checked below, and it is marked as forwarded from a seed.
  auto bare = read(R"({"success":true,"output":"hi"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tokens, 32u);
  EXPECT_EQ(bare->canary_hash, "mesh-verified");
  EXPECT_EQ(bare->worker_node_id, "mesh-worker");
  EXPECT_EQ(bare->hardware, "TOLVEX P2P Mesh Contributor");
  EXPECT_FALSE(bare->contributor);
  EXPECT_FALSE(bare->reward);
  EXPECT_TRUE(bare->forwarded_from_seed);

  struct Case {
    const char* reply;
    bool usable;
    std::uint64_t tokens;
    std::optional<std::string> contributor;
    std::optional<double> reward;
  };
  // Rows: an empty output, a success given as the string "true", or no success at all make the
  // reply unusable. A count written as 12.0 or as -1 is not taken, so the default 32 stays. An
  // all-blank contributor reads as absent, " user:w " is trimmed, and an integer reward 3 reads as
  // 3.0.
  const Case cases[] = {
      {R"({"success":true,"output":""})", false, 0, {}, {}},
      {R"({"success":"true","output":"x"})", false, 0, {}, {}},
      {R"({"output":"x"})", false, 0, {}, {}},
      {R"({"success":true,"output":"x","job":{"tokens":12.0,"contributor":"   "}})", true, 32, {}, {}},
      {R"({"success":true,"output":"x","job":{"tokens":-1,"contributor":" user:w "}})", true, 32, "user:w", {}},
      {R"({"success":true,"output":"x","job":{"tokens":40,"reward":3}})", true, 40, {}, 3.0},
  };
  for (const Case& c : cases) {
    auto r = read(c.reply);
    ASSERT_EQ(r.has_value(), c.usable) << c.reply;
    if (!r) continue;
    EXPECT_EQ(r->tokens, c.tokens) << c.reply;
    EXPECT_EQ(r->contributor, c.contributor) << c.reply;
    EXPECT_EQ(r->reward, c.reward) << c.reply;
  }
}

TEST(Dispatch, PushReplies) {
  // Push replies name their worker by the id passed in, not by the reply. An empty proof hash or
  // empty output makes one unusable, a missing count reads as 0 rather than the forward default of
  // 32, and energy_credits becomes the reward.
  auto read = [](const char* text) { return read_push_reply(*json::parse(text), "node-peer"); };
  EXPECT_FALSE(read(R"({"success":true,"output":"x","canary_output_hash":""})"));
  EXPECT_FALSE(read(R"({"success":true,"output":"","canary_output_hash":"h"})"));
  auto r = read(R"({"success":true,"output":"x","canary_output_hash":"h","energy_credits":0.5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->worker_node_id, "node-peer");
  EXPECT_EQ(r->tokens, 0u);
  EXPECT_EQ(r->hardware, "Remote P2P Worker");
  EXPECT_EQ(r->reward, 0.5);
  EXPECT_FALSE(r->forwarded_from_seed);
}

TEST(Dispatch, BodiesAndEndpoints) {
  engine::InferenceSettings s;
  s.messages = {{"user", "hi"}};
  s.web_search = true;
  // The forward body lists its keys in sorted order, names the network operations reserve as both
  // requester and contributor, and sends the mode tolvex_grid; a NaN budget is written as null.
  EXPECT_EQ(forward_body(s, "2+2", 2.0, "node-a"),
            R"({"aspect_ratio":"","budget":2.0,"contributor":"reserve:network_operations","image_engine":"",)"
            R"("image_style":"","messages":[{"role":"user","text":"hi"}],"mode":"tolvex_grid",)"
            R"("origin_node_id":"node-a","prompt":"2+2","requester":"reserve:network_operations","web_search":true})");
  EXPECT_NE(forward_body(s, "p", std::nan(""), "n").find(R"("budget":null)"), std::string::npos);
  // The push body carries the job id and the input seed in place of the budget, contributor and
  // origin fields.
  EXPECT_EQ(push_body("job-1", s, "2+2", 9),
            R"({"aspect_ratio":"","image_engine":"","image_style":"","input_seed":9,"job_id":"job-1",)"
            R"("messages":[{"role":"user","text":"hi"}],"prompt":"2+2","web_search":true})");
  // The host is everything before the last colon, so an IPv6 literal like ::1 keeps its own
  // colons; no colon, or a port that is not a number, gives nothing.
  EXPECT_EQ(split_endpoint("10.0.0.5:4040"), (std::pair<std::string, std::uint16_t>{"10.0.0.5", 4040}));
  EXPECT_EQ(split_endpoint("::1:4040"), (std::pair<std::string, std::uint16_t>{"::1", 4040}));
  EXPECT_FALSE(split_endpoint("peer"));
  EXPECT_FALSE(split_endpoint("host:http"));
}

// A peer record built in field order with a fixed key, the role "Compute", 1.0f, the seed flag and
// the current time.
common::PeerNodeRecord peer(std::string id, std::string endpoint, bool is_seed = false) {
  return {std::move(id), "key", std::move(endpoint), "Compute", 1.0f, is_seed, common::utc_now()};
}

// The seed queues the job; unclaimed at the push tick it goes to the
// candidates in order (a peer without a port is skipped, a useless answer
// moves on); the first usable answer wins and leaves the queue empty.
TEST(Dispatch, PushToCandidatesInOrder) {
  IoRunner fake_io;
  // Answers with an empty proof hash, which read_push_reply rejects, so dispatch must move past
  // this peer.
  FakeHttpPeer refusing(fake_io.io(), [](std::size_t, const std::string&) {
    return http_json(R"({"success":true,"output":"x","canary_output_hash":""})");
  });
  // The usable worker: its compute_tokens of 20 become the result's token count.
  FakeHttpPeer worker(fake_io.io(), [](std::size_t, const std::string&) {
    return http_json(R"({"success":true,"output":"42","canary_output_hash":"h","node_id":"node-w","compute_tokens":20})");
  });
  ApiNode seed(true);
  seed.state->peers->with([&](node::PeerRegistry& p) {
    node::register_peer(p, peer("node-noport", "10.9.9.9"));
    node::register_peer(p, peer("node-other-seed", "127.0.0.1:1", true));
    node::register_peer(p, peer(seed.state->node_id, "127.0.0.1:1"));
  });
  // The map's order is not defined: whichever of these two comes first, the
  // useful answer wins.
  seed.state->peers->with([&](node::PeerRegistry& p) {
    node::register_peer(p, peer("node-refusing", "127.0.0.1:" + std::to_string(refusing.port())));
    // The spaces around this endpoint must be trimmed, or the worker would receive no request.
    node::register_peer(p, peer("node-w", " 127.0.0.1:" + std::to_string(worker.port()) + " "));
  });
  engine::InferenceSettings s;
  // Arguments: job id, settings, prompt, input seed 5, budget 2.0 and no origin node.
  auto result = seed.runner.run(dispatch_compute_to_worker(*seed.state, "job-p", s, "2+2", 5, 2.0, std::nullopt));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "42");
  EXPECT_EQ(result->worker_node_id, "node-w");
  EXPECT_EQ(result->tokens, 20u);
  ASSERT_EQ(worker.requests().size(), 1u);
  EXPECT_NE(worker.requests()[0].find(R"("job_id":"job-p")"), std::string::npos);
  // A won push takes the job back out of the pending queue.
  EXPECT_TRUE(seed.state->pending_mesh_jobs->copy().empty());
}

// A job that a poller claimed and that gets its result is answered from the
// results table; a job nobody takes is given up and leaves the queue.
TEST(Dispatch, QueueRoadResultAndGiveUp) {
  ApiNode seed(true);
  engine::InferenceSettings s;
  // Spawned into a future rather than run to completion, so this thread can act as the poller
  // while dispatch waits on the queue.
  auto pending = boost::asio::co_spawn(seed.runner.io(),
                                       dispatch_compute_to_worker(*seed.state, "job-q", s, "2+2", 5, 2.0, "node-o"),
                                       boost::asio::use_future);
  // Waits up to about two seconds of 1 ms sleeps for dispatch to put the job in the queue.
  for (int i = 0; i < 2000 && seed.state->pending_mesh_jobs->copy().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Claims the queued job as node-w; the origin given to dispatch travels with it.
  auto job = seed.state->pending_mesh_jobs->with(
      [](mesh::JobQueue& q) { return mesh::take_job_for_worker(q, "node-w", common::utc_now()); });
  ASSERT_TRUE(job);
  EXPECT_EQ(job->origin_node_id, std::optional<std::string>("node-o"));
  // The result reaches the waiting dispatch through the submit route. No token count is sent, yet
  // the result is expected to carry 16.
  auto submit = seed.post("/api/p2p/jobs/submit",
                          R"({"job_id":"job-q","output":"4","canary_output_hash":"h","node_id":"node-w"})");
  ASSERT_EQ(submit.status, 200);
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "4");
  EXPECT_EQ(result->tokens, 16u);
  // Reading the result also removes it from the results table.
  EXPECT_TRUE(seed.state->mesh_job_results->copy().empty());

  // Nobody claims job-none, so dispatch gives up with no result and takes the job out of the
  // queue.
  EXPECT_FALSE(seed.runner.run(dispatch_compute_to_worker(*seed.state, "job-none", s, "2+2", 5, 2.0, std::nullopt)));
  EXPECT_TRUE(seed.state->pending_mesh_jobs->copy().empty());
}

// An ordinary node without candidates forwards: a refused port moves on to the
// next, a port that took the job but answered badly does not (the seed may be
// running it); a job that was forwarded here is not forwarded again.
TEST(Dispatch, ForwardRoad) {
  IoRunner fake_io;
  FakeHttpPeer seed(fake_io.io(), [](std::size_t, const std::string&) {
    return http_json(R"({"success":true,"output":"seed says 4","job":{"worker_node_id":"node-w"}})");
  });
  // Sends only a status line, with no end of headers and no body, so the connection is taken but
  // the reply cannot be read.
  FakeHttpPeer broken(fake_io.io(), [](std::size_t, const std::string&) { return std::string("HTTP/1.1 200 OK\r\n"); });
  ApiNode node;
  engine::InferenceSettings s;
  // The first port is closed, so that attempt is refused and dispatch goes on to the seed's port.
  node.state->network.dispatch.forward_ports = {tolvex::testing::closed_port(), seed.port()};
  auto r = node.runner.run(dispatch_compute_to_worker(*node.state, "job-f", s, "2+2", 5, 2.0, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "seed says 4");
  EXPECT_TRUE(r->forwarded_from_seed);
  ASSERT_EQ(seed.requests().size(), 1u);
  // Forwarding posts to the execute route and names this node as the job's origin.
  EXPECT_TRUE(seed.requests()[0].starts_with("POST /api/compute/execute HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_NE(seed.requests()[0].find(R"("origin_node_id":")" + node.state->node_id + "\""), std::string::npos);

  node.state->network.dispatch.forward_ports = {broken.port(), seed.port()};
  // The broken port took the request, so dispatch stops there; the seed's request count stays at
  // 1.
  EXPECT_FALSE(node.runner.run(dispatch_compute_to_worker(*node.state, "job-g", s, "2+2", 5, 2.0, std::nullopt)));
  EXPECT_EQ(seed.requests().size(), 1u);

  node.state->network.dispatch.forward_ports = {seed.port()};
  // An origin node marks the job as already forwarded here, so it is not sent to the seed again.
  EXPECT_FALSE(node.runner.run(dispatch_compute_to_worker(*node.state, "job-h", s, "2+2", 5, 2.0, "node-origin")));
  EXPECT_EQ(seed.requests().size(), 1u);
}

}  // namespace
}  // namespace tolvex::jobs
