// The stores' only contact with the file system (the ledger, its journal and
// the audit log), behind one small interface so that tests can make any step
// fail, fail half-way, or lose what was never synced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvex::common {

class FileSystem {
 public:
  template <class T>
  using Result = std::expected<T, std::error_code>;

  virtual ~FileSystem() = default;

  // The whole file; nullopt when nothing exists at the path. Any other failure
  // (permissions, a directory in the way) is an error.
  virtual Result<std::optional<std::string>> read_file(const std::filesystem::path& path) = 0;

  // Writes `data` to `temporary` (created 0600 or truncated and chmod-ed 0600),
  // syncs it, renames it over `target` and syncs the directory. On failure the
  // previous `target` is untouched and the temporary file is removed; so also
  // when it throws (std::bad_alloc): nothing after the rename can fail.
  virtual Result<void> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                    std::string_view data) = 0;

  // Appends `data` at the end of `path` (created 0600 when missing); nothing
  // is synced. A failure may leave a leading part of `data` written.
  virtual Result<void> append(const std::filesystem::path& path, std::string_view data) = 0;

  // Makes the data appended to `path` so far durable (fdatasync). A missing
  // file is nothing to sync.
  virtual Result<void> sync_data(const std::filesystem::path& path) = 0;

  // The size of `path` and its last byte (0 when it is empty); a missing file
  // has size 0.
  struct Tail {
    std::uint64_t size = 0;
    char last = 0;
  };
  virtual Result<Tail> tail(const std::filesystem::path& path) = 0;

  // Cuts `path` back to its first `size` bytes.
  virtual Result<void> truncate(const std::filesystem::path& path, std::uint64_t size) = 0;
};

// The real POSIX implementation.
std::shared_ptr<FileSystem> posix_file_system();

}  // namespace tolvex::common
