// The user memory manager's kernel calls and shared segments across
// processes, against palkernd: the kernel's shared-heap table, page locks,
// the shared-object registry, the process header-stack list in the package
// shared data (mapped by the kernel for its first user only), and named
// segments with their files as outside input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "palMemGate.h"
#include "palMemShared.h"

namespace {

using kernelhost::ClientProcess;

struct Environment : ::testing::Environment {
  void SetUp() override { kernelhost::installPalkern(PALKERN_MODULE); }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

struct Client {
  ClientProcess process{SHM_CLIENT, {}};
  Client() { EXPECT_EQ(process.line(), "ready"); }
  std::string ask(const std::string &command) {
    process.send(command);
    return process.line();
  }
};

tPIMMsharedHeapDescriptor named(const std::string &name, uint32_t size, uint64_t previous = 0) {
  tPIMMsharedHeapDescriptor d{};
  memset(&d, 0x5A, sizeof d);  // nothing but the carried fields and the name may travel
  d.id = 0;
  d.next = 0;
  d.previous = previous;
  d.size = size;
  d.parameter = 1;
  d.flags = 0;
  memcpy(d.name, name.c_str(), std::min(name.size() + 1, sizeof d.name));
  d.name[sizeof d.name - 1] = 0;
  return d;
}

TEST(MemGate, SharedHeapTableNamesCutAt255) {
  std::string longName(300, 'h');
  tPIMMsharedHeapDescriptor first = named(longName, 4096);
  ASSERT_EQ(0, pimm::registerSharedHeapWithKernel(1, first));
  ASSERT_NE(0u, first.id);
  EXPECT_EQ(std::string(255, 'h'), first.name);
  EXPECT_EQ(4096u, first.size);

  tPIMMsharedHeapDescriptor second = named("chained", 8192, first.id);
  ASSERT_EQ(0, pimm::registerSharedHeapWithKernel(1, second));
  tPIMMsharedHeapDescriptor after{}, before{};
  EXPECT_EQ(0, pimm::attachToSharedHeap(first, 1, after));
  EXPECT_EQ(second.id, after.id);
  EXPECT_STREQ("chained", after.name);
  EXPECT_EQ(0, pimm::attachToSharedHeap(second, 0, before));
  EXPECT_EQ(first.id, before.id);
  tPIMMsharedHeapDescriptor none = named("x", 0), out = named("stale", 1);
  none.id = 0xFFFFFF;
  EXPECT_EQ(kPalErrNotFound, pimm::attachToSharedHeap(none, 1, out));
  EXPECT_EQ(0u, out.id);
  EXPECT_STREQ("", out.name);

  // Another process finds the heap by id, with the cut name.
  Client c;
  EXPECT_EQ(c.ask("heap " + std::to_string(first.id)), "0 255 4096");

  EXPECT_EQ(0, pimm::unregisterSharedHeapWithKernel(second));
  EXPECT_EQ(0, pimm::unregisterSharedHeapWithKernel(first));
  EXPECT_EQ(kPalErrNotFound, pimm::unregisterSharedHeapWithKernel(first));
  tPIMMsharedHeapDescriptor gone{};
  gone.id = first.id;
  EXPECT_EQ(kPalErrNotFound, pimm::querySharedHeapWithKernel(gone));
  EXPECT_EQ(0u, gone.size);
  EXPECT_EQ(c.ask("heap " + std::to_string(first.id)), std::to_string(kPalErrNotFound) + " 0 0");
}

TEST(MemGate, PageLocksGiveKernelAndPhysicalAddresses) {
  auto *page = static_cast<char *>(qviokitArenaAllocPages(8192));
  ASSERT_NE(nullptr, page);
  void *locked = nullptr;
  ASSERT_EQ(0, pimm::pageLockPointer(page, 8192, kPimmOriginProcess, kAddrProcess, &locked));
  ASSERT_NE(nullptr, locked);
  void *again = nullptr;  // a second lock of the range counts
  ASSERT_EQ(0, pimm::pageLockPointer(page, 8192, kPimmOriginProcess, kAddrProcess, &again));
  EXPECT_EQ(locked, again);
  uint64_t physical = 0;
  EXPECT_EQ(0, pimm::getPhysicalAddress(page + 10, kAddrProcess, &physical));
  EXPECT_NE(0u, physical);
  // Without a place for the address the kernel locks nothing; its answer comes back.
  EXPECT_EQ(kPalErrNullOrUnregistered, pimm::pageLockPointer(page, 100, kPimmOriginProcess, kAddrProcess, nullptr));

  EXPECT_EQ(0, pimm::pageUnlockPointer(again, 8192));
  EXPECT_EQ(0, pimm::pageUnlockPointer(locked, 8192));
  EXPECT_EQ(nullptr, locked);
  physical = 7;
  EXPECT_EQ(kPalErrNullOrUnregistered, pimm::getPhysicalAddress(page + 10, kAddrProcess, &physical));
  qviokitArenaFreePages(page, 8192);
}

TEST(MemGate, SharedObjectsHaveOneHandleUntilTheLastHolderLeaves) {
  uint32_t handle = 0;
  EXPECT_EQ(kPalWarnSharedObjectMissing,
            pimm::registerSharedObject("object", 64, kMemSharedCreate, kPimmOriginProcess, handle));
  handle = 0x00020007;
  ASSERT_EQ(0, pimm::registerSharedObject("object", 64, kMemSharedCreate, kPimmOriginProcess, handle));
  Client c;
  EXPECT_EQ(c.ask("obj object 64 0 0"), "0 131079");
  EXPECT_EQ(c.ask("obj object 128 0 0"), std::to_string(kPalErrNotFound) + " 0");          // larger than made
  EXPECT_EQ(c.ask("obj object 64 2 0"), std::to_string(kPalErrExists) + " 0");             // exclusive
  EXPECT_EQ(c.ask("unobj 131079"), "0");
  EXPECT_EQ(kPalWarnSharedObjectGone, pimm::unregisterSharedObject(0x00020007));
  EXPECT_EQ(kPalErrNotFound, pimm::unregisterSharedObject(0x00020007));

  handle = 5;  // a null name is sent as an empty text
  EXPECT_EQ(kPalErrNotFound, pimm::registerSharedObject(nullptr, 64, kMemSharedCreate, kPimmOriginProcess, handle));
  // A name of 4,000 characters makes the request go by addresses.
  std::string longName(4000, 'n');
  handle = 0x00030001;
  ASSERT_EQ(0, pimm::registerSharedObject(longName.c_str(), 16, kMemSharedCreate, kPimmOriginProcess, handle));
  uint32_t found = 0;
  EXPECT_EQ(0, pimm::registerSharedObject(longName.c_str(), 16, 0, kPimmOriginProcess, found));
  EXPECT_EQ(0x00030001u, found);
  EXPECT_EQ(0, pimm::unregisterSharedObject(0x00030001));
  EXPECT_EQ(kPalWarnSharedObjectGone, pimm::unregisterSharedObject(0x00030001));
}

// Named shared memory over stand-in blocks (a handle per process, releases
// counted): one object across processes, released by its last holder.
int gReleased;
uint32_t allocateBlock(uint64_t, int32_t *) { return 0x40010000u | (uint32_t(getpid()) & 0xFFFF); }
void releaseBlock(uint32_t, int32_t *) { ++gReleased; }
bool resolves(uint32_t handle) { return handle != 0; }
const pimm::tSharedObjectBlocks kBlocks = {allocateBlock, releaseBlock, resolves};

struct FailingMutex : tSyncBase {
  FailingMutex() : tSyncBase(iSync::tParam{}) {}
  using tSyncBase::acquire;
  using tSyncBase::release;
  uint32_t acquire(uint32_t, int32_t *status) override {
    palSetError(status, kPalErrNotPossible);
    return 0;
  }
  void release(int32_t *) override { ADD_FAILURE() << "released a mutex it never held"; }
};

TEST(MemGate, OpenSharedMemoryGivesOneObjectFreedAtTheLastClose) {
  iSync::tParam p;
  p.capabilities = 0x10001;
  p.name = "pimmSharedMemoryManagerMutex";
  int32_t st = 0;
  iSync *mutex = syncOpen(p, &st);
  ASSERT_EQ(0, st);
  uint32_t handle = 0;
  pimm::openSharedMemory(handle, "named", 64, kMemSharedCreate, &st, mutex, kBlocks);
  ASSERT_EQ(0, st);
  uint32_t mine = allocateBlock(0, nullptr);
  EXPECT_EQ(mine, handle);
  Client c;
  EXPECT_EQ(c.ask("open named 64 1"), "0 " + std::to_string(mine));  // the first process's block
  pimm::closeSharedMemory(handle, &st, kBlocks);
  EXPECT_EQ(0u, handle);
  EXPECT_EQ(0, gReleased);  // left to the other holder
  EXPECT_EQ(c.ask("close"), "0 1");
  EXPECT_EQ(c.ask("open named 64 0"), std::to_string(kPalErrNotFound) + " 0");  // gone

  // When the mutex fails, so does the open, with its status; nothing is made.
  FailingMutex failing;
  st = 0;
  pimm::openSharedMemory(handle, "unguarded", 64, kMemSharedCreate, &st, &failing, kBlocks);
  EXPECT_EQ(kPalErrNotPossible, st);
  EXPECT_EQ(0u, handle);
  uint32_t found = 0;
  EXPECT_EQ(kPalErrNotFound, pimm::registerSharedObject("unguarded", 64, 0, kPimmOriginProcess, found));

  struct {
    const char *name;
    uint64_t size;
    int32_t status;
  } refused[] = {{nullptr, 64, kPalErrNotFound}, {"big", 0x100000000ull, kPalErrTooLarge}};
  for (const auto &r : refused) {
    st = 0;
    pimm::openSharedMemory(handle, r.name, r.size, kMemSharedCreate, &st, mutex, kBlocks);
    EXPECT_EQ(r.status, st);
    EXPECT_EQ(0u, handle);
  }
  syncClose(mutex, nullptr);
}

// The process header-stack list lives in the package shared data; the
// kernel maps it for the first process only and writes its own view of each
// stack that process locks there, which every process sees.
TEST(MemGate, TheKernelMapsTheFirstProcessesStackListOnly) {
  uint8_t *package = pimm::packageSharedData();
  ASSERT_NE(nullptr, package);
  uint32_t oneWord;
  memcpy(&oneWord, package + 33056, 4);
  EXPECT_EQ(1u, oneWord);
  // Entries at the list's end: processes' own stacks take the first ones.
  auto *entries = reinterpret_cast<tPIMMstackEntry *>(package + 288);
  uint32_t clear = 9;
  ASSERT_EQ(0, pimm::_initializeUserModeBlockHeaderStackList(entries, kPimmOriginProcess, &clear));
  EXPECT_EQ(1u, clear);
  constexpr uint32_t kStack = kPimmStackHeadSize + 16 * kPimmHeaderSize;
  void *stack = qviokitArenaAllocPages(4096);
  ASSERT_EQ(0, pimm::_lockUserModeBlockHeaderStack(stack, 2045, kStack, kPimmOriginProcess, 0));
  EXPECT_NE(0u, entries[2045].second);  // written by the kernel into the segment
  EXPECT_NE(0u, static_cast<tPIMMstackHead *>(stack)->lockRecord);

  Client c;
  EXPECT_EQ(c.ask("entry 2045"), "1");  // the same segment in the other process
  EXPECT_EQ(c.ask("list"), "0 0");      // not mapped for a second process
  // Each process has slots of its own: another process's index is free to
  // it, its stacks are not in the mapped list, and their unlock leaves the
  // first process's entry.
  EXPECT_EQ(c.ask("stack 2045"), "0");
  EXPECT_EQ(c.ask("stack 2045"), std::to_string(kPalErrExists));
  EXPECT_EQ(c.ask("stack 2046"), "0");
  EXPECT_EQ(c.ask("entry 2046"), "0");
  EXPECT_EQ(c.ask("unstack 2047"), std::to_string(kPalErrNullOrUnregistered));  // none there
  EXPECT_EQ(c.ask("unstack 2045"), "0");
  EXPECT_EQ(c.ask("unstack 2046"), "0");
  EXPECT_NE(0u, entries[2045].second);

  EXPECT_EQ(0, pimm::_unlockUserModeBlockHeaderStack(2045, kStack, kPimmOriginProcess));
  EXPECT_EQ(0u, entries[2045].second);
  EXPECT_EQ(0, pimm::_removeUserModeBlockHeaderStackList(kPimmOriginProcess));
  qviokitArenaFreePages(stack, 4096);
}

// ------------------------------------------------------------- segments

const std::string kDir = "/var/tmp/qvpal/";

struct Segment {
  int32_t status = 0;
  void *address = nullptr;
  tSharedMemoryHandle handle{};
  uint32_t size;
  uint32_t made;
  Segment(const char *name, uint32_t bytes, uint32_t create, uint32_t flags = 0) : size(bytes) {
    made = pimm::getSharedMemoryFromOS(bytes, flags, create, name, &status, &address, nullptr, &handle);
  }
  ~Segment() {
    if (address) pimm::returnSharedMemoryToOS(size, 0, address, nullptr, handle);
  }
  char *bytes() const { return static_cast<char *>(address); }
};

TEST(Segments, MadeOnceSharedByLaterUsers) {
  Segment a("segA", 10000, 1);
  ASSERT_EQ(0, a.status);
  EXPECT_EQ(1u, a.made);
  strcpy(a.bytes(), "hello");
  struct stat st;
  ASSERT_EQ(0, lstat((kDir + "segA").c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 07777);

  Client c;
  EXPECT_EQ(c.ask("seg segA 10000 1"), std::to_string(kPalErrSharedHeapExists) + " 0");
  EXPECT_EQ(c.ask("seg segA 20000 0"), std::to_string(kPalErrOsCall) + " 0");  // larger than the segment
  EXPECT_EQ(c.ask("seg segA 10000 0"), "0 0");
  EXPECT_EQ(c.ask("get 0 5"), "hello");
  EXPECT_EQ(c.ask("put 9990 world"), "ok");
  EXPECT_EQ(std::string(a.bytes() + 9990, 5), "world");

  // A third process attaches through the second while the first is gone.
  a.~Segment();
  new (&a) Segment("segA", 10000, 0);  // this process again: through the client's memory
  ASSERT_EQ(0, a.status);
  EXPECT_EQ(0u, a.made);
  EXPECT_EQ(std::string(a.bytes(), 5), "hello");

  Segment refused("segB", 4096, 1, kPimmContiguous);
  EXPECT_EQ(kPalErrNotSupported, refused.status);
  EXPECT_EQ(nullptr, refused.address);
}

// Another user's process cannot open memory that only root's processes
// hold: it starts all the same, with package data of its own.
TEST(Segments, AnotherUsersProcessStartsWithPackageDataOfItsOwn) {
  uint8_t *package = pimm::packageSharedData();
  ASSERT_NE(nullptr, package);
  package[100] = 7;
  {
    Client same;  // the same user's process shares it
    EXPECT_EQ(same.ask("pkg 100"), "7");
  }
  ClientProcess other(SHM_CLIENT, {}, 65534);
  ASSERT_EQ(other.line(), "ready");
  other.send("pkg 100");
  EXPECT_EQ(other.line(), "0");
  package[100] = 0;
}

TEST(Segments, AHolderKilledLeavesNoUserBehind) {
  {
    Client c;
    EXPECT_EQ(c.ask("seg segK 4096 1"), "0 1");
    EXPECT_EQ(c.ask("put 0 left"), "ok");
    c.process.kill9();
    c.process.wait();
  }
  Segment again("segK", 4096, 1);  // the next process is the segment's first user
  ASSERT_EQ(0, again.status);
  EXPECT_EQ(1u, again.made);
  EXPECT_EQ(0, again.bytes()[0]);
}

// Segment files are outside input: another user can write anything there.
TEST(Segments, CorruptFilesAreRefusedWhileUsedAndReplacedWhenNot) {
  struct Case {
    const char *what;
    std::vector<uint8_t> content;
  };
  std::vector<uint8_t> header(64 + 64 * 24, 0);
  memcpy(header.data(), "QVPALSEG", 8);
  uint32_t version = 1, holders = 64;
  uint64_t size = 4096;
  memcpy(&header[8], &version, 4);
  memcpy(&header[12], &holders, 4);
  memcpy(&header[16], &size, 8);
  auto withHolder = [&](int32_t pid, int32_t fd, uint64_t inode) {
    std::vector<uint8_t> h = header;
    memcpy(&h[64], &pid, 4);
    memcpy(&h[68], &fd, 4);
    memcpy(&h[72], &inode, 8);
    return h;
  };
  int plain = open("/etc/hostname", O_RDONLY);  // a holder descriptor that is no segment memory
  ASSERT_GE(plain, 0);
  struct stat plainStat;
  ASSERT_EQ(0, fstat(plain, &plainStat));
  int pipes[2];  // nor is a pipe, which is never opened
  ASSERT_EQ(0, pipe(pipes));
  struct stat pipeStat;
  ASSERT_EQ(0, fstat(pipes[0], &pipeStat));
  std::vector<Case> cases = {
      {"empty", {}},
      {"garbage", std::vector<uint8_t>(4096, 0xAB)},
      {"cut header", std::vector<uint8_t>(header.begin(), header.begin() + 40)},
      {"no holder", header},
      {"plain file holder", withHolder(getpid(), plain, plainStat.st_ino)},
      {"pipe holder", withHolder(getpid(), pipes[0], pipeStat.st_ino)},
      {"dead holder", withHolder(999999, 3, 0)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string path = kDir + "segC";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(k.content.size()), write(fd, k.content.data(), k.content.size()));
    // Someone marks itself a user and a holder: the file is all there is.
    struct flock user = {}, holder = {};
    user.l_type = F_RDLCK;
    user.l_len = 1;
    holder.l_type = F_WRLCK;
    holder.l_start = 4096;
    holder.l_len = 1;
    ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &user));
    ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &holder));
    {
      Segment s("segC", 4096, 0);
      EXPECT_EQ(kPalErrOsCall, s.status);
      EXPECT_EQ(nullptr, s.address);
    }
    close(fd);  // nobody uses it now: the next user makes it anew
    Segment fresh("segC", 4096, 0);
    EXPECT_EQ(0, fresh.status);
    EXPECT_EQ(1u, fresh.made);
  }
  close(plain);
  close(pipes[0]);
  close(pipes[1]);

  // A link planted in a segment's place is never followed.
  unlink((kDir + "segL").c_str());
  ASSERT_EQ(0, symlink("/tmp/target", (kDir + "segL").c_str()));
  Segment linked("segL", 4096, 1);
  EXPECT_EQ(kPalErrOsCall, linked.status);
  struct stat st;
  EXPECT_NE(0, lstat("/tmp/target", &st));
}

