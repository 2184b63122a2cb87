/*
 * Tests the host kernel layer's handling of physical memory. They cover wiring address ranges with
 * prepare and complete, allocating buffers under physical masks and contiguity knobs, and
 * contiguous arena allocations. They also cover buffers shared with user tasks, which are separate
 * files capped by the descriptor limit, and client ranges that are either borrowed copies or live
 * arena views. The PhysicalMemory fixture records the host's in-use frame count before each test.
 * After resetting the knobs, it expects the same count again, so each test must release everything
 * it wires or allocates. The segments helper lists a descriptor's physical runs for the layout
 * checks.
 */
#include "qv/platform/kernel/kpi/IOMemoryDescriptor.h"
#include "qv/platform/kernel/kpi/copyio.h"
#include "qv/platform/kernel/kpi/host.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <unistd.h>

namespace {

// One physical run of a descriptor: start address and byte length, as given by getPhysicalSegment.
struct Segment {
  uint64_t physical, length;
};

// Walks from offset 0, advancing by each returned length. It stops at the first zero length, so
// the result may cover less than getLength().
std::vector<Segment> segments(IOMemoryDescriptor *md) {
  std::vector<Segment> out;
  for (IOByteCount off = 0; off < md->getLength();) {
    IOByteCount len = 0;
    uint64_t pa = md->getPhysicalSegment(off, &len);
    if (!len) break;
    out.push_back({pa, len});
    off += len;
  }
  return out;
}

class PhysicalMemory : public ::testing::Test {
protected:
  void SetUp() override { baseline_ = kpi::hostFramesInUse(); }
  // Knobs are reset before the count is compared, so later tests start from defaults. Any frame
  // left wired or allocated by the test fails the comparison.
  void TearDown() override {
    kpi::hostSetPhysicalKnobs({});
    EXPECT_EQ(baseline_, kpi::hostFramesInUse());
  }
  size_t baseline_ = 0;
};

TEST_F(PhysicalMemory, PreparedTwiceKeepsFramesUntilTheLastComplete) {
  std::vector<char> storage(4 * 4096);
  // Rounds the storage address up to a 4096 boundary: data at 0x1234 gives (0x1234 + 4095) & ~4095
  // = 0x2000. The four-page vector still covers buf + 100 + 8192, since alignment skips at most
  // 4095 bytes.
  char *buf = reinterpret_cast<char *>(((uintptr_t)storage.data() + 4095) & ~uintptr_t(4095));
  // Two descriptors over the same range: frames stay wired while either one is still prepared.
  IOMemoryDescriptor *a = IOMemoryDescriptor::withAddressRange((uintptr_t)buf + 100, 8192, 0, nullptr);
  IOMemoryDescriptor *b = IOMemoryDescriptor::withAddressRange((uintptr_t)buf + 100, 8192, 0, nullptr);
  EXPECT_EQ(0u, a->getPhysicalSegment(0, nullptr));  // not wired yet
  ASSERT_EQ(kIOReturnSuccess, a->prepare());
  ASSERT_EQ(kIOReturnSuccess, b->prepare());
  IOByteCount la = 0, lb = 0;
  uint64_t pa = a->getPhysicalSegment(0, &la);
  EXPECT_EQ(pa, b->getPhysicalSegment(0, &lb));
  // The physical address keeps the in-page offset of 100, so the range maps page for page.
  EXPECT_EQ(100u, pa & 4095);
  EXPECT_EQ(buf + 100, kpi::hostPhysicalToHost(pa));
  // Frame count with both prepared; completing a alone must not change it, because b still holds
  // the frames.
  size_t wired = kpi::hostFramesInUse();
  a->complete();
  EXPECT_EQ(wired, kpi::hostFramesInUse());
  EXPECT_EQ(pa, b->getPhysicalSegment(0, &lb));
  b->complete();
  // With no prepare outstanding, another complete reports kIOReturnNotOpen.
  EXPECT_EQ(kIOReturnNotOpen, b->complete());
  a->release();
  b->release();
}

TEST_F(PhysicalMemory, UnmappedRangeCannotBeWired) {
  // Mapping and then unmapping yields an address this process no longer has mapped, so prepare has
  // nothing to wire.
  void *p = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, 8192);
  IOMemoryDescriptor *md = IOMemoryDescriptor::withAddressRange((uintptr_t)p, 8192, 0, nullptr);
  EXPECT_NE(kIOReturnSuccess, md->prepare());
  md->release();
  // A range whose end would pass the top of the 64-bit address space is refused at creation, not
  // at prepare.
  EXPECT_EQ(nullptr, IOMemoryDescriptor::withAddressRange(~0ull - 10, 100, 0, nullptr));
}

