// Page locks: one record per distinct locked range, with a lock count;
// physical addresses and scatter-gather lists of locked memory; kernel
// memory mapped into processes.
#include "qv/pal/kernel/pimmK.h"
#include "qv/pal/kernel/sglVornK.h"

#include <qv/platform/kernel/kpi/kpi.h>

#include <new>

#include "pimmPrivK.h"

namespace {

// One record per locked range. key and kernelAddress start equal, and unlock looks the record up
// by key. lockCount counts the lock calls that share the range.
struct tPIMMpageLockTracker {
  uint64_t key;  // kernel address
  tMemoryDescriptorLock *lock;
  uint32_t lockCount;
  uint32_t size;
  uint64_t address;  // as the caller gave it
  uint64_t kernelAddress;
  task_t process;  // origin 2 only
  uint32_t origin;
  tPIMMpageLockTracker *next;
};

// One record per memoryMap call; lockCount is set to 1 and not changed in this file.
struct tPIMMuserMapping {
  IOMemoryMap *map;
  uint32_t lockCount;
  uint32_t size;
  uint64_t userAddress;
  uint64_t kernelAddress;
  task_t process;
  uint32_t origin;
  tPIMMuserMapping *next;
};

tPIMMheap *gRecordHeap;   // page-lock records
tPIMMheap *gMappingHeap;  // user-mapping records
// Singly linked, with new records pushed at the front, so searches find the most recent lock
// first.
tPIMMpageLockTracker *gLocks;
// The user mappings, kept the same way as gLocks.
tPIMMuserMapping *gMappings;

// Records live in blocks of a tracking heap; the handle in front of each
// leads back to its block.
void *recordAlloc(tPIMMheap *heap, size_t size) {
  // A zero-filled, 16-byte aligned block. With no heap yet (before startPageLocks) the result is
  // null, and callers report memory full.
  tPIMMblock *b = heap ? heap->_allocate(uint32_t(size), kPimmZeroFill, 16) : nullptr;
  return b ? reinterpret_cast<void *>(b->address) : nullptr;
}
void recordFree(void *record) {
  // The 32-bit handle sits 16 bytes before the record; an unknown handle gives no header and
  // nothing is released.
  tPIMMblock *b = tPIMMblockHeaderStackBase::getBlockHeader(*reinterpret_cast<uint32_t *>(
      static_cast<uint8_t *>(record) - 16));
  if (b) b->heap()->_release(b);
}

tPIMMpageLockTracker *newRecord() {
  void *p = recordAlloc(gRecordHeap, sizeof(tPIMMpageLockTracker));
  // Placement new with empty braces zeroes every field.
  return p ? new (p) tPIMMpageLockTracker{} : nullptr;
}

template <class R>
void unlinkAndFree(R *&head, R *r) {
  // Walks through the address of each link, so removing the head needs no special case; r is freed
  // even when it is not found.
  for (R **at = &head; *at; at = &(*at)->next) {
    if (*at == r) {
      *at = r->next;
      break;
    }
  }
  recordFree(r);
}

void dropRecord(tPIMMpageLockTracker *r) { unlinkAndFree(gLocks, r); }

uint64_t physicalOf(uint64_t address, uint32_t origin) {
  for (tPIMMpageLockTracker *r = gLocks; r; r = r->next) {
    // Kernel addresses are compared with kernelAddress and any other origin with the caller's
    // address. For those, only locks made in the current task count.
    uint64_t base = origin == kAddrKernel ? r->kernelAddress : r->address;
    // The range's end byte matches too; it has no segment of its own, so
    // a range that starts there (if any) answers instead.
    if (address >= base && address <= base + r->size && (origin == kAddrKernel || isLockedInCurrentTask(r->lock))) {
      int32_t s = 0;
      // The segment's status is ignored; a zero address counts as no match and the search goes on.
      if (uint64_t pa = getLockedPhysicalSegment(r->lock, uint32_t(address - base), nullptr, &s)) return pa;
    }
  }
  return 0;
}

// A lock to reuse: same address, size and origin; for origin 2 the first
// such record decides (it must be the caller's); for others the memory
// must be the same (equal physical addresses).
tPIMMpageLockTracker *reusable(uint64_t address, uint32_t size, uint32_t o, uint32_t a) {
  for (tPIMMpageLockTracker *r = gLocks; r; r = r->next) {
    if (r->address != address || r->size != size || r->origin != o) continue;
    // Process locks are never shared across tasks, and only the first matching record is checked.
    if (o == kPimmOriginProcess) return r->process == current_task() ? r : nullptr;
    // Two locks of the same user address from different processes resolve to different physical
    // pages, so no reuse happens and a new lock is made.
    uint64_t mine = physicalOf(address, a), theirs = physicalOf(r->kernelAddress, kAddrKernel);
    if (mine && mine == theirs) return r;
  }
  return nullptr;
}

// The record whose range holds [kernel, +size): for a process's block one
// of that process's own locks only, for a kernel block any.
tPIMMpageLockTracker *recordHolding(uint64_t kernel, uint32_t size, task_t process) {
  for (tPIMMpageLockTracker *r = gLocks; r; r = r->next) {
    // A null process searches every record; otherwise only that process's own process-origin locks
    // qualify.
    if (process && (r->origin != kPimmOriginProcess || r->process != process)) continue;
    // The test avoids computing kernel+size, so it cannot overflow. For example, a record at
    // 0x10000 of size 0x3000 holds 0x11000 with size 0x2000 (0x1000 ≤ 0x3000 and 0x2000 ≤ 0x2000)
    // but not size 0x2001.
    if (kernel >= r->kernelAddress && kernel - r->kernelAddress <= r->size &&
        size <= r->size - (kernel - r->kernelAddress))
      return r;
  }
  return nullptr;
}

tPIMMpageLockTracker *recordOfBlock(tPIMMblock *block) {
  // A block is looked up kernel-wide by its page-locked address and size.
  return recordHolding(block->pageLockedAddress, block->size, nullptr);
}

}  // namespace

