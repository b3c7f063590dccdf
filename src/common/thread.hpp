// The threads the node makes, and how each of them runs its event loop.
//
// Every thread is made through Thread::start, with a stack sized for what it
// runs (the kinds below), and makes before it runs anything the state its
// libraries would otherwise make on first use (prepare_this_thread): the
// allocator's per-thread cache and OpenSSL's per-thread random generator and
// error queue (ThreadState below). Made lazily, that state needs memory at
// whatever moment first uses it, and the allocator cannot fail there: a
// thread whose cache finds no room is left with one that faults on its next
// allocation. So a thread that
// cannot make its state is not made at all: start() reports it as it reports
// a stack that cannot be had, and the node, which makes every thread at start,
// fails its start instead of a later request.
//
// An event loop of the node runs through run_catching: an exception that
// escapes a handler (one of Asio's own completions, a post that finds no
// memory) ends that handler, not the loop, and is logged without allocating.
//
// Thread-safety: a Thread is owned by one thread at a time; start() may be
// called from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace tolvex::common {

// Stack sizes, by what a thread runs. Coroutine frames live on the heap, but
// whatever a coroutine calls runs on the stack of the thread that resumes it.
// The thread's TLS block (the allocator's state, 8 to 12 KiB) is taken from
// the same allocation. The deepest use measured for each kind (the pages of
// its stack ever touched, over the whole test suite's nodes and a node
// serving inference on a 1B model, images, an attestation, adapter training
// and request bodies nested 127 deep) is given with each, and so is the worst
// case of the library calls it makes, on the worst input each accepts, as
// tools/tolvex-stack measures them (a figure that counts the thread's own
// descriptor and TLS block, 7 KiB there); the unit tests, which run the same
// code on their own threads, all pass on 96 KiB stacks.
namespace stack {
// Asio event loops (the server's, the runtime's and the API handler threads):
// everything a request or a peer's reply reaches (routes, the ledger, JSON up
// to 128 levels deep, the policy engine, ICU, OpenSSL, the seed client).
// Deepest measured: 68 KiB (a handler reading a body nested 127 deep). ICU's
// calls (case mapping of 1 MiB of mixed scripts, the properties of every code
// point, the first of each) take at most 10 KiB, OpenSSL's (the first call,
// a thread's random generator, SHA-256 of 1 MiB, a million-round password
// check, Ed25519 keys and signatures) at most 12.4 KiB.
inline constexpr std::size_t kEventLoop = std::size_t{1} << 20;
// The engine's compute threads and the adapter trainer: the model, images,
// and the tokenizer, whose split patterns (from the model's tokenizer.json)
// Oniguruma compiles by recursion, deeper for each level of nesting. The
// tokenizer refuses a pattern nested past what this stack compiles with room
// to spare (llm/tokenizer.cpp): the deepest it accepts, 255 absent groups
// (?~...) of mixed forms (the costliest kind per level), compiles in 734 KiB,
// and a split on it takes 16 KiB. (Oniguruma's own limit let absent groups
// nest 2,047 deep: 5.5 MiB.) Deepest measured otherwise: 84 KiB (inference
// with the Llama 3 tokenizer; training).
inline constexpr std::size_t kCompute = std::size_t{4} << 20;
// Tensor-kernel workers: one kernel's chunk at a time, no recursion. Deepest
// measured: 12 KiB.
inline constexpr std::size_t kKernel = std::size_t{256} << 10;
// The dashboard's file opens, name look-ups and the updater's worker
// (manifests, hashing and writing files). Deepest measured: 24 KiB. A look-up
// through the C library's resolver (Asio's, getaddrinfo) takes at most
// 18.7 KiB: 12.8 KiB for a name in /etc/hosts, 14.5 KiB when no name server
// answers, 18.7 KiB when the name server knows no such name and when it
// answers with 4,000 addresses (a 64 KiB answer, over TCP).
inline constexpr std::size_t kLibraryCalls = std::size_t{512} << 10;
// The ledger's saver: a save's text and its file writes. Deepest measured:
// 16 KiB.
inline constexpr std::size_t kSaver = std::size_t{512} << 10;
}  // namespace stack

