// Named shared memory of block references: one block per name across
// processes, registered with the kernel, released by its last holder.
#include "palMemGate.h"
#include "palMemShared.h"

void pimm::openSharedMemory(uint32_t &handle, const char *name, uint64_t size, uint32_t flags, int32_t *status,
                            iSync *managerMutex, const tSharedObjectBlocks &blocks) {
  int32_t local = 0;
  if (!status) status = &local;
  if (size > 0xFFFFFFFFull) palSetError(status, kPalErrTooLarge);
  if (palIsError(*status)) return;
  if (!name) return palSetError(status, kPalErrNotFound);
  // Without the mutex two processes could both create the name: fail.
  int32_t held = 0;
  if (!managerMutex)
    held = kPalErrNullOrUnregistered;
  else if (!managerMutex->acquire(iSync::kTimeoutInfinite, &held) && !palIsError(held))
    held = kPalErrOsCall;
  if (palIsError(held)) return palSetError(status, held);

  uint32_t t = 0;
  int32_t r = pimm::registerSharedObject(name, uint32_t(size), flags, kPimmOriginProcess, t);
  if (r == 0) {
    if (t && blocks.resolves(t))
      handle = t;
    else
      palSetError(status, kPalErrNotFound);
  } else if (r < 0) {
    palMergeStatus(status, r);
  } else {
    int32_t made = 0;
    t = blocks.allocate(size, &made);
    if (palIsError(made) || !t) {
      palMergeStatus(status, palIsError(made) ? made : kPalErrMemoryFull);
    } else {
      r = pimm::registerSharedObject(name, uint32_t(size), flags, kPimmOriginProcess, t);
      if (r >= 0) {
        handle = t;
      } else {
        blocks.release(t, status);
        palMergeStatus(status, r);
      }
    }
  }
  int32_t released = 0;
  managerMutex->release(&released);
}

void pimm::closeSharedMemory(uint32_t &handle, int32_t *status, const tSharedObjectBlocks &blocks) {
  if (!handle) return;
  uint32_t h = handle;
  handle = 0;
  int32_t r = pimm::unregisterSharedObject(h);
  if (r < 0) {
    palMergeStatus(status, r);
  } else if (r > 0) {
    int32_t ignored = 0;  // the heap's answer is not reported
    blocks.release(h, &ignored);
  }
}
