/*
 * Measures how much stack a call uses and runs work in a forked, resource-limited child.
 * `stack_use` maps a fill-patterned buffer above an inaccessible guard page and runs the call on a
 * thread using that buffer as its stack. It then scans up from the bottom for the first byte that
 * changed. `in_child` sorts the child's end by exit status. `completes_on` joins the two, so an
 * overflow kills the child only.
 */
#include "stack_probe.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvex::tool {
namespace {

constexpr unsigned char kFill = 0xA5;

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "tolvex-stack: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

void* run_call(void* call) {
  (*static_cast<const std::function<void()>*>(call))();
  return nullptr;
}

}  // namespace

std::size_t stack_use(std::size_t size, const std::function<void()>& call) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages; with 4096-byte pages, 10000 becomes 12288.
  size = (size + page - 1) / page * page;
  // One extra page is mapped, and the lowest page becomes the guard below the stack buffer.
  void* map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) fail("mmap", errno);
  if (::mprotect(map, page, PROT_NONE) != 0) fail("mprotect", errno);
  auto* low = static_cast<unsigned char*>(map) + page;
  std::memset(low, kFill, size);

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (int e = ::pthread_attr_setstack(&attr, low, size); e != 0) fail("pthread_attr_setstack", e);
  pthread_t thread;
  // `run_call` only invokes the function through a const pointer; the cast just fits the void*
  // parameter.
  if (int e = ::pthread_create(&thread, &attr, &run_call, const_cast<std::function<void()>*>(&call)); e != 0)
    fail("pthread_create", e);
  ::pthread_attr_destroy(&attr);
  ::pthread_join(thread, nullptr);

  std::size_t untouched = 0;
  std::uint64_t word;
  std::memset(&word, kFill, sizeof word);
  // Scans a word at a time from the bottom, then byte by byte, to the first non-fill byte: if that
  // is at offset 12000 of 12288, the result is 288.
  while (untouched + sizeof word <= size && std::memcmp(low + untouched, &word, sizeof word) == 0)
    untouched += sizeof word;
  while (untouched < size && low[untouched] == kFill) ++untouched;
  ::munmap(map, size + page);
  return size - untouched;
}

ChildEnd in_child(const std::function<void()>& body) {
  // Flushes first so buffered output is not copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) fail("fork", errno);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Past the soft limit the child gets SIGXCPU; five seconds later the hard limit sends SIGKILL.
    const rlimit cpu{kChildCpuSeconds, kChildCpuSeconds + 5};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit space{kChildAddressSpace, kChildAddressSpace};
    ::setrlimit(RLIMIT_AS, &space);
    body();
    // `_exit` skips stdio's own flush, so the child's output is flushed here.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  // Retries while the wait is interrupted by a signal.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::kNormally;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) return ChildEnd::kOverflowed;
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) return ChildEnd::kOverLimits;
  // An allocation refused under the address-space limit ends the child by
  // an exception (abort) or an error exit.
  return ChildEnd::kOtherwise;
}

bool completes_on(std::size_t size, const std::function<void()>& call) {
  // The measured figure is thrown away; only whether the child ended normally counts.
  return in_child([&] { stack_use(size, call); }) == ChildEnd::kNormally;
}

}  // namespace tolvex::tool
