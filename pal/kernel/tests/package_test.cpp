// The kernel memory package with palkern's rows run: default allocation,
// entry points, the heap factory, external blocks, user mappings, shared
// objects and heaps, and the memory gate stubs acting for simulated tasks.
#include "qv/pal/kernel/pimmPackageK.h"

#include <qv/platform/kernel/kpi/host.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "palkern_fixture.h"
#include "qv/testing/fixtures/palgate/GateRequest.h"

namespace {

using kernelhost::SimTask;
using Package = PalKernel;

// A request of interface 4 and its reply.
struct Req : tGateRequestOf<Req> {
  // The gate writes the reply into these 1024 zeroed bytes. call() passes the whole buffer, and
  // the furthest the tests read is a name starting at offset 52.
  std::vector<uint8_t> reply = std::vector<uint8_t>(1024);
  // The request begins as interface kInterfaceMem with this method number. The tests then append
  // arguments through the base's chained u32, u64, raw and text calls, in the order the method
  // reads them.
  explicit Req(uint32_t method) : tGateRequestOf(palgate::kInterfaceMem, method) {}
  // Runs the call; the status result.
  int32_t call() {
    // A zero return means the dispatch itself ran. Whether the memory method succeeded is read
    // from the reply, not from this value.
    EXPECT_EQ(0, gateDispatchCall(bytes.data(), uint32_t(bytes.size()), reply.data(), uint32_t(reply.size())));
    // Reply layout as these tests read it: the gate's own status sits at offset 0, the method's
    // status at 8, and method results from offset 12 on.
    EXPECT_EQ(0, at<int32_t>(0));  // the gate itself never fails here
    return at<int32_t>(8);
  }
  template <class T>
  T at(size_t offset) const {
    // Uses memcpy rather than a cast, because offsets such as 12 are not aligned for a uint64_t
    // read.
    T v;
    memcpy(&v, &reply[offset], sizeof v);
    return v;
  }
};

// Builds the descriptor for the gate's shared-heap method. The parameter value 7 comes back at
// reply offset 40 in GateSharedHeapsRegisterLinkAndAttach, and `name` must fit in d.name together
// with its terminator.
tPIMMsharedHeapDescriptor descriptor(const char *name, uint32_t size, uint64_t previous = 0) {
  tPIMMsharedHeapDescriptor d{};
  d.size = size;
  d.previous = previous;
  d.parameter = 7;
  strcpy(d.name, name);
  return d;
}

// Page-aligned process memory, as a user stack or list would be.
struct UserMemory {
  void *p;
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up to whole
  // pages: 100 becomes 4096 and 0x8000 stays 0x8000. Only the first n bytes are zeroed.
  explicit UserMemory(size_t n) : p(aligned_alloc(4096, (n + 4095) & ~size_t(4095))) { memset(p, 0, n); }
  ~UserMemory() { free(p); }
  // The address as the gate requests carry it, as a 64-bit integer.
  uint64_t address() const { return reinterpret_cast<uint64_t>(p); }
};

// Each case allocates through the default route and checks the status, which heap the block landed
// in, its reported size and its alignment, then frees it.
TEST_F(Package, DefaultAllocationsRouteBySizeFlagsAndAlignment) {
  enum Where { kFixed, kPublic, kSingle, kLocked, kSingleLocked, kNone };
  // Boundaries the table pins: 64 bytes still goes to the fixed heap and 65 does not. A 32-byte
  // alignment sends even 32 bytes to the public heap. Contiguous memory goes to the single-locked
  // heap however small. Shared is refused, and 2^32 bytes is too large.
  struct Case {
    uint64_t size;
    uint32_t flags, alignment;
    Where where;
    int32_t status;
  } cases[] = {
      {10, 0, 16, kFixed, 0},
      {64, 0, 16, kFixed, 0},
      {65, 0, 16, kPublic, 0},
      {32, 0, 32, kPublic, 0},
      {64000, 0, 16, kSingle, 0},
      {100, kPimmPageLocked, 16, kLocked, 0},
      {64000, kPimmPageLocked, 16, kSingleLocked, 0},
      {8, kPimmContiguous, 16, kSingleLocked, 0},
      {100, kPimmShared, 16, kNone, kPalErrNotPossible},
      {0x100000000ull, 0, 16, kNone, kPalErrTooLarge},
  };
  for (const Case &c : cases) {
    // A fresh reference per case, so a refused case starts with a zero handle.
    tMemBlockReferenceBase r;
    int32_t status = 0;
    r.allocate(c.size, &status, c.flags, c.alignment);
    EXPECT_EQ(c.status, status) << c.size;
    tPIMMblock *b = r._getBlock();
    // A refused allocation must leave no handle behind.
    if (c.where == kNone) {
      EXPECT_EQ(0u, r.handle);
      continue;
    }
    ASSERT_NE(nullptr, b) << c.size;
    tPIMMheap *h = b->heap();
    // Classifies the block's heap. Kind 4 is the fixed heap. Kind 2 is the single heap, or
    // single-locked when it has a page-locked base. Any other kind is the public heap, or the
    // locked heap when a page-locked base is present.
    Where got = h->kind == 4 ? kFixed
                : h->kind == 2 ? (h->pageLockedBase ? kSingleLocked : kSingle)
                               : (h->pageLockedBase ? kLocked : kPublic);
    EXPECT_EQ(c.where, got) << c.size << " flags " << c.flags << " alignment " << c.alignment;
    // The block reports the size asked for, not the size of the slot it occupies.
    EXPECT_EQ(c.size, r.getBlockSize(&status));
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(r.getPointer(&status)) % c.alignment);
    // Freeing must clear the handle, as the next check shows.
    r.free(&status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, r.handle);
  }
}

