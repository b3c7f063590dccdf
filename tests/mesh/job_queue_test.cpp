/*
 * Checks the mesh job queue functions: expiry by age, which job a polling worker is offered,
 * taking a job, reading a worker's submit JSON, checking and storing submitted images under
 * content-derived names, and filing results. Every time is an offset from the fixed kNow, so each
 * boundary is exact to the millisecond. The helpers job and ids build records and list a queue's
 * order.
 */
#include "mesh/job_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "support/temp_dir.hpp"

namespace tolvex::mesh {
namespace {

using namespace std::chrono_literals;
const common::UtcTime kNow = common::from_unix_seconds(1'800'000'000);

// Every record has the same prompt. Only the id, creation time, holder and originating node vary.
MeshJobRecord job(std::string id, common::UtcTime created, std::optional<std::string> assigned = std::nullopt,
                  std::optional<std::string> origin = std::nullopt) {
  MeshJobRecord r;
  r.job_id = std::move(id);
  r.prompt = "2+2";
  r.created_at = created;
  r.assigned_to = std::move(assigned);
  r.origin_node_id = std::move(origin);
  return r;
}

std::vector<std::string> ids(const JobQueue& q) {
  std::vector<std::string> out;
  for (const auto& r : q) out.push_back(r.job_id);
  return out;
}

// Waiting jobs survive up to exactly 60 s of age and taken jobs up to exactly 300 s; one
// millisecond more removes them. Survivors keep their order.
TEST(JobQueue, ExpiryKeepsTakenJobsLongerThanWaitingOnes) {
  JobQueue q{job("fresh", kNow - 60s),
             job("stale", kNow - 60s - 1ms),
             job("taken-stale", kNow - 61s, "node-a"),
             job("taken-edge", kNow - 300s, "node-a"),
             job("taken-dead", kNow - 300s - 1ms, "node-a")};
  retain_jobs_since(q, kNow);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"fresh", "taken-stale", "taken-edge"}));
}

TEST(JobQueue, PickRule) {
  struct Case {
    const char* name;
    JobQueue queue;
    std::string poller;
    const char* want;  // nullptr: nothing
  };
  // Picking rules: the oldest job that is not taken comes first. Its originating node may take it
  // only once it is 5 s old (4.9 s is too early), while other nodes may take it at once. An empty
  // poller id ignores the origin. Skipping one's own job falls through to the next eligible job.
  const Case cases[] = {
      {"oldest first", {job("a", kNow - 2s), job("b", kNow - 1s)}, "node-x", "a"},
      {"taken jobs are never offered", {job("a", kNow - 2s, "node-y"), job("b", kNow - 1s)}, "node-x", "b"},
      {"originator waits 4 whole seconds", {job("a", kNow - 4900ms, std::nullopt, "node-x")}, "node-x", nullptr},
      {"originator from the fifth second", {job("a", kNow - 5s, std::nullopt, "node-x")}, "node-x", "a"},
      {"others take it at once", {job("a", kNow, std::nullopt, "node-x")}, "node-y", "a"},
      {"anonymous poller ignores origin", {job("a", kNow, std::nullopt, "node-x")}, "", "a"},
      {"own job skipped for the next", {job("a", kNow, std::nullopt, "node-x"), job("b", kNow)}, "node-x", "b"},
      {"empty queue", {}, "node-x", nullptr},
  };
  // Each Case is copied because next_job_for_worker needs a mutable queue and returns a pointer
  // into it, while cases is const.
  for (Case c : cases) {
    MeshJobRecord* got = next_job_for_worker(c.queue, c.poller, kNow);
    EXPECT_EQ(got ? got->job_id.c_str() : "none", std::string(c.want ? c.want : "none")) << c.name;
  }
}

// Taking first expires old jobs, which removes the 90 s old waiting one. It then records an empty
// poller as "p2p-worker". The second take finds nothing because the only job left is now held.
TEST(JobQueue, TakeMarksTheCallerAndHandsOutOnce) {
  JobQueue q{job("a", kNow - 1s), job("gone", kNow - 90s)};
  auto first = take_job_for_worker(q, "", kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->assigned_to, std::optional<std::string>("p2p-worker"));
  EXPECT_EQ(ids(q), std::vector<std::string>{"a"});  // the stale one went first
  EXPECT_FALSE(take_job_for_worker(q, "node-b", kNow));
  // job_assigned_to is true only when both the job id and the holder match.
  EXPECT_TRUE(job_assigned_to(q, "a", "p2p-worker"));
  EXPECT_FALSE(job_assigned_to(q, "a", "node-b"));
  EXPECT_FALSE(job_assigned_to(q, "other", "p2p-worker"));
}

