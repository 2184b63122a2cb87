// Heaps: the base with its address-ordered free list and chain, the local,
// fixed-size and single-block kinds, and the factory.
#include "qv/pal/palMem.h"
#include "palInternal.h"
#include <palSyncNative.h>  // the build seam: the building target's native sync classes

#include <new>
#include <string.h>

#include <utility>

namespace {


// Manages memory heaps carved from OS memory. A manager owns an internal, a public, a fixed-size
// and an optional page-locked heap, plus lists of user heaps, single-block heaps and user blocks,
// all guarded by the manager's lock. Local heaps keep an address-ordered free list: allocation
// splits the first block that fits, and release merges the block with its neighbours. When no heap
// in a chain fits, a new heap is linked after the chain's root, and an idle chain can give heaps
// back. Fixed-size heaps pre-slice their area into equal blocks; single-block heaps hold one block
// and destroy themselves on release. The factory gets memory from the OS, places the heap object,
// and destroys whole chains from the tail.
struct ManagerLock {
  tPIMMmemoryManager *m;
  explicit ManagerLock(tPIMMmemoryManager *manager) : m(manager) { m->lock(); }
  ~ManagerLock() { m->unlock(); }
};

// Flags a grown heap inherits: the manager-own bit when its manager is own, and the page-locked
// bit when this heap has a locked mirror. This keeps the chain members the same memory kind as the
// heap they extend.
uint32_t ownFlag(const tPIMMheap *h) {
  uint32_t f = 0;
  if (h->memoryManager && h->memoryManager->isOwnManager) f |= kPimmManagerOwn;
  if (h->pageLockedBase) f |= kPimmPageLocked;
  return f;
}

}  // namespace

// ----------------------------------------------------------- manager

iSync *tPIMMmemoryManager::_sSharedMemoryManagerMutex = nullptr;
uint32_t tPIMMmemoryManager::_sPageSize = 0;

// Without ownMutex, mutex is left as declared, so lock and unlock use the class-wide shared mutex,
// and do nothing if that is also null.
tPIMMmemoryManager::tPIMMmemoryManager(bool ownMutex) {
  if (!ownMutex) return;
  int32_t s = 0;
  iSync::tParam p{};
  // Recursive, so a thread already holding the manager lock can take it again without deadlocking.
  p.capabilities = iSync::kCapRecursive;
  mutex = new tSyncMutexFast(p, &s);
}

tPIMMmemoryManager::~tPIMMmemoryManager() {
  _destroyHeaps();
  delete mutex;
}

void tPIMMmemoryManager::lock() {
  int32_t s = 0;
  if (iSync *m = mutex ? mutex : _sSharedMemoryManagerMutex) m->acquire(iSync::kTimeoutInfinite, &s);
}

void tPIMMmemoryManager::unlock() {
  int32_t s = 0;
  if (iSync *m = mutex ? mutex : _sSharedMemoryManagerMutex) m->release(&s);
}

// The node is allocated before the lock is taken and pushed at the front. On allocation failure it
// returns kPalErrMemoryFull and leaves the list unchanged.
int32_t tPIMMmemoryManager::pushHeap(HeapList &list, tPIMMheap *heap) {
  auto *n = static_cast<HeapNode *>(pimm::managerNodeAlloc(this, sizeof(HeapNode)));
  if (!n) return kPalErrMemoryFull;
  ManagerLock g(this);
  *n = {heap, heap, list.first};
  list.first = n;
  return 0;
}

// Walks with a pointer to each link so the head and inner nodes unlink the same way. Only the
// first match is removed, and the node is freed after the lock is dropped. Returns 1 if found,
// else 0.
int tPIMMmemoryManager::unlinkHeap(HeapList &list, tPIMMheap *heap) {
  HeapNode *found = nullptr;
  {
    ManagerLock g(this);
    for (HeapNode **at = &list.first; *at; at = &(*at)->next) {
      if ((*at)->heap == heap) {
        found = *at;
        *at = found->next;
        // A cursor left pointing at the freed node would be used after free by any later
        // iteration.
        if (list.cursor == found) list.cursor = nullptr;
        break;
      }
    }
  }
  if (found) pimm::managerNodeFree(found);
  return found != nullptr;
}

// Pops one node per lock hold and destroys its heap with the lock released, so heap teardown never
// runs under the manager lock.
void tPIMMmemoryManager::destroyHeapList(HeapList &list) {
  for (;;) {
    HeapNode *n;
    {
      ManagerLock g(this);
      n = list.first;
      if (!n) break;
      list.first = n->next;
    }
    tPIMMheap *heap = n->heap;
    pimm::managerNodeFree(n);
    int32_t s = 0;
    ___tMemHeapFactory::destroy(heap, &s);
  }
  list.cursor = nullptr;
}

