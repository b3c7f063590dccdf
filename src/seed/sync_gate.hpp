#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
// Shared between every coroutine of a node that syncs (by shared_ptr); safe
// to use from several threads. The job's failures are its own business: the
// gate only orders runs. A job that throws ends its run and the exception
// goes to whichever caller was running it; waiters are still released.
class SyncGate {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;

  boost::asio::awaitable<void> run(Job job);

  // How many runs have started so far (for tests and diagnostics).
  std::uint64_t runs_started() const;

 private:
  struct Waiter;
  void finish_run_locked(std::uint64_t generation);

  mutable std::mutex mutex_;
  bool running_ = false;
  bool another_wanted_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tolvex::seed