// palkern's raw entry points and the flag form of operator new: where they allocate, zero fill,
// overlapping copies and the too-large path.
TEST_F(Package, EntryPointsGivePageLockedBlocksNamedByTheirPrefix) {
  // palkAlloc is what palkern's operator new(size) runs.
  void *p = palkAlloc(100);
  ASSERT_NE(nullptr, p);
  tMemBlockReferenceBase r;
  int32_t status = 0;
  // Finds the block behind a bare pointer, so the block's heap and handle can be inspected.
  r.assignPointer(p, &status);
  EXPECT_NE(0u, r.handle & kPimmHandleKernel);
  ASSERT_NE(nullptr, r._getBlock());
  EXPECT_NE(nullptr, r._getBlock()->heap()->pageLockedBase);
  EXPECT_EQ(p, r.getPageLockedPointer(&status));
  // For wired kernel memory the paged and page-locked views are one and the same address.
  EXPECT_EQ(p, r.getPagedPointer(&status));  // wired kernel memory: one address
  palkFree(p);

  // The flag form of operator new reports through the status pointer. kPimmZeroFill clears the
  // block, so even the last byte, 199, reads 0.
  auto *q = static_cast<char *>(operator new(200, tMemAllocationFlags(kPimmZeroFill), &status));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0, q[199]);
  tMemBlockReferenceBase s;
  s.assignPointer(q, &status);
  memcpy(q, "0123456789", 10);
  // Eight bytes from offset 0 land at offset 2 within the same block, turning "0123456789" into
  // "01" + "01234567". A naive byte-by-byte forward copy would give "0101010101", so the result
  // shows the overlap is honoured.
  tMemBlockReferenceBase::copy(s, s, 8, 2, 0, &status);  // overlapping, forwards
  EXPECT_EQ(0, memcmp(q, "0101234567", 10));
  operator delete(q, tMemAllocationFlags(0));

  // Deleting null must simply return.
  _memDelete(nullptr);
  // A 2^32-byte request yields null from memNew. The kernel variant below also reports
  // kPalErrTooLarge through its status.
  EXPECT_EQ(nullptr, memNew(0x100000000ull, 0));
  status = 0;
  EXPECT_EQ(nullptr, _memNewUsingKernel(0x100000000ull, 0, &status));
  EXPECT_EQ(kPalErrTooLarge, status);
  // Loading another process succeeds with status 0 in this host.
  EXPECT_EQ(0, pimmLoadAnotherProcess());
}

