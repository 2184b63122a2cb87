// Shared-memory heaps: a heap in a named segment whose free list, sizes and
// counts live in the segment, with shared block headers linked by handle,
// so that every attached process allocates from and frees to the same heap.
// The kernel keeps the heaps' ids and chain.
#include <stdio.h>
#include <string.h>

#include <new>
#include <utility>

#include "palMemGate.h"
#include "palMemShared.h"
#include "palMemUser.h"
#include "palInternal.h"
#include "qv/pal/palGuid.h"
#include "qv/pal/palMemRef.h"

namespace {

// The shared-memory manager mutex for a scope (recursive across calls of
// one thread).
struct HeapLocked {
  // A null mutex turns the guard into a no-op. Acquire and release report through a local status
  // that is never checked.
  iSync *mutex;
  explicit HeapLocked(iSync *m) : mutex(m) {
    int32_t s = 0;
    if (mutex) mutex->acquire(iSync::kTimeoutInfinite, &s);
  }
  ~HeapLocked() {
    int32_t s = 0;
    if (mutex) mutex->release(&s);
  }
};

// The shared header sits at the start of the heap's aligned base. The first block's data begins
// after this header and that block's own 16-byte prefix.
constexpr uint32_t kHeaderBytes = sizeof(tPIMMsharedHeapHeader);

// Handle 0 means "no block" and maps to nullptr, so every free-list walk stops at a zero link.
tPIMMblock *header(uint32_t handle) { return handle ? pimm::sharedBlockHeader(handle) : nullptr; }

// Heap objects come from the process manager's node memory, as the
// factory's other heaps do.
template <class... Args>
tPIMMsharedMemoryHeap *makeHeap(Args &&...args) {
  // Storage comes from node memory and the object is built there with placement new. A failed node
  // allocation yields nullptr without running the constructor.
  void *p = pimm::managerNodeAlloc(gTheMemoryManager, sizeof(tPIMMsharedMemoryHeap));
  return p ? new (p) tPIMMsharedMemoryHeap(std::forward<Args>(args)...) : nullptr;
}
// This must mirror makeHeap: run the destructor explicitly, then give the node memory back. Null
// is tolerated so that failure paths can call it unconditionally.
void dropHeap(tPIMMsharedMemoryHeap *h) {
  if (!h) return;
  h->~tPIMMsharedMemoryHeap();
  pimm::managerNodeFree(h);
}

// Null when no memory manager exists yet; callers skip process registration in that case.
tPIMMsharedHeapRegistry *registry() { return gTheMemoryManager ? gTheMemoryManager->sharedHeapRegistry : nullptr; }

// Writes the GUID in the usual 8-4-4-4-12 hex groups, and snprintf truncates to size. The caller
// must check status, because the name is written even when generation fails.
void guidName(char *name, size_t size, int32_t *status) {
  tSSGUID g = tSSGUID::generateGUID(status);
  snprintf(name, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3, g.data4[0],
           g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

}  // namespace

// ------------------------------------------------------------- the heap

tPIMMsharedMemoryHeap::tPIMMsharedMemoryHeap(uint32_t bytes, uint64_t id, tPIMMmemoryManager *manager, void *memory,
                                             void *lockedMemory, tSharedMemoryHandle seg, uint32_t heapFlags,
                                             bool newSegment, uint32_t canGrow, int32_t &status)
    : tPIMMheap(bytes, manager, memory, lockedMemory, heapFlags, canGrow, status),
      sharedHeapId(id),
      segment(seg),
      mutex(pimm::sharedMemoryManagerMutex()) {
  kind = 3;
  // The heap must hold the shared header plus at least 48 bytes. Otherwise status carries
  // kPalErrValueRange and the factory discards the heap.
  if (usableSize < kHeaderBytes + 48) {
    palSetError(&status, kPalErrValueRange);
    return;
  }
  // Block addresses are offsets that at() turns into pointers in this process's own mapping. Only
  // the header pointer is process-local.
  sharedHeader = static_cast<tPIMMsharedHeapHeader *>(alignedBase);
  if (tPIMMsharedHeapRegistry *r = registry()) {
    int32_t s = 0;
    // Registration with this process comes before touching the segment, so a failure leaves the
    // shared state unchanged.
    r->registerSharedHeapWithProcess(this, id, &s);
    registered = !palIsError(s);
    if (!registered) {
      palSetError(&status, s);
      return;
    }
  }
  // Held for the rest of construction, so attaching and first-time initialization cannot
  // interleave with other processes.
  HeapLocked g(mutex);
  // An existing segment already holds its free list, sizes and counts, so attaching only bumps the
  // attach count.
  if (!newSegment) {
    ++sharedHeader->attached;
    return;
  }
  // A new segment starts as one free block spanning everything after the header. For example, with
  // usableSize 1000 the block's address is kHeaderBytes+16 and its size is 1000-kHeaderBytes-16.
  memset(sharedHeader, 0, kHeaderBytes);
  tPIMMblock *b = pimm::takeSharedHeader(&status);
  if (!b) {
    palSetError(&status, kPalErrMemoryFull);
    return;
  }
  b->owner = id;
  b->setLayout(kPimmBlockShared, 16, 0);
  b->address = kHeaderBytes + 16;
  b->size = usableSize - kHeaderBytes - 16;
  // The handle stored just before the data lets the block's header be found again from its data
  // address.
  writePrefix(b);
  _insertIntoFreeList(b, nullptr);
  sharedHeader->id = id;
  sharedHeader->heapSize = bytes;
  sharedHeader->flags = heapFlags;
  sharedHeader->attached = 1;
  _updateLargestFreeBlock();
}

// The attach count is decremented under the shared mutex. Only when it reaches zero are the free
// blocks' headers handed back.
tPIMMsharedMemoryHeap::~tPIMMsharedMemoryHeap() {
  if (sharedHeader) {
    HeapLocked g(mutex);
    if (sharedHeader->attached) --sharedHeader->attached;
    // The last process attached gives back the headers of the free blocks
    // (the internal heap's go with the shared stacks).
    bool internal = gTheMemoryManager && gTheMemoryManager->internalFloatingSharedHeap == this;
    if (!internal && sharedHeader->attached == 0) {
      // Each pass removes the current head, and _removeFromFreeList advances freeList, so the loop
      // ends when the list is empty.
      while (tPIMMblock *b = header(sharedHeader->freeList)) {
        _removeFromFreeList(b);
        pimm::giveSharedHeader(b);
      }
    }
  }
  if (registered) {
    if (tPIMMsharedHeapRegistry *r = registry()) r->unregisterSharedHeapWithProcess(sharedHeapId, nullptr);
  }
  // ownsSegment is set only by the factory. The floating internal heap, built on a caller's area,
  // therefore never unregisters or unmaps anything here.
  if (ownsSegment) {
    tPIMMsharedHeapDescriptor d{};
    d.id = sharedHeapId;
    pimm::unregisterSharedHeapWithKernel(d);
    pimm::returnSharedMemoryToOS(size, 0, base, nullptr, segment);
  }
}

// Copies the 4-byte handle into the first bytes of the 16-byte prefix that precedes the block's
// data.
void tPIMMsharedMemoryHeap::writePrefix(const tPIMMblock *b) const { memcpy(at(b->address) - 16, &b->handle, 4); }

// Keeps the free list sorted by ascending address and doubly linked through handles: links()[0] is
// the next block, links()[1] the previous. The second argument is not used; position comes only
// from the address.
void tPIMMsharedMemoryHeap::_insertIntoFreeList(tPIMMblock *block, tPIMMblock *) {
  uint32_t previous = 0, next = sharedHeader->freeList;
  tPIMMblock *n = nullptr;
  // Stops at the first block at or above the new block's address, or at a handle that does not
  // resolve.
  while (next && (n = header(next)) && n->address < block->address) {
    previous = next;
    next = links(n)[0];
  }
  // A handle that failed to resolve is treated as the end of the list, so no link points at it.
  if (!n) next = 0;
  links(block)[0] = next;
  links(block)[1] = previous;
  if (next) links(n)[1] = block->handle;
  // With no predecessor, the block becomes the new head stored in the shared header.
  if (tPIMMblock *p = header(previous))
    links(p)[0] = block->handle;
  else
    sharedHeader->freeList = block->handle;
}

void tPIMMsharedMemoryHeap::_removeFromFreeList(tPIMMblock *block) {
  // Neighbours are relinked around the block, and the block's own links are cleared so that no
  // stale handles remain.
  uint32_t next = links(block)[0], previous = links(block)[1];
  if (tPIMMblock *p = header(previous))
    links(p)[0] = next;
  else
    sharedHeader->freeList = next;
  if (tPIMMblock *n = header(next)) links(n)[1] = previous;
  links(block)[0] = links(block)[1] = 0;
}

// One pass tracks the two largest sizes. For sizes 64, 200, 128 it goes (64,0), then (200,64),
// then (200,128).
void tPIMMsharedMemoryHeap::_updateLargestFreeBlock() {
  uint32_t largest = 0, second = 0;
  for (tPIMMblock *b = header(sharedHeader->freeList); b; b = header(links(b)[0])) {
    if (b->size > largest) {
      second = largest;
      largest = b->size;
    } else if (b->size > second) {
      second = b->size;
    }
  }
  // Both the shared header and this process's local copies are updated, so firstFit's quick reject
  // sees current values.
  sharedHeader->largestFree = largestFreeSize = largest;
  sharedHeader->secondLargestFree = secondLargestFreeSize = second;
}

void tPIMMsharedMemoryHeap::_restoreMemoryState(tPIMMblock *block) {
  // Only per-block locks are undone. A heap locked as a whole, or a block that was never locked,
  // is left alone.
  if (pageLockedBase || !block->pageLockedAddress) return;
  // lockSharedBlock stored the kernel address plus preSlack, so the slack is subtracted to get
  // back the locked chunk start.
  uint64_t kernel = block->pageLockedAddress - block->preSlack();
  pimm::pageUnlock(kernel, uint32_t(block->chunkLength()));
  block->pageLockedAddress = 0;
}

tPIMMblock *tPIMMsharedMemoryHeap::firstFit(uint32_t rounded, uint32_t alignment, uint32_t needed) {
  // Quick reject: no free block in this heap reaches the needed size, which already includes the
  // worst-case alignment.
  if (!sharedHeader || sharedHeader->largestFree < needed) return nullptr;
  for (tPIMMblock *b = header(sharedHeader->freeList); b; b = header(links(b)[0]))
    if (uint64_t(b->size) >= uint64_t(rounded) + pimmPad(reinterpret_cast<uintptr_t>(at(b->address)), alignment))
      return b;
  return nullptr;
}

// Takes a free block for (n, alignment): the tail beyond it becomes a free
// block of its own, an alignment pad of 48 bytes or more a free block in
// front of it.
void tPIMMsharedMemoryHeap::split(tPIMMblock *b, uint32_t n, uint32_t alignment, int32_t *status) {
  _removeFromFreeList(b);
  // q is the pad needed to align the data pointer, and t is the rounding tail after n. With size
  // 256, no post slack, q 0, n 40 and t 8, rest is 208.
  uint32_t q = pimmPad(reinterpret_cast<uintptr_t>(at(b->address)), alignment);
  uint32_t t = pimmRoundedSize(n) - n;
  int64_t rest = int64_t(b->size) + b->postSlack() - n - t - q;
  // Leftovers under 32 bytes cannot hold a prefix plus useful space. They stay with the block as
  // post slack.
  if (rest >= 32) {
    tPIMMblock *tail = pimm::takeSharedHeader(status);
    if (!tail) {
      // If no header is available, the block goes back unchanged and status carries the error, so
      // _allocate returns nullptr.
      _insertIntoFreeList(b, nullptr);
      return;
    }
    tail->owner = sharedHeapId;
    tail->setLayout(kPimmBlockShared, 16, 0);
    // In the example above, with block address A, the tail starts at A+64 with size 192.
    tail->address = b->address + q + n + t + 16;
    tail->size = uint32_t(rest) - 16;
    writePrefix(tail);
    _insertIntoFreeList(tail, nullptr);
    b->setLayout(kPimmBlockShared, b->preSlack(), t);
    // The block shrinks to q+n and keeps t as post slack: 256-208-8 leaves 40.
    b->size -= uint32_t(rest) + t;
  }
  // Pads of 48 bytes or more become a separate free block with its own prefix. Smaller pads become
  // pre slack below.
  if (q >= 48) {
    int32_t ignored = 0;  // without a header the pad stays in front of the block
    if (tPIMMblock *front = pimm::takeSharedHeader(&ignored)) {
      front->owner = sharedHeapId;
      front->setLayout(kPimmBlockShared, 16, 0);
      front->address = b->address;
      front->size = q - 16;
      writePrefix(front);
      _insertIntoFreeList(front, nullptr);
      b->address += q;
      b->size -= q;
      q = 0;
    }
  }
  // Whatever lies beyond n after the pad becomes post slack. The pad moves into pre slack, and the
  // address advances by q so the data is aligned.
  uint32_t post = b->size + b->postSlack() - n - q;
  b->setLayout(kPimmBlockShared, b->preSlack() + q, post);
  b->size = n;
  b->address += q;
  writePrefix(b);
  // The used count lives in the segment; usedBlockCount mirrors it for this process.
  ++sharedHeader->usedBlocks;
  usedBlockCount = int32_t(sharedHeader->usedBlocks);
  _updateLargestFreeBlock();
}

tPIMMsharedMemoryHeap *tPIMMsharedMemoryHeap::_getSharedNextHeap() {
  // A local link is trusted. Otherwise the kernel is asked for the heap after this one.
  if (nextHeap) return static_cast<tPIMMsharedMemoryHeap *>(nextHeap);
  tPIMMsharedHeapDescriptor self{}, after{};
  self.id = sharedHeapId;
  // The second argument picks the neighbour (1 here, 0 for the previous heap). A zero id or this
  // heap's own id ends the chain.
  if (palIsError(pimm::attachToSharedHeap(self, 1, after)) || !after.id || after.id == sharedHeapId) return nullptr;
  int32_t st = 0;
  tPIMMheap *known = registry() ? registry()->querySharedHeapWithProcess(after.id, &st) : nullptr;
  auto *h = static_cast<tPIMMsharedMemoryHeap *>(known);
  // A heap this process already holds for that id is reused; otherwise it is attached without
  // creating or registering the segment.
  if (!h) h = pimm::createSharedMemoryHeap(after, 0, 1, &st);
  // A heap already linked behind another one is returned without relinking, so an existing local
  // chain is not cut.
  if (!h || h->prevHeap) return h;
  h->prevHeap = this;
  nextHeap = h;
  return h;
}

tPIMMsharedMemoryHeap *tPIMMsharedMemoryHeap::_getSharedPrevHeap() {
  // Mirror of _getSharedNextHeap, walking toward the heap before this one.
  if (prevHeap) return static_cast<tPIMMsharedMemoryHeap *>(prevHeap);
  tPIMMsharedHeapDescriptor self{}, before{};
  self.id = sharedHeapId;
  if (palIsError(pimm::attachToSharedHeap(self, 0, before)) || !before.id || before.id == sharedHeapId) return nullptr;
  int32_t st = 0;
  tPIMMheap *known = registry() ? registry()->querySharedHeapWithProcess(before.id, &st) : nullptr;
  auto *h = static_cast<tPIMMsharedMemoryHeap *>(known);
  if (!h) h = pimm::createSharedMemoryHeap(before, 0, 1, &st);
  if (!h || h->nextHeap) return h;
  h->nextHeap = this;
  prevHeap = h;
  return h;
}

void tPIMMsharedMemoryHeap::_syncHeapList() {
  HeapLocked g(mutex);
  // Walks backward while the current heap lacks a local prev link, attaching each predecessor the
  // kernel names.
  for (tPIMMsharedMemoryHeap *h = this; h && !h->prevHeap;) {
    tPIMMsharedHeapDescriptor d{};
    d.id = h->sharedHeapId;
    // The walk stops on a kernel error, when no predecessor exists, or when the predecessor is the
    // heap itself.
    if (palIsError(pimm::querySharedHeapWithKernel(d)) || !d.previous || d.previous == h->sharedHeapId) return;
    int32_t st = 0;
    tPIMMheap *known = registry() ? registry()->querySharedHeapWithProcess(d.previous, &st) : nullptr;
    if (known) {
      // A known heap whose local chain already goes on elsewhere is left as
      // it is: linking would cut that chain.
      if (!known->nextHeap) {
        known->nextHeap = h;
        h->prevHeap = known;
      }
      return;
    }
    h = h->_getSharedPrevHeap();
  }
}

tPIMMblock *tPIMMsharedMemoryHeap::_allocate(uint32_t n, uint32_t allocFlags, uint32_t alignment) {
  // Blocks are at least 16-aligned, which matches the 16-byte prefixes.
  if (alignment < 16) alignment = 16;
  if (!pimmAlignmentUsable(alignment) || !sharedHeader) return nullptr;
  // t rounds n up to a multiple of 16: 40 gives 8, and 48 gives 0.
  uint32_t t = (16 - n % 16) % 16;
  // Requests whose total would not fit in 32 bits are refused before any arithmetic wraps.
  if (uint64_t(n) + alignment + t + 16 > 0xFFFFFFFFull) return nullptr;
  // needed is the quick-reject bound, with a floor of 32 for small sizes. n 40 with alignment 16
  // gives 72; n 8 gives 48.
  uint32_t needed = (n >= 16 ? n + 16 : 32) + alignment, r = pimmRoundedSize(n);
  // One lock covers search, growth and split. It is recursive, so heaps attached or created inside
  // the loop can lock again.
  HeapLocked g(mutex);
  tPIMMsharedMemoryHeap *last = this, *in = nullptr;
  tPIMMblock *found = nullptr;
  // First fit across the whole chain, attaching next heaps as it goes; last ends on the chain's
  // final heap.
  for (tPIMMsharedMemoryHeap *h = this; h; h = h->_getSharedNextHeap()) {
    last = h;
    if ((found = h->firstFit(r, alignment, needed))) {
      in = h;
      break;
    }
  }
  if (!found) {
    tPIMMheap *grown = nullptr;
    // Growth adds a heap after the last one, and the new heap must then fit the request or
    // allocation fails.
    if (!_isGrowable() || palIsError(last->_growHeap(n + alignment + 16, &grown)) || !grown) return nullptr;
    in = static_cast<tPIMMsharedMemoryHeap *>(grown);
    if (!(found = in->firstFit(r, alignment, needed))) return nullptr;
  }
  int32_t status = 0;
  // The split runs on the heap that owns the block, since offsets are relative to that heap.
  in->split(found, n, alignment, &status);
  if (palIsError(status)) return nullptr;
  // Zero-fill covers n bytes through the owning heap's mapping, not this heap's.
  if (allocFlags & kPimmZeroFill) memset(in->at(found->address), 0, n);
  return found;
}

int32_t tPIMMsharedMemoryHeap::_release(tPIMMblock *block) {
  HeapLocked g(mutex);
  _restoreMemoryState(block);
  // Pre and post slack are folded back into the block so that it returns to the plain
  // 16-byte-prefix layout. With preSlack 48, postSlack 8 and size 40, back is 32, the size becomes
  // 80, and the address moves back 32.
  uint32_t back = block->preSlack() - 16;
  block->size += block->preSlack() + block->postSlack() - 16;
  block->setLayout(kPimmBlockShared, 16, 0);
  block->address -= back;
  writePrefix(block);
  _insertIntoFreeList(block, nullptr);
  // Merging needs the block already placed in the address-sorted list, since its neighbours are
  // found through its links.
  _compactFreeBlocks(block);
  // Guarded so that a stray release cannot wrap the shared count below zero.
  if (sharedHeader->usedBlocks) --sharedHeader->usedBlocks;
  usedBlockCount = int32_t(sharedHeader->usedBlocks);
  return 0;
}

// Joins a free block with free neighbours that touch it.
void tPIMMsharedMemoryHeap::_compactFreeBlocks(tPIMMblock *block) {
  auto join = [&](tPIMMblock *first, tPIMMblock *second) {
    // Two blocks touch when the first's end plus the second's pre slack equals the second's
    // address. When they do not, the lambda returns the one that is the released block, or the
    // released block if either is missing.
    if (!first || !second || first->address + first->size + first->postSlack() + second->preSlack() != second->address)
      return first && second ? (first == block ? first : second) : block;
    first->size += first->postSlack() + second->preSlack() + second->size;
    _removeFromFreeList(second);
    // The absorbed block's header goes back to the shared header stacks.
    pimm::giveSharedHeader(second);
    return first;
  };
  // The list is address-sorted, so list neighbours are address neighbours. The block merges
  // backward first, then the survivor merges forward.
  tPIMMblock *survivor = join(header(links(block)[1]), block);
  join(survivor, header(links(survivor)[0]));
  _updateLargestFreeBlock();
}

void tPIMMsharedMemoryHeap::_addNewHeap(tPIMMheap *heap) {
  // Appends at the end of the local chain, whatever its length.
  tPIMMheap *last = this;
  while (last->nextHeap) last = last->nextHeap;
  heap->prevHeap = last;
  heap->nextHeap = nullptr;
  last->nextHeap = heap;
}

int32_t tPIMMsharedMemoryHeap::_growHeap(uint32_t request, tPIMMheap **newHeap) {
  *newHeap = nullptr;
  tPIMMsharedMemoryHeap *last = this;
  while (tPIMMsharedMemoryHeap *n = last->_getSharedNextHeap()) last = n;
  uint64_t lastSize = last->usableSize - kHeaderBytes, ownSize = usableSize - kHeaderBytes;
  // Grown as local heaps grow, from the last heap of the chain.
  uint64_t target = request < lastSize ? pimmGrowthTarget(lastSize) : (request > ownSize ? request : ownSize);
  tPIMMsharedHeapDescriptor d{};
  d.parameter = 1;
  // Growth of a page-locked heap is page-locked; otherwise it inherits this heap's flags.
  d.flags = pageLockedBase ? uint32_t(kPimmPageLocked) : flags;
  // Recording the last heap as previous keeps the kernel's chain in the same order as the local
  // one.
  d.previous = last->sharedHeapId;
  int32_t status = 0;
  tPIMMsharedMemoryHeap *h = nullptr;
  for (; target > request && !h; target /= 2) {
    status = 0;
    // Each attempt clears id and name so that the factory makes a fresh GUID-named segment and
    // registers it.
    d.id = 0;
    d.name[0] = 0;
    d.size = uint32_t(target);
    h = pimm::createSharedMemoryHeap(d, 1, 0, &status);
  }
  if (!h) {
    status = 0;
    d.id = 0;
    d.name[0] = 0;
    d.size = request;
    h = pimm::createSharedMemoryHeap(d, 1, 0, &status);
  }
  // Failure without a recorded error is reported as memory full.
  if (!h) return palIsError(status) ? status : kPalErrMemoryFull;
  last->_addNewHeap(h);
  *newHeap = h;
  return status;
}

// ----------------------------------------------------------- the factory

tPIMMsharedMemoryHeap *pimm::createSharedMemoryHeap(tPIMMsharedHeapDescriptor &d, uint32_t create, uint32_t attachOnly,
                                                    int32_t *status) {
  int32_t local = 0;
  // A null status is allowed, and an error already present makes the call a no-op.
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  // The name is forced to be terminated before it is tested or used.
  d.name[sizeof d.name - 1] = 0;
  if (!d.name[0]) {
    guidName(d.name, sizeof d.name, status);
    if (palIsError(*status)) return nullptr;
  }
  // The size is rounded up to 16 and 80 bytes are added. A size of 100 becomes 112+80 = 192.
  uint64_t bytes = ((uint64_t(d.size) + 15) & ~15ull) + 80;
  if (bytes > 0xFFFFFFFFull) {
    palSetError(status, kPalErrValueRange);
    return nullptr;
  }
  void *address = nullptr, *locked = nullptr;
  tSharedMemoryHandle segment{};
  uint32_t made = pimm::getSharedMemoryFromOS(uint32_t(bytes), 0, create, d.name, status, &address, &locked, &segment);
  if (palIsError(*status) || !address) return nullptr;
  // Attach-only callers skip kernel registration, because the heap is already registered there.
  if (!attachOnly) {
    int32_t r = pimm::registerSharedHeapWithKernel(create, d);
    if (palIsError(r)) {
      pimm::returnSharedMemoryToOS(uint32_t(bytes), 0, address, locked, segment);
      palSetError(status, r);
      return nullptr;
    }
  }
  int32_t built = 0;
  // The shared header is initialized only for a segment that was just made or explicitly created;
  // otherwise the constructor just attaches.
  auto *h = makeHeap(uint32_t(bytes), d.id, gTheMemoryManager, address, nullptr, segment, d.flags, made || create,
                     d.parameter, built);
  // Undo runs in reverse order: kernel registration, then the heap object, then the mapping.
  if (!h || palIsError(built)) {
    if (!attachOnly) pimm::unregisterSharedHeapWithKernel(d);
    dropHeap(h);
    pimm::returnSharedMemoryToOS(uint32_t(bytes), 0, address, locked, segment);
    palSetError(status, h ? built : kPalErrMemoryFull);
    return nullptr;
  }
  // Set only on success, so the destructor is what unmaps and unregisters the segment.
  h->ownsSegment = true;
  return h;
}

tPIMMsharedMemoryHeap *pimm::createSharedMemoryHeap(uint64_t id, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  tPIMMsharedHeapDescriptor d{};
  d.id = id;
  // The kernel fills the descriptor for the id. The heap is then attached with create 0 but
  // without attachOnly, so the registration step still runs.
  int32_t r = pimm::querySharedHeapWithKernel(d);
  if (palIsError(r)) {
    palSetError(status, r);
    return nullptr;
  }
  return createSharedMemoryHeap(d, 0, 0, status);
}

// ------------------------------------------------------ floating heaps

int32_t pimm::makeFloatingHeaps(void *area, const tPIMMsharedHeapDescriptor &internal, bool first) {
  tPIMMmemoryManager *m = gTheMemoryManager;
  if (!m) return kPalErrNoFixedShared;
  int32_t st = 0;
  // The internal heap is built in place on the caller's area with no segment handle. first decides
  // whether its header is initialized or merely attached.
  auto *heap = makeHeap(uint32_t(kFloatingSegmentSize - kFloatingHeapOffset), internal.id, m, area, nullptr,
                        tSharedMemoryHandle{}, 0u, first, 0u, st);
  if (!heap || palIsError(st)) {
    dropHeap(heap);
    return heap ? st : kPalErrMemoryFull;
  }
  tPIMMsharedHeapDescriptor d{};
  // Every process uses the same name, so the first creates the public heap and later ones attach
  // to it.
  memcpy(d.name, "pimmPublicFloatingSharedHeap", sizeof "pimmPublicFloatingSharedHeap");
  d.size = 100000;
  d.parameter = 1;
  tPIMMsharedMemoryHeap *pub = createSharedMemoryHeap(d, first ? 1 : 0, 0, &st);
  if (!pub) {
    // Only the heap object is dropped; the caller's area is left as it is.
    dropHeap(heap);
    return palIsError(st) ? st : kPalErrMemoryFull;
  }
  // Both pointers are published only after both heaps exist.
  m->internalFloatingSharedHeap = heap;
  m->publicFloatingSharedHeap = pub;
  return 0;
}

void pimm::destroyFloatingHeaps() {
  tPIMMmemoryManager *m = gTheMemoryManager;
  if (!m) return;
  int32_t st = 0;
  // The public heap goes through the factory, but the internal one through dropHeap, because its
  // memory is the caller's area.
  ___tMemHeapFactory::destroy(m->publicFloatingSharedHeap, &st);
  m->publicFloatingSharedHeap = nullptr;
  dropHeap(m->internalFloatingSharedHeap);
  m->internalFloatingSharedHeap = nullptr;
  // Heaps attached for blocks of other processes.
  while (tPIMMsharedHeapRegistry *r = m->sharedHeapRegistry) {
    tPIMMheap *h = r->anyHeap();
    if (!h) break;
    uint64_t id = static_cast<tPIMMsharedMemoryHeap *>(h)->sharedHeapId;
    ___tMemHeapFactory::destroy(h, &st);
    if (r->querySharedHeapWithProcess(id, nullptr)) r->unregisterSharedHeapWithProcess(id, nullptr);
  }
}

// ------------------------------------------------ fixed shared manager

namespace {

// The fixed manager and the header stacks of its heaps, in the internal
// floating shared heap: every process that shares the manager sees them at
// the same address.
constexpr uint32_t kFixedStacks = 64;
struct FixedArea {
  tPIMMmemoryManager manager{false};
  tPIMMstackHead *stacks[kFixedStacks] = {};
};

// Lets fixedArea() find the area while its manager initializes or is destroyed, before or after
// fixedSharedManager() can report it.
FixedArea *gMaking;  // the area whose default heaps are being made

FixedArea *fixedArea() {
  if (gMaking) return gMaking;
  return reinterpret_cast<FixedArea *>(pimm::fixedSharedMemoryIsEnabled() ? pimm::fixedSharedManager() : nullptr);
}

tPIMMblock *sharedHeaderAt(tPIMMstackHead *s, uint32_t index) {
  // Headers are fixed-size records laid out right after the stack head.
  return reinterpret_cast<tPIMMblock *>(reinterpret_cast<uint8_t *>(s) + kPimmStackHeadSize +
                                        uint64_t(kPimmHeaderSize) * index);
}

void *internalMemory(uint32_t bytes, int32_t *status) {
  tPIMMsharedMemoryHeap *h = gTheMemoryManager ? gTheMemoryManager->internalFloatingSharedHeap : nullptr;
  // Zero-filled and 16-aligned. The pointer is valid in this process's mapping of the internal
  // heap.
  tPIMMblock *b = h ? h->_allocate(bytes, kPimmZeroFill, 16) : nullptr;
  if (!b) palSetError(status, kPalErrMemoryFull);
  return b ? h->at(b->address) : nullptr;
}

// A new stack in fixed shared memory: 1024 headers, fewer when the heap has
// no room; linked like a process stack.
tPIMMstackHead *newFixedStack() {
  // Tries 1024, 512, and so on down to 16 headers, keeping the first size the internal heap can
  // supply.
  for (uint32_t n = 1024; n >= 16; n /= 2) {
    int32_t st = 0;
    auto *s = static_cast<tPIMMstackHead *>(internalMemory(kPimmStackHeadSize + n * kPimmHeaderSize, &st));
    if (!s) continue;
    s->capacity = s->freeCount = n;
    // The free chain runs through the address field: each header points to the one below it,
    // header 0 ends with 0, and the top header is the first popped.
    for (uint32_t i = 0; i < n; ++i)
      sharedHeaderAt(s, i)->address = i ? reinterpret_cast<uint64_t>(sharedHeaderAt(s, i - 1)) : 0;
    s->freeHead = reinterpret_cast<uint64_t>(sharedHeaderAt(s, n - 1));
    return s;
  }
  return nullptr;
}

}  // namespace

bool pimm::fixedSharedManagerBeingMade() { return gMaking != nullptr; }

tPIMMblock *pimm::takeFixedHeader() {
  FixedArea *a = fixedArea();
  if (!a) return nullptr;
  HeapLocked g(sharedMemoryManagerMutex());
  // Uses the first stack with a free header and creates missing stacks on demand. If a stack
  // cannot be made, the search stops with nullptr.
  for (uint32_t k = 0; k < kFixedStacks; ++k) {
    tPIMMstackHead *s = a->stacks[k];
    if (!s) s = a->stacks[k] = newFixedStack();
    if (!s) return nullptr;
    if (!s->freeCount) continue;
    auto *h = reinterpret_cast<tPIMMblock *>(s->freeHead);
    s->freeHead = h->address;
    --s->freeCount;
    uint32_t index = uint32_t((reinterpret_cast<uint8_t *>(h) - reinterpret_cast<uint8_t *>(s) - kPimmStackHeadSize) /
                              kPimmHeaderSize);
    memset(h, 0, sizeof *h);
    // The high field is kPimmStackSlots+1+k, above the process stack slots; the low 16 bits are
    // the index, which fits because a stack holds at most 1024 headers.
    h->handle = ((kPimmStackSlots + 1 + k) << 16) | index;
    return h;
  }
  return nullptr;
}

tPIMMblock *pimm::fixedBlockHeader(uint32_t handle) {
  uint32_t field = (handle >> 16) & 0x3FFF, index = handle & 0xFFFF;
  // Handles with the shared or kernel bit, or with a field outside the fixed stack range, are not
  // fixed headers.
  if ((handle & (kPimmHandleShared | kPimmHandleKernel)) || field <= kPimmStackSlots ||
      field > kPimmStackSlots + kFixedStacks)
    return nullptr;
  FixedArea *a = fixedArea();
  tPIMMstackHead *s = a ? a->stacks[field - kPimmStackSlots - 1] : nullptr;
  return s && index < s->capacity ? sharedHeaderAt(s, index) : nullptr;
}

bool pimm::giveFixedHeader(tPIMMblock *block) {
  uint32_t field = (block->handle >> 16) & 0x3FFF;
  // false means the handle belongs elsewhere; true means it was handled here, even when merely
  // dropped.
  if (field <= kPimmStackSlots || (block->handle & (kPimmHandleShared | kPimmHandleKernel))) return false;
  if (field > kPimmStackSlots + kFixedStacks || !fixedArea()) return true;  // not a header of ours: dropped
  HeapLocked g(sharedMemoryManagerMutex());
  tPIMMstackHead *s = fixedArea()->stacks[field - kPimmStackSlots - 1];
  if (!s) return true;
  // The header is pushed back onto its stack's free chain through its address field.
  block->address = s->freeHead;
  s->freeHead = reinterpret_cast<uint64_t>(block);
  ++s->freeCount;
  return true;
}

tPIMMmemoryManager *pimm::makeFixedSharedManager(int32_t *status) {
  void *memory = internalMemory(sizeof(FixedArea), status);
  if (!memory) return nullptr;
  auto *a = new (memory) FixedArea;
  // Headers requested while the manager initializes come from this area's stacks.
  gMaking = a;
  a->manager._initializeMemoryManager(kPimmManagerOwn, status);
  gMaking = nullptr;
  return &a->manager;
}

void pimm::destroyFixedSharedManager(tPIMMmemoryManager *manager) {
  auto *a = reinterpret_cast<FixedArea *>(manager);
  // The stacks are freed only after the manager, whose heaps still return headers to them.
  gMaking = a;  // its heaps give their headers back while it goes
  a->manager.~tPIMMmemoryManager();
  for (tPIMMstackHead *&s : a->stacks) {
    if (s) _memDelete(s);
    s = nullptr;
  }
  gMaking = nullptr;
  _memDelete(a);
}

// ------------------------------------------------------- page locks

// A shared block's address is an offset into its heap: the chunk is locked
// where this process maps the heap.
int32_t pimm::lockSharedBlock(tPIMMblock *block) {
  auto *h = static_cast<tPIMMsharedMemoryHeap *>(sharedBlockHeap(block));
  if (!h) return kPalErrNullOrUnregistered;
  // A heap locked as a whole needs no per-block lock.
  if (h->pageLockedBase) return 0;
  HeapLocked g(h->mutex);
  uint64_t kernel = 0;
  int32_t s = pageLock(reinterpret_cast<uint64_t>(h->at(block->chunkStart())), uint32_t(block->chunkLength()),
                       block->addressOrigin(), &kernel);
  if (palIsError(s)) return s;
  // The kernel address plus preSlack is stored; _restoreMemoryState and unlockSharedBlock subtract
  // it again.
  block->pageLockedAddress = kernel + block->preSlack();
  return s;
}

int32_t pimm::unlockSharedBlock(tPIMMblock *block) {
  auto *h = static_cast<tPIMMsharedMemoryHeap *>(sharedBlockHeap(block));
  if (!h) return kPalErrNullOrUnregistered;
  if (h->pageLockedBase) return 0;
  HeapLocked g(h->mutex);
  // A block with no recorded lock is reported as not locked rather than being unlocked.
  if (!block->pageLockedAddress) return kPalErrNotLocked;
  uint64_t kernel = block->pageLockedAddress - block->preSlack();
  int32_t s = pageUnlock(kernel, uint32_t(block->chunkLength()));
  if (!palIsError(s) && !kernel) block->pageLockedAddress = 0;
  return s;
}