// The job_id is trimmed and must not be blank, the output must not be empty, and the canary hash
// must be a string. Each failure gives the same SubmitFieldsRequired error.
TEST(JobQueue, SubmitReading) {
  auto read = [](const char* text) { return read_job_submit(*json::parse(text)); };
  const MeshError required{MeshError::Kind::SubmitFieldsRequired};
  EXPECT_EQ(required.message(), kSubmitFieldsRequired);
  EXPECT_EQ(read(R"({"job_id":" ","output":"x","canary_output_hash":"h"})").error(), required);
  EXPECT_EQ(read(R"({"job_id":"j","output":"","canary_output_hash":"h"})").error(), required);
  EXPECT_EQ(read(R"({"job_id":"j","output":"x","canary_output_hash":7})").error(), required);

  auto minimal = read(R"({"job_id":"  j-1 ","output":"x","canary_output_hash":"h"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->result.job_id, "j-1");
  // A submit without node_id or device_label gets these worker defaults.
  EXPECT_EQ(minimal->result.node_id, "p2p-worker");
  EXPECT_EQ(minimal->result.device_label, "Remote P2P Worker");
  EXPECT_FALSE(minimal->result.contributor_account);
  EXPECT_FALSE(minimal->result.energy_credits);

  struct Tokens {
    const char* value;
    std::uint64_t want;
  };
  // Only an unsigned integer of 16 or more is kept as compute_tokens. Smaller values, fractions,
  // negatives and strings all give 16.
  for (Tokens t : {Tokens{"5", 16}, {"40", 40}, {"12.5", 16}, {"-3", 16}, {"\"40\"", 16}}) {
    auto r = read((std::string(R"({"job_id":"j","output":"x","canary_output_hash":"h","compute_tokens":)") + t.value +
                   "}")
                      .c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result.compute_tokens, t.want) << t.value;
  }
  auto full = read(R"({"job_id":"j","output":"x","canary_output_hash":"h","contributor_account":"  w  ",
                      "energy_credits":-1,"generated_images":[{"file_name":" a.png ","hex_data":"00"},5]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->result.contributor_account, std::optional<std::string>("w"));
  EXPECT_FALSE(full->result.energy_credits);  // a negative reward counts as absent
  ASSERT_EQ(full->images.size(), 2u);
  EXPECT_EQ(full->images[0].file_name, "a.png");
  EXPECT_EQ(full->images[1].file_name, "");
}

// The expected file name is the prefix, then the first 16 hex characters of the SHA-256 of the raw
// bytes, then the extension.
std::string content_name(std::string_view prefix, std::string_view bytes, std::string_view ext) {
  return std::string(prefix) + common::sha256_hex(bytes).substr(0, 16) + std::string(ext);
}

TEST(JobQueue, ImagesOnlyUnderTheirContentNameAndNeverOverwritten) {
  const std::string png = "\x89PNG-bytes";
  const std::string hex = common::hex_encode(png);
  const std::string good = content_name("tolvex-", png, ".png");
  struct Case {
    std::string name, hex;
    bool ok;
  };
  // Only "tolvex-" with ".png" and "vec-" with ".svg" pass, and the extension is case-sensitive.
  // The digest must match the decoded bytes, the name can't carry a path, and the hex must have an
  // even number of valid digits.
  const Case cases[] = {
      {good, hex, true},
      {content_name("vec-", png, ".svg"), hex, true},
      {good, common::hex_encode(std::string("other")), false},  // digest of other bytes
      {content_name("tolvex-", png, ".svg"), hex, false},
      {content_name("vec-", png, ".png"), hex, false},
      {content_name("tolvex-", png, ".PNG"), hex, false},
      {"../" + good, hex, false},
      {"a.png", hex, false},
      {good, hex + "0", false},  // odd digit count
      {good, "zz" + hex, false},
  };
  for (const Case& c : cases) EXPECT_EQ(verified_image_bytes({c.name, c.hex}).has_value(), c.ok) << c.name;

  testing::TempDir dir;
  const auto images = dir.path / "generated_images";
  std::filesystem::create_directories(images);
  const std::string kept = content_name("vec-", png, ".svg");
  std::ofstream(images / kept) << "original";
  // Only a name that passes the check and isn't already present is written. kept already exists,
  // so it is left as is and missing from the returned list. evil.png fails the check.
  auto written = store_submitted_images(images, {{good, hex}, {kept, hex}, {"evil.png", hex}});
  EXPECT_EQ(written, std::vector<std::string>{good});
  std::ifstream in(images / good, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  std::ifstream old(images / kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "original");
  EXPECT_FALSE(std::filesystem::exists(images / "evil.png"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images), {}), 2);  // no temporary left behind
}

// Results are keyed by job_id: filing the same id again replaces the entry and stamps its
// received_at. By the last filing, "old" is 301 s old and has been dropped.
TEST(JobQueue, ResultsReplaceAndAgeOut) {
  JobResults results;
  scheduler::MeshJobResult r;
  r.job_id = "old";
  file_job_result(results, r, kNow - 301s);
  r.job_id = "j";
  r.output = "first";
  file_job_result(results, r, kNow - 1s);
  r.output = "second";
  file_job_result(results, r, kNow);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("j").output, "second");
  EXPECT_EQ(results.at("j").received_at, kNow);
}

}  // namespace
}  // namespace tolvex::mesh