int32_t pimmk::startPageLocks() {
  int32_t status = 0;
  // Each heap is created only when missing, so a repeated call that finds both heaps does nothing.
  // Failure returns the factory's status.
  if (!gRecordHeap) gRecordHeap = ___tMemHeapFactory::createLocalHeap(1000, kPimmManagerOwn, &status, 1);
  if (gRecordHeap && !gMappingHeap)
    gMappingHeap = ___tMemHeapFactory::createLocalHeap(1000, kPimmManagerOwn, &status, 1);
  return gRecordHeap && gMappingHeap ? 0 : status;
}

// Only the record heap decides whether page locks count as started.
bool pimmk::startedPageLocks() { return gRecordHeap != nullptr; }

void pimmk::endPageLocks() {
  // Kernel-origin mappings and locks are released while their records' heaps still exist.
  releaseUserMappings(kPimmOriginKernel, nullptr);
  releasePageLocks(kPimmOriginKernel, nullptr);
  int32_t status = 0;
  ___tMemHeapFactory::destroy(gMappingHeap, &status);
  ___tMemHeapFactory::destroy(gRecordHeap, &status);
  // The records lived in these heaps, so the list heads are reset as well.
  gRecordHeap = gMappingHeap = nullptr;
  gLocks = nullptr;
  gMappings = nullptr;
}

