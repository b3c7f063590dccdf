// The size budget of the generated-images directory. Every picture a node
// writes there (its own PNG and SVG answers, and the pictures a worker hands
// in with a job result) is counted here; once the pictures together pass the
// budget, the oldest are removed until they fit again. The file just written
// is never the one removed, so its link stays good however small the budget.
//
// Without a bound, one client asking for pictures fills the disk within
// minutes, and then every other file the node saves (the ledger among them)
// fails to save.
//
// The running total is built by one scan of the directory, on the first write
// after start (oldest by modification time); later writes are counted as they
// come, newest last, so no write rescans the directory. Only names the engine
// gives its pictures are counted or removed; any other file there is left
// alone. One mutex makes concurrent writers safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::engine {

class ImageStore {
 public:
  ImageStore(std::filesystem::path dir, std::uint64_t budget_bytes);

  // Counts the picture `name` just written (or rewritten) in the directory as
  // the newest, then removes the oldest other pictures while the total is
  // above the budget. A name that is not a picture's, or a file that cannot
  // be read, is not counted.
  void written(std::string_view name);

  // The bytes the counted pictures hold (after the first scan; 0 before).
  std::uint64_t total_bytes() const;

 private:
  void scan_locked();
  void forget_locked(const std::string& name);

  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t age = 0;  // lower is older
  };

  const std::filesystem::path dir_;
  const std::uint64_t budget_;
  mutable std::mutex mu_;
  bool scanned_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t next_age_ = 0;
  std::map<std::string, Entry, std::less<>> files_;
  std::set<std::pair<std::uint64_t, std::string>> by_age_;
};

}  // namespace tolvex::engine
