// Blocks, header stacks and heaps; the same tests run in the user build and
// the kernel build (whose handles carry bit 31).
#include "qv/pal/palMem.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

namespace {

using Stacks = tPIMMblockHeaderStackBase;

// Sums freeCount over every header stack that exists; slots with no stack return null and add
// nothing.
uint32_t totalFree() {
  uint32_t n = 0;
  for (unsigned e = 0; e < kPimmStackSlots; ++e)
    if (tPIMMstackHead *s = Stacks::stack(e)) n += s->freeCount;
  return n;
}
unsigned stackCount() {
  unsigned n = 0;
  for (unsigned e = 0; e < kPimmStackSlots; ++e) n += Stacks::stack(e) != nullptr;
  return n;
}
// Counts stacks in which every header is free (freeCount equals capacity).
unsigned whollyFree() {
  unsigned n = 0;
  for (unsigned e = 0; e < kPimmStackSlots; ++e)
    if (tPIMMstackHead *s = Stacks::stack(e)) n += s->freeCount == s->capacity;
  return n;
}

// A heap block over caller memory, for geometry cases.
struct Chunk {
  // The 4096 alignment makes the byte offset from the start of the array fix the alignment of each
  // block's data.
  alignas(4096) uint8_t bytes[8192];
  // The first 16 bytes at offset hold the handle word and the data starts just after them: for
  // example, make(0, 256) gives data at bytes + 16 with size 240.
  tPIMMblock *make(uint32_t offset, uint32_t length) {
    tPIMMblock *b = tPIMMblock::take(0);
    b->init(kPimmBlockLocal, 0, 16, length, reinterpret_cast<uint64_t>(bytes) + offset, 0, 0);
    return b;
  }
};

// Each handle carries the build's own bits in its top two bits, and the lookup maps it straight
// back to its header.
TEST(MemBlocks, HandlesNameTheirHeadersAndSitBeforeTheData) {
  tPIMMblock *b = tPIMMblock::take(0);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(pimm::kOwnHandleBits, b->handle & 0xC0000000u);
  EXPECT_EQ(b, Stacks::getBlockHeader(b->handle));
  // The first header of the first stack: stack field 1, slot 0.
  ASSERT_NE(nullptr, Stacks::stack(0));
  // A stack's first header sits right after that stack's head block of kPimmStackHeadSize bytes;
  // the stack number is in bits 16 and up and the slot is in the low bits.
  EXPECT_EQ(reinterpret_cast<tPIMMblock *>(Stacks::list()[0].second + kPimmStackHeadSize),
            Stacks::getBlockHeader(pimm::kOwnHandleBits | (1u << 16)));
  Chunk c;
  tPIMMblock::give(b);
  b = c.make(0, 256);
  EXPECT_EQ(b->handle, *reinterpret_cast<uint32_t *>(b->address - 16));
  EXPECT_EQ(240u, b->size);
  tPIMMblock::give(b);
}

TEST(MemBlocks, BadHandlesNameNoHeader) {
  // cap falls back to 8192 only when no stack exists yet; a slot equal to the capacity is one past
  // the last header.
  uint32_t own = pimm::kOwnHandleBits, cap = Stacks::stack(0) ? Stacks::stack(0)->capacity : 8192;
  for (uint32_t h : {0u, own | 0u, own | (2048u << 16), own | (0x3FFFu << 16), own | (1u << 16) | cap,
                     own | (1u << 16) | 0xFFFFu, (own ^ kPimmHandleKernel ^ kPimmHandleShared) | (1u << 16)})
    EXPECT_EQ(nullptr, Stacks::getBlockHeader(h)) << std::hex << h;
}

// The front block needs room for its own 16-byte handle word plus data, so a 32-byte gap stays
// with the block as slack and a gap of 48 or more splits off.
TEST(MemBlocks, SplitsNeedAFrontGapOf48AndARemainderOf32) {
  struct FrontCase {
    uint32_t gap;
    bool split;
  } fronts[] = {{32, false}, {48, true}, {64, true}, {240, true}};
  for (auto fc : fronts) {
    Chunk c;
    // Data at 16 + offset; the gap to the next 256 boundary is fc.gap.
    uint32_t offset = 256 - fc.gap - 16 + 256;
    // The block is 2048 bytes long, so after moving up to 240 bytes it still holds the requested
    // data.
    tPIMMblock *b = c.make(offset, 2048), *front = nullptr;
    int32_t status = 0;
    uint64_t before = b->address;
    b->createBlockFromPreSlack(&front, 256, 0, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(fc.split, front != nullptr) << fc.gap;
    if (front) {
      // The 16 bytes just below the realigned data now hold b's handle word, so a gap of 48 leaves
      // a front block of 32.
      EXPECT_EQ(fc.gap - 16, front->size);
      EXPECT_EQ(0u, b->address % 256);
      EXPECT_EQ(b->handle, *reinterpret_cast<uint32_t *>(b->address - 16));
      EXPECT_EQ(front->handle, *reinterpret_cast<uint32_t *>(front->address - 16));
      tPIMMblock::give(front);
    } else {
      EXPECT_EQ(before, b->address);
      // With no split, the 16-byte word plus the whole gap count as pre-slack, so a 32 gap gives
      // 48.
      b->_nolock_changeBlockSize(64, 256);  // the gap stays as pre-slack
      EXPECT_EQ(16 + fc.gap, b->preSlack());
    }
    tPIMMblock::give(b);
  }
  struct TailCase {
    uint32_t size, request;
    bool split;
  } tails[] = {{95, 64, false}, {96, 64, true}, {96, 65, false}, {128, 1, true}};
  for (auto tc : tails) {
    Chunk c;
    // Adding 16 to the length covers the handle word, so b->size comes out exactly tc.size.
    tPIMMblock *b = c.make(0, tc.size + 16), *tail = nullptr;
    ASSERT_EQ(tc.size, b->size);
    int32_t status = 0;
    b->createBlockFromPostSlack(&tail, tc.request, 16, 0, &status);
    EXPECT_EQ(tc.split, tail != nullptr) << tc.size << " " << tc.request;
    if (tail) {
      b->_nolock_changeBlockSize(tc.request, 16);
      // The tail's data begins 16 bytes past the end of b's data and post-slack, after its own
      // handle word.
      EXPECT_EQ(b->address + b->size + b->postSlack() + 16, tail->address);
      EXPECT_EQ(0u, tail->address % 16);
      tPIMMblock::give(tail);
    }
    tPIMMblock::give(b);
  }
}

TEST(MemBlocks, TakesMakeAStackBeforeTheLastHeadersAndServeFromItWhenNoneIsFree) {
  std::vector<tPIMMblock *> taken;
  // Drain until ten headers are free over all stacks: no new stack yet.
  while (totalFree() > 10) taken.push_back(tPIMMblock::take(0));
  // The loop stops with ten headers free; taking one of those ten does not create a stack.
  unsigned stacks = stackCount();
  taken.push_back(tPIMMblock::take(0));
  EXPECT_EQ(stacks, stackCount());
  // Nine or fewer seen: this take also creates a stack.
  taken.push_back(tPIMMblock::take(0));
  EXPECT_EQ(stacks + 1, stackCount());
  // With stack memory refused, drain to nothing; the next take, once memory
  // is back, gets its header from the stack it creates.
  pimm::testRefuseStackMemory = true;
  while (totalFree()) taken.push_back(tPIMMblock::take(0));
  // With every header taken and no memory for a new stack, take fails with null.
  EXPECT_EQ(nullptr, tPIMMblock::take(0));
  pimm::testRefuseStackMemory = false;
  tPIMMblock *served = tPIMMblock::take(0);
  ASSERT_NE(nullptr, served);
  EXPECT_EQ(served, Stacks::getBlockHeader(served->handle));
  taken.push_back(served);
  // Giving everything back keeps exactly one wholly free stack.
  for (tPIMMblock *b : taken) tPIMMblock::give(b);
  EXPECT_EQ(1u, whollyFree());
}

// ----------------------------------------------------------- heaps

struct HeapDeleter {
  // Lets unique_ptr destroy heaps; the destroy status is dropped.
  void operator()(tPIMMheap *h) const {
    int32_t s = 0;
    ___tMemHeapFactory::destroy(h, &s);
  }
};

// Releasing three blocks in each of the six orders covers merging with the left neighbour, the
// right neighbour and both.
TEST(MemHeaps, NeighboursMergeInAnyOrder) {
  int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (auto &order : orders) {
    int32_t status = 0;
    tPIMMheap *h = ___tMemHeapFactory::createLocalHeap(4096, 0, &status, 0);
    ASSERT_EQ(0, status);
    // freeBefore is read after the heap exists, so it counts headers free before the three
    // allocations.
    uint32_t whole = h->freeList->size, freeBefore = totalFree();
    tPIMMblock *b[3];
    for (auto &x : b) x = h->_allocate(100, 0, 16);
    for (int i : order) h->_release(b[i]);
    ASSERT_NE(nullptr, h->freeList);
    EXPECT_EQ(nullptr, h->freeList->next());
    EXPECT_EQ(whole, h->freeList->size);
    EXPECT_EQ(whole, h->largestFreeSize);
    // Each merge must give its spare header back to the stacks.
    EXPECT_EQ(freeBefore, totalFree());
    HeapDeleter()(h);
  }
}

// grownSize is the size the test expects for the next heap in the chain when the second request
// does not fit the first heap: for example, 200000 after a 100000 heap, and request plus
// alignment, 16 and alignment again when the request exceeds that.
TEST(MemHeaps, GrowthSizes) {
  struct Case {
    uint32_t heapSize, first, second, alignment;
    uint32_t grownSize;
  } cases[] = {
      {100000, 90000, 50000, 16, 200000},
      {600000, 590000, 50000, 16, 1000000},
      {100000, 10, 150000, 64, 150000 + 64 + 16 + 64},
  };
  for (auto c : cases) {
    int32_t status = 0;
    // A last argument of 1 makes the heap growable; BadInput passes 0 and growth fails.
    std::unique_ptr<tPIMMheap, HeapDeleter> h(___tMemHeapFactory::createLocalHeap(c.heapSize, 0, &status, 1));
    ASSERT_TRUE(h);
    ASSERT_NE(nullptr, h->_allocate(c.first, 0, 16));
    tPIMMblock *b = h->_allocate(c.second, kPimmZeroFill, c.alignment);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, b->address % c.alignment);
    ASSERT_NE(nullptr, h->nextHeap);
    EXPECT_EQ(c.grownSize, h->nextHeap->size);
    EXPECT_EQ(h->nextHeap, b->heap());
    // kPimmZeroFill must zero the whole block, and the block lives in the grown heap.
    for (uint32_t i = 0; i < c.second; ++i) ASSERT_EQ(0, reinterpret_cast<uint8_t *>(b->address)[i]);
  }
}

TEST(MemHeaps, DestroyingLiveBlocksWarnsAndGivesEverythingBack) {
  int32_t status = 0;
  tPIMMheap *h = ___tMemHeapFactory::createLocalHeap(10000, 0, &status, 1);
  ASSERT_NE(nullptr, h->_allocate(9000, 0, 16));
  // The second block lands in a chained heap, so destroy must walk the chain and still report the
  // live blocks.
  ASSERT_NE(nullptr, h->_allocate(9000, 0, 16));  // grows the chain
  ___tMemHeapFactory::destroy(h, &status);
  EXPECT_EQ(kPalWarnBlocksInUse, status);
}

TEST(MemHeaps, FixedAndSingleBlockHeaps) {
  int32_t status = 0;
  std::unique_ptr<tPIMMheap, HeapDeleter> f(___tMemHeapFactory::createFixedSizeHeap(1000, 64, 0, &status, 1));
  ASSERT_EQ(0, status);
  auto *fixed = static_cast<tPIMMfixedSizeHeap *>(f.get());
  // Each 64-byte block takes 80 bytes with its 16-byte word, so 12 fit in 1000 and 40 bytes are
  // left over.
  EXPECT_EQ(1000u - 12 * 80, fixed->leftoverSize);
  // Requests larger than the block size, or aligned more strictly than 16, are refused.
  EXPECT_EQ(nullptr, f->_allocate(65, 0, 16));
  EXPECT_EQ(nullptr, f->_allocate(10, 0, 32));
  std::vector<tPIMMblock *> blocks;
  for (int i = 0; i < 13; ++i) blocks.push_back(f->_allocate(i ? 64 : 10, 0, 16));
  for (auto *b : blocks) ASSERT_NE(nullptr, b);
  // A block reports the size asked for (10), not the slot size.
  EXPECT_EQ(10u, blocks[0]->size);
  EXPECT_NE(nullptr, f->nextHeap);  // the thirteenth grew the chain
  for (auto *b : blocks) b->heap()->_release(b);
  // Once all are released, the largest free size is the slot size, 64.
  EXPECT_EQ(64u, f->largestFreeSize);

  status = 0;
  std::unique_ptr<tPIMMheap, HeapDeleter> small(___tMemHeapFactory::createFixedSizeHeap(1000, 8, 0, &status, 0));
  EXPECT_EQ(kPalWarnHeapTooSmall, status);

  // A single-block heap holds exactly its one block, so it can neither allocate more nor grow.
  for (uint32_t alignment : {16u, 4096u}) {
    tPIMMblock *b = nullptr;
    status = 0;
    tPIMMheap *s = ___tMemHeapFactory::createSingleBlockHeap(64000, kPimmZeroFill, alignment, &b, &status);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(64000u, b->size);
    EXPECT_EQ(0u, b->address % alignment);
    EXPECT_EQ(b->handle, *reinterpret_cast<uint32_t *>(b->address - 16));
    EXPECT_EQ(nullptr, s->_allocate(16, 0, 16));
    tPIMMheap *none = nullptr;
    EXPECT_EQ(kPalErrNotPossible, s->_growHeap(16, &none));
    // Its manager lists it (a release of an unlisted one reports -50150).
    ASSERT_EQ(0, s->memoryManager->addHeapToSingleBlockHeapList(s));
    // The release succeeds only because the heap was listed on the line above.
    EXPECT_EQ(0, b->heap()->_release(b));
  }
}

TEST(MemHeaps, BadInput) {
  int32_t status = 0;
  // 1 << 33 does not fit in 32 bits and is reported as too large rather than truncated.
  EXPECT_EQ(nullptr, ___tMemHeapFactory::createLocalHeap(1ull << 33, 0, &status, 1));
  EXPECT_EQ(kPalErrTooLarge, status);
  for (uint32_t type : {2u, 3u, 7u}) {
    status = 0;
    // Types 2, 3 and 7 lie outside the range createHeapOfType accepts.
    EXPECT_EQ(nullptr, ___tMemHeapFactory::createHeapOfType(type, 1000, 64, 0, &status));
    EXPECT_EQ(kPalErrOutOfRange, status);
  }
  status = 0;
  tPIMMblock *b = nullptr;
  EXPECT_EQ(nullptr, ___tMemHeapFactory::createSingleBlockHeap(0xFFFFFFF0u, 0, 64, &b, &status));
  EXPECT_EQ(kPalErrValueRange, status);
  status = 0;
  // A 32-byte local heap is refused as too small.
  EXPECT_EQ(nullptr, ___tMemHeapFactory::createLocalHeap(32, 0, &status, 0));
  EXPECT_EQ(kPalErrValueRange, status);
  status = 0;
  std::unique_ptr<tPIMMheap, HeapDeleter> h(___tMemHeapFactory::createLocalHeap(1000, 0, &status, 0));
  EXPECT_EQ(nullptr, h->_allocate(0xFFFFFFF0u, 0, 16));  // size + alignment wraps
  EXPECT_EQ(nullptr, h->_allocate(2000, 0, 16));         // not growable
  EXPECT_EQ(nullptr, h->_allocate(16, 0, 1u << 20));     // pre-slack would not fit its field
  EXPECT_EQ(nullptr, h->_allocate(16, 0, 48));           // not a power of two
  status = 0;
  EXPECT_EQ(nullptr, ___tMemHeapFactory::createSingleBlockHeap(100, 0, 1u << 16, &b, &status));
  EXPECT_EQ(kPalErrValueRange, status);
  status = 0;
  EXPECT_EQ(nullptr, ___tMemHeapFactory::createHeapOfType(1, 0, 0, 0, &status));
}

// One random soak over a growable local heap and a fixed-size heap, with
// every invariant checked after each step.
class Soak {
 public:
  // The soak does not own the heaps; the test's unique_ptrs destroy them.
  explicit Soak(tPIMMheap *local, tPIMMheap *fixed) : local_(local), fixed_(fixed) {}