int32_t pimmk::pageLockPointer(uint64_t address, uint32_t size, uint32_t o, uint32_t a, uint64_t *kernelAddress) {
  // The manager's lock is held until return, the descriptor locking included.
  pimmk::tDefaultManagerHeld held;
  *kernelAddress = 0;
  // A matching lock is shared: its count goes up and its kernel address is handed back, with no
  // new descriptor made.
  if (tPIMMpageLockTracker *r = reusable(address, size, o, a)) {
    ++r->lockCount;
    *kernelAddress = r->kernelAddress;
    return 0;
  }
  char *kaddr = nullptr;
  tMemoryDescriptorLock *lock = nullptr;
  // A kernel address origin locks in the kernel task and is not mapped again.
  int32_t s = lockMemoryDescriptor(reinterpret_cast<char *>(address), size, a == kAddrKernel, nullptr, &kaddr, &lock);
  if (palIsError(s)) return s;
  tPIMMpageLockTracker *r = newRecord();
  if (!r) {
    // If there is no record, the fresh lock is undone so nothing stays wired without tracking.
    unlockMemoryDescriptor(kaddr, size, lock, nullptr);
    return kPalErrMemoryFull;
  }
  r->key = r->kernelAddress = reinterpret_cast<uint64_t>(kaddr);
  r->lock = lock;
  r->lockCount = 1;
  r->size = size;
  r->address = address;
  // The owning task is stored only for process origin, and reusable and recordHolding compare
  // against it.
  r->process = o == kPimmOriginProcess ? current_task() : nullptr;
  r->origin = o;
  r->next = gLocks;
  gLocks = r;
  *kernelAddress = r->kernelAddress;
  return 0;
}

namespace {
// Finds the first record with this key, and when callerOnly is set only among the caller's process
// locks. The count is lowered, and the descriptor is unlocked only at zero. For example, with
// lockCount 3 the first two calls return 0 and keep the key; the third unlocks, frees the record
// and zeroes kernelAddress.
int32_t unlockRecord(uint64_t &kernelAddress, bool callerOnly) {
  pimmk::tDefaultManagerHeld held;
  tPIMMpageLockTracker *r = gLocks;
  while (r && (r->key != kernelAddress ||
               (callerOnly && (r->origin != kPimmOriginProcess || r->process != current_task()))))
    r = r->next;
  if (!r) return kPalErrNotLocked;
  if (--r->lockCount > 0) return 0;
  if (palIsError(unlockMemoryDescriptor(reinterpret_cast<void *>(r->kernelAddress), r->size, r->lock, nullptr))) {
    // A failed unlock restores the count, so the record and its lock stay tracked.
    ++r->lockCount;
    return kPalErrNotLocked;
  }
  dropRecord(r);
  kernelAddress = 0;
  return 0;
}
}  // namespace

// The size is ignored; the record's own size is used.
int32_t pimmk::pageUnlockPointer(uint64_t &kernelAddress, uint32_t) { return unlockRecord(kernelAddress, false); }

// Like pageUnlockPointer, but only the calling process's own process-origin locks can be released.
int32_t pimmk::pageUnlockPointerOfCaller(uint64_t &kernelAddress, uint32_t) {
  return unlockRecord(kernelAddress, true);
}

int32_t pimmk::getPhysicalAddress(uint64_t address, uint32_t origin, uint64_t *physical) {
  pimmk::tDefaultManagerHeld held;
  *physical = physicalOf(address, origin);
  return *physical ? 0 : kPalErrNullOrUnregistered;
}

int32_t pimmk::getScatterGatherList(tPIMMblock *block, iSGL &list) {
  tPIMMnamedBlock named{};
  // A null block leaves named zeroed, which the other overload rejects as unregistered; a block is
  // searched kernel-wide.
  if (block) named = {block->pageLockedAddress, block->size, nullptr};
  return getScatterGatherList(named, list);
}

