// PCI in one process: simulated functions matched to PalPciDriver through
// an INF personality, its attributes and BAR records, the PCI flavor's
// accessors and window mapping, interrupts from a raised level line (and
// its masking when nothing claims it), hot removal, bridges in the device
// tree, PCI Express link widths and registry properties on the nub, and
// hostile function descriptions.
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/macosx/deviceTreeHooksK.h"
#include "qv/pal/kernel/pciK.h"
#include "palkern_fixture.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/pimmK.h"

namespace {

using kpi::PciBarSpec;
using kpi::PciFunctionSpec;

// Default function: vendor 0x1234 and device 0x5678 match the fixture's INF personality. The spec
// has three BARs: 32 bytes of I/O in register 0, 4096 bytes of 32-bit memory in register 1, and
// 0x2000 bytes of 64-bit memory starting at register 2.
PciFunctionSpec board(unsigned device = 4, unsigned configSize = 256) {
  PciFunctionSpec s;
  s.bus = 0;
  s.device = device;
  s.vendor = 0x1234;
  s.deviceId = 0x5678;
  s.subsystemVendor = 0x1234;
  s.subsystem = 0x9ABC;
  s.revision = 3;
  s.configSize = configSize;
  s.bars = {
      {0, PciBarSpec::kIo, 32, false}, {1, PciBarSpec::kMem32, 4096, true}, {2, PciBarSpec::kMem64, 0x2000, false}};
  return s;
}

// Adds the INF personality and the kernel service on top of the package fixture, and clears the
// PCI host first on teardown.
class Pci : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    ASSERT_NE(gInfCollection, nullptr);
    // The INF's model line matches PCI\VEN_1234&DEV_5678 to install section I, so plugging board()
    // brings up PalPciDriver.
    ASSERT_EQ(addInfText("board", "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\n"), 0);
    service = startKernelService();
    ASSERT_NE(nullptr, service);
  }
  void TearDown() override {
    // The simulated functions are removed before the service terminates.
    kpi::hostPciReset();
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
  }
  // The driver started on the function's nub.
  PalPciDriver *plug(const PciFunctionSpec &spec) {
    // Plugs the function, copies its nub and returns the first PalPciDriver among the nub's
    // children, or null.
    std::string why;
    EXPECT_TRUE(kpi::hostPciPlug(spec, &why)) << why;
    IOService *nub = kpi::hostPciCopyNub(spec.bus, spec.device, spec.function);
    if (!nub) return nullptr;
    OSIterator *it = nub->getChildIterator(gIOServicePlane);
    PalPciDriver *driver = nullptr;
    // The loop drains the iterator, keeping only the first driver found.
    while (OSObject *o = it->getNextObject())
      if (!driver) driver = OSDynamicCast(PalPciDriver, o);
    // The iterator and the copied nub are both released before returning.
    it->release();
    nub->release();
    return driver;
  }
  tDeviceTree *tree() { return static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree()); }
  PalKernelService *service = nullptr;
};

