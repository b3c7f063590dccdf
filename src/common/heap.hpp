// How the process's heap treats large blocks.
//
// The node allocates and frees whole-ledger buffers again and again (a sync's
// reply and the state read from it, the text of every save, replies of whole
// tables), on whichever thread runs the work. Left to itself the C library
// raises its threshold for serving a block from its own mapping each time
// such a block is freed, so later ones come from the per-thread arenas, and
// every thread's arena ends up keeping a ledger's worth of free pages that
// trimming cannot give back. With the threshold fixed, every block of at
// least kLargeBlockBytes has a mapping of its own, returned to the system the
// moment it is freed; only small blocks stay in the arenas. Fixing it also
// fixes the size of free memory at the top of a heap past which the library
// gives the top back at once; that is set to twice the threshold, as the
// library itself would move it, so that work which frees and takes the same
// few hundred KiB again and again (a model's logits every token) does not
// hand its pages back and fault them in anew each time.
#pragma once

#include <cstddef>

namespace tolvex::common {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;
inline constexpr std::size_t kKeptHeapTopBytes = 2 * kLargeBlockBytes;

// Fixes the threshold at kLargeBlockBytes (and the top kept at
// kKeptHeapTopBytes). Call once at start-up, before any
// thread is started. Does nothing on a C library without the setting.
void keep_large_blocks_outside_arenas();

// Hands the free pages of every arena back to the system, at most once a
// second (later calls within the second do nothing). For work that frees a
// whole table's worth of small blocks at once (the records of a ledger read
// from a sync or copied for a reply, the value tree of a peer table): they
// stay in the arena of whichever thread made them, so without this every
// thread's arena grows to hold a table's worth of free pages.
void release_free_heap();
// The same at once, whenever called.
void release_free_heap_now();

}  // namespace tolvex::common
