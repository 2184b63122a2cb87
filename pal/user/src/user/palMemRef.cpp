// Block references, the public heap factory and their flat forms in the
// user library: requests are routed to the default heaps of this process's
// manager (or of the fixed shared memory manager with flags bit 0).
#include <string.h>

#include <mutex>

#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/palMemRef.h"

namespace {

// The user build cannot provide contiguous or below-4G memory; requests carrying either flag are
// refused with kPalErrNotSupported.
constexpr uint32_t kKernelOnlyFlags = kPimmContiguous | kPimmBelow4G;
// Requests of up to 63999 bytes share a default heap; larger ones each get a heap holding a single
// block.
constexpr uint32_t kSingleBlockThreshold = 63999;

// Sizes arrive as 64 bits, but heaps take 32; for example 0x100000000 fails with kPalErrTooLarge,
// while 0xFFFFFFFF passes.
bool refFits32(uint64_t value, int32_t *status) {
  if (value <= 0xFFFFFFFFull) return true;
  palSetError(status, kPalErrTooLarge);
  return false;
}

// The manager flags bit 0 selects; null with -50265 when it cannot be had.
tPIMMmemoryManager *managerFor(uint32_t flags, int32_t *status) {
  tPIMMmemoryManager *m = (flags & kPimmManagerOwn) ? pimm::fixedSharedManager() : gTheMemoryManager;
  if (!m) palSetError(status, (flags & kPimmManagerOwn) ? int32_t(kPalErrNoFixedShared) : kPalErrMemoryFull);
  return m;
}

// The heap a block of this process belongs to (null for user blocks).
tPIMMheap *heapOf(const tPIMMblock *b) {
  // A shared block is found through its attached shared heap, so this is null until the heap is
  // attached; a user block wraps an external pointer and has no heap, so releasing it frees
  // nothing.
  switch (b->type()) {
    case kPimmBlockShared:
      return pimm::sharedBlockHeap(b);
    case kPimmBlockUser:
      return nullptr;
    default:
      return b->heap();
  }
}

uint8_t *blockAddress(const tPIMMblock *b) {
  if (!b) return nullptr;
  // For shared blocks the stored address is an offset from the heap's alignedBase: a base of
  // 0x70000000 and an offset of 0x40 give 0x70000040. The result is null while the heap is not
  // attached in this process.
  if (b->type() == kPimmBlockShared) {
    tPIMMheap *h = pimm::sharedBlockHeap(b);
    return h ? static_cast<uint8_t *>(h->alignedBase) + b->address : nullptr;
  }
  return reinterpret_cast<uint8_t *>(b->address);
}

}  // namespace

// ------------------------------------------------------------ factory

iMemHeap *tMemHeapFactory::create(const tMemHeapParameters &p, int32_t *status) {
  // The status is optional. An error already in it turns create into a no-op that returns null.
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  bool local1 = p.heapType == kMemHeapLocal || p.heapType == kMemHeapLocalGrowable;
  bool fixed = p.heapType == kMemHeapFixedSize || p.heapType == kMemHeapFixedSizeGrowable;
  if (!local1 && !fixed) {
    // Device heaps are a known type that this build does not support; any other unknown type is
    // out of range.
    palSetError(status, p.heapType == kMemHeapDevice ? kPalErrNotSupported : int32_t(kPalErrOutOfRange));
    return nullptr;
  }
  // heapSize is range-checked only for the fixed-size types, which pass it on as the heap size.
  if (!refFits32(p.size, status) || (fixed && !refFits32(p.heapSize, status))) return nullptr;
  tPIMMmemoryManager *m = managerFor(p.flags, status);
  if (!m) return nullptr;
  tPIMMheap *heap;
  if (local1) {
    // A plain local heap uses growable 1; a growable local heap takes its growable value from
    // heapSize.
    uint32_t growable = p.heapType == kMemHeapLocal ? 1 : uint32_t(p.heapSize);
    heap = ___tMemHeapFactory::createLocalHeap(p.size, p.flags, status, growable, m);
  } else {
    // A fixed-size growable heap takes its growable value from the growable field, not from
    // heapSize.
    uint32_t growable = p.heapType == kMemHeapFixedSize ? 1 : p.growable;
    heap = ___tMemHeapFactory::createFixedSizeHeap(p.heapSize, uint32_t(p.size), p.flags, status, growable, m);
  }
  // A heap that is made but cannot be listed is destroyed at once, and the listing error stays in
  // status.
  if (heap && !palIsError(*status)) palMergeStatus(status, m->addHeapToUserHeapList(heap));
  if (palIsError(*status)) {
    int32_t ignored = 0;
    ___tMemHeapFactory::destroy(heap, &ignored);
    return nullptr;
  }
  return heap;
}

