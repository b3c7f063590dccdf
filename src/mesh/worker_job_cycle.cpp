/*
 * Runs one worker round against the seed. It polls for a job, reads it, checks it against policy,
 * runs it inside a job sandbox, builds the canary proof, collects the images its output links to,
 * prices the run, submits the result and records it in the history. The round yields false when
 * there is nothing to do and true once a job was run, whether or not the submit was accepted. It
 * yields an error when the seed cannot be read or the sandbox or the run fails. The active-job
 * mark is set only around the run and always cleared before any later return.
 */
#include "mesh/worker_job_cycle.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/file_io.hpp"
#include "common/hex.hpp"
#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/json_codec.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "policy/job_sandbox.hpp"
#include "scheduler/canary.hpp"
#include "scheduler/job_history.hpp"
#include "scheduler/job_reward.hpp"

namespace tolvex::mesh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// An explicit JSON null counts as absent, like a missing key.
const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && !m->is_null() ? m : nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::UInt) return v->as_uint();
  if (v->kind() == json::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

// The floor shows a very short span as the minimum, e.g. 3 ms with minimum 12 gives "12ms".
std::string duration_ms(Clock::duration elapsed, std::int64_t minimum) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("{}ms", std::max<std::int64_t>(ms, minimum));
}

// The end of an image name inside the text that follows "/api/images/".
bool ends_name(char32_t c) { return common::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == '`'; }

// Scans code points until the first terminator. `at` keeps the offset before that code point, so
// "x.png) tail" yields "x.png".
std::string_view name_at(std::string_view piece) {
  std::size_t pos = 0;
  while (pos < piece.size()) {
    std::size_t at = pos;
    if (ends_name(common::next_code_point(piece, pos))) return common::trim(piece.substr(0, at));
  }
  // Without a terminator the whole piece, trimmed, is the name.
  return common::trim(piece);
}

}  // namespace

PolledJob read_polled_job(const json::Value& job) {
  PolledJob j;
  if (const json::Value* id = member(job, "job_id"); id && id->is_string()) j.job_id = id->as_string();
  j.input_seed = non_negative_integer(member(job, "input_seed")).value_or(0);
  if (const json::Value* p = member(job, "prompt"); p && p->is_string()) j.prompt = common::trim(p->as_string());
  if (const json::Value* b = member(job, "budget_credits"); b && b->is_number()) j.budget_credits = b->as_double();
  // Any budget below 0.5, e.g. 0.2, is raised to 0.5.
  j.budget_credits = std::max(j.budget_credits, 0.5);
  j.settings = engine::read_job_settings(job);
  return j;
}

json::Value linked_images(std::string_view output, const std::filesystem::path& images_dir) {
  json::Value images = json::Value::array();
  constexpr std::string_view kMarker = "/api/images/";
  for (std::size_t start = 0;;) {
    const std::size_t next = output.find(kMarker, start);
    // With no further marker the length is npos, so the piece runs to the end of the output.
    const std::string_view piece = output.substr(start, next == std::string_view::npos ? next : next - start);
    const std::string_view name = name_at(piece);
    // A name is used only when it ends in ".png" or ".svg" and contains no "..", "/" or "\". It
    // then names a file directly inside images_dir.
    const bool usable = name.size() >= 4 && (name.ends_with(".png") || name.ends_with(".svg")) &&
                        name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
                        name.find('\\') == std::string_view::npos;
    if (usable) {
      // A linked name whose file cannot be read is left out without failing the round.
      if (auto bytes = common::read_file(images_dir / std::string(name))) {
        json::Value image = json::Value::object();
        image["file_name"] = name;
        image["hex_data"] = common::hex_encode(*bytes);
        images.push_back(std::move(image));
      }
    }
    if (next == std::string_view::npos) break;
    start = next + kMarker.size();
  }
  return images;
}

