// The user library's memory interface: block references (a block named by
// its 32-bit handle), the public heap factory, their flat forms, the
// allocation entry points and the layer's operator new and delete.
//
// Requests of at most 64 bytes at alignment 16 come from the fixed-size
// heap, page-locked ones below 64,000 bytes from the page-locked heap,
// 64,000 bytes and more from a heap of their own, the rest from the public
// heap. Memory from any new overload may be freed by any delete overload.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "qv/pal/palMem.h"
#include "qv/pal/palMemBlockRef.h"
#include "qv/pal/palPIMMBlockRef.h"

enum tMemAllocationFlags : uint32_t {};
enum tPIMMallocationFlags : uint32_t {};

// Heap types of the public factory.
enum : uint32_t {
  kMemHeapLocal = 1,
  kMemHeapFixedSize = 3,
  kMemHeapDevice = 4,
  kMemHeapLocalGrowable = 5,
  kMemHeapFixedSizeGrowable = 6,
};

#if !defined(QV_PAL_KERNEL_BUILD)
// The factory's request. size: a local heap's size, a fixed-size heap's
// block size; heapSize: a fixed-size heap's size (type 5 reads its low 32
// bits as growable); growable: type 6's.
struct tMemHeapParameters {
  uint32_t heapType;
  uint32_t flags;
  uint64_t size;
  uint64_t heapSize;
  uint32_t growable;
};

class QV_EXPORT tMemHeapFactory {
 public:
  static iMemHeap *create(const tMemHeapParameters &parameters, int32_t *status);
  // -50150 (the heap is still destroyed) when its manager did not list it.
  static void destroy(iMemHeap *heap, int32_t *status);
};
#endif

// The older heap reference: returns statuses; owns nothing.
class QV_EXPORT tPIMMheapReference {
 public:
  tPIMMheapReference() = default;
  explicit tPIMMheapReference(tPIMMheap *h) : heap(h) {}
  int32_t createLocalHeap(uint32_t size, uint32_t flags);
  int32_t createFixedSizeHeap(uint32_t heapSize, uint32_t blockSize, uint32_t flags);
  int32_t destroyHeap();
  int32_t _createLocalHeap(uint32_t, uint32_t) { return kPalErrUnderscoreForm; }
  int32_t _createSingleBlockHeap(uint32_t, uint32_t, uint32_t) { return kPalErrUnderscoreForm; }
  int32_t _createFixedSizeHeap(uint32_t, uint32_t, uint32_t) { return kPalErrUnderscoreForm; }
  int32_t _destroyHeap() { return kPalErrUnderscoreForm; }
  int32_t _pageUnlockHeaps() { return kPalErrUnderscoreForm; }

  tPIMMheap *heap = nullptr;
};

// Copies; note the order: source first.
QV_EXPORT int32_t pimmCopyMemory(const tMemBlockReferenceBase &source, tMemBlockReferenceBase &destination,
                                 uint64_t length, uint64_t sourceOffset, uint64_t destinationOffset);
QV_EXPORT int32_t pimmCopyMemory(const void *source, void *destination, uint64_t length, uint64_t sourceOffset,
                                 uint64_t destinationOffset);
QV_EXPORT int32_t pimmCopyMemory(const tMemBlockReferenceBase &source, void *destination, uint64_t length,
                                 uint64_t sourceOffset, uint64_t destinationOffset);
QV_EXPORT int32_t pimmCopyMemory(const void *source, tMemBlockReferenceBase &destination, uint64_t length,
                                 uint64_t sourceOffset, uint64_t destinationOffset);

// Allocation entry points. _memNewUsingCRT with flags 0 takes runtime
// memory behind a 16-byte prefix marked 0xFEFEFEFE; with flags, a block of
// the memory manager. _memDelete frees either.
QV_EXPORT void *_memNewUsingCRT(uint64_t size, uint32_t flags, int32_t *status);
QV_EXPORT void *_memNew(uint64_t size, uint32_t flags);
QV_EXPORT void _memDelete(void *pointer);

