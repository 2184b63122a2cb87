// Kernel page locks, physical addresses and scatter-gather lists.
#include "qv/pal/kernel/pimmK.h"

#include <gtest/gtest.h>
#include <qv/platform/kernel/kpi/IOMemoryDescriptor.h>
#include <qv/platform/kernel/kpi/host.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A generic list that records what the fill appends at end().
struct Segments : iSGL {
  // Each appended segment keeps its logical address, only the low 32 bits of its physical address,
  // and its length.
  struct Node {
    uint64_t logical;
    uint32_t physical, length;
  };
  std::vector<Node> nodes;
  // Both ends are empty iterators, so every insert the fill makes lands at end() and is recorded
  // in order.
  tSGLIterator begin() override { return {}; }
  tSGLIterator end() override { return {}; }
  bool isEmpty() const override { return nodes.empty(); }
  void clear(int32_t *) override { nodes.clear(); }
  // The fill is expected only to append, so an insert anywhere but end() fails the test.
  void insertNodeBefore(tSGLIterator &at, void *l, uint64_t p, uint32_t n, int32_t *) override {
    EXPECT_TRUE(at.atEnd());
    nodes.push_back({reinterpret_cast<uint64_t>(l), uint32_t(p), n});
  }
  // Any other list operation is unexpected from a fill and fails the test.
  void insertNodeBefore(tSGLIterator &, uint64_t, void *, uint64_t, uint32_t, int32_t *) override { ADD_FAILURE(); }
  void insertNodeBefore(tSGLIterator &, uint64_t, int32_t *) override { ADD_FAILURE(); }
  void removeNode(tSGLIterator &, int32_t *) override { ADD_FAILURE(); }
  void splitNode(tSGLIterator &, uint32_t, int32_t *) override { ADD_FAILURE(); }
  void insertListBefore(tSGLIterator &, iSGL *, int32_t *) override { ADD_FAILURE(); }
  void removeList(tSGLIterator &, tSGLIterator &, int32_t *) override { ADD_FAILURE(); }
  void copyAndAdjust(const tMemBlockReferenceBase &, int32_t *) override { ADD_FAILURE(); }
  tSGLIterator findNode(uint64_t, uint32_t &, int32_t *) override { return {}; }
};

// Destroys the heap through the factory; the destroy status is discarded.
struct HeapDeleter {
  void operator()(tPIMMheap *h) const {
    int32_t s = 0;
    ___tMemHeapFactory::destroy(h, &s);
  }
};

class PageLocks : public ::testing::Test {
 protected:
  // Every test must unlock what it locked: TearDown restores default physical knobs and checks
  // that no page lock is left before tracking ends.
  void SetUp() override { ASSERT_EQ(0, pimmk::startPageLocks()); }
  void TearDown() override {
    kpi::hostSetPhysicalKnobs({});
    EXPECT_EQ(0u, pimmk::pageLockCount());
    pimmk::endPageLocks();
  }
};