TEST_F(Pci, DriverPublishesIdsBarsAndMapsWindows) {
  PalPciDriver *driver = plug(board());
  ASSERT_NE(driver, nullptr);
  iDevice *d = driver->deviceObject();
  ASSERT_NE(d, nullptr);
  int32_t st = 0;
  // Vendor, product, subsystem and revision come from the spec. The socket is the device number,
  // 4.
  EXPECT_EQ(d->get(kDevU32AttrActualVendor, &st), 0x1234u);
  EXPECT_EQ(d->get(kDevU32AttrActualProduct, &st), 0x5678u);
  EXPECT_EQ(d->get(kDevU32AttrSubsystemProduct, &st), 0x9ABCu);
  EXPECT_EQ(d->get(kDevU32AttrSocket, &st), 4u);
  EXPECT_EQ(d->get(kDevU32AttrRevision, &st), 3u);
  // One interrupt signal and one I/O range, whose count is BAR 0's 32 bytes.
  EXPECT_EQ(d->get(kDevSignalAttrInterrupts, &st).size(), 1u);
  tSSVector<tDevAddress> io = d->get(kDevAddressAttrIO, &st);
  tSSVector<tDevAddress> memory = d->get(kDevAddressAttrMemory, &st);
  ASSERT_EQ(io.size(), 1u);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(io[0].count, 32u);
  // Memory ranges follow register order: BAR 1 at 0xC0000000, then BAR 2 at or above 0x4000000000.
  EXPECT_EQ(memory[0].offset, 0xC0000000u);  // register order: the 32-bit BAR, then the 64-bit one
  EXPECT_GE(memory[1].offset, 0x4000000000u);
  EXPECT_EQ(memory[1].count, 0x2000u);
  EXPECT_EQ(st, 0);

  // Physical start of a BAR to its kernel mapping; an address inside it is
  // no start.
  uint64_t kernel = driver->mapDevicePhysicalAddress(memory[1].offset, &st);
  EXPECT_EQ(kernel, driver->barMapping(2)->getVirtualAddress());
  driver->mapDevicePhysicalAddress(memory[1].offset + 4, &st);
  EXPECT_EQ(st, -50004);

  tBusManager *manager = static_cast<tBusManager *>(iBusManager::getBusManager());
  unsigned long address = 0, physical = memory[0].offset, size = 4096;
  // Mapping with a device and a kernel target, the 0, returns BAR 1's existing mapping.
  EXPECT_EQ(manager->mapDeviceMemory(d, address, physical, size, 0, 1), 0);
  EXPECT_EQ(address, driver->barMapping(1)->getVirtualAddress());
  // The overload without a device is refused.
  EXPECT_EQ(manager->mapDeviceMemory(address, physical, size, 0, 1), -50256);
  unsigned long user = 0;
  // A user target, the 1, adds one user mapping.
  EXPECT_EQ(manager->mapDeviceMemory(d, user, physical, size, 1, 1), 0);
  EXPECT_NE(user, 0u);
  EXPECT_EQ(pimmk::userMappingCount(), 1u);
  // With a final 0 the unmap does not treat the range as memory space, so the mapping stays. The
  // final 1 below removes it.
  manager->unmapDeviceMemory(user, physical, size, 1, 0);  // not memory space: stays
  EXPECT_EQ(pimmk::userMappingCount(), 1u);
  manager->unmapDeviceMemory(user, physical, size, 1, 1);
  EXPECT_EQ(pimmk::userMappingCount(), 0u);

  // Power through the tree.
  st = 0;
  // Each power change is acknowledged at once and recorded in the device object's power-state
  // attribute.
  EXPECT_EQ(driver->changePowerStateTo(1), kIOPMAckImplied);
  EXPECT_EQ(static_cast<tDevice *>(d)->get(kDevU64AttrPowerState, &st), (2ull << 32) | 10);
  EXPECT_EQ(driver->changePowerStateTo(2), kIOPMAckImplied);
  EXPECT_EQ(static_cast<tDevice *>(d)->get(kDevU64AttrPowerState, &st), 100u);
}