// The user build's flat forms; the kernel build's, of the same names, take
// other parameters (pimmCFormsK.cpp).
#if !defined(QV_PAL_KERNEL_BUILD)
extern "C" {
QV_EXPORT iMemHeap *tMemHeap_createLocal(uint64_t size, uint32_t flags, int32_t *status);
QV_EXPORT iMemHeap *tMemHeap_createFixedSize(uint64_t heapSize, uint64_t blockSize, uint32_t flags, int32_t *status);
QV_EXPORT iMemHeap *tMemHeap_createDevice(uint64_t size, uint32_t flags, uint32_t value, const void *devices,
                                          int32_t *status);
QV_EXPORT void tMemHeap_destroy(iMemHeap *heap, int32_t *status);
QV_EXPORT void tMemBlockReference_allocate(tMemBlockReferenceBase *r, uint64_t size, int32_t *status, uint32_t flags,
                                           uint32_t alignment);
QV_EXPORT void tMemBlockReference_allocateFromHeap(tMemBlockReferenceBase *r, iMemHeap *heap, uint64_t size,
                                                   int32_t *status, uint32_t flags, uint32_t alignment);
QV_EXPORT void tMemBlockReference_allocateFromDevice(tMemBlockReferenceBase *r, uint64_t size, uint32_t value,
                                                     int32_t *status, uint32_t flags, uint32_t alignment,
                                                     const void *devices);
QV_EXPORT void tMemBlockReference_free(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void tMemBlockReference_assignPointer(tMemBlockReferenceBase *r, const void *pointer, int32_t *status);
QV_EXPORT void tMemBlockReference_assignExternalPointer(tMemBlockReferenceBase *r, uint64_t size, void *pointer,
                                                        int32_t *status, void *pageLocked);
QV_EXPORT void tMemBlockReference_unassignExternalPointer(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void tMemBlockReference_lockBlock(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void tMemBlockReference_unlockBlock(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void *tMemBlockReference_getPointer(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void *tMemBlockReference_getPagedPointer(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void *tMemBlockReference_getPageLockedPointer(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void *tMemBlockReference_mapMemoryToUserMode(tMemBlockReferenceBase *r, uint64_t length, uint64_t offset,
                                                       int32_t *status);
QV_EXPORT void tMemBlockReference_unmapMemoryFromUserMode(tMemBlockReferenceBase *r, void **address, int32_t *status);
QV_EXPORT void tMemBlockReference_openSharedMemory(tMemBlockReferenceBase *r, const char *name, uint64_t size,
                                                   uint32_t flags, int32_t *status);
QV_EXPORT void tMemBlockReference_closeSharedMemory(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT uint64_t tMemBlockReference_getPhysicalAddress(tMemBlockReferenceBase *r, uint64_t offset, int32_t *status);
QV_EXPORT uint32_t tMemBlockReference_getBlockSize(tMemBlockReferenceBase *r, int32_t *status);
QV_EXPORT void tMemBlockReference_copy(tMemBlockReferenceBase *d, tMemBlockReferenceBase *s, uint64_t length,
                                       uint64_t dOffset, uint64_t sOffset, int32_t *status);
QV_EXPORT void tMemBlockReference_copy1(void *d, tMemBlockReferenceBase *s, uint64_t length, uint64_t dOffset,
                                        uint64_t sOffset, int32_t *status);
QV_EXPORT void tMemBlockReference_copy2(tMemBlockReferenceBase *d, const void *s, uint64_t length, uint64_t dOffset,
                                        uint64_t sOffset, int32_t *status);
QV_EXPORT void tMemBlockReference_copy3(void *d, const void *s, uint64_t length, uint64_t dOffset, uint64_t sOffset,
                                        int32_t *status);
QV_EXPORT void tMemBlockReference_copy4(tMemBlockReferenceBase *d, tMemBlockReferenceBase *s, const void *ignored,
                                        uint64_t length, uint64_t dOffset, uint64_t sOffset, int32_t *status);
}
#endif
// Both builds'.
extern "C" {
QV_EXPORT void *memNew(uint64_t size, uint32_t flags);
QV_EXPORT void memDelete(void *pointer);
}
#if !defined(QV_PAL_KERNEL_BUILD)
extern "C" {

QV_EXPORT int32_t tPIMMblockReference_allocateMemory(tPIMMblockReferenceBase *r, uint64_t size, uint32_t flags,
                                                     uint32_t alignment);
QV_EXPORT int32_t tPIMMblockReference_freeMemory(tPIMMblockReferenceBase *r);
QV_EXPORT int32_t tPIMMblockReference_assignPointer(tPIMMblockReferenceBase *r, const void *pointer);
QV_EXPORT int32_t tPIMMblockReference_assignExternalPointer(tPIMMblockReferenceBase *r, uint64_t size, void *pointer,
                                                            void *pageLocked);
QV_EXPORT int32_t tPIMMblockReference_unassignExternalPointer(tPIMMblockReferenceBase *r);
QV_EXPORT void *tPIMMblockReference_getPointer(tPIMMblockReferenceBase *r);
QV_EXPORT void *tPIMMblockReference_getPagedPointer(tPIMMblockReferenceBase *r);
QV_EXPORT void *tPIMMblockReference_getPageLockedPointer(tPIMMblockReferenceBase *r);
QV_EXPORT uint32_t tPIMMblockReference_getBlockSize(tPIMMblockReferenceBase *r);
QV_EXPORT int32_t tPIMMblockReference_lockBlock(tPIMMblockReferenceBase *r);
QV_EXPORT int32_t tPIMMblockReference_unlockBlock(tPIMMblockReferenceBase *r);
QV_EXPORT void *pimmNewPointer(uint64_t size, uint32_t flags);
QV_EXPORT void pimmDeletePointer(void *pointer);
QV_EXPORT int32_t pimmCopyMemoryForC(const tMemBlockReferenceBase *source, tMemBlockReferenceBase *destination,
                                     uint64_t length, uint64_t sourceOffset, uint64_t destinationOffset);
}
#endif

// The layer's operator new and delete beside the plain global ones (which
// the library replaces): none throws; failure is null.
QV_EXPORT void *operator new(size_t size, tMemAllocationFlags flags) noexcept;
QV_EXPORT void *operator new[](size_t size, tMemAllocationFlags flags) noexcept;
QV_EXPORT void *operator new(size_t size, tMemAllocationFlags flags, int32_t *status) noexcept;
QV_EXPORT void *operator new[](size_t size, tMemAllocationFlags flags, int32_t *status) noexcept;
QV_EXPORT void *operator new(size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept;
QV_EXPORT void *operator new[](size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept;
QV_EXPORT void *operator new(size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept;
QV_EXPORT void *operator new[](size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept;
QV_EXPORT void *operator new(size_t size, uint32_t value, tMemAllocationFlags flags, const void *devices) noexcept;
QV_EXPORT void *operator new[](size_t size, uint32_t value, tMemAllocationFlags flags, const void *devices) noexcept;
QV_EXPORT void *operator new(size_t size, uint32_t value, int32_t *status, tMemAllocationFlags flags,
                             const void *devices) noexcept;
QV_EXPORT void *operator new[](size_t size, uint32_t value, int32_t *status, tMemAllocationFlags flags,
                               const void *devices) noexcept;
QV_EXPORT void *operator new(size_t size, tPIMMallocationFlags flags) noexcept;
QV_EXPORT void *operator new[](size_t size, tPIMMallocationFlags flags) noexcept;
QV_EXPORT void *operator new(size_t size, tPIMMheapReference &heap, tPIMMallocationFlags flags) noexcept;
QV_EXPORT void *operator new[](size_t size, tPIMMheapReference &heap, tPIMMallocationFlags flags) noexcept;
QV_EXPORT void operator delete(void *p, tMemAllocationFlags) noexcept;
QV_EXPORT void operator delete[](void *p, tMemAllocationFlags) noexcept;
QV_EXPORT void operator delete(void *p, tMemAllocationFlags, int32_t *) noexcept;
QV_EXPORT void operator delete[](void *p, tMemAllocationFlags, int32_t *) noexcept;
QV_EXPORT void operator delete(void *p, iMemHeap *, tMemAllocationFlags) noexcept;
QV_EXPORT void operator delete[](void *p, iMemHeap *, tMemAllocationFlags) noexcept;
QV_EXPORT void operator delete(void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept;
QV_EXPORT void operator delete[](void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept;
QV_EXPORT void operator delete(void *p, tPIMMallocationFlags) noexcept;
QV_EXPORT void operator delete[](void *p, tPIMMallocationFlags) noexcept;
QV_EXPORT void operator delete(void *p, tPIMMheapReference &, tPIMMallocationFlags) noexcept;
QV_EXPORT void operator delete[](void *p, tPIMMheapReference &, tPIMMallocationFlags) noexcept;

namespace pimm {
// Test seam: the library's own plain operator new, as its code binds it.
QV_EXPORT void *plainNewForTest(size_t size);
}  // namespace pimm
