// Run inside the sandbox (bench/run_bench.sh palkernd <build>): simulated
// PCI in one process. A configuration read32 through the PCI flavor's
// accessor beside a bare load from the memfd BAR, a raised line to the
// filter's call, and a raised line to a resolver reserved on the board's bus
// object.
#include <benchmark/benchmark.h>
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>

#include <atomic>
#include <memory>
#include <string>

#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/pciK.h"

extern "C" void palkernModuleInit(void);
extern "C" void palkernModuleTerm(void);

namespace {

// palkern's package stage, an INF naming the board, the provider service
// and the board with its driver.
struct Machine {
  std::unique_ptr<kernelhost::KernelHost> host;
  PalKernelService *service = nullptr;
  PalPciDriver *driver = nullptr;
  Machine() {
    host = std::make_unique<kernelhost::KernelHost>();
    palkernModuleInit();
    int32_t st = 0;
    tDevInfDump *d = gInfCollection->newInfDump("board", &st);
    std::string text = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\n";
    d->feed(text.data(), uint32_t(text.size()), &st);
    gInfCollection->addInfToDatabase(d, &st);
    gInfCollection->deleteInfDump(d);
    service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
    service->init(nullptr);
    service->attach(IOService::getResourceService());
    service->start(IOService::getResourceService());
    kpi::PciFunctionSpec spec;
    spec.device = 4;
    spec.vendor = 0x1234;
    spec.deviceId = 0x5678;
    spec.bars = {{0, kpi::PciBarSpec::kMem32, 4096, false}};
    std::string why;
    kpi::hostPciPlug(spec, &why);
    IOService *nub = kpi::hostPciCopyNub(0, 4, 0);
    OSIterator *it = nub->getChildIterator(gIOServicePlane);
    while (OSObject *o = it->getNextObject())
      if (!driver) driver = OSDynamicCast(PalPciDriver, o);
    it->release();
    nub->release();
  }
  ~Machine() {
    kpi::hostPciReset();
    service->terminate();
    service->release();
    palkernModuleTerm();
  }
};

Machine *gMachine = nullptr;
Machine &machine() {
  if (!gMachine) gMachine = new Machine;
  return *gMachine;
}

void ConfigRead32ThroughAccessor(benchmark::State &state) {
  Machine &m = machine();
  tBusFlavorPCIMacOSX flavor(nullptr, m.driver->deviceObject());
  iBusAccessor *a = flavor.createDeviceAccessor(nullptr, kBusWindowConfiguration);
  for (auto _ : state) {
    int s = 0;
    benchmark::DoNotOptimize(a->read32(0, 0, s));
  }
  delete a;
}
BENCHMARK(ConfigRead32ThroughAccessor);

void BareLoadFromBar(benchmark::State &state) {
  auto *bar = reinterpret_cast<volatile uint32_t *>(machine().driver->barMapping(0)->getVirtualAddress());
  for (auto _ : state) benchmark::DoNotOptimize(*bar);
}
BENCHMARK(BareLoadFromBar);

std::atomic<uint64_t> gFilterCalls{0};
tBusInterruptStatusCode countCall(void *) {
  ++gFilterCalls;
  return 1;  // claimed: the secondary work takes the level line down
}
tBusInterruptStatusCode noWork(void *) { return 0; }

// One raise, until the filter has run for it.
void RaisedLineToFilter(benchmark::State &state) {
  Machine &m = machine();
  tBusFlavorPCIMacOSX flavor(nullptr, m.driver->deviceObject());
  tInterruptGroup *group = flavor.createInterruptGroup(0);
  int32_t st = 0;
  auto *line = new tBusInterruptLine(nullptr, group);
  tBusFunctionResolver primary(countCall, nullptr), secondary(noWork, nullptr);
  tInterruptGroup::tISRData *entry = line->attach(0, 0, &primary, &secondary, 0, &st);
  for (auto _ : state) {
    uint64_t before = gFilterCalls.load();
    kpi::hostPciSetLine(0, 4, 0, true);
    while (gFilterCalls.load() == before) {
    }
  }
  line->detach(entry, &st);
  delete line;  // drops the group
}
BENCHMARK(RaisedLineToFilter);

// The resolver acknowledges the board (its line drops) and claims the
// interrupt.
struct Acknowledge : iBusInterruptResolver {
  std::atomic<uint64_t> calls{0};
  tBusInterruptStatusCode resolve() override {
    kpi::hostPciSetLine(0, 4, 0, false);
    ++calls;
    return 1;
  }
};

// One raise, until the resolver reserved on the bus object has run for it.
void RaisedLineToBusResolver(benchmark::State &state) {
  Machine &m = machine();
  int32_t st = 0;
  iBus *bus = busNewBusObject(m.driver->deviceObject()->getMasterObject(), &st);
  if (!bus) return state.SkipWithError("no bus object");
  Acknowledge resolver;
  void *entry = bus->reserveInterruptResources(0, 1, resolver, &st);
  if (!entry) {
    busDeleteBusObject(bus);
    return state.SkipWithError("no interrupt entry");
  }
  for (auto _ : state) {
    uint64_t before = resolver.calls.load();
    kpi::hostPciSetLine(0, 4, 0, true);
    while (resolver.calls.load() == before) {
    }
  }
  bus->relinquishInterruptResources(entry, &st);
  busDeleteBusObject(bus);
}
BENCHMARK(RaisedLineToBusResolver);

}  // namespace

// The machine goes before exit, while its threads' kernel state is alive.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gMachine;
  return 0;
}
