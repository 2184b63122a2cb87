// Stand-ins for the memory manager's kernel calls while the gate has no
// memory interface: a lock's kernel view is the address itself, no
// physical address is known, and the kernel keeps no header stacks.
#include "palMemUser.h"

int32_t tPIMMmemoryManager::pageLockPointer(uint64_t address, uint32_t, uint32_t, uint32_t, uint64_t *locked) {
  if (locked) *locked = address;
  return 0;
}

int32_t tPIMMmemoryManager::pageUnlockPointer(uint64_t &address, uint32_t) {
  address = 0;
  return 0;
}

int32_t tPIMMmemoryManager::getPhysicalAddress(uint64_t, uint32_t, uint64_t *physical) {
  if (physical) *physical = 0;
  return kPalErrNullOrUnregistered;
}

int32_t tPIMMmemoryManager::_initializeUserModeBlockHeaderStackList(uint64_t, uint32_t, uint32_t &clear) {
  clear = 0;
  return 0;
}

int32_t tPIMMblockHeaderStackBase::_lockUserModeBlockHeaderStack(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return 0;
}
int32_t tPIMMblockHeaderStackBase::_unlockUserModeBlockHeaderStack(uint32_t, uint32_t, uint32_t) { return 0; }
int32_t tPIMMblockHeaderStackBase::_removeUserModeBlockHeaderStackList(uint32_t) { return 0; }