TEST_F(Package, TheHeapFactoryMakesListedHeapsOnly) {
  struct Case {
    uint32_t type;
    uint64_t size;
    int32_t status;
  } refused[] = {{2, 1000, kPalErrOutOfRange},
                 {7, 1000, kPalErrOutOfRange},
                 {4, 1000, kPalErrNotSupported},
                 {1, 0x100000000ull, kPalErrTooLarge}};
  for (const Case &c : refused) {
    // Zeroed parameters, so only the fields each case sets matter.
    tMemHeapParametersKernel p{};
    p.type = c.type;
    p.local.size = c.size;
    int32_t status = 0;
    EXPECT_EQ(nullptr, tMemHeapFactoryKernel::create(p, &status));
    EXPECT_EQ(c.status, status) << c.type;
  }
  tMemHeapParametersKernel p{};
  // A fixed-size heap of 32-byte blocks within 4096 bytes.
  p.type = kMemHeapFixedSize;
  p.fixed.blockSize = 32;
  p.fixed.heapSize = 4096;
  int32_t status = 0;
  iMemHeap *heap = tMemHeapFactoryKernel::create(p, &status);
  ASSERT_NE(nullptr, heap);
  tMemBlockReferenceBase r;
  // 20 bytes fits one 32-byte block of this heap.
  r.allocate(20, heap, &status);
  EXPECT_EQ(heap, r._getBlock()->heap());
  // The first destroy warns of the live block yet removes the heap from the factory's list. The
  // second destroy shows this by answering kPalErrNotPossible.
  tMemHeapFactoryKernel::destroy(heap, &status);  // a block is still in use
  EXPECT_EQ(kPalWarnBlocksInUse, status);
  status = 0;
  tMemHeapFactoryKernel::destroy(heap, &status);  // no longer listed
  EXPECT_EQ(kPalErrNotPossible, status);

  // No shared-memory heaps in the kernel; the status is left as it was.
  tPIMMsharedHeapDescriptor d = descriptor("k", 4096);
  // The status is preset to a non-zero value to show that the shared-heap calls leave it
  // untouched.
  status = kPalWarnBlocksInUse;
  EXPECT_EQ(nullptr, tMemHeapFactoryKernel::createSharedMemoryHeap(d, 1, 0, &status));
  EXPECT_EQ(nullptr, tMemHeapFactoryKernel::createSharedMemoryHeap(7, &status));
  EXPECT_EQ(kPalWarnBlocksInUse, status);
}

// The older flag forms of operator new: the default heaps, or the heap a
// heap reference names; every delete form frees.
TEST_F(Package, OlderOperatorNewFormsUseTheDefaultOrTheReferencedHeap) {
  // The older tPIMMallocationFlags form of operator new takes no status pointer; it draws from the
  // default heaps and honours zero fill.
  auto *p = static_cast<char *>(operator new(40, tPIMMallocationFlags(kPimmZeroFill)));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, p[39]);
  tMemBlockReferenceBase r;
  int32_t status = 0;
  r.assignPointer(p, &status);
  ASSERT_NE(nullptr, r._getBlock());
  // The block holds exactly the 40 bytes asked for.
  EXPECT_EQ(40u, r.getBlockSize(&status));
  operator delete(p, tPIMMallocationFlags(0));

  tMemHeapParametersKernel hp{};
  hp.type = kMemHeapLocal;
  // A local heap of 8192 bytes, wrapped in the heap reference that the older operator new form
  // takes.
  hp.local.size = 8192;
  tPIMMheapReference heap(static_cast<tPIMMheap *>(tMemHeapFactoryKernel::create(hp, &status)));
  // Streams the status so a failed create shows why.
  ASSERT_NE(nullptr, heap.heap) << status;
  void *q = operator new(100, heap, tPIMMallocationFlags(0));
  ASSERT_NE(nullptr, q);
  r.assignPointer(q, &status);
  // The block came from the referenced heap, not from a default one.
  EXPECT_EQ(heap.heap, r._getBlock()->heap());
  operator delete(q, heap, tPIMMallocationFlags(0));
  // With its only block already deleted, the heap is destroyed with status 0.
  tMemHeapFactoryKernel::destroy(heap.heap, &status);
  EXPECT_EQ(0, status);
}

