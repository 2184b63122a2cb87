// What the process's manager keeps for shared-memory heaps: the heap
// tracking mutex and the shared-heap registry, the heap object behind a
// shared block, and named shared objects of block references over blocks
// of the public floating shared heap.
#include <new>

#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/palMemRef.h"

int32_t pimm::initPlatformDependentMM(tPIMMmemoryManager *manager) {
  iSync::tParam p;  // a fast mutex
  p.species = iSync::kSpeciesMutex;
  p.capabilities = 0;
  int32_t st = 0;
  manager->heapTrackingMutex = syncOpen(p, &st);
  if (!manager->heapTrackingMutex) {
    st = palIsError(st) ? st : kPalErrMemoryFull;
    logSetupFailure("./source/pimm/pimmuser:370 - ",
                    "initPlatformDependentMM: Failure creating heap tracking mutex. status=%d\n", st);
    return st;
  }
  // The registry lives in the manager's internal heap.
  if (void *at = pimm::managerNodeAlloc(manager, sizeof(tPIMMsharedHeapRegistry))) {
    manager->sharedHeapRegistry = new (at) tPIMMsharedHeapRegistry(manager->heapTrackingMutex);
    return 0;
  }
  syncClose(manager->heapTrackingMutex, nullptr);
  manager->heapTrackingMutex = nullptr;
  logSetupFailure("./source/pimm/pimmuser:382 - ",
                  "initPlatformDependentMM: Failure creating heap hash map. status=%d\n", kPalErrMemoryFull);
  return kPalErrMemoryFull;
}

void pimm::cleanupPlatformDependentMM(tPIMMmemoryManager *manager) {
  if (tPIMMsharedHeapRegistry *r = manager->sharedHeapRegistry) {
    r->~tPIMMsharedHeapRegistry();
    pimm::managerNodeFree(r);
  }
  manager->sharedHeapRegistry = nullptr;
  if (manager->heapTrackingMutex) syncClose(manager->heapTrackingMutex, nullptr);
  manager->heapTrackingMutex = nullptr;
}

// The owner of a shared block is its heap's id: the heap this process
// registered for it, else the heap attached now under the shared-memory
// manager mutex and linked to the heaps before it.
tPIMMheap *pimm::sharedBlockHeap(const tPIMMblock *block) {
  tPIMMsharedHeapRegistry *r = gTheMemoryManager ? gTheMemoryManager->sharedHeapRegistry : nullptr;
  if (!block || !r || !block->owner) return nullptr;
  int32_t st = 0;
  if (tPIMMheap *h = r->querySharedHeapWithProcess(block->owner, &st)) return h;
  if (palIsError(st) || palIsError(setupFloatingSharedMemory())) return nullptr;
  iSync *mutex = sharedMemoryManagerMutex();
  if (!mutex) return nullptr;
  mutex->acquire(iSync::kTimeoutInfinite, &st);
  if (palIsError(st)) return nullptr;
  tPIMMheap *h = r->querySharedHeapWithProcess(block->owner, &st);  // another thread may have attached it
  if (!h) {
    st = 0;
    if (tPIMMsharedMemoryHeap *attached = createSharedMemoryHeap(block->owner, &st)) {
      attached->_syncHeapList();
      h = attached;
    }
  }
  int32_t ignored = 0;
  mutex->release(&ignored);
  return h;
}

namespace {

// A named object's block: zero-filled floating shared memory.
uint32_t allocateObject(uint64_t size, int32_t *status) {
  tMemBlockReferenceBase r;
  r.allocate(size, status, kPimmZeroFill | kPimmShared, 16);
  return r.handle;
}

void releaseObject(uint32_t handle, int32_t *status) {
  tMemBlockReferenceBase r;
  r.handle = handle;
  r.free(status);
}

bool resolvesObject(uint32_t handle) { return tPIMMblockHeaderStackBase::getBlockHeader(handle) != nullptr; }

const pimm::tSharedObjectBlocks kObjectBlocks = {allocateObject, releaseObject, resolvesObject};

}  // namespace

void tMemBlockReferenceBase::openSharedMemory(const char *name, uint64_t size, uint32_t flags, int32_t *status) {
  pimm::openSharedMemory(handle, name, size, flags, status, pimm::sharedMemoryManagerMutex(), kObjectBlocks);
}

void tMemBlockReferenceBase::closeSharedMemory(int32_t *status) {
  pimm::closeSharedMemory(handle, status, kObjectBlocks);
}
