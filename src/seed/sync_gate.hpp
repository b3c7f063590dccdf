#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvex::seed {

// Lets many callers ask for one job (the ledger sync) without running it more
// than once at a time. A caller is answered only after a run that started
// after its call has finished: when no run is going, the caller runs the job
// itself; when one is going, the caller waits, and exactly one more run
// follows the current one for everybody who asked meanwhile. So a caller
// that needs to see a change made before its call (a relayed ledger request
// the seed has already answered) still sees it, while a burst of callers
// shares two runs instead of each holding a whole ledger of its own.
//
// Each run is made by one of the callers it serves, with that caller's job:
// the one that has waited longest. A caller runs at most one run and returns
// when it ends, never running one for callers that came after it, so however
// long others keep asking, no caller waits longer than the run in progress
// at its call plus one.
//
// Shared between every coroutine of a node that syncs (by shared_ptr); safe
// to use from several threads. The job's failures are its own business: the
// gate only orders runs. A job that throws ends its run (those it served are
// released, the next run is handed on) and the exception goes to the caller
// whose job it was. A waiting caller that is cancelled or destroyed leaves
// the queue, handing the run on when it had been given it: a cancelled
// caller never makes a run, even when the cancellation comes in the same turn
// as the run, and it gets boost::system::system_error (operation_aborted).
class SyncGate {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;

  boost::asio::awaitable<void> run(Job job);

  // How many runs have started so far (for tests and diagnostics).
  std::uint64_t runs_started() const;

 private:
  struct Waiter;
  struct Waiting;
  struct Running;

  // A run ended: releases the callers it served and hands the next run to
  // the longest waiting caller, if any.
  void end_run_locked(std::uint64_t generation);
  // Gives run `generation` to the longest waiting caller, or marks the gate
  // idle when nobody waits.
  void hand_on_locked(std::uint64_t generation);

  mutable std::mutex mutex_;
  bool running_ = false;
  std::uint64_t started_ = 0;
  // Callers waiting, oldest first; each needs run started_ + 1 (a run that
  // started after its call) to finish.
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tolvex::seed