TEST_F(PhysicalMemory, BuffersHonourMaskAndContiguity) {
  // knobs configure the host allocator for one case; made says whether allocation should succeed;
  // oneSegment and below4G are the expected layout.
  struct Case {
    kpi::PhysicalKnobs knobs;
    IOOptionBits options;
    uint64_t mask;
    bool made;
    bool oneSegment;
    bool below4G;
  } cases[] = {
      {{}, kIOMemoryPhysicallyContiguous, ~0ull, true, true, true},
      {{true, false}, kIOMemoryPhysicallyContiguous, ~0ull, true, true, true},
      {{true, false}, 0, 0xFFFFFFF0, true, false, true},
      {{false, true}, 0, 0xFFFFFFF0, false, false, false},
      {{false, true}, 0, ~0ull, true, false, false},
  };
  for (const Case &c : cases) {
    kpi::hostSetPhysicalKnobs(c.knobs);
    IOBufferMemoryDescriptor *md =
        IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, c.options, 1 << 20, c.mask);
    // Some knob and mask pairs are expected to fail allocation; those cases skip the layout
    // checks.
    ASSERT_EQ(c.made, md != nullptr) << c.options << " " << c.mask;
    if (!md) continue;
    auto segs = segments(md);
    uint64_t total = 0;
    for (auto &s : segs) {
      total += s.length;
      // Each segment must end at or below 4 GiB exactly when the case expects it; the last case
      // expects memory above 4 GiB.
      EXPECT_EQ(c.below4G, s.physical + s.length <= 0x100000000ull);
    }
    EXPECT_EQ(1u << 20, total);
    if (c.oneSegment) {
      EXPECT_EQ(1u, segs.size());
    }
    // With shuffling and no contiguity, 1 MiB arrives page by page: (1 << 20) / 4096 = 256
    // segments.
    if (c.knobs.shuffle && !c.oneSegment) {
      EXPECT_EQ(256u, segs.size());
    }
    // Mappings answer the buffer's own address.
    IOMemoryMap *map = md->createMappingInTask(kernel_task, 0, kIOMapAnywhere);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ((uintptr_t)md->getBytesNoCopy(), map->getVirtualAddress());
    // Writing the whole megabyte through the buffer pointer touches every page of it.
    memset(md->getBytesNoCopy(), 0x5A, 1 << 20);
    map->release();
    md->release();
  }
}

TEST_F(PhysicalMemory, FreedArenaPagesComeBackZeroed) {
  IOPhysicalAddress64 pa = 0;
  // Contiguous memory comes from the kernel arena; its host address must match the translation of
  // the returned physical address.
  auto *p = static_cast<unsigned char *>(IOMallocContiguous(8192, 4096, &pa));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(p, kpi::hostPhysicalToHost(pa));
  memset(p, 0xFF, 8192);
  IOFreeContiguous(p, 8192);
  auto *q = static_cast<unsigned char *>(IOMallocContiguous(8192, 4096, &pa));
  ASSERT_NE(nullptr, q);
  // The same 8192 bytes were filled with 0xFF before the free, so reading zeros shows they were
  // cleared on the way back.
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(0, q[i]);
  IOFreeContiguous(q, 8192);
  EXPECT_GE(kpi::hostKernelArenaFd(), 0);
}

// A mapper that maps the file it is handed here and notes its size.
off_t gSharedFileSize = -1;
// Maps length bytes of fd at offset, shared and read-write. It records the fstat size first, or -1
// if fstat fails, and reports kIOReturnNoMemory when mmap fails.
IOReturn mapNotingFile(task_t, int fd, uint64_t offset, uint64_t length, bool, uint64_t *address) {
  struct stat st;
  gSharedFileSize = fstat(fd, &st) == 0 ? st.st_size : -1;
  void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
  if (p == MAP_FAILED) return kIOReturnNoMemory;
  *address = reinterpret_cast<uintptr_t>(p);
  return kIOReturnSuccess;
}
// Undoes a mapNotingFile mapping by its address and length.
void unmapNoted(task_t, uint64_t address, uint64_t length) { munmap(reinterpret_cast<void *>(address), length); }

