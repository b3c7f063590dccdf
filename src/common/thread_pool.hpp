// A fixed set of worker threads running one Asio execution context, all made
// when the pool is made. The node makes every pool it needs at start, before
// it says it is online, so that a limit on address space or tasks (an
// RLIMIT_AS, a pids cgroup) fails its start, never a later request.
//
// start() makes every thread or none (each through common::Thread, with the
// stack size asked for and its lazy state made): when one cannot be made,
// those already made are stopped and joined before it returns the error
// (whereas a boost::asio::thread_pool whose constructor fails part way joins
// threads that wait for work forever). The threads run until the pool is destroyed; work
// still queued then is destroyed unrun, as an Asio context's is. Work reaches
// the pool through common::run_on (hand_off.hpp) with executor().
//
// Thread-safety: executor() and size() may be called from any thread. The
// pool must not be destroyed from one of its own threads. An exception that
// escapes a piece of work is logged and the thread goes on (run_catching).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

namespace tolvex::common {

class ThreadPool {
 public:
  // A pool of `threads` threads (at least one), each with a stack of
  // `stack_bytes`; the error is the reason the first missing thread could not
  // be made (EAGAIN: no task or stack room left; ENOMEM: no room for its
  // state).
  static std::expected<std::shared_ptr<ThreadPool>, std::error_code> start(std::size_t threads,
                                                                           std::size_t stack_bytes);

  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::any_io_executor executor() const;
  std::size_t size() const;

 private:
  struct State;
  explicit ThreadPool(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvex::common
