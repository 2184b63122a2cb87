// Gate interface 4: what the user memory manager asks of the kernel. The
// kernel's shared-heap table (register, query, attach, unregister), page
// locks and physical addresses, the named shared-object registry, and the
// kernel's view of the process's block header stacks.
//
// Each call returns a PAL status: the transport's or the reply's error
// first (out-values untouched on a transport failure), else the kernel's
// result. Heap names travel cut at 255 characters.
#pragma once

#include <stdint.h>

#include "qv/pal/palMem.h"

namespace pimm {

int32_t querySharedHeapWithKernel(tPIMMsharedHeapDescriptor &descriptor);
// create non-zero: a new heap (the kernel fills the id); 0: join the heap
// the descriptor names.
int32_t registerSharedHeapWithKernel(uint32_t create, tPIMMsharedHeapDescriptor &descriptor);
int32_t unregisterSharedHeapWithKernel(tPIMMsharedHeapDescriptor &descriptor);
// direction 1: the heap chained after this one, 0: the one before.
int32_t attachToSharedHeap(tPIMMsharedHeapDescriptor &descriptor, uint32_t direction,
                           tPIMMsharedHeapDescriptor &neighbour);

// lockedOut may be null (the kernel then locks nothing it cannot hand back).
int32_t pageLockPointer(void *address, uint32_t length, uint32_t pimmOrigin, uint32_t addressOrigin, void **lockedOut);
// Drops one lock; locked becomes 0 once the last lock is gone.
int32_t pageUnlockPointer(void *&locked, uint32_t length);
int32_t getPhysicalAddress(void *address, uint32_t addressOrigin, uint64_t *physicalOut);

// handle: the block reference's handle, in and out.
int32_t registerSharedObject(const char *name, uint32_t size, uint32_t flags, uint32_t pimmOrigin, uint32_t &handle);
int32_t unregisterSharedObject(uint32_t handle);

// The process's (origin 2) or the floating (origin 1) header stack list;
// clearOut non-zero: the caller is the list's first user and clears it.
int32_t _initializeUserModeBlockHeaderStackList(void *list, uint32_t pimmOrigin, uint32_t *clearOut);
int32_t _removeUserModeBlockHeaderStackList(uint32_t pimmOrigin);
int32_t _lockUserModeBlockHeaderStack(void *stack, uint32_t slot, uint32_t bytes, uint32_t pimmOrigin,
                                      uint32_t fixedAddress);
int32_t _unlockUserModeBlockHeaderStack(uint32_t slot, uint32_t bytes, uint32_t pimmOrigin);

// Where the process header stack list lies in the package shared data.
constexpr uint32_t kPackageStackListOffset = 288;
// The connection has just opened (on the opening thread): the kernel locks
// this process's stacks; from now on each new stack is announced and each
// freed one withdrawn.
void announceStacksToKernel();
// The shared process list, once per connection, from a call that has made
// the shared segments reachable by the kernel.
void mapProcessListIfPending();
// The connection is about to close: nothing more goes to the kernel.
void stacksLeaveKernel();
bool stacksAnnounced();

}  // namespace pimm
