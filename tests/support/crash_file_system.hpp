// A file system for crash tests: the real one underneath, with a record of
// what each appended-to file holds on disk for sure (its size at the last
// sync). crash() throws away everything after that, as a power cut would; a
// switch makes the next append to a chosen file write half its data and fail,
// and others make writes fail outright.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/file_system.hpp"

namespace tolvex::testing {

class CrashFileSystem : public common::FileSystem {
 public:
  // Appends to a file whose name ends in this text write half their data, then fail.
  void tear_appends_to(std::string suffix) {
    std::lock_guard g(m_);
    tear_suffix_ = std::move(suffix);
  }
  // Every ledger file replacement fails (before the rename).
  void fail_replaces(bool on) {
    std::lock_guard g(m_);
    fail_replace_ = on;
  }
  // Every append and file replacement fails with `error` (0: none do), as
  // when the node has no descriptor (EMFILE) or memory left to open the file.
  void fail_writes_with(int error) {
    std::lock_guard g(m_);
    write_error_ = error;
  }
  // Runs at the start of every file replacement (not under the lock).
  std::function<void()> before_replace;
  // Runs right after every file replacement that succeeded (not under the lock).
  std::function<void()> after_replace;
  // The power cut: every file appended to loses what was appended after its last sync.
  void crash() {
    std::lock_guard g(m_);
    for (const auto& [path, size] : synced_) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > size)
        std::filesystem::resize_file(path, size, ec);
    }
  }

  Result<std::optional<std::string>> read_file(const std::filesystem::path& path) override {
    return real()->read_file(path);
  }
  Result<void> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                            std::string_view data) override {
    if (before_replace) before_replace();
    {
      std::lock_guard g(m_);
      if (write_error_) return std::unexpected(std::error_code(write_error_, std::generic_category()));
      if (fail_replace_) return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
    }
    auto replaced = real()->replace_file(temporary, target, data);
    if (replaced && after_replace) after_replace();
    return replaced;
  }
  Result<void> append(const std::filesystem::path& path, std::string_view data) override {
    {
      std::lock_guard g(m_);
      if (write_error_) return std::unexpected(std::error_code(write_error_, std::generic_category()));
      note(path);
      if (!tear_suffix_.empty() && path.string().ends_with(tear_suffix_)) {
        tear_suffix_.clear();
        (void)real()->append(path, data.substr(0, data.size() / 2));
        return std::unexpected(std::error_code(ENOSPC, std::generic_category()));
      }
    }
    return real()->append(path, data);
  }
  Result<void> sync_data(const std::filesystem::path& path) override {
    auto synced = real()->sync_data(path);
    if (synced) {
      std::lock_guard g(m_);
      synced_[path] = size_of(path);
    }
    return synced;
  }
  Result<Tail> tail(const std::filesystem::path& path) override { return real()->tail(path); }
  Result<void> truncate(const std::filesystem::path& path, std::uint64_t size) override {
    std::lock_guard g(m_);
    note(path);
    // A cut is only sure once synced: until then the old end may come back.
    return real()->truncate(path, size);
  }

 private:
  static std::shared_ptr<common::FileSystem> real() { return common::posix_file_system(); }
  static std::uint64_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  }
  // Files first seen hold their present content for sure.
  void note(const std::filesystem::path& path) {
    if (!synced_.contains(path)) synced_[path] = size_of(path);
  }

  std::mutex m_;
  std::map<std::filesystem::path, std::uint64_t> synced_;
  std::string tear_suffix_;
  bool fail_replace_ = false;
  int write_error_ = 0;
};

}  // namespace tolvex::testing
