// The user build's memory source: page-aligned memory of the client arena
// for header stacks and heaps, and the process's block heap.
#include "palMemUser.h"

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

const uint32_t pimm::kOwnHandleBits = 0;

bool pimm::testRefuseStackMemory = false;

// Arena pages come zeroed.
void *pimm::stackMemoryAlloc(size_t bytes) { return testRefuseStackMemory ? nullptr : pimmMallocPageAligned(bytes); }

void pimm::stackMemoryFree(void *memory, size_t bytes) { pimmFreePageAligned(memory, bytes); }

int32_t pimm::getMemoryFromOS(uint32_t size, uint32_t flags, void **raw, void **locked) {
  *locked = nullptr;
  *raw = pimmMallocPageAligned(size);
  if (!*raw) return kPalErrMemoryFull;
  (void)flags;  // zero-filled already
  return 0;
}

void pimm::returnMemoryToOS(uint32_t size, uint32_t, void *raw, void *) { pimmFreePageAligned(raw, size); }

// Page locks need the kernel connection.
int32_t pimm::pageLock(uint64_t, uint32_t, uint32_t, uint64_t *kernelAddress) {
  *kernelAddress = 0;
  return kPalErrNotSupported;
}
int32_t pimm::pageUnlock(uint64_t &, uint32_t) { return kPalErrNotLocked; }

// The user build decodes only its own handles.
tPIMMblock *pimm::foreignBlockHeader(uint32_t) { return nullptr; }
int32_t pimm::singleBlockHeapReleased(tPIMMheap *) { return 0; }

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
