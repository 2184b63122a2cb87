// Run inside the sandbox (testing/sandbox -- <build>/bench/palkernd/bus_bench):
// starts palkernd with a simulated PCI board, opens the board's bus object
// in this process and reads one register of BAR0 three ways: through the
// gate (a read32 of an address space), through a window mapped into this
// process, and as a bare load from this process's own memory.
#include <benchmark/benchmark.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "qv/pal/palBus.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGate.h"

namespace {

constexpr tBusTransferMode kRead = tBusTransferMode(0x80000000u);

kernelhost::HostProcess *gHost;
iDevice *gBoard = nullptr;
iBus *gBus = nullptr;
unsigned int gSpace = 0;
unsigned long *gWindow = nullptr;

// The board's INF, matching, then the board's bus object, an address space
// and a window on BAR0.
bool openBoard() {
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  io_connect_t connection = 0;
  if (!service || IOServiceOpen(service, 0, 0, &connection) != KERN_SUCCESS) return false;
  IOObjectRelease(service);
  const std::string inf = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\n";
  const char name[] = "board.inf";
  uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
  IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr,
                      nullptr);
  IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                      nullptr);
  IOServiceClose(connection);
  if (kernelhost::control("power 0:4.0") != "2\n") return false;

  int32_t st = 0;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  tSSVector<iDevice *> all =
      tree ? tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &st) : tSSVector<iDevice *>();
  for (uint32_t i = 0; i < all.size() && !gBoard; ++i)
    if (all[i]->get(kDevU32AttrActualVendor, &st) == 0x1234) gBoard = all[i];
  gBus = gBoard ? gBoard->newBusObject(&st) : nullptr;
  if (!gBus) return false;
  gSpace = gBus->createAddressSpace(kBusWindowMemory, 1, 0ul, &st);
  gWindow = gBus->reserveWindowResources(kBusWindowMemory, 1, 0, 4096, &st);
  gBus->write32(gSpace, 0x10ul, 0x5A5A1234u, tBusTransferMode(0));
  return st == 0 && gWindow;
}

void Read32ThroughTheGate(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(gBus->read32(gSpace, 0x10ul, kRead));
  if (gBus->getAndClearStatus(gSpace) != 0) state.SkipWithError("the reads failed");
}
BENCHMARK(Read32ThroughTheGate);

void Read32ThroughAMappedWindow(benchmark::State &state) {
  auto *reg = reinterpret_cast<volatile uint32_t *>(*gWindow + 0x10);
  for (auto _ : state) benchmark::DoNotOptimize(*reg);
  if (*reg != 0x5A5A1234u) state.SkipWithError("the window does not show the register");
}
BENCHMARK(Read32ThroughAMappedWindow);

void BareLoad(benchmark::State &state) {
  std::vector<uint32_t> page(1024, 0x5A5A1234u);
  auto *word = reinterpret_cast<volatile uint32_t *>(&page[4]);
  for (auto _ : state) benchmark::DoNotOptimize(*word);
}
BENCHMARK(BareLoad);

}  // namespace

int main(int argc, char **argv) {
  kernelhost::SimMachine m;
  kernelhost::SimPciFunction f;
  f.device = 4;
  f.vendor = 0x1234;
  f.deviceId = 0x5678;
  f.bars = {{0, "mem32", 4096, "memory"}};
  m.pci.push_back(f);
  m.write();
  kernelhost::installBundle("palkern", PALKERN_MODULE);
  gHost = new kernelhost::HostProcess;
  if (!gHost->start(HOST_DIR) || !openBoard()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int32_t st = 0;
  gBus->relinquishWindowResources(gWindow, &st);
  gBoard->deleteBusObject(gBus, &st);
  libKernelDriverCleanup(nullptr);
  gHost->stop();
  delete gHost;
  return 0;
}
