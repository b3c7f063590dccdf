// A compute job's private scratch directory, <root>/scratch_<job id>, with
// the environment a job process would get and the scratch-space ceiling.
//
// The sandbox owns its directory: finish() checks the size and removes it;
// destroying an unfinished sandbox removes it quietly. Two sandboxes for the
// same job id share one directory (the later preparation wipes it). A sandbox
// is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tolvex::policy {

struct SandboxError {
  enum class Kind : std::uint8_t { InitFailed, ResourceLimitExceeded };
  Kind kind = Kind::InitFailed;
  std::string detail;  // the system error's message, or the limit text
  // "Failed to initialize sandbox directory: {}" / "Resource limit exceeded: {}".
  std::string to_string() const;
};

class JobSandbox {
 public:
  static constexpr std::uint64_t kMaxMemoryBytes = 2'147'483'648;  // held for a process runner; the node runs jobs in-process
  static constexpr std::uint64_t kMaxScratchBytes = 268'435'456;

  JobSandbox(JobSandbox&& other) noexcept;
  JobSandbox& operator=(JobSandbox&& other) noexcept;
  JobSandbox(const JobSandbox&) = delete;
  JobSandbox& operator=(const JobSandbox&) = delete;
  ~JobSandbox();  // removes the directory, ignoring failures

  const std::string& job_id() const { return job_id_; }
  const std::filesystem::path& scratch_dir() const { return scratch_dir_; }
  // TOLVEX_JOB_ID, TOLVEX_SCRATCH_DIR, PYTHONUNBUFFERED=1, OMP_NUM_THREADS=4.
  const std::map<std::string, std::string>& env() const { return env_; }
  std::uint64_t max_memory_bytes() const { return kMaxMemoryBytes; }
  std::uint64_t max_scratch_bytes() const { return kMaxScratchBytes; }

  // Bytes of regular files anywhere below the directory (symbolic links are
  // neither followed nor counted); 0 when the directory is gone.
  // ResourceLimitExceeded above max_scratch_bytes(), InitFailed when the tree
  // cannot be read.
  std::expected<std::uint64_t, SandboxError> scratch_usage() const;

  // Checks the usage, removes the directory and ends the sandbox. The
  // directory is removed also when the check fails.
  std::expected<void, SandboxError> finish() &&;

 private:
  friend std::expected<JobSandbox, SandboxError> prepare_job_sandbox(const std::filesystem::path& root,
                                                                      std::string_view job_id);
  JobSandbox(std::string job_id, std::filesystem::path scratch_dir);

  std::string job_id_;
  std::filesystem::path scratch_dir_;  // empty once finished or moved from
  std::map<std::string, std::string> env_;
};

// Removes what a node that ended mid-job (killed, crashed, powered off) left
// under <root>: every directory directly in it named "scratch_job-" and 32
// lower-case hex digits -- the scratch directory of a job id this system makes.
// Only at start, before any job runs. A symbolic link of that name is left
// alone, and nothing below a removed directory is followed. Returns how many
// were removed; failures are skipped.
std::size_t remove_stale_scratch_dirs(const std::filesystem::path& root);

// Creates an empty <root>/scratch_<job id> (0700), wiping whatever stood
// there. A job id holding "/", "\" or NUL is refused with InitFailed before
// anything is touched.
std::expected<JobSandbox, SandboxError> prepare_job_sandbox(const std::filesystem::path& root,
                                                            std::string_view job_id);

}  // namespace tolvex::policy