TEST(Segments, FloatingSegmentAtTheFirstProcessesAddress) {
  uint8_t *package = pimm::packageSharedData();
  ASSERT_NE(nullptr, package);
  uint32_t counted = 1;  // a process that ended without its clean-up is still counted
  memcpy(package + 256, &counted, 4);
  tSharedMemoryHandle h{};
  int32_t st = 0;
  pimm::_mapSharedMemorySegment(&h, &st);
  EXPECT_EQ(kPalErrOsCall, st);
  EXPECT_EQ(nullptr, pimm::floatingSegmentAddress());
  counted = 0;
  memcpy(package + 256, &counted, 4);
  st = 0;
  pimm::_mapSharedMemorySegment(&h, &st);
  ASSERT_EQ(0, st);
  void *address = pimm::floatingSegmentAddress();
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(size_t(pimm::kFloatingSegmentSize), pimm::mappedSegmentBytes(address));
  uint64_t recorded = reinterpret_cast<uintptr_t>(address);
  memcpy(package + 264, &recorded, 8);
  Client c;
  EXPECT_EQ(c.ask("floating"), "0 1");  // asked for and given the first process's address
  EXPECT_EQ(c.ask("unfloating"), "0");
  EXPECT_EQ(0, pimm::_unmapSharedMemorySegment(h));
  EXPECT_EQ(nullptr, pimm::floatingSegmentAddress());
}

