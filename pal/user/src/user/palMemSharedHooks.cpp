// A process without shared memory: no fixed shared memory manager, no
// floating shared heaps, no shared header stacks and no named shared
// objects.
#include "palMemUser.h"
#include "qv/pal/user/palMemRef.h"

int32_t pimm::setUpFloatingSharedMemory(tPIMMmemoryManager *) { return kPalErrFixedSharedMissing; }
int32_t pimm::initPlatformDependentMM(tPIMMmemoryManager *) { return 0; }
int32_t pimm::shutdownSharedMemoryManager(tPIMMmemoryManager *) { return 0; }
tPIMMblock *pimm::sharedStackBlockHeader(uint32_t) { return nullptr; }
tPIMMheap *pimm::sharedBlockHeap(const tPIMMblock *) { return nullptr; }

void tMemBlockReferenceBase::openSharedMemory(const char *name, uint64_t size, uint32_t, int32_t *status) {
  if (size > 0xFFFFFFFFull) palSetError(status, kPalErrTimeOverflow);
  if (status && palIsError(*status)) return;
  palSetError(status, name ? int32_t(kPalErrFixedSharedMissing) : int32_t(kPalErrSharedNameMissing));
}

void tMemBlockReferenceBase::closeSharedMemory(int32_t *) { handle = 0; }
