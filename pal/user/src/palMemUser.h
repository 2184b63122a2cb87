// The user build's memory source and the process's block heap.
//
// Page-aligned memory of the layer (header stacks, heaps, queue blocks)
// comes from the client arena, which the kernel maps once: whatever the
// kernel keeps beyond one call (header stacks, message rings, page locks)
// is then live memory there, not a copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palMem.h"

// Whole pages of the arena (bytes rounded up to a page), zeroed; null when
// the arena is full or cannot be made. Freed pages read as zeros again.
void *pimmMallocPageAligned(size_t bytes);
void pimmFreePageAligned(void *memory, size_t bytes);

namespace pimm {
// A block of the process's growable block heap (in the arena), at the
// alignment; null with the status set when none can be had.
tPIMMblock *allocateProcessBlock(uint32_t size, uint32_t alignment, int32_t *status);
void releaseProcessBlock(tPIMMblock *block);
tPIMMmemoryManager *fixedSharedManager();
}  // namespace pimm

// This process's memory manager (null before the every-process start and
// after its clean-up).
extern tPIMMmemoryManager *gTheMemoryManager;

int32_t pimmUnload(void *context);
int32_t pimmLoadAnotherProcess(void *context);
int32_t pimmUnloadAnotherProcess(void *context);

// What the manager keeps for shared-memory heaps (kind 3); floating and
// fixed shared memory and shared header stacks are palMemShared.h's.
namespace pimm {
// The manager's heap tracking mutex and shared-heap registry (every
// process), and their end.
int32_t initPlatformDependentMM(tPIMMmemoryManager *manager);
void cleanupPlatformDependentMM(tPIMMmemoryManager *manager);
// The heap object of a shared-memory heap block (kind 3) in this process,
// attaching the heap when needed; null when none.
tPIMMheap *sharedBlockHeap(const tPIMMblock *block);
}  // namespace pimm