TEST_F(Package, ExternalBlocksMappingsAndPhysicalAddresses) {
  int32_t status = 0;
  tMemBlockReferenceBase locked;
  // Contiguous page-locked memory, so byte offsets translate to one physical range.
  locked.allocate(8192, &status, kPimmPageLocked | kPimmContiguous);
  ASSERT_EQ(0, status);
  tPIMMblock *b = locked._getBlock();
  uint64_t pa = 0;
  // The physical address of byte 100, checked below by mapping it back to a host pointer.
  EXPECT_EQ(0, pimmk::getPhysicalAddressOfBlock(b, 100, &pa));
  EXPECT_EQ(static_cast<char *>(locked.getPointer(&status)) + 100, kpi::hostPhysicalToHost(pa));
  EXPECT_EQ(pa, locked.getPhysicalAddress(100, &status));
  uint64_t past = 0;
  // Offset 8192 equals the block's size, one past its last byte, so it is refused.
  EXPECT_EQ(kPalErrNullOrUnregistered, pimmk::getPhysicalAddressOfBlock(b, 8192, &past));

  // Kernel memory mapped into a task: only the block's own bytes.
  SimTask task(40);
  task.run([&] {
    int32_t s = 0;
    // 4096 + 4097 = 8193 ends one byte past the 8192-byte block and is refused. 4096 + 4096 ends
    // exactly at the block's end and is accepted.
    EXPECT_EQ(nullptr, locked.mapMemoryToUserMode(4096, 4097, &s));
    EXPECT_EQ(kPalErrOutOfRange, s);
    s = 0;
    void *user = locked.mapMemoryToUserMode(4096, 4096, &s);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(1u, pimmk::userMappingCount());
    // Unmapping takes the pointer by reference and nulls it, so a copy is passed to keep `user`
    // for the repeat below.
    void *again = user;
    locked.unmapMemoryFromUserMode(again, &s);
    EXPECT_EQ(nullptr, again);
    EXPECT_EQ(0, s);
    // The mapping is already gone, so the same address is no longer registered.
    locked.unmapMemoryFromUserMode(user, &s);
    EXPECT_EQ(kPalErrNullOrUnregistered, s);
    s = 0;
    // This mapping is deliberately left open for the task's exit to remove.
    ASSERT_NE(nullptr, locked.mapMemoryToUserMode(16, 0, &s));
    // Unloading inside the task drops every mapping it holds, bringing the count back to zero.
    EXPECT_EQ(0, pimmUnloadAnotherProcess());  // the task leaves: its mapping goes
    EXPECT_EQ(0u, pimmk::userMappingCount());
  });

  // An external block over that memory locks through its own record.
  tMemBlockReferenceBase ext;
  // An external, non-shared block over the first 256 bytes of the locked block's memory.
  ext.assignExternalPointerNonShared(256, locked.getPointer(&status), &status);
  ASSERT_NE(nullptr, ext._getBlock());
  EXPECT_EQ(kPimmBlockUser, ext._getBlock()->type());
  unsigned before = pimmk::pageLockCount();
  ext.lockBlock(&status);
  EXPECT_EQ(before + 1, pimmk::pageLockCount());
  // The external block starts at byte 0 of the locked block, while `pa` was taken at byte 100,
  // hence pa - 100.
  EXPECT_EQ(pa - 100, ext.getPhysicalAddress(0, &status));
  ext.unlockBlock(&status);
  // Unlocking gives back exactly the one page lock the external block took.
  EXPECT_EQ(before, pimmk::pageLockCount());
  ext.unassignExternalPointer(&status);
  EXPECT_EQ(0, status);
  // A 2^32-byte external block is refused as too large.
  ext.assignExternalPointer(0x100000000ull, nullptr, &status);
  EXPECT_EQ(kPalErrTooLarge, status);
  // free accepts a null status pointer.
  locked.free(nullptr);
}

