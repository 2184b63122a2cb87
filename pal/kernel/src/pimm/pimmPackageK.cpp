// The kernel memory package: start and end, per-process clean-up, the
// manager's default heaps and lists, the heap factory, block references and
// the allocation entry points.
#include "qv/pal/kernel/pimmPackageK.h"

#include <qv/platform/kernel/kpi/kpi.h>
#include <string.h>

#include <new>

#include "palInternal.h"
#include "palSyncNativeKernel.h"
#include "pimmPrivK.h"

namespace {

constexpr uint32_t kPackageLockedFlags = kPimmPageLocked | kPimmContiguous | kPimmBelow4G;
// Requests up to this many bytes, without the contiguous or below-4G flags, share the package
// heaps; for example a 64000-byte request gets a single-block heap of its own.
constexpr uint32_t kSingleBlockThreshold = 63999;

// Records a heap the package must destroy at the end; nodes come from the internal heap.
struct HeapNode {
  HeapNode *next;
  tPIMMheap *heap;
};

// A node of a ring whose sentinel is gPkg.externals; dropExternals gives each listed block back at
// the end.
struct ExternalNode {
  ExternalNode *prev, *next;
  uint32_t origin;
  tPIMMblock *block;
};

struct Package {
  bool loaded = false;
  uint32_t pageSize = 0;
  tPIMMheap *internal = nullptr, *publicHeap = nullptr, *fixed = nullptr, *locked = nullptr;
  HeapNode *factoryHeaps = nullptr, *singleHeaps = nullptr;
  // A sentinel pointing at itself marks the ring empty; its own origin and block are never read.
  ExternalNode externals{&externals, &externals, 0, nullptr};
  uint32_t externalCount = 0;
  // Serialises process teardown through ProcessHeld and the lock and unlock functions below.
  iSync *processMutex = nullptr;
  // Tasks with a process-local stack list, in order; its storage is made on
  // the first registration, so the start has nothing to allocate for it.
  task_t *processes = nullptr;
  uint32_t processCount = 0, processCapacity = 0;
};
Package gPkg;

void logFailure(const char *location, const char *message, int32_t status) {
  _palLogEvent("palkern", location, kPalLogWarning, "", message, status);
}

// The node is allocated before the manager lock is taken, and only the linking happens under it;
// false tells the caller to destroy the heap it could not record.
bool pushHeap(HeapNode *&list, tPIMMheap *heap) {
  auto *n = static_cast<HeapNode *>(pimmk::internalAlloc(sizeof(HeapNode)));
  if (!n) return false;
  pimmk::tDefaultManagerHeld held;
  *n = {list, heap};
  list = n;
  return true;
}

// The search and unlink happen under the manager lock, and the node is freed after the lock is
// left; false means the heap was never listed, which the factory uses to refuse heaps it did not
// make.
bool unlinkHeap(HeapNode *&list, tPIMMheap *heap) {
  HeapNode *found = nullptr;
  {
    pimmk::tDefaultManagerHeld held;
    for (HeapNode **at = &list; *at; at = &(*at)->next) {
      if ((*at)->heap == heap) {
        found = *at;
        *at = found->next;
        break;
      }
    }
  }
  if (found) pimmk::internalFree(found);
  return found != nullptr;
}

// Each node is popped before its heap is destroyed, and the destroy status is dropped; no lock is
// taken.
void destroyHeapList(HeapNode *&list) {
  while (list) {
    HeapNode *n = list;
    list = n->next;
    int32_t s = 0;
    ___tMemHeapFactory::destroy(n->heap, &s);
    pimmk::internalFree(n);
  }
}

void destroyHeap(tPIMMheap *&heap) {
  int32_t s = 0;
  ___tMemHeapFactory::destroy(heap, &s);
  // The null left behind tells pimmLoad whether destroyManager has already run.
  heap = nullptr;
}

// The block behind a pointer this manager handed out (kernel headers only).
tPIMMblock *blockOfPointer(const void *pointer) {
  if (!pointer) return nullptr;
  uint32_t handle;
  // The 4-byte handle sits 16 bytes before the pointer; memcpy reads it without assuming its
  // alignment.
  memcpy(&handle, static_cast<const uint8_t *>(pointer) - 16, 4);
  // A handle without the kernel bit belongs to a user stack, so null is returned and callers leave
  // that memory alone.
  if (!(handle & kPimmHandleKernel)) return nullptr;
  return tPIMMblockHeaderStackBase::getBlockHeader(handle);
}

// Only these two block types are released to their heap by _memDelete and referenceRelease.
bool isHeapBlock(const tPIMMblock *b) { return b->type() == kPimmBlockLocal || b->type() == kPimmBlockFixed; }

// ------------------------------------------------------ external blocks

int32_t addExternal(tPIMMblock *block, uint32_t origin) {
  // The node is allocated before the lock and appended just before the sentinel, so the ring keeps
  // listing order.
  auto *n = static_cast<ExternalNode *>(pimmk::internalAlloc(sizeof(ExternalNode)));
  if (!n) return kPalErrNotPossible;
  pimmk::tDefaultManagerHeld held;
  n->origin = origin;
  n->block = block;
  n->next = &gPkg.externals;
  n->prev = gPkg.externals.prev;
  gPkg.externals.prev->next = n;
  gPkg.externals.prev = n;
  ++gPkg.externalCount;
  return 0;
}

bool removeExternal(tPIMMblock *block) {
  ExternalNode *found = nullptr;
  {
    pimmk::tDefaultManagerHeld held;
    // Walks from the head and unlinks the first node holding this block.
    for (ExternalNode *n = gPkg.externals.next; n != &gPkg.externals; n = n->next) {
      if (n->block == block) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        --gPkg.externalCount;
        found = n;
        break;
      }
    }
  }
  if (found) pimmk::internalFree(found);
  return found != nullptr;
}