  // Fill bytes are sampled every 61 bytes to catch any heap writing into a live block.
  void check() {
    for (tPIMMheap *root : {local_, fixed_}) {
      for (tPIMMheap *h = root; h; h = h->nextHeap) {
        checkHeap(h);
      }
    }
    for (auto &[b, fill] : used_) {
      ASSERT_EQ(b, tPIMMblockHeaderStackBase::getBlockHeader(b->handle));
      ASSERT_EQ(b->handle, *reinterpret_cast<uint32_t *>(b->address - 16));
      auto *p = reinterpret_cast<uint8_t *>(b->address);
      for (uint32_t i = 0; i < b->size; i += 61) ASSERT_EQ(fill, p[i]) << "used block overwritten";
    }
  }

  // Allocates 55% of the time, and always when nothing is held. A third of allocations go to the
  // fixed heap, at 1 to 64 bytes aligned 16; the rest go to the local heap, at up to 3000 bytes
  // (or up to 70000, which forces growth past 20000) aligned 16 to 4096.
  void step(std::mt19937 &rng) {
    if (used_.empty() || rng() % 100 < 55) {
      bool small = rng() % 3 == 0;
      uint32_t size = small ? 1 + rng() % 64 : 1 + rng() % (rng() % 4 ? 3000 : 70000);
      uint32_t alignment = small ? 16 : 16u << (rng() % 9);
      tPIMMheap *h = small ? fixed_ : local_;
      tPIMMblock *b = h->_allocate(size, 0, alignment);
      ASSERT_NE(nullptr, b);
      ASSERT_EQ(size, b->size);
      ASSERT_EQ(0u, b->address % alignment);
      uint8_t fill = uint8_t(rng());
      memset(reinterpret_cast<void *>(b->address), fill, size);
      used_.emplace_back(b, fill);
    } else {
      size_t i = rng() % used_.size();
      tPIMMblock *b = used_[i].first;
      // Swap-with-last removal; the order of used_ does not matter.
      used_[i] = used_.back();
      used_.pop_back();
      ASSERT_EQ(0, b->heap()->_release(b));
    }
  }

