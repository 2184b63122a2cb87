// The older block reference on its own, for interfaces that pass blocks by
// handle (the DMA channels' buffer attributes) without the memory manager's
// other declarations, which the kernel build declares for itself.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

class tPIMMheapReference;

// The older block reference: each operation returns its own status.
class QV_EXPORT tPIMMblockReferenceBase {
 public:
  uint32_t handle = 0;

  bool operator==(const tPIMMblockReferenceBase &o) const { return handle == o.handle; }
  bool operator!=(const tPIMMblockReferenceBase &o) const { return handle != o.handle; }

  int32_t allocateMemory(uint64_t size, uint32_t flags, uint32_t alignment);
  int32_t allocateMemory(tPIMMheapReference &heap, uint64_t size, uint32_t flags, uint32_t alignment);
  int32_t freeMemory();
  int32_t assignPointer(const void *pointer);
  int32_t assignExternalPointer(uint64_t size, void *pointer, void *pageLocked = nullptr);
  int32_t unassignExternalPointer();
  int32_t lockBlock();
  int32_t unlockBlock();
  void *getPointer() const;
  void *getPagedPointer() const;
  void *getPageLockedPointer() const;
  uint64_t getPhysicalAddress(uint64_t offset) const;
  uint32_t getBlockSize() const;
};

// A block reference that names its element type; the handle is all it holds.
template <class T>
class tPIMMtemplateBlockReference : public tPIMMblockReferenceBase {};