TEST_F(Package, KernelSharedMemoryIsOneBlockFreedByTheLastClose) {
  // Pins the name hash of "abc" and its remainder modulo 101 (6971 = 69 × 101 + 2).
  EXPECT_EQ(6971u, pimmk::sharedObjectHash("abc"));
  EXPECT_EQ(2u, pimmk::sharedObjectHash("abc") % 101);
  int32_t status = 0;
  tMemBlockReferenceBase a, b, c;
  // The first open creates "x". The second, with the same flags, joins it rather than making a
  // second object.
  a.openSharedMemory("x", 100, kMemSharedCreate, &status);
  b.openSharedMemory("x", 100, kMemSharedCreate, &status);
  ASSERT_EQ(0, status);
  // Both references name one block.
  EXPECT_EQ(a, b);
  EXPECT_EQ(100u, a.getBlockSize(&status));
  // Asking for 101 bytes of an object made with 100 is answered kPalErrNotFound.
  c.openSharedMemory("x", 101, 0, &status);  // larger than made
  EXPECT_EQ(kPalErrNotFound, status);
  status = 0;
  // An exclusive open of a name that already exists is refused with kPalErrExists.
  c.openSharedMemory("x", 10, kMemSharedExclusive, &status);
  EXPECT_EQ(kPalErrExists, status);
  status = 0;
  // The handle is kept so the block header can be checked after `a` lets go.
  uint32_t handle = a.handle;
  a.closeSharedMemory(&status);
  EXPECT_EQ(0u, a.handle);
  // `b` still holds the object, so its block keeps its heap after `a` closes.
  EXPECT_NE(nullptr, tPIMMblockHeaderStackBase::getBlockHeader(handle)->heap());  // still in use
  EXPECT_EQ(1u, pimmk::sharedObjectCount());
  // The last close frees the object and empties the registry.
  b.closeSharedMemory(&status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, pimmk::sharedObjectCount());
  // A null name finds nothing.
  c.openSharedMemory(nullptr, 10, 1, &status);
  EXPECT_EQ(kPalErrNotFound, status);
}

TEST_F(Package, GateSharedHeapsRegisterLinkAndAttach) {
  SimTask task(41);
  task.run([&] {
    // Method 1 registers a shared heap. The leading word 0 is the non-exclusive form, followed by
    // the raw descriptor.
    tPIMMsharedHeapDescriptor d = descriptor("heap", 4096);
    Req first(1);
    first.u32(0).raw(&d, sizeof d);
    ASSERT_EQ(0, first.call());
    // The reply carries the heap's record: its id at offset 12, size at 36, the descriptor's
    // parameter 7 at 40 and its name from offset 52.
    uint64_t id = first.at<uint64_t>(12);
    EXPECT_NE(0u, id);
    EXPECT_EQ(4096u, first.at<uint32_t>(36));
    EXPECT_EQ(7u, first.at<uint32_t>(40));
    EXPECT_STREQ("heap", reinterpret_cast<const char *>(&first.reply[52]));

    Req again(1), exclusive(1);
    again.u32(0).raw(&d, sizeof d);
    // A non-exclusive repeat returns the existing heap's id.
    EXPECT_EQ(0, again.call());
    EXPECT_EQ(id, again.at<uint64_t>(12));
    // With the leading word 1 the registration is exclusive, so it is refused and no id is
    // returned.
    exclusive.u32(1).raw(&d, sizeof d);
    EXPECT_EQ(kPalErrSharedHeapExists, exclusive.call());
    EXPECT_EQ(0u, exclusive.at<uint64_t>(12));

    // A descriptor whose `previous` is the first id links a second heap after it.
    tPIMMsharedHeapDescriptor more = descriptor("heap+", 8192, id);
    Req grow(1);
    grow.u32(0).raw(&more, sizeof more);
    ASSERT_EQ(0, grow.call());
    uint64_t second = grow.at<uint64_t>(12);
    tPIMMsharedHeapDescriptor byId{};
    byId.id = id;
    Req attach(3);
    // Method 3 looks a heap up by id. With 1 it returns the heap linked after the given one
    // (`second`), whose record at offset 28 holds the first id.
    attach.raw(&byId, sizeof byId).u32(1);
    EXPECT_EQ(0, attach.call());
    EXPECT_EQ(second, attach.at<uint64_t>(12));
    EXPECT_EQ(id, attach.at<uint64_t>(28));
    Req back(3);
    // With 0 it asks for the heap before the given one. There is none, so the id and the name's
    // first byte are both 0.
    back.raw(&byId, sizeof byId).u32(0);  // no heap before the first
    EXPECT_EQ(0, back.call());
    EXPECT_EQ(0u, back.at<uint64_t>(12));
    EXPECT_EQ(0, back.reply[52]);
    // This task is the heaps' only user, so its exit removes every heap record.
    EXPECT_EQ(0, pimmUnloadAnotherProcess());  // the last user: every record goes
    Req gone(0);
    gone.raw(&byId, sizeof byId);
    // Method 0 on the removed id answers kPalErrNotFound.
    EXPECT_EQ(kPalErrNotFound, gone.call());
  });
}

