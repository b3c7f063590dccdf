/*
 * Creates, measures and removes per-job scratch directories under a root. prepare_job_sandbox
 * refuses job ids that could leave the root, wipes any old entry of that name and makes a fresh
 * directory. The JobSandbox it returns owns the path and removes the tree when it is finished,
 * assigned over or destroyed. scratch_usage sums the regular files below the directory against
 * kMaxScratchBytes, and finish() consumes the sandbox, checking the usage before removing.
 * remove_stale_scratch_dirs clears leftovers at start by their name pattern.
 */
#include "policy/job_sandbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace tolvex::policy {

namespace fs = std::filesystem;

namespace {

SandboxError init_failed(const std::error_code& ec) { return {SandboxError::Kind::InitFailed, ec.message()}; }

// Removes `path` and everything below it; a symbolic link is removed, never followed.
std::error_code remove_tree(const fs::path& path) {
  // The error_code overload returns a failure instead of throwing; an empty code means success,
  // including when the path did not exist.
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

bool is_lower_hex(std::string_view text) {
  // Only lower-case hex passes, so a name with upper-case hex digits is never treated as stale.
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "scratch_job-" and the 32 hex digits of a job id.
bool is_job_scratch_name(std::string_view name) {
  constexpr std::string_view kPrefix = "scratch_job-";
  // The length is checked first, so the text after the prefix always holds exactly 32 characters.
  return name.size() == kPrefix.size() + 32 && name.starts_with(kPrefix) && is_lower_hex(name.substr(kPrefix.size()));
}

}  // namespace

std::size_t remove_stale_scratch_dirs(const fs::path& root) {
  // Listed first, removed after: the listing does not change under its own walk.
  std::vector<fs::path> stale;
  std::error_code ec;
  // A missing or unreadable root sets ec, the loop never runs and the result is 0.
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_job_scratch_name(it->path().filename().native())) continue;
    std::error_code status_ec;
    // symlink_status is used, so a link with a scratch name counts as a link, not a directory,
    // even when it points to one.
    if (fs::is_directory(it->symlink_status(status_ec)) && !status_ec) stale.push_back(it->path());
  }
  std::size_t removed = 0;
  // Only trees removed without error are counted.
  for (const fs::path& dir : stale)
    if (!remove_tree(dir)) ++removed;
  return removed;
}

std::string SandboxError::to_string() const {
  switch (kind) {
    case Kind::InitFailed:
      return fmt::format("Failed to initialize sandbox directory: {}", detail);
    case Kind::ResourceLimitExceeded:
      return fmt::format("Resource limit exceeded: {}", detail);
  }
  return detail;
}

JobSandbox::JobSandbox(std::string job_id, fs::path scratch_dir)
    : job_id_(std::move(job_id)), scratch_dir_(std::move(scratch_dir)) {
  // The environment is filled once here; the scratch path is converted lossily to UTF-8 so it fits
  // a string value.
  env_.emplace("TOLVEX_JOB_ID", job_id_);
  env_.emplace("TOLVEX_SCRATCH_DIR", common::utf8_lossy(scratch_dir_.native()));
  env_.emplace("PYTHONUNBUFFERED", "1");
  env_.emplace("OMP_NUM_THREADS", "4");
}

JobSandbox::JobSandbox(JobSandbox&& other) noexcept
    : job_id_(std::move(other.job_id_)),
      scratch_dir_(std::exchange(other.scratch_dir_, {})),
      env_(std::move(other.env_)) {}

JobSandbox& JobSandbox::operator=(JobSandbox&& other) noexcept {
  if (this != &other) {
    // The tree this sandbox already owns is removed before it takes the other's, because no owner
    // would remain for it.
    if (!scratch_dir_.empty()) (void)remove_tree(scratch_dir_);
    job_id_ = std::move(other.job_id_);
    scratch_dir_ = std::exchange(other.scratch_dir_, {});
    env_ = std::move(other.env_);
  }
  return *this;
}

JobSandbox::~JobSandbox() {
  // The path is empty after a move or finish(), so each directory has exactly one owner that
  // removes it.
  if (!scratch_dir_.empty()) (void)remove_tree(scratch_dir_);
}

std::expected<std::uint64_t, SandboxError> JobSandbox::scratch_usage() const {
  std::error_code ec;
  auto top = fs::symlink_status(scratch_dir_, ec);
  if (ec || !fs::is_directory(top)) return 0;  // gone, or swapped for something that is not ours to measure

  std::uint64_t total = 0;
  // Files in subdirectories count too: otherwise one mkdir would escape the ceiling.
  fs::recursive_directory_iterator it(scratch_dir_, fs::directory_options::none, ec);
  if (ec) return std::unexpected(init_failed(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(init_failed(ec));
    // A link is neither followed nor counted, and with directory_options::none links to
    // directories are not descended into either.
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(init_failed(ec));
    if (!fs::is_regular_file(status)) continue;
    std::uintmax_t size = it->file_size(ec);
    if (ec) return std::unexpected(init_failed(ec));
    // The total saturates at the uint64 maximum instead of wrapping, so a huge total still exceeds
    // the limit.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
  }
  if (ec) return std::unexpected(init_failed(ec));
  // Exceeding 268,435,456 bytes (256 MiB) gives ResourceLimitExceeded with both numbers; a total
  // exactly at the ceiling passes.
  if (total > kMaxScratchBytes)
    return std::unexpected(
        SandboxError{SandboxError::Kind::ResourceLimitExceeded,
                     fmt::format("Sandbox scratch disk usage ({} bytes) exceeded limit ({} bytes)", total,
                                 kMaxScratchBytes)});
  return total;
}

std::expected<void, SandboxError> JobSandbox::finish() && {
  JobSandbox self(std::move(*this));  // its destructor retries the removal, silently
  // Because *this has already been moved into self, the sandbox is empty however this returns, and
  // after an early error self's destructor still removes the tree.
  auto usage = self.scratch_usage();
  if (!usage) return std::unexpected(usage.error());
  std::error_code ec;
  // Removal runs only if something still stands at the path; a path that is already gone counts as
  // success.
  if (fs::exists(fs::symlink_status(self.scratch_dir_, ec))) {
    if (auto removed = remove_tree(self.scratch_dir_)) return std::unexpected(init_failed(removed));
  }
  return {};
}

std::expected<JobSandbox, SandboxError> prepare_job_sandbox(const fs::path& root, std::string_view job_id) {
  // The scratch directory must be a direct child of the root whatever a peer sends as its job id.
  if (job_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected(SandboxError{SandboxError::Kind::InitFailed,
                                        "job id must not contain a path separator or a NUL character"});
  fs::path scratch = root / ("scratch_" + std::string(job_id));

  std::error_code ec;
  // Whatever already stands there, including a link or a file, is removed rather than reused, so
  // the job starts empty.
  if (fs::exists(fs::symlink_status(scratch, ec))) {
    if (auto removed = remove_tree(scratch)) return std::unexpected(init_failed(removed));
  }
  // create_directories also succeeds when the root already exists.
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(init_failed(ec));
  // A plain mkdir fails if something reappears at the path after the wipe. It applies 0700, less
  // the process umask.
  if (::mkdir(scratch.c_str(), 0700) != 0)
    return std::unexpected(init_failed(std::error_code(errno, std::generic_category())));
  return JobSandbox(std::string(job_id), std::move(scratch));
}

}  // namespace tolvex::policy
