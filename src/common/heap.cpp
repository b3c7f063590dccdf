// How the process's heap behaves.
//
// The node allocates and frees whole-ledger buffers again and again (a sync's
// reply and the state read from it, the text of every save, replies of whole
// tables) on whichever thread runs the work, and in between frees a ledger's
// worth of small blocks at once (the records of the state a sync replaced).
// Its memory has to follow its live data, and keeping it so may not cost the
// requests anything: no trim of the heap while a request waits, no fresh
// mapping faulted in for every whole-ledger buffer.
//
// The C library's allocator gives neither by itself: each thread's arena
// keeps a ledger's worth of free pages that only a trim hands back (and a
// trim of every arena takes tens of milliseconds of the thread running it),
// while giving large blocks mappings of their own faults every such buffer in
// afresh. So the node runs on jemalloc, linked into the programs that use it
// (the target tolvex_heap in CMakeLists.txt) with the settings below:
// freed pages stay for reuse about a second, so a buffer freed and taken again
// (as every sync does) costs no page faults, and the allocator's background
// thread hands back what stays unused longer, never on a request's path.
// Nothing in the code trims the heap. Chosen by measurement (bench/mesh/
// soak.sh, transfers relayed through an ordinary node on 16 and 24 MiB
// ledgers): with the C library's heap kept small by trims, the transfers ran
// at half the speed of the unbounded heap; with jemalloc's own defaults (four
// arenas a CPU, ten seconds of decay) the ordinary node still peaked past its
// bound; with the settings below it stays well inside it at full speed.
//
// Builds with a sanitizer keep the sanitizer's heap.
//
// This file is built only into the programs that link jemalloc.
#include <jemalloc/jemalloc.h>

#include <cstddef>
#include <limits>
#include <string>

// Read by jemalloc before the first allocation.
// - background_thread: a thread of the allocator's own purges free pages as
//   they age, so no request ever waits on it.
// - dirty_decay_ms: freed pages stay for reuse up to this long, handed back
//   over a smooth curve, the oldest first; long enough to cover the time from
//   one sync's whole-ledger buffers to the next's, short enough that what
//   bursts of large bodies and their parses leave (hundreds of MiB) goes back
//   within a second or two (at 2 s and more, sixteen 16 MiB bodies at once
//   peaked at 750 MB instead of 400, fifty sent slowly at 765 to 1,020 MB).
// - muzzy_decay_ms 0: pages handed back leave the resident size at once.
// - narenas 1: one arena for every thread (each thread's cache takes most
//   small blocks without touching it), so what one thread frees is what the
//   next takes, whichever thread it is; with four, each kept freed pages of
//   its own and the same bursts peaked up to 300 MB higher.
// - oversize_threshold 0: no arena of its own for blocks of 8 MiB and more,
//   whose pages it hands back the moment they are freed (so every
//   whole-ledger buffer would be faulted in afresh).
extern "C" {
// NOLINTNEXTLINE: the name and type are what jemalloc looks for.
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:1,oversize_threshold:0";
}

namespace {

// Each arena also hands back the pages of a freed block of 8 MiB or more at
// once, whatever the decay; that limit can only be set arena by arena once
// the arena exists. So before main every arena is made (by binding this
// thread to it in turn) and its limit lifted; large blocks then age like any
// other.
void keep_freed_large_blocks_for_reuse() {
  unsigned arenas = 0;
  std::size_t size = sizeof(arenas);
  if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0) return;
  unsigned own = 0;
  size = sizeof(own);
  if (mallctl("thread.arena", &own, &size, nullptr, 0) != 0) return;
  std::size_t no_limit = std::numeric_limits<std::size_t>::max();
  for (unsigned i = 0; i < arenas; ++i) {
    if (mallctl("thread.arena", nullptr, nullptr, &i, sizeof(i)) != 0) continue;
    const std::string name = "arena." + std::to_string(i) + ".oversize_threshold";
    mallctl(name.c_str(), nullptr, nullptr, &no_limit, sizeof(no_limit));
  }
  mallctl("thread.arena", nullptr, nullptr, &own, sizeof(own));
}

const bool kHeapSetUp = (keep_freed_large_blocks_for_reuse(), true);

}  // namespace