asio::awaitable<std::expected<bool, MeshError>> worker_job_cycle(const WorkerNode& node, seed::SeedClient seed,
                                                                 std::uint16_t port) {
  // This check comes before any network traffic, so a skipped round sends nothing to the seed.
  if (node.scheduler && node.scheduler->run_state() > 3) co_return false;

  // Poll.
  auto raw = co_await seed.exchange(
      port, seed::job_poll_request(seed.host, node.node_id, node.public_key, node.vram_total_gb), seed.limits.job_poll);
  if (!raw) co_return std::unexpected(MeshError{MeshError::Kind::SeedUnreachable, {}, raw.error()});
  auto reply = common::split_http_reply(*raw);
  if (!reply) co_return std::unexpected(MeshError{MeshError::Kind::InvalidReply});
  auto body = json::parse(reply->body);
  if (!body) co_return std::unexpected(MeshError{MeshError::Kind::InvalidJson, body.error().to_string()});
  const json::Value* has_job = body->find("has_job");
  // has_job must be a JSON true. A missing key or any other type reads as no job.
  if (!has_job || !has_job->is_bool() || !has_job->as_bool()) co_return false;
  const json::Value* job_value = body->find("job");
  // A reply without "job" is read as an empty object, which leaves the id empty and ends the round
  // with false.
  PolledJob job = read_polled_job(job_value ? *job_value : json::Value::object());
  if (job.job_id.empty() || job.prompt.empty()) co_return false;
  // Timing starts after the poll, so durations cover only the work on the job.
  const auto job_clock = Clock::now();

  // Constitution.
  policy::JobPolicyContext context;
  context.mode = common::NetworkMode::tolvex_network();
  context.job_id = job.job_id;
  context.requester = common::reserve_network_operations_id();
  context.budget_credits = job.budget_credits;
  context.lease_secs = 60;
  context.created_at = common::utc_now();
  // A job the policy refuses is neither run nor submitted and leaves no history entry.
  if (node.policy_violation && node.policy_violation(context, job.prompt)) co_return false;

  // Sandbox and run.
  auto sandbox = policy::prepare_job_sandbox(node.data_dir, job.job_id);
  if (!sandbox) co_return std::unexpected(MeshError{MeshError::Kind::SandboxFailed, sandbox.error().to_string()});
  // This earlier reading supplies only the hardware shown with the active job. The later reading
  // is used for the submit and the price.
  const WorkerNode::Telemetry before = node.telemetry ? node.telemetry() : WorkerNode::Telemetry{};
  if (node.set_active_job)
    node.set_active_job(common::ActiveJob{job.job_id, kWorkerActiveJobType, kWorkerObjective, common::utc_now(),
                                          "Tolvex Grid", job.budget_credits, before.hardware});
  // Without a run callback the round fails with this engine error.
  engine::InferenceResult run = std::unexpected(engine::EngineError::failed("no engine"));
  if (node.run) run = co_await node.run(job.prompt, job.settings);
  if (node.set_active_job) node.set_active_job(std::nullopt);
  (void)std::move(*sandbox).finish();
  if (!run) co_return std::unexpected(MeshError{MeshError::Kind::RunFailed, run.error().message()});

  // Proof, images, price.
  const std::uint64_t tokens = scheduler::proof_tokens(run->tokens);
  const std::string proof = scheduler::build_compute_challenge(job.job_id, job.input_seed, job.prompt, run->text, tokens);
  json::Value images = linked_images(run->text, node.images_dir);
  const WorkerNode::Telemetry after = node.telemetry ? node.telemetry() : WorkerNode::Telemetry{};
  const std::optional<std::string> contributor = node.operator_account ? node.operator_account() : std::nullopt;
  // The floor keeps very short runs at 0.5 s, e.g. 0.1 s prices as 0.5 s.
  const double duration_secs =
      std::max(std::chrono::duration<double>(Clock::now() - job_clock).count(), 0.5);
  const bool is_image = run->text.find("/api/images/") != std::string::npos;
  const double reward = node.price ? node.price(tokens, is_image, after.wattage, duration_secs) : 0.0;
  // The submit carries the full reward as energy_credits, while only the contributor's share from
  // this split reaches the local history.
  const double share = scheduler::reward_split(reward, common::NetworkMode::tolvex_network()).contributor;

  json::Value submit = json::Value::object();
  submit["job_id"] = job.job_id;
  submit["output"] = run->text;
  submit["compute_tokens"] = tokens;
  submit["canary_output_hash"] = proof;
  submit["node_id"] = node.node_id;
  // Without an operator account the field is sent as JSON null.
  submit["contributor_account"] = contributor ? json::Value(*contributor) : json::Value();
  submit["device_label"] = fmt::format("P2P Worker {} ({})", node.node_id, after.hardware);
  submit["energy_credits"] = reward;
  submit["wattage"] = after.wattage;
  submit["duration_secs"] = duration_secs;
  submit["generated_images"] = std::move(images);
  auto sent = co_await seed.exchange(
      port, common::build_http_request("POST", seed.host, "/api/p2p/jobs/submit", submit.dump()),
      seed.limits.job_submit);
  // Delivered only when the seed answered 200 (a refusal, a cut answer or no
  // answer leaves the job unpaid there, and the history says so).
  const bool delivered = sent && common::parse_status_code(*sent) == std::optional<std::uint16_t>(200);

  // An undelivered submit is recorded as FAILED with zero credits. The duration shows at least 12
  // ms.
  if (node.record_job)
    node.record_job(common::ExecutedJobRecord{job.job_id, kWorkerJobType, duration_ms(Clock::now() - job_clock, 12),
                                              delivered ? share : 0.0, delivered ? "COMPLETED" : "FAILED",
                                              scheduler::history_time(common::utc_now())});
  // true even when the submit was not delivered, because the job itself was run.
  co_return true;
}

}  // namespace tolvex::mesh