TEST_F(Pci, ConfigurationAccessorReachesTheWholeSpaceAndNoFurther) {
  // Two functions whose configuration spaces are 256 and 4096 bytes.
  PalPciDriver *small = plug(board(4, 256));
  PalPciDriver *large = plug(board(5, 4096));
  ASSERT_TRUE(small && large);
  tBusFlavorPCIMacOSX flavorSmall(nullptr, small->deviceObject()), flavorLarge(nullptr, large->deviceObject());
  // Window types 1 and 5 yield no accessor. Type 2 is the configuration window.
  EXPECT_EQ(flavorSmall.createDeviceAccessor(nullptr, tBusWindowType(1)), nullptr);
  EXPECT_EQ(flavorSmall.createDeviceAccessor(nullptr, tBusWindowType(5)), nullptr);
  iBusAccessor *a = flavorSmall.createDeviceAccessor(nullptr, tBusWindowType(2));
  iBusAccessor *b = flavorLarge.createDeviceAccessor(nullptr, tBusWindowType(2));
  ASSERT_TRUE(a && b);
  int s = 0;
  // Offset 0 holds the vendor id. A 64-bit read is refused and returns 0.
  EXPECT_EQ(a->read16(0, 0, s), 0x1234u);
  EXPECT_EQ(a->read64(0, 0, s), 0u);
  EXPECT_EQ(s, -50256);

  // 0x104 is past a 256-byte space: refused, the command register stays.
  uint16_t command = a->read16(4, 0, s = 0);
  // 0x104 lies past 256 bytes, so the write is refused. The large function accepts it and reads
  // back 0x5A, and both functions report the same command register.
  a->write8(0x104, 0, 0, s);
  EXPECT_EQ(s, -50007);
  EXPECT_EQ(a->read16(4, 0, s = 0), command);
  b->write8(0x104, 0x5A, 0, s = 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(b->read8(0x104, 0, s), 0x5Au);
  EXPECT_EQ(b->read16(4, 0, s), command);

  // Boundaries: the last in-range byte, halfword and word of each space pass, and offset + width
  // past the end fails. For example, 253 + 4 = 257 and 4093 + 4 = 4097. The ~0ul cases guard
  // wraparound, since ~0ul - 1 + 4 wraps to 2.
  struct Case {
    iBusAccessor *accessor;
    unsigned long offset;
    unsigned width;
    int status;
  } cases[] = {{a, 255, 1, 0},          {a, 256, 1, -50007},  {a, 254, 2, 0},       {a, 255, 2, -50007},
               {a, 252, 4, 0},          {a, 253, 4, -50007},  {b, 4095, 1, 0},      {b, 4096, 1, -50007},
               {b, 4094, 2, 0},         {b, 4095, 2, -50007}, {b, 4093, 4, -50007}, {a, ~0ul, 1, -50007},
               {a, ~0ul - 1, 4, -50007}};
  for (const Case &c : cases) {
    s = 0;
    uint32_t v = c.width == 1   ? c.accessor->read8(c.offset, 0, s)
                 : c.width == 2 ? c.accessor->read16(c.offset, 0, s)
                                : c.accessor->read32(c.offset, 0, s);
    EXPECT_EQ(s, c.status) << c.offset << " " << c.width;
    if (c.status) {
      // A refused read returns all ones at its width. Width 4 is spelled out because 1u << 32 is
      // undefined.
      EXPECT_EQ(v, c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1);
    }
    s = 0;
    // Writes at the same places must report the same status as the reads.
    if (c.width == 1) c.accessor->write8(c.offset, 0, 0, s);
    if (c.width == 2) c.accessor->write16(c.offset, 0, 0, s);
    if (c.width == 4) c.accessor->write32(c.offset, 0, 0, s);
    EXPECT_EQ(s, c.status) << "write " << c.offset << " " << c.width;
  }

  // An injected fault reads all ones; the host and the driver go on.
  ASSERT_TRUE(kpi::hostPciInjectConfigFault(0, 4, 0, 0x2C, 4));
  EXPECT_EQ(a->read32(0x2C, 0, s = 0), 0xFFFFFFFFu);
  EXPECT_FALSE(kpi::hostPciInjectConfigFault(0, 4, 0, 254, 4));
  // The caller owns accessors returned by createDeviceAccessor.
  delete a;
  delete b;
}

TEST_F(Pci, MemoryAccessorStoresAtWidthAndLogsRegisterWrites) {
  PalPciDriver *driver = plug(board());
  ASSERT_NE(driver, nullptr);
  tBusFlavorPCIMacOSX flavor(nullptr, driver->deviceObject());
  // Window type 3 reaches the BARs' memory mappings.
  iBusAccessor *m = flavor.createDeviceAccessor(nullptr, tBusWindowType(3));
  ASSERT_NE(m, nullptr);
  unsigned long regs = driver->barMapping(1)->getVirtualAddress();
  int s = 0;
  // A 16-bit store of 0x12345 keeps only 0x2345. The 32-bit read shows the upper halfword was not
  // touched.
  m->write16(regs + 8, 0x12345, 0, s);
  EXPECT_EQ(m->read32(regs + 8, 0, s), 0x2345u);
  EXPECT_EQ(s, 0);
  std::string log;
  // The write log for BAR 1 lists the offset, width and value of each register write. Taking it
  // clears it.
  ASSERT_TRUE(kpi::hostPciTakeWriteLog(0, 4, 0, 1, &log));
  EXPECT_EQ(log, "0x8 2 0x2345\n");
  ASSERT_TRUE(kpi::hostPciTakeWriteLog(0, 4, 0, 1, &log));
  EXPECT_EQ(log, "");  // read and cleared
  // The device's own writes show through the mapping; foreign addresses are
  // refused, not touched.
  ASSERT_TRUE(kpi::hostPciDeviceWrite(0, 4, 0, 2, 0x10, 4, 0xCAFEF00D));
  EXPECT_EQ(m->read32(driver->barMapping(2)->getVirtualAddress() + 0x10, 0, s), 0xCAFEF00Du);
  int local = 0;
  // An address outside every BAR is refused, and the variable keeps its 0.
  m->write32(reinterpret_cast<unsigned long>(&local), 7, 0, s);
  EXPECT_EQ(s, -50007);
  EXPECT_EQ(local, 0);
  // 64-bit reads are refused here too.
  EXPECT_EQ(m->read64(regs, 0, s = 0), 0u);
  EXPECT_EQ(s, -50256);
  delete m;
}

// Counters shared by the handlers below, reset by each test before use.
std::atomic<int> gPrimary{0}, gSecondary{0}, gPrimaryWithInterrupts{0};
tBusInterruptStatusCode countPrimary(void *) {
  ++gPrimary;
  // ml_set_interrupts_enabled(0) returns the previous state. Non-zero means interrupts were
  // enabled, so the filter did not run at interrupt level.
  if (ml_set_interrupts_enabled(0)) ++gPrimaryWithInterrupts;  // was enabled: not interrupt level
  // Returning 1 claims the interrupt, which lets the deferred handler run.
  return 1;
}
tBusInterruptStatusCode countSecondary(void *) {
  ++gSecondary;
  return 0;
}

// A line of its own on a device's group, with one entry of function
// resolvers, as a bus object's reservation makes them.
struct FunctionIsr {
  // A new line on the group, with a primary resolver and an optional secondary one attached as a
  // single entry.
  FunctionIsr(tInterruptGroup *group, tBusFunctionResolver::tFunction primary,
              tBusFunctionResolver::tFunction secondary)
      : line(new tBusInterruptLine(nullptr, group)) {
    int32_t st = 0;
    entry = line->attach(0, 0, new tBusFunctionResolver(primary, nullptr),
                         secondary ? new tBusFunctionResolver(secondary, nullptr) : nullptr, 1, &st);
    EXPECT_EQ(st, 0);
  }
  ~FunctionIsr() { delete line; }  // detaches the entry, drops the group
  void detach() {
    int32_t st = 0;
    line->detach(entry, &st);
    EXPECT_EQ(st, 0);
  }
  tBusInterruptLine *line;
  tInterruptGroup::tISRData *entry = nullptr;
};

TEST_F(Pci, RaisedLineRunsFilterThenDeferredWork) {
  PalPciDriver *driver = plug(board());
  ASSERT_NE(driver, nullptr);
  tBusFlavorPCIMacOSX flavor(nullptr, driver->deviceObject());
  tInterruptGroup *group = flavor.createInterruptGroup(0);
  ASSERT_NE(group, nullptr);
  // The counters are globals, so each test clears them first.
  gPrimary = gSecondary = gPrimaryWithInterrupts = 0;
  auto isr = std::make_unique<FunctionIsr>(group, countPrimary, countSecondary);
  ASSERT_NE(isr->entry, nullptr);
  // One raise runs the filter once at interrupt level and the deferred handler once.
  ASSERT_TRUE(kpi::hostPciSetLine(0, 4, 0, true));
  EXPECT_TRUE(kernelhost::waitUntil([] { return gSecondary.load() == 1; }));
  EXPECT_EQ(gPrimary.load(), 1);
  EXPECT_EQ(gPrimaryWithInterrupts.load(), 0);
  isr.reset();

  // Unplug while lines keep rising: the driver tears down once, the host
  // goes on, and the function is gone.
  isr = std::make_unique<FunctionIsr>(flavor.createInterruptGroup(0), countPrimary, countSecondary);
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    while (!done) kpi::hostPciSetLine(0, 4, 0, true);
  });
  EXPECT_TRUE(kernelhost::waitUntil([] { return gSecondary.load() > 3; }));
  // The handlers are detached before the unplug. The raiser is then stopped and joined.
  isr.reset();
  EXPECT_TRUE(kpi::hostPciUnplug(0, 4, 0));
  done = true;
  raiser.join();
  // With the function gone, raising its line fails.
  EXPECT_FALSE(kpi::hostPciSetLine(0, 4, 0, true));
}

