// Lib sockets and the kernel-extension registry, with simulated processes.
#include "qv/pal/kernel/libK.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "qv/pal/kernel/PalKernelService.h"
#include "palkern_fixture.h"

extern "C" void libKernelExtensionFailAllocations(uint32_t site, uint32_t count);

namespace {

using kernelhost::SimTask;

struct Echo : iLibSocket {
  void operator()(void *in, uint32_t inSize, void *out, uint32_t outSize, uint32_t *used, uint32_t, uint32_t,
                  int32_t *) override {
    uint32_t n = inSize < outSize ? inSize : outSize;
    memcpy(out, in, n);
    if (used) *used = n;
  }
};

struct Listener : iLibSocketListener {
  int destroyed = 0;
  iLibSocket *createSocket(void *, uint32_t, int32_t *) override { return new Echo; }
  void destroySocket(iLibSocket *&s, int32_t *) override {
    delete s;
    s = nullptr;
    ++destroyed;
  }
};

int gEvents[4];
int32_t lifecycle(int32_t event) {
  if (event >= 0 && event < 4) ++gEvents[event];
  return 0;
}

class Lib : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
    ASSERT_TRUE(service && service->init(nullptr) && service->attach(IOService::getResourceService()) &&
                service->start(IOService::getResourceService()));
    ASSERT_TRUE(a.open(service));
    ASSERT_TRUE(b.open(service));
  }
  void TearDown() override {
    a.close();
    b.close();
    service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
  }
  SimTask a{101}, b{102};
  PalKernelService *service = nullptr;
};