// The record is looked up again for every piece: a process may unlock its
// memory while its list is being built, and then the list fails.
int32_t pimmk::getScatterGatherList(const tPIMMnamedBlock &block, iSGL &list) {
  int32_t status = 0;
  {
    pimmk::tDefaultManagerHeld held;
    // Checked once under the lock before anything is added; the loop checks again for each piece.
    if (!block.pageLockedAddress || !recordHolding(block.pageLockedAddress, block.size, block.process))
      return kPalErrNullOrUnregistered;
  }
  uint64_t done = 0, logical = block.pageLockedAddress;
  while (done < block.size && !palIsError(status)) {
    uint32_t len = 0;
    uint64_t pa = 0;
    {
      pimmk::tDefaultManagerHeld held;
      tPIMMpageLockTracker *r = recordHolding(block.pageLockedAddress, block.size, block.process);
      if (!r) {
        palSetError(&status, kPalErrNullOrUnregistered);
        break;
      }
      // The offset is taken within the record's range, because the block may start inside a larger
      // lock.
      pa =
          getLockedPhysicalSegment(r->lock, uint32_t(block.pageLockedAddress - r->kernelAddress + done), &len, &status);
    }
    // No segment length means the memory is no longer wired at that offset.
    if (!len) {
      palSetError(&status, kPalErrNotLocked);
      break;
    }
    // The last segment is clipped to the block's end.
    if (len > block.size - done) len = uint32_t(block.size - done);
    // Every piece must end at or below 4 GiB. For example, pa 0xFFFFF000 with len 0x1000 passes
    // and len 0x1001 fails; this also makes the 32-bit truncation below lossless.
    if (pa + len > 0x100000000ull) {
      palSetError(&status, kPalErrHighPhysical);
      break;
    }
    tSGLIterator tail = list.end();
    // Pieces are appended at the tail, so the list follows the block's logical order.
    list.insertNodeBefore(tail, reinterpret_cast<void *>(logical), uint32_t(pa), len, &status);
    done += len;
    logical += len;
  }
  // A failed build clears the list, so the caller never sees a partial one; clear's own status is
  // dropped to keep the first error.
  if (palIsError(status)) {
    int32_t ignored = 0;
    list.clear(&ignored);
  }
  return status;
}

bool pimmk::resolveBlockHandle(uint32_t handle, tPIMMnamedBlock *block) {
  *block = {};
  // A handle without the kernel flag names a process block and is refused when the caller is the
  // kernel task.
  const bool kernel = handle & kPimmHandleKernel;
  if (!kernel && current_task() == kernel_task) return false;
  // Under the manager's lock: a process's stacks stay mapped while read.
  pimmk::tDefaultManagerHeld held;
  const tPIMMblock *b = tPIMMblockHeaderStackBase::getBlockHeader(handle);
  if (!b) return false;
  *block = {b->pageLockedAddress, b->size, kernel ? nullptr : current_task()};
  return true;
}

int32_t pimmk::releasePageLocks(uint32_t o, task_t process) {
  pimmk::tDefaultManagerHeld held;
  int32_t first = 0;
  for (tPIMMpageLockTracker *r = gLocks, *next; r; r = next) {
    // next is saved first because unlocking frees the record.
    next = r->next;
    if (r->origin != o || (o == kPimmOriginProcess && r->process != process)) continue;
    uint64_t key = r->key;
    // Unlocks repeatedly until the key is zeroed, which removes every count of this record. An
    // error stops this record, and only the first error is returned.
    while (key) {
      int32_t s = pageUnlockPointer(key, r->size);
      if (palIsError(s)) {
        if (!first) first = s;
        break;
      }
    }
  }
  return first;
}

int32_t pimmk::getPhysicalAddressOfBlock(tPIMMblock *block, uint32_t offset, uint64_t *physical) {
  pimmk::tDefaultManagerHeld held;
  *physical = 0;
  tPIMMpageLockTracker *r = block && block->pageLockedAddress ? recordOfBlock(block) : nullptr;
  // The offset must lie inside the block; a block without a page-locked address or lock record is
  // unregistered.
  if (!r || offset >= block->size) return kPalErrNullOrUnregistered;
  int32_t s = 0;
  *physical = getLockedPhysicalSegment(r->lock, uint32_t(block->pageLockedAddress - r->kernelAddress) + offset,
                                       nullptr, &s);
  // s is 0 unless the segment lookup reported an error.
  return *physical ? s : kPalErrNullOrUnregistered;
}

