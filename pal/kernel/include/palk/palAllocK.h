// Kernel allocations of the layer's own records. They run on IOMalloc until
// the kernel memory manager serves them; a failed allocation is null (the
// callers report -50352), never an exception.
#pragma once

#include <stddef.h>

void *palkAlloc(size_t size);
void palkFree(void *block);

// Base of kernel-allocated classes: `new` and `delete` of them (also through
// a virtual destructor) go to the kernel allocator.
struct tKernelObject {
  static void *operator new(size_t size) noexcept { return palkAlloc(size); }
  static void *operator new[](size_t size) noexcept { return palkAlloc(size); }
  static void operator delete(void *block) noexcept { palkFree(block); }
  static void operator delete[](void *block) noexcept { palkFree(block); }
  // In place (statics built in their own storage).
  static void *operator new(size_t, void *where) noexcept { return where; }
  static void operator delete(void *, void *) noexcept {}
};
