// A count of units shared by the connections of one server: bytes of request
// bodies in flight, what parsing them may build, or requests being handled at
// once.
//
// Order: every lease holds a ticket, taken once when it is opened (open(), or
// the one-shot calls, which open one). Room is given in ticket order, oldest
// first: while anyone waits, a request for room is served at once only when
// it is older than every waiter and the room is free, so a newcomer never
// takes room ahead of an older waiter, whatever it asks. A lease that grows in
// steps (a body charged as its bytes arrive) keeps its ticket across steps, so
// when more is asked than the budget holds, the oldest holders are fed first
// and complete instead of all of them holding a share and none finishing.
//
// Giving way: when the waiter at the head of the queue does not fit, and the
// room it lacks is held by leases that are themselves waiting in grow() (all
// younger than it), the youngest of those give their room back at once, one
// after the other, until the head fits: each such grow() ends with
// Growth::gave_way, its lease empty, and the head is served in the same step.
// Only waiting leases give way: a lease that holds room but is not waiting
// now (a body between reads, a one-shot lease in use) is never touched, and
// when the free room and what waiting leases hold together cannot make the
// head fit, no one gives way and the head waits for room to free (or for
// more holders to wait) up to its limit. A one-shot ask holds nothing while
// it waits, so it never gives way.
//
// A small ask that fits the free room still queues behind a head that does
// not fit: it is not let past. Letting newcomers past would let a stream of
// them keep the head's room from it, and each would then cost a waiting body
// its room. The queue does not stall on waiters: a head blocked only by
// waiting holders is served at once, so the asks behind it wait only while
// the head lacks room held by leases not waiting now, and those move on their
// own: as soon as one asks again (a younger one then waits, and can give way;
// an older one becomes the head), gives its room back, or reaches its own
// limit (for a body, its progress rule or its read time-out). With bodies
// that keep sending, that is their next read, not a time limit.
//
// Waking: a release, or a waiter joining the queue, hands the free room to
// the queue's head (and the next ones, in order, while they fit, each one
// that does not fit first asking waiting holders to give way as above) under
// the mutex, and wakes only those it served or told to give way; a
// waiter whose limit passes, or whose task is destroyed while it waits, leaves
// the queue (giving back room already handed to it), and the ones after it
// may then be served. Waiting works on any executor (single-threaded or not):
// the wait is started and ended under the mutex, so no wake-up is lost.
//
// Thread-safe. A Lease gives its units back when it is reset or destroyed; a
// lease must not be reset, moved, grown or read elsewhere while it waits in
// grow() (the budget empties it there when it gives way).
// Create the budget through std::make_shared (leases hold it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvex::server {

class AsyncBudget : public std::enable_shared_from_this<AsyncBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // How a wait in grow() ended.
  enum class Growth {
    taken,     // the units were added to the lease
    no_room,   // not added: the limit passed first, or the ask can never fit
    gave_way,  // not added: the lease gave all its units back to an older
               // waiter that did not fit (see Giving way); it is empty now
  };

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), units_(o.units_), ticket_(o.ticket_) { o.units_ = 0; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::move(o.budget_);
        units_ = o.units_;
        ticket_ = o.ticket_;
        o.units_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    std::uint64_t units() const { return units_; }
    // Gives the units back and drops the ticket: the lease is empty again.
    void reset() {
      if (budget_ && units_ > 0) budget_->release(units_);
      budget_.reset();
      units_ = 0;
    }

   private:
    friend class AsyncBudget;
    Lease(std::shared_ptr<AsyncBudget> budget, std::uint64_t ticket) : budget_(std::move(budget)), ticket_(ticket) {}

    std::shared_ptr<AsyncBudget> budget_;
    std::uint64_t units_ = 0;
    std::uint64_t ticket_ = 0;
  };

  explicit AsyncBudget(std::uint64_t capacity) : capacity_(capacity) {}
  AsyncBudget(const AsyncBudget&) = delete;
  AsyncBudget& operator=(const AsyncBudget&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const;
  // Requests waiting for room now.
  std::size_t waiting() const;

  // A lease of no units holding the next ticket: the place in the order of
  // everything grow() later asks for it.
  Lease open();

  // Adds `units` to `lease` if that can be done now (see Order). An empty
  // lease is opened first (it takes its ticket now); a lease of another
  // budget gets nothing. 0 units always succeed.
  bool try_grow(Lease& lease, std::uint64_t units);
  // The same, waiting in ticket order up to `limit` for the room: no_room when
  // the limit passed first, and at once when `units` exceeds the whole
  // capacity or the limit is not positive; gave_way when, while it waited, an
  // older waiter took the room its lease held. duration::max() waits forever
  // (for room, or until it gives way).
  boost::asio::awaitable<Growth> grow(Lease& lease, std::uint64_t units, Clock::duration limit);

  // One-shot: a new lease of `units` (its ticket taken at the call), or
  // nullopt as try_grow / grow fail (a new lease holds nothing while it
  // waits, so it never gives way).
  std::optional<Lease> try_acquire(std::uint64_t units);
  boost::asio::awaitable<std::optional<Lease>> acquire(std::uint64_t units, Clock::duration limit);

 private:
  struct Waiter;
  struct Enlisted;

  // Under mutex_.
  bool fits_now(std::uint64_t ticket, std::uint64_t units) const;
  // Tells the youngest waiting holders to give way until the queue's head
  // fits; false (and no one told) when even all of them would not do.
  bool make_way_for_head();
  void serve();
  void release(std::uint64_t units);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t next_ticket_ = 0;
  // Waiters by ticket, the oldest first.
  std::map<std::uint64_t, Waiter*> queue_;
};

}  // namespace tolvex::server
