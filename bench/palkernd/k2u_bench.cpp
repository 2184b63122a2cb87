// Run inside the sandbox (testing/sandbox -- k2u_bench); the first gate call
// starts palkernd. Measures kernel-to-user messages to this process (the test
// extension sends each one through the kernel's channel) beside a bare ring
// in shared memory between two threads.
#include <benchmark/benchmark.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qv/pal/palLib.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

iLibSocket *gSocket;
std::atomic<uint64_t> gDelivered{0};

void count(tGrowableBufferReader &, int32_t &) { gDelivered.fetch_add(1, std::memory_order_release); }

// One 48-byte message: a gate header for interface 0, method 0, and data.
std::vector<uint8_t> message() { return std::vector<uint8_t>(48, 0); }

// A kernel send and its delivery to the reader thread's handler.
void K2uRecordDelivered(benchmark::State &state) {
  std::vector<uint8_t> m = message();
  for (auto _ : state) {
    uint64_t before = gDelivered.load(std::memory_order_acquire);
    int32_t st = 0, word = 0;
    uint32_t used = 0;
    (*gSocket)(m.data(), uint32_t(m.size()), &word, 4, &used, 6, 0, &st);
    if (st != 0 || word != 0) state.SkipWithError("send failed");
    while (gDelivered.load(std::memory_order_acquire) == before) {
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(K2uRecordDelivered)->UseRealTime();

// The sending side alone (the test extension's socket call and the kernel's
// write), the reader thread draining in parallel.
void K2uRecordSent(benchmark::State &state) {
  std::vector<uint8_t> m = message();
  int64_t sent = 0;
  for (auto _ : state) {
    int32_t st = 0, word = 0;
    uint32_t used = 0;
    (*gSocket)(m.data(), uint32_t(m.size()), &word, 4, &used, 6, 0, &st);
    if (st == 0 && word == 0) ++sent;
  }
  state.counters["refused"] = double(int64_t(state.iterations()) - sent);
  state.SetItemsProcessed(sent);
}
BENCHMARK(K2uRecordSent)->UseRealTime();

// The same ring discipline without kernel or events: a length word and the
// data, offsets in a shared mapping, the reader spinning on the write offset.
void BareSharedMemoryRing(benchmark::State &state) {
  constexpr uint32_t kSize = 40964;
  auto *block =
      static_cast<uint8_t *>(mmap(nullptr, 20 + kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  auto *head = reinterpret_cast<std::atomic<uint32_t> *>(block);  // read, write offsets
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    uint8_t buffer[1024];
    while (!stop.load(std::memory_order_relaxed)) {
      uint32_t r = head[0].load(std::memory_order_relaxed), w = head[1].load(std::memory_order_acquire);
      if (r == w) continue;
      uint32_t n;
      memcpy(&n, block + 20 + r, 4);
      memcpy(buffer, block + 20 + (r + 4) % kSize, n);  // records never wrap here (48 divides the span used)
      benchmark::DoNotOptimize(buffer);
      head[0].store((r + ((n + 7) & ~3u)) % kSize, std::memory_order_release);
      read.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<uint8_t> m = message();
  uint32_t n = uint32_t(m.size());
  for (auto _ : state) {
    uint64_t before = read.load(std::memory_order_acquire);
    uint32_t w = head[1].load(std::memory_order_relaxed);
    if ((w + 4 + n) > kSize) {  // keep records whole: start again at 0 once drained
      while (head[0].load(std::memory_order_acquire) != w) {
      }
      head[0].store(0, std::memory_order_relaxed);
      head[1].store(0, std::memory_order_release);
      w = 0;
    }
    memcpy(block + 20 + w, &n, 4);
    memcpy(block + 20 + w + 4, m.data(), n);
    head[1].store(w + ((n + 7) & ~3u), std::memory_order_release);
    while (read.load(std::memory_order_acquire) == before) {
    }
  }
  stop = true;
  reader.join();
  munmap(block, 20 + kSize);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BareSharedMemoryRing)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  kernelhost::SimMachine().write();
  kernelhost::installBundle("palkern", PALKERN_MODULE);
  kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
  // The first gate call starts palkernd through the loader, as in a program.
  int32_t st = 0;
  iLib::tParamLoad p;
  p.url = "palktp://localhost/qvtestkext";
  iLib *lib = libLoad(p, &st);
  gSocket = lib ? lib->createSocketByName("qvtestkext", nullptr, 0, &st) : nullptr;
  k2uSetDeviceObserverHandler(count);
  int32_t started = gSocket ? initKernelToUserCallU(nullptr) : st;
  if (started != 0) {
    fprintf(stderr, "k2u_bench: no channel to the test extension (status %d)\n", started);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cleanupKernelToUserCallU(nullptr);
  lib->destroySocket(gSocket, &st);
  libUnload(lib, &st);
  k2uSetDeviceObserverHandler(nullptr);
  libKernelDriverCleanup(nullptr);
  return 0;
}
