// The kernel memory manager's kernel side: the memory-descriptor glue, page
// locks with their records, physical addresses and scatter-gather lists.
#pragma once

#include <qv/platform/kernel/kpi/IOMemoryDescriptor.h>
#include <stdint.h>

#include "qv/pal/palMem.h"
#include "qv/pal/kernel/sglK.h"

// Lock record of the glue: the descriptor, its kernel mapping (null for a
// kernel range) and the task the range belongs to.
struct tMemoryDescriptorLock {
  IOMemoryDescriptor *descriptor;
  IOMemoryMap *kernelMapping;
  task_t task;
};

int32_t lockMemoryDescriptor(char *address, uint32_t length, int inKernel, IOMemoryDescriptor *descriptor,
                             char **kernelAddress, tMemoryDescriptorLock **record);
int32_t unlockMemoryDescriptor(const void *address, uint64_t length, tMemoryDescriptorLock *record,
                               IOMemoryDescriptor **descriptor);
int32_t mapKernelMemoryIntoTask(uint64_t kernelAddress, uint32_t length, uint64_t *userAddress, IOMemoryMap **map);
int32_t unmapKernelMemoryFromTask(uint64_t userAddress, uint64_t length, IOMemoryMap *map);
void *allocateBufferMemoryDescriptor(uint32_t size, uint32_t alignment, uint32_t flags,
                                     IOMemoryDescriptor **descriptor, int32_t *status);
void releaseMemoryDescriptor(IOMemoryDescriptor *descriptor);
uint64_t getLockedPhysicalSegment(tMemoryDescriptorLock *record, uint32_t offset, uint32_t *segmentLength,
                                  int32_t *status);
int isLockedInCurrentTask(tMemoryDescriptorLock *record);

// A block that a caller named by its handle, as the kernel uses it: the
// page-locked address and size, read once (a process may rewrite its own
// headers at any time), and the process whose page locks may hold it (null:
// a kernel block, any lock).
struct tPIMMnamedBlock {
  uint64_t pageLockedAddress;
  uint32_t size;
  task_t process;
};

// The 8237 list form exists for callers; it is not filled here.
class tSGL8237;
// The VORN lists (qv/pal/kernel/sglVornK.h).
template <class Node, class Link>
class tSGLVORN;
class tSGLNodeVORNShort;
class tSGLNodeVORNLong;
struct tSGLNodeVORNShortLink;
struct tSGLNodeVORNLongLink;

namespace pimmk {
int32_t pageLockPointer(uint64_t address, uint32_t size, uint32_t pimmOrigin, uint32_t addressOrigin,
                        uint64_t *kernelAddress);
int32_t pageUnlockPointer(uint64_t &kernelAddress, uint32_t size);
int32_t getPhysicalAddress(uint64_t address, uint32_t addressOrigin, uint64_t *physical);
// Unlock for a user process: only its own (origin 2) records are found.
int32_t pageUnlockPointerOfCaller(uint64_t &kernelAddress, uint32_t size);
// Appends one element per physically contiguous piece of a locked block, in
// address order; on any error the list is cleared.
int32_t getScatterGatherList(tPIMMblock *block, iSGL &list);
int32_t getScatterGatherList(tPIMMblock *block, tSGLVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink> &list);
int32_t getScatterGatherList(tPIMMblock *block, tSGLVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink> &list);
int32_t getScatterGatherList(tPIMMblock *block, tSGL8237 &list);  // -50256
// A handle resolved in the calling task's context: a kernel handle names a
// kernel block; any other a block of the calling process, found through the
// stacks it had the kernel map (never from the kernel's own task). False,
// and a zeroed block, when it names none.
bool resolveBlockHandle(uint32_t handle, tPIMMnamedBlock *block);
// The list of a named block: a process's block lies in a page lock of that
// process, or there is none (-50004).
int32_t getScatterGatherList(const tPIMMnamedBlock &block, iSGL &list);
// Physical address of the byte at offset in a locked block.
int32_t getPhysicalAddressOfBlock(tPIMMblock *block, uint32_t offset, uint64_t *physical);
// Releases every page lock of the origin (origin 2: of that task only).
int32_t releasePageLocks(uint32_t pimmOrigin, task_t process);
// Number of page-lock records (tests and clean-up checks).
unsigned pageLockCount();
// Kernel memory mapped into the calling task (records of origin 2).
int32_t memoryMap(uint64_t kernelAddress, uint32_t size, uint64_t *userAddress);
int32_t memoryUnmap(uint64_t &userAddress);
int32_t releaseUserMappings(uint32_t pimmOrigin, task_t process);
unsigned userMappingCount();
// Package start and end: the two record heaps.
int32_t startPageLocks();
void endPageLocks();
bool startedPageLocks();
}  // namespace pimmk