// The VORN lists take their nodes from their own pools (-50352 when a pool
// cannot grow) and keep the link chain as they go.
int32_t pimmk::getScatterGatherList(tPIMMblock *block, tSGLVORNShort &list) {
  // Forwards to the iSGL form through an upcast, and the list's own node pools apply.
  return getScatterGatherList(block, static_cast<iSGL &>(list));
}

int32_t pimmk::getScatterGatherList(tPIMMblock *block, tSGLVORNLong &list) {
  return getScatterGatherList(block, static_cast<iSGL &>(list));
}

// The list is left untouched.
int32_t pimmk::getScatterGatherList(tPIMMblock *, tSGL8237 &) { return kPalErrNotSupported; }

// ------------------------------------------------------ user mappings

int32_t pimmk::memoryMap(uint64_t kernelAddress, uint32_t size, uint64_t *userAddress) {
  *userAddress = 0;
  // Unlike the page locks above, the mapping is made before the manager's lock is taken.
  IOMemoryMap *map = nullptr;
  uint64_t user = 0;
  // The mapping waits on the process (the host's upcall): only its record
  // is filed under the lock, so no other caller waits behind the process.
  int32_t s = mapKernelMemoryIntoTask(kernelAddress, size, &user, &map);
  if (palIsError(s)) return s;
  {
    pimmk::tDefaultManagerHeld held;
    // A failed record allocation leaves the locked block, releasing the lock, and the mapping is
    // then undone below.
    if (void *p = recordAlloc(gMappingHeap, sizeof(tPIMMuserMapping))) {
      gMappings =
          new (p) tPIMMuserMapping{map, 1, size, user, kernelAddress, current_task(), kPimmOriginProcess, gMappings};
      *userAddress = user;
      return 0;
    }
  }
  // Departs from undoing under the lock, as the mapping was made: the unmapping waits on the process.
  unmapKernelMemoryFromTask(user, size, map);
  return kPalErrMemoryFull;
}

int32_t pimmk::memoryUnmap(uint64_t &userAddress) {
  // Holds a copy of the record, since the record itself is freed while the lock is still held.
  tPIMMuserMapping found{};
  {
    pimmk::tDefaultManagerHeld held;
    tPIMMuserMapping *m = gMappings;
    // Matches on user address, calling task and process origin.
    while (m && (m->userAddress != userAddress || m->process != current_task() || m->origin != kPimmOriginProcess))
      m = m->next;
    if (!m) return kPalErrNullOrUnregistered;
    found = *m;
    unlinkAndFree(gMappings, m);
  }
  // The unmapping waits on the process (the host's upcall): its record is
  // gone first, so no other caller finds it or waits behind the process.
  unmapKernelMemoryFromTask(found.userAddress, found.size, found.map);
  // Zeroes the caller's address only after a successful unmap.
  userAddress = 0;
  return 0;
}

// Unlike memoryUnmap, this unmaps while holding the manager's lock, and it returns 0 in every
// case.
int32_t pimmk::releaseUserMappings(uint32_t o, task_t process) {
  pimmk::tDefaultManagerHeld held;
  for (tPIMMuserMapping *m = gMappings, *next; m; m = next) {
    // next is saved first because unlinkAndFree frees m.
    next = m->next;
    if (m->origin != o || (o == kPimmOriginProcess && m->process != process)) continue;
    unmapKernelMemoryFromTask(m->userAddress, m->size, m->map);
    unlinkAndFree(gMappings, m);
  }
  return 0;
}

// Counts under the manager's lock so the list is not changed during the walk.
unsigned pimmk::userMappingCount() {
  pimmk::tDefaultManagerHeld held;
  unsigned n = 0;
  for (tPIMMuserMapping *m = gMappings; m; m = m->next) ++n;
  return n;
}

