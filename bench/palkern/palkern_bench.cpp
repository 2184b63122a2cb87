// Uncontended acquire/release of the kernel mutexes (fast, recursive,
// user/kernel) beside a pthread mutex, and one gate call (2.2, the pointer
// size) through gateDispatchCall. The device tree with 1,000 PCI devices:
// a handle lookup, a 32-bit attribute read, a find of every device (mode 4),
// and a soup lookup of the last of 1,000 keys (soups are linear walks).
#include <benchmark/benchmark.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>
#include <pthread.h>
#include <string.h>

#include <vector>

#include "qv/pal/palSync.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/gateK.h"

extern "C" void palkernModuleInit(void);

namespace {

struct Kernel {
  // Module initialisation runs after the host is built.
  Kernel() : host(options()) { palkernModuleInit(); }
  static kernelhost::Options options() {
    kernelhost::Options o;
    o.logPath = "";
    return o;
  }
  kernelhost::KernelHost host;
};
// A function-local static: the kernel is built on first use and shared by every benchmark in this
// file.
Kernel &kernel() {
  static Kernel k;
  return k;
}

// Opens one mutex with the given capabilities and times uncontended acquire and release pairs; st
// is shared by all calls, so only its value after close is checked.
void mutexRoundTrip(benchmark::State &state, uint32_t flags) {
  kernel();
  iSync::tParam p;
  p.species = iSync::kSpeciesMutex;
  p.capabilities = flags;
  int32_t st = 0;
  iSync *m = syncOpen(p, &st);
  for (auto _ : state) {
    m->acquire(iSync::kTimeoutInfinite, &st);
    m->release(&st);
  }
  syncClose(m, &st);
  if (st != 0) state.SkipWithError("status");
}

void BM_FastMutex(benchmark::State &s) { mutexRoundTrip(s, 0); }
void BM_RecursiveMutex(benchmark::State &s) { mutexRoundTrip(s, 0x4); }
void BM_UserKernelMutex(benchmark::State &s) { mutexRoundTrip(s, 0x9); }

void BM_PthreadMutex(benchmark::State &state) {
  // Statically initialised and never destroyed.
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}

void BM_GateDispatchPointerSize(benchmark::State &state) {
  kernel();
  // Request layout: interface 2 at byte 8, method 2 at 12, count 1 at 24, and a zero at 28.
  alignas(8) uint8_t request[32] = {};
  uint32_t iface = 2, method = 2, count = 1;
  memcpy(request + 8, &iface, 4);
  memcpy(request + 12, &method, 4);
  memcpy(request + 24, &count, 4);
  alignas(8) uint8_t reply[64];
  for (auto _ : state) {
    int32_t zero = 0;
    // Byte 28 is set to zero before every call, so each call sees the same request.
    memcpy(request + 28, &zero, 4);
    benchmark::DoNotOptimize(gateDispatchCall(request, sizeof request, reply, sizeof reply));
  }
  uint32_t size;
  // The 32-bit value at reply byte 8 must be 8, the pointer size this gate call asks for.
  memcpy(&size, reply + 8, 4);
  if (size != 8) state.SkipWithError("wrong reply");
}

// A tree of 1,000 devices (and the host buses made for their buses).
struct Tree {
  // For device i, bus i / 256, socket (i / 8) % 32 and function i % 8; i = 300 gives bus 1, socket
  // 5, function 4.
  Tree() {
    kernel();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    // A null tree stops the loop, the vectors stay empty and every tree benchmark skips.
    for (uint32_t i = 0; tree && i < 1000; ++i) {
      auto *d = static_cast<tDevice *>(tree->newDeviceObject());
      int32_t s = 0;
      d->set(kDevEnumAttrBusType, palFourCC(" pci"), &s);
      d->set(kDevU32AttrBusNumber, i / 256, &s);
      d->set(kDevU32AttrSocket, (i / 8) % 32, &s);
      d->set(kDevU32AttrFunction, i % 8, &s);
      d->_setOSDefaults(&s);
      tree->insertDeviceObject(d, nullptr, &s);
      // Only insertions with status 0 are recorded, so a size of 1000 means every insertion
      // succeeded.
      if (s == 0) handles.push_back(d->getMasterObject()), devices.push_back(d);
    }
  }
  tDeviceTree *tree = nullptr;
  std::vector<uint32_t> handles;
  std::vector<tDevice *> devices;
};
Tree &tree1000() {
  static Tree t;
  return t;
}

void BM_TreeHandleLookup(benchmark::State &state) {
  Tree &t = tree1000();
  if (t.handles.size() != 1000) return state.SkipWithError("tree not built");
  size_t i = 0;
  // Cycles through all 1000 handles, so consecutive lookups differ.
  for (auto _ : state) benchmark::DoNotOptimize(t.tree->_retrieveDeviceObject(t.handles[i++ % 1000]));
}

void BM_TreeAttributeGet(benchmark::State &state) {
  Tree &t = tree1000();
  if (t.devices.size() != 1000) return state.SkipWithError("tree not built");
  size_t i = 0;
  int32_t s = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.devices[i++ % 1000]->get(kDevU32AttrChassis, &s));
}

void BM_TreeFindEveryDevice(benchmark::State &state) {
  Tree &t = tree1000();
  if (t.devices.size() != 1000) return state.SkipWithError("tree not built");
  int32_t s = 0;
  size_t n = 0;
  for (auto _ : state) n = t.tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &s).size();
  // Reports the count from the last find.
  state.counters["devices"] = double(n);
}

void BM_SoupLocateLast(benchmark::State &state) {
  kernel();
  tSoup soup;
  // Static, so the address given to every entry stays valid for the soup's whole life.
  static int item;
  // Keys 1 to 1000 are added in ascending order.
  for (uint32_t key = 1; key <= 1000; ++key) soup._addFood(key, 1, &item);
  for (auto _ : state) benchmark::DoNotOptimize(soup.locateFood(1, 1));  // the lowest key: the end of the walk
}

BENCHMARK(BM_TreeHandleLookup);
BENCHMARK(BM_TreeAttributeGet);
BENCHMARK(BM_TreeFindEveryDevice);
BENCHMARK(BM_SoupLocateLast);
BENCHMARK(BM_FastMutex);
BENCHMARK(BM_RecursiveMutex);
BENCHMARK(BM_UserKernelMutex);
BENCHMARK(BM_PthreadMutex);
BENCHMARK(BM_GateDispatchPointerSize);

}  // namespace

BENCHMARK_MAIN();
