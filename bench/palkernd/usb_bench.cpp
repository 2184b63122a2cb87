// 1 MiB of bulk loopback through the kernel's USB streams (a simulated
// device whose Bulk-OUT loops back to its Bulk-IN, in 256 KiB transfers,
// each waited for) beside a plain memcpy of 1 MiB; the device either
// modelled in the kernel stand-in or an echoing model on the user side's
// simulated bus, reached over its socket.
#include <benchmark/benchmark.h>
#include <qv/platform/kernel/host/usbbus.h>
#include <qv/platform/kernel/kpi/usbsim.h>
#include <qv/testing/sim/usb/Bus.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>
#include <qv/testing/sim/usb/Models.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qv/pal/kernel/PalUsbDriverK.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/usbKeldK.h"

extern "C" void palkernModuleInit(void);

namespace {

using namespace nQVKELD100;
constexpr size_t kTotal = 1 << 20, kChunk = 256 << 10;
constexpr uint32_t kLocation = 0x14100000, kBusLocation = 0x14200000;

bool listHostBuses(tSSVector<uint32_t> &kinds, int32_t *) { return kinds.append(palFourCC(" usb")); }

struct Loopback {
  Loopback() : host(options()) {
    busSetHostBusLister(listHostBuses);
    palkernModuleInit();
    // An INF file that lists the device: it configures the device objects
    // and its personality starts the driver when the device is plugged.
    int32_t st = 0;
    tDevInfDump *inf = gInfCollection->newInfDump("usbbench", &st);
    std::string text = "[Manufacturer]\nM\n[M]\nRaw=I,USB\\VID_1234&PID_0001\n[I]\n";
    inf->feed(text.data(), uint32_t(text.size()), &st);
    gInfCollection->addInfToDatabase(inf, &st);
    gInfCollection->deleteInfDump(inf);
    qv::usbsim::DeviceSpec s = qv::usbsim::specs::raw(0x1234, 0x0001, "");
    kpi::UsbDeviceSpec k;
    k.location = kLocation;
    k.deviceDescriptor = s.deviceDescriptor();
    k.configurations.push_back(s.configDescriptor(0));
    k.loopback[0x01] = 0x81;
    kpi::hostUsbPlug(k);
    local = open(kLocation);
    bus = std::make_unique<qv::usbsim::Bus>();
    auto echo = std::make_shared<qv::usbsim::RawDevice>(s);
    echo->setEchoPackets(qv::usbsim::Packets::Exact);  // no zero-length packet after a full one
    bus->plug(echo, kBusLocation);
    watcher.scan();
    viaBus = open(kBusLocation);
  }
  struct Streams {
    iAsynchronousStream *out = nullptr, *in = nullptr;
    bool ok = false;
  };
  // Bulk streams of the driver IOKit started on the device at the location.
  static Streams open(uint32_t location) {
    Streams streams;
    PalUsbDriver *driver = nullptr;
    IOUSBDevice *nub = kpi::hostUsbDevice(location);
    OSIterator *it = nub ? nub->getChildIterator(gIOServicePlane) : nullptr;
    while (OSObject *o = it ? it->getNextObject() : nullptr)
      if (auto *p = OSDynamicCast(PalUsbDriver, o)) driver = p;
    if (it) it->release();
    if (!driver) return streams;
    // Alternate 2: 512-byte bulk packets.
    int32_t st = 0;
    driver->setActiveAlternate(0, 2, &st);
    tBulkStreamParameterUSB o, i;
    o.direction = 1;
    o.endpointAddress = 0x01;
    i.direction = 2;
    i.endpointAddress = 0x81;
    streams.out = driver->interfaceDevice(0)->createAsynchronousStream(o, &st);
    streams.in = driver->interfaceDevice(0)->createAsynchronousStream(i, &st);
    streams.ok = st == 0 && streams.out && streams.in;
    return streams;
  }
  static kernelhost::Options options() {
    kernelhost::Options o;
    o.logPath = "";
    return o;
  }
  kernelhost::KernelHost host;
  std::unique_ptr<qv::usbsim::Bus> bus;
  palkernd::UsbBusWatcher watcher;
  Streams local, viaBus;
};

Loopback &loopback() {
  static Loopback loop;
  return loop;
}

void loop1MiB(benchmark::State &state, const Loopback::Streams &loop) {
  if (!loop.ok) return state.SkipWithError("no USB stream");
  std::vector<uint8_t> src(kTotal, 0x5A), dst(kTotal);
  for (auto _ : state) {
    int32_t st = 0;
    for (size_t off = 0; off < kTotal; off += kChunk) {
      tTransferParameterUSBBulk w, r;
      w.data = src.data() + off;
      w.length = kChunk;
      r.data = dst.data() + off;
      r.length = kChunk;
      loop.out->transfer(w, st);
      loop.in->transfer(r, st);
    }
    if (st != 0) return state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void BM_BulkLoopbackViaStream(benchmark::State &state) { loop1MiB(state, loopback().local); }
BENCHMARK(BM_BulkLoopbackViaStream)->UseRealTime();

void BM_BulkLoopbackViaStreamOverSimBus(benchmark::State &state) { loop1MiB(state, loopback().viaBus); }
BENCHMARK(BM_BulkLoopbackViaStreamOverSimBus)->UseRealTime();

void BM_Memcpy1MiB(benchmark::State &state) {
  std::vector<uint8_t> src(kTotal, 0x5A), dst(kTotal);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kTotal);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