int32_t tPIMMmemoryManager::addHeapToUserHeapList(tPIMMheap *heap) { return pushHeap(userHeapList, heap); }
int32_t tPIMMmemoryManager::addHeapToSingleBlockHeapList(tPIMMheap *heap) {
  return pushHeap(singleBlockHeapList, heap);
}
int tPIMMmemoryManager::removeHeapFromUserHeapList(tPIMMheap *heap) { return unlinkHeap(userHeapList, heap); }
int tPIMMmemoryManager::removeHeapFromSingleBlockHeapList(tPIMMheap *heap) {
  return unlinkHeap(singleBlockHeapList, heap);
}

// Appends at the tail of a circular list whose sentinel's prev is the last node. On node failure
// the lock is still taken, to record the error flag that the next removal and the teardown drain
// read.
int32_t tPIMMmemoryManager::addBlockToUserBlockList(tPIMMblock *block, uint32_t origin) {
  auto *n = static_cast<BlockNode *>(pimm::managerNodeAlloc(this, sizeof(BlockNode)));
  ManagerLock g(this);
  if (!n) {
    userBlockList.error = 1;
    return kPalErrNotPossible;
  }
  userBlockList.error = 0;
  BlockNode &s = userBlockList.sentinel;
  *n = {origin, block, s.prev, &s};
  s.prev->next = n;
  s.prev = n;
  ++userBlockList.count;
  return 0;
}

int tPIMMmemoryManager::removeBlockFromUserBlockList(tPIMMblock *block) {
  BlockNode *found = nullptr;
  int result;
  {
    ManagerLock g(this);
    BlockNode &s = userBlockList.sentinel;
    for (BlockNode *n = s.next; n != &s; n = n->next) {
      if (n->block != block) continue;
      n->prev->next = n->next;
      n->next->prev = n->prev;
      --userBlockList.count;
      found = n;
      break;
    }
    // The result reflects only the error flag left by the last add, not whether block was found,
    // and reading it clears the flag.
    result = userBlockList.error ? 0 : 1;
    userBlockList.error = 0;
  }
  if (found) pimm::managerNodeFree(found);
  return result;
}

// Order matters: user heaps and single-block heaps go first, then listed user blocks, then the
// manager's own heaps. The internal heap is last because the list nodes freed earlier live in its
// node memory.
void tPIMMmemoryManager::_destroyHeaps() {
  destroyHeapList(userHeapList);
  destroyHeapList(singleBlockHeapList);
  for (;;) {
    BlockNode *n;
    {
      ManagerLock g(this);
      BlockNode &s = userBlockList.sentinel;
      // A pending add failure ends the drain here and clears the flag.
      if (userBlockList.error) {
        userBlockList.error = 0;
        break;
      }
      n = s.next;
      if (n == &s) break;
      n->prev->next = n->next;
      n->next->prev = n->prev;
      --userBlockList.count;
    }
    tPIMMblock::give(n->block);
    pimm::managerNodeFree(n);
  }
  int32_t s = 0;
  for (iMemHeap **h : {&pageLockedHeap, &fixedSizeHeap, &publicHeap, &internalHeap}) {
    ___tMemHeapFactory::destroy(*h, &s);
    *h = nullptr;
  }
  // Cleared so ownFlag gives no manager-own bit to heaps created after teardown.
  isOwnManager = false;
}

// Creates the internal, public, fixed-size (64-byte blocks) and page-locked heaps in that order,
// all growable. When f is zero, platform setup runs right after the internal heap. Any failure
// sets status, logs, and undoes everything made so far.
void tPIMMmemoryManager::_initializeMemoryManager(uint32_t f, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  managerFlags = f;
  // Own only when the flags are exactly kPimmManagerOwn; kPimmManagerOwn | kPimmPageLocked gives
  // false.
  isOwnManager = f == kPimmManagerOwn;
  _setPageSize();
  struct Step {
    iMemHeap *&heap;
    bool fixed;
    uint32_t size, flags;
    const char *location, *message;
  } steps[] = {
      {internalHeap, false, 100000, f, "./source/pimm/_pimms:1871 - ",
       "initializeMemoryManager: Failure creating internal heap. status=%d\n"},
      {publicHeap, false, 100000, f, "./source/pimm/_pimms:1894 - ",
       "initializeMemoryManager: Failure creating public heap. status=%d\n"},
      {fixedSizeHeap, true, 100000, f, "./source/pimm/_pimms:1909 - ",
       "initializeMemoryManager: Failure creating fixed size heap. status=%d\n"},
      {pageLockedHeap, false, 10000, kPimmPageLocked | (f & kPimmManagerOwn), "./source/pimm/_pimms:1928 - ",
       "initializeMemoryManager: Failure creating page locked heap. status=%d\n"},
  };
  bool platformMade = false;
  // In the reverse order of the set-up: what the platform step made lives
  // in the internal heap, so it goes before that heap.
  auto undo = [&] {
    int32_t s = 0;
    for (iMemHeap **h : {&pageLockedHeap, &fixedSizeHeap, &publicHeap}) {
      ___tMemHeapFactory::destroy(*h, &s);
      *h = nullptr;
    }
    if (platformMade && pimm::kPlatformDependentCleanup) pimm::kPlatformDependentCleanup(this);
    _destroyHeaps();
  };
  for (Step &st : steps) {
    // The page-locked step runs only when kPageLockedHeapAtStart is set.
    if ((st.flags & kPimmPageLocked) && !pimm::kPageLockedHeapAtStart) continue;
    int32_t made = 0;
    st.heap = st.fixed ? ___tMemHeapFactory::createFixedSizeHeap(st.size, 64, st.flags, &made, 1, this)
                       : ___tMemHeapFactory::createLocalHeap(st.size, st.flags, &made, 1, this);
    if (!st.heap) {
      // The creator's own error is kept; a null heap without an error becomes kPalErrMemoryFull.
      palSetError(status, palIsError(made) ? made : kPalErrMemoryFull);
      pimm::logSetupFailure(st.location, st.message, *status);
      undo();
      return;
    }
    // Comparing the addresses the references bind to picks out the internal-heap step.
    if (&st.heap == &internalHeap && f == 0 && pimm::kPlatformDependentSetup) {
      int32_t platform = pimm::kPlatformDependentSetup(this);
      if (palIsError(platform)) {
        palSetError(status, platform);
        pimm::logSetupFailure("./source/pimm/_pimms:1881 - ",
                              "initializeMemoryManager: initPlatformDependentMM failed. status=%d\n", platform);
        undo();
        return;
      }
      platformMade = true;
    }
  }
}

