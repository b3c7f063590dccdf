#include "common/thread_pool.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

#include "common/thread.hpp"

namespace tolvex::common {

namespace asio = boost::asio;

struct ThreadPool::State {
  explicit State(std::size_t threads) : context(static_cast<int>(threads)), work(asio::make_work_guard(context)) {}

  // Lets the threads go and joins them. Work still queued stays with the
  // context and is destroyed with it.
  void stop() {
    work.reset();
    context.stop();
    for (auto& t : threads) {
      if (t.is_current())
        t.detach();
      else
        t.join();
    }
    threads.clear();
  }

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<Thread> threads;
};

std::expected<std::shared_ptr<ThreadPool>, std::error_code> ThreadPool::start(std::size_t threads,
                                                                              std::size_t stack_bytes) {
  threads = std::max<std::size_t>(threads, 1);
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(threads);
    state->threads.reserve(threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  // Every thread is launched before any is waited for: they make their
  // state together.
  std::error_code failed;
  try {
    for (std::size_t i = 0; i < threads && !failed; ++i) {
      auto thread = Thread::launch(stack_bytes, [&context = state->context] { run_catching(context); });
      if (thread)
        state->threads.push_back(std::move(*thread));  // room reserved above
      else
        failed = thread.error();
    }
  } catch (const std::bad_alloc&) {
    failed = std::make_error_code(std::errc::not_enough_memory);
  }
  if (const std::error_code unprepared = Thread::ready_all(state->threads); !failed) failed = unprepared;
  if (failed) {
    state->stop();
    return std::unexpected(failed);
  }
  try {
    return std::shared_ptr<ThreadPool>(new ThreadPool(std::move(state)));
  } catch (const std::bad_alloc&) {
    // `state` was moved into the pool only once the pool was made: it is
    // still here, its threads running.
    if (state) state->stop();
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

ThreadPool::ThreadPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

ThreadPool::~ThreadPool() { state_->stop(); }

asio::any_io_executor ThreadPool::executor() const { return state_->context.get_executor(); }

std::size_t ThreadPool::size() const { return state_->threads.size(); }

}  // namespace tolvex::common
