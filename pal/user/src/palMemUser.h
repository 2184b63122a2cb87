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