// Gate page locks and physical lookups belong to the task that made them.
TEST_F(Package, GatePageLocksAreTheCallersOwn) {
  SimTask a(42), b(43);
  std::vector<char> memory(10000);
  uint64_t address = reinterpret_cast<uint64_t>(memory.data());
  unsigned before = pimmk::pageLockCount();
  uint64_t kernel = a.run([&] {
    Req lock(4);
    // Method 4 locks 10000 bytes of process memory. The final u32(1) and u64(0) give it a place
    // for the result: the reply's word at 12 is 1 and the kernel address is at 16.
    lock.u64(address).u32(10000).u32(kPimmOriginKernel).u32(kAddrProcess).u32(1).u64(0);
    EXPECT_EQ(0, lock.call());
    EXPECT_EQ(1u, lock.at<uint32_t>(12));
    // A kernel address offered by a process origin is refused.
    Req kernelAddress(4);  // a kernel address from a process is refused
    kernelAddress.u64(address).u32(100).u32(kPimmOriginProcess).u32(kAddrKernel).u32(1).u64(0);
    EXPECT_EQ(kPalErrNullOrUnregistered, kernelAddress.call());
    Req noOut(4);  // no place for the address: nothing is locked
    // The output word is 0, so there is nowhere to return the address. The request is refused, and
    // the lock count checked later rises by only the first lock.
    noOut.u64(address).u32(100).u32(kPimmOriginProcess).u32(kAddrProcess).u32(0);
    EXPECT_EQ(kPalErrNullOrUnregistered, noOut.call());
    Req physical(6);
    // Method 6 translates a locked process address to a physical one, returned at offset 16.
    physical.u64(address + 10).u32(kAddrProcess).u32(1).u64(0);
    EXPECT_EQ(0, physical.call());
    EXPECT_EQ(memory.data() + 10, kpi::hostPhysicalToHost(physical.at<uint64_t>(16)));
    // run() returns the lambda's value, handing the kernel address out to the other tasks.
    return lock.at<uint64_t>(16);
  });
  ASSERT_NE(0u, kernel);
  EXPECT_EQ(before + 1, pimmk::pageLockCount());
  b.run([&] {
    // Method 5 from task b finds no lock of its own at that address. The reply echoes the address
    // at offset 12.
    Req unlock(5);  // another task cannot unlock it
    unlock.u64(kernel).u32(10000);
    EXPECT_EQ(kPalErrNotLocked, unlock.call());
    EXPECT_EQ(kernel, unlock.at<uint64_t>(12));
    Req physical(6);
    physical.u64(address + 10).u32(kAddrProcess).u32(1).u64(0);
    // Task b cannot translate memory that a locked.
    EXPECT_EQ(kPalErrNullOrUnregistered, physical.call());
  });
  a.run([&] {
    Req unlock(5);
    // Task a's unlock succeeds, though it passes a length of 1 rather than the 10000 it locked.
    // The address field of the reply comes back 0.
    unlock.u64(kernel).u32(1);
    EXPECT_EQ(0, unlock.call());
    EXPECT_EQ(0u, unlock.at<uint64_t>(12));
  });
  // All of a's locks are gone.
  EXPECT_EQ(before, pimmk::pageLockCount());
}

