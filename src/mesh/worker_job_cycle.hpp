// One contributor round against the seed, as the node's job poll loop calls
// it: ask the seed for a job; when it hands one out, check it against the
// constitution, run it in a sandbox on this machine's engine, prove and price
// the work, submit the result (with the images the answer links to) and
// record the job in the history.
//
// The round never tells the seed that it drops a job (unusable, refused by the
// policy, failed to run): the seed's queue and its dispatcher give up on such
// a job by their own limits.
//
// Outcome: true a job was run here (its submit was attempted; a failed submit
// records the job "FAILED" with reward 0); false no work was done (the run
// state forbids work -- then nothing is sent --, the seed had no job, the job
// was unusable or the policy refused it); an error when no usable exchange
// with the seed took place on the port (SeedUnreachable, InvalidReply,
// InvalidJson), or when the job could not be run here (SandboxFailed,
// RunFailed): then nothing was submitted or recorded.
//
// Threads and locks: the round runs on the poll loop's task and rounds never
// overlap. The WorkerNode hooks take the node's locks themselves, one at a
// time; none is held across the network or the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/records.hpp"
#include "engine/request_settings.hpp"
#include "mesh/mesh_error.hpp"
#include "policy/policy_engine.hpp"
#include "scheduler/node_scheduler.hpp"
#include "seed/seed_client.hpp"

namespace tolvex::mesh {

inline constexpr char kWorkerJobType[] = "P2P Grid Inference (Confidential Query)";
inline constexpr char kWorkerActiveJobType[] = "P2P Mesh Workload";
inline constexpr char kWorkerObjective[] = "Confidential P2P Mesh Compute";

// What the round needs of the node it runs on. Filled once by the node (or a
// test); the hooks may be called from any thread.
struct WorkerNode {
  std::string node_id;
  std::string public_key;  // 64 lower-case hex digits
  float vram_total_gb = 1.0f;
  std::shared_ptr<const scheduler::NodeScheduler> scheduler;
  std::filesystem::path data_dir;    // job sandboxes are made here
  std::filesystem::path images_dir;  // where the engine writes generated images

  // The message of the policy's first violation for `prompt`, or nothing.
  std::function<std::optional<std::string>(const policy::JobPolicyContext&, std::string_view prompt)> policy_violation;
  // The engine's run of one prompt.
  std::function<boost::asio::awaitable<engine::InferenceResult>(std::string prompt, const engine::InferenceSettings&)>
      run;
  struct Telemetry {
    std::string hardware;  // "CPU / GPU (x.x GB VRAM, y.y GB RAM)"
    float wattage = 0;
  };
  std::function<Telemetry()> telemetry;
  std::function<void(std::optional<common::ActiveJob>)> set_active_job;
  std::function<std::optional<std::string>()> operator_account;
  std::function<void(common::ExecutedJobRecord)> record_job;
  std::function<double(std::uint64_t tokens, bool is_image, float watts, double duration_secs)> price;
};

// A job as the worker reads it from a poll reply's "job" object.
struct PolledJob {
  std::string job_id;  // unchanged
  std::uint64_t input_seed = 0;
  std::string prompt;  // trimmed
  double budget_credits = 2.0;  // at least 0.5
  engine::InferenceSettings settings;
};
PolledJob read_polled_job(const json::Value& job);

// The "generated_images" of a submit: for every name the output links under
// "/api/images/" (and the output's first word), in order, the file's bytes
// as hex when it can be read from `images_dir`. Names holding "..", "/" or
// "\\", or not ending in ".png" or ".svg", are skipped.
json::Value linked_images(std::string_view output, const std::filesystem::path& images_dir);

boost::asio::awaitable<std::expected<bool, MeshError>> worker_job_cycle(const WorkerNode& node, seed::SeedClient seed,
                                                                        std::uint16_t port);

}  // namespace tolvex::mesh
