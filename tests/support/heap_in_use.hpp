// The heap of a test binary, for tests that bound the memory code holds.
// heap_in_use() is what the C library's heap has handed out and not taken
// back (blocks of every thread, mapped ones too). Under a sanitizer the heap is
// the sanitizer's own (kSanitizerHeap), which the C library does not count.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace tolvex::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerHeap = true;
#else
inline constexpr bool kSanitizerHeap = false;
#endif
#else
inline constexpr bool kSanitizerHeap = false;
#endif

inline std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace tolvex::testing
