// The process's memory manager, block references and the public heap
// factory, in this process (the layer started when it loaded).
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "palMemUser.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palMemRef.h"

namespace {

// Page locks need the kernel host; the first one starts it.
struct Environment : ::testing::Environment {
  void SetUp() override { kernelhost::installPalkern(PALKERN_MODULE); }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Headers handed out from this process's stacks.
uint32_t headersInUse() {
  uint32_t n = 0;
  for (unsigned e = 0; e < kPimmStackSlots; ++e)
    if (tPIMMstackHead *s = tPIMMblockHeaderStackBase::stack(e)) n += s->capacity - s->freeCount;
  return n;
}

TEST(MemManager, TheProcessManagerHasItsDefaultHeapsThePageLockedOneOnItsFirstRequest) {
  tPIMMmemoryManager *m = gTheMemoryManager;
  ASSERT_NE(nullptr, m);
  // Start-up does not reach for the kernel.
  EXPECT_EQ(nullptr, m->pageLockedHeap);
  EXPECT_FALSE(kernelhost::HostProcess::running());
  int32_t status = 0;
  tMemBlockReferenceBase locked;
  locked.allocate(100, &status, kPimmPageLocked);
  ASSERT_EQ(0, status);
  EXPECT_NE(nullptr, locked.getPageLockedPointer(&status));
  locked.free(&status);
  EXPECT_EQ(0, status);
  struct {
    iMemHeap *heap;
    uint32_t kind, size;
    bool locked;
  } expected[] = {{m->internalHeap, 1, 100000, false},
                  {m->publicHeap, 1, 100000, false},
                  {m->fixedSizeHeap, 4, 100000, false},
                  {m->pageLockedHeap, 1, 10000, true}};
  for (auto &e : expected) {
    ASSERT_NE(nullptr, e.heap);
    EXPECT_EQ(e.kind, e.heap->kind);
    EXPECT_EQ(e.size, e.heap->size);
    EXPECT_EQ(e.locked, e.heap->pageLockedBase != nullptr);
    EXPECT_EQ(m, e.heap->memoryManager);
    EXPECT_EQ(1u, e.heap->growable);
  }
  EXPECT_EQ(64u, static_cast<tPIMMfixedSizeHeap *>(m->fixedSizeHeap)->blockSize);
  EXPECT_EQ(kPimmPageLocked, m->pageLockedHeap->flags);
}

TEST(MemManager, TheFactoryListsItsHeapsAndRefusesOtherTypes) {
  int32_t status = 0;
  for (uint32_t type : {2u, 7u, 0u}) {
    tMemHeapParameters p{type, 0, 1000, 1000, 1};
    status = 0;
    EXPECT_EQ(nullptr, tMemHeapFactory::create(p, &status)) << type;
    EXPECT_EQ(kPalErrOutOfRange, status) << type;
  }
  status = 0;
  EXPECT_EQ(nullptr, tMemHeap_createDevice(1000, 0, 0, nullptr, &status));
  EXPECT_EQ(kPalErrNotSupported, status);

  uint32_t before = headersInUse();
  status = 0;
  iMemHeap *local = tMemHeap_createLocal(5000, 0, &status);
  iMemHeap *fixed = tMemHeap_createFixedSize(5000, 32, 0, &status);
  ASSERT_NE(nullptr, local);
  ASSERT_NE(nullptr, fixed);
  EXPECT_EQ(0, status);
  EXPECT_EQ(32u, static_cast<tPIMMfixedSizeHeap *>(fixed)->blockSize);
  tMemBlockReferenceBase r;
  r.allocate(100, local, &status);
  EXPECT_EQ(local, r._getBlock()->heap());
  r.free(&status);
  tMemHeap_destroy(local, &status);
  tMemHeap_destroy(fixed, &status);
  EXPECT_EQ(0, status);

  // One the factory did not list: reported, and destroyed all the same.
  tPIMMheap *unlisted = ___tMemHeapFactory::createLocalHeap(5000, 0, &status, 1, gTheMemoryManager);
  ASSERT_NE(nullptr, unlisted);
  tMemHeap_destroy(unlisted, &status);
  EXPECT_EQ(kPalErrNotPossible, status);
  EXPECT_EQ(before, headersInUse());
}

TEST(MemManager, ABlockOfItsOwnHeapIsListedWhileItLives) {
  tMemBlockReferenceBase r;
  int32_t status = 0;
  r.allocate(100000, &status, kPimmZeroFill, 4096);
  ASSERT_EQ(0, status);
  tPIMMheap *heap = r._getBlock()->heap();
  EXPECT_EQ(2u, heap->kind);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(r.getPointer(nullptr)) % 4096);
  ASSERT_NE(nullptr, gTheMemoryManager->singleBlockHeapList.first);
  EXPECT_EQ(heap, gTheMemoryManager->singleBlockHeapList.first->heap);
  r.free(&status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, r.handle);
  EXPECT_EQ(nullptr, gTheMemoryManager->singleBlockHeapList.first);
}

TEST(MemManager, ReferencesNameTheirBlocks) {
  int32_t status = 0;
  tMemBlockReferenceBase r;
  r.allocate(10, &status);
  EXPECT_EQ(10u, r.getBlockSize(&status));
  auto *p = static_cast<uint8_t *>(r.getPointer(&status));
  tMemBlockReferenceBase again;
  again.assignPointer(p, &status);
  EXPECT_EQ(r, again);

  // Overlapping copies move; a length of 0 touches nothing.
  for (int i = 0; i < 10; ++i) p[i] = uint8_t(i);
  tMemBlockReferenceBase::copy(r, r, 8, 2, 0, &status);
  EXPECT_EQ(0, memcmp(p + 2, "\0\1\2\3\4\5\6\7", 8));
  tMemBlockReferenceBase::copy(nullptr, nullptr, 0, 0, 0, &status);
  uint8_t out[4] = {};
  EXPECT_EQ(0, pimmCopyMemory(r, out, 4, 2, 0));
  EXPECT_EQ(0, memcmp(out, "\0\1\2\3", 4));
  EXPECT_EQ(0, status);

  void *mapped = r.mapMemoryToUserMode(16, 0, &status);
  EXPECT_EQ(nullptr, mapped);
  EXPECT_EQ(kPalErrNotSupported, status);
  status = 0;
  void *address = p;
  r.unmapMemoryFromUserMode(address, &status);
  EXPECT_EQ(nullptr, address);
  EXPECT_EQ(kPalErrNotSupported, status);

  // free runs whatever the status holds; an empty reference frees nothing.
  r.free(&status);
  EXPECT_EQ(0u, r.handle);
  r.free(&status);
}

TEST(MemManager, ForeignMemoryIsWrappedAndListedUntilUnassigned) {
  uint8_t memory[256];
  int32_t status = 0;
  uint32_t listed = gTheMemoryManager->userBlockList.count;
  tMemBlockReferenceBase r;
  r.assignExternalPointerNonShared(sizeof memory, memory, &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(memory, r.getPointer(&status));
  EXPECT_EQ(sizeof memory, r.getBlockSize(&status));
  EXPECT_EQ(uint32_t(kPimmBlockUser), r._getBlock()->type());
  EXPECT_EQ(listed + 1, gTheMemoryManager->userBlockList.count);
  r.unassignExternalPointer(&status);
  EXPECT_EQ(0u, r.handle);
  EXPECT_EQ(listed, gTheMemoryManager->userBlockList.count);
  EXPECT_EQ(0, status);
}

TEST(MemManager, LockedBlocksKeepTheirHeapWhole) {
  int32_t status = 0;
  tMemBlockReferenceBase a, b, c;
  a.allocate(200, &status);
  b.allocate(200, &status);
  c.allocate(200, &status);
  b.lockBlock(&status);
  ASSERT_EQ(0, status);
  EXPECT_NE(nullptr, b.getPageLockedPointer(&status));
  // Released while locked: the lock goes, the neighbours merge.
  b.free(&status);
  a.free(&status);
  c.free(&status);
  EXPECT_EQ(0, status);
  tMemBlockReferenceBase d;
  d.allocate(600, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, d._getBlock()->pageLockedAddress);
  d.free(&status);
}

TEST(MemManager, TheEveryProcessCleanUpDestroysWhatCallersLeft) {
  // The page-locked heap's block is not counted: the new manager makes that
  // heap on its first page-locked request.
  uint32_t before = headersInUse() - (gTheMemoryManager->pageLockedHeap ? 1 : 0);
  int32_t status = 0;
  iMemHeap *forgotten = tMemHeap_createFixedSize(20000, 64, 0, &status);
  ASSERT_NE(nullptr, forgotten);
  tMemBlockReferenceBase block, single, user;
  block.allocate(60, forgotten, &status);
  single.allocate(70000, &status);
  uint8_t memory[64];
  user.assignExternalPointerNonShared(sizeof memory, memory, &status);
  ASSERT_EQ(0, status);
  EXPECT_GT(headersInUse(), before);

  EXPECT_EQ(0, pimmUnloadAnotherProcess(nullptr));
  EXPECT_EQ(nullptr, gTheMemoryManager);
  EXPECT_EQ(kPalErrNotPossible, pimmUnloadAnotherProcess(nullptr));
  ASSERT_EQ(0, pimmLoadAnotherProcess(nullptr));
  ASSERT_NE(nullptr, gTheMemoryManager);
  // Everything went back but the headers of the two heap blocks, which
  // stay with the references that still name them.
  EXPECT_EQ(before + 2, headersInUse());
  tMemBlockReferenceBase r;
  r.allocate(64, &status);
  EXPECT_EQ(0, status);
  r.free(&status);
}

// A default heap that cannot be made fails the manager's start (logged),
// leaves no manager behind, and the next start succeeds; the page size is
// recorded on the way. The user library maps no kernel memory and keeps no
// lock records of its own.
TEST(MemManager, AFailedStartLeavesNoManagerAndTheNextSucceeds) {
  ASSERT_EQ(0, pimmUnloadAnotherProcess(nullptr));
  pimm::testRefuseHeapMemory = true;
  EXPECT_EQ(kPalErrMemoryFull, pimmLoadAnotherProcess(nullptr));
  pimm::testRefuseHeapMemory = false;
  EXPECT_EQ(nullptr, gTheMemoryManager);
  ASSERT_EQ(0, pimmLoadAnotherProcess(nullptr));
  ASSERT_NE(nullptr, gTheMemoryManager);
  EXPECT_EQ(uint32_t(sysconf(_SC_PAGESIZE)), tPIMMmemoryManager::_sPageSize);
  int32_t status = 0;
  tMemBlockReferenceBase r;
  r.allocate(64, &status);
  EXPECT_EQ(0, status);
  r.free(&status);

  uint64_t address = 0x1000;
  EXPECT_EQ(kPalErrNotSupported, tPIMMmemoryManager::memoryMap(0x1000, 16, &address));
  EXPECT_EQ(0u, address);
  address = 0x1000;
  EXPECT_EQ(kPalErrNotSupported, tPIMMmemoryManager::memoryUnmap(address));
  EXPECT_EQ(0u, address);
  address = 1;
  EXPECT_EQ(0, tPIMMmemoryManager::_checkPageLockTrackingListWithPagedPointer(0x1000, 16, kPimmOriginProcess,
                                                                              kAddrProcess, &address));
  EXPECT_EQ(0u, address);
}

// A default heap that cannot be made after the internal heap and the
// shared-heap registry in it: the undo gives the registry back before the
// heap that holds it (no header of it is left behind), and the next start
// succeeds with a registry of its own.
TEST(MemManager, AStartFailingAfterTheRegistryUndoesItBeforeItsHeap) {
  const struct {
    const char *heap;
    uint32_t granted;  // heap memory requests that succeed first
  } cases[] = {{"public", 1}, {"fixed-size", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.heap);
    // The page-locked heap's block is not counted: the new manager makes that
    // heap on its first page-locked request.
    uint32_t before = headersInUse() - (gTheMemoryManager->pageLockedHeap ? 1 : 0);
    ASSERT_EQ(0, pimmUnloadAnotherProcess(nullptr));
    pimm::testGrantHeapMemory = c.granted;
    pimm::testRefuseHeapMemory = true;
    EXPECT_EQ(kPalErrMemoryFull, pimmLoadAnotherProcess(nullptr));
    pimm::testRefuseHeapMemory = false;
    EXPECT_EQ(0u, pimm::testGrantHeapMemory);  // the internal heap was made, and the registry with it
    pimm::testGrantHeapMemory = 0;
    EXPECT_EQ(nullptr, gTheMemoryManager);
    ASSERT_EQ(0, pimmLoadAnotherProcess(nullptr));
    ASSERT_NE(nullptr, gTheMemoryManager);
    EXPECT_NE(nullptr, gTheMemoryManager->sharedHeapRegistry);
    EXPECT_EQ(before, headersInUse());
    int32_t status = 0;
    tMemBlockReferenceBase r;
    r.allocate(64, &status);
    EXPECT_EQ(0, status);
    r.free(&status);
  }
}

// The POSIX bus manager maps no device memory into a process: -50150, the
// address left alone.
TEST(MemManager, ThePosixBusManagerMapsNoDeviceMemory) {
  std::unique_ptr<tBusManager> m(_busNewBusManager());
  ASSERT_NE(nullptr, m);
  for (uint32_t perProcess : {0u, 1u}) {
    unsigned long virt = 7;
    const unsigned long phys = 0x10000, size = 0x1000;
    EXPECT_EQ(kPalErrNotPossible, m->mapDeviceMemory(virt, phys, size, perProcess, 0));
    EXPECT_EQ(7ul, virt);
  }
}

}  // namespace
