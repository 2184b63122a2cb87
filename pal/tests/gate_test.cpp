// The call gate across processes: the loader starts the kernel host on
// demand, the package stages run per process, the version and time methods,
// and the transport's size rule. Runs in its own sandbox with palkern.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/gate/palGateSync.h"
#include "qv/pal/gate/palGateSysInfo.h"
#include "qv/pal/palSysInfo.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/user/palGateSeam.h"
#include "palSyncNativeUser.h"

namespace {

using kernelhost::ClientProcess;
using kernelhost::countIn;
using kernelhost::kernelLog;

struct Environment : ::testing::Environment {
  void SetUp() override { kernelhost::installPalkern(PALKERN_MODULE); }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

ClientProcess client() { return ClientProcess(CLIENT_PROGRAM, {}); }

std::string ask(ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

// First in the file: nothing runs the host yet.
TEST(Gate, FirstGateCallStartsTheHostAndEachProcessRunsItsStages) {
  ASSERT_FALSE(kernelhost::HostProcess::running());
  ClientProcess a = client(), b = client();
  EXPECT_EQ(ask(a, "open"), "open 0");
  EXPECT_EQ(ask(b, "open"), "open 0");
  std::string log = kernelLog();
  EXPECT_EQ(countIn(log, "palkernd: init 0 sync"), 1) << log;
  EXPECT_EQ(countIn(log, "palkernd: init 1 bus"), 1) << log;
  EXPECT_EQ(countIn(log, "palkernd: init 2 syncProcess"), 2) << log;
  EXPECT_EQ(ask(a, "close"), "closed");
  b.send("exit");
  EXPECT_EQ(b.wait(), 0);
  ASSERT_TRUE(kernelhost::waitFor([] { return countIn(kernelLog(), "palkernd: cleanup 1 bus") == 1; }));
  log = kernelLog();
  EXPECT_EQ(countIn(log, "palkernd: cleanup 2 syncProcess"), 2) << log;
  // The host may let the task go just after the clean-up has logged its lines.
  EXPECT_TRUE(kernelhost::waitFor([] { return kernelhost::control("tasks") == "0\n"; }));
}

// A host on an old kernel (version_major 15) brings palkern's package stage
// up when its service starts, one on a new kernel (20) when the module
// loads; either way the stage runs once per host and a process is served.
TEST(Gate, BothStartPathsOfPalkernServeProcesses) {
  // A stopped host is gone once its lock is free.
  auto gone = [] {
    int fd = open("/var/run/palkern/palkernd.lock", O_RDWR | O_CLOEXEC);
    bool free = fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
  };
  EXPECT_EQ(kernelhost::control("stop"), "ok\n");
  for (int major : {15, 20}) {
    SCOPED_TRACE(major);
    ASSERT_TRUE(kernelhost::waitFor(gone));
    kernelhost::SimMachine machine;
    machine.versionMajor = major;
    machine.write();
    int inits = countIn(kernelLog(), "palkernd: init 0 sync\n");
    int stops = countIn(kernelLog(), "palkernd: stopped\n");
    ClientProcess a = client();
    EXPECT_EQ(ask(a, "open"), "open 0");
    EXPECT_EQ(ask(a, "version 0x1400C001"), "version 0");
    EXPECT_EQ(countIn(kernelLog(), "palkernd: init 0 sync\n"), inits + 1);
    a.send("exit");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(kernelhost::control("stop"), "ok\n");
    EXPECT_TRUE(kernelhost::waitFor(
        [&] { return countIn(kernelLog(), "palkernd: stopped\n") == stops + 1; }));
  }
}

TEST(Gate, LoaderFailuresAndRefusedNames) {
  for (const char *name : {"nosuch", "../palkern", "a/b", "", "x y"}) {
    int32_t st = 0;
    invokeKExtCommand("/sbin/kextload", name, &st);
    EXPECT_EQ(st, kPalErrLoaderFailed) << name;
  }
  int32_t st = 0;
  invokeKExtCommand("/sbin/kextload", "palkern", &st);  // running: nothing to do
  EXPECT_EQ(st, 0);
  std::string longName(70, 'a');
  st = 0;
  invokeKExtCommand("/sbin/kextload", longName.c_str(), &st);  // refused, not cut
  EXPECT_EQ(st, kPalErrLoaderFailed);
}

TEST(Gate, VersionAndCalendarTime) {
  ClientProcess c = client();
  EXPECT_EQ(ask(c, "version 0x1400C001"), "version 0");
  EXPECT_EQ(ask(c, "version 0x1400C002"), "version -50250");
  ASSERT_EQ(kernelhost::control("calendar 1000000 frozen"), "ok\n");
  EXPECT_EQ(ask(c, "time"), "time " + std::to_string(1000000ull + 2082844800ull) + " 0");
}

// Requests of the processor-count method, padded to a size; the stub reads
// its items and ignores the rest.
std::vector<uint8_t> processorRequest(size_t size) {
  std::vector<uint8_t> r(size < 32 ? 32 : size, 0);
  uint32_t iface = palgate::kInterfaceSysInfo, method = palgate::sysinfo::kGetActiveProcessors, count = 1;
  memcpy(&r[8], &iface, 4);
  memcpy(&r[12], &method, 4);
  memcpy(&r[24], &count, 4);
  r.resize(size);
  return r;
}

TEST(Gate, SizeRuleSelectorsGiveTheSameReply) {
  int32_t st = 0;
  uint32_t conn = palGateConnection(&st);
  ASSERT_EQ(st, 0);
  auto inband = [&](const std::vector<uint8_t> &req, std::vector<uint8_t> &reply) {
    size_t out = reply.size();
    return IOConnectCallStructMethod(conn, palgate::kSelectorCallOnCopiedData, req.data(), req.size(), reply.data(),
                                     &out);
  };
  auto mapped = [&](const std::vector<uint8_t> &req, std::vector<uint8_t> &reply) {
    uint64_t s[4] = {uintptr_t(req.data()), uintptr_t(reply.data()), req.size(), reply.size()};
    return IOConnectCallScalarMethod(conn, palgate::kSelectorCallOnMappedAddresses, s, 4, nullptr, nullptr);
  };
  std::vector<uint8_t> a(28, 0xAA), b(28, 0xAA);
  ASSERT_EQ(inband(processorRequest(4096), a), KERN_SUCCESS);
  ASSERT_EQ(mapped(processorRequest(4097), b), KERN_SUCCESS);
  EXPECT_EQ(a, b);
  uint32_t cpus;
  memcpy(&cpus, &a[8], 4);
  EXPECT_EQ(cpus, 2u);
  // A reply of 4097 bytes by selector 2: the bytes past the reply stay.
  std::vector<uint8_t> big(4097, 0xAA);
  ASSERT_EQ(mapped(processorRequest(32), big), KERN_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 28), a);
  EXPECT_EQ(big[100], 0xAA);
  // Inband structures over 4096 bytes are refused as IOKit refuses them.
  std::vector<uint8_t> c(28, 0);
  EXPECT_EQ(inband(processorRequest(4097), c), kIOReturnBadArgument);
  // Short requests and selectors beyond the table.
  std::vector<uint8_t> d(28, 0xAA);
  EXPECT_EQ(inband(processorRequest(23), d), kIOReturnNoMemory);
  EXPECT_EQ(d[0], 0xAA);
  EXPECT_NE(IOConnectCallScalarMethod(conn, palgate::kSelectorCount, nullptr, 0, nullptr, nullptr), KERN_SUCCESS);
  // Counts that do not match the selector's entry.
  uint64_t one = 1;
  EXPECT_EQ(IOConnectCallScalarMethod(conn, palgate::kSelectorCallOnMappedAddresses, &one, 1, nullptr, nullptr),
            kIOReturnBadArgument);
}

// Counts the requests of gate interface 2 and lets them go on to the kernel.
struct SysInfoCounter : iGateSeam {
  std::atomic<int> calls{0};
  bool transact(const uint8_t *request, uint32_t, uint8_t *, uint32_t, uint32_t, int32_t &) override {
    uint32_t iface;
    memcpy(&iface, request + palgate::kHeaderInterface, 4);
    if (iface == palgate::kInterfaceSysInfo) ++calls;
    return false;
  }
};

// With the gate open, system information is the kernel's: the simulated
// machine's processor count (not this machine's), its calendar, and its
// pointer size, which is asked once per process.
TEST(Gate, SystemInformationComesFromTheKernelsMachine) {
  int32_t st = 0;
  palGateConnection(&st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(palGateIsOpen());
  EXPECT_EQ(tPALSysInfo::getPlatformPointerSizeInBytes(&st), 8u);
  SysInfoCounter counter;
  palGateSetSeam(&counter);
  EXPECT_EQ(tPALSysInfo::getActiveProcessors(&st), kernelhost::SimMachine{}.cpuCount);
  EXPECT_EQ(counter.calls.load(), 1);
  ASSERT_EQ(kernelhost::control("calendar 3000000 frozen"), "ok\n");
  tPALTime t = tPALSysInfo::getTime(&st);
  EXPECT_EQ(t.integerWord(), 3000000 + kPalSecondsFrom1904To1970);
  EXPECT_EQ(t.fractionWord(), 0u);
  EXPECT_EQ(counter.calls.load(), 2);
  EXPECT_EQ(tPALSysInfo::getPlatformPointerSizeInBytes(&st), 8u);
  EXPECT_EQ(counter.calls.load(), 2);  // kept from the first call
  EXPECT_EQ(st, 0);
  st = -7;  // an error already there: nothing is asked
  EXPECT_EQ(tPALSysInfo::getActiveProcessors(&st), 0u);
  EXPECT_EQ(counter.calls.load(), 2);
  EXPECT_EQ(st, -7);
  palGateSetSeam(nullptr);
}

TEST(Gate, SelectorTwoOverBadAddressesFails) {
  int32_t st = 0;
  uint32_t conn = palGateConnection(&st);
  ASSERT_EQ(st, 0);
  std::vector<uint8_t> reply(28, 0xAA);
  uint64_t s[4] = {8, uintptr_t(reply.data()), 4097, reply.size()};  // unmapped request
  EXPECT_EQ(IOConnectCallScalarMethod(conn, palgate::kSelectorCallOnMappedAddresses, s, 4, nullptr, nullptr),
            kIOReturnNoMemory);
  std::vector<uint8_t> req = processorRequest(32);
  uint64_t huge[4] = {uintptr_t(req.data()), uintptr_t(reply.data()), 65u << 20, reply.size()};
  EXPECT_EQ(IOConnectCallScalarMethod(conn, palgate::kSelectorCallOnMappedAddresses, huge, 4, nullptr, nullptr),
            kIOReturnNoMemory);
  EXPECT_EQ(reply[0], 0xAA);
}

}  // namespace

// ---------------------------------------------------------------- sync

namespace {

struct SyncDeleter {
  void operator()(iSync *s) const { syncClose(s, nullptr); }
};
using SyncPtr = std::unique_ptr<iSync, SyncDeleter>;

SyncPtr openSync(iSync::tSpecies species, uint32_t caps, const char *name, int32_t *st, uint32_t initial = 0,
                 uint32_t maximum = 1) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = caps;
  p.name = name;
  p.initialValue = initial;
  p.maximumCount = maximum;
  return SyncPtr(syncOpen(p, st));
}

// A raw interface-5 request: header, then items as given.
struct Raw {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(24, 0);
  explicit Raw(palgate::sync::tMethod method) {
    uint32_t iface = palgate::kInterfaceSync;
    memcpy(&bytes[8], &iface, 4);
    memcpy(&bytes[12], &method, 4);
  }
  Raw &u32(uint32_t v) { return put(&v, 4); }
  Raw &u64(uint64_t v) { return put(&v, 8); }
  Raw &put(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  // Sends it inband; the reply's status word, and the reply.
  int32_t send(std::vector<uint8_t> &reply) {
    int32_t st = 0;
    uint32_t conn = palGateConnection(&st);
    size_t out = reply.size();
    if (IOConnectCallStructMethod(conn, palgate::kSelectorCallOnCopiedData, bytes.data(), bytes.size(), reply.data(),
                                  &out) != KERN_SUCCESS)
      return 1;
    int32_t word;
    memcpy(&word, reply.data(), 4);
    return word;
  }
};

}  // namespace

TEST(GateSync, KernelCapabilitiesBuildKernelObjects) {
  struct Case {
    iSync::tSpecies species;
    uint32_t caps;
    const char *name;
  } cases[] = {{iSync::kSpeciesMutex, 0x2, nullptr},      {iSync::kSpeciesMutex, 0x10001, "qvgate.m"},
               {iSync::kSpeciesSemaphore, 0x2, nullptr},  {iSync::kSpeciesEventAuto, 0x22, nullptr},
               {iSync::kSpeciesEventGate, 0x2, nullptr}};
  for (const Case &c : cases) {
    int32_t st = 0;
    SyncPtr s = openSync(c.species, c.caps, c.name, &st);
    ASSERT_NE(s, nullptr) << c.species << "/" << c.caps;
    EXPECT_EQ(typeid(*s), typeid(tSyncUserKernel));
    EXPECT_EQ(st, 0);
    EXPECT_NE(static_cast<tSyncUserKernel *>(s.get())->handle(), 0u);
  }
  int32_t st = 0;
  EXPECT_EQ(openSync(iSync::kSpeciesMutex, 0x1, nullptr, &st), nullptr);  // named without a name
  EXPECT_EQ(st, -50000);
  // A semaphore under a mutex's name gets no handle; its calls fail in the kernel.
  st = 0;
  SyncPtr m = openSync(iSync::kSpeciesMutex, 0x10001, "qvgate.shared", &st);
  SyncPtr s = openSync(iSync::kSpeciesSemaphore, 0x1, "qvgate.shared", &st);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(static_cast<tSyncUserKernel *>(s.get())->handle(), 0u);
  EXPECT_EQ(s->acquire(0, &st), 0u);
  EXPECT_EQ(st, -50004);
}

TEST(GateSync, NamedMutexAcrossProcessesAndItsHolderKilled) {
  ClientProcess holder = client(), waiter = client();
  EXPECT_EQ(ask(holder, "sync qvgate.kill 0 65537"), "sync 0");
  EXPECT_EQ(ask(holder, "acquire qvgate.kill 4294967295"), "acquire 1 0");
  EXPECT_EQ(ask(waiter, "sync qvgate.kill 0 65537"), "sync 0");
  EXPECT_EQ(ask(waiter, "acquire qvgate.kill 0"), "acquire 0 -50550");
  waiter.send("acquire qvgate.kill 4294967295");
  std::string blocked = "blocked " + std::to_string(waiter.pid());
  ASSERT_TRUE(kernelhost::waitFor([&] { return kernelhost::control(blocked) == "1\n"; }));
  holder.kill9();
  EXPECT_EQ(waiter.line(), "acquire 4294967295 50551");
  EXPECT_EQ(ask(waiter, "release qvgate.kill"), "release 0");
}

TEST(GateSync, SemaphoreTimeoutTravelsInTheStatusArray) {
  int32_t st = 0;
  SyncPtr s = openSync(iSync::kSpeciesSemaphore, 0x2, nullptr, &st, 0, 1);
  ASSERT_EQ(st, 0);
  uint64_t handle = static_cast<tSyncUserKernel *>(s.get())->handle();
  Raw acquire(palgate::sync::kAcquire);
  acquire.u64(handle).u32(iSync::kSpeciesSemaphore).u32(5).u32(1).u32(0);
  std::vector<uint8_t> reply(28, 0xAA);
  EXPECT_EQ(acquire.send(reply), 0);
  int32_t result, count, element;
  memcpy(&result, &reply[8], 4);
  memcpy(&count, &reply[12], 4);
  memcpy(&element, &reply[16], 4);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(element, -50550);
  // Through the proxy: released once, taken once, then a timeout again.
  s->release(&st);
  EXPECT_EQ(s->acquire(5, &st), 1u);
  EXPECT_EQ(s->acquire(5, &st), 0u);
  EXPECT_EQ(st, -50550);
}

TEST(GateSync, MalformedRequestsAreRefused) {
  int32_t st = 0;
  SyncPtr s = openSync(iSync::kSpeciesSemaphore, 0x2, nullptr, &st, 1, 1);
  uint64_t handle = static_cast<tSyncUserKernel *>(s.get())->handle();
  const char noNul[4] = {'a', 'b', 'c', 'd'};
  std::vector<Raw> bad;
  bad.push_back(std::move(Raw(palgate::sync::kAcquire).u64(handle).u32(1)));                // cut inside the items
  bad.push_back(std::move(Raw(palgate::sync::kAcquire).u64(handle).u32(1).u32(0).u32(0)));  // status count 0
  bad.push_back(
      std::move(Raw(palgate::sync::kCreateMutex).u32(2).u32(4).put(noNul, 4).u32(1).u32(0)));  // name lacking its NUL
  bad.push_back(std::move(Raw(palgate::sync::kCreateMutex).u32(2).u32(4000).put(noNul, 4)));  // name count past the end
  for (Raw &r : bad) {
    std::vector<uint8_t> reply(32, 0);
    EXPECT_EQ(r.send(reply), -50004);
  }
  EXPECT_EQ(s->acquire(0, &st), 1u);  // nothing was taken by the refused requests
}

TEST(GateSync, ABlockedThreadLeavesTheOtherCallsOfItsProcessFast) {
  int32_t st = 0;
  SyncPtr gate = openSync(iSync::kSpeciesEventGate, 0x2, nullptr, &st);
  ASSERT_EQ(st, 0);
  std::atomic<uint32_t> got{0};
  std::thread blocked([&] {
    int32_t s = 0;
    got = gate->acquire(iSync::kTimeoutInfinite, &s);
  });
  // While that thread waits inside the kernel, this thread's calls run.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(_checkVersion(kPalCurrentVersion, nullptr), 0);
  EXPECT_EQ(got.load(), 0u);
  gate->set(iSync::kAttributeEventState, 1, &st);
  blocked.join();
  EXPECT_EQ(got.load(), 1u);
}

TEST(Gate, AForkedChildInheritsNoConnection) {
  ASSERT_EQ(_checkVersion(kPalCurrentVersion, nullptr), 0);
  void *page = qviokitArenaAllocPages(4096);
  ASSERT_NE(page, nullptr);
  memset(page, 1, 4096);
  pid_t child = fork();
  if (child == 0) {
    // The child's arena pages are its own; its gate calls fail in transport.
    memset(page, 2, 4096);
    int32_t st = 0;
    uint64_t s = 0, f = 0;
    sysInfoGetTimeMacOSX(s, f, &st);
    _exit(_checkVersion(kPalCurrentVersion, nullptr) == -50202 && st == -50202 ? 0 : 1);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_EQ(static_cast<uint8_t *>(page)[0], 1);
  EXPECT_EQ(_checkVersion(kPalCurrentVersion, nullptr), 0);  // the parent's connection stays
  qviokitArenaFreePages(page, 4096);
  void *again = qviokitArenaAllocPages(4096);
  EXPECT_EQ(static_cast<uint8_t *>(again)[0], 0);  // freed pages read as zeros
  qviokitArenaFreePages(again, 4096);
}

// ------------------------------------------------------------ libraries

#include "qv/pal/palLib.h"

namespace {

void installTestKext() { kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE); }
bool kextLoaded() { return countIn(kernelhost::control("kexts"), "qvtestkext") == 1; }

}  // namespace

TEST(GateLibraries, UrlsAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char *url;
    uint32_t answer;
    int32_t status;
  } queries[] = {{"palltp://localhost/Foo", 2, 0},          {"palltp://otherhost/Foo", 0, -50256},
                 {"palktp://localhost/PALUSER", 0, -50018}, {"palktp://localhost/", 0, -50018},
                 {"ftp://localhost/x", 0, -50018},          {"palptp://localhost/x", 0, -50256},
                 {"palktp", 0, -50018},                     {nullptr, 0, -50018}};
  for (const Case &c : queries) {
    int32_t st = 0;
    iLib::tParamLoad p;
    p.url = c.url;
    EXPECT_EQ(libQueryLoad(p, &st), c.answer) << (c.url ? c.url : "null");
    EXPECT_EQ(st, c.status) << (c.url ? c.url : "null");
  }
  struct Load {
    const char *url;
    uint32_t flags;
    int32_t status;
  } loads[] = {{"palktp://", 0, -50018},  // shorter than the scheme part: never read past
               {"ftp://localhost/abcdefgh", 0, -50150},
               {"palktp://localhost/../x", 0, -50018},
               {"palktp://localhost/x", 0x80010000, -50256},
               {"palltp://localhost/nosuch.dylib", 0, -50258}};
  for (const Load &l : loads) {
    int32_t st = 0;
    iLib::tParamLoad p;
    p.url = l.url;
    p.flags = l.flags;
    EXPECT_EQ(libLoad(p, &st), nullptr) << l.url;
    EXPECT_EQ(st, l.status) << l.url;
  }
  int32_t st = 0;
  libUnload(reinterpret_cast<iLib *>(&st), &st);
  EXPECT_EQ(st, -50004);
}

TEST(GateLibraries, KernelLibraryOnDemandWithItsSocketsAndDispatchers) {
  installTestKext();
  ASSERT_FALSE(kextLoaded());
  ClientProcess a = client(), b = client();
  EXPECT_EQ(ask(a, "lib palktp://localhost/qvtestkext"), "lib 0");
  EXPECT_TRUE(kextLoaded());
  EXPECT_EQ(ask(a, "kextunload qvtestkext"), "kextunload -50251");  // open: refused
  EXPECT_TRUE(kextLoaded());
  EXPECT_EQ(ask(a, "socket"), "socket 0");
  EXPECT_EQ(ask(a, "echo hello"), "echo hello 5 0");
  EXPECT_EQ(ask(a, "dispatch"), "dispatch 1 0");
  std::string token = ask(a, "token").substr(6);
  EXPECT_EQ(ask(b, "lib PALKTP://LOCALHOST/qvtestkext"), "lib 0");
  EXPECT_EQ(ask(b, "foreign " + token), "foreign -50503");  // another process's socket
  EXPECT_EQ(ask(a, "echo still"), "echo still 5 0");
  // A dispatcher the kernel never exported.
  uint8_t record[40] = {};
  uint64_t target = 0x1234560;
  memcpy(record, &target, 8);
  int32_t st = 0;
  size_t out = sizeof record;
  EXPECT_EQ(
      IOConnectCallStructMethod(palGateConnection(&st), palgate::kSelectorCallOnCopiedData, record, 40, record, &out),
      kIOReturnNoMemory);
  // The last close of an extension loaded on demand unloads it.
  EXPECT_EQ(ask(b, "unload"), "unload 0");
  EXPECT_EQ(ask(a, "unload"), "unload 0");
  EXPECT_TRUE(kernelhost::waitFor([] { return !kextLoaded(); }));
}

TEST(GateLibraries, AClientKilledMidCallIsCleanedUpOnceAfterTheCall) {
  installTestKext();
  ClientProcess a = client(), b = client();
  EXPECT_EQ(ask(a, "lib palktp://localhost/qvtestkext"), "lib 0");
  EXPECT_EQ(ask(a, "socket"), "socket 0");
  EXPECT_EQ(ask(b, "lib palktp://localhost/qvtestkext"), "lib 0");
  EXPECT_EQ(ask(b, "socket"), "socket 0");
  struct Stats {
    unsigned destroyed = 0, inCall = 0, opens = 0, closes = 0, inside = 0;
  };
  auto stats = [&] {
    Stats v;
    sscanf(ask(b, "stats").c_str(), "stats %u %u %u %u %u", &v.destroyed, &v.inCall, &v.opens, &v.closes, &v.inside);
    return v;
  };
  Stats before = stats(), now;
  a.send("wait");
  ASSERT_TRUE(kernelhost::waitFor([&] { return stats().inside == before.inside + 1; }));
  a.kill9();
  EXPECT_EQ(a.wait(), 128 + 9);
  now = stats();
  EXPECT_EQ(now.destroyed, before.destroyed);  // nothing destroyed while the call runs
  EXPECT_EQ(now.closes, before.closes);
  EXPECT_EQ(ask(b, "wake").substr(0, 4), "woke");
  ASSERT_TRUE(kernelhost::waitFor([&] {
    now = stats();
    return now.destroyed == before.destroyed + 1 && now.closes == before.closes + 1;  // once, after the call
  }));
  EXPECT_EQ(now.inCall, before.inCall);
  EXPECT_EQ(ask(b, "unload"), "unload 0");
}

// ------------------------------------------------------------ bad input

#include <qv/platform/kernel/client/kernwire.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

namespace wire = qv::kernwire;

int rawLane() { return wire::connectSocket(wire::kSocketPath); }

// Sends raw bytes; the answer's type and first word, or -1 when the host
// closed the lane.
int answer(int fd, const std::vector<uint8_t> &bytes, int32_t *word = nullptr, int attach = -1) {
  if (!wire::sendFrame(fd, bytes, attach)) return -1;
  std::vector<uint8_t> in;
  if (wire::recvFrame(fd, in) <= 0) return -1;
  wire::Reader r(in.data(), in.size());
  if (word && !r.i32(*word)) return -1;
  return int(r.type());
}

}  // namespace

