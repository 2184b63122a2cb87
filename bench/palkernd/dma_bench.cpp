// Run inside the sandbox (testing/sandbox -- <build>/pal/user/dma_bench):
// starts palkernd with a simulated PCI board whose DMA controller runs at
// the engine's own pace, reserves a channel in this process, and measures a
// device-to-memory ring filling a 1 MiB page-locked buffer of this process
// (the engine walking its links through the page-frame table, the sample
// count read through gate interface 8) beside memcpy of 1 MiB. The buffer
// reaches the channel through gate method 8.8.
#include <benchmark/benchmark.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <string.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "qv/pal/palBus.h"
#include "qv/pal/palDMA.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palMemRef.h"

namespace {

constexpr uint32_t kMiB = 1 << 20;

kernelhost::HostProcess *gHost;
iDevice *gBoard = nullptr;
iBus *gBus = nullptr;
iDMAChannel *gChannel = nullptr;
tPIMMtemplateBlockReference<char> gBuffer;

// The board's INF and matching, its bus object, a channel and a ring of
// 4-byte samples into gBuffer.
bool openChannel() {
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  io_connect_t connection = 0;
  if (!service || IOServiceOpen(service, 0, 0, &connection) != KERN_SUCCESS) return false;
  IOObjectRelease(service);
  const std::string inf = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1093&DEV_70A1\n[I]\n";
  const char name[] = "dmaboard.inf";
  uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
  IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr,
                      nullptr);
  IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                      nullptr);
  IOServiceClose(connection);
  if (!kernelhost::waitFor([] { return kernelhost::control("power 0:5.0") == "2\n"; })) return false;

  int32_t st = 0;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  tSSVector<iDevice *> all =
      tree ? tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &st) : tSSVector<iDevice *>();
  for (uint32_t i = 0; i < all.size() && !gBoard; ++i)
    if (all[i]->get(kDevU32AttrActualVendor, &st) == 0x1093) gBoard = all[i];
  gBus = gBoard ? gBoard->newBusObject(&st) : nullptr;
  gChannel = gBus ? gBus->reserveDMAResources(0, 0, &st) : nullptr;
  if (!gChannel || gBuffer.allocateMemory(kMiB, kPimmPageLocked, 4096) != 0) return false;
  gChannel->set(kDMABlockRefAttrBufferDestination, gBuffer, &st);
  gChannel->set(kDMAAttrBufferMode, tDMAAttrVal(1), &st);
  gChannel->set(kDMAU32AttrBytesPerSample, 4u, &st);
  gChannel->set(kDMAU32AttrBytesPerTransfer, 4u, &st);
  gChannel->control(kDMAControlProgram, &st);
  gChannel->control(kDMAControlStart, &st);
  return st == 0;
}

// One pass of the ring per iteration: waits until the sample count has
// grown by a buffer's worth.
void DmaRingOneMiB(benchmark::State &state) {
  int32_t st = 0;
  uint64_t from = gChannel->get(kDMAU64AttrTotalSamplesTransferred, &st);
  for (auto _ : state) {
    uint64_t target = from + kMiB / 4;
    while ((from = gChannel->get(kDMAU64AttrTotalSamplesTransferred, &st)) < target && st == 0) {
    }
    if (st != 0) {
      state.SkipWithError("the sample count could not be read");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}
BENCHMARK(DmaRingOneMiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void DmaMemcpyOneMiB(benchmark::State &state) {
  std::vector<uint8_t> from(kMiB, 0x5A), to(kMiB);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}
BENCHMARK(DmaMemcpyOneMiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  kernelhost::SimMachine m;
  kernelhost::SimPciFunction f;
  f.device = 5;
  f.vendor = 0x1093;
  f.deviceId = 0x70A1;
  f.bars = {{0, "mem32", 4096, "dma"}, {1, "mem32", 8192, "memory"}};
  f.dma.firmware = kernelhost::SimDmaFirmware().image();
  f.properties = {{"DeviceClass", std::to_string(0x6E647663u)}};  // 'ndvc'
  m.pci.push_back(f);
  m.write();
  kernelhost::installBundle("palkern", PALKERN_MODULE);
  gHost = new kernelhost::HostProcess;
  if (!gHost->start(HOST_DIR) || !openChannel()) {
    fprintf(stderr, "no DMA channel of the board could be started\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int32_t st = 0;
  gChannel->control(kDMAControlStop, &st);
  gBus->relinquishDMAResources(gChannel, &st);
  gBuffer.freeMemory();
  gBoard->deleteBusObject(gBus, &st);
  libKernelDriverCleanup(nullptr);
  gHost->stop();
  delete gHost;
  return 0;
}
