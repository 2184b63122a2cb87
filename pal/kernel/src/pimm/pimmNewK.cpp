// Operator new and delete with allocation flags or a heap; every delete
// form frees through the block handle in front of the pointer.
#include "qv/pal/kernel/pimmPackageK.h"

namespace {
// Draws a block from the given heap at 16-byte alignment and hands back its pointer; the status
// and flags pass through unchanged.
void *fromHeap(size_t size, iMemHeap *heap, int32_t *status, uint32_t flags) {
  tMemBlockReferenceBase r;
  r.allocate(size, heap, status, flags, 16);
  return r.getPointer(nullptr);
}
}  // namespace

// The flag-only forms leave the choice of heap to _memNewUsingCRT, which asks the manager for its
// default heap for this size and these flags.
void *operator new(size_t size, tMemAllocationFlags flags) noexcept { return _memNewUsingCRT(size, flags, nullptr); }
void *operator new(size_t size, tMemAllocationFlags flags, int32_t *status) noexcept {
  return _memNewUsingCRT(size, flags, status);
}
void *operator new(size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept {
  return fromHeap(size, heap, nullptr, flags);
}
void *operator new(size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept {
  return fromHeap(size, heap, status, flags);
}
// The forms taking a count and a uint64_t array yield null every time, and only the one with a
// status reports kPalErrNotSupported.
void *operator new(size_t, uint32_t, tMemAllocationFlags, const uint64_t *) noexcept { return nullptr; }
void *operator new(size_t, uint32_t, tMemAllocationFlags, const uint64_t *, int32_t *status) noexcept {
  palSetError(status, kPalErrNotSupported);
  return nullptr;
}
// The older flag forms: a block of the older reference at alignment 8.
void *operator new(size_t size, tPIMMallocationFlags flags) noexcept {
  tPIMMblockReferenceBase r;
  // allocateMemory answers zero on success, so only then is the pointer read; any other answer
  // gives null.
  return r.allocateMemory(size, flags, 8) ? nullptr : r.getPointer();
}
void *operator new(size_t size, tPIMMheapReference &heap, tPIMMallocationFlags flags) noexcept {
  tPIMMblockReferenceBase r;
  return r.allocateMemory(heap, size, flags, 8) ? nullptr : r.getPointer();
}
// Each array form forwards to the scalar form with the same size, so array and single objects come
// from the same heaps.
void *operator new[](size_t size, tPIMMallocationFlags flags) noexcept { return operator new(size, flags); }
void *operator new[](size_t size, tPIMMheapReference &heap, tPIMMallocationFlags flags) noexcept {
  return operator new(size, heap, flags);
}
// The placement arguments are ignored: _memDelete finds the block from the pointer alone and
// releases it to its own heap.
void operator delete(void *p, tPIMMallocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tPIMMallocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, tPIMMheapReference &, tPIMMallocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tPIMMheapReference &, tPIMMallocationFlags) noexcept { _memDelete(p); }
void *operator new[](size_t size, tMemAllocationFlags flags) noexcept { return operator new(size, flags); }
void *operator new[](size_t size, tMemAllocationFlags flags, int32_t *status) noexcept {
  return operator new(size, flags, status);
}
void *operator new[](size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept {
  return operator new(size, heap, flags);
}
void *operator new[](size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept {
  return operator new(size, heap, status, flags);
}
// As with the older forms, heap, flags and status play no part in freeing.
void operator delete(void *p, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, tMemAllocationFlags, int32_t *) noexcept { _memDelete(p); }
void operator delete(void *p, iMemHeap *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tMemAllocationFlags, int32_t *) noexcept { _memDelete(p); }
void operator delete[](void *p, iMemHeap *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept { _memDelete(p); }
