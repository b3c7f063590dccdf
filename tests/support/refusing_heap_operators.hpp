// The test binary's operator new and delete, over the refusing heap
// (refusing_heap.hpp): include this in exactly one source file of a binary
// whose tests switch the heap.
#pragma once

#include <cstdlib>
#include <new>

#include "support/refusing_heap.hpp"

// The replacements pair malloc with free; the compiler, seeing a pointer from
// operator new reach free once the delete is inlined, would warn otherwise.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = tolvex::testing::refusing_heap::allocate(n)) return p;
  throw std::bad_alloc();
}
// The library's temporary buffers (a stable sort's) come from the nothrow
// form: it must pair with the delete above too.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return tolvex::testing::refusing_heap::allocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
