// How deep into its stack a call really reaches.
//
// The call runs on a thread whose stack is a buffer mapped here, with an
// inaccessible page below it, filled with a known byte before the thread
// starts. Once the thread has ended, the lowest byte that no longer holds the
// fill is as deep as the call went; the figure is counted from the top of the
// buffer, so it includes what the C library keeps there for every thread (its
// descriptor and the static TLS block, which glibc places at the top of a
// stack it is given, as it does in a stack it maps itself). A byte the call
// wrote with the fill's own value, at the very bottom of what it used, would
// go unseen; a few bytes at most.
//
// Not thread-safe: one measurement at a time.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvex::tool {

// The bytes of a `size`-byte stack that `call` reached, run on a thread of its
// own. A call that needs more than `size` ends the process (SIGSEGV on the
// guard page): measure on a stack larger than the use you expect.
std::size_t stack_use(std::size_t size, const std::function<void()>& call);

// How a child process ended.
enum class ChildEnd {
  kNormally,
  kOverflowed,  // SIGSEGV: a stack overrun, as a rule
  kOverLimits,  // SIGXCPU or SIGKILL: past kChildCpuSeconds, or out of memory
  kOtherwise,
};

// The CPU time and address space a child process may take: a pattern whose
// compile or search grows faster than its nesting ends there, not the machine.
inline constexpr unsigned kChildCpuSeconds = 300;
inline constexpr std::size_t kChildAddressSpace = std::size_t{4} << 30;

// Runs `body` in a forked child process (which writes no core file when it
// dies, and is held to the limits above). What the child changes is its own,
// but for memory mapped shared.
ChildEnd in_child(const std::function<void()>& body);

// Whether `call` completes on a `size`-byte stack: run as stack_use in a
// child process, so that a call that overflows ends the child only.
bool completes_on(std::size_t size, const std::function<void()>& call);

}  // namespace tolvex::tool