// The lazy state a thread makes before it runs anything: every thread makes
// the allocator's cache; a thread that never calls OpenSSL (a tensor-kernel
// worker runs kernel chunks only) does without OpenSSL's state, which would
// only take memory and, made on a thread that outlives OpenSSL's own clean-up
// at exit, be left unfreed.
enum class ThreadState : std::uint8_t {
  kAllocatorAndOpenSsl,
  kAllocatorOnly,
};

// Heap room a thread's launch first makes sure of for each thread launched
// and not yet past its first allocation, its own included, so that what each
// new thread makes for itself (the allocator's cache: about 50 KiB) is taken
// from memory the heap already holds. Those checks and the threads' first
// allocations take turns (threads launched together make the rest of their
// state at once).
inline constexpr std::size_t kThreadStateRoom = std::size_t{256} << 10;

class Thread {
 public:
  Thread() noexcept;
  Thread(Thread&& other) noexcept;
  // This thread must not be joinable.
  Thread& operator=(Thread&& other) noexcept;
  // Must be joined or detached first (as a std::thread must).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // A thread with a stack of `stack_bytes` (rounded up to pages, at least the
  // system's minimum) that runs prepare_this_thread(state) and then `body`; returns
  // once the thread has made its state. The error: the system's reason the
  // thread could not be made (EAGAIN: no task or stack room left), or ENOMEM
  // when there was no room for its state (the thread has then ended and been
  // joined). An exception escaping `body` ends the thread, logged. Threads
  // made together are made with launch() and ready_all() instead.
  static std::expected<Thread, std::error_code> start(std::size_t stack_bytes, std::function<void()> body,
                                                      ThreadState state = ThreadState::kAllocatorAndOpenSsl);

  // start() in two steps, so that threads made together make their state at
  // the same time rather than one after the other (each wait for a new
  // thread's report is a scheduling delay): launch() makes the thread and
  // returns at once; ready() waits until the thread has made its state, and
  // gives start()'s ENOMEM when it could not (the thread has then ended and
  // been joined, and is no longer joinable). A launched thread is joinable
  // until then; join() and detach() wait for its report first.
  static std::expected<Thread, std::error_code> launch(std::size_t stack_bytes, std::function<void()> body,
                                                       ThreadState state = ThreadState::kAllocatorAndOpenSsl);
  std::error_code ready() noexcept;
  // ready() on each of `threads`, all of them whatever each gives: the first
  // error, if any (those that could not make their state are no longer
  // joinable).
  static std::error_code ready_all(std::span<Thread> threads) noexcept;

  bool joinable() const noexcept { return joinable_; }
  // True when called on this thread.
  bool is_current() const noexcept;
  void join();
  void detach();

 private:
  struct Launch;
  static void* run(void* launch);

  pthread_t handle_{};
  bool joinable_ = false;
  // Until ready(): the hand-over the launched thread reports to.
  std::unique_ptr<Launch> launch_;
};

// Makes this thread's lazy state now (see above); ENOMEM when part of it
// cannot be had. Thread::start runs it on every thread it makes; the main
// thread runs it itself.
std::error_code prepare_this_thread(ThreadState state = ThreadState::kAllocatorAndOpenSsl);

// Makes sure the heap holds at least `bytes` of free room, by taking a block
// of that size and giving it back; false when it cannot be had. The heap
// (jemalloc) keeps the address space it maps, so the room stays the heap's.
bool reserve_heap_room(std::size_t bytes) noexcept;

// Runs `io` until it runs out of work or is stopped, as io_context::run does,
// and goes on after an exception escapes one of its handlers (written to
// standard error, without taking memory: it may be what is missing).
void run_catching(boost::asio::io_context& io) noexcept;

// Writes "[!] {what}: {the exception's text}" and a line end to standard
// error without taking memory; for code that catches what it cannot answer.
void log_fault(const char* what, const std::exception_ptr& fault) noexcept;

}  // namespace tolvex::common
