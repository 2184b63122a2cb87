// Block references: the operations both builds share, over the per-build
// pieces of <qv/pal/palMemBlockRef.h>.
#include "qv/pal/palMemBlockRef.h"

#include <string.h>

#include "qv/pal/palMemRef.h"  // the older heap reference
#include "qv/pal/palPIMMBlockRef.h"

#include "palInternal.h"

namespace {

// Wraps caller memory in a user-type header with no slack, so the data is exactly size bytes at
// pointer and owner holds addressOrigin. A size past 32 bits or a prior error returns before
// handle is cleared; if listing fails the header is given back and the handle stays 0.
void assignExternal(uint32_t &handle, uint64_t size, void *pointer, uint32_t addressOrigin, uint32_t pimmOrigin,
                    int32_t *status, void *pageLocked) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!palFits32(size, status) || palIsError(*status)) return;
  handle = 0;
  // The shared forms take a header every process can name.
  tPIMMblock *b = tPIMMblock::take(pimmOrigin == kPimmOriginProcess ? 0u : uint32_t(kPimmShared));
  if (!b) return palSetError(status, kPalErrMemoryFull);
  b->init(kPimmBlockUser, uint32_t(size), 16, uint32_t(size), reinterpret_cast<uint64_t>(pointer),
          reinterpret_cast<uint64_t>(pageLocked), addressOrigin);
  int32_t listed = pimm::referenceListExternal(b, pimmOrigin);
  if (palIsError(listed)) {
    tPIMMblock::give(b);
    return palSetError(status, listed);
  }
  handle = b->handle;
}

}  // namespace

void tMemBlockReferenceBase::allocate(uint64_t size, int32_t *status, uint32_t flags, uint32_t alignment) {
  allocate(size, nullptr, status, flags, alignment);
}

// Sizes under 16 are allocated as 16 with alignment at least 16 and then shrunk, so a size of 5
// takes a 16-byte block cut to 5.
void tMemBlockReferenceBase::allocate(uint64_t size, iMemHeap *heap, int32_t *status, uint32_t flags,
                                      uint32_t alignment) {
  int32_t local = 0;
  if (!status) status = &local;
  handle = 0;
  if (!palFits32(size, status) || palIsError(*status)) return;
  uint32_t n = uint32_t(size), m = n < 16 ? 16 : n, a = alignment < 16 ? 16 : alignment;
  tPIMMblock *b = nullptr;
  if (!heap) {
    // The default heap may hand back a header directly in b or a heap to allocate from; with
    // neither, status is left as it set it.
    heap = pimm::referenceDefaultHeap(m, a, flags, &b, status);
    if (!heap && !b) return;
  }
  if (!b) b = heap->_allocate(m, flags, a);
  if (!b) return palSetError(status, kPalErrMemoryFull);
  if (n < 16) b->changeBlockSize(n, a);
  handle = b->handle;
}

// This form allocates nothing: a size that fits 32 bits reports kPalErrNotSupported.
void tMemBlockReferenceBase::allocate(uint64_t size, uint32_t, int32_t *status, uint32_t, uint32_t, const void *) {
  handle = 0;
  if (palFits32(size, status)) palSetError(status, kPalErrNotSupported);
}

void tMemBlockReferenceBase::free(int32_t *status) {
  if (!handle) return;
  tPIMMblock *b = _getBlock();
  handle = 0;  // before the release runs
  if (!b) return;
  // A user block's memory belongs to the caller, so only the header is handed back, and only when
  // unlisting says so; other blocks go back through referenceRelease.
  if (b->type() == kPimmBlockUser) {
    if (pimm::referenceUnlistExternal(b)) tPIMMblock::give(b);
    return;
  }
  pimm::referenceRelease(b, status);
}

void tMemBlockReferenceBase::assignPointer(const void *pointer, int32_t *status) {
  if (status && palIsError(*status)) return;
  handle = 0;
  // Reads the handle from the 4-byte prefix 16 bytes before the data, where writePrefix or a
  // shared heap put it; a null pointer leaves the handle 0.
  if (pointer) memcpy(&handle, static_cast<const uint8_t *>(pointer) - 16, 4);
}

