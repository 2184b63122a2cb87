// VORN scatter-gather lists: the link chain under every list change, the
// node pool's growth and its failures, and the memory manager's fill of
// locked blocks into both list kinds.
#include "qv/pal/kernel/sglVornK.h"

#include <qv/platform/kernel/kpi/host.h>

#include <functional>
#include <memory>
#include <vector>

#include "qv/pal/kernel/pimmPackageK.h"
#include "palkern_fixture.h"

namespace {

template <class List>
typename List::Record *recordAt(const tSGLIterator &it) {
  return static_cast<typename List::Record *>(it.current);
}

// The hardware chain matches the list: each link's next-link word names the
// following element's link, the last names the sentinel's, whose own is 0;
// every node's physical address is that of its own link.
template <class List>
void expectChain(List &list) {
  int32_t s = 0;
  auto *end = list.sentinelNode();
  EXPECT_EQ(0u, end->getNextNodePhysicalAddress(&s));
  EXPECT_EQ(static_cast<void *>(const_cast<uint32_t *>(end->link->word)), kpi::hostPhysicalToHost(end->nodePhysical));
  uint32_t n = 0;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it, ++n) {
    tSGLIterator next = it;
    ++next;
    uint64_t want = next.atEnd() ? end->nodePhysical : next->getNodePhysicalAddress(&s);
    EXPECT_EQ(want, it->getNextNodePhysicalAddress(&s)) << "element " << n;
    auto &node = recordAt<List>(it)->object;
    EXPECT_EQ(static_cast<void *>(const_cast<uint32_t *>(node.link->word)), kpi::hostPhysicalToHost(node.nodePhysical));
  }
  EXPECT_EQ(list.size(), n);
  EXPECT_EQ(n == 0, list.isEmpty());
  EXPECT_EQ(0, s);
}

template <class List>
std::vector<uint32_t> sizes(List &list) {
  std::vector<uint32_t> v;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) v.push_back(it->getSize(nullptr));
  return v;
}

using Package = PalKernel;

template <class List>
class VornList : public PalKernel {};
using Kinds = ::testing::Types<tSGLVORNShort, tSGLVORNLong>;
TYPED_TEST_SUITE(VornList, Kinds);

