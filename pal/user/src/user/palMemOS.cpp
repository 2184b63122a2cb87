// The user build's memory source: page-aligned process memory for header
// stacks and heaps. (Page-locked and shared memory come with the kernel
// connection.)
#include "qv/pal/user/palMem.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
size_t pageSize() {
  static size_t p = size_t(sysconf(_SC_PAGESIZE));
  return p;
}
void *pageAligned(size_t bytes) {
  void *p = nullptr;
  return posix_memalign(&p, pageSize(), bytes) == 0 ? p : nullptr;
}
}  // namespace

const uint32_t pimm::kOwnHandleBits = 0;

bool pimm::testRefuseStackMemory = false;

void *pimm::stackMemoryAlloc(size_t bytes) {
  if (testRefuseStackMemory) return nullptr;
  void *p = pageAligned(bytes);
  if (p) memset(p, 0, bytes);
  return p;
}

void pimm::stackMemoryFree(void *memory, size_t) { free(memory); }

int32_t pimm::getMemoryFromOS(uint32_t size, uint32_t flags, void **raw, void **locked) {
  *locked = nullptr;
  *raw = size ? pageAligned(size) : nullptr;
  if (!*raw) return kPalErrMemoryFull;
  if (flags & kPimmZeroFill) memset(*raw, 0, size);
  return 0;
}

void pimm::returnMemoryToOS(uint32_t, uint32_t, void *raw, void *) { free(raw); }

// Page locks need the kernel connection.
int32_t pimm::pageLock(uint64_t, uint32_t, uint32_t, uint64_t *kernelAddress) {
  *kernelAddress = 0;
  return kPalErrNotSupported;
}
int32_t pimm::pageUnlock(uint64_t &, uint32_t) { return kPalErrNotLocked; }

// The user build decodes only its own handles.
tPIMMblock *pimm::foreignBlockHeader(uint32_t) { return nullptr; }
int32_t pimm::singleBlockHeapReleased(tPIMMheap *) { return 0; }