TEST_F(Package, GateHeaderStacksAreReadThroughTheKernelsRecords) {
  SimTask a(44), b(45);
  // One stack head followed by room for 16 block headers.
  constexpr uint32_t kStack = kPimmStackHeadSize + kPimmHeaderSize * 16;
  UserMemory listA(0x8000), listB(0x8000), stack(kStack);
  // The host's frame count is taken here so the end of the test can check every mapped frame was
  // returned.
  size_t frames = kpi::hostFramesInUse();
  a.run([&] {
    Req init(9);
    // Method 9 maps a task's header-stack list. Its reply word at 12 is 1 for this task, while
    // task b later gets 0.
    init.u64(listA.address()).u32(kPimmOriginProcess);
    EXPECT_EQ(0, init.call());
    EXPECT_EQ(1u, init.at<uint32_t>(12));
    Req kernelOrigin(11);
    // Method 11 with a kernel origin is refused for a process's stack.
    kernelOrigin.u64(stack.address()).u32(3).u32(kStack).u32(kPimmOriginKernel).u32(0);
    EXPECT_EQ(kPalErrOutOfRange, kernelOrigin.call());
    Req lock(11);
    // Locks stack 3 from process memory. The kernel then records it in entry 3 of a's list.
    lock.u64(stack.address()).u32(3).u32(kStack).u32(kPimmOriginProcess).u32(0);
    EXPECT_EQ(0, lock.call());
    auto *entries = static_cast<tPIMMstackEntry *>(listA.p);
    EXPECT_NE(0u, entries[3].second);
    // A handle of stack 3 names a header inside the locked range only,
    // whatever the user writes into the stack's head.
    static_cast<tPIMMstackHead *>(stack.p)->capacity = 8192;
    // Handle (4 << 16) | 2 reaches stack 3's third header, located at the head size plus two
    // header sizes past the stack's start. The capacity just written into the head has no effect
    // on this.
    auto *h = tPIMMblockHeaderStackBase::getBlockHeader((4u << 16) | 2);
    EXPECT_EQ(static_cast<char *>(stack.p) + kPimmStackHeadSize + 2 * kPimmHeaderSize, reinterpret_cast<char *>(h));
    // Index 16 is one past the 16 locked headers, so it yields null even though the head now
    // claims 8192.
    EXPECT_EQ(nullptr, tPIMMblockHeaderStackBase::getBlockHeader((4u << 16) | 16));
    // Stack 4, reached through upper half 5, was never locked.
    EXPECT_EQ(nullptr, tPIMMblockHeaderStackBase::getBlockHeader((5u << 16) | 0));
  });
  b.run([&] {
    Req init(9);  // only the first task's list is mapped
    init.u64(listB.address()).u32(kPimmOriginProcess);
    EXPECT_EQ(0, init.call());
    EXPECT_EQ(0u, init.at<uint32_t>(12));
    // Task b cannot resolve a handle into a's stack.
    EXPECT_EQ(nullptr, tPIMMblockHeaderStackBase::getBlockHeader((4u << 16) | 2));  // a's own stack
    Req unlock(12);
    // Method 12 unlocks a stack by index. Task b has no stack 3, so the index is unregistered for
    // it.
    unlock.u32(3).u32(kStack).u32(kPimmOriginProcess);
    EXPECT_EQ(kPalErrNullOrUnregistered, unlock.call());
    Req far(12);
    // Index 2048 is out of range for any list.
    far.u32(2048).u32(kStack).u32(kPimmOriginProcess);
    EXPECT_EQ(kPalErrOutOfRange, far.call());
  });
  a.run([&] {
    Req unlock(12);  // the size comes from the kernel's record
    // The 0x40000000 size is ignored. The unlock succeeds using the size in the kernel's record,
    // and entry 3 of a's list is cleared.
    unlock.u32(3).u32(0x40000000).u32(kPimmOriginProcess);
    EXPECT_EQ(0, unlock.call());
    EXPECT_EQ(0u, static_cast<tPIMMstackEntry *>(listA.p)[3].second);
    Req again(11);
    // After the unlock the same stack can be locked again.
    again.u64(stack.address()).u32(3).u32(kStack).u32(kPimmOriginProcess).u32(0);
    EXPECT_EQ(0, again.call());
    // Sizes that are no whole number of headers are refused.
    EXPECT_EQ(kPalErrOutOfRange, Req(11).u64(0).u32(0).u32(kStack + 1).u32(kPimmOriginShared).u32(1).call());
  });
  EXPECT_LT(0u, pimmk::mappedUserStackCount());
  a.run([] { EXPECT_EQ(0, pimmUnloadAnotherProcess()); });
  // Task a has left, but its mapped list is still counted while b remains attached.
  EXPECT_LT(0u, pimmk::mappedUserStackCount());  // a's list stays while b is attached
  b.run([] { EXPECT_EQ(0, pimmUnloadAnotherProcess()); });
  EXPECT_EQ(0u, pimmk::mappedUserStackCount());
  // Every frame the mappings took has been returned to the host.
  EXPECT_EQ(frames, kpi::hostFramesInUse());
}