namespace {
std::atomic<tPIMMmemoryManager *> gDefaultManager;
}

tPIMMmemoryManager *pimm::defaultManager() {
  // The manager is created on first use, and later calls return the same object.
  return &lazySingleton<tPIMMmemoryManager>(gDefaultManager, [] { return new tPIMMmemoryManager; });
}

// Exchanging to null before the delete means a later defaultManager call builds a fresh manager
// instead of seeing a deleted one.
void pimm::dropDefaultManager() { delete gDefaultManager.exchange(nullptr); }

// -------------------------------------------------------------- base

tPIMMheap::tPIMMheap(uint32_t bytes, tPIMMmemoryManager *manager, void *memory, void *lockedMemory,
                     uint32_t heapFlags, uint32_t canGrow, int32_t &status)
    : growable(canGrow), memoryManager(manager), size(bytes), base(memory), flags(heapFlags) {
  // Pads the start to 16 bytes, clamped so usableSize cannot wrap. Example: memory at 0x1008 with
  // 100 bytes gives p 8, alignedBase 0x1010 and usableSize 92. The locked mirror gets the same
  // offset.
  uint32_t p = pimmPad(reinterpret_cast<uint64_t>(memory), 16);
  if (p > bytes) p = bytes;
  usableSize = bytes - p;
  alignedBase = static_cast<uint8_t *>(memory) + p;
  pageLockedBase = lockedMemory ? static_cast<uint8_t *>(lockedMemory) + p : nullptr;
  // A zero usableSize marks the heap unusable: wholeAreaBlock returns null and the fixed-size
  // constructor makes no blocks.
  if (usableSize <= 47) {
    palSetError(&status, kPalErrValueRange);
    usableSize = 0;
  }
}

// Only blocks still on the free list are given back here.
tPIMMheap::~tPIMMheap() {
  while (freeList) {
    tPIMMblock *b = freeList;
    freeList = b->next();
    tPIMMblock::give(b);
  }
}

// Maps an address to the same offset in the locked mirror. Example: alignedBase 0x1010, mirror
// 0x9010, address 0x1050 gives 0x9050. Returns 0 without a mirror.
uint64_t tPIMMheap::lockedFor(uint64_t address) const {
  if (!pageLockedBase) return 0;
  return reinterpret_cast<uint64_t>(pageLockedBase) + (address - reinterpret_cast<uint64_t>(alignedBase));
}

// One block spanning the whole usable area, owned by this heap's address. It returns null with
// status untouched when usableSize is zero.
tPIMMblock *tPIMMheap::wholeAreaBlock(uint32_t n, uint32_t alignment, int32_t &status) {
  if (!usableSize) return nullptr;
  tPIMMblock *b = tPIMMblock::take(flags);
  if (!b) {
    palSetError(&status, kPalErrMemoryFull);
    return nullptr;
  }
  uint64_t start = reinterpret_cast<uint64_t>(alignedBase);
  b->init(kPimmBlockLocal, n, alignment, usableSize, start, lockedFor(start), reinterpret_cast<uint64_t>(this));
  return b;
}

// Can only raise the two cached sizes, so it suits blocks that appear or grow. Example: largest
// 100, second 60; s 80 makes second 80, and s 100 makes second 100.
void tPIMMheap::noteFreeSize(uint32_t s) {
  if (s >= largestFreeSize) {
    secondLargestFreeSize = largestFreeSize;
    largestFreeSize = s;
  } else if (s > secondLargestFreeSize) {
    secondLargestFreeSize = s;
  }
}