// A buffer shared with users is a file of its own, with frames like any
// other buffer; arena buffers are never handed to a client.
TEST_F(PhysicalMemory, UserSharedBuffersAreFilesOfTheirOwn) {
  // Mappings into client tasks now go through mapNotingFile, which lets the test see the backing
  // file's size.
  kpi::hostSetUserMapper({mapNotingFile, unmapNoted});
  task_t client = kpi::hostTaskCreate(getpid());
  // 5000 bytes rounds up to two 4096-byte pages, which is the 8192 checked as the file size below.
  IOBufferMemoryDescriptor *shared = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
      kernel_task, kIOMemoryPhysicallyContiguous | kIOMemoryKernelUserShared, 5000, 0xFFFFFFF0);
  IOBufferMemoryDescriptor *arena =
      IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIOMemoryPhysicallyContiguous, 4096, ~0ull);
  ASSERT_NE(nullptr, shared);
  ASSERT_NE(nullptr, arena);
  auto segs = segments(shared);
  ASSERT_EQ(1u, segs.size());
  EXPECT_LE(segs[0].physical + segs[0].length, 0x100000000ull);
  EXPECT_EQ(shared->getBytesNoCopy(), kpi::hostPhysicalToHost(segs[0].physical));
  // Offset 4100 is 4 bytes into the second page, where the range below starts.
  memcpy(static_cast<char *>(shared->getBytesNoCopy()) + 4100, "seen", 4);

  // 16 bytes starting at the shared buffer's second page; the client mapping should show "seen" 4
  // bytes in.
  IOMemoryDescriptor *range = IOMemoryDescriptor::withAddressRange(
      reinterpret_cast<uintptr_t>(shared->getBytesNoCopy()) + 4096, 16, kIODirectionInOut, kernel_task);
  IOMemoryMap *map = range->createMappingInTask(client, 0, kIOMapAnywhere);
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(8192, gSharedFileSize);  // the buffer's two pages, nothing else
  EXPECT_EQ(0, memcmp(reinterpret_cast<char *>(map->getVirtualAddress()) + 4, "seen", 4));
  IOMemoryDescriptor *other = IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(arena->getBytesNoCopy()),
                                                                   16, kIODirectionInOut, kernel_task);
  // The arena buffer lacks kIOMemoryKernelUserShared, so a range over it cannot be mapped into the
  // client.
  EXPECT_EQ(nullptr, other->createMappingInTask(client, 0, kIOMapAnywhere));

  map->release();
  range->release();
  other->release();
  shared->release();
  arena->release();
  EXPECT_EQ(nullptr, kpi::hostPhysicalToHost(segs[0].physical));  // its frames went with it
  // Clears the mapper so later tests no longer reach mapNotingFile.
  kpi::hostSetUserMapper({});
  kpi::hostTaskRelease(client);
}

// Each shared buffer holds a descriptor: at most a quarter of the limit live,
// and each user, counted by the task whose call makes it, a quarter of those.
TEST_F(PhysicalMemory, UserSharedBuffersAreCappedByTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  // A soft limit of 64 gives 64 / 4 = 16 live shared buffers and 16 / 4 = 4 per user.
  low.rlim_cur = 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<task_t> users;
  std::vector<IOBufferMemoryDescriptor *> made;
  // Creates a task with the given uid and makes it current, so allocations count against it. It
  // allocates 4096-byte shared buffers until refused or until 64 exist, then restores kernel_task.
  // It returns the number made, and keeps every task and buffer for release at the end.
  auto flood = [&](uint32_t uid) {
    task_t t = kpi::hostTaskCreate(getpid());
    kpi::hostTaskSetUid(t, uid);
    users.push_back(t);
    kpi::hostSetCurrentTask(t);
    size_t n = 0;
    while (n < 64) {
      IOBufferMemoryDescriptor *md =
          IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIOMemoryKernelUserShared, 4096, ~0ull);
      if (!md) break;
      made.push_back(md);
      ++n;
    }
    kpi::hostSetCurrentTask(kernel_task);
    return n;
  };
  EXPECT_EQ(4u, flood(65534));  // 16 live at most, 4 of them one user's
  EXPECT_EQ(0u, flood(65534));  // in all its tasks
  // Three more users take 4 each, bringing the total to 4 × 4 = 16, the whole live limit.
  for (uint32_t uid : {65533u, 65532u, 0u}) EXPECT_EQ(4u, flood(uid)) << uid;
  EXPECT_EQ(0u, flood(65531));  // the host's are all taken
  // One given back serves its user again.
  made.front()->release();
  // Nulls the slot so the final release loop skips it.
  made.front() = nullptr;
  // made.front() was the first buffer of uid 65534, so freeing it gives that user exactly one slot
  // back.
  EXPECT_EQ(1u, flood(65534));
  for (IOBufferMemoryDescriptor *md : made)
    if (md) md->release();
  for (task_t t : users) kpi::hostTaskRelease(t);
  // Restores the limit only after every buffer holding a descriptor is released.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

}  // namespace

