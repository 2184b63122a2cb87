// Run inside the sandbox (bench/run_bench.sh palkernd <build>): starts
// palkernd, then measures calls of this process through it.
#include <benchmark/benchmark.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palObserver.h"

namespace {

kernelhost::HostProcess *gHost;

uint32_t connection() {
  int32_t st = 0;
  return palGateConnection(&st);
}

// 2.2 through its proxy: selector 3, request and reply inband.
void GateCallSelector3(benchmark::State &state) {
  for (auto _ : state) {
    int32_t st = 0;
    benchmark::DoNotOptimize(sysInfoGetPlatformPointerSizeInBytes(&st));
  }
}
BENCHMARK(GateCallSelector3);

// 6.15 on a device of this process, sent raw: a handle lookup and one
// attribute read beside 2.2.
void DeviceGetWithoutLock(benchmark::State &state) {
  uint8_t request[64], reply[28];
  int32_t local = 0;
  tGrowableBufferWriter made(request, sizeof request, 24, &local);
  palGateTransact(palgate::kInterfaceDevice, palgate::device::kNewKernelDeviceObject, made, reply, 16, &local);
  uint32_t handle;
  memcpy(&handle, reply + 8, 4);
  for (auto _ : state) {
    int32_t st = 0, zero = 0;
    tGrowableBufferWriter w(request, sizeof request, 24, &st);
    w.u32(handle);
    w.u32(2);
    w.i32Array(&zero, 1);
    palGateTransact(palgate::kInterfaceDevice, palgate::device::kGetWithoutLock, w, reply, sizeof reply, &st);
    benchmark::DoNotOptimize(reply[8]);
  }
  tGrowableBufferWriter drop(request, sizeof request, 24, &local);
  drop.u32(handle);
  drop.u32(0);
  palGateTransact(palgate::kInterfaceDevice, palgate::device::kDeleteKernelDeviceObject, drop, reply, 24, &local);
}
BENCHMARK(DeviceGetWithoutLock);

// A device inserted into the kernel's tree to the call of this process's
// inserted-observer, on its kernel-to-user reader thread.
struct InsertedCounter : nQVPAL170::nDeviceEvents::iObserverDeviceInserted {
  std::mutex mutex;
  std::condition_variable heard;
  uint32_t handle = 0, calls = 0;
  void notify(iDevice *device, int32_t *) override {
    std::lock_guard<std::mutex> g(mutex);
    if (device && device->getMasterObject() == handle) ++calls;
    heard.notify_all();
  }
};

void DeviceInsertionToUserObserver(benchmark::State &state) {
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) return state.SkipWithError("no device tree");
  InsertedCounter counter;
  tDevObserverSpecification spec{};
  spec.type = 2;
  spec.pattern = 0xFFFFFFFF;
  spec.observer = &counter;
  int32_t status = 0;
  tree->addObserver(spec, &status);
  for (auto _ : state) {
    state.PauseTiming();
    iDevice *device = tree->newDeviceObject();
    device->set(kDevEnumAttrBusType, palFourCC(" sim"), &status);
    device->set(kDevU32AttrSocket, 41, &status);  // a socket below the simulated host
    {
      std::lock_guard<std::mutex> g(counter.mutex);
      counter.handle = device->getMasterObject();
      counter.calls = 0;
    }
    state.ResumeTiming();
    tree->insertDeviceObject(device, nullptr, &status);
    {
      std::unique_lock<std::mutex> g(counter.mutex);
      counter.heard.wait(g, [&] { return counter.calls > 0; });
    }
    state.PauseTiming();
    tree->removeDeviceObject(device, &status);
    tree->deleteDeviceObject(device);
    state.ResumeTiming();
  }
  tree->removeObserver(spec, &status);
  if (status < 0) state.SkipWithError("a device call failed");
}
BENCHMARK(DeviceInsertionToUserObserver)->UseRealTime();

// The transport alone: a 40-byte datagram to an echo thread and back.
void SeqpacketEcho(benchmark::State &state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[128];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || send(fd, buf, size_t(n), 0) != n) return;
    }
  });
  char msg[40] = {}, back[128];
  for (auto _ : state) {
    send(sv[0], msg, sizeof msg, 0);
    benchmark::DoNotOptimize(recv(sv[0], back, sizeof back, 0));
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(SeqpacketEcho);

// A 64 KiB request by selector 2 (copied in and out of this process).
void Selector2With64KiB(benchmark::State &state) {
  std::vector<uint8_t> request(64 * 1024, 0), reply(64, 0);
  uint32_t iface = 2, method = 1, one = 1;
  memcpy(&request[8], &iface, 4);
  memcpy(&request[12], &method, 4);
  memcpy(&request[24], &one, 4);
  uint32_t conn = connection();
  uint64_t s[4] = {uintptr_t(request.data()), uintptr_t(reply.data()), request.size(), reply.size()};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        IOConnectCallScalarMethod(conn, palgate::kSelectorCallOnMappedAddresses, s, 4, nullptr, nullptr));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}
BENCHMARK(Selector2With64KiB);

// A new thread's first call: its lane is joined, then the call runs.
void ThreadFirstCall(benchmark::State &state) {
  connection();
  for (auto _ : state) {
    std::thread t([] {
      int32_t st = 0;
      benchmark::DoNotOptimize(sysInfoGetActiveProcessorsMacOSX(&st));
    });
    t.join();
  }
}
BENCHMARK(ThreadFirstCall);

// The same with a thread that makes no call, for comparison.
void ThreadWithoutCall(benchmark::State &state) {
  for (auto _ : state) {
    std::thread t([] { benchmark::ClobberMemory(); });
    t.join();
  }
}
BENCHMARK(ThreadWithoutCall);

}  // namespace

int main(int argc, char **argv) {
  kernelhost::SimMachine().write();
  kernelhost::installBundle("palkern", PALKERN_MODULE);
  gHost = new kernelhost::HostProcess;
  if (!gHost->start(HOST_DIR)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  libKernelDriverCleanup(nullptr);
  gHost->stop();
  return 0;
}