TEST(Registry, SharedHeapIdsToThisProcesssHeaps) {
  iSync::tParam p;
  int32_t st = 0;
  iSync *mutex = syncOpen(p, &st);
  ASSERT_EQ(0, st);
  tPIMMsharedHeapRegistry registry(mutex);
  auto *one = reinterpret_cast<tPIMMheap *>(uintptr_t(0x1000)), *two = reinterpret_cast<tPIMMheap *>(uintptr_t(0x2000));
  // Ids 5, 106 and 207 share a bucket; the middle one goes first.
  for (uint64_t id : {5, 106, 207}) registry.registerSharedHeapWithProcess(one, id, &st);
  registry.registerSharedHeapWithProcess(two, 207, &st);  // overwritten
  ASSERT_EQ(0, st);
  registry.unregisterSharedHeapWithProcess(106, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(one, registry.querySharedHeapWithProcess(5, &st));
  EXPECT_EQ(nullptr, registry.querySharedHeapWithProcess(106, &st));
  EXPECT_EQ(two, registry.querySharedHeapWithProcess(207, &st));
  registry.unregisterSharedHeapWithProcess(106, &st);
  EXPECT_EQ(kPalErrNotFound, st);  // the second time

  FailingMutex failing;  // nothing happens without the mutex, and it says why
  tPIMMsharedHeapRegistry unguarded(&failing);
  st = 0;
  unguarded.registerSharedHeapWithProcess(one, 5, &st);
  EXPECT_EQ(kPalErrNotPossible, st);
  st = 0;
  EXPECT_EQ(nullptr, unguarded.querySharedHeapWithProcess(5, &st));
  EXPECT_EQ(kPalErrNotPossible, st);
  syncClose(mutex, nullptr);
}

// ------------------------------------------------ floating and fixed memory

// The host has finished with every client but this test process.
bool onlyThisProcessListed() {
  return kernelhost::waitFor([] {
    std::istringstream in(kernelhost::control("pids"));
    for (std::string pid; in >> pid;)
      if (pid != std::to_string(getpid())) return false;
    return true;
  });
}

// Clients under "setarch -R" share one address layout; others do not.
// With a stand-in, floating memory carries no heaps and the fixed manager
// is an address that is compared, never used.
struct SharedClient {
  ClientProcess process;
  explicit SharedClient(bool sameLayout, bool standIn = true)
      : process(sameLayout ? ClientProcess("/usr/bin/setarch", {"-R", SHM_CLIENT}) : ClientProcess(SHM_CLIENT, {})) {
    EXPECT_EQ(process.line(), "ready");
    if (standIn) {
      EXPECT_EQ(ask("hooks"), "ok");
    }
  }
  // The answer, skipping log lines printed meanwhile (kept in logged).
  std::string ask(const std::string &command) {
    process.send(command);
    for (std::string l = process.line();; l = process.line()) {
      if (l.find("Fixed shared memory") == std::string::npos) return l;
      logged.push_back(l);
    }
  }
  std::vector<std::string> logged;
};

TEST(FloatingMemory, SameLayoutsShareTheFixedManagerOthersAreRefused) {
  ASSERT_TRUE(onlyThisProcessListed());
  SharedClient a(true), b(true), c(false);
  EXPECT_EQ(a.ask("float"), "0 1");
  EXPECT_EQ(a.ask("counts"), "1 0");
  std::string manager = a.ask("fixed");
  ASSERT_EQ(manager.substr(0, 2), "1 ");
  EXPECT_EQ(b.ask("fixed"), manager);  // the same manager at the same address
  EXPECT_EQ(c.ask("fixed"), "0 0");    // another layout: disabled, logged
  EXPECT_NE(c.logged.empty() ? std::string::npos : c.logged[0].find("Fixed shared memory disabled in process"),
            std::string::npos);
  EXPECT_TRUE(a.logged.empty());
  EXPECT_TRUE(b.logged.empty());
  EXPECT_EQ(a.ask("counts"), "3 2");

  // The first shared header stack, made by the first process, is locked
  // in the kernel (its view is in the floating list) and one handle names
  // the same header in every process.
  EXPECT_EQ(c.ask("skernel 0"), "1");
  uint32_t handle = kPimmHandleShared | (1u << 16) | 5;
  EXPECT_EQ(b.ask("hput " + std::to_string(handle) + " 4242"), "4242");
  EXPECT_EQ(c.ask("hget " + std::to_string(handle)), "4242");
  EXPECT_EQ(a.ask("hget " + std::to_string(handle)), "4242");
  EXPECT_EQ(a.ask("hget " + std::to_string(handle + 8192)), "none");                   // past the stack
  EXPECT_EQ(a.ask("hget " + std::to_string(kPimmHandleShared | (2u << 16))), "none");  // no stack there

  // A second stack by a later process, freed by another one.
  EXPECT_EQ(c.ask("sstack"), "0");
  EXPECT_EQ(a.ask("skernel 1"), "1");
  EXPECT_EQ(b.ask("hput " + std::to_string(kPimmHandleShared | (2u << 16)) + " 7"), "7");
  EXPECT_EQ(c.ask("shutdown"), "0");  // lets go of its mappings only
  EXPECT_EQ(a.ask("skernel 1"), "1");
  EXPECT_EQ(b.ask("sfree 1"), "0");  // the last mapping: the kernel lets go
  EXPECT_EQ(a.ask("skernel 1"), "0");
  EXPECT_EQ(a.ask("sfree 1"), std::to_string(kPalErrNullOrUnregistered));  // nothing left there
  EXPECT_EQ(a.ask("counts"), "2 2");
  EXPECT_EQ(b.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("shutdown"), "0");  // the last one frees every shared stack
  SharedClient d(true);
  EXPECT_EQ(d.ask("counts"), "0 0");
  EXPECT_EQ(d.ask("float"), "0 1");
  EXPECT_EQ(d.ask("skernel 0"), "1");
  EXPECT_EQ(d.ask("hget " + std::to_string(handle)), "0");  // a fresh stack
  EXPECT_EQ(d.ask("shutdown"), "0");
}

TEST(FloatingMemory, AfterKillNineTheNextProcessMapsAsFirst) {
  {
    SharedClient a(true), b(true);
    EXPECT_EQ(a.ask("float"), "0 1");
    EXPECT_EQ(a.ask("fixed").substr(0, 2), "1 ");
    EXPECT_EQ(b.ask("fixed").substr(0, 2), "1 ");
    EXPECT_EQ(a.ask("counts"), "2 2");
    a.process.kill9();
    b.process.kill9();
    a.process.wait();
    b.process.wait();
  }
  ASSERT_TRUE(onlyThisProcessListed());  // the host has let go of them
  SharedClient next(true);
  EXPECT_EQ(next.ask("counts"), "2 2");  // left raised by the killed ones
  EXPECT_EQ(next.ask("float"), "0 1");
  EXPECT_EQ(next.ask("counts"), "1 0");
  EXPECT_EQ(next.ask("fixed").substr(0, 2), "1 ");  // made anew
  EXPECT_EQ(next.ask("counts"), "1 1");
  EXPECT_EQ(next.ask("shutdown"), "0");
  EXPECT_EQ(next.ask("counts"), "0 0");
}

// "0 <handle>" answers: the handle.
std::string handleOf(const std::string &answer) {
  EXPECT_EQ(answer.substr(0, 2), "0 ");
  return answer.size() > 2 ? answer.substr(2) : "0";
}

TEST(SharedHeaps, OneFreeListAndOneChainForEveryProcess) {
  ASSERT_TRUE(onlyThisProcessListed());
  SharedClient a(false, false), b(false, false);
  // A block of one process is the same memory in the other, which frees it
  // into the same free list: the next request gets it again.
  std::string block = handleOf(a.ask("salloc 64"));
  EXPECT_EQ(a.ask("sput " + block + " hello"), "ok");
  EXPECT_EQ(b.ask("sget " + block + " 5"), "hello");
  EXPECT_EQ(b.ask("pubused"), "1");
  EXPECT_EQ(b.ask("sfreeb " + block), "0");
  EXPECT_EQ(a.ask("pubused"), "0");
  EXPECT_EQ(a.ask("salloc 64"), "0 " + block);
  EXPECT_EQ(b.ask("salloc 64").substr(0, 2), "0 ");  // another block
  std::string small = handleOf(b.ask("salloc 8"));   // below the 16-byte minimum
  EXPECT_EQ(b.ask("sput " + small + " tiny"), "ok");
  EXPECT_EQ(a.ask("sget " + small + " 4"), "tiny");
  EXPECT_EQ(b.ask("pubused"), "3");

  // Named shared memory of references: one block for both, freed at the
  // second close.
  std::string named = handleOf(a.ask("ropen object 100 1"));
  EXPECT_EQ(a.ask("sput " + named + " shared"), "ok");
  EXPECT_EQ(b.ask("ropen object 100 0"), "0 " + named);
  EXPECT_EQ(b.ask("sget " + named + " 6"), "shared");
  EXPECT_EQ(a.ask("rclose"), "0");
  EXPECT_EQ(a.ask("pubused"), "4");
  EXPECT_EQ(b.ask("rclose"), "0");
  EXPECT_EQ(a.ask("pubused"), "3");
  EXPECT_EQ(b.ask("ropen object 100 0"), std::to_string(kPalErrNotFound) + " 0");

  // Past the public heap's 100,000 bytes the chain grows; the other process
  // attaches the new heap from the kernel's chain, for a block it is given
  // and for its own requests.
  std::string big = handleOf(a.ask("salloc 150000"));
  EXPECT_EQ(a.ask("sput " + big + " grown"), "ok");
  EXPECT_EQ(b.ask("sget " + big + " 5"), "grown");
  std::string other = handleOf(b.ask("salloc 150000"));
  EXPECT_NE(other, big);
  EXPECT_EQ(b.ask("sput " + other + " second"), "ok");
  EXPECT_EQ(a.ask("sget " + other + " 6"), "second");
  EXPECT_EQ(a.ask("sfreeb " + other), "0");
  EXPECT_EQ(b.ask("sfreeb " + big), "0");
  EXPECT_EQ(b.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("counts"), "0 0");
}

TEST(SharedHeaps, AHeapAttachedForABlockJoinsTheChainBothWays) {
  ASSERT_TRUE(onlyThisProcessListed());
  SharedClient a(false, false), b(false, false);
  // Two growths in A: public -> first -> second (twice the first's size).
  std::string first = handleOf(a.ask("salloc 150000"));
  std::string second = handleOf(a.ask("salloc 150000"));
  EXPECT_EQ(a.ask("schain " + second), "2 0 1");
  EXPECT_EQ(a.ask("sput " + second + " far"), "ok");
  // B knows only the public heap: the block's heap is attached and linked
  // back to it through the heap between, which B has never seen.
  EXPECT_EQ(b.ask("sget " + second + " 3"), "far");
  EXPECT_EQ(b.ask("schain " + second), "2 0 1");
  EXPECT_EQ(b.ask("schain " + first), "1 1 1");
  // Forward from the public heap B's requests find the same chain and grow
  // it after A's last heap, which A then reaches from its own chain.
  std::string third = handleOf(b.ask("salloc 200000"));
  EXPECT_EQ(b.ask("schain " + third), "3 0 1");
  EXPECT_EQ(b.ask("sput " + third + " back"), "ok");
  EXPECT_EQ(a.ask("sget " + third + " 4"), "back");
  EXPECT_EQ(a.ask("schain " + third), "3 0 1");
  for (const std::string &h : {first, second, third}) EXPECT_EQ(b.ask("sfreeb " + h), "0");
  EXPECT_EQ(b.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("counts"), "0 0");
}

TEST(SharedHeaps, PageLocksOfABlockCoverItsMemoryInThisProcess) {
  ASSERT_TRUE(onlyThisProcessListed());
  SharedClient a(false, false), b(false, false);
  std::string block = handleOf(a.ask("salloc 5000"));
  const std::string notLocked = std::to_string(kPalErrNullOrUnregistered);
  // The kernel knows a physical address for the block's memory as this
  // process maps it exactly while the block is locked.
  EXPECT_EQ(a.ask("slock " + block), "0 1 0");
  EXPECT_EQ(a.ask("slock " + block), "0 1 0");  // counted
  EXPECT_EQ(a.ask("sunlock " + block), "0 1 0");
  EXPECT_EQ(a.ask("sunlock " + block), "0 0 " + notLocked);
  EXPECT_EQ(a.ask("sunlock " + block), std::to_string(kPalErrNotLocked) + " 0 " + notLocked);
  // Another process locks the same block where it maps it.
  EXPECT_EQ(b.ask("slock " + block), "0 1 0");
  EXPECT_EQ(b.ask("sunlock " + block), "0 0 " + notLocked);
  // A block freed while locked is unlocked by its heap.
  EXPECT_EQ(b.ask("slock " + block), "0 1 0");
  EXPECT_EQ(b.ask("sfreeb " + block), "0");
  EXPECT_EQ(b.ask("sunlock " + block).substr(0, 1), "-");
  EXPECT_EQ(b.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("shutdown"), "0");
}

TEST(SharedHeaps, FixedMemoryIsOneAddressInTheProcessesThatShareIt) {
  ASSERT_TRUE(onlyThisProcessListed());
  SharedClient a(true, false), b(true, false), c(false, false);
  std::string answer = a.ask("fnew 64 fixedtext");
  ASSERT_EQ(answer.substr(0, 2), "0 ");
  std::string address = answer.substr(2);
  std::string manager = a.ask("fixed");
  EXPECT_EQ(manager.substr(0, 2), "1 ");
  EXPECT_EQ(b.ask("fixed"), manager);  // mapped at the same address, the same manager
  EXPECT_EQ(b.ask("fget " + address), "fixedtext");
  // The other process's manager serves this one: its blocks come from the
  // same heaps and go back to them.
  answer = b.ask("fnew 100000 large");
  ASSERT_EQ(answer.substr(0, 2), "0 ");
  EXPECT_EQ(a.ask("fget " + answer.substr(2)), "large");
  EXPECT_EQ(a.ask("fdel " + answer.substr(2)), "ok");
  EXPECT_EQ(b.ask("fdel " + address), "ok");
  EXPECT_EQ(a.ask("counts"), "2 2");
  // Another layout: refused and logged; floating memory still works.
  EXPECT_EQ(c.ask("fnew 64 x"), std::to_string(kPalErrNoFixedShared) + " 0");
  EXPECT_FALSE(c.logged.empty());
  EXPECT_EQ(c.ask("salloc 64").substr(0, 2), "0 ");
  EXPECT_EQ(c.ask("shutdown"), "0");
  EXPECT_EQ(b.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("shutdown"), "0");
  EXPECT_EQ(a.ask("counts"), "0 0");
}

TEST(SharedHeaps, AfterKillNineTheNextProcessStartsThemAnew) {
  {
    SharedClient a(true, false), b(true, false);
    EXPECT_EQ(a.ask("salloc 64").substr(0, 2), "0 ");
    EXPECT_EQ(b.ask("salloc 64").substr(0, 2), "0 ");
    EXPECT_EQ(a.ask("fnew 64 left").substr(0, 2), "0 ");
    EXPECT_EQ(b.ask("fixed").substr(0, 2), "1 ");
    a.process.kill9();
    b.process.kill9();
    a.process.wait();
    b.process.wait();
  }
  ASSERT_TRUE(onlyThisProcessListed());
  SharedClient next(true, false);
  EXPECT_EQ(next.ask("float"), "0 1");
  EXPECT_EQ(next.ask("pubused"), "0");  // a fresh public heap
  std::string block = handleOf(next.ask("salloc 64"));
  EXPECT_EQ(next.ask("sput " + block + " again"), "ok");
  EXPECT_EQ(next.ask("sget " + block + " 5"), "again");
  EXPECT_EQ(next.ask("fnew 64 fresh").substr(0, 2), "0 ");
  EXPECT_EQ(next.ask("counts"), "1 1");
  EXPECT_EQ(next.ask("shutdown"), "0");
  EXPECT_EQ(next.ask("counts"), "0 0");
}

}  // namespace