TYPED_TEST(VornList, InsertRemoveAndSplitKeepTheChain) {
  int32_t s = 0;
  TypeParam list(&s);
  ASSERT_EQ(0, s);
  EXPECT_TRUE(list.begin() == list.end());
  expectChain(list);

  char data[3 * 4096];
  tSGLIterator end = list.end();
  for (int i = 0; i < 3; ++i) list.insertNodeBefore(end, data + i * 4096, 0x10000 * (i + 1), 4096, &s);
  ASSERT_EQ(0, s);
  EXPECT_TRUE(end.atEnd());
  expectChain(list);
  tSGLIterator it = list.begin();
  for (int i = 0; i < 3; ++i, ++it) {
    EXPECT_EQ(0x10000u * (i + 1), it->getMemoryPhysicalAddress(&s));
    EXPECT_EQ(data + i * 4096, it->getMemoryLogicalAddress(&s));
  }

  // A new first element leaves the sentinel's link alone.
  auto *tail = list.sentinelNode()->link;
  uint32_t before[4] = {};
  for (unsigned w = 0; w < sizeof(tail->word) / 4; ++w) before[w] = tail->word[w];
  tSGLIterator first = list.begin();
  list.insertNodeBefore(first, data, 0x5000, 100, &s);
  for (unsigned w = 0; w < sizeof(tail->word) / 4; ++w) EXPECT_EQ(before[w], tail->word[w]);
  EXPECT_EQ(0x10000u, first->getMemoryPhysicalAddress(&s));  // still the old first
  expectChain(list);

  // Removing a middle element: its predecessor skips to its successor.
  tSGLIterator middle = list.begin();
  ++middle;
  ++middle;  // the 0x20000 segment
  uint64_t skipTo = middle->getNextNodePhysicalAddress(&s);
  list.removeNode(middle, &s);
  EXPECT_EQ(0x30000u, middle->getMemoryPhysicalAddress(&s));
  tSGLIterator prev = middle;
  --prev;
  EXPECT_EQ(skipTo, prev->getNextNodePhysicalAddress(&s));
  EXPECT_EQ((std::vector<uint32_t>{100, 4096, 4096}), sizes(list));
  expectChain(list);

  // Split 4096 at 1000: the second half follows, the iterator lands after it.
  tSGLIterator split = list.begin();
  ++split;
  if (split->isSelfConfigNode(&s)) FAIL();
  uint64_t device = 0;
  if (sizeof(*recordAt<TypeParam>(split)->object.link) == 16) {
    split->setDeviceAddress(0x40000, &s);
    device = 0x40000;
  }
  list.splitNode(split, 1000, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(0x30000u, split->getMemoryPhysicalAddress(&s));
  EXPECT_EQ((std::vector<uint32_t>{100, 1000, 3096, 4096}), sizes(list));
  tSGLIterator second = split;
  --second;
  EXPECT_EQ(0x10000u + 1000, second->getMemoryPhysicalAddress(&s));
  EXPECT_EQ(data + 1000, second->getMemoryLogicalAddress(&s));
  if (device) {
    EXPECT_EQ(device + 1000, second->getDeviceAddress(&s));
  }
  expectChain(list);

  // Refused splits and removals change nothing.
  struct Case {
    int at;  // element index, -1 end()
    uint32_t offset;
    int32_t status;
  } cases[] = {{1, 0, kPalErrOffsetOutside}, {1, 1000, kPalErrOffsetOutside}, {-1, 10, kPalErrOutOfRange}};
  for (const Case &c : cases) {
    tSGLIterator at = list.begin();
    if (c.at < 0) at = list.end();
    for (int i = 0; i < c.at; ++i) ++at;
    tSGLIterator was = at;
    int32_t r = 0;
    list.splitNode(at, c.offset, &r);
    EXPECT_EQ(c.status, r) << c.offset;
    EXPECT_TRUE(at == was);
  }
  tSGLIterator atEnd = list.end();
  int32_t r = 0;
  list.removeNode(atEnd, &r);
  EXPECT_EQ(kPalErrOutOfRange, r);
  EXPECT_EQ((std::vector<uint32_t>{100, 1000, 3096, 4096}), sizes(list));

  // List splicing is not offered.
  r = 0;
  list.insertListBefore(atEnd, &list, &r);
  EXPECT_EQ(kPalErrNotSupported, r);
  expectChain(list);

  // Removing every element from the front leaves an empty list.
  for (tSGLIterator f = list.begin(); !list.isEmpty(); f = list.begin()) list.removeNode(f, &s);
  EXPECT_EQ(0, s);
  expectChain(list);
}

TYPED_TEST(VornList, FindNodeSkipsSelfConfigurationElements) {
  int32_t s = 0;
  TypeParam list(&s);
  int32_t r = 0;
  uint32_t in = 7;
  EXPECT_TRUE(list.findNode(0, in, &r).atEnd());
  EXPECT_EQ(kPalErrOffsetOutside, r);

  char data[150];
  tSGLIterator end = list.end();
  list.insertNodeBefore(end, data, 0x1000, 100, &s);
  list.insertNodeBefore(end, 0x8000, &s);
  list.insertNodeBefore(end, data + 100, 0x2000, 50, &s);
  ASSERT_EQ(0, s);
  expectChain(list);
  tSGLIterator sc = list.begin();
  ++sc;
  EXPECT_EQ(1, sc->isSelfConfigNode(&s));
  EXPECT_EQ(0x8000u, sc->getSelfConfigAddress(&s));
  EXPECT_EQ(nullptr, sc->getMemoryLogicalAddress(&s));
  r = 0;
  list.splitNode(sc, 10, &r);
  EXPECT_EQ(kPalErrOutOfRange, r);

  struct Case {
    uint64_t offset;
    uint32_t physical;  // of the element found; 0: end() and -50007
    uint32_t inNode;
  } cases[] = {{0, 0x1000, 0}, {99, 0x1000, 99}, {100, 0x2000, 0}, {120, 0x2000, 20}, {150, 0x2000, 50},
               {151, 0, 0}};
  for (const Case &c : cases) {
    int32_t st = 0;
    tSGLIterator it = list.findNode(c.offset, in, &st);
    if (!c.physical) {
      EXPECT_TRUE(it.atEnd()) << c.offset;
      EXPECT_EQ(kPalErrOffsetOutside, st);
      continue;
    }
    EXPECT_EQ(0, st) << c.offset;
    EXPECT_EQ(c.physical, it->getMemoryPhysicalAddress(&st)) << c.offset;
    EXPECT_EQ(c.inNode, in) << c.offset;
  }
}

TYPED_TEST(VornList, ClearedRecordsComeBackInReverseOrder) {
  int32_t s = 0;
  TypeParam list(&s);
  char data[64];
  tSGLIterator end = list.end();
  for (int i = 0; i < 3; ++i) list.insertNodeBefore(end, data, 0x1000 * i, 16, &s);
  std::vector<tSGLRecord *> was;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) was.push_back(it.current);
  list.clear(&s);
  EXPECT_TRUE(list.isEmpty());
  expectChain(list);
  for (int i = 0; i < 3; ++i) list.insertNodeBefore(end, data, 0x1000 * i, 16, &s);
  std::vector<tSGLRecord *> now;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) now.push_back(it.current);
  EXPECT_EQ((std::vector<tSGLRecord *>{was[2], was[1], was[0]}), now);
  expectChain(list);
}

