#include "api/otp_memory.hpp"

#include <new>

namespace tolvex::api {

bool OtpMemory::try_issue(const std::string& target, common::UtcTime now) {
  std::lock_guard lock(mutex_);
  // Drop stale entries now and then so the map stays small.
  if (issued_.size() > 4096) std::erase_if(issued_, [&](const auto& e) { return now - e.second >= kIssueInterval; });
  auto it = issued_.find(target);
  if (it != issued_.end() && now - it->second < kIssueInterval && now >= it->second) return false;
  issued_[target] = now;
  return true;
}

void OtpMemory::cancel_issue(const std::string& target) {
  std::lock_guard lock(mutex_);
  issued_.erase(target);
}

void OtpMemory::make_room_to_verify(const std::string& target, common::UtcTime now) {
  std::lock_guard lock(mutex_);
  // Drop stale entries now and then so the map stays small.
  if (verified_.size() > 4096) std::erase_if(verified_, [&](const auto& e) { return now - e.second >= kVerifiedWindow; });
  verified_.try_emplace(target, common::UtcTime{});  // the epoch: long past the window
}

void OtpMemory::mark_verified(const std::string& target, common::UtcTime now) {
  std::lock_guard lock(mutex_);
  if (auto it = verified_.find(target); it != verified_.end()) {
    it->second = now;
    return;
  }
  try {
    verified_.emplace(target, now);
  } catch (const std::bad_alloc&) {
  }
}

bool OtpMemory::recently_verified(const std::string& target, common::UtcTime now) const {
  std::lock_guard lock(mutex_);
  auto it = verified_.find(target);
  return it != verified_.end() && now >= it->second && now - it->second <= kVerifiedWindow;
}

void OtpMemory::forget_verified(const std::string& target) {
  std::lock_guard lock(mutex_);
  verified_.erase(target);
}

OtpMemory& otp_memory() {
  static OtpMemory memory;
  return memory;
}

}  // namespace tolvex::api
