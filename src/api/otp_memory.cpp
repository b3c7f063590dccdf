/*
 * Implements OtpMemory's two mutex-guarded tables of issue times and verification times, each kept
 * under kMaxTargets by make_place before any insert. Proofs are built as detached map nodes
 * outside the lock by room_for_proof and later spliced into verified_ by mark_verified, so that
 * insert allocates nothing. One static instance serves the node.
 */
#include "api/otp_memory.hpp"

#include <algorithm>
#include <utility>

namespace tolvex::api {

namespace {

using Table = std::map<std::string, common::UtcTime, std::less<>>;

// Makes a place for one more entry in a full table: the entries older than
// `window` go, and when none is, the oldest. Takes no memory.
void make_place(Table& table, std::chrono::seconds window, common::UtcTime now) noexcept {
  if (table.size() < OtpMemory::kMaxTargets) return;
  // Drops entries whose age has reached the window; with a 60 s window, an entry stamped 60 s ago
  // goes and one stamped 59 s ago stays.
  std::erase_if(table, [&](const auto& e) { return now - e.second >= window; });
  if (table.size() < OtpMemory::kMaxTargets) return;
  table.erase(std::ranges::min_element(table, {}, [](const auto& e) { return e.second; }));
}

}  // namespace

bool OtpMemory::try_issue(std::string_view target, common::UtcTime now) {
  if (!keeps(target)) return true;
  std::lock_guard lock(mutex_);
  if (auto it = issued_.find(target); it != issued_.end()) {
    // Refused only within the interval and when the stored time is not after now; a stamp later
    // than now (a clock moved back) lets the issue through and restamps it.
    if (now - it->second < kIssueInterval && now >= it->second) return false;
    it->second = now;
    return true;
  }
  make_place(issued_, kIssueInterval, now);
  issued_.emplace(std::string(target), now);
  return true;
}

void OtpMemory::cancel_issue(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (auto it = issued_.find(target); it != issued_.end()) issued_.erase(it);
}

OtpMemory::ProofRoom OtpMemory::room_for_proof(std::string_view target) {
  ProofRoom room;
  if (!keeps(target)) return room;
  Table made;
  made.emplace(std::string(target), common::UtcTime{});
  // Extracting the node from a throwaway map gives an allocated entry that the room owns and no
  // table holds.
  room.node_ = made.extract(made.begin());
  return room;
}

void OtpMemory::mark_verified(ProofRoom room, common::UtcTime now) noexcept {
  if (room.empty()) return;
  std::lock_guard lock(mutex_);
  if (auto it = verified_.find(room.node_.key()); it != verified_.end()) {
    it->second = now;  // the room goes back unused
    return;
  }
  make_place(verified_, kVerifiedWindow, now);
  // Inserting the extracted node reuses its allocation, so this path stays noexcept.
  room.node_.mapped() = now;
  verified_.insert(std::move(room.node_));
}

bool OtpMemory::recently_verified(std::string_view target, common::UtcTime now) const {
  std::lock_guard lock(mutex_);
  auto it = verified_.find(target);
  return it != verified_.end() && now >= it->second && now - it->second <= kVerifiedWindow;
}

void OtpMemory::forget_verified(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (auto it = verified_.find(target); it != verified_.end()) verified_.erase(it);
}

OtpMemory::Held OtpMemory::held() const {
  std::lock_guard lock(mutex_);
  Held held;
  for (const Table* table : {&issued_, &verified_})
    for (const auto& [target, at] : *table) {
      ++held.targets;
      held.target_bytes += target.size();
    }
  return held;
}

OtpMemory& otp_memory() {
  static OtpMemory memory;
  return memory;
}

}  // namespace tolvex::api
