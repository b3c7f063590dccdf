// The ledger's only contact with the file system, behind one small interface
// so that tests can make any step fail (or fail half-way).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/ledger_error.hpp"

namespace tolvex::ledger {

class LedgerFileSystem {
 public:
  virtual ~LedgerFileSystem() = default;

  // The whole file; nullopt when nothing exists at the path. Any other failure
  // (permissions, a directory in the way) is an IoError.
  virtual std::expected<std::optional<std::string>, LedgerError> read_file(const std::filesystem::path& path) = 0;

  // Writes `data` to `temporary` (created 0600 or truncated and chmod-ed 0600),
  // syncs it, renames it over `target` and syncs the directory. On failure the
  // previous `target` is untouched and the temporary file is removed.
  virtual std::expected<void, LedgerError> replace_file(const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target,
                                                        std::string_view data) = 0;

  // Appends `data` at the end of `path` (created 0600 when missing); nothing
  // is synced. A failure may leave a leading part of `data` written.
  virtual std::expected<void, LedgerError> append(const std::filesystem::path& path, std::string_view data) = 0;

  // Makes the data appended to `path` so far durable (fdatasync). A missing
  // file is nothing to sync.
  virtual std::expected<void, LedgerError> sync_data(const std::filesystem::path& path) = 0;

  // The size of `path` and its last byte (0 when it is empty); a missing file
  // has size 0.
  struct Tail {
    std::uint64_t size = 0;
    char last = 0;
  };
  virtual std::expected<Tail, LedgerError> tail(const std::filesystem::path& path) = 0;

  // Cuts `path` back to its first `size` bytes.
  virtual std::expected<void, LedgerError> truncate(const std::filesystem::path& path, std::uint64_t size) = 0;
};

// The real POSIX implementation.
std::shared_ptr<LedgerFileSystem> posix_file_system();

}  // namespace tolvex::ledger
