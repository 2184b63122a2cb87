// Allocate/free through the memory manager's heaps beside malloc; in the
// kernel build, the scatter-gather list of a locked 1 MiB block and the
// memory package's default allocation route.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "qv/pal/palMem.h"
#ifndef PIMM_KERNEL_BUILD
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <stdio.h>

#include "qv/pal/palMemRef.h"
#endif
#ifdef PIMM_KERNEL_BUILD
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/kernel/sglVornK.h"
#endif

namespace {

tPIMMheap *fixedHeap() {
  static tPIMMheap *h = [] {
    int32_t s = 0;
    return ___tMemHeapFactory::createFixedSizeHeap(100000, 64, 0, &s, 1);
  }();
  return h;
}
tPIMMheap *localHeap() {
  static tPIMMheap *h = [] {
    int32_t s = 0;
    return ___tMemHeapFactory::createLocalHeap(100000, 0, &s, 1);
  }();
  return h;
}

void heapRoundTrip(benchmark::State &state, tPIMMheap *h, uint32_t size) {
  for (auto _ : state) {
    tPIMMblock *b = h->_allocate(size, 0, 16);
    benchmark::DoNotOptimize(b);
    b->heap()->_release(b);
  }
}
void mallocRoundTrip(benchmark::State &state, size_t size) {
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

void BM_Heap64(benchmark::State &state) { heapRoundTrip(state, fixedHeap(), 64); }
void BM_Heap4K(benchmark::State &state) { heapRoundTrip(state, localHeap(), 4096); }
void BM_Malloc64(benchmark::State &state) { mallocRoundTrip(state, 64); }
void BM_Malloc4K(benchmark::State &state) { mallocRoundTrip(state, 4096); }
BENCHMARK(BM_Heap64);
BENCHMARK(BM_Malloc64);
BENCHMARK(BM_Heap4K);
BENCHMARK(BM_Malloc4K);

#ifndef PIMM_KERNEL_BUILD
// The first request of floating shared memory sets it up in this process:
// its status.
int32_t sharedMemoryReady() {
  static int32_t status = [] {
    tMemBlockReferenceBase r;
    int32_t s = 0;
    r.allocate(64, &s, kPimmShared, 16);
    r.free(&s);
    return s;
  }();
  return status;
}

// The user library's operators: plain new (runtime memory behind the
// marked prefix) and new through the memory manager's default heaps (64 B:
// the fixed-size heap; 4 KiB: the public heap), each with its delete.
void plainNewRoundTrip(benchmark::State &state, size_t size) {
  for (auto _ : state) {
    char *p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
void managerNewRoundTrip(benchmark::State &state, size_t size) {
  for (auto _ : state) {
    void *p = _memNew(size, 0);
    benchmark::DoNotOptimize(p);
    _memDelete(p);
  }
}
void BM_UserNew64(benchmark::State &state) { plainNewRoundTrip(state, 64); }
void BM_UserNew4K(benchmark::State &state) { plainNewRoundTrip(state, 4096); }
void BM_UserManagerNew64(benchmark::State &state) { managerNewRoundTrip(state, 64); }
void BM_UserManagerNew4K(benchmark::State &state) { managerNewRoundTrip(state, 4096); }
BENCHMARK(BM_UserNew64);
BENCHMARK(BM_UserManagerNew64);
BENCHMARK(BM_UserNew4K);
BENCHMARK(BM_UserManagerNew4K);

// 64 B of floating shared memory (the public floating shared heap, which
// every process allocates from under the cross-process mutex), through a
// reference as callers do.
void BM_SharedHeap64(benchmark::State &state) {
  for (auto _ : state) {
    tMemBlockReferenceBase r;
    int32_t s = 0;
    r.allocate(64, &s, kPimmShared, 16);
    benchmark::DoNotOptimize(r.handle);
    r.free(&s);
  }
}
BENCHMARK(BM_SharedHeap64);
#endif

#ifdef PIMM_KERNEL_BUILD
// Into a VORN short-node list: after the first fill the pool has grown and
// a refill takes its nodes from the free stack.
void BM_SglLocked1MiB(benchmark::State &state) {
  static int32_t loaded = pimmLoad();
  if (loaded) state.SkipWithError("memory package did not start");
  int32_t s = 0;
  tPIMMheap *h = ___tMemHeapFactory::createLocalHeap(2u << 20, 0, &s, 0);
  tPIMMblock *b = h->_allocate(1u << 20, 0, 4096);
  b->_lockBlock();
  {
    tSGLVORNShort list(&s);
    for (auto _ : state) {
      benchmark::DoNotOptimize(pimmk::getScatterGatherList(b, list));
      state.counters["segments"] = double(list.size());
      list.clear(nullptr);
    }
  }
  h->_release(b);
  ___tMemHeapFactory::destroy(h, &s);
}
BENCHMARK(BM_SglLocked1MiB);

// The package's default route: what kernel code's new and delete cost.
void memNewRoundTrip(benchmark::State &state, uint32_t size, uint32_t flags) {
  static int32_t loaded = pimmLoad();
  if (loaded) state.SkipWithError("memory package did not start");
  for (auto _ : state) {
    void *p = _memNew(size, flags);
    benchmark::DoNotOptimize(p);
    _memDelete(p);
  }
}
void BM_MemNew64(benchmark::State &state) { memNewRoundTrip(state, 64, 0); }
void BM_MemNew4K(benchmark::State &state) { memNewRoundTrip(state, 4096, 0); }
void BM_MemNewLocked100(benchmark::State &state) { memNewRoundTrip(state, 100, kPimmPageLocked); }
BENCHMARK(BM_MemNew64);
BENCHMARK(BM_MemNew4K);
BENCHMARK(BM_MemNewLocked100);
#endif

}  // namespace

int main(int argc, char **argv) {
#if !defined(PIMM_KERNEL_BUILD) && defined(PALKERN_MODULE)
  // Shared memory registers its heaps with the kernel: the first such call
  // starts palkernd through the loader, as in a program.
  kernelhost::installPalkern(PALKERN_MODULE);
  if (int32_t s = sharedMemoryReady()) {
    fprintf(stderr, "pimm_user_bench: no floating shared memory (status %d)\n", s);
    return 1;
  }
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