// Shared objects made through the gate belong to the calling tasks; the kernel's own objects are
// out of their reach.
TEST_F(Package, GateSharedObjectsAreTheCallersAndNeverTheKernels) {
  int32_t status = 0;
  tMemBlockReferenceBase kernelObject;
  // The kernel's own object "k", which the tasks must not reach.
  kernelObject.openSharedMemory("k", 64, kMemSharedCreate, &status);
  ASSERT_EQ(0, status);
  SimTask a(46), b(47);
  a.run([&] {
    Req find(7);
    // Method 7 opens a shared object by name. Even with a kernel origin, a task cannot see "k".
    find.text("k").u32(64).u32(0).u32(kPimmOriginKernel).u32(0);
    EXPECT_EQ(kPalErrNotFound, find.call());
    // Method 8 closes a handle. The kernel object's handle is unknown to a task.
    EXPECT_EQ(kPalErrNotFound, Req(8).u32(kernelObject.handle).call());
    Req make(7);
    // Creates "u" with a shared origin. The last word, 0x00010005, comes back as the handle when b
    // opens it.
    make.text("u").u32(64).u32(kMemSharedCreate).u32(kPimmOriginShared).u32(0x00010005);
    EXPECT_EQ(0, make.call());
  });
  b.run([&] {
    Req open(7);
    open.text("u").u32(64).u32(0).u32(kPimmOriginProcess).u32(0);
    EXPECT_EQ(0, open.call());
    EXPECT_EQ(0x00010005u, open.at<uint32_t>(12));
    EXPECT_EQ(0, Req(8).u32(0x00010005).call());
    // Task b's only handle is gone after one close.
    EXPECT_EQ(kPalErrNotFound, Req(8).u32(0x00010005).call());  // b has none left
  });
  a.run([&] {
    // Task a's close of the same handle answers kPalWarnSharedObjectGone, a warning rather than an
    // error, before the task leaves.
    EXPECT_EQ(kPalWarnSharedObjectGone, Req(8).u32(0x00010005).call());
    EXPECT_EQ(0, pimmUnloadAnotherProcess());
  });
  // The tasks' exits leave the kernel's object alone.
  EXPECT_EQ(1u, pimmk::sharedObjectCount());  // the kernel's object stays
  kernelObject.closeSharedMemory(&status);
  EXPECT_EQ(0u, pimmk::sharedObjectCount());
}

// The package's mutex: a user/kernel mutex of its own name serving the
// manager; when its memory cannot be had, the failure is logged.
TEST_F(Package, TheManagerMutexIsTheNamedUserKernelMutex) {
  iSync *live = pimm::defaultManager()->mutex;
  ASSERT_NE(nullptr, live);
  // The live manager's mutex is identified by its dynamic type name.
  EXPECT_NE(std::string::npos, std::string(typeid(*live).name()).find("tSyncMutexUserKernel"));
  int32_t status = 0;
  // A fresh manager and mutex, separate from the live one.
  iSync *m = allocateMemoryManagerAndMutexes(&status);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0, status);
  // Both acquisitions return 1, so the mutex lets its holder enter again. Each acquisition is
  // matched by one release below.
  EXPECT_EQ(1u, m->acquire(0, &status));
  EXPECT_EQ(1u, m->acquire(0, &status));  // recursive: the manager's lists nest
  m->release(&status);
  m->release(&status);
  EXPECT_EQ(0, status);
  freeMemoryManagerAndMutexes(m);

  // Drains earlier log lines so only the failure's line is compared.
  host->takeLog();
  // A hook returning true for every size makes the host's allocations fail, as the null result and
  // kPalErrMemoryFull show.
  kpi::hostSetAllocHook([](size_t) { return true; });
  EXPECT_EQ(nullptr, allocateMemoryManagerAndMutexes(&status));
  // The hook is cleared before any check, so later allocations work again.
  kpi::hostSetAllocHook(nullptr);
  EXPECT_EQ(kPalErrMemoryFull, status);
  // The exact warning line, status value included.
  EXPECT_EQ(host->takeLog(),
            (std::vector<std::string>{"[palkern]  Warning: ./source/pimm/pimmkDual:403 - "
                                      "allocateMemoryManagerAndMutexes: Memory full. status=-50352\n"}));
}

}  // namespace
