// The longest texts the ledger stores, in bytes: sizes no real member comes
// near, so that one request cannot grow the ledger (and every later save) by
// megabytes. Each ledger operation refuses a longer text before anything is
// journalled (InvariantViolation "{field} is too long (at most {n} bytes)").
// Callers that keep a text beside the ledger for a change it may make (the
// one-time-code routes, say) hold no longer one than the ledger could.
#pragma once

#include <cstddef>

namespace tolvex::ledger {

inline constexpr std::size_t kIdBytes = 128;     // account ids, reference and listing ids
inline constexpr std::size_t kEmailBytes = 254;  // e-mail addresses, one-time-code targets
inline constexpr std::size_t kMobileBytes = 32;
inline constexpr std::size_t kNameBytes = 256;   // names, titles, purposes, payment ids
inline constexpr std::size_t kTextBytes = 4096;  // comments, feedback, descriptions

}  // namespace tolvex::ledger
