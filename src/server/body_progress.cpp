#include "server/body_progress.hpp"

#include <algorithm>

namespace tolvex::server {

BodyProgress::BodyProgress(Clock::time_point start, Clock::duration window, std::uint64_t min_bytes)
    : start_(start),
      window_(std::max(window, Clock::duration(1))),
      slot_((window_ + Clock::duration(kSlots - 1)) / kSlots),
      min_bytes_(min_bytes) {}

void BodyProgress::arrived(Clock::time_point at, std::uint64_t bytes) {
  if (bytes == 0) return;
  const Clock::duration since = std::max(at - start_, Clock::duration::zero());
  const std::int64_t index = since / slot_;
  Slot& slot = slots_[static_cast<std::size_t>(index % (kSlots + 1))];
  if (slot.index != index) slot = Slot{index, since, 0};
  slot.bytes += bytes;
  slot.last = std::max(slot.last, since);
  newest_ = std::max(newest_, index);
}

BodyProgress::Clock::time_point BodyProgress::deadline() const {
  if (min_bytes_ == 0) return Clock::time_point::max();
  // The first window is free and the second must bring min_bytes.
  Clock::duration until = 2 * window_;
  // Walk back from the newest slot until min_bytes are summed: the latest
  // arrival in that slot starts the window the body has now. Slots further
  // back lie a window or more before the latest arrival: when the sum stays
  // short, the window since then brought too little and the deadline is the
  // free stretch's end (already past once that is over).
  std::uint64_t sum = 0;
  for (std::int64_t index = newest_; index >= 0 && index >= newest_ - kSlots; --index) {
    const Slot& slot = slots_[static_cast<std::size_t>(index % (kSlots + 1))];
    if (slot.index != index) continue;
    sum += slot.bytes;
    if (sum >= min_bytes_) {
      until = std::max(until, slot.last + window_);
      break;
    }
  }
  return start_ + until;
}

}  // namespace tolvex::server
