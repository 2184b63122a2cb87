// Block references as both builds of the memory manager share them: a block
// named by its 32-bit handle, with every operation on it. Copies name the
// same block and own nothing. Every int32_t* status may be null and follows
// the PAL status rule.
//
// Where the builds differ, each supplies the pieces in namespace pimm below
// (which handles it resolves, where a block's address lies, where a
// reference's default heap is, how it lists wrapped memory), and defines
// the operations that only it can serve: mapping into user mode, physical
// addresses and named shared memory.
#pragma once

#include <stdint.h>

#include "qv/pal/palMem.h"

class QV_EXPORT tMemBlockReferenceBase {
 public:
  uint32_t handle = 0;

  bool operator==(const tMemBlockReferenceBase &o) const { return handle == o.handle; }
  bool operator!=(const tMemBlockReferenceBase &o) const { return handle != o.handle; }

  void allocate(uint64_t size, int32_t *status, uint32_t flags = 0, uint32_t alignment = 16);
  void allocate(uint64_t size, iMemHeap *heap, int32_t *status, uint32_t flags = 0, uint32_t alignment = 16);
  // Device memory: refused (-50256) in both builds.
  void allocate(uint64_t size, uint32_t value, int32_t *status, uint32_t flags, uint32_t alignment,
                const void *devices);
  void free(int32_t *status);
  void assignPointer(const void *pointer, int32_t *status);
  void assignExternalPointer(uint64_t size, void *pointer, int32_t *status, void *pageLocked = nullptr);
  void assignExternalPointer(uint64_t size, void *pointer, uint32_t access, uint32_t addressOrigin, int32_t *status,
                             void *pageLocked = nullptr);
  void assignExternalPointer(uint64_t size, void *pointer, uint32_t access, int32_t *status,
                             void *pageLocked = nullptr);
  void assignExternalPointerNonShared(uint64_t size, void *pointer, int32_t *status, uint32_t access = 0,
                                      void *pageLocked = nullptr);
  void assignExternalPointerNonShared(uint64_t size, void *pointer, uint32_t addressOrigin, int32_t *status,
                                      uint32_t access = 0, void *pageLocked = nullptr);
  void unassignExternalPointer(int32_t *status);
  void lockBlock(int32_t *status);
  void unlockBlock(int32_t *status);
  void *getPointer(int32_t *status) const;
  void *getPagedPointer(int32_t *status) const;
  void *getPageLockedPointer(int32_t *status) const;
  void *mapMemoryToUserMode(uint64_t length, uint64_t offset, int32_t *status);
  void unmapMemoryFromUserMode(void *&address, int32_t *status);
  void openSharedMemory(const char *name, uint64_t size, uint32_t flags, int32_t *status);
  void closeSharedMemory(int32_t *status);
  uint64_t getPhysicalAddress(uint64_t offset, int32_t *status) const;
  uint32_t getBlockSize(int32_t *status) const;

  static void copy(tMemBlockReferenceBase &destination, const tMemBlockReferenceBase &source, uint64_t length,
                   uint64_t destinationOffset, uint64_t sourceOffset, int32_t *status);
  static void copy(tMemBlockReferenceBase &destination, const tMemBlockReferenceBase &source, const void *ignored,
                   uint64_t length, uint64_t destinationOffset, uint64_t sourceOffset, int32_t *status);
  static void copy(void *destination, const tMemBlockReferenceBase &source, uint64_t length, uint64_t destinationOffset,
                   uint64_t sourceOffset, int32_t *status);
  static void copy(tMemBlockReferenceBase &destination, const void *source, uint64_t length, uint64_t destinationOffset,
                   uint64_t sourceOffset, int32_t *status);
  static void copy(void *destination, const void *source, uint64_t length, uint64_t destinationOffset,
                   uint64_t sourceOffset, int32_t *status);

  // The header the handle names here (null: none, or one this build does
  // not resolve).
  tPIMMblock *_getBlock() const;
};

// ------------------------------------------------------------- per build
namespace pimm {
// The block's address for its users (the kernel's view of a page-locked
// kernel block; a shared-heap block at its heap's base here) and its paged
// address.
void *referenceAddress(const tPIMMblock *block);
void *referencePagedAddress(const tPIMMblock *block);
// The default heap a request without one goes to; null with the status
// set, or null with *single set when the request got a heap of its own
// (the block made and listed).
tPIMMheap *referenceDefaultHeap(uint32_t size, uint32_t alignment, uint32_t flags, tPIMMblock **single,
                                int32_t *status);
// Gives a heap block back to its heap (the release status merged).
void referenceRelease(tPIMMblock *block, int32_t *status);
// Wrapped (external) memory: listed with its owner when made (an error
// refuses it), unlisted when it goes (false: not listed).
int32_t referenceListExternal(tPIMMblock *block, uint32_t pimmOrigin);
bool referenceUnlistExternal(tPIMMblock *block);
// Page-locks and unlocks a block (a shared-heap block where this process
// maps it); the status of the lock.
int32_t referenceLock(tPIMMblock *block);
int32_t referenceUnlock(tPIMMblock *block);
// The address origin the wrapping forms without one record: shared forms
// and non-shared forms.
extern const uint32_t kExternalOriginShared;
extern const uint32_t kExternalOriginProcess;
}  // namespace pimm