// Counts distinct locked ranges, not lock calls; a shared lock counts once.
unsigned pimmk::pageLockCount() {
  pimmk::tDefaultManagerHeld held;
  unsigned n = 0;
  for (tPIMMpageLockTracker *r = gLocks; r; r = r->next) ++n;
  return n;
}

// ------------------------------------------------------ block locks

int32_t pimm::pageLock(uint64_t address, uint32_t size, uint32_t addressOrigin, uint64_t *kernelAddress) {
  return pimmk::pageLockPointer(address, size, kPimmOriginKernel, addressOrigin, kernelAddress);
}

int32_t pimm::pageUnlock(uint64_t &kernelAddress, uint32_t size) { return pimmk::pageUnlockPointer(kernelAddress, size); }

// ------------------------------------------------- the manager's members

uint32_t tPIMMmemoryManager::getMinimumAlignment(uint32_t) { return 16; }

// Takes the page size from the kernel at run time.
void tPIMMmemoryManager::_setPageSize() { _sPageSize = kpiPageSize(); }

// Every access check passes, whatever the arguments.
int tPIMMmemoryManager::checkPointerAccess(uint32_t, const void *, uint64_t, uint32_t) { return 1; }

// Every address is reported as kernel origin.
uint32_t tPIMMmemoryManager::_getAddressLocation(const void *) { return kPimmOriginKernel; }

int32_t tPIMMmemoryManager::pageLockPointer(uint64_t address, uint32_t length, uint32_t pimmOrigin,
                                            uint32_t addressOrigin, uint64_t *locked) {
  // The manager's members forward to the pimmk functions above.
  return pimmk::pageLockPointer(address, length, pimmOrigin, addressOrigin, locked);
}

int32_t tPIMMmemoryManager::pageUnlockPointer(uint64_t &address, uint32_t length) {
  return pimmk::pageUnlockPointer(address, length);
}

int32_t tPIMMmemoryManager::getPhysicalAddress(uint64_t address, uint32_t addressOrigin, uint64_t *physical) {
  return pimmk::getPhysicalAddress(address, addressOrigin, physical);
}

// A lookup only: the lock count does not rise. kernelAddress is 0 when no lock is reusable, and
// the result is 0 in both cases.
int32_t tPIMMmemoryManager::_checkPageLockTrackingListWithPagedPointer(uint64_t address, uint32_t length,
                                                                       uint32_t pimmOrigin, uint32_t addressOrigin,
                                                                       uint64_t *kernelAddress) {
  pimmk::tDefaultManagerHeld held;
  tPIMMpageLockTracker *r = reusable(address, length, pimmOrigin, addressOrigin);
  *kernelAddress = r ? r->kernelAddress : 0;
  return 0;
}

int32_t tPIMMmemoryManager::memoryMap(uint64_t address, uint32_t length, uint64_t *userAddress) {
  return pimmk::memoryMap(address, length, userAddress);
}

int32_t tPIMMmemoryManager::memoryUnmap(uint64_t &userAddress) { return pimmk::memoryUnmap(userAddress); }

int32_t tPIMMmemoryManager::getPhysicalAddressOfBlock(tPIMMblock *block, uint32_t offset, uint64_t *physical) {
  return pimmk::getPhysicalAddressOfBlock(block, offset, physical);
}

int32_t tPIMMmemoryManager::getScatterGatherList(tPIMMblock *block, iSGL &list) {
  return pimmk::getScatterGatherList(block, list);
}

int32_t tPIMMmemoryManager::getScatterGatherList(tPIMMblock *block, tSGLVORNShort &list) {
  return pimmk::getScatterGatherList(block, list);
}

int32_t tPIMMmemoryManager::getScatterGatherList(tPIMMblock *block, tSGLVORNLong &list) {
  return pimmk::getScatterGatherList(block, list);
}

// Reaches the form that always returns kPalErrNotSupported.
int32_t tPIMMmemoryManager::getScatterGatherList(tPIMMblock *block, tSGL8237 &list) {
  return pimmk::getScatterGatherList(block, list);
}
