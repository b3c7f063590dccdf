// The progress rule of one request body: its first `window` is free; after
// that every stretch of `window` must bring at least `min_bytes`. The window
// slides, so bytes sent early buy no idle time: the reading may go on until
// one window after the arrival of the body's latest `min_bytes` bytes (and at
// least two windows after its start), so a body that stalls ends one window
// after it stalled, whatever it sent before.
//
// Time is counted on the body's own clock: pause() takes a stretch out of it
// (the server stopped reading, e.g. while it waited for budget room), so such
// waits count neither for nor against the body.
//
// Arrivals are summed in kSlots slots per window, so the deadline may come up
// to one slot (window / kSlots) later than the exact rule's, never earlier.
// Memory is fixed whatever the body's length. Not thread-safe: one per body.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tolvex::server {

class BodyProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kSlots = 16;

  // min_bytes 0 turns the rule off (the deadline never comes).
  BodyProgress(Clock::time_point start, Clock::duration window, std::uint64_t min_bytes);

  // `bytes` arrived at `at` (not before the start or an earlier arrival).
  void arrived(Clock::time_point at, std::uint64_t bytes);
  // The stretch `d` just before now does not count.
  void pause(Clock::duration d) { start_ += d; }
  // The reading ends at this time unless more bytes arrive before it.
  Clock::time_point deadline() const;

 private:
  struct Slot {
    std::int64_t index = -1;  // which slot of the body's clock this entry holds
    Clock::duration last{};   // the latest arrival in it, from the start
    std::uint64_t bytes = 0;
  };

  Clock::time_point start_;
  Clock::duration window_;
  Clock::duration slot_;  // window / kSlots, rounded up: kSlots slots cover a window
  std::uint64_t min_bytes_;
  // The newest slot and the kSlots before it: at least a window back from the
  // latest arrival.
  std::array<Slot, kSlots + 1> slots_{};
  std::int64_t newest_ = -1;
};

}  // namespace tolvex::server
