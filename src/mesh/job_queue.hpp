// The job queue a dispatching node serves to polling workers, and the table of
// results they submit: the rules both the poll/submit routes and the
// dispatcher apply to them. Pure functions on the collections; the caller
// holds the node state's pending_mesh_jobs or mesh_job_results lock around
// every call (never both at once).
//
// Rules:
//   - A queued job is handed to at most one poller: the pick and the marking
//     happen in one take_job_for_worker call, under the queue lock.
//   - An unassigned job older than 60 s is dropped; an assigned one stays
//     until its submit, its dispatcher, or until it is older than 300 s (its
//     dispatcher waits at most that long).
//   - A job the poller itself originated is offered to other pollers first:
//     it goes back to its originator only from its fifth whole second on.
//   - A submit is accepted only for a queued job assigned to the submitting
//     node; images come with it only under content-derived names
//     ("tolvex-" or "vec-", the first 16 hex digits of the bytes' SHA-256, and
//     ".png" or ".svg") and never replace an existing file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "mesh/mesh_error.hpp"
#include "mesh/mesh_job_record.hpp"
#include "scheduler/mesh_job_result.hpp"

namespace tolvex::mesh {

using JobQueue = std::vector<MeshJobRecord>;
using JobResults = std::unordered_map<std::string, scheduler::MeshJobResult>;

inline constexpr std::chrono::seconds kUnassignedJobAge{60};
inline constexpr std::chrono::seconds kAssignedJobAge{300};
inline constexpr std::chrono::seconds kOriginatorWait{4};
inline constexpr char kAnonymousWorker[] = "p2p-worker";
inline constexpr char kDefaultDeviceLabel[] = "Remote P2P Worker";
inline constexpr char kJobNotAssigned[] = "Job is not assigned to this node";
inline constexpr char kSubmitFieldsRequired[] = "job_id, output, and canary_output_hash required";

// Drops unassigned records created before now - 60 s and assigned ones
// created before now - 300 s (a record exactly at a cutoff stays). Keeps the
// order of the rest.
void retain_jobs_since(JobQueue& queue, common::UtcTime now);
// Removes every record whose job_id equals `job_id` byte for byte.
void remove_job_by_id(JobQueue& queue, std::string_view job_id);

// The first unassigned record the poller may take (see the originator rule);
// nullptr when there is none.
MeshJobRecord* next_job_for_worker(JobQueue& queue, std::string_view poller_id, common::UtcTime now);
// Expires, picks and marks the job as taken by `poller_id` ("p2p-worker" when
// empty): a copy of the marked record, or nothing.
std::optional<MeshJobRecord> take_job_for_worker(JobQueue& queue, std::string_view poller_id, common::UtcTime now);
// True when `node_id` may submit `job_id`: the queue holds it, assigned to
// that node.
bool job_assigned_to(const JobQueue& queue, std::string_view job_id, std::string_view node_id);

// One image that came with a submit, as sent.
struct SubmittedImage {
  std::string file_name;
  std::string hex_data;
};

// A submit body as the seed reads it.
struct JobSubmit {
  scheduler::MeshJobResult result;  // received_at is left for the caller
  std::vector<SubmittedImage> images;
};
// Reads a submit body; the error is SubmitFieldsRequired when job_id,
// output or canary_output_hash is missing or empty. Token counts below 16
// (and anything not a non-negative integer) read as 16; a negative
// energy_credits counts as absent.
std::expected<JobSubmit, MeshError> read_job_submit(const json::Value& body);

// The decoded bytes of an image that may be written under its name, or
// nothing: the name must be "tolvex-<16 hex>.png" or "vec-<16 hex>.svg" where
// the 16 digits start the SHA-256 of the decoded bytes.
std::optional<std::string> verified_image_bytes(const SubmittedImage& image);
// Writes each verified image into `dir` (created when missing) unless a file
// of that name exists; never replaces a file. Failures skip the image. The
// names written.
std::vector<std::string> store_submitted_images(const std::filesystem::path& dir,
                                                const std::vector<SubmittedImage>& images);

// Files `result` under its job id (replacing an earlier one) and drops
// entries received before now - 300 s, which no dispatcher waits for any more.
void file_job_result(JobResults& results, scheduler::MeshJobResult result, common::UtcTime now);

}  // namespace tolvex::mesh