TEST_F(Lib, ListenersAndSocketsBelongToTheirOwners) {
  Listener l1, l2;
  int32_t st = 0;
  uint32_t t1 = iLibSocketListener::registerSocketListener(&l1, "echo", &st);
  EXPECT_EQ(t1, 0xC0000000u);
  EXPECT_EQ(iLibSocketListener::registerSocketListener(&l2, "echo", &st), 0u);
  EXPECT_EQ(st, kPalErrListenerExists);
  st = 0;
  EXPECT_EQ(iLibSocketListener::registerSocketListener(&l1, "other", &st), 0u);
  EXPECT_EQ(st, kPalErrListenerExists);
  int32_t sa = 0, sb = 0;
  EXPECT_EQ(a.run([&] { return createSocketInKernel("nobody", 0, nullptr, 0, &sa); }), 0u);
  EXPECT_EQ(sa, kPalErrNoListener);
  sa = 0;
  uint32_t s = a.run([&] { return createSocketInKernel("echo", 0, nullptr, 0, &sa); });
  ASSERT_NE(s, 0u);
  char out[8] = {};
  uint32_t used = 9;
  b.run([&] { callSocketInKernel(s, (void *)"hey", 3, out, sizeof out, &used, 0, 0, &sb); });
  EXPECT_EQ(sb, kPalErrNoSocket);  // another process's socket
  EXPECT_EQ(used, 0u);
  sb = 0;
  b.run([&] { destroySocketInKernel(s, &sb); });
  EXPECT_EQ(sb, kPalErrNoSocket);
  a.run([&] { callSocketInKernel(s, (void *)"hey", 3, out, sizeof out, &used, 0, 0, &sa); });
  EXPECT_EQ(sa, 0);
  EXPECT_EQ(used, 3u);
  // Unregistering the listener destroys its sockets everywhere.
  st = 0;
  iLibSocketListener::unregisterSocketListener(t1, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(l1.destroyed, 1);
  a.run([&] { callSocketInKernel(s, nullptr, 0, nullptr, 0, nullptr, 0, 0, &sa); });
  EXPECT_EQ(sa, kPalErrNoSocket);
  st = 0;
  iLibSocketListener::unregisterSocketListener(t1, &st);
  EXPECT_EQ(st, kPalErrTokenUnknown);
}

TEST_F(Lib, ExtensionOpensAndClosesPerProcess) {
  memset(gEvents, 0, sizeof gEvents);
  tLibKernelExtensionInfo info{"QvExt", lifecycle, 0};
  int32_t st = 0;
  libRegisterKernelExtension(&info, &st);
  int32_t sa = 0, sb = 0;
  EXPECT_EQ(a.run([&] { return libOpenKernelExtension("nosuch", 0, &sa); }), 0xCFFFFFFFu);
  EXPECT_EQ(sa, 0);
  uint32_t token = a.run([&] { return libOpenKernelExtension("qvext", 0, &sa); });  // case ignored
  ASSERT_NE(token, 0xCFFFFFFFu);
  a.run([&] { return libOpenKernelExtension("QVEXT", 1, &sa); });
  EXPECT_EQ(info.openCount, 2u);
  EXPECT_EQ(gEvents[2], 2);
  // Another process cannot close this process's opens.
  EXPECT_EQ(b.run([&] { return libCloseKernelExtension(token, &sb); }), 0u);
  EXPECT_EQ(sb, kPalErrTokenUnknown);
  EXPECT_EQ(info.openCount, 2u);
  EXPECT_EQ(a.run([&] { return libCloseKernelExtension(token, &sa); }), 0u);
  EXPECT_EQ(a.run([&] { return libCloseKernelExtension(token, &sa); }), 1u);  // the last, opened with mode 1
  EXPECT_EQ(info.openCount, 0u);
  EXPECT_EQ(a.run([&] { return libCloseKernelExtension(token, &sa); }), 0u);  // more closes than opens
  EXPECT_EQ(sa, kPalErrTokenUnknown);
  EXPECT_EQ(info.openCount, 0u);  // never below 0
  sa = 0;
  EXPECT_EQ(a.run([&] { return libCloseKernelExtension(0xC1234567, &sa); }), 0u);
  EXPECT_EQ(sa, kPalErrTokenUnknown);
  // A process that ends with two opens: told twice, the count stays.
  sb = 0;
  b.run([&] { return libOpenKernelExtension("QvExt", 0, &sb); });
  b.run([&] { return libOpenKernelExtension("QvExt", 0, &sb); });
  int closes = gEvents[3];
  b.die();
  EXPECT_EQ(gEvents[3], closes + 2);
  EXPECT_EQ(info.openCount, 2u);
  libUnregisterKernelExtension(&info, &st);
  libUnregisterKernelExtension(&info, &st);  // not registered: nothing
  EXPECT_EQ(st, 0);
}

// A process that ends with opens left: each round tells the extension of
// its last open entry and drops that extension's first entry.
std::vector<char> gClosed;
int32_t lifecycleA(int32_t event) {
  if (event == 3) gClosed.push_back('A');
  return 0;
}
int32_t lifecycleB(int32_t event) {
  if (event == 3) gClosed.push_back('B');
  return 0;
}

TEST_F(Lib, AProcessEndClosesTheLastOpenedExtensionFirst) {
  gClosed.clear();
  tLibKernelExtensionInfo extA{"QvExtA", lifecycleA, 0}, extB{"QvExtB", lifecycleB, 0};
  int32_t st = 0;
  libRegisterKernelExtension(&extA, &st);
  libRegisterKernelExtension(&extB, &st);
  int32_t sa = 0;
  for (const char *name : {"QvExtA", "QvExtB", "QvExtA"}) a.run([&] { return libOpenKernelExtension(name, 0, &sa); });
  ASSERT_EQ(sa, 0);
  a.die();
  EXPECT_EQ((std::vector<char>{'A', 'A', 'B'}), gClosed);
  EXPECT_EQ(extA.openCount, 2u);
  EXPECT_EQ(extB.openCount, 1u);
  libUnregisterKernelExtension(&extA, &st);
  libUnregisterKernelExtension(&extB, &st);
}

// An open entry that cannot be allocated fails that open and every later
// open of the same process (the extension is not told), not another's.
TEST_F(Lib, AFailedOpenEntryFailsTheProcessesLaterOpensOnly) {
  memset(gEvents, 0, sizeof gEvents);
  tLibKernelExtensionInfo info{"QvExt", lifecycle, 0};
  int32_t st = 0;
  libRegisterKernelExtension(&info, &st);
  libKernelExtensionFailAllocations(0, 1);
  for (int i = 0; i < 2; ++i) {
    int32_t sa = 0;
    EXPECT_NE(a.run([&] { return libOpenKernelExtension("QvExt", 0, &sa); }), 0xCFFFFFFFu) << i;
    EXPECT_EQ(sa, kPalErrMemoryFull) << i;
  }
  EXPECT_EQ(info.openCount, 0u);
  EXPECT_EQ(gEvents[2], 0);
  int32_t sb = 0;
  uint32_t token = b.run([&] { return libOpenKernelExtension("QvExt", 0, &sb); });
  EXPECT_EQ(sb, 0);
  EXPECT_EQ(info.openCount, 1u);
  EXPECT_EQ(gEvents[2], 1);
  EXPECT_EQ(b.run([&] { return libCloseKernelExtension(token, &sb); }), 0u);
  EXPECT_EQ(info.openCount, 0u);
  // The second open's entry stayed: the process's end closes it.
  int closes = gEvents[3];
  a.die();
  EXPECT_EQ(gEvents[3], closes + 1);
  EXPECT_EQ(info.openCount, 0u);
  libUnregisterKernelExtension(&info, &st);
}

// A callback that waits (on its process, say) holds up no other process:
// while one process's open, close or clean-up is in the extension's
// callback, another process opens and closes the extension and a new
// process starts.
struct HeldCallback {
  std::mutex mutex;
  std::condition_variable cv;
  int32_t event = -1;  // the event whose next callback waits until let go
  bool inside = false;
  int events[4] = {};
} gHeld;

int32_t holdingLifecycle(int32_t event) {
  std::unique_lock<std::mutex> l(gHeld.mutex);
  if (event == gHeld.event) {
    gHeld.event = -1;
    gHeld.inside = true;
    gHeld.cv.notify_all();
    gHeld.cv.wait(l, [] { return !gHeld.inside; });
  }
  if (event >= 0 && event < 4) ++gHeld.events[event];
  return 0;
}

TEST_F(Lib, ACallbackThatWaitsHoldsUpNoOtherProcess) {
  memset(gHeld.events, 0, sizeof gHeld.events);
  tLibKernelExtensionInfo info{"QvExt", holdingLifecycle, 0};
  int32_t st = 0;
  libRegisterKernelExtension(&info, &st);
  uint32_t token = 0, closed = 1;
  int32_t sa = 0;
  const struct {
    const char *name;
    int32_t event;
    std::function<void()> held;  // on a thread of process a
    uint32_t count;              // the open count after it
  } cases[] = {
      {"open", 2, [&] { token = libOpenKernelExtension("QvExt", 0, &sa); }, 1},
      {"close", 3, [&] { closed = libCloseKernelExtension(token, &sa); }, 0},
      {"clean-up of a process with an open", 3,
       [&] {
         libOpenKernelExtension("QvExt", 0, &sa);
         cleanupKernelExtensionLoaderProcess(nullptr);
       },
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(gHeld.mutex);
      gHeld.event = c.event;
    }
    std::thread held = a.spawn(c.held);
    ASSERT_TRUE(kernelhost::waitUntil([] {
      std::lock_guard<std::mutex> g(gHeld.mutex);
      return gHeld.inside;
    }));
    std::atomic<int> others{0};
    int32_t sb = 0;
    uint32_t last = 1;
    std::thread other = b.spawn([&] {
      uint32_t t = libOpenKernelExtension("QvExt", 0, &sb);
      last = libCloseKernelExtension(t, &sb);
      ++others;
    });
    SimTask started{103};
    bool opened = false;
    std::thread starter([&] {
      opened = started.open(service);
      ++others;
    });
    EXPECT_TRUE(kernelhost::waitUntil([&] { return others == 2; }));
    {
      std::lock_guard<std::mutex> g(gHeld.mutex);
      gHeld.inside = false;
      gHeld.cv.notify_all();
    }
    held.join();
    other.join();
    starter.join();
    started.close();
    EXPECT_EQ(sb, 0);
    EXPECT_EQ(last, 0u);
    EXPECT_TRUE(opened);
    EXPECT_EQ(sa, 0);
    EXPECT_EQ(info.openCount, c.count);
  }
  EXPECT_EQ(closed, 0u);
  // Told of a's two opens and b's three, and of a's close and clean-up and
  // b's three closes.
  EXPECT_EQ(gHeld.events[2], 5);
  EXPECT_EQ(gHeld.events[3], 5);
  libUnregisterKernelExtension(&info, &st);
}

// A process-list entry that cannot be allocated fails that process's open
// of palkern and every later one, each with its "Memory full" line.
TEST_F(Lib, AFailedProcessListEntryFailsEveryLaterProcess) {
  const std::string line = "initKernelExtensionLoaderPackage: Memory full. status=-50352";
  EXPECT_EQ(host->countLog(line), 0);
  libKernelExtensionFailAllocations(1, 1);
  SimTask c{103}, d{104};
  EXPECT_FALSE(c.open(service));
  EXPECT_EQ(host->countLog(line), 1);
  EXPECT_FALSE(d.open(service));  // no allocation fails now: the failure is remembered
  EXPECT_EQ(host->countLog(line), 2);
}

}  // namespace