void tMemHeapFactory::destroy(iMemHeap *heap, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!heap) return;
  tPIMMmemoryManager *m = heap->memoryManager;
  // A heap that is missing from its manager's user list (for example a default heap) still gets
  // destroyed, but is reported as kPalErrNotPossible unless an earlier error is already set.
  if ((!m || !m->removeHeapFromUserHeapList(heap)) && !palIsError(*status)) *status = kPalErrNotPossible;
  ___tMemHeapFactory::destroy(heap, status);
}

// ---------------------------------------------------------- references

namespace {
std::mutex gPageLockedHeapMutex;

// The manager's page-locked heap, made on its first request (locking needs
// the kernel); null with the status set when it cannot be made.
iMemHeap *pageLockedHeapOf(tPIMMmemoryManager *mgr, int32_t *status) {
  // The mutex makes concurrent first requests create only one page-locked heap.
  std::lock_guard<std::mutex> g(gPageLockedHeapMutex);
  if (!mgr->pageLockedHeap) {
    int32_t made = 0;
    // Page-locking opens the kernel connection, which start-up must avoid, so this 10000-byte heap
    // is made only on demand. It takes the manager's own bit so that the fixed shared manager's
    // heap draws on fixed shared memory.
    mgr->pageLockedHeap = ___tMemHeapFactory::createLocalHeap(
        10000, kPimmPageLocked | (mgr->managerFlags & kPimmManagerOwn), &made, 1, mgr);
    // The field stays null after a failure, so the next request tries to create the heap again.
    if (!mgr->pageLockedHeap) palSetError(status, palIsError(made) ? made : kPalErrMemoryFull);
  }
  return mgr->pageLockedHeap;
}
}  // namespace

// A block of a shared heap this process has not attached yet resolves only
// once the heap is attached.
tPIMMblock *tMemBlockReferenceBase::_getBlock() const {
  // A handle can name a shared block whose heap is not attached here; such a block returns null
  // rather than a header whose address cannot be resolved.
  tPIMMblock *b = tPIMMblockHeaderStackBase::getBlockHeader(handle);
  if (b && b->type() == kPimmBlockShared && !pimm::sharedBlockHeap(b)) return nullptr;
  return b;
}

// ------------------------------------------------- the reference's pieces

const uint32_t pimm::kExternalOriginShared = kAddrProcessShared;
const uint32_t pimm::kExternalOriginProcess = kAddrProcess;

void *pimm::referenceAddress(const tPIMMblock *b) { return blockAddress(b); }

// Shared blocks are locked through the shared-memory path; every other block locks itself.
int32_t pimm::referenceLock(tPIMMblock *b) {
  return b->type() == kPimmBlockShared ? pimm::lockSharedBlock(b) : b->_lockBlock();
}

int32_t pimm::referenceUnlock(tPIMMblock *b) {
  return b->type() == kPimmBlockShared ? pimm::unlockSharedBlock(b) : b->_unlockBlock();
}
void *pimm::referencePagedAddress(const tPIMMblock *b) { return blockAddress(b); }

// Heap choice by size m, alignment a and flags: m=48 with a=16 goes to fixedSizeHeap; m=100 goes
// to publicHeap; page-locked up to 63999 bytes goes to the page-locked heap; m=64000 gets a
// single-block heap.
tPIMMheap *pimm::referenceDefaultHeap(uint32_t m, uint32_t a, uint32_t flags, tPIMMblock **single, int32_t *status) {
  tPIMMmemoryManager *mgr = managerFor(flags, status);
  if (!mgr) return nullptr;
  if (flags & kPimmShared) {
    // Floating shared memory is set up on first use; if it is still missing afterwards, the result
    // is kPalErrNoFixedShared.
    if (!mgr->publicFloatingSharedHeap) pimm::setupFloatingSharedMemory();
    if (!mgr->publicFloatingSharedHeap) palSetError(status, kPalErrNoFixedShared);
    return mgr->publicFloatingSharedHeap;
  }
  if ((flags & (kPimmPageLocked | kKernelOnlyFlags)) == kPimmPageLocked && m <= kSingleBlockThreshold)
    return pageLockedHeapOf(mgr, status);
  if (m <= 64 && a == 16 && !(flags & kKernelOnlyFlags)) return mgr->fixedSizeHeap;
  if (m <= kSingleBlockThreshold && !(flags & kKernelOnlyFlags)) return mgr->publicHeap;
  if (flags & kKernelOnlyFlags) {
    palSetError(status, int32_t(kPalErrNotSupported));
    return nullptr;
  }
  // A page-locked request above the threshold also reaches here, with its flags passed to the
  // single-block heap.
  tPIMMheap *heap = ___tMemHeapFactory::createSingleBlockHeap(m, flags, a, single, status, mgr);
  if (!heap) {
    *single = nullptr;
    return nullptr;
  }
  // The listing lets singleBlockHeapReleased find and remove this heap later.
  int32_t listed = mgr->addHeapToSingleBlockHeapList(heap);
  if (palIsError(listed)) {
    // Not listed: the block and its heap go at once.
    int32_t ignored = 0;
    ___tMemHeapFactory::destroy(heap, &ignored);
    *single = nullptr;
    palSetError(status, listed);
  }
  // The single-block path always returns null: on success the caller gets the block through
  // *single; on failure *single is null as well.
  return nullptr;
}

