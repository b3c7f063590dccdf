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
// (the target tolvex_heap in CMakeLists.txt) with its settings in heap.cpp:
// freed pages stay for reuse a few seconds, so a buffer freed and taken again
// (as every sync does) costs no page faults, and the allocator's background
// thread hands back what stays unused longer, never on a request's path.
// Nothing in the code trims the heap.
//
// Builds with a sanitizer keep the sanitizer's heap.
#pragma once

namespace tolvex::common {

// Does nothing: the heap hands free pages back by itself. Kept for callers
// that trimmed it before.
inline void release_free_heap() {}

}  // namespace tolvex::common