// Keeps the list sorted by address. The walk only moves forward from hint, so a hint must lie at
// or before the insertion point or the order breaks. Appending uses last, which the walk has set
// whenever it runs off the end.
void tPIMMheap::_insertIntoFreeList(tPIMMblock *block, tPIMMblock *hint) {
  if (!freeList) {
    block->next() = block->prev() = nullptr;
    freeList = block;
    return;
  }
  tPIMMblock *at = hint ? hint : freeList, *last = nullptr;
  while (at && at->address < block->address) {
    last = at;
    at = at->next();
  }
  if (at) {
    block->next() = at;
    block->prev() = at->prev();
    if (at->prev()) at->prev()->next() = block;
    at->prev() = block;
    // A block inserted before the head becomes the new head.
    if (at == freeList) freeList = block;
  } else {
    block->next() = nullptr;
    block->prev() = last;
    last->next() = block;
  }
}

void tPIMMheap::_removeFromFreeList(tPIMMblock *block) {
  if (block->prev()) block->prev()->next() = block->next();
  if (block->next()) block->next()->prev() = block->prev();
  if (freeList == block) freeList = block->next();
  block->next() = block->prev() = nullptr;
}

void tPIMMheap::_updateLargestFreeBlock() {
  largestFreeSize = secondLargestFreeSize = 0;
  for (tPIMMblock *b = freeList; b; b = b->next()) {
    if (b->size > largestFreeSize) {
      secondLargestFreeSize = largestFreeSize;
      largestFreeSize = b->size;
    } else if (b->size > secondLargestFreeSize) {
      secondLargestFreeSize = b->size;
    }
  }
}

// Takes block off the free list, splits its unused tail into a new free block, updates the cached
// sizes, splits off leading slack for alignments above 16, and finally sizes block. hint is the
// old predecessor, so reinserting starts near the block's place. On an error the block goes back
// on the free list.
void tPIMMheap::_removeAndSplitUsedBlock(tPIMMblock *block, uint32_t n, uint32_t alignment, int32_t *status) {
  tPIMMblock *hint = block->prev();
  _removeFromFreeList(block);
  uint32_t oldSize = block->size;
  tPIMMblock *tail = nullptr;
  block->createBlockFromPostSlack(&tail, n, alignment, flags, status);
  if (palIsError(*status)) {
    _insertIntoFreeList(block, hint);
    return;
  }
  if (tail) _insertIntoFreeList(tail, hint);
  // If the split block was the largest, the tail takes its place only if it beats second. Example:
  // largest 200, second 120, tail 150 gives largest 150; a tail of 100 forces a rescan.
  if (oldSize == largestFreeSize) {
    if (tail && tail->size > secondLargestFreeSize)
      largestFreeSize = tail->size;
    else
      _updateLargestFreeBlock();
  } else if (oldSize == secondLargestFreeSize) {
    _updateLargestFreeBlock();
  }
  if (alignment > 16) {
    tPIMMblock *front = nullptr;
    block->createBlockFromPreSlack(&front, alignment, flags, status);
    if (palIsError(*status)) {
      _insertIntoFreeList(block, hint);
      return;
    }
    if (front) {
      _insertIntoFreeList(front, hint);
      noteFreeSize(front->size);
    }
  }
  block->_nolock_changeBlockSize(n, alignment);
  ++usedBlockCount;
}

// New heaps always go right after the chain's root, whichever member grew.
void tPIMMheap::_addNewHeap(tPIMMheap *heap) {
  tPIMMheap *r = root();
  heap->prevHeap = r;
  heap->nextHeap = r->nextHeap;
  if (r->nextHeap) r->nextHeap->prevHeap = heap;
  r->nextHeap = heap;
}

void tPIMMheap::_removeHeap() {
  if (prevHeap) prevHeap->nextHeap = nextHeap;
  if (nextHeap) nextHeap->prevHeap = prevHeap;
  prevHeap = nextHeap = nullptr;
}

// Runs when a heap's used count reaches zero, and does nothing when called on the root. Chains
// whose non-root space is under kPimmCompactionMinimum stay. Otherwise it adds up idle heaps'
// sizes in chain order and destroys the first idle heap at which that running share reaches
// kPimmCompactionPercent of the total, at most one per call.
int tPIMMheap::_compactHeapList() {
  tPIMMheap *r = root();
  if (r == this || !r->nextHeap) return 0;
  uint64_t sum = 0;
  for (tPIMMheap *h = r->nextHeap; h; h = h->nextHeap) sum += h->usableSize;
  if (sum < kPimmCompactionMinimum) return 0;  // a small chain is kept for the next burst
  uint64_t total = 0;
  for (tPIMMheap *h = r->nextHeap; h; h = h->nextHeap) {
    if (h->usedBlockCount) continue;
    total += h->usableSize;
    if (total * 100 / sum >= kPimmCompactionPercent) {  // most of the chain idle: give one heap back
      // Detached first so destroy tears down only this heap, not the rest of the chain.
      h->_removeHeap();
      int32_t s = 0;
      ___tMemHeapFactory::destroy(h, &s);
      return 1;
    }
  }
  return 0;
}

// In a heap that is not page-locked, a block locked on its own is unlocked before it is reused.
void tPIMMheap::_restoreMemoryState(tPIMMblock *block) {
  if (!(flags & kPimmPageLocked) && block->pageLockedAddress) block->_unlockBlock();
}