// The shared forms take headers other processes can name; the NonShared forms below take process
// headers, and the unnamed parameters are ignored.
void tMemBlockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, int32_t *status, void *locked) {
  assignExternal(handle, size, pointer, pimm::kExternalOriginShared, kPimmOriginShared, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, uint32_t, uint32_t origin,
                                                   int32_t *status, void *locked) {
  assignExternal(handle, size, pointer, origin, kPimmOriginShared, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, uint32_t, int32_t *status,
                                                   void *locked) {
  assignExternal(handle, size, pointer, pimm::kExternalOriginShared, kPimmOriginShared, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointerNonShared(uint64_t size, void *pointer, int32_t *status, uint32_t,
                                                            void *locked) {
  assignExternal(handle, size, pointer, pimm::kExternalOriginProcess, kPimmOriginProcess, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointerNonShared(uint64_t size, void *pointer, uint32_t origin,
                                                            int32_t *status, uint32_t, void *locked) {
  assignExternal(handle, size, pointer, origin, kPimmOriginProcess, status, locked);
}

void tMemBlockReferenceBase::unassignExternalPointer(int32_t *status) {
  if (!handle) return;
  tPIMMblock *b = _getBlock();
  // Only a listed user block can be unassigned; anything else reports kPalErrNullOrUnregistered,
  // and the handle is cleared either way.
  if (b && b->type() == kPimmBlockUser && pimm::referenceUnlistExternal(b))
    tPIMMblock::give(b);
  else
    palSetError(status, kPalErrNullOrUnregistered);
  handle = 0;
}

void tMemBlockReferenceBase::lockBlock(int32_t *status) {
  if (status && palIsError(*status)) return;
  tPIMMblock *b = _getBlock();
  if (!b) return palSetError(status, kPalErrNullOrUnregistered);
  palMergeStatus(status, pimm::referenceLock(b));
}

void tMemBlockReferenceBase::unlockBlock(int32_t *status) {
  // Unlike lockBlock, an empty handle returns here without an error.
  if (!handle) return;
  tPIMMblock *b = _getBlock();
  if (!b) return palSetError(status, kPalErrNullOrUnregistered);
  palMergeStatus(status, pimm::referenceUnlock(b));
}

void *tMemBlockReferenceBase::getPointer(int32_t *status) const {
  // Each getter returns null or 0 on a prior error or when the handle has no block.
  if (status && palIsError(*status)) return nullptr;
  tPIMMblock *b = _getBlock();
  return b ? pimm::referenceAddress(b) : nullptr;
}

void *tMemBlockReferenceBase::getPagedPointer(int32_t *status) const {
  if (status && palIsError(*status)) return nullptr;
  tPIMMblock *b = _getBlock();
  return b ? pimm::referencePagedAddress(b) : nullptr;
}

void *tMemBlockReferenceBase::getPageLockedPointer(int32_t *status) const {
  if (status && palIsError(*status)) return nullptr;
  tPIMMblock *b = _getBlock();
  // Read straight from the header, so it is 0 when no locked address is recorded.
  return b ? reinterpret_cast<void *>(b->pageLockedAddress) : nullptr;
}

uint32_t tMemBlockReferenceBase::getBlockSize(int32_t *status) const {
  if (status && palIsError(*status)) return 0;
  tPIMMblock *b = _getBlock();
  return b ? b->size : 0;
}

void tMemBlockReferenceBase::copy(void *destination, const void *source, uint64_t length, uint64_t dOffset,
                                  uint64_t sOffset, int32_t *status) {
  // A zero length or an error already in status copies nothing; offsets are in bytes from each
  // start.
  if ((status && palIsError(*status)) || !length) return;
  // Overlap-safe, and as fast as a copy when the ranges are apart.
  memmove(static_cast<uint8_t *>(destination) + dOffset, static_cast<const uint8_t *>(source) + sOffset, length);
}
void tMemBlockReferenceBase::copy(tMemBlockReferenceBase &d, const tMemBlockReferenceBase &s, uint64_t length,
                                  uint64_t dOffset, uint64_t sOffset, int32_t *status) {
  if ((status && palIsError(*status)) || !length) return;
  // Resolves both references to their data pointers with no status and uses the raw copy.
  copy(d.getPointer(nullptr), s.getPointer(nullptr), length, dOffset, sOffset, status);
}
void tMemBlockReferenceBase::copy(tMemBlockReferenceBase &d, const tMemBlockReferenceBase &s, const void *,
                                  uint64_t length, uint64_t dOffset, uint64_t sOffset, int32_t *status) {
  // The extra pointer argument is ignored.
  copy(d, s, length, dOffset, sOffset, status);
}
void tMemBlockReferenceBase::copy(void *d, const tMemBlockReferenceBase &s, uint64_t length, uint64_t dOffset,
                                  uint64_t sOffset, int32_t *status) {
  if ((status && palIsError(*status)) || !length) return;
  copy(d, s.getPointer(nullptr), length, dOffset, sOffset, status);
}
void tMemBlockReferenceBase::copy(tMemBlockReferenceBase &d, const void *s, uint64_t length, uint64_t dOffset,
                                  uint64_t sOffset, int32_t *status) {
  if ((status && palIsError(*status)) || !length) return;
  copy(d.getPointer(nullptr), s, length, dOffset, sOffset, status);
}

// ------------------------------------------------------ older reference

namespace {
// Runs an operation of the newer reference on this handle with a private
// status and stores the handle back.
template <class Op>
int32_t onHandle(uint32_t &handle, Op op) {
  // The temporary starts from the stored handle and a zero status, so errors from earlier calls
  // never block the operation; writing the handle back keeps what allocate, free or unassign did
  // to it, so freeMemory leaves handle 0.
  tMemBlockReferenceBase r;
  r.handle = handle;
  int32_t status = 0;
  op(r, &status);
  handle = r.handle;
  return status;
}
tMemBlockReferenceBase asRef(uint32_t handle) {
  // The const getters use a copy and write nothing back.
  tMemBlockReferenceBase r;
  r.handle = handle;
  return r;
}
}  // namespace

int32_t tPIMMblockReferenceBase::allocateMemory(uint64_t size, uint32_t flags, uint32_t alignment) {
  // Returns the status the newer reference set, 0 when it set none.
  return onHandle(handle, [&](tMemBlockReferenceBase &r, int32_t *s) { r.allocate(size, s, flags, alignment); });
}
int32_t tPIMMblockReferenceBase::allocateMemory(tPIMMheapReference &heap, uint64_t size, uint32_t flags,
                                                uint32_t alignment) {
  return onHandle(handle,
                  [&](tMemBlockReferenceBase &r, int32_t *s) { r.allocate(size, heap.heap, s, flags, alignment); });
}
int32_t tPIMMblockReferenceBase::freeMemory() {
  return onHandle(handle, [](tMemBlockReferenceBase &r, int32_t *s) { r.free(s); });
}
int32_t tPIMMblockReferenceBase::assignPointer(const void *pointer) {
  return onHandle(handle, [&](tMemBlockReferenceBase &r, int32_t *s) { r.assignPointer(pointer, s); });
}
int32_t tPIMMblockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, void *pageLocked) {
  return onHandle(
      handle, [&](tMemBlockReferenceBase &r, int32_t *s) { r.assignExternalPointer(size, pointer, s, pageLocked); });
}
int32_t tPIMMblockReferenceBase::unassignExternalPointer() {
  return onHandle(handle, [](tMemBlockReferenceBase &r, int32_t *s) { r.unassignExternalPointer(s); });
}
int32_t tPIMMblockReferenceBase::lockBlock() {
  return onHandle(handle, [](tMemBlockReferenceBase &r, int32_t *s) { r.lockBlock(s); });
}
int32_t tPIMMblockReferenceBase::unlockBlock() {
  return onHandle(handle, [](tMemBlockReferenceBase &r, int32_t *s) { r.unlockBlock(s); });
}
void *tPIMMblockReferenceBase::getPointer() const { return asRef(handle).getPointer(nullptr); }
void *tPIMMblockReferenceBase::getPagedPointer() const { return asRef(handle).getPagedPointer(nullptr); }
void *tPIMMblockReferenceBase::getPageLockedPointer() const { return asRef(handle).getPageLockedPointer(nullptr); }
// Passes offset and a null status to the newer reference's getPhysicalAddress.
uint64_t tPIMMblockReferenceBase::getPhysicalAddress(uint64_t offset) const {
  return asRef(handle).getPhysicalAddress(offset, nullptr);
}
uint32_t tPIMMblockReferenceBase::getBlockSize() const { return asRef(handle).getBlockSize(nullptr); }