TEST(GateHost, MalformedFramesCloseTheLane) {
  std::vector<std::vector<uint8_t>> frames;
  frames.push_back({1, 2, 3, 4, 5});  // short
  std::vector<uint8_t> badMagic = wire::Writer(wire::Type::Match, 0).text("PalKernelService").finish();
  badMagic[0] ^= 0xFF;
  frames.push_back(badMagic);
  std::vector<uint8_t> badLength = wire::Writer(wire::Type::Match, 0).text("PalKernelService").finish();
  badLength[12] += 1;
  frames.push_back(badLength);
  frames.push_back(wire::Writer(wire::Type(77), 0).u32(0).finish());            // unknown
  frames.push_back(wire::Writer(wire::Type::Call, 0).u32(3).finish());          // before OPEN
  frames.push_back(wire::Writer(wire::Type::Match, 0).raw("abc", 3).finish());  // name without NUL
  for (auto &f : frames) {
    int fd = rawLane();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(answer(fd, f), -1);
    close(fd);
  }
}

TEST(GateHost, JoinNeedsTokenAndPidAndCountsAreChecked) {
  int fd = rawLane();
  int32_t word = 1;
  ASSERT_EQ(answer(fd, wire::Writer(wire::Type::Match, 0).text("PalKernelService").finish(), &word),
            int(wire::Type::Matched));
  ASSERT_EQ(word, 1);
  close(fd);
  int primary = rawLane();
  std::vector<uint8_t> in;
  ASSERT_TRUE(wire::sendFrame(primary, wire::Writer(wire::Type::Open, 0).u32(1).u32(0).u64(0).u64(0).finish()));
  ASSERT_GT(wire::recvFrame(primary, in), 0);
  wire::Reader r(in.data(), in.size());
  int32_t result;
  uint32_t id;
  uint8_t token[16];
  ASSERT_TRUE(r.i32(result) && r.u32(id) && r.raw(token, 16));
  ASSERT_EQ(result, 0);
  // Counts beyond the table: refused before any method runs.
  std::vector<uint64_t> scalars(17, 0);
  wire::Writer call(wire::Type::Call, 0);
  call.u32(palgate::kSelectorCallOnMappedAddresses).u32(17).u32(0).u32(0).u32(0).raw(scalars.data(), 17 * 8);
  EXPECT_EQ(answer(primary, call.finish(), &word), int(wire::Type::Reply));
  EXPECT_EQ(word, kIOReturnBadArgument);
  // JOIN: a wrong token is refused; the right token from another pid too.
  uint8_t wrong[16];
  memcpy(wrong, token, 16);
  wrong[3] ^= 1;
  int lane = rawLane();
  EXPECT_EQ(answer(lane, wire::Writer(wire::Type::Join, 0).u32(id).raw(wrong, 16).finish(), &word),
            int(wire::Type::Opened));
  EXPECT_EQ(word, kIOReturnNotPrivileged);
  close(lane);
  pid_t child = fork();
  if (child == 0) {
    int l = rawLane();
    int32_t w = 0;
    int t = answer(l, wire::Writer(wire::Type::Join, 0).u32(id).raw(token, 16).finish(), &w);
    _exit(t == int(wire::Type::Opened) && w == kIOReturnNotPrivileged ? 0 : 1);
  }
  int ws = 0;
  waitpid(child, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  lane = rawLane();
  EXPECT_EQ(answer(lane, wire::Writer(wire::Type::Join, 0).u32(id).raw(token, 16).finish(), &word),
            int(wire::Type::Opened));
  EXPECT_EQ(word, 0);
  close(lane);
  // Regions: memory only.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(answer(primary, wire::Writer(wire::Type::Region, 0).u64(0x10000).u64(4096).finish(), &word, pipeFds[0]),
            int(wire::Type::Regioned));
  EXPECT_EQ(word, kIOReturnBadArgument);
  close(pipeFds[0]);
  close(pipeFds[1]);
  int mem = memfd_create("region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(mem, 4096), 0);
  ASSERT_EQ(fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK), 0);  // memory that cannot shrink under the host
  EXPECT_EQ(answer(primary, wire::Writer(wire::Type::Region, 0).u64(0x10000).u64(4096).finish(), &word, mem),
            int(wire::Type::Regioned));
  EXPECT_EQ(word, 0);
  EXPECT_EQ(answer(primary, wire::Writer(wire::Type::Region, 0).u64(0x20000).u64(8192).finish(), &word, mem),
            int(wire::Type::Regioned));
  EXPECT_EQ(word, kIOReturnBadArgument);  // larger than the file
  EXPECT_EQ(answer(primary, wire::Writer(wire::Type::Unregion, 0).u64(0x10000).finish(), &word),
            int(wire::Type::Regioned));
  EXPECT_EQ(word, 0);
  close(mem);
  EXPECT_EQ(answer(primary, wire::Writer(wire::Type::Close, 0).finish(), &word), int(wire::Type::Closed));
  close(primary);
}