// A cookie delivers every signal with the ISR entry of its first one; once
// unregistered, the next signal's entry is taken.
TEST(InterruptCookie, KeepsItsFirstSignalsDataUntilUnregistered) {
  int a = 0, b = 0;
  auto *cookie = new tInterruptCookie;
  ASSERT_TRUE(cookie->init());
  // Only the first signal's data is kept; the second signal does not replace it.
  cookie->signalInterrupt(&a);
  cookie->signalInterrupt(&b);
  EXPECT_EQ(cookie->getISRData(), &a);
  cookie->unregisterSecondaryInterrupt();
  EXPECT_EQ(cookie->getISRData(), nullptr);
  // After unregistering, the next signal's data, &b, is taken.
  cookie->signalInterrupt(&b);
  cookie->signalInterrupt(&a);
  EXPECT_EQ(cookie->getISRData(), &b);
  // The cookie is reference counted and released, not deleted.
  cookie->release();
}

std::atomic<int> gUnclaimed{0};
tBusInterruptStatusCode declinePrimary(void *) {
  ++gUnclaimed;
  // Returning 0 declines the interrupt, so the deferred handler never runs.
  return 0;  // not this device's interrupt
}

// The simulated line state of a bus 0 function, checked through EXPECT.
kpi::PciLineState lineOf(unsigned device) {
  kpi::PciLineState state;
  EXPECT_TRUE(kpi::hostPciLineState(0, device, 0, &state));
  return state;
}

