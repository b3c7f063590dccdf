// In-memory state of the one-time-code routes, shared with password recovery:
// when each target last had a code issued (one a minute), and which targets
// passed a code check recently (proof for a password reset). Targets are
// normalised (trimmed, lower-cased) by the callers. Thread-safe.
//
// What it holds is bounded in bytes, and only what stood is kept:
// - Only a target the ledger can hold a code for is kept (at most
//   kMaxTargetBytes, the ledger's cap on a target): a longer one can never
//   have a code, so it is neither rate-limited nor proven here.
// - Each table holds at most kMaxTargets targets, so each holds at most
//   kMaxTargets × (kMaxTargetBytes + a tree node's hundred-odd bytes), about
//   1.5 MiB. When a table is full, the entries past their window go first;
//   when none is, the oldest entry gives way: an issue mark (its target may
//   then get its next code before its minute is out: a flood of distinct
//   targets costs one target its pause, never anyone a code), or a proof (its
//   target then checks a code again before its reset: a flood costs an old
//   proof, never a new one).
// - A code check makes the room for its proof before the check, as a
//   ProofRoom of its own outside the tables: a refused or failed check drops
//   it and leaves the tables as they were (whatever other checks of the same
//   target do meanwhile); an accepted one moves it in, taking no memory.
// - An issue that did not happen after all (the ledger refused it) is taken
//   back with cancel_issue.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "ledger/text_caps.hpp"

namespace tolvex::api {

class OtpMemory {
  using Table = std::map<std::string, common::UtcTime, std::less<>>;

 public:
  static constexpr std::chrono::seconds kIssueInterval{60};
  static constexpr std::chrono::seconds kVerifiedWindow{600};
  static constexpr std::size_t kMaxTargetBytes = ledger::kEmailBytes;
  static constexpr std::size_t kMaxTargets = 4096;

  // Whether a target is one the ledger can hold a code for (not empty, at
  // most kMaxTargetBytes): only such targets are kept.
  static bool keeps(std::string_view target) { return !target.empty() && target.size() <= kMaxTargetBytes; }

  // True (and the issue is recorded) when no code went to `target` within the
  // last minute. A target that is not kept is not limited (true, nothing
  // recorded): the ledger refuses it.
  bool try_issue(std::string_view target, common::UtcTime now);
  // Forgets an issue that did not happen after all (nothing was stored).
  void cancel_issue(std::string_view target);

  // The room for one proof: the target's entry, made ahead and held by the
  // check until it knows whether the code was accepted. Empty for a target
  // that is not kept. Dropped unused, it gives its memory back.
  class ProofRoom {
   public:
    ProofRoom() = default;
    bool empty() const { return node_.empty(); }

   private:
    friend class OtpMemory;
    Table::node_type node_;
  };
  // Makes the room for `target`'s proof (may throw std::bad_alloc; nothing
  // is stored either way).
  static ProofRoom room_for_proof(std::string_view target);
  // Keeps the proof that the room's target passed a code check at `now`.
  // Takes no memory and throws nothing; an empty room keeps nothing.
  void mark_verified(ProofRoom room, common::UtcTime now) noexcept;
  bool recently_verified(std::string_view target, common::UtcTime now) const;
  void forget_verified(std::string_view target);

  // How many targets the tables hold, and their bytes (for tests).
  struct Held {
    std::size_t targets = 0;
    std::size_t target_bytes = 0;
  };
  Held held() const;

 private:
  mutable std::mutex mutex_;
  Table issued_;
  Table verified_;
};

// The node's one instance.
OtpMemory& otp_memory();

}  // namespace tolvex::api
