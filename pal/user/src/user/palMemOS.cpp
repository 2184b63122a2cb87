// The user build's memory source: page-aligned memory of the client arena
// for header stacks and heaps, and the process's block heap.
#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/palMemRef.h"

#include <qv/platform/kernel/client/ioconnect.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {
size_t pageSize() {
  static size_t p = size_t(sysconf(_SC_PAGESIZE));
  return p;
}
size_t wholePages(size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }
}  // namespace

void *pimmMallocPageAligned(size_t bytes) {
  if (!bytes || bytes > (size_t(1) << 40)) return nullptr;
  return qviokitArenaAllocPages(wholePages(bytes));
}

void pimmFreePageAligned(void *memory, size_t bytes) {
  if (memory) qviokitArenaFreePages(memory, wholePages(bytes));
}

uint32_t tPIMMmemoryManager::getMinimumAlignment(uint32_t) { return 16; }
void tPIMMmemoryManager::_setPageSize() { _sPageSize = uint32_t(pageSize()); }
int tPIMMmemoryManager::checkPointerAccess(uint32_t, const void *, uint64_t, uint32_t) { return 1; }
uint32_t tPIMMmemoryManager::_getAddressLocation(const void *) { return kPimmOriginProcess; }

const uint32_t pimm::kOwnHandleBits = 0;
// Locking opens the kernel connection, which start-up must not do.
const bool pimm::kPageLockedHeapAtStart = false;
int32_t (*const pimm::kPlatformDependentSetup)(tPIMMmemoryManager *) = &pimm::initPlatformDependentMM;
void (*const pimm::kPlatformDependentCleanup)(tPIMMmemoryManager *) = &pimm::cleanupPlatformDependentMM;

bool pimm::testRefuseStackMemory = false;
bool pimm::testRefuseHeapMemory = false;
uint32_t pimm::testGrantHeapMemory = 0;

// Arena pages come zeroed.
void *pimm::stackMemoryAlloc(size_t bytes) { return testRefuseStackMemory ? nullptr : pimmMallocPageAligned(bytes); }

void pimm::stackMemoryFree(void *memory, size_t bytes) { pimmFreePageAligned(memory, bytes); }

// A locked view is the kernel's address of the memory: never followed here.
const bool tPIMMblock::kLockedViewIsOwn = false;

namespace {
// Fixed shared memory (flags 0x01) comes from the process manager's
// internal floating shared heap once the fixed shared manager exists (or
// while it makes its own heaps): at the same address in every process that
// shares the manager.
void *fixedSharedMemory(uint32_t size, uint32_t flags, int32_t *status) {
  if (!pimm::fixedSharedManagerBeingMade() && !pimm::fixedSharedManager()) {
    *status = kPalErrNoFixedShared;
    return nullptr;
  }
  tPIMMsharedMemoryHeap *h = gTheMemoryManager ? gTheMemoryManager->internalFloatingSharedHeap : nullptr;
  tPIMMblock *b = h ? h->_allocate(size, flags & kPimmZeroFill, 16) : nullptr;
  if (!b) *status = kPalErrMemoryFull;
  return b ? h->at(b->address) : nullptr;
}
}  // namespace

// Page-locked heaps (flags 0x04) are locked for their whole life.
int32_t pimm::getMemoryFromOS(uint32_t size, uint32_t flags, void **raw, void **locked) {
  *locked = nullptr;
  *raw = nullptr;
  if (testRefuseHeapMemory) {
    if (!testGrantHeapMemory) return kPalErrMemoryFull;
    --testGrantHeapMemory;
  }
  if (flags & (kPimmContiguous | kPimmBelow4G)) return kPalErrNotSupported;
  bool fixed = flags & kPimmManagerOwn;
  int32_t s = 0;
  *raw = fixed ? fixedSharedMemory(size, flags, &s) : pimmMallocPageAligned(size);
  if (!*raw) return palIsError(s) ? s : kPalErrMemoryFull;
  if (!(flags & kPimmPageLocked)) return 0;  // arena pages come zeroed
  uint64_t view = 0;
  s = tPIMMmemoryManager::pageLockPointer(reinterpret_cast<uint64_t>(*raw), size,
                                          fixed ? kPimmOriginShared : kPimmOriginProcess,
                                          fixed ? kAddrProcessShared : kAddrProcess, &view);
  if (palIsError(s) || !view) {
    pimm::returnMemoryToOS(size, flags & ~uint32_t(kPimmPageLocked), *raw, nullptr);
    *raw = nullptr;
    return palIsError(s) ? s : kPalErrMemoryFull;
  }
  *locked = reinterpret_cast<void *>(view);
  return s;
}