void pimm::referenceRelease(tPIMMblock *b, int32_t *status) {
  // A user block has no heap, so releasing it is a no-op; a heap's release result is merged into
  // status.
  if (tPIMMheap *h = heapOf(b)) palMergeStatus(status, h->_release(b));
}

int32_t pimm::referenceListExternal(tPIMMblock *b, uint32_t pimmOrigin) {
  // Fails with kPalErrNotPossible when no manager is loaded in this process.
  return gTheMemoryManager ? gTheMemoryManager->addBlockToUserBlockList(b, pimmOrigin) : int32_t(kPalErrNotPossible);
}

bool pimm::referenceUnlistExternal(tPIMMblock *b) {
  if (gTheMemoryManager) gTheMemoryManager->removeBlockFromUserBlockList(b);
  return true;  // the header goes back whether or not a list held it
}

// ------------------------------------------- operations of this build

void *tMemBlockReferenceBase::mapMemoryToUserMode(uint64_t length, uint64_t offset, int32_t *status) {
  // Range errors take precedence; otherwise mapping is unsupported here, and the result is always
  // null.
  if (refFits32(length, status) && refFits32(offset, status)) palSetError(status, kPalErrNotSupported);
  return nullptr;
}

void tMemBlockReferenceBase::unmapMemoryFromUserMode(void *&address, int32_t *status) {
  address = nullptr;
  palSetError(status, kPalErrNotSupported);
}

uint64_t tMemBlockReferenceBase::getPhysicalAddress(uint64_t offset, int32_t *status) const {
  int32_t local = 0;
  if (!status) status = &local;
  // An error that is already pending makes this return 0 without asking the kernel.
  if (palIsError(*status)) return 0;
  tPIMMblock *b = _getBlock();
  uint8_t *address = blockAddress(b);
  if (!address) return 0;
  uint64_t physical = 0;
  // The offset is added to this process's address of the block before the kernel translates it;
  // for example 0x1000 plus 0x20 looks up 0x1020.
  palMergeStatus(status, tPIMMmemoryManager::getPhysicalAddress(reinterpret_cast<uint64_t>(address) + offset,
                                                                b->addressOrigin(), &physical));
  // Any error, whether new or merged, gives 0 instead of a partial address.
  return palIsError(*status) ? 0 : physical;
}

// ------------------------------------------------------ older classes

int32_t tPIMMheapReference::createLocalHeap(uint32_t size, uint32_t flags) {
  int32_t status = 0;
  // The fields are type, flags, size, heapSize and growable; with heapSize 1 the growable local
  // heap gets growable 1.
  tMemHeapParameters p{kMemHeapLocalGrowable, flags, size, 1, 0};
  heap = tMemHeapFactory::create(p, &status);
  return status;
}

int32_t tPIMMheapReference::createFixedSizeHeap(uint32_t heapSize, uint32_t blockSize, uint32_t flags) {
  int32_t status = 0;
  // The block size goes in size and the heap size in heapSize, which is the reverse of this
  // method's argument order.
  tMemHeapParameters p{kMemHeapFixedSizeGrowable, flags, blockSize, heapSize, 1};
  heap = tMemHeapFactory::create(p, &status);
  return status;
}

int32_t tPIMMheapReference::destroyHeap() {
  int32_t status = 0;
  tMemHeapFactory::destroy(heap, &status);
  // The reference is cleared even when destroy reports an error.
  heap = nullptr;
  return status;
}

