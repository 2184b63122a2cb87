// The memory manager's kernel calls: page locks and physical addresses
// over the memory gate (failing with the gate's status when no kernel host
// can be reached).
#include "palMemGate.h"
#include "palMemUser.h"

int32_t tPIMMmemoryManager::pageLockPointer(uint64_t address, uint32_t length, uint32_t pimmOrigin,
                                            uint32_t addressOrigin, uint64_t *locked) {
  void *view = nullptr;
  int32_t status = pimm::pageLockPointer(reinterpret_cast<void *>(address), length, pimmOrigin, addressOrigin,
                                         locked ? &view : nullptr);
  if (locked) *locked = reinterpret_cast<uint64_t>(view);
  return status;
}

int32_t tPIMMmemoryManager::pageUnlockPointer(uint64_t &address, uint32_t length) {
  void *view = reinterpret_cast<void *>(address);
  int32_t status = pimm::pageUnlockPointer(view, length);
  address = reinterpret_cast<uint64_t>(view);
  return status;
}

int32_t tPIMMmemoryManager::getPhysicalAddress(uint64_t address, uint32_t addressOrigin, uint64_t *physical) {
  if (physical) *physical = 0;
  return pimm::getPhysicalAddress(reinterpret_cast<void *>(address), addressOrigin, physical);
}

// The kernel's view of this process's header stacks waits for the
// connection: start-up must not open it (the first gate call starts the
// kernel host), so until stacks are announced when it opens, the kernel
// keeps none of this process's stacks.
int32_t tPIMMmemoryManager::_initializeUserModeBlockHeaderStackList(uint64_t, uint32_t, uint32_t &clear) {
  clear = 0;
  return 0;
}

int32_t tPIMMblockHeaderStackBase::_lockUserModeBlockHeaderStack(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return 0;
}
int32_t tPIMMblockHeaderStackBase::_unlockUserModeBlockHeaderStack(uint32_t, uint32_t, uint32_t) { return 0; }
int32_t tPIMMblockHeaderStackBase::_removeUserModeBlockHeaderStackList(uint32_t) { return 0; }