TEST_F(Package, ShortAndLongLinksDifferInTheDeviceWord) {
  int32_t s = 0;
  tSGLVORNShort shortList(&s);
  tSGLVORNLong longList(&s);
  ASSERT_EQ(0, s);
  char data[32];
  tSGLIterator se = shortList.end(), le = longList.end();

  int32_t r = 0;
  shortList.insertNodeBefore(se, 0x99, data, 0x1000, 32, &r);
  EXPECT_EQ(kPalErrNotSupported, r);
  EXPECT_TRUE(shortList.isEmpty());
  shortList.insertNodeBefore(se, data, 0x1000, 32, &s);
  r = 0;
  EXPECT_EQ(0u, shortList.begin()->getDeviceAddress(&r));
  EXPECT_EQ(kPalErrNotSupported, r);

  // Long data links keep the next link in word 3, self-configuration links
  // in word 2; the five-argument insert leaves word 2 as the link held it.
  longList.insertNodeBefore(le, 0x77, data, 0x1000, 32, &s);
  longList.insertNodeBefore(le, 0x9000, &s);
  longList.insertNodeBefore(le, data, 0x2000, 16, &s);
  ASSERT_EQ(0, s);
  tSGLIterator it = longList.begin();
  auto *d = recordAt<tSGLVORNLong>(it)->object.link;
  EXPECT_EQ(0x77u, d->word[2]);
  EXPECT_EQ(0x77u, it->getDeviceAddress(&s));
  ++it;
  EXPECT_EQ(d->word[3], it->getNodePhysicalAddress(&s));
  auto *c = recordAt<tSGLVORNLong>(it)->object.link;
  ++it;
  EXPECT_EQ(c->word[2], it->getNodePhysicalAddress(&s));
  it->setNextNodePhysicalAddress(0x1234, &s);
  EXPECT_EQ(0x1234u, recordAt<tSGLVORNLong>(it)->object.link->word[3]);
  it->setNextNodePhysicalAddress(longList.sentinelNode()->nodePhysical, &s);
  expectChain(longList);
  // Every word is left alone once the status holds an error.
  r = kPalErrMemoryFull;
  it->setSize(1, &r);
  EXPECT_EQ(0u, it->getSize(&r));
  EXPECT_EQ(16u, it->getSize(&s));
}

// The pool grows by blocks of records and of links; a growth that runs out
// of memory half-way withdraws its records and frees its block, and the
// list keeps working with what it had.
TEST_F(Package, PoolGrowsByBlocksAndSurvivesAFailedGrowth) {
  using Pool = tSGLVORNShort::Pool;
  int32_t s = 0;
  tSGLVORNShort list(&s);
  ASSERT_EQ(0, s);
  Pool &pool = list.pool();
  EXPECT_EQ(1u, pool.nodeBlocks.size());
  EXPECT_EQ(1u, pool.linkBlocks.size());
  char data[16];
  tSGLIterator end = list.end();
  // Fill until both free stacks are empty: the next record needs a node
  // block whose carving runs out of links.
  while (pool.freeRecords.size() || pool.freeLinks.size() >= Pool::kRecordsPerBlock) {
    list.insertNodeBefore(end, data, 0x1000, 16, &s);
    ASSERT_EQ(0, s);
  }
  uint32_t elements = list.size(), nodeBlocks = pool.nodeBlocks.size(), freeLinks = pool.freeLinks.size();
  ASSERT_GT(nodeBlocks, 1u);
  ASSERT_GT(freeLinks, 0u);
  size_t frames = kpi::hostFramesInUse();

  int requests = 0;
  kpi::hostSetAllocHook([&](size_t) { return ++requests > 1; });  // the node block only
  int32_t r = 0;
  list.insertNodeBefore(end, data, 0x1000, 16, &r);
  kpi::hostSetAllocHook(nullptr);
  EXPECT_EQ(kPalErrMemoryFull, r);
  EXPECT_GE(requests, 2);
  EXPECT_EQ(elements, list.size());
  EXPECT_EQ(nodeBlocks, pool.nodeBlocks.size());
  EXPECT_EQ(1u, pool.linkBlocks.size());
  EXPECT_EQ(freeLinks, pool.freeLinks.size());
  EXPECT_EQ(0u, pool.freeRecords.size());
  EXPECT_EQ(frames, kpi::hostFramesInUse());
  expectChain(list);

  list.insertNodeBefore(end, data, 0x1000, 16, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(nodeBlocks + 1, pool.nodeBlocks.size());
  EXPECT_EQ(2u, pool.linkBlocks.size());
  expectChain(list);
}

// A locked block's pieces in both list kinds, against a page-by-page walk
// of its physical addresses.
template <class List>
void expectFill(List &list, tPIMMblock *b) {
  uint32_t pieces = 0;
  uint64_t expectedNext = ~0ull;
  for (uint64_t off = 0; off < b->size;) {
    uint64_t pa = 0;
    ASSERT_EQ(0, pimmk::getPhysicalAddress(b->pageLockedAddress + off, kAddrKernel, &pa));
    if (pa != expectedNext) ++pieces;
    uint64_t chunk = std::min<uint64_t>(4096 - (pa & 4095), b->size - off);
    expectedNext = pa + chunk;
    off += chunk;
  }
  EXPECT_EQ(pieces, list.size());
  uint64_t logical = b->pageLockedAddress, total = 0;
  int32_t s = 0;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) {
    EXPECT_EQ(logical, reinterpret_cast<uint64_t>(it->getMemoryLogicalAddress(&s)));
    uint64_t pa = 0;
    pimmk::getPhysicalAddress(logical, kAddrKernel, &pa);
    EXPECT_EQ(pa, it->getMemoryPhysicalAddress(&s));
    logical += it->getSize(&s);
    total += it->getSize(&s);
  }
  EXPECT_EQ(b->size, total);
  expectChain(list);
}

