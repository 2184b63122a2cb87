// This process's memory manager: made at the every-process start in its own
// OS region, with its header stacks announced to the kernel and its four
// default heaps; destroyed, with every heap and user block callers left
// behind, at the every-process clean-up.
#include <new>

#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/palMemRef.h"

// Null until pimmLoadAnotherProcess finishes every set-up step, and null again once
// pimmUnloadAnotherProcess starts tearing down; a non-null value makes a second load return 0 at
// once.
tPIMMmemoryManager *gTheMemoryManager = nullptr;

void pimm::logSetupFailure(const char *location, const char *message, int32_t status) {
  _palLogEvent("paluser", location, kPalLogWarning, "", message, status);
}

namespace {

void *gRegion = nullptr;
// Rounds the manager's size up to a multiple of 16 (a size of 200 gives 208); freeRegion passes
// the same value, so the pages freed match the pages pimmMallocPageAligned took.
constexpr size_t kRegionSize = (sizeof(tPIMMmemoryManager) + 15) & ~size_t(15);

void logFailure(const char *location, const char *message, int32_t status) {
  pimm::logSetupFailure(location, message, status);
}

void freeRegion() {
  pimmFreePageAligned(gRegion, kRegionSize);
  gRegion = nullptr;
}

// Header stacks that hold no block any more; one still in use (a block a
// module keeps past the clean-up) stays valid.
void freeIdleStacks() {
  // A slot with no stack reads as null; a stack is idle when every header is free, so freeCount
  // equals capacity.
  for (unsigned e = 0; e < kPimmStackSlots; ++e) {
    tPIMMstackHead *s = tPIMMblockHeaderStackBase::stack(e);
    if (s && s->freeCount == s->capacity) tPIMMblockHeaderStackBase::freeStack(e);
  }
}

}  // namespace

int32_t pimmUnload(void *) { return 0; }

int32_t pimmLoadAnotherProcess(void *) {
  if (gTheMemoryManager) return 0;
  gRegion = pimmMallocPageAligned(kRegionSize);
  // The region is built in place; m is null only when the page allocation failed, so no destructor
  // is owed in that branch.
  tPIMMmemoryManager *m = gRegion ? new (gRegion) tPIMMmemoryManager(true) : nullptr;
  if (!m) {
    logFailure("./source/pimm/pimmuser:1061 - ", "allocateMemoryManagerAndMutexes: Memory full. status=%d\n",
               kPalErrMemoryFull);
    logFailure("./source/pimm/pimmuser:152 - ",
               "pimmLoadAnotherProcess: allocateMemoryManagerAndMutexes failed. status=%d\n", kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  // The constructor has run even when it could not make the mutex, so the destructor must run
  // before the region is freed.
  if (!m->mutex) {
    m->~tPIMMmemoryManager();
    freeRegion();
    logFailure("./source/pimm/pimmuser:1126 - ",
               "allocateMemoryManagerAndMutexes: Failure creating memory manager mutex. status=%d\n",
               kPalErrMemoryFull);
    logFailure("./source/pimm/pimmuser:152 - ",
               "pimmLoadAnotherProcess: allocateMemoryManagerAndMutexes failed. status=%d\n", kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  // Undoes the steps that have succeeded so far, in the same order as unload, except that shared
  // memory is not shut down because load never set it up.
  auto undo = [&] {
    pimm::cleanupPlatformDependentMM(m);
    m->~tPIMMmemoryManager();
    freeIdleStacks();
    freeRegion();
  };
  uint32_t clear = 0;
  // This returns 0 without a kernel call while the stacks are not yet announced, so at start-up it
  // normally only sets clear to 0.
  int32_t status = tPIMMmemoryManager::_initializeUserModeBlockHeaderStackList(
      reinterpret_cast<uint64_t>(tPIMMblockHeaderStackBase::list()), kPimmOriginProcess, clear);
  if (palIsError(status)) {
    undo();
    logFailure("./source/pimm/pimmuser:210 - ",
               "pimmLoadAnotherProcess: setupUserModeBlockHeaderStackList failed. status=%d\n", status);
    return status;
  }
  // A new stack is made only when entry 0 holds none; a negative result from createStack counts as
  // out of memory.
  if (!tPIMMblockHeaderStackBase::stack(0) && tPIMMblockHeaderStackBase::createStack() < 0) {
    undo();
    logFailure("./source/pimm/pimmuser:230 - ", "pimmLoadAnotherProcess: createBlockHeaderStack failed. status=%d\n",
               kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  m->_initializeMemoryManager(0, &status);
  if (palIsError(status)) {
    undo();
    logFailure("./source/pimm/pimmuser:252 - ", "pimmLoadAnotherProcess: initializeMemoryManager failed. status=%d\n",
               status);
    return status;
  }
  gTheMemoryManager = m;
  return 0;
}

int32_t pimmUnloadAnotherProcess(void *) {
  tPIMMmemoryManager *m = gTheMemoryManager;
  // Unloading without a loaded manager reports kPalErrNotPossible and does nothing else.
  int32_t status = m ? 0 : kPalErrNotPossible;
  if (!m) return status;
  palMergeStatus(&status, pimm::shutdownSharedMemory());
  pimm::cleanupPlatformDependentMM(m);
  // Cleared before the destructor runs, so code that checks gTheMemoryManager, such as
  // referenceListExternal, takes its no-manager path during teardown.
  gTheMemoryManager = nullptr;
  m->~tPIMMmemoryManager();
  freeIdleStacks();
  freeRegion();
  return status;
}
