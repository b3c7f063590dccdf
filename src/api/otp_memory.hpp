// In-memory state of the one-time-code routes, shared with password recovery:
// when each target last had a code issued (one a minute), and which targets
// passed a code check recently (proof for a password reset). Targets are
// normalised (trimmed, lower-cased) by the callers. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/time.hpp"

namespace tolvex::api {

class OtpMemory {
 public:
  static constexpr std::chrono::seconds kIssueInterval{60};
  static constexpr std::chrono::seconds kVerifiedWindow{600};

  // True (and the issue is recorded) when no code went to `target` within the last minute.
  bool try_issue(const std::string& target, common::UtcTime now);
  // Forgets an issue that did not happen after all (nothing was stored).
  void cancel_issue(const std::string& target);

  // Makes the room mark_verified needs for `target`, so that marking it once
  // its code is accepted (and used up) takes no memory: a target without an
  // entry gets one that proves nothing yet.
  void make_room_to_verify(const std::string& target, common::UtcTime now);
  // Takes no memory after make_room_to_verify(target); throws nothing (a
  // proof that finds no room is not kept).
  void mark_verified(const std::string& target, common::UtcTime now);
  bool recently_verified(const std::string& target, common::UtcTime now) const;
  void forget_verified(const std::string& target);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, common::UtcTime> issued_;
  std::unordered_map<std::string, common::UtcTime> verified_;
};

// The node's one instance.
OtpMemory& otp_memory();

}  // namespace tolvex::api