class Fill : public PalKernel {
 protected:
  void TearDown() override {
    kpi::hostSetPhysicalKnobs({});
    PalKernel::TearDown();
  }
  // A 1 MiB block of a plain heap, locked by itself.
  struct Locked {
    tPIMMheap *heap = nullptr;
    tPIMMblock *block = nullptr;
    Locked() {
      int32_t s = 0;
      heap = ___tMemHeapFactory::createLocalHeap(2u << 20, 0, &s, 0);
      block = heap ? heap->_allocate(1u << 20, 0, 4096) : nullptr;
      if (block) {
        EXPECT_EQ(0, block->_lockBlock());
      }
    }
    ~Locked() {
      int32_t s = 0;
      if (block) heap->_release(block);
      ___tMemHeapFactory::destroy(heap, &s);
    }
  };
};

TEST_F(Fill, ShuffledPagesSplitIntoChainedNodesOfBothKinds) {
  int32_t s = 0;
  tSGLVORNShort shortList(&s);
  tSGLVORNLong longList(&s);
  ASSERT_EQ(0, s);
  kpi::hostSetPhysicalKnobs({true, false});
  Locked locked;
  ASSERT_NE(nullptr, locked.block);
  ASSERT_EQ(0, pimmk::getScatterGatherList(locked.block, shortList));
  ASSERT_EQ(0, pimmk::getScatterGatherList(locked.block, longList));
  EXPECT_EQ(256u, shortList.size());  // shuffled: no two pages adjacent
  expectFill(shortList, locked.block);
  expectFill(longList, locked.block);
  // Both pools grew past their first blocks on the way.
  EXPECT_GT(shortList.pool().nodeBlocks.size(), 1u);
  EXPECT_GT(longList.pool().linkBlocks.size(), 1u);
  // A refill after clear reuses the nodes.
  uint32_t blocks = shortList.pool().nodeBlocks.size();
  shortList.clear(&s);
  ASSERT_EQ(0, pimmk::getScatterGatherList(locked.block, shortList));
  EXPECT_EQ(blocks, shortList.pool().nodeBlocks.size());
  expectFill(shortList, locked.block);
}

TEST_F(Fill, MemoryAbove4GiBLeavesEmptyLists) {
  int32_t s = 0;
  tSGLVORNShort shortList(&s);
  tSGLVORNLong longList(&s);
  char data[16];
  tSGLIterator end = longList.end();
  longList.insertNodeBefore(end, data, 0x1000, 16, &s);  // cleared by the failed fill
  ASSERT_EQ(0, s);
  kpi::hostSetPhysicalKnobs({false, true});
  Locked locked;
  ASSERT_NE(nullptr, locked.block);
  EXPECT_EQ(kPalErrHighPhysical, pimmk::getScatterGatherList(locked.block, shortList));
  EXPECT_EQ(kPalErrHighPhysical, pimmk::getScatterGatherList(locked.block, longList));
  EXPECT_TRUE(shortList.isEmpty());
  EXPECT_TRUE(longList.isEmpty());
  expectChain(longList);
  // Links must lie below 4 GiB: a pool that would grow there cannot.
  int32_t r = 0;
  tSGLVORNShort late(&r);
  EXPECT_EQ(kPalErrMemoryFull, r);
}

}  // namespace
