// C forms of the heap factory and block references for other kernel
// modules: each takes the object first and does what the member does.
#include "qv/pal/kernel/pimmPackageK.h"

// Every block-reference form below takes a pointer to a tMemBlockReferenceBase as its first
// argument; the alias keeps the signatures short.
typedef tMemBlockReferenceBase tRef;

extern "C" {

QV_EXPORT iMemHeap *tMemHeap_createLocal(uint64_t size, uint32_t flags, int32_t *status) {
  // The empty braces value-initialise the parameter record, so every field not set below is zero.
  tMemHeapParametersKernel p{};
  p.type = kMemHeapLocalGrowable;
  p.flags = flags;
  p.local.size = size;
  // A growable local heap; size is the only sizing field that is set.
  p.local.growable = 1;
  return tMemHeapFactoryKernel::create(p, status);
}

// The caller gives heapSize before blockSize, but both land in the fixed sub-record of a growable
// fixed-size heap.
QV_EXPORT iMemHeap *tMemHeap_createFixedSize(uint64_t heapSize, uint64_t blockSize, uint32_t flags, int32_t *status) {
  tMemHeapParametersKernel p{};
  p.type = kMemHeapFixedSizeGrowable;
  p.flags = flags;
  p.fixed.blockSize = blockSize;
  p.fixed.heapSize = heapSize;
  p.fixed.growable = 1;
  return tMemHeapFactoryKernel::create(p, status);
}

QV_EXPORT iMemHeap *tMemHeap_createDevice(uint32_t flags, const uint64_t *devices, int32_t *status) {
  // Only the type, the flags and the caller's device array pointer are set; the factory reads the
  // array.
  tMemHeapParametersKernel p{};
  p.type = kMemHeapDevice;
  p.flags = flags;
  p.devices = devices;
  return tMemHeapFactoryKernel::create(p, status);
}

// Destroy goes through the same factory that created the heap, and its status is passed straight
// back.
QV_EXPORT void tMemHeap_destroy(iMemHeap *heap, int32_t *status) { tMemHeapFactoryKernel::destroy(heap, status); }

// Allocates with the default heap; the arguments keep the member's order.
QV_EXPORT void tMemBlockReference_allocate(tRef *r, uint64_t size, int32_t *status, uint32_t flags, uint32_t alignment) {
  r->allocate(size, status, flags, alignment);
}
// Here the heap comes right after the size in the member call, while the status moves to follow
// it.
QV_EXPORT void tMemBlockReference_allocateFromHeap(tRef *r, uint64_t size, iMemHeap *heap, int32_t *status, uint32_t flags,
                                         uint32_t alignment) {
  r->allocate(size, heap, status, flags, alignment);
}
// The device form passes the block count and the device array on to the member unchanged.
QV_EXPORT void tMemBlockReference_allocateFromDevice(tRef *r, uint64_t size, uint32_t count, int32_t *status, uint32_t flags,
                                           uint32_t alignment, const uint64_t *devices) {
  r->allocate(size, count, status, flags, alignment, devices);
}
QV_EXPORT void tMemBlockReference_free(tRef *r, int32_t *status) { r->free(status); }
// Makes the reference point at memory given by the caller.
QV_EXPORT void tMemBlockReference_assignPointer(tRef *r, const void *pointer, int32_t *status) {
  r->assignPointer(pointer, status);
}
// Arguments reach the member in the same order they arrive, including the optional pageLocked
// pointer.
QV_EXPORT void tMemBlockReference_assignExternalPointer(tRef *r, uint64_t size, void *pointer, uint32_t access,
                                              uint32_t addressOrigin, int32_t *status, void *pageLocked) {
  r->assignExternalPointer(size, pointer, access, addressOrigin, status, pageLocked);
}
// In the non-shared form the access value follows the status, unlike the shared form above, and
// this order matches the member.
QV_EXPORT void tMemBlockReference_assignExternalPointerNonShared(tRef *r, uint64_t size, void *pointer, uint32_t addressOrigin,
                                                       int32_t *status, uint32_t access, void *pageLocked) {
  r->assignExternalPointerNonShared(size, pointer, addressOrigin, status, access, pageLocked);
}
QV_EXPORT void tMemBlockReference_unassignExternalPointer(tRef *r, int32_t *status) { r->unassignExternalPointer(status); }
QV_EXPORT void tMemBlockReference_lockBlock(tRef *r, int32_t *status) { r->lockBlock(status); }
QV_EXPORT void tMemBlockReference_unlockBlock(tRef *r, int32_t *status) { r->unlockBlock(status); }
// The getters take the reference as const and return whatever the member returns.
QV_EXPORT void *tMemBlockReference_getPointer(const tRef *r, int32_t *status) { return r->getPointer(status); }
QV_EXPORT void *tMemBlockReference_getPagedPointer(const tRef *r, int32_t *status) { return r->getPagedPointer(status); }
QV_EXPORT void *tMemBlockReference_getPageLockedPointer(const tRef *r, int32_t *status) {
  return r->getPageLockedPointer(status);
}
// Maps size bytes at offset of the block into the calling process and returns the user address the
// member gives.
QV_EXPORT void *tMemBlockReference_mapMemoryToUserMode(tRef *r, uint64_t size, uint64_t offset, int32_t *status) {
  return r->mapMemoryToUserMode(size, offset, status);
}
// The C form takes the user address by pointer and dereferences it, so address must not be null.
QV_EXPORT void tMemBlockReference_unmapMemoryFromUserMode(tRef *r, void **address, int32_t *status) {
  r->unmapMemoryFromUserMode(*address, status);
}
// The physical address at offset within the block.
QV_EXPORT uint64_t tMemBlockReference_getPhysicalAddress(const tRef *r, uint64_t offset, int32_t *status) {
  return r->getPhysicalAddress(offset, status);
}
// The block size as a 32-bit value.
QV_EXPORT uint32_t tMemBlockReference_getBlockSize(const tRef *r, int32_t *status) { return r->getBlockSize(status); }
// Opens shared memory by name with the given size and flags.
QV_EXPORT void tMemBlockReference_openSharedMemory(tRef *r, const char *name, uint64_t size, uint32_t flags, int32_t *status) {
  r->openSharedMemory(name, size, flags, status);
}
QV_EXPORT void tMemBlockReference_closeSharedMemory(tRef *r, int32_t *status) { r->closeSharedMemory(status); }

// The copy forms pick a tRef::copy overload by which side is a reference and which is a raw
// pointer. This form copies n bytes from reference to reference at the given offsets.
QV_EXPORT void tMemBlockReference_copy(tRef *d, const tRef *s, uint32_t n, uint32_t dOff, uint32_t sOff, int32_t *status) {
  tRef::copy(*d, *s, n, dOff, sOff, status);
}
// copy1 copies from a reference into a raw pointer.
QV_EXPORT void tMemBlockReference_copy1(void *d, const tRef *s, uint32_t n, uint32_t dOff, uint32_t sOff, int32_t *status) {
  tRef::copy(d, *s, n, dOff, sOff, status);
}
// copy2 copies from a raw pointer into a reference.
QV_EXPORT void tMemBlockReference_copy2(tRef *d, const void *s, uint32_t n, uint32_t dOff, uint32_t sOff, int32_t *status) {
  tRef::copy(*d, s, n, dOff, sOff, status);
}
// copy3 has raw pointers on both sides.
QV_EXPORT void tMemBlockReference_copy3(void *d, const void *s, uint32_t n, uint32_t dOff, uint32_t sOff, int32_t *status) {
  tRef::copy(d, s, n, dOff, sOff, status);
}
// copy4 takes an extra uint32_t pointer that is never read, and otherwise works like the
// reference-to-reference form.
QV_EXPORT void tMemBlockReference_copy4(tRef *d, const tRef *s, uint32_t n, uint32_t dOff, uint32_t sOff, const uint32_t *,
                              int32_t *status) {
  tRef::copy(*d, *s, n, dOff, sOff, status);
}

}  // extern "C"