// A level line that no handler claims is masked after 1000 rounds and
// logged, while the interrupt thread keeps serving the other line; lowering
// keeps the mask, a handler registered afresh lifts it.
TEST_F(Pci, UnclaimedLevelLineIsMaskedWhileOthersAreServed) {
  PalPciDriver *quiet = plug(board(4));
  PalPciDriver *busy = plug(board(5));
  ASSERT_TRUE(quiet && busy);
  tBusFlavorPCIMacOSX flavorQuiet(nullptr, quiet->deviceObject()), flavorBusy(nullptr, busy->deviceObject());
  tInterruptGroup *groupQuiet = flavorQuiet.createInterruptGroup(0);
  tInterruptGroup *groupBusy = flavorBusy.createInterruptGroup(0);
  ASSERT_TRUE(groupQuiet && groupBusy);
  gPrimary = gSecondary = gUnclaimed = 0;
  // The quiet device's filter declines every round, while the busy device's filter claims.
  FunctionIsr quietIsr(groupQuiet, declinePrimary, countSecondary), busyIsr(groupBusy, countPrimary, countSecondary);
  ASSERT_TRUE(quietIsr.entry && busyIsr.entry);

  ASSERT_TRUE(kpi::hostPciSetLine(0, 4, 0, true));
  ASSERT_TRUE(kpi::hostPciSetLine(0, 5, 0, true));
  // The busy line is served while the quiet line keeps firing.
  EXPECT_TRUE(kernelhost::waitUntil([] { return gSecondary.load() == 1; }));  // served amid the storm
  EXPECT_TRUE(kernelhost::waitUntil(
      [&] { return host->countLog("interrupt line of 0:4.0 unclaimed for 1000 rounds; masked") == 1; }));
  EXPECT_TRUE(lineOf(4).masked);
  // Exactly 1000 declined rounds occur before the mask. The quiet line stays asserted because
  // nothing acknowledged it.
  EXPECT_EQ(gUnclaimed.load(), 1000);
  EXPECT_EQ(lineOf(4).rounds, 1000u);
  EXPECT_TRUE(lineOf(4).asserted);
  kpi::PciLineState served = lineOf(5);
  // One claimed round acknowledged the busy device, leaving its line low and unmasked.
  EXPECT_FALSE(served.asserted);  // the claim acknowledged the device
  EXPECT_FALSE(served.masked);
  EXPECT_EQ(served.rounds, 1u);

  // Lowered and raised again, the masked line stays quiet; the other one is
  // still served.
  ASSERT_TRUE(kpi::hostPciSetLine(0, 4, 0, false));
  EXPECT_FALSE(lineOf(4).asserted);
  ASSERT_TRUE(kpi::hostPciSetLine(0, 4, 0, true));
  ASSERT_TRUE(kpi::hostPciSetLine(0, 5, 0, true));
  EXPECT_TRUE(kernelhost::waitUntil([] { return gSecondary.load() == 2; }));
  EXPECT_TRUE(lineOf(4).masked);
  EXPECT_EQ(gUnclaimed.load(), 1000);

  // A handler hooked afresh claims the line: the mask goes and the line is
  // served again.
  ASSERT_TRUE(kpi::hostPciSetLine(0, 4, 0, false));
  // Re-attaching with a claiming filter lifts the mask, and the next raise is served and
  // acknowledged.
  quietIsr.detach();
  int32_t st = 0;
  quietIsr.entry = quietIsr.line->attach(0, 0, new tBusFunctionResolver(countPrimary, nullptr),
                                         new tBusFunctionResolver(countSecondary, nullptr), 1, &st);
  ASSERT_NE(quietIsr.entry, nullptr);
  EXPECT_FALSE(lineOf(4).masked);
  ASSERT_TRUE(kpi::hostPciSetLine(0, 4, 0, true));
  EXPECT_TRUE(kernelhost::waitUntil([] { return gSecondary.load() == 3; }));
  EXPECT_TRUE(kernelhost::waitUntil([] { return !lineOf(4).asserted; }));
  EXPECT_FALSE(lineOf(4).masked);
  // The masking was logged only once in the whole test.
  EXPECT_EQ(host->countLog("unclaimed for 1000 rounds"), 1);
}

