#include "common/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvex::common {

void keep_large_blocks_outside_arenas() {
#if defined(__GLIBC__)
  // Setting it also stops the library from moving it (and the trim
  // threshold) as blocks are freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace tolvex::common