int32_t pimmCopyMemory(const tMemBlockReferenceBase &source, tMemBlockReferenceBase &destination, uint64_t length,
                       uint64_t sourceOffset, uint64_t destinationOffset) {
  int32_t status = 0;
  // copy takes the destination first and the destination offset before the source offset;
  // pimmCopyMemory takes the source first, so every overload swaps both pairs.
  tMemBlockReferenceBase::copy(destination, source, length, destinationOffset, sourceOffset, &status);
  return status;
}
int32_t pimmCopyMemory(const void *source, void *destination, uint64_t length, uint64_t sourceOffset,
                       uint64_t destinationOffset) {
  int32_t status = 0;
  tMemBlockReferenceBase::copy(destination, source, length, destinationOffset, sourceOffset, &status);
  return status;
}
int32_t pimmCopyMemory(const tMemBlockReferenceBase &source, void *destination, uint64_t length, uint64_t sourceOffset,
                       uint64_t destinationOffset) {
  int32_t status = 0;
  tMemBlockReferenceBase::copy(destination, source, length, destinationOffset, sourceOffset, &status);
  return status;
}
int32_t pimmCopyMemory(const void *source, tMemBlockReferenceBase &destination, uint64_t length, uint64_t sourceOffset,
                       uint64_t destinationOffset) {
  int32_t status = 0;
  tMemBlockReferenceBase::copy(destination, source, length, destinationOffset, sourceOffset, &status);
  return status;
}

// --------------------------------------------------------------- flat

typedef tMemBlockReferenceBase tRef;

namespace {
// Every heap made through the flat interface passes growable 1.
iMemHeap *createOfType(uint32_t type, uint64_t size, uint64_t heapSize, uint32_t flags, int32_t *status) {
  tMemHeapParameters p{type, flags, size, heapSize, 1};
  return tMemHeapFactory::create(p, status);
}
}  // namespace