// A heap that got no memory of its own (size 0: a shared-memory heap, which
// lets go of its segment itself) gives none back.
void pimm::returnMemoryToOS(uint32_t size, uint32_t flags, void *raw, void *locked) {
  if (!size) return;
  if (locked) {
    uint64_t view = reinterpret_cast<uint64_t>(locked);
    tPIMMmemoryManager::pageUnlockPointer(view, size);
  }
  if (!(flags & kPimmManagerOwn))
    pimmFreePageAligned(raw, size);
  else
    _memDelete(raw);
}

int32_t pimm::pageLock(uint64_t address, uint32_t size, uint32_t addressOrigin, uint64_t *kernelAddress) {
  *kernelAddress = 0;
  return tPIMMmemoryManager::pageLockPointer(address, size, kPimmOriginProcess, addressOrigin, kernelAddress);
}

int32_t pimm::pageUnlock(uint64_t &kernelAddress, uint32_t size) {
  return tPIMMmemoryManager::pageUnlockPointer(kernelAddress, size);
}

// Handles of shared header stacks, and of the fixed manager's stacks.
tPIMMblock *pimm::foreignBlockHeader(uint32_t handle) {
  if ((handle & (kPimmHandleShared | kPimmHandleKernel)) == kPimmHandleShared) return sharedBlockHeader(handle);
  return fixedBlockHeader(handle);
}

// Heaps of the fixed shared manager (flags 0x01) take their headers from
// its stacks, never from this process's.
namespace pimm {
bool takeOtherHeader(uint32_t flags, tPIMMblock **out) {
  if (!(flags & kPimmManagerOwn)) return false;
  *out = takeFixedHeader();
  return true;
}
bool giveOtherHeader(tPIMMblock *block) { return giveFixedHeader(block); }
}  // namespace pimm

int32_t pimm::singleBlockHeapReleased(tPIMMheap *heap) {
  tPIMMmemoryManager *m = heap->memoryManager;
  return m && m->removeHeapFromSingleBlockHeapList(heap) ? 0 : kPalErrNotPossible;
}

// The kernel maps each process stack so that it can resolve the process's
// handles; a stack it refuses is not used.
int32_t pimm::stackAnnounce(unsigned entry, void *stack, uint32_t bytes) {
  return tPIMMblockHeaderStackBase::_lockUserModeBlockHeaderStack(reinterpret_cast<uint64_t>(stack), entry, bytes,
                                                                  kPimmOriginProcess, 0);
}

void pimm::stackWithdraw(unsigned entry, uint32_t bytes) {
  tPIMMblockHeaderStackBase::_unlockUserModeBlockHeaderStack(entry, bytes, kPimmOriginProcess);
}

// List nodes: from the manager's internal heap, else runtime memory.
void *pimm::managerNodeAlloc(tPIMMmemoryManager *manager, size_t bytes) {
  if (manager && manager->internalHeap) {
    tPIMMblock *b = manager->internalHeap->_allocate(uint32_t(bytes), kPimmZeroFill, 16);
    return b ? reinterpret_cast<void *>(b->address) : nullptr;
  }
  return _memNewUsingCRT(bytes, 0, nullptr);
}

void pimm::managerNodeFree(void *node) { _memDelete(node); }

// ------------------------------------------------------------ process block heap

namespace {
std::mutex gProcessHeapMutex;
tPIMMheap *gProcessHeap = nullptr;
constexpr uint32_t kProcessHeapSize = 256 * 1024;
}  // namespace

tPIMMblock *pimm::allocateProcessBlock(uint32_t size, uint32_t alignment, int32_t *status) {
  tPIMMheap *heap;
  {
    std::lock_guard<std::mutex> g(gProcessHeapMutex);
    if (!gProcessHeap) gProcessHeap = ___tMemHeapFactory::createLocalHeap(kProcessHeapSize, 0, status, 1);
    heap = gProcessHeap;
  }
  if (!heap) return nullptr;
  tPIMMblock *block = heap->_allocate(size, 0, alignment);
  if (!block) palSetError(status, kPalErrMemoryFull);
  return block;
}

void pimm::releaseProcessBlock(tPIMMblock *block) {
  if (block && block->heap()) block->heap()->_release(block);
}
