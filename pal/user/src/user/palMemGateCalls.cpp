// The memory manager's kernel calls: page locks and physical addresses
// over the memory gate (failing with the gate's status when no kernel host
// can be reached).
#include "palMemGate.h"
#include "palMemUser.h"

#include <pthread.h>

#include <atomic>

#include "palMemShared.h"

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

// The user library keeps no lock records of its own: the kernel's decide.
int32_t tPIMMmemoryManager::_checkPageLockTrackingListWithPagedPointer(uint64_t, uint32_t, uint32_t, uint32_t,
                                                                       uint64_t *kernelAddress) {
  if (kernelAddress) *kernelAddress = 0;
  return 0;
}

// Kernel memory is not mapped into a process from the user library.
int32_t tPIMMmemoryManager::memoryMap(uint64_t, uint32_t, uint64_t *userAddress) {
  if (userAddress) *userAddress = 0;
  return kPalErrNotSupported;
}

int32_t tPIMMmemoryManager::memoryUnmap(uint64_t &userAddress) {
  userAddress = 0;
  return kPalErrNotSupported;
}

// ------------------------------------------------------- header stacks
//
// The kernel maps this process's header stacks so that it can resolve the
// process's block handles. Start-up must not reach the kernel (the first
// gate call starts the kernel host), so the stacks are announced when the
// connection first opens, and every stack made or freed after that is
// announced or withdrawn at once. Each stack takes an entry of the list in
// the package shared data, which all processes share: no two processes'
// handles name the same entry.

namespace {

// Set, with the stack mutex held, once the stacks are known to the kernel.
std::atomic<bool> gAnnounced{false};
// The shared list waits for a call that has made the shared segments
// reachable by the kernel anyway (a page lock, the floating memory).
std::atomic<bool> gListPending{false};

tPIMMstackEntry *sharedList() {
  uint8_t *package = pimm::packageSharedData();
  return package ? reinterpret_cast<tPIMMstackEntry *>(package + pimm::kPackageStackListOffset) : nullptr;
}

}  // namespace

bool pimm::stackSlotClaim(unsigned entry, uint64_t stack) {
  tPIMMstackEntry *list = sharedList();
  uint64_t none = 0;
  return !list ||
         __atomic_compare_exchange_n(&list[entry].first, &none, stack, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void pimm::stackSlotRelease(unsigned entry) {
  if (tPIMMstackEntry *list = sharedList()) {
    __atomic_store_n(&list[entry].second, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&list[entry].first, 0, __ATOMIC_RELEASE);
  }
}

void pimm::announceStacksToKernel() {
  // A forked child has no connection of its own: its stacks stay its own.
  static const bool sForkHandled = pthread_atfork(nullptr, nullptr, [] { gAnnounced = false; }) == 0;
  (void)sForkHandled;
  gListPending = true;
  tPIMMblockHeaderStackBase::forEachStack(
      [](unsigned entry, tPIMMstackHead *stack, uint32_t bytes) {
        pimm::_lockUserModeBlockHeaderStack(stack, entry, bytes, kPimmOriginProcess, 0);
      },
      [] { gAnnounced = true; });
}

void pimm::mapProcessListIfPending() {
  // The list is mapped for the first process to ask; every process uses it
  // already, so it is never cleared here.
  tPIMMstackEntry *list = sharedList();
  uint32_t mapped = 0;
  if (list && gListPending && gListPending.exchange(false))
    pimm::_initializeUserModeBlockHeaderStackList(list, kPimmOriginProcess, &mapped);
}

// At package end, when no other thread allocates any more.
void pimm::stacksLeaveKernel() {
  gAnnounced = false;
  gListPending = false;
}

bool pimm::stacksAnnounced() { return gAnnounced; }

int32_t tPIMMmemoryManager::_initializeUserModeBlockHeaderStackList(uint64_t list, uint32_t origin, uint32_t &clear) {
  clear = 0;
  return gAnnounced ? pimm::_initializeUserModeBlockHeaderStackList(reinterpret_cast<void *>(list), origin, &clear) : 0;
}

int32_t tPIMMblockHeaderStackBase::_lockUserModeBlockHeaderStack(uint64_t stack, uint32_t slot, uint32_t bytes,
                                                                 uint32_t origin, uint32_t fixed) {
  return gAnnounced ? pimm::_lockUserModeBlockHeaderStack(reinterpret_cast<void *>(stack), slot, bytes, origin, fixed)
                    : 0;
}

int32_t tPIMMblockHeaderStackBase::_unlockUserModeBlockHeaderStack(uint32_t slot, uint32_t bytes, uint32_t origin) {
  return gAnnounced ? pimm::_unlockUserModeBlockHeaderStack(slot, bytes, origin) : 0;
}

int32_t tPIMMblockHeaderStackBase::_removeUserModeBlockHeaderStackList(uint32_t origin) {
  return gAnnounced ? pimm::_removeUserModeBlockHeaderStackList(origin) : 0;
}
