// The kernel memory package: start and end, per-process clean-up, the
// manager's default heaps and lists, the heap factory, block references and
// the allocation entry points.
#include "qv/pal/kernel/pimmPackageK.h"

#include <qv/platform/kernel/kpi/kpi.h>
#include <string.h>

#include <new>

#include "palSyncNative.h"

namespace {

constexpr uint32_t kLockedFlags = kPimmPageLocked | kPimmContiguous | kPimmBelow4G;
constexpr uint32_t kSingleBlockThreshold = 63999;

struct HeapNode {
  HeapNode *next;
  tPIMMheap *heap;
};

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
  ExternalNode externals{&externals, &externals, 0, nullptr};
  uint32_t externalCount = 0;
  tSyncMutexFast *processMutex = nullptr;
  task_t *processes = nullptr;  // tasks with a process-local stack list, in order
  uint32_t processCount = 0, processCapacity = 0;
};
Package gPkg;

struct Held {
  Held() { pimm::defaultManager()->lock(); }
  ~Held() { pimm::defaultManager()->unlock(); }
};

void logFailure(const char *location, const char *message, int32_t status) {
  _palLogEvent("palkern", location, 20, "", message, status);
}

bool fits32(uint64_t value, int32_t *status) {
  if (value <= 0xFFFFFFFFull) return true;
  palSetError(status, kPalErrTimeOverflow);
  return false;
}

bool pushHeap(HeapNode *&list, tPIMMheap *heap) {
  auto *n = static_cast<HeapNode *>(pimmk::internalAlloc(sizeof(HeapNode)));
  if (!n) return false;
  Held held;
  *n = {list, heap};
  list = n;
  return true;
}

