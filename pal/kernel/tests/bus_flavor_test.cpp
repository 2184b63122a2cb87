// Accessors and bus flavors: copies (swapping, tails, the hand-over to the
// destination's accessor, memmove's rule), block moves, atomic accessors,
// the simulated flavor's windows and mappings (never into a process), the
// window numbering kept for a second flavor, the bus attributes, and the
// PCI flavor's BAR windows and capability list, on a configuration space
// held in memory and on a simulated PCI function.
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>

#include <string.h>

#include <string>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busAccessorK.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/pciK.h"
#include "qv/pal/kernel/pimmK.h"

namespace kbflavor {

uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// Simulated memory for the accessors, known to them while it lives.
struct SimMemory {
  explicit SimMemory(size_t n, uint8_t fill = 0) : bytes(n, fill) { busRegisterSimulatedMemory(addr(bytes.data()), n); }
  ~SimMemory() { busWithdrawSimulatedMemory(addr(bytes.data())); }
  uint8_t *data() { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

// A simulated accessor that logs each access as "r<width>@<offset>" or
// "w<width>@<offset>" relative to base.
struct LoggingAccessor : tBusAccessorSimulated {
  explicit LoggingAccessor(const char *tag = "") : tag(tag) {}
  using tBusAccessorSimulated::read16;
  using tBusAccessorSimulated::read32;
  using tBusAccessorSimulated::read8;
  using tBusAccessorSimulated::write16;
  using tBusAccessorSimulated::write32;
  using tBusAccessorSimulated::write8;
  void note(char kind, unsigned width, uint64_t a) {
    log += tag + std::string(1, kind) + std::to_string(width) + "@" + std::to_string(int64_t(a - base)) + " ";
  }
  void write8(const uint64_t &a, uint32_t v, uint32_t f, int &s) override {
    note('w', 1, a);
    tBusAccessorSimulated::write8(a, v, f, s);
  }
  void write16(const uint64_t &a, uint32_t v, uint32_t f, int &s) override {
    note('w', 2, a);
    tBusAccessorSimulated::write16(a, v, f, s);
  }
  void write32(const uint64_t &a, uint32_t v, uint32_t f, int &s) override {
    note('w', 4, a);
    tBusAccessorSimulated::write32(a, v, f, s);
  }
  uint8_t read8(const uint64_t &a, uint32_t f, int &s) override {
    note('r', 1, a);
    return tBusAccessorSimulated::read8(a, f, s);
  }
  uint16_t read16(const uint64_t &a, uint32_t f, int &s) override {
    note('r', 2, a);
    return tBusAccessorSimulated::read16(a, f, s);
  }
  uint32_t read32(const uint64_t &a, uint32_t f, int &s) override {
    note('r', 4, a);
    return tBusAccessorSimulated::read32(a, f, s);
  }
  std::string tag, log;
  uint64_t base = 0;
};

// A reference to a window (mapped: a kernel-side mapping is set) or to
// plain memory.
tBusMemoryReference reference(void *at, bool window) {
  static tBusWindowMapping mapping;
  tBusMemoryReference r = {};
  r.self = nullptr;
  r.kernelAddress = addr(at);
  r.kernelMapping = window ? &mapping : nullptr;
  return r;
}

class BusAccessor : public PalKernel {};

// Memory to window with byte swapping: each element of the sizes list is
// written last byte first; one-byte elements are copied unchanged.
TEST_F(BusAccessor, SwappingCopyReversesEachElement) {
  struct Case {
    std::vector<uint32_t> sizes;
    uint32_t repeat;
    std::vector<uint8_t> expected;
  } cases[] = {
      {{4, 0}, 2, {4, 3, 2, 1, 8, 7, 6, 5, 0xEE}},
      {{1, 0}, 8, {1, 2, 3, 4, 5, 6, 7, 8, 0xEE}},
      {{2, 4, 0}, 1, {2, 1, 6, 5, 4, 3, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case &c : cases) {
    uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SimMemory window(9, 0xEE);
    tBusAccessorSimulated accessor;
    accessor.deviceByteOrder = 1;
    tBusMemoryReference from = reference(source, false), to = reference(window.data(), true);
    uint64_t length = 0;
    for (uint32_t s : c.sizes) length += s;
    length *= c.repeat;
    int s = 0;
    accessor.copyMemory(nullptr, 0, 0, &from, 0, &to, 0, c.sizes.data(), c.repeat, length, s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(window.bytes, c.expected) << c.sizes[0] << " x " << c.repeat;

    // And back, window to memory: the same reversal undoes it.
    uint8_t back[8] = {};
    tBusMemoryReference into = reference(back, false);
    accessor.copyMemory(nullptr, 0, 0, &to, 0, &into, 0, c.sizes.data(), c.repeat, length, s);
    EXPECT_EQ(0, memcmp(back, source, size_t(length)));
  }
}

// Copies pick the widest unit both addresses allow and finish a tail with
// narrower units, never reaching past the end.
TEST_F(BusAccessor, CopiesUseWideUnitsAndFinishTailsNarrower) {
  struct Case {
    uint32_t write;  // 1 buffer to window, 0 window to buffer
    uint64_t windowOffset, bufferOffset, length;
    uint32_t widths;
    const char *log;
    int status;
  } cases[] = {
      {1, 0, 0, 6, 7, "w4@0 w2@4 ", 0},
      {0, 0, 0, 7, 7, "r4@0 r2@4 r1@6 ", 0},
      {1, 2, 2, 6, 7, "w2@2 w2@4 w2@6 ", 0},
      {1, 1, 0, 3, 7, "w1@1 w1@2 w1@3 ", 0},
      {1, 0, 0, 8, 1, "w1@0 w1@1 w1@2 w1@3 w1@4 w1@5 w1@6 w1@7 ", 0},
      {1, 0, 0, 6, 4, "", -50150},  // only 32-bit units: no way to finish
      {1, 1, 0, 4, 4, "", -50150},  // misaligned for the only width
  };
  for (const Case &c : cases) {
    SimMemory window(16, 0xEE);
    alignas(8) uint8_t buffer[16];
    for (int i = 0; i < 16; ++i) buffer[i] = uint8_t(i + 1);
    LoggingAccessor accessor;
    accessor.base = addr(window.data());
    accessor.accessWidths = c.widths;
    tBusMemoryReference w = reference(window.data(), true);
    int s = 0;
    accessor._copyMemory(c.write, &w, c.windowOffset, addr(buffer + c.bufferOffset), c.length, s);
    EXPECT_EQ(s, c.status) << c.log;
    if (c.status) continue;
    EXPECT_EQ(accessor.log, c.log);
    if (c.write) {
      EXPECT_EQ(0, memcmp(window.data() + c.windowOffset, buffer + c.bufferOffset, c.length));
      EXPECT_EQ(window.bytes[c.windowOffset + c.length], 0xEE);  // nothing past the end
    }
  }
}

// Between two windows of one accessor, a backward copy starts with the
// tail at the top and then goes down by whole units.
TEST_F(BusAccessor, BackwardWindowCopyStartsAtTheTop) {
  SimMemory window(32);
  for (int i = 0; i < 32; ++i) window.bytes[i] = uint8_t(i);
  LoggingAccessor accessor;
  accessor.base = addr(window.data());
  tBusMemoryReference w = reference(window.data(), true);
  int s = 0;
  accessor._copyMemory(1u, &w, 0, &w, 8, 14, s);  // overlapping, to a higher address
  EXPECT_EQ(s, 0);
  EXPECT_EQ(accessor.log, "r2@12 w2@20 r4@8 w4@16 r4@4 w4@12 r4@0 w4@8 ");
  for (int i = 0; i < 14; ++i) EXPECT_EQ(window.bytes[8 + i], i) << i;
  EXPECT_EQ(window.bytes[22], 22);
}

// A copy between two accessors is handed to the destination side's
// accessor once: the source accessor reads each unit and the destination
// accessor writes it, and the copy is not made a second time reversed.
TEST_F(BusAccessor, HandOverCopiesOnce) {
  SimMemory a(8), b(8, 0xEE);
  for (int i = 0; i < 8; ++i) a.bytes[i] = uint8_t(0x10 + i);
  LoggingAccessor source("S"), destination("D");
  source.base = addr(a.data());
  destination.base = addr(b.data());
  std::string log;
  tBusMemoryReference from = reference(a.data(), true), to = reference(b.data(), true);
  const uint32_t sizes[] = {1, 0};
  int s = 0;
  source.copyMemory(&destination, 0, 0, &from, 0, &to, 0, sizes, 8, 8, s);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(source.log, "Sr4@0 Sr4@4 ");
  EXPECT_EQ(destination.log, "Dw4@0 Dw4@4 ");
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST_F(BusAccessor, MoveBlockAndSimulatedLimits) {
  SimMemory fifo(16);
  uint16_t value = 0xBEEF;
  memcpy(fifo.data() + 4, &value, 2);
  LoggingAccessor accessor;
  accessor.base = addr(fifo.data());
  uint16_t buffer[4] = {};
  int s = 0;
  accessor.moveBlock(0, 1, addr(fifo.data()) + 4, addr(buffer), 8, 2, s);
  EXPECT_EQ(accessor.log, "r2@4 r2@4 r2@4 r2@4 ");
  for (uint16_t v : buffer) EXPECT_EQ(v, 0xBEEF);
  // An odd length: the last byte with a narrower unit, nothing beyond.
  uint8_t out[5] = {1, 2, 3, 4, 5};
  accessor.log.clear();
  accessor.moveBlock(1, 0, addr(fifo.data()), addr(out), 5, 4, s);
  EXPECT_EQ(accessor.log, "w4@0 w1@4 ");
  EXPECT_EQ(fifo.bytes[4], 5);
  EXPECT_EQ(fifo.bytes[5], 0xBE);  // nothing past the fifth byte
  accessor.log.clear();
  accessor.moveBlock(0, 0, addr(fifo.data()), addr(out), 4, 3, s);  // not a width: nothing moves
  EXPECT_EQ(accessor.log, "");
  EXPECT_EQ(s, 0);

  // 64-bit accesses are not the simulated accessor's; an address outside
  // every simulated block is refused, not touched.
  tBusAccessorSimulated plain;
  EXPECT_EQ(plain.read64(addr(fifo.data()), 0, s), 0u);
  EXPECT_EQ(s, -50256);
  uint32_t foreign = 5;
  s = 0;
  plain.write32(addr(&foreign), 9, 0, s);
  EXPECT_EQ(s, -50007);
  EXPECT_EQ(foreign, 5u);
  s = 0;
  EXPECT_EQ(plain.read32(addr(fifo.data()) + 14, 0, s), 0u);  // straddles the end
  EXPECT_EQ(s, -50007);
  // The pointer-addressed forms report into the accessor's status word.
  plain.write8(reinterpret_cast<const uint8_t *>(fifo.data()), 0x42, 0);
  EXPECT_EQ(plain.read8(reinterpret_cast<const uint8_t *>(fifo.data()), 0), 0x42);
  EXPECT_EQ(plain.accessorStatus, 0);
  plain.read8(reinterpret_cast<const uint8_t *>(&foreign), 0);
  EXPECT_EQ(plain.accessorStatus, -50007);
}

// A bus standing in for a bus object: counts its atomic operations.
struct CountingBus : tBusShell {
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) override {
    ++runs;
    palMergeStatus(status, operation.operateAtomically());
  }
  int runs = 0;
};

// An atomic memory accessor over plain loads and stores.
struct AtomicMemory : iBusAccessorAtomicMemorySpace {
  using iBusAccessorAtomicMemorySpace::iBusAccessorAtomicMemorySpace;
  template <class T>
  static T load(uint64_t a) {
    T v;
    memcpy(&v, reinterpret_cast<void *>(a), sizeof v);
    return v;
  }
  template <class T>
  static void store(uint64_t a, T v) {
    memcpy(reinterpret_cast<void *>(a), &v, sizeof v);
  }
  void _write8(const uint64_t &a, uint32_t v, uint32_t, int &) override { store<uint8_t>(a, uint8_t(v)); }
  void _write16(const uint64_t &a, uint32_t v, uint32_t, int &) override { store<uint16_t>(a, uint16_t(v)); }
  void _write32(const uint64_t &a, uint32_t v, uint32_t, int &) override { store<uint32_t>(a, v); }
  void _write64(const uint64_t &, uint64_t, uint32_t, int &s) override { s = -50256; }
  uint8_t _read8(const uint64_t &a, uint32_t, int &) override { return load<uint8_t>(a); }
  uint16_t _read16(const uint64_t &a, uint32_t, int &) override { return load<uint16_t>(a); }
  uint32_t _read32(const uint64_t &a, uint32_t, int &) override { return load<uint32_t>(a); }
  uint64_t _read64(const uint64_t &, uint32_t, int &s) override {
    s = -50256;
    return 0;
  }
};

// Every access, copy and move of an atomic accessor is one operation of its
// bus, and the primitive's status comes back through it.
TEST_F(BusAccessor, AtomicAccessorsRunEachAccessOnTheBus) {
  CountingBus bus;
  AtomicMemory accessor(&bus);
  alignas(8) uint8_t memory[16] = {};
  int s = 0;
  accessor.write32(addr(memory), 0xA1B2C3D4, 0, s);
  EXPECT_EQ(accessor.read16(addr(memory) + 2, 0x80000000, s), 0xA1B2);
  EXPECT_EQ(accessor.read8(reinterpret_cast<const uint8_t *>(memory), 0), 0xD4);  // pointer form
  EXPECT_EQ(bus.runs, 3);
  tBusMemoryReference w = reference(memory, true), m = reference(memory + 8, false);
  const uint32_t sizes[] = {4, 0};
  accessor.copyMemory(nullptr, 0, 0, &w, 0, &m, 0, sizes, 1, 4, s);
  accessor.moveBlock(0, 1, addr(memory), addr(memory + 12), 4, 4, s);
  EXPECT_EQ(bus.runs, 5);  // one each, their accesses inside
  EXPECT_EQ(0, memcmp(memory, memory + 8, 4));
  EXPECT_EQ(0, memcmp(memory, memory + 12, 4));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(accessor.read64(addr(memory), 0, s), 0u);
  EXPECT_EQ(s, -50256);
  int before = bus.runs;
  accessor.write8(addr(memory), 1, 0, s);  // a failed status: nothing runs
  EXPECT_EQ(bus.runs, before);
}

// -------------------------------------------------------- simulated flavor

class BusFlavor : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(tree, nullptr);
    manager = static_cast<tBusManager *>(iBusManager::getBusManager());
  }
  void TearDown() override {
    for (iDevice *&d : made) tree->deleteDeviceObject(d);
    PalKernel::TearDown();
  }
  // A simulated device with memory ranges of these sizes and I/O ranges of
  // those.
  tDevice *simDevice(std::vector<uint64_t> memory, std::vector<uint64_t> io = {}, uint32_t type = k(" sim")) {
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, type, &s);
    if (type != k(" sim")) d->set(kDevEnumAttrBusVariant, k(" sim"), &s);
    d->set(kDevAddressAttrMemory, ranges(memory), &s);
    d->set(kDevAddressAttrIO, ranges(io), &s);
    EXPECT_EQ(s, 0);
    made.push_back(d);
    return d;
  }
  static tSSVector<tDevAddress> ranges(const std::vector<uint64_t> &sizes) {
    tSSVector<tDevAddress> v;
    for (uint64_t n : sizes) {
      tDevAddress a;
      a.count = n;
      v.append(a);
    }
    return v;
  }
  static std::vector<uint32_t> flags(tBusFlavor *f) {
    tBusWindowDescriptor *d = f->_getWindowDescriptor();
    return d ? std::vector<uint32_t>(d->flags(), d->flags() + d->windowCount) : std::vector<uint32_t>{};
  }
  tDeviceTree *tree = nullptr;
  tBusManager *manager = nullptr;
  std::vector<iDevice *> made;
};

// Configuration window first, then memory, then I/O, all backed by kernel
// memory; lookups by type and number, their errors, and the default space.
TEST_F(BusFlavor, SimulatedWindowsAreNumberedAndLookedUp) {
  tDevice *d = simDevice({0x100, 0x40}, {0x20});
  tBusFlavor *f = busNewSimulatedFlavor(nullptr, d);
  ASSERT_EQ(f->activateBusInterface(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(flags(f), (std::vector<uint32_t>{0x1301, 0x1303, 0x1303, 0x1302}));
  struct Case {
    uint32_t type, number;
    uint32_t answer;  // window type, or 0 on error
    uint64_t length;
    int32_t status;
  } cases[] = {
      {0, 0, 2, 0x10000, 0},  // the default: the configuration window
      {1, 1, 2, 0x10000, 0}, {1, 2, 3, 0x100, 0},   {1, 4, 4, 0x20, 0},   {3, 2, 3, 0x40, 0},
      {4, 1, 4, 0x20, 0},    {2, 1, 2, 0x10000, 0}, {1, 0, 0, 0, -50000}, {0, 3, 0, 0, -50000},
      {1, 5, 0, 0, -50003},  {3, 3, 0, 0, -50003},  {2, 2, 0, 0, -50003}, {5, 1, 0, 0, -50016},
  };
  for (const Case &c : cases) {
    int32_t s = 0;
    tBusWindowType t = f->get(tBusWindowType(c.type), c.number, &s);
    EXPECT_EQ(s, c.status) << c.type << "/" << c.number;
    if (c.status) continue;
    EXPECT_EQ(uint32_t(t), c.answer) << c.type << "/" << c.number;
    EXPECT_EQ(f->get(kBusU64AttrWindowLength, tBusWindowType(c.type), c.number, &s), c.length);
    uint64_t kernel = f->get(kBusU64AttrWindowKernel, tBusWindowType(c.type), c.number, &s);
    EXPECT_TRUE(busSimulatedMemoryHolds(kernel, c.length));  // backed by kernel memory
    EXPECT_EQ(s, 0);
  }
  int32_t s = 0;
  f->get(kBusU64AttrWindowProcess, kBusWindowAbsolute, 1, &s);
  EXPECT_EQ(s, -50150);
  s = 0;
  f->get(kBusU64AttrSpaceBase, kBusWindowAbsolute, 1, &s);
  EXPECT_EQ(s, -50001);

  // Deactivation frees the blocks and clears the device's bases.
  uint64_t block = f->get(kBusU64AttrWindowKernel, kBusWindowMemory, 1, &(s = 0));
  f->deactivateBusInterface(nullptr, nullptr, nullptr);
  EXPECT_FALSE(busSimulatedMemoryHolds(block, 1));
  EXPECT_EQ(d->get(kDevAddressAttrMemory, &s)[0].offset, 0u);
  delete f;
}

// Windows of ' sim' devices are kernel memory: no process gets them.
TEST_F(BusFlavor, SimulatedWindowsAreNeverMappedIntoAProcess) {
  tDevice *d = simDevice({0x100});
  tBusFlavor *f = busNewSimulatedFlavor(nullptr, d);
  ASSERT_EQ(f->activateBusInterface(nullptr, nullptr, nullptr), 0);
  int32_t s = 0;
  EXPECT_EQ(f->mapWindow(1, 1, 0, kBusWindowMemory, 1, 0, 0, &s), nullptr);
  EXPECT_EQ(s, -50007);
  tSSVector<tDevAddress> one = ranges({0x10});
  one[0].occurrence = 2;
  s = 0;
  EXPECT_EQ(f->mapMemory(1, 0, one, &s), nullptr);
  EXPECT_EQ(s, -50007);
  unsigned long user = 0, physical = f->get(kBusU64AttrWindowPhysical, kBusWindowMemory, 1, &(s = 0)), size = 0x100;
  EXPECT_EQ(manager->mapDeviceMemory(d, user, physical, size, 1, 1), -50007);
  EXPECT_EQ(user, 0u);
  // The kernel side works.
  s = 0;
  tBusMemoryReference *r = f->mapMemory(0, 1, one, &s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kernelAddress, physical);
  EXPECT_EQ(r->processMapping, nullptr);
  f->unmapMemory(r, &s);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, 0);
  f->deactivateBusInterface(nullptr, nullptr, nullptr);
  delete f;
}

TEST_F(BusFlavor, MapWindowRangesAndTranslation) {
  tDevice *d = simDevice({0x100}, {0x10});
  tBusFlavor *f = busNewSimulatedFlavor(nullptr, d);
  ASSERT_EQ(f->activateBusInterface(nullptr, nullptr, nullptr), 0);
  struct Case {
    uint32_t type, number;
    uint64_t offset, length, mapped;
    int32_t status;
  } cases[] = {
      {3, 1, 0, 0, 0x100, 0},        {3, 1, 0x10, 0x20, 0x20, 0}, {3, 1, 4, 0, 0, -50008},
      {3, 1, 0x80, 0x81, 0, -50008}, {3, 1, 0x100, 1, 0, -50007}, {3, 1, ~0ull, 2, 0, -50007},
      {3, 1, 8, ~0ull, 0, -50008},   {4, 1, 0, 0, 0, -50016},     {2, 1, 0, 0, 0, -50016},
  };
  for (const Case &c : cases) {
    int32_t s = 0;
    tBusWindowMapping *m = f->mapWindow(1, 0, 0, tBusWindowType(c.type), c.number, c.offset, c.length, &s);
    EXPECT_EQ(s, c.status) << c.offset << "+" << c.length;
    if (!m) continue;
    EXPECT_EQ(m->length, c.mapped);
    EXPECT_EQ(m->address, f->get(kBusU64AttrWindowKernel, kBusWindowMemory, 1, &s) + c.offset);
    f->unmapWindow(m, &s);
    EXPECT_EQ(m, nullptr);
  }
  tBusWindowMapping bogus = {};
  tBusWindowMapping *forged = &bogus;
  f->unmapWindow(forged, nullptr);  // not handed out: left alone
  EXPECT_EQ(forged, &bogus);

  int32_t s = 0;
  tSSVector<tDevAddress> one = ranges({0x40});
  one[0].occurrence = 2;
  one[0].offset = 0x20;
  tBusMemoryReference *r = f->mapMemory(0, 1, one, &s);
  ASSERT_NE(r, nullptr);
  unsigned int count = 0;
  f->translateAddress(r, 8, 8, count, nullptr, &s);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(s, 0);
  struct {
    tBusMemoryTranslation t;
    tBusMemoryTranslation::tSegment more[1];
  } out = {};
  f->translateAddress(r, 8, 8, count, &out.t, &s);
  EXPECT_EQ(out.t.address, r->kernelAddress + 8);
  EXPECT_EQ(out.t.segments[0].physical, f->get(kBusU64AttrWindowPhysical, kBusWindowMemory, 1, &s) + 0x28);
  EXPECT_EQ(out.t.segments[0].length, 8u);
  f->translateAddress(r, 0x40, 1, count, nullptr, &s);
  EXPECT_EQ(s, -50007);
  f->unmapMemory(r, &(s = 0));
  tSSVector<tDevAddress> two = ranges({1, 1});
  f->mapMemory(0, 1, two, &s);
  EXPECT_EQ(s, -50005);
  f->deactivateBusInterface(nullptr, nullptr, nullptr);
  delete f;
}

// A copy inside one window follows memmove's rule both ways.
TEST_F(BusFlavor, OverlappingCopiesFollowMemmove) {
  tDevice *d = simDevice({0x40});
  tBusFlavor *f = busNewSimulatedFlavor(nullptr, d);
  ASSERT_EQ(f->activateBusInterface(nullptr, nullptr, nullptr), 0);
  tBusAccessorSimulated accessor;
  struct Case {
    uint64_t from, to;
    std::vector<uint32_t> sizes;
    uint32_t repeat;
  } cases[] = {
      {8, 0, {4, 0}, 4},                       // to a lower address, overlapping
      {0, 8, {4, 0}, 4},                       // to a higher address, overlapping
      {2, 0, {1, 0}, 13},                      // bytes and a tail
      {0, 3, {2, 0}, 7},  {0, 32, {8, 0}, 2},  // apart
  };
  for (const Case &c : cases) {
    int32_t s = 0;
    tSSVector<tDevAddress> one = ranges({0x40});
    one[0].occurrence = 2;
    tBusMemoryReference *r = f->mapMemory(0, 1, one, &s);
    ASSERT_NE(r, nullptr);
    auto *window = reinterpret_cast<uint8_t *>(r->kernelAddress);
    uint8_t expected[0x40];
    for (int i = 0; i < 0x40; ++i) window[i] = expected[i] = uint8_t(i * 3);
    uint64_t length = 0;
    for (uint32_t n : c.sizes) length += n;
    memmove(expected + c.to, expected + c.from, length * c.repeat);
    f->copyMemory(&accessor, r, c.from, &accessor, r, c.to, c.sizes.data(), c.repeat, &s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(0, memcmp(window, expected, sizeof expected)) << c.from << " -> " << c.to;
    f->unmapMemory(r, &s);
  }
  // Ranges are checked on every mapped side; an empty size list is no copy.
  int32_t s = 0;
  tSSVector<tDevAddress> one = ranges({0x40});
  one[0].occurrence = 2;
  tBusMemoryReference *r = f->mapMemory(0, 1, one, &s);
  const uint32_t four[] = {4, 0}, none[] = {0};
  f->copyMemory(&accessor, r, 0x3E, &accessor, r, 0, four, 1, &s);
  EXPECT_EQ(s, -50008);
  f->copyMemory(&accessor, r, 0x40, &accessor, r, 0, four, 1, &(s = 0));
  EXPECT_EQ(s, -50007);
  f->copyMemory(&accessor, r, 0, &accessor, r, 8, none, 3, &(s = 0));
  EXPECT_EQ(s, -50008);
  f->unmapMemory(r, &(s = 0));
  f->deactivateBusInterface(nullptr, nullptr, nullptr);
  delete f;
}

// A second flavor for the same device numbers its windows as the first,
// whatever the device's lists say meanwhile.
TEST_F(BusFlavor, SecondFlavorKeepsTheSavedWindowNumbers) {
  tDevice *d = simDevice({0x100}, {0x10});
  tBusFlavor *first = busNewSimulatedFlavor(nullptr, d);
  ASSERT_EQ(first->activateBusInterface(nullptr, nullptr, nullptr), 0);
  std::vector<uint32_t> numbering = flags(first);
  first->deactivateBusInterface(nullptr, nullptr, nullptr);
  delete first;
  int32_t s = 0;
  d->set(kDevAddressAttrIO, ranges({0x10, 0x20, 0x30}), &s);  // the lists change
  tBusFlavor *second = busNewSimulatedFlavor(nullptr, d);
  ASSERT_EQ(second->activateBusInterface(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(flags(second), numbering);
  EXPECT_EQ(second->get(tBusWindowType(4), 2, &s), kBusWindowConfiguration);
  EXPECT_EQ(s, -50003);
  second->deactivateBusInterface(nullptr, nullptr, nullptr);
  delete second;
}

TEST_F(BusFlavor, ThirtyTwoBitAttributes) {
  tDevice *d = simDevice({0x10});
  int32_t s = 0;
  tSSVector<tDevSignal> signals;
  signals.append({0, 7});
  signals.append({1, 9});  // still in its default state
  d->set(kDevSignalAttrInterrupts, signals, &s);
  d->set(kDevU32AttrSerialLow, 0x1234, &s);
  tBusFlavor *f = busNewSimulatedFlavor(nullptr, d);
  struct Case {
    uint32_t key, index, answer;
    int32_t status;
  } cases[] = {
      {5, 0, 2, 0},
      {6, 9, 2, 50001},
      {6, 7, 1, 0},
      {6, 8, 0, -50001},
      {7, 1, 7, 0},
      {7, 2, 9, 50001},
      {7, 3, 0, -50001},
      {8, 0, 0, 0},
      {4, 0, 0x1234, 0},
      {14, 0, d->getMasterObject(), 0},
      {0x76000000, 0, 0, -50001},
      {0x76000001, 0, 0, -50001},
      {0x76000002, 0, 0, -50001},
      {15, 0, 0, -50001},
  };
  for (const Case &c : cases) {
    s = 0;
    EXPECT_EQ(f->get(tBusAttribute32Bit(c.key), c.index, &s), c.answer) << std::hex << c.key << "/" << c.index;
    EXPECT_EQ(s, c.status) << std::hex << c.key << "/" << c.index;
  }
  tSSVector<tDevAddress> other = ranges({0x10});
  other[0].offset = 0x123456789A;
  other[0].space = 5;
  d->set(kDevAddressAttrVXI, other, &(s = 0));
  EXPECT_EQ(f->get(kBusU32AttrVXIOffset, 0, &s), 0x3456789Au);
  EXPECT_EQ(f->get(kBusU32AttrVXISpace, 0, &s), 5u);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(f->get(kBusEnumAttrBusType, 0, &s), k(" sim"));

  // Index n asks the n-th ancestor; past the root: -50001.
  tree->insertDeviceObject(d, nullptr, &s);
  ASSERT_EQ(s, 0);
  tSSVector<iDevice *> ancestors = tree->findDeviceObjects(iDeviceTree::tFindMode(0), nullptr, d, &s);
  ASSERT_GT(ancestors.size(), 0u);
  iDevice *last = ancestors[ancestors.size() - 1];
  EXPECT_EQ(f->get(kBusEnumAttrBusType, ancestors.size(), &s), last->get(kDevEnumAttrBusType, &s));
  EXPECT_EQ(f->get(kBusU32AttrSocket, ancestors.size(), &s), last->get(kDevU32AttrSocket, &s));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(f->get(kBusU32AttrBusNumber, ancestors.size() + 1, &s), 0u);
  EXPECT_EQ(s, -50001);
  s = 0;
  EXPECT_EQ(f->get(kBusEnumAttrBusType, ancestors.size() + 1, &s), k("????"));
  EXPECT_EQ(s, -50001);
  tree->removeDeviceObject(d, &(s = 0));
  delete f;
}

// ------------------------------------------------------------- PCI flavor

// A configuration space in memory (offsets as addresses).
struct ConfigSpace : iConfigSpaceAccessor {
  uint8_t bytes[256] = {};
  void write8(const uint8_t *a, uint32_t v, uint32_t) override { put(a, 1, v); }
  void write16(const uint16_t *a, uint32_t v, uint32_t) override { put(a, 2, v); }
  void write32(const uint32_t *a, uint32_t v, uint32_t) override { put(a, 4, v); }
  uint8_t read8(const uint8_t *a, uint32_t) override { return uint8_t(get(a, 1)); }
  uint16_t read16(const uint16_t *a, uint32_t) override { return uint16_t(get(a, 2)); }
  uint32_t read32(const uint32_t *a, uint32_t) override { return get(a, 4); }
  uint32_t get(const void *a, unsigned w) {
    uintptr_t at = reinterpret_cast<uintptr_t>(a);
    uint32_t v = 0;
    if (at + w > sizeof bytes) {
      palSetError(&accessorStatus, -50007);
      return ~0u;
    }
    memcpy(&v, bytes + at, w);
    return v;
  }
  void put(const void *a, unsigned w, uint32_t v) {
    uintptr_t at = reinterpret_cast<uintptr_t>(a);
    if (at == 0) return;  // the identifiers are read-only
    if (at + w > sizeof bytes) return palSetError(&accessorStatus, -50007);
    memcpy(bytes + at, &v, w);
  }
  void set32(unsigned at, uint32_t v) { memcpy(bytes + at, &v, 4); }
  void set16(unsigned at, uint16_t v) { memcpy(bytes + at, &v, 2); }
};

class PciFlavor : public BusFlavor {
 protected:
  // A PCI device with these memory and I/O bases (sizes 0x1000).
  tDevice *pciDevice(std::vector<uint64_t> memory, std::vector<uint64_t> io = {}) {
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, k(" pci"), &s);
    tSSVector<tDevAddress> m, i;
    for (uint64_t b : memory) m.append({0, 0, b, 0x1000});
    for (uint64_t b : io) i.append({0, 0, b, 0x20});
    d->set(kDevAddressAttrMemory, m, &s);
    d->set(kDevAddressAttrIO, i, &s);
    EXPECT_EQ(s, 0);
    made.push_back(d);
    return d;
  }
};

// BARs to windows: window 0 is configuration, window j is BAR j - 1; a
// 64-bit BAR takes the next register's window; the later BARs may fail to
// map. A 64-bit type in the last BAR and a BAR without a device range are
// refused.
TEST_F(PciFlavor, BarsNumberTheWindows) {
  struct Case {
    const char *name;
    std::vector<uint32_t> bars;  // BAR0-5
    std::vector<uint64_t> memory, io;
    std::vector<uint32_t> flags;
    int32_t status;
  } cases[] = {
      {"64-bit in BAR2",
       {0xE001, 0xC0000000, 0x0000000C, 0x40, 0xC0010000, 0},
       {0xC0000000, 0x4000000000, 0xC0010000},
       {0xE000},
       {0x701, 0x302, 0x303, 0x303, 0, 0xB03, 0},
       0},
      {"32-bit only",
       {0, 0xC0000000, 0, 0, 0, 0xC0010000},
       {0xC0000000, 0xC0010000},
       {},
       {0x701, 0, 0x303, 0, 0, 0, 0xB03},
       0},
      {"64-bit in the last BAR", {0, 0xC0000000, 0, 0, 0, 0xC0010004}, {0xC0000000, 0xC0010000}, {}, {}, -50150},
      {"no matching range", {0xD0000000, 0, 0, 0, 0, 0}, {0xC0000000}, {}, {}, -50150},
      {"I/O without a range", {0xE001, 0, 0, 0, 0, 0}, {}, {}, {}, -50150},
  };
  for (const Case &c : cases) {
    tDevice *d = pciDevice(c.memory, c.io);
    ConfigSpace config;
    for (unsigned i = 0; i < 6; ++i) config.set32(0x10 + 4 * i, c.bars[i]);
    tBusFlavorPCI flavor(nullptr, d);
    flavor.windowDescriptor =
        tBusWindowDescriptor::create(7, 1, uint32_t(c.io.size()), uint32_t(c.memory.size()), nullptr);
    EXPECT_EQ(flavor._populateWindowDescriptor(&config, nullptr, nullptr), c.status) << c.name;
    if (c.status) continue;
    EXPECT_EQ(flags(&flavor), c.flags) << c.name;
    int32_t s = 0;
    EXPECT_EQ(flavor.get(kBusWindowMemory, 2, &s), kBusWindowMemory) << c.name;  // the second memory BAR
    EXPECT_NE(d->_getWindowDescriptor(), nullptr);                               // saved for the next flavor
  }
  tBusFlavorPCI flavor(nullptr, pciDevice({}));
  EXPECT_EQ(flavor._populateWindowDescriptor(nullptr, nullptr, nullptr), -50104);
}

// Windows from BAR4 on may fail to map into the kernel (left with length
// 0); earlier ones fail activation. A root device's windows are never
// mapped: mapMemory falls back to their physical view, one mapping for both
// sides.
TEST_F(PciFlavor, WindowsThatCannotBeMapped) {
  ConfigSpace config;
  config.set32(0x20, 0xC0010000);  // BAR4, and no driver to map it
  tDevice *late = pciDevice({0xC0010000});
  tBusFlavorPCI optional(nullptr, late);
  ASSERT_EQ(optional.activateBusInterface(&config, nullptr, nullptr), 0);
  int32_t s = 0;
  EXPECT_EQ(optional.get(kBusU64AttrWindowPhysical, kBusWindowAbsolute, 6, &s), 0xC0010000u);
  EXPECT_EQ(s, 0);
  optional.get(kBusU64AttrWindowKernel, kBusWindowAbsolute, 6, &s);
  EXPECT_EQ(s, -50101);
  optional.deactivateBusInterface(&config, nullptr, nullptr);

  config.set32(0x20, 0);
  config.set32(0x14, 0xC0010000);  // BAR1: required
  tDevice *early = pciDevice({0xC0010000});
  tBusFlavorPCI required(nullptr, early);
  EXPECT_LT(required.activateBusInterface(&config, nullptr, nullptr), 0);

  tDevice *root = pciDevice({0xC0020000});
  root->set(kDevEnumAttrBusType, k("root"), &(s = 0));
  tBusFlavorPCI flavor(nullptr, root);
  ASSERT_EQ(flavor.activateBusInterface(&config, nullptr, nullptr), 0);
  tSSVector<tDevAddress> one;
  one.append({0, 2, 0x10, 0x20});  // window 2: the memory range
  tBusMemoryReference *r = flavor.mapMemory(1, 0, one, &s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mappable, 0u);
  EXPECT_EQ(r->kernelAddress, 0xC0020010u);
  EXPECT_EQ(r->processMapping, r->kernelMapping);
  flavor.unmapMemory(r, &s);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(flavor.mapWindow(1, 0, 1, kBusWindowMemory, 1, 0, 0, &s), nullptr);
  EXPECT_EQ(s, -50100);
  flavor.deactivateBusInterface(&config, nullptr, nullptr);
}

// The capability list: subsystem ids and PCI Express link attributes, the
// table's codes, a list that loops, and the probe without a list entry.
TEST_F(PciFlavor, CapabilityListGivesLinkAttributes) {
  struct Case {
    const char *name;
    uint16_t linkCapabilities, linkStatus;
    bool loop;
    uint32_t maxSpeed, maxWidth, speed, width;
    int32_t status;
  } cases[] = {
      {"gen2 x16 at x8", 0x0102, 0x0081, false, 5000, 16, 2500, 8, 0},
      {"x32", 0x0204, 0x0204, false, 16000, 32, 16000, 32, 0},
      {"codes outside the table", 0x0037, 0x0035, false, 2500, 1, 2500, 1, 50302},
      {"a looping list", 0x0103, 0x0013, true, 8000, 16, 8000, 1, 0},
  };
  for (const Case &c : cases) {
    tDevice *d = pciDevice({});
    ConfigSpace config;
    config.set16(0x06, 0x10);
    config.bytes[0x34] = 0x40;
    config.set16(0x40, 0x500D);  // bridge subsystem ids, next 0x50
    config.set32(0x44, 0xBEEF1234);
    config.set16(0x50, uint16_t(c.loop ? 0x4010 : 0x0010));
    config.set32(0x50 + 12, c.linkCapabilities);
    config.set16(0x50 + 18, c.linkStatus);
    tBusFlavorPCI flavor(nullptr, d);
    EXPECT_EQ(flavor._readCapabilityList(&config), c.status) << c.name;
    int32_t s = 0;
    EXPECT_EQ(d->get(kDevU32AttrSubsystemVendor, &s), 0x1234u) << c.name;
    EXPECT_EQ(d->get(kDevU32AttrSubsystemProduct, &s), 0xBEEFu) << c.name;
    EXPECT_EQ(d->get(kDevEnumAttrMaxTransferSpeed, &s), c.maxSpeed) << c.name;
    EXPECT_EQ(d->get(kDevEnumAttrMaxLinkWidth, &s), c.maxWidth) << c.name;
    EXPECT_EQ(d->get(kDevEnumAttrTransferSpeed, &s), c.speed) << c.name;
    EXPECT_EQ(d->get(kDevEnumAttrLinkWidth, &s), c.width) << c.name;
  }
  // No capability entry for PCI Express: the probe through byte 0x0F.
  tDevice *d = pciDevice({});
  ConfigSpace config;
  config.set16(0x06, 0x10);
  config.bytes[0x34] = 0x40;
  config.set16(0x40, 0x0001);
  config.bytes[0x0F] = 0x18;  // x 4 = 0x60
  config.set16(0x60, 0x0010);
  config.set32(0x60 + 12, 0x0041);
  config.set16(0x60 + 18, 0x0041);
  tBusFlavorPCI flavor(nullptr, d);
  EXPECT_EQ(flavor._readCapabilityList(&config), 0);
  int32_t s = 0;
  EXPECT_EQ(d->get(kDevEnumAttrLinkWidth, &s), 4u);
  // A list running off the end of the space fails.
  config.set16(0x40, 0xF801);
  config.set16(0xF8, 0x0010);
  EXPECT_EQ(flavor._readCapabilityList(&config), -50007);
}

// A simulated PCI function through the platform flavor: activation maps the
// BAR windows (the 64-bit BAR in BAR2 takes windows 3 and 4), reads the
// link attributes, and a process mapping of one window made twice shares
// one mapping until the second release.
class PciFlavorOnHardware : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    ASSERT_EQ(addInfText("kbboard", "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5679\n[I]\n"), 0);
    service = startKernelService();
    ASSERT_NE(nullptr, service);
  }
  void TearDown() override {
    kpi::hostPciReset();
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
  }
  iDevice *plug() {
    kpi::PciFunctionSpec spec;
    spec.device = 7;
    spec.vendor = 0x1234;
    spec.deviceId = 0x5679;
    spec.maxLinkWidth = 16;
    spec.linkWidth = 4;
    spec.bars = {{0, kpi::PciBarSpec::kIo, 32, false},
                 {1, kpi::PciBarSpec::kMem32, 4096, true},
                 {2, kpi::PciBarSpec::kMem64, 0x2000, false},
                 {4, kpi::PciBarSpec::kMem32, 4096, false}};
    std::string why;
    EXPECT_TRUE(kpi::hostPciPlug(spec, &why)) << why;
    IOService *nub = kpi::hostPciCopyNub(0, 7, 0);
    if (!nub) return nullptr;
    OSIterator *it = nub->getChildIterator(gIOServicePlane);
    PalPciDriver *driver = nullptr;
    while (OSObject *o = it->getNextObject())
      if (!driver) driver = OSDynamicCast(PalPciDriver, o);
    it->release();
    nub->release();
    return driver ? driver->deviceObject() : nullptr;
  }
  PalKernelService *service = nullptr;
};

TEST_F(PciFlavorOnHardware, ActivationMapsBarsAndSharesProcessMappings) {
  iDevice *d = plug();
  ASSERT_NE(d, nullptr);
  tBusFlavorPCIPlatform flavor(nullptr, d);
  iBusAccessor *config = flavor.createDeviceAccessor(nullptr, kBusWindowConfiguration);
  iBusAccessor *memory = flavor.createDeviceAccessor(nullptr, kBusWindowMemory);
  ASSERT_TRUE(config && memory);
  ASSERT_EQ(flavor.activateBusInterface(config, nullptr, memory), 0);
  EXPECT_EQ(std::vector<uint32_t>(flavor._getWindowDescriptor()->flags(), flavor._getWindowDescriptor()->flags() + 7),
            (std::vector<uint32_t>{0x701, 0x302, 0x303, 0x303, 0, 0xB03, 0}));
  int32_t s = 0;
  EXPECT_EQ(d->get(kDevEnumAttrMaxLinkWidth, &s), 16u);
  EXPECT_EQ(d->get(kDevEnumAttrLinkWidth, &s), 4u);
  tBusWindowType type = kBusWindowAbsolute;
  unsigned number = 0;
  flavor.getDefaultSpace(type, number);
  EXPECT_EQ(type, kBusWindowMemory);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(flavor.get(kBusU64AttrWindowLength, kBusWindowAbsolute, 4, &s), 0x2000u);
  flavor.get(kBusU64AttrWindowLength, kBusWindowAbsolute, 5, &s);  // the 64-bit BAR's second register
  EXPECT_EQ(s, -50101);

  // The kernel mapping reaches the registers through the memory accessor.
  s = 0;
  uint64_t kernel = flavor.get(kBusU64AttrWindowKernel, kBusWindowMemory, 2, &s);
  ASSERT_TRUE(kpi::hostPciDeviceWrite(0, 7, 0, 2, 0x10, 4, 0xCAFEF00D));
  int as = 0;
  EXPECT_EQ(memory->read32(kernel + 0x10, 0, as), 0xCAFEF00Du);

  // Two process mappings of one window share one mapping.
  size_t before = pimmk::userMappingCount();
  tBusWindowMapping *one = flavor.mapWindow(1, 1, 0, kBusWindowMemory, 2, 0, 0, &s);
  tBusWindowMapping *two = flavor.mapWindow(1, 1, 0, kBusWindowMemory, 2, 0x100, 0x10, &s);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(two->address, one->address + 0x100);
  EXPECT_EQ(pimmk::userMappingCount(), before + 1);
  flavor.unmapWindow(one, &s);
  EXPECT_EQ(pimmk::userMappingCount(), before + 1);
  flavor.unmapWindow(two, &s);
  EXPECT_EQ(pimmk::userMappingCount(), before);

  // The I/O window has no process side.
  s = 0;
  EXPECT_EQ(flavor.mapWindow(1, 1, 0, kBusWindowIO, 1, 0, 0, &s), nullptr);
  EXPECT_EQ(s, -50016);
  flavor.deactivateBusInterface(config, nullptr, memory);
  EXPECT_EQ(flavor._getWindowDescriptor(), nullptr);
  delete config;
  delete memory;
}

}  // namespace kbflavor
