/*
 * Keeps two indexes of the counted pictures under mu_: files_ maps a name to its size and age, and
 * by_age_ orders (age, name) pairs so its first element is the oldest. written is the one caller
 * of both helpers. It scans once, replaces the entry for the written name with a fresh stat and a
 * new age, then evicts from the front of by_age_.
 */
#include "engine/image_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <vector>

#include "engine/image_path.hpp"

namespace tolvex::engine {

namespace fs = std::filesystem;

namespace {

struct Found {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Size and modification time of a regular file, not following a link.
bool stat_regular(const fs::path& file, Found& out) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds rather than seconds, so files written within the same second still sort by time;
  // the scan's sort falls back to the name on a tie.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

ImageStore::ImageStore(fs::path dir, std::uint64_t budget_bytes) : dir_(std::move(dir)), budget_(budget_bytes) {}

std::uint64_t ImageStore::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

void ImageStore::scan_locked() {
  // Set before listing, so an unreadable directory is not retried on later writes; counting then
  // starts from nothing.
  scanned_ = true;
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    Found f;
    f.name = it->path().filename().string();
    if (is_generated_image_name(f.name) && stat_regular(it->path(), f)) found.push_back(std::move(f));
  }
  // Ages are handed out in this order, so the earliest modification time (then the smallest name)
  // is evicted first.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.mtime_ns, a.name) < std::tie(b.mtime_ns, b.name); });
  for (Found& f : found) {
    const std::uint64_t age = next_age_++;
    total_ += f.size;
    by_age_.emplace(age, f.name);
    files_.emplace(std::move(f.name), Entry{f.size, age});
  }
}

void ImageStore::forget_locked(const std::string& name) {
  auto it = files_.find(name);
  if (it == files_.end()) return;
  total_ -= it->second.size;
  by_age_.erase({it->second.age, name});
  files_.erase(it);
}

void ImageStore::written(std::string_view name_view) {
  if (!is_generated_image_name(name_view)) return;
  const std::string name(name_view);
  std::lock_guard lock(mu_);
  // The scan may already see the new file; it is then counted once, as newest.
  if (!scanned_) scan_locked();
  // Drops any earlier count of this name (a rewrite, or the scan having just seen it), so its size
  // is never added twice.
  forget_locked(name);
  Found f;
  if (!stat_regular(dir_ / name, f)) return;
  const std::uint64_t age = next_age_++;
  total_ += f.size;
  by_age_.emplace(age, name);
  files_.emplace(name, Entry{f.size, age});

  // The `> 1` keeps the new entry even when it alone passes the budget; e.g. with budget 100 and a
  // new 150-byte file, every older entry goes and the total stays 150.
  while (total_ > budget_ && by_age_.size() > 1) {
    const std::string oldest = by_age_.begin()->second;
    if (oldest == name) break;  // cannot happen: it is the newest
    std::error_code ec;
    fs::remove(dir_ / oldest, ec);  // gone already or not removable: stop counting it all the same
    forget_locked(oldest);
  }
}

}  // namespace tolvex::engine