void dropExternals() {
  // No lock is taken; each block is given back before its node is freed.
  while (gPkg.externals.next != &gPkg.externals) {
    ExternalNode *n = gPkg.externals.next;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    tPIMMblock::give(n->block);
    pimmk::internalFree(n);
  }
  gPkg.externalCount = 0;
}

// ------------------------------------------------------ process vector

bool addProcess(task_t process) {
  // Registering a task already listed succeeds without adding it again.
  for (uint32_t i = 0; i < gPkg.processCount; ++i)
    if (gPkg.processes[i] == process) return true;
  if (gPkg.processCount == gPkg.processCapacity) {
    // Capacity doubles from 0 to 1, 2, 4 and so on; adding a third task at capacity 2 makes a
    // 4-slot array, copies both entries and frees the old one.
    uint32_t grown = gPkg.processCapacity ? gPkg.processCapacity * 2 : 1;
    // The array comes from the manager's own page-locked allocation, so it must be freed with
    // _memDelete while the manager is alive.
    auto *n = static_cast<task_t *>(_memNewUsingCRT(uint64_t(grown) * sizeof(task_t), kPimmPageLocked, nullptr));
    // On failure the old array and count stay as they were.
    if (!n) return false;
    if (gPkg.processCount) memcpy(n, gPkg.processes, gPkg.processCount * sizeof(task_t));
    _memDelete(gPkg.processes);
    gPkg.processes = n;
    gPkg.processCapacity = grown;
  }
  gPkg.processes[gPkg.processCount++] = process;
  return true;
}

void removeProcess(task_t process) {
  for (uint32_t i = 0; i < gPkg.processCount; ++i) {
    if (gPkg.processes[i] != process) continue;
    // The tail shifts down to keep order; removing index 0 of 3 moves 2 entries.
    memmove(gPkg.processes + i, gPkg.processes + i + 1, (gPkg.processCount - i - 1) * sizeof(task_t));
    --gPkg.processCount;
    return;
  }
}

struct ProcessHeld {
  int32_t s = 0;
  ProcessHeld() {
    // Does nothing while no process mutex exists; the status is not checked.
    if (gPkg.processMutex) gPkg.processMutex->acquire(iSync::kTimeoutInfinite, &s);
  }
  ~ProcessHeld() {
    if (gPkg.processMutex) gPkg.processMutex->release(&s);
  }
};

