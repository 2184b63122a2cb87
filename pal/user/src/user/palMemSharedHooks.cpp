// A process without shared-memory heaps (kind 3): no heap tracking or
// shared-heap registry to set up, no heap object behind a shared block.
// Named shared objects of block references go through the shared-memory
// side, over this process's blocks.
#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/user/palMemRef.h"

int32_t pimm::initPlatformDependentMM(tPIMMmemoryManager *) { return 0; }
tPIMMheap *pimm::sharedBlockHeap(const tPIMMblock *) { return nullptr; }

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