void tPIMMheap::takeUsed(tPIMMblock *block, uint32_t n, uint32_t alignment, uint32_t allocFlags) {
  block->_nolock_changeBlockSize(n, alignment);
  if (allocFlags & kPimmZeroFill) memset(reinterpret_cast<void *>(block->address), 0, n);
}

// ------------------------------------------------------------- local

tPIMMlocalHeap::tPIMMlocalHeap(uint32_t bytes, tPIMMmemoryManager *manager, void *memory, void *lockedMemory,
                               uint32_t heapFlags, uint32_t canGrow, int32_t &status)
    : tPIMMheap(bytes, manager, memory, lockedMemory, heapFlags, canGrow, status) {
  // kind 1 tells destroy that this object lives inside its own memory.
  kind = 1;
  tPIMMblock *b = wholeAreaBlock(0, 16, status);
  if (!b) return;
  _insertIntoFreeList(b, nullptr);
  _updateLargestFreeBlock();
}

tPIMMblock *tPIMMlocalHeap::_allocate(uint32_t n, uint32_t allocFlags, uint32_t alignment) {
  if (alignment < 16) alignment = 16;
  if (!pimmAlignmentUsable(alignment)) return nullptr;
  // Rejects requests whose size plus alignment, tail padding to 16 and a 16-byte header exceed 32
  // bits; for example n 0xFFFFFFF0 with alignment 16.
  uint32_t t = (16 - n % 16) % 16;
  uint64_t wide = uint64_t(n) + alignment + t + 16;
  if (wide > 0xFFFFFFFFull) return nullptr;
  ManagerLock g(memoryManager);
  // needed is a quick reject against each heap's cached largest free size. Example: n 100 with
  // alignment 16 gives 132, and n 8 gives 48.
  uint32_t needed = (n >= 16 ? n + 16 : 32) + alignment, r = pimmRoundedSize(n);
  tPIMMheap *last = this;
  auto search = [&](tPIMMheap *h) -> tPIMMblock * {
    if (h->largestFreeSize < needed) return nullptr;
    for (tPIMMblock *b = h->freeList; b; b = b->next())
      if (uint64_t(b->size) >= uint64_t(r) + pimmPad(b->address, alignment)) return b;
    return nullptr;
  };
  tPIMMblock *found = nullptr;
  tPIMMheap *in = nullptr;
  for (tPIMMheap *h = this; h && !found; h = h->nextHeap) {
    last = h;
    if ((found = search(h))) in = h;
  }
  if (!found) {
    tPIMMheap *grown = nullptr;
    // Growth starts from the last heap searched; the grown heap is searched directly, since it is
    // linked after the root.
    if (!_isGrowable() || palIsError(last->_growHeap(n + alignment + 16, &grown)) || !grown) return nullptr;
    if (!(found = search(grown))) return nullptr;
    in = grown;
  }
  int32_t status = 0;
  in->_removeAndSplitUsedBlock(found, n, alignment, &status);
  if (palIsError(status)) return nullptr;
  if (allocFlags & kPimmZeroFill) memset(reinterpret_cast<void *>(found->address), 0, n);
  return found;
}

// Unlocks, restores the block to full size, reinserts it and merges neighbours. Compaction is last
// because it may destroy this very heap, so nothing may touch members afterwards.
int32_t tPIMMlocalHeap::_release(tPIMMblock *block) {
  ManagerLock g(memoryManager);
  _restoreMemoryState(block);
  block->maximizeBlockSize();
  _insertIntoFreeList(block, nullptr);
  _compactFreeBlocks(block);
  if (--usedBlockCount == 0) _compactHeapList();
  return 0;
}

// Merges with the predecessor first, then the survivor with its successor. combineBlocks decides
// whether two blocks merge and which one absorbs the other.
void tPIMMlocalHeap::_compactFreeBlocks(tPIMMblock *block) {
  noteFreeSize(block->size);
  auto merge = [&](tPIMMblock *a, tPIMMblock *b) -> tPIMMblock * {
    if (!a || !b) return nullptr;
    uint32_t x = a->size, y = b->size;
    tPIMMblock *absorbed, *survivor;
    if (!a->combineBlocks(b, &absorbed, &survivor)) return nullptr;
    _removeFromFreeList(absorbed);
    tPIMMblock::give(absorbed);
    // If either merged size was a cached top size, that value may no longer exist, so the cache is
    // rescanned; otherwise the survivor only grew.
    if (x == largestFreeSize || y == largestFreeSize || x == secondLargestFreeSize || y == secondLargestFreeSize)
      _updateLargestFreeBlock();
    else
      noteFreeSize(survivor->size);
    return survivor;
  };
  tPIMMblock *survivor = merge(block->prev(), block);
  if (!survivor) survivor = block;
  merge(survivor, survivor->next());
}