// The first capability of the function's list with this id, or 0.
uint8_t capability(IOPCIDevice *nub, uint8_t id) {
  // Walks the capability list from the pointer at 0x34: each entry has its id at `at` and the next
  // pointer at at + 1. The 48-hop limit ends a list that loops.
  uint8_t at = nub->configRead8(0x34);
  for (int hops = 0; at && hops < 48; ++hops, at = nub->configRead8(uint8_t(at + 1)))
    if (nub->configRead8(at) == id) return at;
  return 0;
}

TEST_F(Pci, PcieLinkWidthsAndRegistryPropertiesOnTheNub) {
  PciFunctionSpec spec = board();
  spec.maxLinkWidth = 16;
  spec.linkWidth = 8;
  spec.properties = {{"VORNRetry", true, 3, ""}, {"ProductName", false, 0, "Board 7"}};
  ASSERT_NE(plug(spec), nullptr);
  IOService *service = kpi::hostPciCopyNub(0, 4, 0);
  auto *nub = OSDynamicCast(IOPCIDevice, service);
  ASSERT_NE(nub, nullptr);
  // 0x10 is the PCI Express capability id.
  uint8_t at = capability(nub, 0x10);
  ASSERT_NE(at, 0);
  // Bits 7:4 of the PCI Express capabilities register give the device or port type; 0 is an
  // endpoint. The maximum link width is read from bits 9:4 at +0x0C, and the current width from
  // bits 9:4 of the link status at +0x12.
  EXPECT_EQ((nub->configRead16(uint8_t(at + 2)) >> 4) & 0xF, 0);  // an endpoint
  EXPECT_EQ((nub->configRead32(uint8_t(at + 0x0C)) >> 4) & 0x3F, 16u);
  EXPECT_EQ((nub->configRead16(uint8_t(at + 0x12)) >> 4) & 0x3F, 8);
  // The capability is read-only but for its control words.
  nub->configWrite32(uint8_t(at + 0x0C), 0);
  nub->configWrite8(0x34, 0);
  nub->configWrite16(uint8_t(at + 0x10), 0x0040);
  EXPECT_EQ((nub->configRead32(uint8_t(at + 0x0C)) >> 4) & 0x3F, 16u);
  EXPECT_EQ(nub->configRead8(0x34), at);
  EXPECT_EQ(nub->configRead16(uint8_t(at + 0x10)), 0x0040);
  // Spec properties appear on the nub as a number and a string, next to the nub's own vendor-id.
  auto *retry = OSDynamicCast(OSNumber, nub->getProperty("VORNRetry"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->unsigned32BitValue(), 3u);
  auto *name = OSDynamicCast(OSString, nub->getProperty("ProductName"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->getCStringNoCopy(), "Board 7");
  EXPECT_NE(nub->getProperty("vendor-id"), nullptr);
  service->release();

  // A conventional function has no such capability.
  ASSERT_NE(plug(board(6)), nullptr);
  service = kpi::hostPciCopyNub(0, 6, 0);
  EXPECT_EQ(capability(OSDynamicCast(IOPCIDevice, service), 0x10), 0);
  service->release();
}

TEST_F(Pci, UnplugLeavesStaleMappingsReadingOnes) {
  PalPciDriver *driver = plug(board());
  ASSERT_NE(driver, nullptr);
  // The device object's handle, looked up again in the tree after removal.
  uint32_t handle = driver->deviceObject()->getMasterObject();
  IOMemoryMap *stale = driver->barMapping(2);
  // The extra retains keep the mapping and the driver alive past the unplug.
  stale->retain();   // as a client's mapping would outlive the driver
  driver->retain();  // as a bus object's accessor would
  tBusFlavorPCIMacOSX flavor(nullptr, driver->deviceObject());
  iBusAccessor *config = flavor.createDeviceAccessor(nullptr, tBusWindowType(2));
  ASSERT_NE(config, nullptr);
  auto *bytes = reinterpret_cast<volatile uint8_t *>(stale->getVirtualAddress());
  ASSERT_TRUE(kpi::hostPciDeviceWrite(0, 4, 0, 2, 0, 1, 0x11));
  EXPECT_EQ(bytes[0], 0x11);
  // After the unplug every byte of the stale 0x2000-byte mapping reads 0xFF, and mmioLoad finds no
  // device behind it.
  ASSERT_TRUE(kpi::hostPciUnplug(0, 4, 0));
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[0x1FFF], 0xFF);
  uint64_t v = 0;
  EXPECT_FALSE(IOPCIDevice::mmioLoad(stale->getVirtualAddress(), 4, &v));  // no device behind it
  int32_t st = 0;
  // The device object has left the tree, and a second unplug fails.
  EXPECT_EQ(tree()->retrieveDeviceObject(handle, &st), nullptr);
  EXPECT_FALSE(kpi::hostPciUnplug(0, 4, 0));
  // A call in flight on the removed function ends with a status.
  int s = 0;
  // The configuration read on the removed function returns all ones with status -50202.
  EXPECT_EQ(config->read16(0, 0, s), 0xFFFFu);
  EXPECT_EQ(s, -50202);
  // The accessor, the driver and the mapping are let go in that order.
  delete config;
  driver->release();
  stale->release();
}

TEST_F(Pci, BridgesEnterTheTreeWhenTheyLeadElsewhere) {
  PciFunctionSpec bridge;
  bridge.device = 3;
  bridge.function = 1;
  bridge.vendor = 0x8086;
  bridge.deviceId = 0x2448;
  bridge.bridge = true;
  bridge.secondaryBus = 5;
  PciFunctionSpec loop = bridge;
  loop.device = 6;
  // This bridge's secondary bus equals its primary bus 0.
  loop.secondaryBus = 0;  // secondary equals primary: not inserted
  std::string why;
  ASSERT_TRUE(kpi::hostPciPlug(bridge, &why)) << why;
  ASSERT_TRUE(kpi::hostPciPlug(loop, &why)) << why;
  uint32_t before = tree()->deviceCount();
  int32_t st = 0;
  // Only the bridge leading to bus 5 is added to the tree.
  palLocateAndInsertPCIBridges(tree(), &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(tree()->deviceCount(), before + 1);
  iDevice *pattern = tree()->newDeviceObject();
  pattern->set(kDevU32AttrBridgeNumber, 5u, &st);
  pattern->set(kDevEnumAttrBridgeType, k(" pci"), &st);
  // Finds the inserted bridge by its bridge number and bridge type.
  tSSVector<iDevice *> found = tree()->findDeviceObjects(iDeviceTree::tFindMode(4), pattern, nullptr, &st);
  tree()->deleteDeviceObject(pattern);
  ASSERT_EQ(found.size(), 1u);
  // The inserted object sits on bus 0 at device 3, function 1, with the bridge's vendor.
  EXPECT_EQ(found[0]->get(kDevU32AttrBusNumber, &st), 0u);
  EXPECT_EQ(found[0]->get(kDevU32AttrSocket, &st), 3u);
  EXPECT_EQ(found[0]->get(kDevU32AttrFunction, &st), 1u);
  EXPECT_EQ(found[0]->get(kDevU32AttrActualVendor, &st), 0x8086u);
  iDevice *inserted = found[0];
  // The test removes the object it inserted and then deletes it.
  tree()->removeDeviceObject(inserted, &st);
  tree()->deleteDeviceObject(inserted);
}

TEST_F(Pci, HostileFunctionDescriptionsAreRefused) {
  // Each bad spec is board(9) with one change.
  auto with = [](auto change) {
    PciFunctionSpec s = board(9);
    change(s);
    return s;
  };
  auto withProperty = [&](const PciFunctionSpec::Property &p) {
    return with([&](PciFunctionSpec &s) { s.properties = {p}; });
  };
  // Among the changes: a configuration size that is neither 256 nor 4096, device 32 and function 8
  // beyond PCI's 0–31 and 0–7, interrupt pin 5 beyond INTA–INTD, a BAR size that is not a power of
  // two, and bad link widths. The property cases cover reserved or malformed names, bad text, and
  // a duplicate name.
  std::vector<PciFunctionSpec> bad = {
      with([](PciFunctionSpec &s) { s.configSize = 512; }),
      with([](PciFunctionSpec &s) { s.device = 32; }),
      with([](PciFunctionSpec &s) { s.function = 8; }),
      with([](PciFunctionSpec &s) { s.interruptPin = 5; }),
      with([](PciFunctionSpec &s) { s.bars[1].size = 3000; }),
      with([](PciFunctionSpec &s) { s.bars[1].index = 2; }),    // overlaps the 64-bit pair
      with([](PciFunctionSpec &s) { s.bars[2].index = 5; }),    // 64-bit pair past the last register
      with([](PciFunctionSpec &s) { s.bars[0].size = 4096; }),  // I/O too large
      with([](PciFunctionSpec &s) { s.bars[1].size = 1ull << 40; }),
      with([](PciFunctionSpec &s) { s.bars[1].size = 0; }),
      with([](PciFunctionSpec &s) { s.maxLinkWidth = s.linkWidth = 3; }),
      with([](PciFunctionSpec &s) { s.maxLinkWidth = 4, s.linkWidth = 8; }),
      with([](PciFunctionSpec &s) { s.linkWidth = 4; }),  // no maximum
      withProperty({"IOProviderClass", false, 0, "IOResources"}),
      withProperty({"vendor-id", true, 1, ""}),
      withProperty({"two words", true, 1, ""}),
      withProperty({"", true, 1, ""}),
      withProperty({"Text", false, 0, "a\nb"}),
      withProperty({"Text", false, 0, std::string(256, 'x')}),
      with([](PciFunctionSpec &s) {
        s.properties = {{"A", true, 1, ""}, {"A", true, 2, ""}};
      }),
  };
  // Each spec is refused with a reason given.
  for (const PciFunctionSpec &s : bad) {
    std::string why;
    EXPECT_FALSE(kpi::hostPciPlug(s, &why));
    EXPECT_FALSE(why.empty());
  }
  ASSERT_NE(plug(board(9)), nullptr);
  std::string why;
  // Plugging the same location twice is refused with the reason "location in use".
  EXPECT_FALSE(kpi::hostPciPlug(board(9), &why));  // location in use
  EXPECT_EQ(why, "location in use");
}

TEST_F(Pci, PlatformHooksOfTheTree) {
  tSSVector<uint32_t> buses;
  int32_t st = 0;
  // The host buses are listed as PCI, then USB.
  EXPECT_TRUE(palGetSupportedHostBuses(buses, &st));
  ASSERT_EQ(buses.size(), 2u);
  EXPECT_EQ(buses[0], k(" pci"));
  EXPECT_EQ(buses[1], k(" usb"));
  // The unsupported-device store refuses both open and entryAt with -50256.
  tUnsupportedDeviceAccessor *store = newUnsupportedDeviceAccessor(&st);
  ASSERT_NE(store, nullptr);
  store->open(nullptr, &st);
  EXPECT_EQ(st, -50256);
  st = 0;
  EXPECT_EQ(store->entryAt(nullptr, 0, nullptr, &st), nullptr);
  EXPECT_EQ(st, -50256);
  delete store;
}

}  // namespace
