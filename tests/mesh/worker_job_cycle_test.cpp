// The contributor round against a scripted seed: what it sends, what it runs
// and what it records.
#include "mesh/worker_job_cycle.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/hex.hpp"
#include "common/time.hpp"
#include "scheduler/canary.hpp"
#include "support/net_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::mesh {
namespace {

using tolvex::testing::FakeHttpPeer;
using tolvex::testing::IoRunner;

// A minimal HTTP/1.1 response with only a Content-Length header; the status defaults to 200 OK.
std::string http_json(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything after the first blank line of a raw request.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// A WorkerNode wired to in-memory stubs. The policy refuses any prompt containing "xmrig". The
// engine records the prompt and settings and returns answer and tokens. Telemetry is fixed, price
// is always 1.0, and the other hooks append to the vectors below. m guards what the run coroutine
// writes.
struct Worker {
  testing::TempDir dir;
  WorkerNode node;
  std::mutex m;
  std::vector<std::string> prompts_run;
  std::vector<common::ExecutedJobRecord> records;
  std::vector<std::optional<common::ActiveJob>> slot_changes;
  engine::InferenceSettings last_settings;
  std::string answer = "The answer is 42";
  std::uint64_t tokens = 3;

  Worker() {
    node.node_id = "node-w";
    // A 64-character key, which appears unchanged in the poll query.
    node.public_key = std::string(64, 'a');
    node.scheduler = std::make_shared<scheduler::NodeScheduler>(scheduler::new_node_scheduler("node-w"));
    node.data_dir = dir.path;
    node.images_dir = dir.path / "images";
    std::filesystem::create_directories(node.images_dir);
    node.policy_violation = [](const policy::JobPolicyContext&, std::string_view prompt) -> std::optional<std::string> {
      if (prompt.find("xmrig") != std::string_view::npos) return "mining";
      return std::nullopt;
    };
    node.run = [this](std::string prompt, const engine::InferenceSettings& s) -> boost::asio::awaitable<engine::InferenceResult> {
      std::lock_guard g(m);
      prompts_run.push_back(prompt);
      last_settings = s;
      co_return engine::InferenceAnswer{answer, tokens};
    };
    node.telemetry = [] { return WorkerNode::Telemetry{"CPU / GPU (1.0 GB VRAM, 8.0 GB RAM)", 20.0f}; };
    node.set_active_job = [this](std::optional<common::ActiveJob> j) { slot_changes.push_back(std::move(j)); };
    node.operator_account = [] { return std::optional<std::string>("user:w"); };
    node.record_job = [this](common::ExecutedJobRecord r) { records.push_back(std::move(r)); };
    node.price = [](std::uint64_t, bool, float, double) { return 1.0; };
  }
};

// Wraps one job's JSON in a poll reply that has has_job set to true.
std::string poll_reply_with(const std::string& job) {
  return http_json(R"({"success":true,"has_job":true,"job":)" + job + "}");
}

TEST(WorkerJobCycle, RunsProvesSubmitsAndRecords) {
  IoRunner io;
  Worker w;
  const std::string png = "png";
  { std::ofstream(w.node.images_dir / "pic.png") << png; }
  // One plain link to pic.png and one whose name climbs with "..", which must not be attached.
  w.answer = "Here: ![x](/api/images/pic.png) and (/api/images/../secret.png)";
  // Request 0 is the poll; every later request is the submit.
  FakeHttpPeer seed(io.io(), [](std::size_t i, const std::string&) {
    if (i == 0)
      return poll_reply_with(R"({"job_id":"job-1","input_seed":9,"prompt":"  2+2  ","budget_credits":0.1,
                                 "web_search":"no","image_style":"vector","messages":[{"role":"user","text":"hi"}]})");
    return http_json(R"({"success":true,"job_id":"job-1"})");
  });
  // A fixed clock makes the history record's time exact. It is reset straight after the round so
  // later tests use the real clock.
  common::set_clock_for_tests([] { return common::from_unix_millis(1'800'000'000'250); });
  auto r = io.run(worker_job_cycle(w.node, seed::SeedClient{"127.0.0.1"}, seed.port()));
  common::set_clock_for_tests({});
  ASSERT_EQ(r, (std::expected<bool, MeshError>(true)));
  auto requests = seed.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The poll is a GET that carries the node id, the key and the VRAM total from telemetry, with
  // one decimal.
  EXPECT_EQ(requests[0],
            "GET /api/p2p/jobs/poll?node_id=node-w&public_key=" + std::string(64, 'a') +
                "&vram_total_gb=1.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(w.prompts_run, std::vector<std::string>{"2+2"});
  EXPECT_TRUE(w.last_settings.web_search);
  EXPECT_EQ(w.last_settings.image_style, "vector");
  ASSERT_EQ(w.last_settings.messages.size(), 1u);

  auto submit = json::parse(body_of(requests[1]));
  ASSERT_TRUE(submit);
  EXPECT_EQ(*submit->get_string("job_id"), "job-1");
  // The engine reported 3 tokens, but the submit carries 16, the same lower bound that
  // read_job_submit applies.
  EXPECT_EQ(submit->find("compute_tokens")->as_uint(), 16u);
  // The proof is recomputed from the job id, input seed 9, the trimmed prompt, the raw answer and
  // the 16 reported tokens.
  EXPECT_EQ(*submit->get_string("canary_output_hash"), scheduler::build_compute_challenge("job-1", 9, "2+2", w.answer, 16));
  EXPECT_EQ(*submit->get_string("contributor_account"), "user:w");
  EXPECT_EQ(*submit->get_string("device_label"), "P2P Worker node-w (CPU / GPU (1.0 GB VRAM, 8.0 GB RAM))");
  // energy_credits is the value returned by the price hook.
  EXPECT_EQ(submit->find("energy_credits")->as_double(), 1.0);
  // Only pic.png is attached, hex-encoded; the ".." link was dropped.
  EXPECT_EQ(submit->find("generated_images")->dump(),
            R"([{"file_name":"pic.png","hex_data":")" + common::hex_encode(png) + R"("}])");

  ASSERT_EQ(w.records.size(), 1u);
  EXPECT_EQ(w.records[0].status, "COMPLETED");
  EXPECT_EQ(w.records[0].reward, 0.79);
  EXPECT_EQ(w.records[0].type, "P2P Grid Inference (Confidential Query)");
  EXPECT_EQ(w.records[0].time, "2027-01-15T08:00:00.250+00:00") << "the offset every history record carries";
  ASSERT_EQ(w.slot_changes.size(), 2u);
  EXPECT_EQ(w.slot_changes[0]->budget_credits, 0.5);
  // The active-job slot is set while the job runs and cleared (nullopt) afterwards.
  EXPECT_FALSE(w.slot_changes[1]);
  // The per-job scratch directory is gone after the round.
  EXPECT_FALSE(std::filesystem::exists(w.dir.path / "scratch_job-1"));
}

// In each case the worker polls once and then runs nothing, submits nothing and records nothing. A
// value of false means the seed was reached but no job ran. An error kind means the round failed.
TEST(WorkerJobCycle, OutcomesWithoutWork) {
  using K = MeshError::Kind;
  struct Case {
    const char* name;
    std::string poll_reply;
    std::expected<bool, K> want;
    bool engine_fails = false;
  };
  const Case cases[] = {
      {"no job", http_json(R"({"success":true,"has_job":false})"), false},
      {"has_job as text", http_json(R"({"success":true,"has_job":"true","job":{"job_id":"j","prompt":"p"}})"), false},
      {"blank prompt", poll_reply_with(R"({"job_id":"j","prompt":"   "})"), false},
      {"no job id", poll_reply_with(R"({"prompt":"2+2"})"), false},
      {"refused by the policy", poll_reply_with(R"({"job_id":"j","prompt":"run xmrig"})"), false},
      {"sandbox refuses the id", poll_reply_with(R"({"job_id":"../j","prompt":"2+2"})"),
       std::unexpected(K::SandboxFailed)},
      {"engine fails", poll_reply_with(R"({"job_id":"j","prompt":"2+2"})"), std::unexpected(K::RunFailed), true},
      {"no header end", "HTTP/1.1 200 OK\r\n", std::unexpected(K::InvalidReply)},
      {"not JSON", http_json("{"), std::unexpected(K::InvalidJson)},
  };
  for (const Case& c : cases) {
    IoRunner io;
    Worker w;
    if (c.engine_fails)
      w.node.run = [](std::string,
                      const engine::InferenceSettings&) -> boost::asio::awaitable<engine::InferenceResult> {
        co_return std::unexpected(engine::EngineError::failed("model gone"));
      };
    // Every request gets the same reply, and the check below requires exactly one request, so no
    // submit follows a refusal or failure.
    FakeHttpPeer seed(io.io(), [&](std::size_t, const std::string&) { return c.poll_reply; });
    auto r = io.run(worker_job_cycle(w.node, seed::SeedClient{"127.0.0.1"}, seed.port()));
    if (c.want) {
      EXPECT_EQ(r, (std::expected<bool, MeshError>(*c.want))) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, c.want.error()) << c.name << ": " << r.error().message();
    }
    // The engine's own error text comes through as the message of RunFailed.
    if (c.engine_fails) EXPECT_EQ(r.error().message(), "model gone");
    EXPECT_EQ(seed.requests().size(), 1u) << c.name;
    // The failing engine replaces run and never records prompts, so this check can't tell whether
    // it was called.
    EXPECT_TRUE(w.prompts_run.empty()) << c.name;
    EXPECT_TRUE(w.records.empty()) << c.name;
  }
  // No seed on the port: the client's own error, named as it names it.
  IoRunner io;
  Worker w;
  // Nothing listens on this port, so the error is SeedUnreachable carrying the HTTP client's
  // Connect error.
  auto r = io.run(worker_job_cycle(w.node, seed::SeedClient{"127.0.0.1"}, testing::closed_port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (MeshError{K::SeedUnreachable, {}, common::HttpClientError::Connect}));
  EXPECT_EQ(r.error().message(), common::to_string(common::HttpClientError::Connect));
}

// A submit the seed refuses, or one that never arrives, leaves the job unpaid:
// the history says FAILED with no reward, and the round still counts as run.
TEST(WorkerJobCycle, UndeliveredSubmitIsRecordedFailed) {
  // "" stands for a submit reply with no status line. Neither form makes the round fail.
  for (const char* status : {"403 Forbidden", ""}) {
    IoRunner io;
    Worker w;
    FakeHttpPeer seed(io.io(), [&](std::size_t i, const std::string&) -> std::string {
      if (i == 0) return poll_reply_with(R"({"job_id":"job-2","prompt":"2+2"})");
      // The empty status string selects the malformed reply.
      if (!*status) return "garbage without a status line";
      return http_json(R"({"success":false,"error":"Job is not assigned to this node"})", status);
    });
    auto r = io.run(worker_job_cycle(w.node, seed::SeedClient{"127.0.0.1"}, seed.port()));
    ASSERT_EQ(r, (std::expected<bool, MeshError>(true))) << status;
    ASSERT_EQ(w.records.size(), 1u);
    EXPECT_EQ(w.records[0].status, "FAILED");
    EXPECT_EQ(w.records[0].reward, 0.0);
  }
}

// Names are found after /api/images/ in the output, and a bare file name at the very start also
// counts. Repeats are kept. Missing files, a wrong-case extension, names starting with "..", and
// subdirectory paths are skipped. A trailing quote ends a name.
TEST(WorkerJobCycle, ImageLinksInTheOutput) {
  testing::TempDir dir;
  for (const char* name : {"a.png", "b.svg", "first.png"}) std::ofstream(dir.path / name) << name;
  struct Case {
    const char* output;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"see (/api/images/a.png) and `/api/images/b.svg`", {"a.png", "b.svg"}},
      {"first.png is the first word", {"first.png"}},
      {"/api/images/a.png\n/api/images/a.png", {"a.png", "a.png"}},
      {"/api/images/missing.png /api/images/a.PNG /api/images/..a.png", {}},
      {"/api/images/sub/a.png /api/images/a.png\"", {"a.png"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    const json::Value images = linked_images(c.output, dir.path);  // the loop must not outlive it
    for (const auto& image : images.as_array()) got.push_back(*image.get_string("file_name"));
    EXPECT_EQ(got, c.names) << c.output;
  }
}

}  // namespace
}  // namespace tolvex::mesh
