// Kernel allocations of the layer's own records: page-locked blocks of the
// kernel memory manager (IOMalloc before the memory package starts); a
// failed allocation is null (the callers report -50352), never an exception.
#pragma once

#include <stddef.h>

void *palkAlloc(size_t size);
void palkFree(void *block);
// Test seam: called with the size of every palkAlloc; true refuses it.
typedef bool (*tPalkAllocHook)(size_t size, void *context);
void palkSetAllocHook(tPalkAllocHook hook, void *context);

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