extern "C" iLib::iDispatcher *iLib_exportDispatcher(const char *name, void (*function)(void *), int32_t *status);
extern "C" void iLib_unexportDispatcher(iLib::iDispatcher *dispatcher, int32_t *status);

int32_t socketCleanupU(void *context);  // the "socket" row's cleanup

namespace {
// The test extension as a kernel library of this process, with one socket.
struct KextInThisProcess {
  iLib *lib = nullptr;
  iLibSocket *socket = nullptr;
  bool open() {
    installTestKext();
    int32_t st = 0;
    iLib::tParamLoad p;
    p.url = "palktp://localhost/qvtestkext";
    lib = libLoad(p, &st);
    if (lib) socket = lib->createSocketByName("qvtestkext", nullptr, 0, &st);
    return st == 0 && socket;
  }
};
}  // namespace

// The "socket" row's cleanup has the kernel destroy this process's sockets:
// a socket made before it is unknown afterwards.
TEST(GateLibraries, TheSocketRowHasTheKernelDestroyThisProcessesSockets) {
  KextInThisProcess k;
  ASSERT_TRUE(k.open());
  iLib *lib = k.lib;
  iLibSocket *&socket = k.socket;
  int32_t st = 0;
  auto echo = [&](int32_t *status) {
    char out[16] = {};
    uint32_t used = 0;
    (*socket)(const_cast<char *>("hi"), 2, out, sizeof out, &used, 0, 0, status);
    return used;
  };
  EXPECT_EQ(echo(&st), 2u);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(socketCleanupU(nullptr), 0);
  EXPECT_EQ(echo(&st), 0u);
  EXPECT_LT(st, 0);
  st = 0;
  lib->destroySocket(socket, &st);  // already gone in the kernel
  EXPECT_EQ(socket, nullptr);
  st = 0;
  libUnload(lib, &st);
  EXPECT_EQ(st, 0);
}