// A client process of the host (here this process under a task of its own,
// reached as if remote): a borrowed range is a copy made by its own task,
// written back at the last complete unless out-only; an arena range is live.
TEST_F(PhysicalMemory, ClientRangesAreBorrowedOrLive) {
  task_t client = kpi::hostTaskCreate(getpid());
  std::vector<char> arena(8192, 'a'), mine(3000, 'm');
  // The client's arena sits at client address 0x10000000 and is backed by the 8192-byte arena
  // vector; the live check below relies on this.
  kpi::hostTaskSetProcess(client, getpid(), 0x10000000, arena.data(), arena.size());
  // Maps into kernel_task and releases the map before returning its address; the test later writes
  // through that address while the descriptor is still prepared.
  auto kernelView = [](IOMemoryDescriptor *md) {
    IOMemoryMap *m = md->createMappingInTask(kernel_task, 0, kIOMapAnywhere);
    char *p = reinterpret_cast<char *>(m->getVirtualAddress());
    m->release();
    return p;
  };
  struct Case {
    IOOptionBits options;
    char expect;
  } cases[] = {{kIODirectionInOut, 'k'}, {kIODirectionOut, 'm'}};
  for (const Case &c : cases) {
    // Refilled for each case, since the in-out case leaves 'k' behind.
    std::fill(mine.begin(), mine.end(), 'm');
    IOMemoryDescriptor *md = IOMemoryDescriptor::withAddressRange(uintptr_t(mine.data()), mine.size(), c.options,
                                                                  client);
    EXPECT_EQ(kIOReturnNotPrivileged, md->prepare());  // not during the client's own call
    kpi::hostSetCurrentTask(client);
    ASSERT_EQ(kIOReturnSuccess, md->prepare());
    // Prepared twice, so the first complete below must not write back yet.
    ASSERT_EQ(kIOReturnSuccess, md->prepare());
    char *k = kernelView(md);
    // The kernel sees a copy, not the client's own storage.
    EXPECT_NE(k, mine.data());
    EXPECT_EQ(0, memcmp(k, mine.data(), mine.size()));
    EXPECT_NE(0u, md->getPhysicalSegment(0, nullptr));
    memset(k, 'k', mine.size());
    md->complete();
    EXPECT_EQ('m', mine[0]);  // still prepared once
    EXPECT_EQ(kIOReturnSuccess, md->complete());
    EXPECT_EQ(c.expect, mine[0]);
    EXPECT_EQ(c.expect, mine[2999]);
    // Clears the current task before the descriptor is released.
    kpi::hostSetCurrentTask(nullptr);
    md->release();
  }
  // The arena is reached live, by any task.
  IOMemoryDescriptor *md = IOMemoryDescriptor::withAddressRange(0x10000000 + 100, 200, kIODirectionInOut, client);
  // Unlike a borrowed range, this prepare succeeds with no current task set.
  ASSERT_EQ(kIOReturnSuccess, md->prepare());
  // The kernel address is the arena vector's own storage plus 100, so no copy is made.
  EXPECT_EQ(arena.data() + 100, kernelView(md));
  md->complete();
  md->release();
  kpi::hostTaskForget(client);
  kpi::hostTaskRelease(client);
}