bool unlinkHeap(HeapNode *&list, tPIMMheap *heap) {
  HeapNode *found = nullptr;
  {
    Held held;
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
  heap = nullptr;
}

// The block behind a pointer this manager handed out (kernel headers only).
tPIMMblock *blockOfPointer(const void *pointer) {
  if (!pointer) return nullptr;
  uint32_t handle;
  memcpy(&handle, static_cast<const uint8_t *>(pointer) - 16, 4);
  if (!(handle & kPimmHandleKernel)) return nullptr;
  return tPIMMblockHeaderStackBase::getBlockHeader(handle);
}

bool isHeapBlock(const tPIMMblock *b) { return b->type() == kPimmBlockLocal || b->type() == kPimmBlockFixed; }

// ------------------------------------------------------ external blocks

int32_t addExternal(tPIMMblock *block, uint32_t origin) {
  auto *n = static_cast<ExternalNode *>(pimmk::internalAlloc(sizeof(ExternalNode)));
  if (!n) return kPalErrCannotGrow;
  Held held;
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
    Held held;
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
  for (uint32_t i = 0; i < gPkg.processCount; ++i)
    if (gPkg.processes[i] == process) return true;
  if (gPkg.processCount == gPkg.processCapacity) {
    uint32_t grown = gPkg.processCapacity ? gPkg.processCapacity * 2 : 1;
    auto *n = static_cast<task_t *>(_memNewUsingCRT(uint64_t(grown) * sizeof(task_t), kPimmPageLocked, nullptr));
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
    memmove(gPkg.processes + i, gPkg.processes + i + 1, (gPkg.processCount - i - 1) * sizeof(task_t));
    --gPkg.processCount;
    return;
  }
}

struct ProcessHeld {
  int32_t s = 0;
  ProcessHeld() {
    if (gPkg.processMutex) gPkg.processMutex->acquire(0xFFFFFFFFu, &s);
  }
  ~ProcessHeld() {
    if (gPkg.processMutex) gPkg.processMutex->release(&s);
  }
};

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
  pimm::defaultManager()->isOwnManager = true;
  gPkg.internal = ___tMemHeapFactory::createLocalHeap(100000, flags, &status, 1);
  if (!gPkg.internal) {
    logFailure("./source/pimm/_pimms:1871 - ", "initializeMemoryManager: Failure creating internal heap. status=%d\n",
               status);
    return status;
  }
  if (palIsError(status = pimmk::startPageLocks()) || palIsError(status = pimmk::startSharedRegistries())) {
    logFailure("./source/pimm/_pimms:1881 - ",
               "initializeMemoryManager: initPlatformDependentMM failed. status=%d\n", status);
    destroyManager();
    return status;
  }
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
      {gPkg.locked, false, 10000, kPimmPageLocked | (flags == 1 ? kPimmManagerOwn : 0u),
       "./source/pimm/_pimms:1928 - ", "initializeMemoryManager: Failure creating page locked heap. status=%d\n"},
  };
  for (Step &s : steps) {
    int32_t made = 0;
    s.heap = s.fixed ? ___tMemHeapFactory::createFixedSizeHeap(s.size, 64, s.flags, &made, 1)
                     : ___tMemHeapFactory::createLocalHeap(s.size, s.flags, &made, 1);
    if (!s.heap) {
      logFailure(s.location, s.message, made);
      destroyManager();
      return palIsError(made) ? made : kPalErrMemoryFull;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------- package

bool pimmk::packageLoaded() { return gPkg.loaded; }

void *pimmk::internalAlloc(size_t size) {
  tPIMMblock *b = gPkg.internal ? gPkg.internal->_allocate(uint32_t(size), kPimmZeroFill, 16) : nullptr;
  return b ? reinterpret_cast<void *>(b->address) : nullptr;
}

void pimmk::internalFree(void *record) {
  if (tPIMMblock *b = blockOfPointer(record)) b->heap()->_release(b);
}

int32_t pimm::singleBlockHeapReleased(tPIMMheap *heap) {
  if (!gPkg.loaded) return 0;
  return unlinkHeap(gPkg.singleHeaps, heap) ? 0 : kPalErrCannotGrow;
}

int32_t pimmLoad() {
  gPkg.pageSize = kpiPageSize();
  if (!tPIMMblockHeaderStackBase::stack(0) && tPIMMblockHeaderStackBase::createStack() != 0) {
    logFailure("./source/pimm/macosx/pimmkMacOSX:385 - ", "pimmLoad: Failure creating block header stack. status=%d\n",
               kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  int32_t status = initializeMemoryManager(1);
  if (!palIsError(status)) {
    gPkg.processMutex = new tSyncMutexFast(iSync::tParam{}, &status);
    if (!gPkg.processMutex) status = kPalErrMemoryFull;
  }
  if (status != 0) {
    delete gPkg.processMutex;
    gPkg.processMutex = nullptr;
    if (gPkg.internal) destroyManager();
    tPIMMblockHeaderStackBase::freeAll();
    logFailure("./source/pimm/macosx/pimmkMacOSX:412 - ", "pimmLoad: Memory manager init failed. status=%d\n", status);
    return status;
  }
  gPkg.loaded = true;
  return 0;
}

int32_t pimmLoadAnotherProcess() { return 0; }

int32_t pimmUnload() {
  gPkg.loaded = false;
  _memDelete(gPkg.processes);
  gPkg.processes = nullptr;
  gPkg.processCount = gPkg.processCapacity = 0;
  delete gPkg.processMutex;
  gPkg.processMutex = nullptr;
  destroyManager();
  tPIMMblockHeaderStackBase::freeAll();
  pimm::dropDefaultManager();
  return 0;
}

int32_t pimmUnloadAnotherProcess() {
  task_t p = current_task();
  int32_t first = 0;
  auto keep = [&](int32_t s) {
    if (palIsError(s) && !first) first = s;
  };
  keep(pimmk::releaseSharedObjects(kPimmOriginProcess, p));
  keep(pimmk::releaseUserMappings(kPimmOriginProcess, p));
  keep(pimmk::releasePageLocks(kPimmOriginProcess, p));
  ProcessHeld held;
  bool last = pimmk::releaseSharedHeapUser(p);
  if (last) {
    keep(pimmk::releaseUserMappings(kPimmOriginShared, nullptr));
    keep(pimmk::releasePageLocks(kPimmOriginShared, nullptr));
  }
  removeProcess(p);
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
  if (gPkg.processMutex) gPkg.processMutex->acquire(0xFFFFFFFFu, &s);
}
void unlockProcessMutex() {
  int32_t s = 0;
  if (gPkg.processMutex) gPkg.processMutex->release(&s);
}
}  // namespace pimmk

// ---------------------------------------------------------- factory

iMemHeap *tMemHeapFactory::create(tMemHeapParameters p, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  tPIMMheap *heap = nullptr;
  switch (p.type) {
    case kMemHeapLocal:
    case kMemHeapLocalGrowable:
      if (!fits32(p.local.size, status)) return nullptr;
      heap = ___tMemHeapFactory::createLocalHeap(p.local.size, p.flags, status,
                                                 p.type == kMemHeapLocal ? 1 : p.local.growable);
      break;
    case kMemHeapFixedSize:
    case kMemHeapFixedSizeGrowable:
      if (!fits32(p.fixed.blockSize, status) || !fits32(p.fixed.heapSize, status)) return nullptr;
      heap = ___tMemHeapFactory::createFixedSizeHeap(p.fixed.heapSize, uint32_t(p.fixed.blockSize), p.flags, status,
                                                     p.type == kMemHeapFixedSize ? 1 : p.fixed.growable);
      break;
    case kMemHeapDevice:
      palSetError(status, kPalErrNotSupported);
      return nullptr;
    default:
      palSetError(status, kPalErrHeapType);
      return nullptr;
  }
  if (heap && !pushHeap(gPkg.factoryHeaps, heap)) {
    int32_t ignored = 0;
    ___tMemHeapFactory::destroy(heap, &ignored);
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  return heap;
}

void tMemHeapFactory::destroy(iMemHeap *heap, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!heap) return;
  if (!unlinkHeap(gPkg.factoryHeaps, heap)) {
    palSetError(status, kPalErrCannotGrow);
    return;
  }
  ___tMemHeapFactory::destroy(heap, status);
}

// --------------------------------------------------- block references

tPIMMblock *tMemBlockReferenceBase::block() const {
  if (!(handle & kPimmHandleKernel)) return nullptr;
  return tPIMMblockHeaderStackBase::getBlockHeader(handle);
}

void tMemBlockReferenceBase::allocate(uint64_t size, int32_t *status, uint32_t flags, uint32_t alignment) {
  allocate(size, nullptr, status, flags, alignment);
}

void tMemBlockReferenceBase::allocate(uint64_t size, iMemHeap *heap, int32_t *status, uint32_t flags,
                                      uint32_t alignment) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!fits32(size, status) || palIsError(*status)) return;
  uint32_t n = uint32_t(size), w = n < 16 ? 16 : n, al = alignment < 16 ? 16 : alignment;
  handle = 0;
  if (!heap) {
    if (flags & kPimmShared) {
      palSetError(status, kPalErrCannotGrow);
      return;
    }
    if ((flags & kPimmPageLocked) && !(flags & (kPimmContiguous | kPimmBelow4G)) && w <= kSingleBlockThreshold) {
      heap = gPkg.locked;
    } else if (w > 64 || alignment > 16 || (flags & (kPimmContiguous | kPimmBelow4G))) {
      if (w > kSingleBlockThreshold || (flags & (kPimmContiguous | kPimmBelow4G))) {
        tPIMMblock *b = nullptr;
        int32_t made = 0;
        tPIMMheap *single = ___tMemHeapFactory::createSingleBlockHeap(w, flags, al, &b, &made);
        if (single && !pushHeap(gPkg.singleHeaps, single)) {
          b->heap()->_release(b);
          single = nullptr;
          made = kPalErrMemoryFull;
        }
        if (!single) {
          palSetError(status, palIsError(made) ? made : kPalErrMemoryFull);
          return;
        }
        if (n < 16) b->changeBlockSize(n, al);
        handle = b->handle;
        return;
      }
      heap = gPkg.publicHeap;
    } else {
      heap = gPkg.fixed;
    }
  }
  tPIMMblock *b = heap ? heap->_allocate(w, flags, al) : nullptr;
  if (!b) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  if (n < 16) b->changeBlockSize(n, al);
  handle = b->handle;
}

void tMemBlockReferenceBase::allocate(uint64_t, uint32_t, int32_t *status, uint32_t, uint32_t, const uint64_t *) {
  palSetError(status, kPalErrNotSupported);
}

void tMemBlockReferenceBase::free(int32_t *status) {
  if (!handle) return;
  tPIMMblock *b = block();
  handle = 0;
  if (!b) return;
  if (!isHeapBlock(b)) {  // an external block: its header goes back
    if (removeExternal(b)) tPIMMblock::give(b);
    return;
  }
  palMergeStatus(status, b->heap()->_release(b));
}

void tMemBlockReferenceBase::assignPointer(const void *pointer, int32_t *status) {
  if (status && palIsError(*status)) return;
  handle = 0;
  if (pointer) memcpy(&handle, static_cast<const uint8_t *>(pointer) - 16, 4);
}

void tMemBlockReferenceBase::assignExternal(uint64_t size, void *pointer, uint32_t, uint32_t addressOrigin,
                                            uint32_t pimmOrigin, int32_t *status, void *pageLocked) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!fits32(size, status) || palIsError(*status)) return;
  handle = 0;
  tPIMMblock *b = tPIMMblock::take(0);
  if (!b) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  b->address = reinterpret_cast<uint64_t>(pointer);
  b->pageLockedAddress = reinterpret_cast<uint64_t>(pageLocked);
  b->owner = addressOrigin;
  b->size = uint32_t(size);
  b->setLayout(kPimmBlockUser, 0, 0);
  int32_t s = addExternal(b, pimmOrigin);
  if (palIsError(s)) {
    tPIMMblock::give(b);
    palSetError(status, s);
    return;
  }
  handle = b->handle;
}

void tMemBlockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, int32_t *status, void *locked) {
  assignExternal(size, pointer, 0, kAddrKernel, kPimmOriginShared, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, uint32_t access, int32_t *status,
                                                   void *locked) {
  assignExternal(size, pointer, access, kAddrKernel, kPimmOriginShared, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointer(uint64_t size, void *pointer, uint32_t access, uint32_t origin,
                                                   int32_t *status, void *locked) {
  assignExternal(size, pointer, access, origin, kPimmOriginShared, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointerNonShared(uint64_t size, void *pointer, int32_t *status,
                                                            uint32_t access, void *locked) {
  assignExternal(size, pointer, access, kAddrKernel, kPimmOriginProcess, status, locked);
}
void tMemBlockReferenceBase::assignExternalPointerNonShared(uint64_t size, void *pointer, uint32_t origin,
                                                            int32_t *status, uint32_t access, void *locked) {
  assignExternal(size, pointer, access, origin, kPimmOriginProcess, status, locked);
}

void tMemBlockReferenceBase::unassignExternalPointer(int32_t *status) {
  tPIMMblock *b = block();
  if (b && b->type() == kPimmBlockUser && removeExternal(b)) {
    tPIMMblock::give(b);
  } else if (handle) {
    palSetError(status, kPalErrNullOrUnregistered);
  }
  handle = 0;
}

void tMemBlockReferenceBase::lockBlock(int32_t *status) {
  if (status && palIsError(*status)) return;
  tPIMMblock *b = block();
  if (!b) return palSetError(status, kPalErrNullOrUnregistered);
  palMergeStatus(status, b->_lockBlock());
}

void tMemBlockReferenceBase::unlockBlock(int32_t *status) {
  if (status && palIsError(*status)) return;
  tPIMMblock *b = block();
  if (!b) return palSetError(status, kPalErrNullOrUnregistered);
  palMergeStatus(status, b->_unlockBlock());
}

void *tMemBlockReferenceBase::getPointer(int32_t *status) const {
  if (status && palIsError(*status)) return nullptr;
  tPIMMblock *b = block();
  if (!b) return nullptr;
  return reinterpret_cast<void *>(b->pageLockedAddress ? b->pageLockedAddress : b->address);
}

void *tMemBlockReferenceBase::getPagedPointer(int32_t *status) const {
  if (status && palIsError(*status)) return nullptr;
  tPIMMblock *b = block();
  return b ? reinterpret_cast<void *>(b->address) : nullptr;
}

void *tMemBlockReferenceBase::getPageLockedPointer(int32_t *status) const {
  if (status && palIsError(*status)) return nullptr;
  tPIMMblock *b = block();
  return b ? reinterpret_cast<void *>(b->pageLockedAddress) : nullptr;
}

void *tMemBlockReferenceBase::mapMemoryToUserMode(uint64_t size, uint64_t offset, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!fits32(size, status) || !fits32(offset, status) || palIsError(*status)) return nullptr;
  tPIMMblock *b = block();
  if (!b || !b->pageLockedAddress) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  // Only the block's own bytes may reach the process.
  if (!size || offset + size > b->size) {
    palSetError(status, kPalErrHeapType);
    return nullptr;
  }
  uint64_t user = 0;
  palMergeStatus(status, pimmk::memoryMap(b->pageLockedAddress + offset, uint32_t(size), &user));
  return reinterpret_cast<void *>(user);
}

void tMemBlockReferenceBase::unmapMemoryFromUserMode(void *&address, int32_t *status) {
  if (status && palIsError(*status)) return;
  uint64_t user = reinterpret_cast<uint64_t>(address);
  palMergeStatus(status, pimmk::memoryUnmap(user));
  address = reinterpret_cast<void *>(user);
}

uint64_t tMemBlockReferenceBase::getPhysicalAddress(uint64_t offset, int32_t *status) const {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  tPIMMblock *b = block();
  if (!b) return 0;
  uint64_t physical = 0;
  int32_t s = b->pageLockedAddress ? pimmk::getPhysicalAddress(b->pageLockedAddress + offset, kAddrKernel, &physical)
              : b->address        ? pimmk::getPhysicalAddress(b->address + offset, b->addressOrigin(), &physical)
                                  : 0;
  palMergeStatus(status, s);
  return physical;
}

uint32_t tMemBlockReferenceBase::getBlockSize(int32_t *status) const {
  if (status && palIsError(*status)) return 0;
  tPIMMblock *b = block();
  return b ? b->size : 0;
}

void tMemBlockReferenceBase::copy(void *destination, const void *source, uint32_t length, uint32_t dOffset,
                                  uint32_t sOffset, int32_t *status) {
  if ((status && palIsError(*status)) || !length) return;
  auto *d = static_cast<uint8_t *>(destination) + dOffset;
  auto *s = static_cast<const uint8_t *>(source) + sOffset;
  memmove(d, s, length);  // overlap-safe; as fast as a copy when apart
}

void tMemBlockReferenceBase::copy(tMemBlockReferenceBase &destination, const tMemBlockReferenceBase &source,
                                  uint32_t length, uint32_t dOffset, uint32_t sOffset, int32_t *status) {
  copy(destination.getPointer(nullptr), source.getPointer(nullptr), length, dOffset, sOffset, status);
}
void tMemBlockReferenceBase::copy(void *destination, const tMemBlockReferenceBase &source, uint32_t length,
                                  uint32_t dOffset, uint32_t sOffset, int32_t *status) {
  copy(destination, source.getPointer(nullptr), length, dOffset, sOffset, status);
}
void tMemBlockReferenceBase::copy(tMemBlockReferenceBase &destination, const void *source, uint32_t length,
                                  uint32_t dOffset, uint32_t sOffset, int32_t *status) {
  copy(destination.getPointer(nullptr), source, length, dOffset, sOffset, status);
}

// ------------------------------------------------------ entry points

void *_memNewUsingCRT(uint64_t size, uint32_t flags, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!fits32(size, status)) return nullptr;
  tMemBlockReferenceBase r;
  r.allocate(size, status, flags, 16);
  return r.getPointer(nullptr);
}

void *_memNewUsingKernel(uint64_t size, uint32_t flags, int32_t *status) {
  return _memNewUsingCRT(size, flags, status);
}

void *_memNew(uint64_t size, uint32_t flags) { return _memNewUsingCRT(size, flags, nullptr); }

void _memDelete(void *pointer) {
  tPIMMblock *b = blockOfPointer(pointer);
  if (b && isHeapBlock(b)) b->heap()->_release(b);
}

extern "C" void *memNew(uint64_t size, uint32_t flags) { return _memNewUsingCRT(size, flags, nullptr); }
extern "C" void memDelete(void *pointer) { _memDelete(pointer); }
