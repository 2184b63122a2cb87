// Uncontended acquire/release of the kernel mutexes (fast, recursive,
// user/kernel) beside a pthread mutex, and one gate call (2.2, the pointer
// size) through gateDispatchCall.
#include <benchmark/benchmark.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>
#include <pthread.h>
#include <string.h>

#include "qv/pal/user/palSync.h"
#include "qv/pal/kernel/gateK.h"

extern "C" void palkernModuleInit(void);

namespace {

struct Kernel {
  Kernel() : host(options()) { palkernModuleInit(); }
  static kernelhost::Options options() {
    kernelhost::Options o;
    o.logPath = "";
    return o;
  }
  kernelhost::KernelHost host;
};
Kernel &kernel() {
  static Kernel k;
  return k;
}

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
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}

void BM_GateDispatchPointerSize(benchmark::State &state) {
  kernel();
  alignas(8) uint8_t request[32] = {};
  uint32_t iface = 2, method = 2, count = 1;
  memcpy(request + 8, &iface, 4);
  memcpy(request + 12, &method, 4);
  memcpy(request + 24, &count, 4);
  alignas(8) uint8_t reply[64];
  for (auto _ : state) {
    int32_t zero = 0;
    memcpy(request + 28, &zero, 4);
    benchmark::DoNotOptimize(gateDispatchCall(request, sizeof request, reply, sizeof reply));
  }
  uint32_t size;
  memcpy(&size, reply + 8, 4);
  if (size != 8) state.SkipWithError("wrong reply");
}

BENCHMARK(BM_FastMutex);
BENCHMARK(BM_RecursiveMutex);
BENCHMARK(BM_UserKernelMutex);
BENCHMARK(BM_PthreadMutex);
BENCHMARK(BM_GateDispatchPointerSize);

}  // namespace

BENCHMARK_MAIN();