TEST_F(PageLocks, DoubleLockSharesOneKernelAddressUntilTheSecondUnlock) {
  std::vector<char> buf(10000);
  uint64_t a = 0, b = 0, address = reinterpret_cast<uint64_t>(buf.data());
  // Locking the same range twice shares one tracked lock (count 1) and one kernel address.
  ASSERT_EQ(0, pimmk::pageLockPointer(address, 10000, kPimmOriginProcess, kAddrProcess, &a));
  ASSERT_EQ(0, pimmk::pageLockPointer(address, 10000, kPimmOriginProcess, kAddrProcess, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(1u, pimmk::pageLockCount());
  uint64_t pa = 0;
  // Byte 5000 of the range maps to a physical address that the host converts back to buf.data() +
  // 5000.
  EXPECT_EQ(0, pimmk::getPhysicalAddress(address + 5000, kAddrProcess, &pa));
  EXPECT_EQ(buf.data() + 5000, kpi::hostPhysicalToHost(pa));
  // The first unlock only drops a reference, so a keeps its value; the second unlock zeroes it,
  // and a third fails as not locked.
  EXPECT_EQ(0, pimmk::pageUnlockPointer(a, 10000));
  EXPECT_EQ(b, a);  // still locked, address kept
  EXPECT_EQ(0, pimmk::pageUnlockPointer(a, 10000));
  EXPECT_EQ(0u, a);
  EXPECT_EQ(kPalErrNotLocked, pimmk::pageUnlockPointer(b, 10000));
  // Once the last reference is gone, the range no longer answers physical addresses.
  EXPECT_EQ(kPalErrNullOrUnregistered, pimmk::getPhysicalAddress(address, kAddrProcess, &pa));
  // Memory that is not mapped cannot be locked.
  uint64_t k = 0;
  // Address 4096 is not mapped in the test process, so nothing is locked and k stays unset.
  EXPECT_EQ(kPalErrNotLocked, pimmk::pageLockPointer(4096, 4096, kPimmOriginProcess, kAddrProcess, &k));
}

TEST_F(PageLocks, HeapMemoryAndListsFollowTheFlagsAndKnobs) {
  // Each case is a heap's flags and physical knobs, with the expected fill result. Contiguous
  // heaps give one segment. Where the first knob shuffles pages, a 1 MiB block is split into
  // 1048576 / 4096 = 256 segments. Where the second knob leaves only high frames, the fill fails
  // with kPalErrHighPhysical and the list stays empty.
  struct Case {
    uint32_t flags;
    kpi::PhysicalKnobs knobs;
    bool blockLock;      // a plain heap whose block locks itself
    int32_t status;      // of the list
    size_t segments;     // 0: not checked
  } cases[] = {
      {kPimmContiguous, {}, false, 0, 1},
      {kPimmContiguous, {true, false}, false, 0, 1},
      {kPimmBelow4G, {true, false}, false, 0, 256},
      {kPimmPageLocked, {true, false}, false, 0, 256},
      {kPimmPageLocked, {false, true}, false, kPalErrHighPhysical, 0},
      {0, {true, false}, true, 0, 256},
      {0, {false, true}, true, kPalErrHighPhysical, 0},
  };
  for (const Case &c : cases) {
    kpi::hostSetPhysicalKnobs(c.knobs);
    int32_t status = 0;
    // A 2 MiB heap holds the 1 MiB block.
    std::unique_ptr<tPIMMheap, HeapDeleter> h(
        ___tMemHeapFactory::createLocalHeap(2u << 20, c.flags, &status, 0));
    ASSERT_TRUE(h) << status;
    tPIMMblock *b = h->_allocate(1u << 20, 0, 4096);
    ASSERT_NE(nullptr, b);
    // A plain heap's block starts unlocked. It is locked twice here, so the single unlock further
    // down still leaves it locked.
    if (c.blockLock) {
      ASSERT_EQ(nullptr, reinterpret_cast<void *>(b->pageLockedAddress));
      ASSERT_EQ(0, b->_lockBlock());
      ASSERT_EQ(0, b->_lockBlock());
    } else {
      // For heaps created with locking flags, locking the block succeeds without extra work.
      EXPECT_EQ(0, b->_lockBlock());  // the heap is locked already
    }
    Segments list;
    EXPECT_EQ(c.status, pimmk::getScatterGatherList(b, list)) << c.flags;
    if (c.segments) {
      EXPECT_EQ(c.segments, list.nodes.size()) << c.flags;
    } else {
      EXPECT_TRUE(list.nodes.empty());
    }
    uint64_t total = 0;
    for (auto &n : list.nodes) total += n.length;
    // On success the segment lengths must add up to exactly the block's 1 MiB.
    if (!c.status) {
      EXPECT_EQ(1u << 20, total);
    }
    if (c.blockLock) {
      EXPECT_EQ(0, b->_unlockBlock());
      // One of the two locks is still held, so the block keeps its locked address until _release.
      EXPECT_NE(0u, b->pageLockedAddress);
    }
    h->_release(b);  // unlocks what the block locked itself
  }
}

// Locked memory (0x04, 0x08, 0x20) whose page lock cannot be made is given
// back and the request fails; nothing is handed out unlocked.
TEST_F(PageLocks, LockedMemoryWhoseLockFailsIsGivenBack) {
  // 64 KiB, the size both the direct request and the heap request ask for.
  constexpr uint32_t kSize = 64u << 10;
  for (uint32_t flags : {kPimmPageLocked, kPimmContiguous, kPimmBelow4G}) {
    for (bool throughHeap : {false, true}) {
      // The frame count is taken before the request; if it is equal afterwards, the buffer was
      // given back.
      const size_t frames = kpi::hostFramesInUse();
      bool buffered = false;
      // Refuses the glue's lock record once the buffer itself was had.
      kpi::hostSetAllocHook([&](size_t n) {
        if (n >= kSize) buffered = true;
        return buffered && n == sizeof(tMemoryDescriptorLock);
      });
      int32_t status = 0;
      if (throughHeap) {
        tPIMMheap *h = ___tMemHeapFactory::createLocalHeap(kSize, flags, &status, 0);
        EXPECT_EQ(nullptr, h) << flags;
      } else {
        // Both outputs start non-null, so the checks below prove that the failed call writes null
        // into them.
        void *raw = &status, *locked = &status;
        status = pimm::getMemoryFromOS(kSize, flags, &raw, &locked);
        EXPECT_EQ(nullptr, raw) << flags;
        EXPECT_EQ(nullptr, locked) << flags;
      }
      kpi::hostSetAllocHook(nullptr);
      // buffered confirms that the buffer was actually obtained before the failure, so the
      // rollback path was exercised.
      EXPECT_TRUE(buffered) << flags;
      EXPECT_EQ(kPalErrMemoryFull, status) << flags << " heap " << throughHeap;
      EXPECT_EQ(0u, pimmk::pageLockCount());
      EXPECT_EQ(frames, kpi::hostFramesInUse()) << flags;
    }
  }
  // Unrefused, the same request is served and answers physical addresses.
  void *raw = nullptr, *locked = nullptr;
  ASSERT_EQ(0, pimm::getMemoryFromOS(kSize, kPimmPageLocked, &raw, &locked));
  uint64_t pa = 0;
  // The kernel-side pointer, 100 bytes in, must resolve to a nonzero physical address.
  EXPECT_EQ(0, pimmk::getPhysicalAddress(reinterpret_cast<uint64_t>(locked) + 100, kAddrKernel, &pa));
  EXPECT_NE(0u, pa);
  pimm::returnMemoryToOS(kSize, kPimmPageLocked, raw, locked);
}

// The manager's members: a reusable lock is found for the same range and
// origin only; physical addresses hold up to a range's end, and a range
// that starts where another ends answers for its own first byte.
TEST_F(PageLocks, ManagerMembersFindLocksAndAnswerUpToTheRangeEnd) {
  // Static helpers: 16-byte minimum alignment for page-locked memory, and the fixture's own
  // address counts as kernel origin.
  EXPECT_EQ(16u, tPIMMmemoryManager::getMinimumAlignment(kPimmPageLocked));
  EXPECT_EQ(kPimmOriginKernel, tPIMMmemoryManager::_getAddressLocation(this));
  EXPECT_EQ(1, tPIMMmemoryManager::checkPointerAccess(0, nullptr, 0, kAddrKernel));
  // _setPageSize caches the platform page size in _sPageSize.
  tPIMMmemoryManager::_setPageSize();
  EXPECT_EQ(kpiPageSize(), tPIMMmemoryManager::_sPageSize);

  // Three pages, of which only the first two are locked, each on its own and the second first; the
  // third stays unlocked.
  std::vector<char> buf(3 * 4096);
  const uint64_t a = reinterpret_cast<uint64_t>(buf.data());
  uint64_t second = 0, first = 0, found = 1;
  ASSERT_EQ(0, tPIMMmemoryManager::pageLockPointer(a + 4096, 4096, kPimmOriginProcess, kAddrProcess, &second));
  ASSERT_EQ(0, tPIMMmemoryManager::pageLockPointer(a, 4096, kPimmOriginProcess, kAddrProcess, &first));
  // A lookup finds a reusable lock only for the same start, length and origin. Length 100 or
  // shared origin gives found = 0, still with status 0.
  EXPECT_EQ(0, tPIMMmemoryManager::_checkPageLockTrackingListWithPagedPointer(a, 4096, kPimmOriginProcess, kAddrProcess,
                                                                              &found));
  EXPECT_EQ(first, found);
  EXPECT_EQ(0, tPIMMmemoryManager::_checkPageLockTrackingListWithPagedPointer(a, 100, kPimmOriginProcess, kAddrProcess,
                                                                              &found));
  EXPECT_EQ(0u, found);
  EXPECT_EQ(0, tPIMMmemoryManager::_checkPageLockTrackingListWithPagedPointer(a, 4096, kPimmOriginShared, kAddrProcess,
                                                                              &found));
  EXPECT_EQ(0u, found);

  uint64_t pa = 0;
  // a + 4095 is the last byte of the first range and a + 4096 the first byte of the second; each
  // is answered by its own range.
  EXPECT_EQ(0, tPIMMmemoryManager::getPhysicalAddress(a + 4095, kAddrProcess, &pa));
  EXPECT_EQ(buf.data() + 4095, kpi::hostPhysicalToHost(pa));
  EXPECT_EQ(0, tPIMMmemoryManager::getPhysicalAddress(a + 4096, kAddrProcess, &pa));
  EXPECT_EQ(buf.data() + 4096, kpi::hostPhysicalToHost(pa));
  EXPECT_EQ(0, tPIMMmemoryManager::getPhysicalAddress(second + 4095, kAddrKernel, &pa));
  // The third page was never locked, so the lookup fails and pa is reset to 0.
  EXPECT_EQ(kPalErrNullOrUnregistered, tPIMMmemoryManager::getPhysicalAddress(a + 8192, kAddrProcess, &pa));
  EXPECT_EQ(0u, pa);
  EXPECT_EQ(0, tPIMMmemoryManager::pageUnlockPointer(first, 4096));
  EXPECT_EQ(0, tPIMMmemoryManager::pageUnlockPointer(second, 4096));
  // Each unlock zeroes its own variable, so the OR of both is 0.
  EXPECT_EQ(0u, first | second);
}

// The descriptor glue's kernel buffers: contiguous ones are one segment,
// masked ones lie below 4 GB (none when only high frames are left); a
// failed status before the call, or no memory, makes none.
TEST_F(PageLocks, GlueBuffersFollowTheirOptions) {
  // 16 pages, 65536 bytes.
  constexpr uint32_t kSize = 16 * 4096;
  struct Case {
    // Flag 3 asks for both contiguous and below 4 GB. The last case requests below-4 GB memory
    // while only high frames are left, so no buffer can be made.
    uint32_t flags;  // 1 contiguous, 2 below 4 GB
    kpi::PhysicalKnobs knobs;
    bool oneSegment, below4G, made;
  } cases[] = {
      {1, {true, false}, true, false, true},
      {2, {true, false}, false, true, true},
      {3, {true, false}, true, true, true},
      {2, {false, true}, false, true, false},
  };
  for (const Case &c : cases) {
    kpi::hostSetPhysicalKnobs(c.knobs);
    const size_t frames = kpi::hostFramesInUse();
    IOMemoryDescriptor *md = nullptr;
    int32_t status = 0;
    char *bytes = static_cast<char *>(allocateBufferMemoryDescriptor(kSize, 4096, c.flags, &md, &status));
    if (!c.made) {
      EXPECT_EQ(nullptr, bytes);
      EXPECT_EQ(nullptr, md);
      EXPECT_EQ(kPalErrMemoryFull, status);
      EXPECT_EQ(frames, kpi::hostFramesInUse());
      continue;
    }
    ASSERT_NE(nullptr, bytes) << c.flags;
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(0, status);
    char *kernel = nullptr;
    tMemoryDescriptorLock *lock = nullptr;
    // The kernel pointer the lock gives back is the buffer's own address.
    ASSERT_EQ(0, lockMemoryDescriptor(bytes, kSize, 1, md, &kernel, &lock));
    EXPECT_EQ(bytes, kernel);
    // The lock belongs to the kernel task, so it reports 1 only when the test runs as kernel_task.
    EXPECT_EQ(current_task() == kernel_task ? 1 : 0, isLockedInCurrentTask(lock));  // a kernel-task lock
    uint32_t length = 0;
    uint64_t pa = getLockedPhysicalSegment(lock, 0, &length, &status);
    EXPECT_EQ(bytes, kpi::hostPhysicalToHost(pa));
    if (c.oneSegment) {
      // A contiguous buffer's first segment covers all 65536 bytes.
      EXPECT_EQ(kSize, length) << c.flags;
    }
    if (c.below4G) {
      // Every page must lie below 0x100000000, the 4 GB line.
      for (uint32_t at = 0; at < kSize; at += 4096)
        EXPECT_LT(getLockedPhysicalSegment(lock, at, nullptr, &status), 0x100000000ull) << c.flags;
    }
    EXPECT_EQ(0, unlockMemoryDescriptor(kernel, kSize, lock, nullptr));
    releaseMemoryDescriptor(md);
    // Unlocking and releasing return every frame the buffer took.
    EXPECT_EQ(frames, kpi::hostFramesInUse()) << c.flags;
  }
  IOMemoryDescriptor *md = nullptr;
  // A status that already holds an error makes the call return null and leave the status as it
  // was.
  int32_t status = kPalErrNotLocked;
  EXPECT_EQ(nullptr, allocateBufferMemoryDescriptor(kSize, 16, 0, &md, &status));
  EXPECT_EQ(kPalErrNotLocked, status);
  status = 0;
  // Refusing every allocation turns into kPalErrMemoryFull, and no descriptor is handed out.
  kpi::hostSetAllocHook([](size_t) { return true; });
  EXPECT_EQ(nullptr, allocateBufferMemoryDescriptor(kSize, 16, 0, &md, &status));
  kpi::hostSetAllocHook(nullptr);
  EXPECT_EQ(kPalErrMemoryFull, status);
  EXPECT_EQ(nullptr, md);
}

// ------------------------------------------------------ user mappings

// The process side of mappings: any address for a map; an unmap waits while
// the test holds it.
struct ProcessSide {
  // holdUnmaps makes unmaps block; unmapWaiting reports that one is blocked; next is where the
  // following map will be placed.
  std::mutex mutex;
  std::condition_variable cv;
  bool holdUnmaps = false, unmapWaiting = false;
  uint64_t next = 0x7E0000000000ull;
} gProcess;

// Places each map at next and advances it by the length rounded up to 4096: 4096 advances it 4096,
// and 5000 advances it 8192.
IOReturn mapAnywhere(task_t, int, uint64_t, uint64_t length, bool, uint64_t *address) {
  std::lock_guard<std::mutex> g(gProcess.mutex);
  *address = gProcess.next;
  gProcess.next += (length + 4095) & ~uint64_t(4095);
  return kIOReturnSuccess;
}

// While unmaps are held, this marks itself as waiting, wakes the test and blocks until it is let
// go.
void unmapWhenLetGo(task_t, uint64_t, uint64_t) {
  std::unique_lock<std::mutex> l(gProcess.mutex);
  gProcess.unmapWaiting = gProcess.holdUnmaps;
  gProcess.cv.notify_all();
  gProcess.cv.wait(l, [] { return !gProcess.holdUnmaps; });
  gProcess.unmapWaiting = false;
}

// A mapping into a process whose record cannot be had is undone without
// the manager's lock: the unmapping waits on the process, and others take
// the lock meanwhile.
TEST_F(PageLocks, AMappingUndoneForWantOfMemoryLeavesTheLockWhileTheProcessAnswers) {
  kpi::hostSetUserMapper({mapAnywhere, unmapWhenLetGo});
  task_t client = kpi::hostTaskCreate(getpid());
  IOBufferMemoryDescriptor *shared =
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIOMemoryKernelUserShared, 4096, ~0ull);
  ASSERT_NE(nullptr, shared);
  // The kernel address of the shared page that every mapping below maps.
  const uint64_t kernel = reinterpret_cast<uintptr_t>(shared->getBytesNoCopy());
  // Runs f on a new thread whose current task is the client, switches back to kernel_task, and
  // returns the thread for the caller to join.
  auto asClient = [&](auto f) {
    std::thread t([f, client] {
      kpi::hostSetCurrentTask(client);
      f();
      kpi::hostSetCurrentTask(kernel_task);
    });
    return t;
  };
  // Mappings until their record heap would have to grow, which it cannot.
  std::vector<uint64_t> mapped;
  int32_t last = 0;
  // With every allocation refused, maps keep succeeding until their record storage would have to
  // grow; 1000 bounds the loop.
  kpi::hostSetAllocHook([](size_t) { return true; });
  asClient([&] {
    for (int i = 0; i < 1000 && last == 0; ++i) {
      uint64_t user = 0;
      if ((last = pimmk::memoryMap(kernel, 4096, &user)) == 0) mapped.push_back(user);
    }
  }).join();
  EXPECT_EQ(kPalErrMemoryFull, last);
  {
    std::lock_guard<std::mutex> g(gProcess.mutex);
    gProcess.holdUnmaps = true;
  }
  int32_t held = 0;
  // This map also fails for want of a record. Its undo then blocks in unmapWhenLetGo while unmaps
  // are held.
  std::thread mapper = asClient([&] {
    uint64_t user = 0;
    held = pimmk::memoryMap(kernel, 4096, &user);
  });
  {
    std::unique_lock<std::mutex> l(gProcess.mutex);
    // Waits up to 10 s until the undo is really blocked inside the unmap.
    EXPECT_TRUE(gProcess.cv.wait_for(l, std::chrono::seconds(10), [] { return gProcess.unmapWaiting; }));
  }
  std::mutex probeMutex;
  std::condition_variable probeCv;
  bool probed = false;
  // The probe is another user of the manager. Finishing while the unmap is still held shows that
  // the undo does not keep the manager's lock during the unmap.
  std::thread probe([&] {
    uint64_t physical = 1;
    pimmk::getPhysicalAddressOfBlock(nullptr, 0, &physical);
    std::lock_guard<std::mutex> g(probeMutex);
    probed = true;
    probeCv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(probeMutex);
    EXPECT_TRUE(probeCv.wait_for(l, std::chrono::seconds(10), [&] { return probed; }));
  }
  {
    // Lets the blocked unmap go, so the mapper thread can finish.
    std::lock_guard<std::mutex> g(gProcess.mutex);
    gProcess.holdUnmaps = false;
    gProcess.cv.notify_all();
  }
  mapper.join();
  probe.join();
  EXPECT_EQ(kPalErrMemoryFull, held);
  // Allocations are allowed again before every earlier mapping is unmapped as the client.
  kpi::hostSetAllocHook(nullptr);
  asClient([&] {
    for (uint64_t user : mapped) EXPECT_EQ(0, pimmk::memoryUnmap(user));
  }).join();
  shared->release();
  kpi::hostSetUserMapper({});
  kpi::hostTaskRelease(client);
}

}  // namespace