// Asks pimmGrowthTarget for a size when the request is below usableSize, then halves while above
// request + 64 until a heap is made, falling back to exactly that minimum. A request at or above
// usableSize goes straight to the minimum. Returns the last attempt's status.
int32_t tPIMMlocalHeap::_growHeap(uint32_t request, tPIMMheap **newHeap) {
  *newHeap = nullptr;
  uint64_t minimum = uint64_t(request) + 64;
  uint64_t target;
  if (request < usableSize)
    target = pimmGrowthTarget(usableSize);  // doubling, capped: a short chain of moderate heaps
  else
    target = minimum;
  uint32_t newFlags = ownFlag(this);
  int32_t status = 0;
  tPIMMheap *h = nullptr;
  for (; target > minimum && !h; target /= 2) {
    status = 0;
    h = ___tMemHeapFactory::createLocalHeap(target, newFlags, &status, 1, memoryManager);
  }
  if (!h) {
    status = 0;
    h = ___tMemHeapFactory::createLocalHeap(minimum, newFlags, &status, 1, memoryManager);
  }
  if (h) {
    _addNewHeap(h);
    *newHeap = h;
  }
  return status;
}

// -------------------------------------------------------- fixed-size

tPIMMfixedSizeHeap::tPIMMfixedSizeHeap(uint32_t bytes, tPIMMmemoryManager *manager, void *memory,
                                       void *lockedMemory, uint32_t heapFlags, uint32_t requestedBlockSize,
                                       uint32_t canGrow, int32_t &status)
    : tPIMMheap(bytes, manager, memory, lockedMemory, heapFlags, canGrow, status),
      blockSize(requestedBlockSize < 16 ? 16 : requestedBlockSize) {
  // kind 4 makes destroy free the object from node memory.
  kind = 4;
  // A block size raised to 16 is reported as a warning only if no earlier status is set.
  if (requestedBlockSize < 16 && status == 0) status = kPalWarnHeapTooSmall;
  if (!usableSize) return;
  // Each slot is a 16-byte header plus the block size rounded up to 16. Example: blockSize 64
  // gives stride 80, and a usable area of 1000 holds 12 blocks with a leftover of 40.
  uint64_t stride = 16 + ((uint64_t(blockSize) + 15) & ~15ull);
  uint64_t at = reinterpret_cast<uint64_t>(alignedBase), end = at + usableSize;
  for (; at + stride <= end; at += stride) {
    tPIMMblock *b = tPIMMblock::take(flags);
    if (!b) {
      palSetError(&status, kPalErrMemoryFull);
      // On failure the blocks made so far are given back, leaving an empty heap.
      while (freeList) {
        tPIMMblock *f = freeList;
        freeList = f->next();
        tPIMMblock::give(f);
      }
      return;
    }
    b->init(kPimmBlockFixed, blockSize, 16, 0, at, lockedFor(at), reinterpret_cast<uint64_t>(this));
    _insertIntoFreeList(b, nullptr);
  }
  leftoverSize = uint32_t(end - at);
  _updateLargestFreeBlock();
}

// LIFO push with the hint ignored: fixed blocks never merge, so address order is not needed.
void tPIMMfixedSizeHeap::_insertIntoFreeList(tPIMMblock *block, tPIMMblock *) {
  block->prev() = nullptr;
  block->next() = freeList;
  if (freeList) freeList->prev() = block;
  freeList = block;
}

// All blocks are the same size, so the cache is blockSize when at least one (or two) blocks are
// free, else 0.
void tPIMMfixedSizeHeap::_updateLargestFreeBlock() {
  largestFreeSize = freeList ? blockSize : 0;
  secondLargestFreeSize = freeList && freeList->next() ? blockSize : 0;
}

tPIMMblock *tPIMMfixedSizeHeap::_allocate(uint32_t n, uint32_t allocFlags, uint32_t alignment) {
  if (alignment < 16) alignment = 16;
  // Requests larger than the block size or aligned above 16 cannot be served.
  if (n > blockSize || alignment > 16) return nullptr;
  ManagerLock g(memoryManager);
  tPIMMheap *in = nullptr;
  for (tPIMMheap *h = this; h && !in; h = h->nextHeap)
    if (h->freeList) in = h;
  if (!in) {
    tPIMMheap *last = this;
    while (last->nextHeap) last = last->nextHeap;
    tPIMMheap *grown = nullptr;
    if (!_isGrowable() || palIsError(last->_growHeap(n + alignment + 16, &grown)) || !grown || !grown->freeList)
      return nullptr;
    in = grown;
  }
  tPIMMblock *b = in->freeList;
  in->_removeFromFreeList(b);
  in->_updateLargestFreeBlock();
  takeUsed(b, n, alignment, allocFlags);
  ++in->usedBlockCount;
  return b;
}

// Resets the block to the heap's block size so the next taker gets a full slot.
int32_t tPIMMfixedSizeHeap::_release(tPIMMblock *block) {
  ManagerLock g(memoryManager);
  _restoreMemoryState(block);
  block->maximizeBlockSize();
  block->_nolock_changeBlockSize(blockSize, 16);
  _insertIntoFreeList(block, nullptr);
  _updateLargestFreeBlock();
  if (--usedBlockCount == 0) _compactHeapList();
  return 0;
}

