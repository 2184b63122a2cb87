// The user build's memory source and the process's block heap.
//
// Page-aligned memory of the layer (header stacks, heaps, queue blocks)
// comes from the client arena, which the kernel maps once: whatever the
// kernel keeps beyond one call (header stacks, message rings, page locks)
// is then live memory there, not a copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/user/palMem.h"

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

// The shared-memory side (floating and fixed shared memory, shared header
// stacks, the shared-heap registry). The defaults in palMemSharedHooks.cpp
// stand for a process without it.
namespace pimm {
// The fixed shared memory manager, set up on first use; null when fixed
// shared memory is not available in this process.
tPIMMmemoryManager *fixedSharedManager();
// Sets up the floating shared memory and fills the manager's floating
// shared heaps; an error when it is not available.
int32_t setUpFloatingSharedMemory(tPIMMmemoryManager *manager);
// The manager's shared-memory mutex, heap tracking mutex and registry, and
// their end (every process).
int32_t initPlatformDependentMM(tPIMMmemoryManager *manager);
int32_t shutdownSharedMemoryManager(tPIMMmemoryManager *manager);
// Header of a handle of a shared header stack (bit 30), mapping the stack
// first; null when none.
tPIMMblock *sharedStackBlockHeader(uint32_t handle);
// The heap object of a shared-memory heap block (kind 3) in this process,
// attaching the heap when needed; null when none.
tPIMMheap *sharedBlockHeap(const tPIMMblock *block);
}  // namespace pimm