// The registries end first, then the heap lists and externals whose nodes live in the internal
// heap, then the default heaps and page locks; the internal heap goes last because every list node
// is freed into it.
void destroyManager() {
  pimmk::endSharedRegistries();
  destroyHeapList(gPkg.factoryHeaps);
  destroyHeapList(gPkg.singleHeaps);
  dropExternals();
  destroyHeap(gPkg.locked);
  destroyHeap(gPkg.fixed);
  destroyHeap(gPkg.publicHeap);
  pimmk::endPageLocks();
  destroyHeap(gPkg.internal);
  pimm::defaultManager()->isOwnManager = false;
}

int32_t initializeMemoryManager(uint32_t flags) {
  int32_t status = 0;
  // Set before any heap is created.
  pimm::defaultManager()->isOwnManager = true;
  // A 100000-byte internal heap with growth value 1, holding the package's list nodes.
  gPkg.internal = ___tMemHeapFactory::createLocalHeap(100000, flags, &status, 1);
  if (!gPkg.internal) {
    logFailure("./source/pimm/_pimms:1871 - ", "initializeMemoryManager: Failure creating internal heap. status=%d\n",
               status);
    return status;
  }
  // startSharedRegistries runs only if startPageLocks succeeded; status keeps whichever failed.
  if (palIsError(status = pimmk::startPageLocks()) || palIsError(status = pimmk::startSharedRegistries())) {
    logFailure("./source/pimm/_pimms:1881 - ", "initializeMemoryManager: initPlatformDependentMM failed. status=%d\n",
               status);
    destroyManager();
    return status;
  }
  // The three default heaps are made in order with one failure path; heap is a reference, so each
  // result lands in gPkg.
  struct Step {
    tPIMMheap *&heap;
    bool fixed;
    uint32_t size, flags;
    const char *location, *message;
  } steps[] = {
      {gPkg.publicHeap, false, 100000, flags, "./source/pimm/_pimms:1894 - ",
       "initializeMemoryManager: Failure creating public heap. status=%d\n"},
      {gPkg.fixed, true, 100000, flags, "./source/pimm/_pimms:1909 - ",
       "initializeMemoryManager: Failure creating fixed size heap. status=%d\n"},
      {gPkg.locked, false, 10000, kPimmPageLocked | (flags == kPimmManagerOwn ? kPimmManagerOwn : 0u),
       "./source/pimm/_pimms:1928 - ", "initializeMemoryManager: Failure creating page locked heap. status=%d\n"},
  };
  // On the first failure destroyManager tears down everything made so far.
  for (Step &s : steps) {
    int32_t made = 0;
    s.heap = s.fixed ? ___tMemHeapFactory::createFixedSizeHeap(s.size, 64, s.flags, &made, 1)
                     : ___tMemHeapFactory::createLocalHeap(s.size, s.flags, &made, 1);
    if (!s.heap) {
      logFailure(s.location, s.message, made);
      destroyManager();
      // A null heap with no error status is reported as kPalErrMemoryFull.
      return palIsError(made) ? made : kPalErrMemoryFull;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------- package

bool pimmk::packageLoaded() { return gPkg.loaded; }

void *pimmk::internalAlloc(size_t size) {
  // Zero-filled and 16-byte aligned; null whenever the internal heap does not exist.
  tPIMMblock *b = gPkg.internal ? gPkg.internal->_allocate(uint32_t(size), kPimmZeroFill, 16) : nullptr;
  return b ? reinterpret_cast<void *>(b->address) : nullptr;
}

void pimmk::internalFree(void *record) {
  // A null pointer or one without a kernel handle is ignored.
  if (tPIMMblock *b = blockOfPointer(record)) b->heap()->_release(b);
}

int32_t pimm::singleBlockHeapReleased(tPIMMheap *heap) {
  // Once the package is unloading, the list is left alone and success is returned.
  if (!gPkg.loaded) return 0;
  // A heap not on the single-block list gives kPalErrNotPossible.
  return unlinkHeap(gPkg.singleHeaps, heap) ? 0 : kPalErrNotPossible;
}

// The manager's mutex, a user/kernel mutex built in place in wired kernel
// memory. It is not entered in the sync broker, so no process that opens a
// mutex of the same name reaches it (none can hold up kernel allocations).
// The block holds the mutex alone: the manager stays the layer's default
// manager (heaps made before the package start keep it) and the header
// stacks keep the shared code's own mutex.
iSync *allocateMemoryManagerAndMutexes(int32_t *status) {
  // Rounds the object size up to a multiple of 16, so a 40-byte object would take 48 bytes.
  constexpr size_t kBytes = (sizeof(tSyncMutexUserKernel) + 15) & ~size_t(15);
  void *block = IOMallocAligned(kBytes, 16);
  if (!block) {
    palSetError(status, kPalErrMemoryFull);
    logFailure("./source/pimm/pimmkDual:403 - ", "allocateMemoryManagerAndMutexes: Memory full. status=%d\n",
               kPalErrMemoryFull);
    return nullptr;
  }
  iSync::tParam p;
  p.capabilities = iSync::kCapRecursive;
  p.name = "pimmSharedMemoryManagerMutex";
  int32_t made = 0;
  auto *mutex = new (block) tSyncMutexUserKernel(p, &made);
  if (palIsError(made)) {
    // The object was constructed, so its destructor runs before the block is freed.
    mutex->~tSyncMutexUserKernel();
    IOFreeAligned(block, kBytes);
    palSetError(status, made);
    logFailure("./source/pimm/pimmkDual:455 - ",
               "allocateMemoryManagerAndMutexes: Failure creating shared mutex. status=%d\n", made);
    return nullptr;
  }
  return mutex;
}

void freeMemoryManagerAndMutexes(iSync *mutex) {
  if (!mutex) return;
  // Must match the size used by allocateMemoryManagerAndMutexes, which alone made this mutex.
  constexpr size_t kBytes = (sizeof(tSyncMutexUserKernel) + 15) & ~size_t(15);
  auto *m = static_cast<tSyncMutexUserKernel *>(mutex);
  m->~tSyncMutexUserKernel();
  IOFreeAligned(m, kBytes);
}

namespace {
// The manager's own fast mutex, set aside while the package's mutex serves.
iSync *gFormerManagerMutex;

void restoreManagerMutex() {
  tPIMMmemoryManager *m = pimm::defaultManager();
  // Does nothing unless a mutex was set aside by pimmLoad.
  if (!gFormerManagerMutex) return;
  iSync *own = m->mutex;
  m->mutex = gFormerManagerMutex;
  gFormerManagerMutex = nullptr;
  // The manager gets its former mutex back before the package's is destroyed.
  freeMemoryManagerAndMutexes(own);
}
}  // namespace

int32_t pimmLoad() {
  // The page size is fixed before any heap is made.
  gPkg.pageSize = kpiPageSize();
  tPIMMmemoryManager::_setPageSize();
  int32_t made = 0;
  iSync *managerMutex = allocateMemoryManagerAndMutexes(&made);
  if (!managerMutex) {
    logFailure("./source/pimm/macosx/pimmkMacOSX:369 - ",
               "pimmLoad: allocateMemoryManagerAndMutexes failed. status=%d\n", made);
    return made;
  }
  // Nothing runs beside the package start: the swap is seen whole.
  gFormerManagerMutex = pimm::defaultManager()->mutex;
  pimm::defaultManager()->mutex = managerMutex;
  // Header stack 0 is created only if it does not exist yet.
  if (!tPIMMblockHeaderStackBase::stack(0) && tPIMMblockHeaderStackBase::createStack() != 0) {
    restoreManagerMutex();
    logFailure("./source/pimm/macosx/pimmkMacOSX:385 - ", "pimmLoad: Failure creating block header stack. status=%d\n",
               kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  // Passing exactly kPimmManagerOwn also gives the page-locked heap that flag.
  int32_t status = initializeMemoryManager(kPimmManagerOwn);
  if (!palIsError(status)) {
    gPkg.processMutex = syncOpen(iSync::tParam{}, &status);  // a fast mutex
    // A null mutex with no error status counts as memory full.
    if (!gPkg.processMutex && !palIsError(status)) status = kPalErrMemoryFull;
  }
  if (status != 0) {
    syncClose(gPkg.processMutex, nullptr);
    gPkg.processMutex = nullptr;
    // gPkg.internal is non-null only if the manager was fully built, because
    // initializeMemoryManager already cleaned up its own failures and left it null.
    if (gPkg.internal) destroyManager();
    tPIMMblockHeaderStackBase::freeAll();
    restoreManagerMutex();
    logFailure("./source/pimm/macosx/pimmkMacOSX:412 - ", "pimmLoad: Memory manager init failed. status=%d\n", status);
    return status;
  }
  gPkg.loaded = true;
  return 0;
}

int32_t pimmLoadAnotherProcess() { return 0; }

int32_t pimmUnload() {
  // Cleared first, so singleBlockHeapReleased stops editing the list during teardown.
  gPkg.loaded = false;
  // The process array is freed while the manager that supplied it still exists.
  _memDelete(gPkg.processes);
  gPkg.processes = nullptr;
  gPkg.processCount = gPkg.processCapacity = 0;
  syncClose(gPkg.processMutex, nullptr);
  gPkg.processMutex = nullptr;
  destroyManager();
  tPIMMblockHeaderStackBase::freeAll();
  // The mutex goes back after the heaps and header stacks are gone, then the default manager is
  // dropped.
  restoreManagerMutex();
  pimm::dropDefaultManager();
  return 0;
}

int32_t pimmUnloadAnotherProcess() {
  // Every step runs even after a failure; only the first error is returned.
  task_t p = current_task();
  int32_t first = 0;
  auto keep = [&](int32_t s) {
    if (palIsError(s) && !first) first = s;
  };
  keep(pimmk::releaseSharedObjects(kPimmOriginProcess, p));
  keep(pimmk::releaseUserMappings(kPimmOriginProcess, p));
  keep(pimmk::releasePageLocks(kPimmOriginProcess, p));
  keep(pimmk::releaseUserStacksOf(p, false, false));  // the process's own stacks
  // From here to the end the process mutex is held, so the shared-heap user count, the removal and
  // the last stack release are seen together.
  ProcessHeld held;
  bool last = pimmk::releaseSharedHeapUser(p);
  // Shared mappings and page locks go only when this was their last user.
  if (last) {
    keep(pimmk::releaseUserMappings(kPimmOriginShared, nullptr));
    keep(pimmk::releasePageLocks(kPimmOriginShared, nullptr));
  }
  removeProcess(p);
  // Shared and ownerless stacks, and the lists, when nobody is left to use them.
  keep(pimmk::releaseUserStacksOf(p, last, gPkg.processCount == 0));
  return first;
}

namespace pimmk {
bool registerStackListProcess(task_t process, uint32_t *count) {
  bool ok = addProcess(process);
  *count = gPkg.processCount;
  return ok;
}
uint32_t stackListProcessCount() { return gPkg.processCount; }
void lockProcessMutex() {
  int32_t s = 0;
  if (gPkg.processMutex) gPkg.processMutex->acquire(iSync::kTimeoutInfinite, &s);
}
void unlockProcessMutex() {
  int32_t s = 0;
  if (gPkg.processMutex) gPkg.processMutex->release(&s);
}
}  // namespace pimmk

// ---------------------------------------------------------- factory

iMemHeap *tMemHeapFactoryKernel::create(tMemHeapParametersKernel p, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // An error already in the caller's status stops creation.
  if (palIsError(*status)) return nullptr;
  tPIMMheap *heap = nullptr;
  switch (p.type) {
    case kMemHeapLocal:
    case kMemHeapLocalGrowable:
      // The size must fit in 32 bits.
      if (!palFits32(p.local.size, status)) return nullptr;
      // The non-growable type passes 1 as the growth value; the growable one passes the caller's.
      heap = ___tMemHeapFactory::createLocalHeap(p.local.size, p.flags, status,
                                                 p.type == kMemHeapLocal ? 1 : p.local.growable);
      break;
    case kMemHeapFixedSize:
    case kMemHeapFixedSizeGrowable:
      if (!palFits32(p.fixed.blockSize, status) || !palFits32(p.fixed.heapSize, status)) return nullptr;
      heap = ___tMemHeapFactory::createFixedSizeHeap(p.fixed.heapSize, uint32_t(p.fixed.blockSize), p.flags, status,
                                                     p.type == kMemHeapFixedSize ? 1 : p.fixed.growable);
      break;
    case kMemHeapDevice:
      palSetError(status, kPalErrNotSupported);
      return nullptr;
    default:
      palSetError(status, kPalErrOutOfRange);
      return nullptr;
  }
  // A heap that cannot be recorded is destroyed, so every heap returned is on the factory list.
  if (heap && !pushHeap(gPkg.factoryHeaps, heap)) {
    int32_t ignored = 0;
    ___tMemHeapFactory::destroy(heap, &ignored);
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  return heap;
}

void tMemHeapFactoryKernel::destroy(iMemHeap *heap, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!heap) return;
  // Only heaps this factory made and has not destroyed are accepted; others get kPalErrNotPossible
  // and are left alone.
  if (!unlinkHeap(gPkg.factoryHeaps, heap)) {
    palSetError(status, kPalErrNotPossible);
    return;
  }
  ___tMemHeapFactory::destroy(heap, status);
}

iMemHeap *tMemHeapFactoryKernel::createSharedMemoryHeap(tPIMMsharedHeapDescriptor &, uint32_t, uint32_t, int32_t *) {
  // Shared memory heaps are not offered here: null is returned and the status is untouched.
  return nullptr;
}

iMemHeap *tMemHeapFactoryKernel::createSharedMemoryHeap(uint64_t, int32_t *) { return nullptr; }

// --------------------------------------------------- block references

// Kernel handles only: user handles are the user stacks' (foreign here).
tPIMMblock *tMemBlockReferenceBase::_getBlock() const {
  // A user handle yields null.
  if (!(handle & kPimmHandleKernel)) return nullptr;
  return tPIMMblockHeaderStackBase::getBlockHeader(handle);
}

// ------------------------------------------------- the reference's pieces

// Wrapped memory is kernel memory unless the caller says otherwise.
const uint32_t pimm::kExternalOriginShared = kAddrKernel;
const uint32_t pimm::kExternalOriginProcess = kAddrKernel;

int32_t pimm::referenceLock(tPIMMblock *b) { return b->_lockBlock(); }

int32_t pimm::referenceUnlock(tPIMMblock *b) { return b->_unlockBlock(); }

void *pimm::referenceAddress(const tPIMMblock *b) {
  // The page-locked address is preferred when the block has one.
  return reinterpret_cast<void *>(b->pageLockedAddress ? b->pageLockedAddress : b->address);
}
void *pimm::referencePagedAddress(const tPIMMblock *b) { return reinterpret_cast<void *>(b->address); }

tPIMMheap *pimm::referenceDefaultHeap(uint32_t w, uint32_t al, uint32_t flags, tPIMMblock **single, int32_t *status) {
  constexpr uint32_t kKernelKinds = kPimmContiguous | kPimmBelow4G;
  if (flags & kPimmShared) {
    palSetError(status, kPalErrNotPossible);
    return nullptr;
  }
  // The page-locked test comes first, so a 32-byte page-locked request goes to the locked heap,
  // not the fixed one.
  if ((flags & kPimmPageLocked) && !(flags & kKernelKinds) && w <= kSingleBlockThreshold) return gPkg.locked;
  // For example 48 bytes at alignment 16 with no flags goes to the fixed heap.
  if (w <= 64 && al <= 16 && !(flags & kKernelKinds)) return gPkg.fixed;
  // For example 1000 bytes, or 63999, goes to the public heap.
  if (w <= kSingleBlockThreshold && !(flags & kKernelKinds)) return gPkg.publicHeap;
  int32_t made = 0;
  // Larger requests, or any with the contiguous or below-4G flags, get a heap of their own, with
  // its block in *single.
  tPIMMheap *heap = ___tMemHeapFactory::createSingleBlockHeap(w, flags, al, single, &made);
  // If the heap cannot be recorded, its block is released and the request fails as memory full.
  if (heap && !pushHeap(gPkg.singleHeaps, heap)) {
    (*single)->heap()->_release(*single);
    heap = nullptr;
    made = kPalErrMemoryFull;
  }
  if (!heap) {
    *single = nullptr;
    palSetError(status, palIsError(made) ? made : kPalErrMemoryFull);
  }
  // This path hands the block back through *single rather than a heap.
  return nullptr;
}

void pimm::referenceRelease(tPIMMblock *b, int32_t *status) {
  // Blocks of other types are left alone and the status is unchanged.
  if (isHeapBlock(b)) palMergeStatus(status, b->heap()->_release(b));
}

int32_t pimm::referenceListExternal(tPIMMblock *b, uint32_t pimmOrigin) { return addExternal(b, pimmOrigin); }
bool pimm::referenceUnlistExternal(tPIMMblock *b) { return removeExternal(b); }

// ------------------------------------------- operations of this build

void *tMemBlockReferenceBase::mapMemoryToUserMode(uint64_t size, uint64_t offset, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // Size and offset must fit in 32 bits, and an earlier error stops here.
  if (!palFits32(size, status) || !palFits32(offset, status) || palIsError(*status)) return nullptr;
  tPIMMblock *b = _getBlock();
  // Only a block with a page-locked address can be mapped.
  if (!b || !b->pageLockedAddress) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  // Only the block's own bytes may reach the process.
  if (!size || offset + size > b->size) {
    // For a 4096-byte block, offset 4000 and size 200 end at 4200 and are refused, as is size 0.
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  uint64_t user = 0;
  // The user address stays 0 if mapping fails, and the error is merged into status.
  palMergeStatus(status, pimmk::memoryMap(b->pageLockedAddress + offset, uint32_t(size), &user));
  return reinterpret_cast<void *>(user);
}

void tMemBlockReferenceBase::unmapMemoryFromUserMode(void *&address, int32_t *status) {
  if (status && palIsError(*status)) return;
  uint64_t user = reinterpret_cast<uint64_t>(address);
  palMergeStatus(status, pimmk::memoryUnmap(user));
  // The caller's pointer becomes whatever memoryUnmap left in user.
  address = reinterpret_cast<void *>(user);
}

uint64_t tMemBlockReferenceBase::getPhysicalAddress(uint64_t offset, int32_t *status) const {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  tPIMMblock *b = _getBlock();
  if (!b) return 0;
  uint64_t physical = 0;
  // The page-locked address is looked up as kernel memory, otherwise the paged address with the
  // block's own origin; with neither, the result is 0 with no error.
  int32_t s = b->pageLockedAddress ? pimmk::getPhysicalAddress(b->pageLockedAddress + offset, kAddrKernel, &physical)
              : b->address         ? pimmk::getPhysicalAddress(b->address + offset, b->addressOrigin(), &physical)
                                   : 0;
  palMergeStatus(status, s);
  return physical;
}

// ------------------------------------------------------ entry points

void *_memNewUsingCRT(uint64_t size, uint32_t flags, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // Sizes over 32 bits fail here; the block is 16-byte aligned from the manager's default heap for
  // these flags.
  if (!palFits32(size, status)) return nullptr;
  tMemBlockReferenceBase r;
  r.allocate(size, status, flags, 16);
  return r.getPointer(nullptr);
}

void *_memNewUsingKernel(uint64_t size, uint32_t flags, int32_t *status) {
  // The kernel entry shares the same path.
  return _memNewUsingCRT(size, flags, status);
}

void *_memNew(uint64_t size, uint32_t flags) { return _memNewUsingCRT(size, flags, nullptr); }

void _memDelete(void *pointer) {
  tPIMMblock *b = blockOfPointer(pointer);
  // Null pointers, user handles and blocks of other types are ignored.
  if (b && isHeapBlock(b)) b->heap()->_release(b);
}

extern "C" void *memNew(uint64_t size, uint32_t flags) { return _memNewUsingCRT(size, flags, nullptr); }
extern "C" void memDelete(void *pointer) { _memDelete(pointer); }

// The kernel list is the kernel's alone.
bool pimm::stackSlotClaim(unsigned, uint64_t) { return true; }
void pimm::stackSlotRelease(unsigned) {}