// The request size is ignored. Sizes halve from the growth target while above blockSize; failing
// without an error reports kPalErrMemoryFull.
int32_t tPIMMfixedSizeHeap::_growHeap(uint32_t, tPIMMheap **newHeap) {
  *newHeap = nullptr;
  uint64_t target = pimmGrowthTarget(usableSize);  // as local heaps grow
  int32_t status = 0;
  tPIMMheap *h = nullptr;
  for (; target > blockSize && !h; target /= 2) {
    status = 0;
    h = ___tMemHeapFactory::createFixedSizeHeap(target, blockSize, ownFlag(this), &status, 1, memoryManager);
  }
  if (h) {
    _addNewHeap(h);
    *newHeap = h;
  }
  return h ? status : (palIsError(status) ? status : kPalErrMemoryFull);
}

// ------------------------------------------------------ single-block

tPIMMsingleBlockHeap::tPIMMsingleBlockHeap(uint32_t bytes, tPIMMmemoryManager *manager, void *memory,
                                           void *lockedMemory, uint32_t requested, uint32_t heapFlags,
                                           uint32_t alignment, tPIMMblock **block, int32_t &status)
    : tPIMMheap(bytes, manager, memory, lockedMemory, heapFlags, 0, status) {
  // kind 2; canGrow is 0, so it never chains.
  kind = 2;
  *block = nullptr;
  tPIMMblock *b = wholeAreaBlock(requested, alignment, status);
  if (!b) return;
  // The only block is handed out at once, so the heap starts with one block in use.
  usedBlockCount = 1;
  *block = b;
}

// Marks the block free, notifies, then destroys itself; status from the notification is merged by
// destroy. Nothing may use this afterwards.
int32_t tPIMMsingleBlockHeap::_release(tPIMMblock *block) {
  {
    ManagerLock g(memoryManager);
    _restoreMemoryState(block);
    block->maximizeBlockSize();
    _insertIntoFreeList(block, nullptr);
    largestFreeSize = block->size;
    usedBlockCount = 0;
  }
  int32_t status = pimm::singleBlockHeapReleased(this);
  ___tMemHeapFactory::destroy(this, &status);
  return status;
}

// ----------------------------------------------------------- factory

namespace {

tPIMMmemoryManager *managerOr(tPIMMmemoryManager *m) { return m ? m : pimm::defaultManager(); }

// Heap objects that do not live in their own memory come from their
// manager's node memory (its internal heap: for the fixed shared manager,
// memory every process that shares it sees at the same address).
template <class T, class... Args>
T *makeHeapObject(tPIMMmemoryManager *m, Args &&...args) {
  // Placement new into node memory, so such objects must go through dropHeapObject: destructor,
  // then node free.
  void *p = pimm::managerNodeAlloc(m, sizeof(T));
  return p ? new (p) T(std::forward<Args>(args)...) : nullptr;
}
void dropHeapObject(tPIMMheap *h) {
  if (!h) return;
  h->~tPIMMheap();
  pimm::managerNodeFree(h);
}

}  // namespace

// Rounds size up to 16 and reserves room after it for the heap object plus 16 for aligning it.
// Example: size 1000 gives rounded 1008 and total 1008 + sizeof(tPIMMlocalHeap) + 16.
tPIMMheap *___tMemHeapFactory::createLocalHeap(uint64_t size, uint32_t flags, int32_t *status, uint32_t growable,
                                               tPIMMmemoryManager *manager) {
  int32_t local = 0;
  if (!status) status = &local;
  // An error already in status makes the call refuse, so several calls can share one status.
  if (palIsError(*status) || !palFits32(size, status)) return nullptr;
  uint64_t rounded = (size + 15) & ~15ull;
  uint64_t total = rounded + sizeof(tPIMMlocalHeap) + 16;
  if (!palFits32(total, status)) return nullptr;
  void *raw = nullptr, *locked = nullptr;
  int32_t s = pimm::getMemoryFromOS(uint32_t(total), flags, &raw, &locked);
  if (palIsError(s) || !raw) {
    palSetError(status, palIsError(s) ? s : kPalErrMemoryFull);
    return nullptr;
  }
  // The heap object sits right after the heap's memory.
  uint64_t at = (reinterpret_cast<uint64_t>(raw) + rounded + 15) & ~15ull;
  int32_t made = 0;
  auto *h = new (reinterpret_cast<void *>(at))
      tPIMMlocalHeap(uint32_t(size), managerOr(manager), raw, locked, flags, growable, made);
  h->osSize = uint32_t(total);
  // The object sits inside the OS memory, so it is destructed in place and then returned with that
  // memory.
  if (palIsError(made)) {
    h->~tPIMMlocalHeap();
    pimm::returnMemoryToOS(uint32_t(total), flags, raw, locked);
    palSetError(status, made);
    return nullptr;
  }
  palMergeStatus(status, made);
  return h;
}

