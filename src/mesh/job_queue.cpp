/*
 * Implements the queue and result-table rules declared in the header as plain functions over the
 * caller's locked collections. A worker's poll runs take_job_for_worker, which first expires old
 * records, then picks with next_job_for_worker and marks the pick as assigned in the same call. A
 * submit is parsed by read_job_submit and checked against the queue with job_assigned_to. Its
 * images then pass verified_image_bytes before store_submitted_images writes them. The result goes
 * to file_job_result, which prunes stale entries on every insert.
 */
#include "mesh/job_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/unicode.hpp"

namespace tolvex::mesh {

namespace {

// A present key whose value is not a string counts as absent, so callers fall back to their
// defaults.
std::optional<std::string> text_at(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> count_at(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::UInt) return v->as_uint();
  if (v->kind() == json::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

// Writes `bytes` to `path` only when no file of that name exists: the bytes go
// to a private temporary name first and are linked into place, so a reader
// never sees a half-written image and an existing file is never replaced.
bool write_new_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary name is derived from the target path, the content and the process id, so two
  // writers of different bytes or in different processes do not collide on it.
  const std::filesystem::path tmp = path.string() + ".part-" + common::sha256_hex(path.string() + bytes).substr(0, 8) +
                                    "-" + std::to_string(::getpid());
  // O_EXCL makes the open fail when the temporary name already exists, and the write is then given
  // up.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried. A zero-byte or failed write ends the loop with
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // A failing close also counts as a failed write, so the link below is skipped.
  if (::close(fd) != 0) ok = false;
  // link refuses to replace an existing path, which keeps an existing file. The temporary name is
  // removed in every case, leaving either the linked file or nothing.
  if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

void retain_jobs_since(JobQueue& queue, common::UtcTime now) {
  const common::UtcTime unassigned_cutoff = now - kUnassignedJobAge;
  const common::UtcTime assigned_cutoff = now - kAssignedJobAge;
  // The cutoff depends on assignment. At now = 1000 s, an unassigned record created at 939 s
  // (older than 940) goes, while an assigned one created at 701 s (cutoff 700) stays.
  std::erase_if(queue, [&](const MeshJobRecord& r) {
    return r.created_at < (r.assigned_to ? assigned_cutoff : unassigned_cutoff);
  });
}

void remove_job_by_id(JobQueue& queue, std::string_view job_id) {
  std::erase_if(queue, [&](const MeshJobRecord& r) { return r.job_id == job_id; });
}

MeshJobRecord* next_job_for_worker(JobQueue& queue, std::string_view poller_id, common::UtcTime now) {
  for (MeshJobRecord& r : queue) {
    if (r.assigned_to) continue;
    // Whole seconds truncate the age. At 4.9 s the age reads 4, which is not above
    // kOriginatorWait, so the originator waits until 5 s.
    const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(now - r.created_at);
    // An anonymous poller, a job without origin, or another node's job is taken at once. The
    // originator's own job is taken only after the wait.
    if (poller_id.empty() || !r.origin_node_id || *r.origin_node_id != poller_id || whole_secs > kOriginatorWait)
      return &r;
  }
  return nullptr;
}

std::optional<MeshJobRecord> take_job_for_worker(JobQueue& queue, std::string_view poller_id, common::UtcTime now) {
  // Expiring first keeps a stale job from being handed out.
  retain_jobs_since(queue, now);
  MeshJobRecord* job = next_job_for_worker(queue, poller_id, now);
  if (!job) return std::nullopt;
  // The returned copy already carries the assignment, so the caller sees who holds it.
  job->assigned_to = poller_id.empty() ? std::string(kAnonymousWorker) : std::string(poller_id);
  return *job;
}

bool job_assigned_to(const JobQueue& queue, std::string_view job_id, std::string_view node_id) {
  return std::any_of(queue.begin(), queue.end(), [&](const MeshJobRecord& r) {
    return r.job_id == job_id && r.assigned_to && *r.assigned_to == node_id;
  });
}

std::expected<JobSubmit, MeshError> read_job_submit(const json::Value& body) {
  JobSubmit s;
  scheduler::MeshJobResult& r = s.result;
  // Only job_id is trimmed. output and the proof hash are kept as sent.
  r.job_id = std::string(common::trim(text_at(body, "job_id").value_or("")));
  r.output = text_at(body, "output").value_or("");
  r.canary_output_hash = text_at(body, "canary_output_hash").value_or("");
  if (r.job_id.empty() || r.output.empty() || r.canary_output_hash.empty())
    return std::unexpected(MeshError{MeshError::Kind::SubmitFieldsRequired});
  r.compute_tokens = 16;
  // A count of 3 becomes 16. A negative or non-integer value falls to count_at's nothing and keeps
  // 16.
  if (auto t = count_at(body, "compute_tokens")) r.compute_tokens = std::max<std::uint64_t>(*t, 16);
  r.node_id = text_at(body, "node_id").value_or(kAnonymousWorker);
  if (auto c = text_at(body, "contributor_account")) {
    std::string account(common::trim(*c));
    if (!account.empty()) r.contributor_account = std::move(account);
  }
  r.device_label = text_at(body, "device_label").value_or(kDefaultDeviceLabel);
  if (const json::Value* e = body.find("energy_credits"); e && e->is_number()) {
    const double credits = e->as_double();
    // Zero and positive credits are kept. Negative ones leave the field at its default.
    if (!(credits < 0)) r.energy_credits = credits;
  }
  if (const json::Value* images = body.find("generated_images"); images && images->is_array()) {
    for (const json::Value& element : images->as_array()) {
      SubmittedImage image;
      // A non-object element is still pushed with empty fields. Its empty name later fails
      // verified_image_bytes.
      if (element.is_object()) {
        image.file_name = std::string(common::trim(text_at(element, "file_name").value_or("")));
        image.hex_data = std::string(common::trim(text_at(element, "hex_data").value_or("")));
      }
      s.images.push_back(std::move(image));
    }
  }
  return s;
}

std::optional<std::string> verified_image_bytes(const SubmittedImage& image) {
  std::string_view name = image.file_name;
  std::string_view digest;
  // 27 is 7 + 16 + 4 ("tolvex-", digest, ".png") and 24 is 4 + 16 + 4 for the ".svg" form. Any
  // other name gives nothing before any decoding.
  if (name.size() == 7 + 16 + 4 && name.starts_with("tolvex-") && name.ends_with(".png")) digest = name.substr(7, 16);
  else if (name.size() == 4 + 16 + 4 && name.starts_with("vec-") && name.ends_with(".svg")) digest = name.substr(4, 16);
  else return std::nullopt;
  auto bytes = common::hex_decode(image.hex_data);
  if (!bytes) return std::nullopt;
  std::string data(bytes->begin(), bytes->end());
  // The name's 16 digits must equal the first 16 of the SHA-256 of the decoded bytes, so the name
  // follows from the content.
  if (common::sha256_hex(data).substr(0, 16) != digest) return std::nullopt;
  return data;
}

std::vector<std::string> store_submitted_images(const std::filesystem::path& dir,
                                                const std::vector<SubmittedImage>& images) {
  std::vector<std::string> written;
  bool dir_ready = false;
  for (const SubmittedImage& image : images) {
    auto bytes = verified_image_bytes(image);
    if (!bytes) continue;
    // The directory is created only once a verified image exists. A failure to create it is
    // ignored, and the writes into it then fail one by one.
    if (!dir_ready) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      dir_ready = true;
    }
    if (write_new_file(dir / image.file_name, *bytes)) written.push_back(image.file_name);
  }
  return written;
}

void file_job_result(JobResults& results, scheduler::MeshJobResult result, common::UtcTime now) {
  const common::UtcTime cutoff = now - kAssignedJobAge;
  // Pruning happens on each insert, so the table holds only results younger than 300 s plus the
  // new one.
  std::erase_if(results, [&](const auto& entry) { return entry.second.received_at < cutoff; });
  result.received_at = now;
  // The key is copied before the call because the result it comes from is moved in that same call.
  std::string key = result.job_id;
  results.insert_or_assign(std::move(key), std::move(result));
}

}  // namespace tolvex::mesh