extern "C" {

iMemHeap *tMemHeap_createLocal(uint64_t size, uint32_t flags, int32_t *status) {
  // heapSize 1 becomes the local heap's growable value, which is 1.
  return createOfType(kMemHeapLocalGrowable, size, 1, flags, status);
}
iMemHeap *tMemHeap_createFixedSize(uint64_t heapSize, uint64_t blockSize, uint32_t flags, int32_t *status) {
  return createOfType(kMemHeapFixedSizeGrowable, blockSize, heapSize, flags, status);
}
iMemHeap *tMemHeap_createDevice(uint64_t, uint32_t flags, uint32_t, const void *, int32_t *status) {
  // Size, value and devices are ignored; create always refuses the device type with
  // kPalErrNotSupported.
  return createOfType(kMemHeapDevice, 0, 0, flags, status);
}
void tMemHeap_destroy(iMemHeap *heap, int32_t *status) { tMemHeapFactory::destroy(heap, status); }

void tMemBlockReference_allocate(tRef *r, uint64_t size, int32_t *status, uint32_t flags, uint32_t alignment) {
  r->allocate(size, status, flags, alignment);
}
void tMemBlockReference_allocateFromHeap(tRef *r, iMemHeap *heap, uint64_t size, int32_t *status, uint32_t flags,
                                         uint32_t alignment) {
  r->allocate(size, heap, status, flags, alignment);
}
void tMemBlockReference_allocateFromDevice(tRef *r, uint64_t size, uint32_t value, int32_t *status, uint32_t flags,
                                           uint32_t alignment, const void *devices) {
  r->allocate(size, value, status, flags, alignment, devices);
}
void tMemBlockReference_free(tRef *r, int32_t *status) { r->free(status); }
void tMemBlockReference_assignPointer(tRef *r, const void *pointer, int32_t *status) {
  r->assignPointer(pointer, status);
}
void tMemBlockReference_assignExternalPointer(tRef *r, uint64_t size, void *pointer, int32_t *status,
                                              void *pageLocked) {
  r->assignExternalPointer(size, pointer, status, pageLocked);
}
void tMemBlockReference_unassignExternalPointer(tRef *r, int32_t *status) { r->unassignExternalPointer(status); }
void tMemBlockReference_lockBlock(tRef *r, int32_t *status) { r->lockBlock(status); }
void tMemBlockReference_unlockBlock(tRef *r, int32_t *status) { r->unlockBlock(status); }
void *tMemBlockReference_getPointer(tRef *r, int32_t *status) { return r->getPointer(status); }
void *tMemBlockReference_getPagedPointer(tRef *r, int32_t *status) { return r->getPagedPointer(status); }
void *tMemBlockReference_getPageLockedPointer(tRef *r, int32_t *status) { return r->getPageLockedPointer(status); }
void *tMemBlockReference_mapMemoryToUserMode(tRef *r, uint64_t length, uint64_t offset, int32_t *status) {
  return r->mapMemoryToUserMode(length, offset, status);
}
void tMemBlockReference_unmapMemoryFromUserMode(tRef *r, void **address, int32_t *status) {
  // address must point to a valid pointer, which receives null.
  r->unmapMemoryFromUserMode(*address, status);
}
void tMemBlockReference_openSharedMemory(tRef *r, const char *name, uint64_t size, uint32_t flags, int32_t *status) {
  r->openSharedMemory(name, size, flags, status);
}
void tMemBlockReference_closeSharedMemory(tRef *r, int32_t *status) { r->closeSharedMemory(status); }
uint64_t tMemBlockReference_getPhysicalAddress(tRef *r, uint64_t offset, int32_t *status) {
  return r->getPhysicalAddress(offset, status);
}
uint32_t tMemBlockReference_getBlockSize(tRef *r, int32_t *status) { return r->getBlockSize(status); }
void tMemBlockReference_copy(tRef *d, tRef *s, uint64_t length, uint64_t dOffset, uint64_t sOffset, int32_t *status) {
  tRef::copy(*d, *s, length, dOffset, sOffset, status);
}
void tMemBlockReference_copy1(void *d, tRef *s, uint64_t length, uint64_t dOffset, uint64_t sOffset, int32_t *status) {
  tRef::copy(d, *s, length, dOffset, sOffset, status);
}
void tMemBlockReference_copy2(tRef *d, const void *s, uint64_t length, uint64_t dOffset, uint64_t sOffset,
                              int32_t *status) {
  tRef::copy(*d, s, length, dOffset, sOffset, status);
}
void tMemBlockReference_copy3(void *d, const void *s, uint64_t length, uint64_t dOffset, uint64_t sOffset,
                              int32_t *status) {
  tRef::copy(d, s, length, dOffset, sOffset, status);
}
void tMemBlockReference_copy4(tRef *d, tRef *s, const void *ignored, uint64_t length, uint64_t dOffset,
                              uint64_t sOffset, int32_t *status) {
  // The extra pointer is passed straight to the four-argument copy overload unchanged.
  tRef::copy(*d, *s, ignored, length, dOffset, sOffset, status);
}

int32_t tPIMMblockReference_allocateMemory(tPIMMblockReferenceBase *r, uint64_t size, uint32_t flags,
                                           uint32_t alignment) {
  return r->allocateMemory(size, flags, alignment);
}
int32_t tPIMMblockReference_freeMemory(tPIMMblockReferenceBase *r) { return r->freeMemory(); }
int32_t tPIMMblockReference_assignPointer(tPIMMblockReferenceBase *r, const void *pointer) {
  return r->assignPointer(pointer);
}
int32_t tPIMMblockReference_assignExternalPointer(tPIMMblockReferenceBase *r, uint64_t size, void *pointer,
                                                  void *pageLocked) {
  return r->assignExternalPointer(size, pointer, pageLocked);
}
int32_t tPIMMblockReference_unassignExternalPointer(tPIMMblockReferenceBase *r) { return r->unassignExternalPointer(); }
void *tPIMMblockReference_getPointer(tPIMMblockReferenceBase *r) { return r->getPointer(); }
void *tPIMMblockReference_getPagedPointer(tPIMMblockReferenceBase *r) { return r->getPagedPointer(); }
void *tPIMMblockReference_getPageLockedPointer(tPIMMblockReferenceBase *r) { return r->getPageLockedPointer(); }
uint32_t tPIMMblockReference_getBlockSize(tPIMMblockReferenceBase *r) { return r->getBlockSize(); }
int32_t tPIMMblockReference_lockBlock(tPIMMblockReferenceBase *r) { return r->lockBlock(); }
int32_t tPIMMblockReference_unlockBlock(tPIMMblockReferenceBase *r) { return r->unlockBlock(); }
int32_t pimmCopyMemoryForC(const tMemBlockReferenceBase *source, tMemBlockReferenceBase *destination, uint64_t length,
                           uint64_t sourceOffset, uint64_t destinationOffset) {
  // Both pointers are dereferenced, so neither may be null.
  return pimmCopyMemory(*source, *destination, length, sourceOffset, destinationOffset);
}

}  // extern "C"