tPIMMheap *___tMemHeapFactory::createFixedSizeHeap(uint64_t size, uint32_t blockSize, uint32_t flags,
                                                   int32_t *status, uint32_t growable, tPIMMmemoryManager *manager) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status) || !palFits32(size, status)) return nullptr;
  void *raw = nullptr, *locked = nullptr;
  int32_t s = pimm::getMemoryFromOS(uint32_t(size), flags, &raw, &locked);
  if (palIsError(s) || !raw) {
    palSetError(status, palIsError(s) ? s : kPalErrMemoryFull);
    return nullptr;
  }
  int32_t made = 0;
  tPIMMmemoryManager *m = managerOr(manager);
  auto *h = makeHeapObject<tPIMMfixedSizeHeap>(m, uint32_t(size), m, raw, locked, flags, blockSize, growable, made);
  if (!h || palIsError(made)) {
    dropHeapObject(h);
    pimm::returnMemoryToOS(uint32_t(size), flags, raw, locked);
    palSetError(status, h ? made : kPalErrMemoryFull);
    return nullptr;
  }
  h->osSize = uint32_t(size);
  palMergeStatus(status, made);
  return h;
}

tPIMMheap *___tMemHeapFactory::createSingleBlockHeap(uint64_t size, uint32_t flags, uint32_t alignment,
                                                     tPIMMblock **block, int32_t *status,
                                                     tPIMMmemoryManager *manager) {
  int32_t local = 0;
  if (!status) status = &local;
  *block = nullptr;
  if (palIsError(*status) || !palFits32(size, status)) return nullptr;
  if (alignment < 16) alignment = 16;
  if (!pimmAlignmentUsable(alignment)) {
    palSetError(status, kPalErrValueRange);
    return nullptr;
  }
  // Room for size, alignment padding, tail padding to 16 and a 16-byte header. Example: size 100
  // with alignment 16 gives 100 + 16 + 12 + 16 = 144.
  uint64_t total = size + alignment + (16 - size % 16) % 16 + 16;
  if (total > 0xFFFFFFFFull) {
    palSetError(status, kPalErrValueRange);
    return nullptr;
  }
  void *raw = nullptr, *locked = nullptr;
  int32_t s = pimm::getMemoryFromOS(uint32_t(total), flags, &raw, &locked);
  if (palIsError(s) || !raw) {
    palSetError(status, palIsError(s) ? s : kPalErrMemoryFull);
    return nullptr;
  }
  int32_t made = 0;
  tPIMMmemoryManager *m = managerOr(manager);
  auto *h = makeHeapObject<tPIMMsingleBlockHeap>(m, uint32_t(total), m, raw, locked, uint32_t(size), flags, alignment,
                                                 block, made);
  if (!h || palIsError(made)) {
    if (*block) tPIMMblock::give(*block);
    *block = nullptr;
    dropHeapObject(h);
    pimm::returnMemoryToOS(uint32_t(total), flags, raw, locked);
    palSetError(status, h ? made : kPalErrMemoryFull);
    return nullptr;
  }
  h->osSize = uint32_t(total);
  // Only the requested size is zeroed, not the padding.
  if ((flags & kPimmZeroFill) && size) memset(reinterpret_cast<void *>((*block)->address), 0, size);
  return h;
}

void ___tMemHeapFactory::destroy(tPIMMheap *heap, int32_t *status) {
  if (!heap) return;
  int32_t local = 0;
  if (!status) status = &local;
  // Destroys the whole chain from its tail back through prevHeap, whichever member was passed.
  tPIMMheap *last = heap->root();
  while (last->nextHeap) last = last->nextHeap;
  bool inUse = false;
  int32_t failure = 0;
  while (last) {
    tPIMMheap *prev = last->prevHeap;
    inUse = inUse || last->usedBlockCount > 0;
    last->_removeHeap();
    uint32_t bytes = last->osSize, flags = last->flags;
    // Fields are copied first because a local heap's object lives in the memory being returned.
    void *raw = last->base, *locked = last->pageLockedBase;
    // pageLockedBase holds the mirror plus the alignment pad, so the pad is subtracted to get the
    // mirror's real start.
    if (locked) locked = static_cast<uint8_t *>(locked) - (static_cast<uint8_t *>(last->alignedBase) -
                                                           static_cast<uint8_t *>(raw));
    if (last->kind == 1)
      last->~tPIMMheap();  // lives in its own memory
    else
      dropHeapObject(last);
    pimm::returnMemoryToOS(bytes, flags, raw, locked);
    last = prev;
  }
  palMergeStatus(status, failure);
  // Blocks still in use give a warning only when no other status is set.
  if (inUse && *status == 0) *status = kPalWarnBlocksInUse;
}

// The type numbers match the kind values; heaps made here are growable and use the default
// manager.
tPIMMheap *___tMemHeapFactory::createHeapOfType(uint32_t type, uint64_t size, uint32_t blockSize, uint32_t flags,
                                                int32_t *status) {
  switch (type) {
    case 1:
      return createLocalHeap(size, flags, status, 1);
    case 4:
      return createFixedSizeHeap(size, blockSize, flags, status, 1);
    default:
      palSetError(status, kPalErrOutOfRange);
      return nullptr;
  }
}