  void drain() {
    for (auto &[b, fill] : used_) b->heap()->_release(b);
    used_.clear();
  }

 private:
  // Checks the free list's links and owner, ordering and merging in kind-1 heaps, the largest free
  // sizes and the used count. It also checks that the free and used chunks tile the heap from
  // alignedBase with no gap or overlap.
  void checkHeap(tPIMMheap *h) {
    uint64_t lo = reinterpret_cast<uint64_t>(h->alignedBase), hi = lo + h->usableSize;
    std::map<uint64_t, uint64_t> chunks;  // start -> end
    uint32_t largest = 0, second = 0, freeCount = 0;
    tPIMMblock *prev = nullptr;
    for (tPIMMblock *b = h->freeList; b; prev = b, b = b->next()) {
      ASSERT_EQ(prev, b->prev());
      ASSERT_EQ(h, b->heap());
      ASSERT_EQ(b->handle, *reinterpret_cast<uint32_t *>(b->address - 16));
      if (h->kind == 1) {
        ASSERT_EQ(16u, b->preSlack());
        ASSERT_EQ(0u, b->postSlack());
        if (prev) {
          ASSERT_LT(prev->address, b->address) << "free list out of order";
          // A strictly smaller end means a used chunk separates two free blocks; touching free
          // blocks should have merged.
          ASSERT_LT(prev->address + prev->size, b->chunkStart()) << "free neighbours not merged";
        }
      }
      chunks[b->chunkStart()] = b->chunkStart() + b->chunkLength();
      // Equal sizes push the old largest into second, so two free blocks of 64 give largest 64 and
      // second 64.
      if (b->size > largest) {
        second = largest;
        largest = b->size;
      } else if (b->size > second) {
        second = b->size;
      }
      ++freeCount;
    }
    ASSERT_EQ(largest, h->largestFreeSize);
    if (h->kind == 1) {
      ASSERT_EQ(second, h->secondLargestFreeSize);
    }
    int32_t usedHere = 0;
    for (auto &[b, fill] : used_) {
      if (b->heap() != h) continue;
      ++usedHere;
      chunks[b->chunkStart()] = b->chunkStart() + b->chunkLength();
    }
    ASSERT_EQ(usedHere, h->usedBlockCount);
    // Chunks tile the heap without overlap.
    uint64_t at = lo;
    // std::map orders the chunks by start address, so each chunk must begin where the last one
    // ended.
    for (auto &[start, end] : chunks) {
      ASSERT_EQ(at, start) << "gap or overlap in heap";
      at = end;
    }
    if (h->kind == 1) {
      ASSERT_EQ(hi, at);
    } else {
      // A fixed-size heap's chunks stop leftoverSize bytes short of the end.
      ASSERT_EQ(hi - static_cast<tPIMMfixedSizeHeap *>(h)->leftoverSize, at);
    }
  }

  tPIMMheap *local_, *fixed_;
  std::vector<std::pair<tPIMMblock *, uint8_t>> used_;
};

TEST(MemHeaps, RandomSoakKeepsEveryInvariant) {
  int32_t status = 0;
  std::unique_ptr<tPIMMheap, HeapDeleter> local(___tMemHeapFactory::createLocalHeap(20000, 0, &status, 1));
  std::unique_ptr<tPIMMheap, HeapDeleter> fixed(___tMemHeapFactory::createFixedSizeHeap(4000, 64, 0, &status, 1));
  ASSERT_EQ(0, status);
  uint32_t seed = std::random_device()();
  // The seed is printed with any failure so a failing run can be replayed.
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  Soak soak(local.get(), fixed.get());
  for (int i = 0; i < 3000; ++i) {
    soak.step(rng);
    // An ASSERT inside a helper only leaves the helper, so the test checks for fatal failure and
    // stops.
    if (HasFatalFailure()) return;
    soak.check();
    if (HasFatalFailure()) return;
  }
  soak.drain();
  soak.check();
  // After draining, the root local heap must count no used blocks.
  EXPECT_EQ(0, local->usedBlockCount);
}

}  // namespace
