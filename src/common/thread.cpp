#include "common/thread.hpp"

#include <cxxabi.h>
#include <limits.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "common/crypto.hpp"

namespace tolvex::common {
namespace {

// Keeps the compiler from dropping a block it sees taken and given back
// unused.
inline void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

std::size_t stack_size_for(std::size_t wanted) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  const std::size_t size = wanted < least ? least : wanted;
  return (size + page - 1) / page * page;
}

// A new thread's first call into the allocator makes the thread's cache, and
// when there is no room for it the allocator carries on with a cache that
// faults on the thread's next allocation. So each launch first makes sure the
// heap holds room for the cache of every thread launched and not yet past
// that first call, its own included, and the check and those first calls take
// turns: a thread's first call never finds the room held by the block a check
// takes to see it is there, nor by the caches of threads launched with it.
std::mutex g_first_allocation;
std::size_t g_without_cache = 0;  // launched threads not yet past their first allocation; under g_first_allocation

// Makes the allocator's cache of this thread, which runs on memory the heap
// holds: once a launch saw room for it, or on the main thread, before any other.
std::error_code make_allocator_cache() noexcept {
  void* first = std::malloc(1);
  if (first == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  keep(first);
  std::free(first);
  return {};
}

// What the thread's libraries would make on first use, once its allocator
// cache is made.
std::error_code prepare_thread_libraries(ThreadState state) noexcept {
  if (state == ThreadState::kAllocatorAndOpenSsl && !prepare_thread_random())
    return std::make_error_code(std::errc::not_enough_memory);
  return {};
}

}  // namespace

// The hand-over between launch() and the new thread. The thread takes the
// body out of it first and touches it last when it reports; the Thread owns it
// until ready() has seen the report.
struct Thread::Launch {
  std::function<void()> body;
  ThreadState state = ThreadState::kAllocatorAndOpenSsl;
  std::mutex mutex;
  std::condition_variable reported_cv;
  bool reported = false;
  std::error_code prepared;

  void report(std::error_code e) {
    std::lock_guard lock(mutex);
    reported = true;
    prepared = e;
    // Under the lock: once it is released, ready() may return and the
    // hand-over is gone.
    reported_cv.notify_one();
  }
};

void* Thread::run(void* arg) {
  auto* launch = static_cast<Launch*>(arg);
  std::error_code prepared;
  {
    std::lock_guard lock(g_first_allocation);
    prepared = make_allocator_cache();
    --g_without_cache;
  }
  if (!prepared) prepared = prepare_thread_libraries(launch->state);
  std::function<void()> body = std::move(launch->body);
  launch->report(prepared);
  if (prepared) return nullptr;
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread's own exit unwinding it
  } catch (...) {
    log_fault("thread ended by an exception", std::current_exception());
  }
  return nullptr;
}

Thread::Thread() noexcept = default;

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), launch_(std::move(other.launch_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  joinable_ = std::exchange(other.joinable_, false);
  launch_ = std::move(other.launch_);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

std::expected<Thread, std::error_code> Thread::start(std::size_t stack_bytes, std::function<void()> body,
                                                     ThreadState state) {
  auto t = launch(stack_bytes, std::move(body), state);
  if (!t) return t;
  if (const std::error_code unprepared = t->ready()) return std::unexpected(unprepared);
  return t;
}

std::expected<Thread, std::error_code> Thread::launch(std::size_t stack_bytes, std::function<void()> body,
                                                      ThreadState state) {
  Thread t;
  try {
    t.launch_ = std::make_unique<Launch>();
    t.launch_->body = std::move(body);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  t.launch_->state = state;
  pthread_attr_t attr;
  if (const int e = ::pthread_attr_init(&attr); e != 0)
    return std::unexpected(std::error_code(e, std::system_category()));
  int e = ::pthread_attr_setstacksize(&attr, stack_size_for(stack_bytes));
  if (e == 0) {
    std::lock_guard lock(g_first_allocation);
    if (reserve_heap_room(kThreadStateRoom * (g_without_cache + 1)))
      ++g_without_cache;
    else
      e = ENOMEM;
  }
  if (e == 0) {
    e = ::pthread_create(&t.handle_, &attr, &Thread::run, t.launch_.get());
    if (e != 0) {
      std::lock_guard lock(g_first_allocation);
      --g_without_cache;
    }
  }
  ::pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::error_code(e, std::system_category()));
  t.joinable_ = true;
  return t;
}

std::error_code Thread::ready() noexcept {
  if (!launch_) return {};
  std::error_code prepared;
  {
    std::unique_lock lock(launch_->mutex);
    launch_->reported_cv.wait(lock, [&] { return launch_->reported; });
    prepared = launch_->prepared;
  }
  launch_.reset();
  if (prepared) {
    ::pthread_join(handle_, nullptr);
    joinable_ = false;
  }
  return prepared;
}

std::error_code Thread::ready_all(std::span<Thread> threads) noexcept {
  std::error_code first;
  for (Thread& t : threads)
    if (const std::error_code e = t.ready(); e && !first) first = e;
  return first;
}

bool Thread::is_current() const noexcept { return joinable_ && ::pthread_equal(handle_, ::pthread_self()) != 0; }

void Thread::join() {
  (void)ready();
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  (void)ready();  // the hand-over must outlive the thread's report
  if (!joinable_) return;
  ::pthread_detach(handle_);
  joinable_ = false;
}

std::error_code prepare_this_thread(ThreadState state) {
  if (const std::error_code e = make_allocator_cache()) return e;
  return prepare_thread_libraries(state);
}

bool reserve_heap_room(std::size_t bytes) noexcept {
  void* room = std::malloc(bytes);
  if (room == nullptr) return false;
  keep(room);
  std::free(room);
  return true;
}

void log_fault(const char* what, const std::exception_ptr& fault) noexcept {
  std::fputs("[!] ", stderr);
  std::fputs(what, stderr);
  std::fputs(": ", stderr);
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
  } catch (...) {
    std::fputs("unknown error", stderr);
  }
  std::fputs("\n", stderr);
}

void run_catching(boost::asio::io_context& io) noexcept {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // The handler that threw is gone; the context goes on without a restart.
      log_fault("event loop fault", std::current_exception());
    }
  }
}

}  // namespace tolvex::common