// A call without input or output carries both as empty blocks: it reaches
// the extension (which writes its used count) and answers its status.
TEST(GateLibraries, SocketCallWithNullBuffersReachesTheExtension) {
  KextInThisProcess k;
  ASSERT_TRUE(k.open());
  int32_t st = 0;
  uint32_t used = 7;
  (*k.socket)(nullptr, 0, nullptr, 0, &used, 0, 0, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(used, 0u);
  char out[4] = {};
  (*k.socket)(const_cast<char *>("ok"), 2, out, sizeof out, &used, 0, 0, &st);  // the connection still works
  EXPECT_EQ(st, 0);
  EXPECT_EQ(used, 2u);
  k.lib->destroySocket(k.socket, &st);
  libUnload(k.lib, &st);
  EXPECT_EQ(st, 0);
}

// A library asks the kernel for a dispatcher's handle once per name: the
// reference stays after the kernel withdraws the name, and calls through it
// are then refused by the kernel, until the name is exported again.
TEST(GateLibraries, GetDispatcherAsksTheKernelOncePerName) {
  KextInThisProcess k;
  ASSERT_TRUE(k.open());
  iLib *lib = k.lib;
  iLibSocket *&socket = k.socket;
  int32_t st = 0;
  auto command = [&](uint32_t c) {
    int32_t s = 0;
    char in = 0, out[8];
    uint32_t used = 0;
    (*socket)(&in, 1, out, sizeof out, &used, c, 0, &s);
    EXPECT_EQ(s, 0);
  };
  uint8_t block[64] = {};
  uint32_t length = sizeof block;
  memcpy(block, &length, 4);
  iLib::iDispatcherReference *edit = lib->getDispatcher("qvtestkext.edit", &st);
  ASSERT_NE(edit, nullptr);
  command(4);  // withdrawn in the kernel
  EXPECT_EQ(lib->getDispatcher("qvtestkext.edit", &st), edit);
  EXPECT_EQ(st, 0);
  (*edit)(block, length, 0, &st);
  EXPECT_LT(st, 0);  // the kernel refuses the call; its status word stays in the kernel
  EXPECT_EQ(block[4], 0);
  st = 0;
  EXPECT_EQ(lib->getDispatcher("qvtestkext.other", &st), nullptr);  // a new name is asked for
  EXPECT_EQ(st, -50004);
  command(5);
  st = 0;
  (*edit)(block, length, 0, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(block[4], 0xE1);
  lib->destroySocket(socket, &st);
  libUnload(lib, &st);
  EXPECT_EQ(st, 0);
}

TEST(GateLibraries, ExportedDispatchersOfThisProcess) {
  static int calls;
  auto bump = [](void *) { ++calls; };
  int32_t st = 0;
  iLib::iDispatcher *d = iLib_exportDispatcher("qvgate.local", bump, &st);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(iLib_exportDispatcher("qvgate.local", bump, &st), nullptr);  // the name is taken
  EXPECT_EQ(st, -50500);
  st = 0;
  EXPECT_EQ(tLib::getExportedDispatcher("qvgate.local", &st), d);
  EXPECT_TRUE(iLib::isValidDispatcher(d, st));
  d->libDispatch(nullptr);
  EXPECT_EQ(calls, 1);
  iLib_unexportDispatcher(d, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(tLib::getExportedDispatcher("qvgate.local", &st), nullptr);
  EXPECT_EQ(st, -50004);
}

// Last in the file: palkern does not unload while a process is connected
// or an extension depends on it (the test extension stays: a killed
// client's open keeps its count raised); a stop request ends the host.
TEST(GateHost, PalkernStaysWhileUsedAndTheHostStopsOnRequest) {
  ASSERT_EQ(_checkVersion(kPalCurrentVersion, nullptr), 0);
  int32_t st = 0;
  invokeKExtCommand("/sbin/kextunload", "palkern", &st);
  EXPECT_EQ(st, kPalErrLoaderFailed);
  EXPECT_TRUE(kernelhost::HostProcess::running());
  libKernelDriverCleanup(nullptr);
  ASSERT_TRUE(kernelhost::waitFor([] { return kernelhost::control("tasks") == "0\n"; }))
      << kernelhost::control("pids") << " self " << getpid();
  ASSERT_TRUE(kextLoaded());
  st = 0;
  invokeKExtCommand("/sbin/kextunload", "palkern", &st);
  EXPECT_EQ(st, kPalErrLoaderFailed);
  int stops = countIn(kernelLog(), "palkernd: stopped");
  EXPECT_EQ(kernelhost::control("stop"), "ok\n");
  EXPECT_TRUE(kernelhost::waitFor([&] { return countIn(kernelLog(), "palkernd: stopped") == stops + 1; }));
  EXPECT_FALSE(kernelhost::HostProcess::running());
}

