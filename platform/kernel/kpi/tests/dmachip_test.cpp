// The simulated DMA chip on its own: the register file's 16-bit halves and
// enable pairs, the busy reads, the firmware image kept across re-pointing
// (writes through the window stay), a running ring whose memory is freed
// under it (the engine halts with an error, nothing else happens), an abort
// ending a started channel with done, and the pause position: armed at a
// start only while the memory configuration enables it, stopping at the end
// of the transfer unit that holds it.
#include <gtest/gtest.h>
#include <qv/platform/kernel/kpi/IOMemoryDescriptor.h>
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>

#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A function at 0:20.0 with the chip in BAR0 and a 4 KiB firmware window
// in BAR1; the BARs' kernel mappings.
struct ChipBoard {
  explicit ChipBoard(unsigned rate = 0, unsigned busy = 0) {
    kpi::PciFunctionSpec spec;
    spec.device = 20;
    spec.vendor = 0x1093;
    spec.bars = {{0, kpi::PciBarSpec::kMem32, 4096, false, true}, {1, kpi::PciBarSpec::kMem32, 4096, false, false}};
    spec.dma.bytesPerMillisecond = rate;
    spec.dma.busyReads = busy;
    spec.dma.firmware.assign(8192, 0);
    for (size_t i = 0; i < spec.dma.firmware.size(); ++i) spec.dma.firmware[i] = uint8_t(i / 4096 + 1);
    std::string why;
    EXPECT_TRUE(kpi::hostPciPlug(spec, &why)) << why;
    nub = static_cast<IOPCIDevice *>(kpi::hostPciCopyNub(0, 20, 0));
    if (!nub) return;
    chipMap = nub->mapDeviceMemoryWithRegister(0x10);
    windowMap = nub->mapDeviceMemoryWithRegister(0x14);
    if (chipMap) chip = chipMap->getVirtualAddress();
    if (windowMap) window = windowMap->getVirtualAddress();
  }
  ~ChipBoard() {
    if (chipMap) chipMap->release();
    if (windowMap) windowMap->release();
    if (nub) nub->release();
    kpi::hostPciReset();
  }
  uint32_t read(uint64_t offset, unsigned width = 4) {
    uint64_t v = 0;
    EXPECT_TRUE(IOPCIDevice::mmioLoad(chip + offset, width, &v));
    return uint32_t(v);
  }
  void write(uint64_t offset, uint32_t value, unsigned width = 4) {
    EXPECT_TRUE(IOPCIDevice::mmioStore(chip + offset, width, value));
  }
  uint32_t windowWord(uint64_t offset) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<const void *>(window + offset), 4);
    return v;
  }
  kpi::PciDmaChannelState state() {
    kpi::PciDmaChannelState st;
    EXPECT_TRUE(kpi::hostPciDmaChannel(0, 20, 0, 0, &st));
    return st;
  }
  bool lineUp() {
    kpi::PciLineState line;
    return kpi::hostPciLineState(0, 20, 0, &line) && line.asserted;
  }
  // Channel 0 over the links at a physical address: device to memory,
  // short links, the master and the given conditions enabled (by default
  // node end, done and pause); memory configuration and pause position as
  // given; then started.
  void start(uint32_t links, uint32_t memoryConfig, uint32_t pause, uint32_t enables = 0x8A080000) {
    write(0x504, enables | 0xC);
    write(0x50C, memoryConfig);
    write(0x520, links);
    write(0x530, pause);
    write(0x502, 1, 2);
  }
  IOPCIDevice *nub = nullptr;
  IOMemoryMap *chipMap = nullptr, *windowMap = nullptr;
  uint64_t chip = 0, window = 0;
};

// A page of links and a page of data in contiguous kernel memory (declared
// before the board, so the chip is gone before they are freed).
struct ChipPages {
  ChipPages() {
    links = static_cast<uint32_t *>(IOMallocContiguous(4096, 4096, &linksPhysical));
    data = static_cast<uint8_t *>(IOMallocContiguous(4096, 4096, &dataPhysical));
    if (links) memset(links, 0, 4096);
    if (data) memset(data, 0, 4096);
  }
  ~ChipPages() {
    if (links) IOFreeContiguous(links, 4096);
    if (data) IOFreeContiguous(data, 4096);
  }
  // Short links over data spans {offset, size}, the last back to the first
  // for a ring, else followed by an end link.
  void chain(const std::vector<std::pair<uint32_t, uint32_t>> &spans, bool ring) {
    for (size_t i = 0; i < spans.size(); ++i) {
      bool last = i + 1 == spans.size();
      links[3 * i] = spans[i].second;
      links[3 * i + 1] = uint32_t(dataPhysical) + spans[i].first;
      links[3 * i + 2] = uint32_t(linksPhysical) + uint32_t(12 * (last && ring ? 0 : i + 1));
    }
    links[3 * spans.size() + 2] = 0;
  }
  uint32_t *links = nullptr;
  uint8_t *data = nullptr;
  IOPhysicalAddress64 linksPhysical = 0, dataPhysical = 0;
};

constexpr uint32_t kChipDone = 1u << 25, kChipPaused = 1u << 27, kChipAny = 1u << 31;
constexpr uint32_t kChipPauseEnable = 0x80000000;

template <class F>
bool chipWait(F done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(DmaChipModel, RegisterHalvesEnablePairsAndBusy) {
  ChipBoard b(0, 2);
  ASSERT_NE(b.chip, 0u);
  EXPECT_EQ(b.read(0x20) & 0x4000, 0x4000u);
  EXPECT_EQ(b.read(0x20) & 0x4000, 0x4000u);
  EXPECT_EQ(b.read(0x20) & 0x4000, 0u);
  b.write(0x460, 0);  // identification is read-only
  EXPECT_EQ(b.read(0x460), 0x48320000u);
  // A 32-bit register as two halves: the upper at R, the lower at R + 2.
  b.write(0x51C, 0x1234, 2);
  b.write(0x51E, 0x5678, 2);
  EXPECT_EQ(b.read(0x51C), 0x12345678u);
  EXPECT_EQ(b.read(0x51E, 2), 0x5678u);
  // Enable pairs: the higher bit enables, the lower disables, neither leaves.
  b.write(0x504, 0xAAAA0004);
  EXPECT_EQ(b.read(0x504), 0xAAAA0004u);
  b.write(0x504, 0x4000, 2);
  EXPECT_EQ(b.read(0x504), 0x2AAA0004u);
  b.write(0x506, 0x000C, 2);
  EXPECT_EQ(b.read(0x504), 0x2AAA000Cu);
  std::string log;
  ASSERT_TRUE(kpi::hostPciTakeWriteLog(0, 20, 0, 0, &log));
  EXPECT_NE(log.find("0x506 2 0xc\n"), std::string::npos) << log;
}

// The window shows the image from the page register while re-pointed;
// writes through it stay in the image; afterwards the BAR's own memory is back.
TEST(DmaChipModel, FirmwareImageKeepsWritesAcrossRepointing) {
  ChipBoard b;
  ASSERT_NE(b.window, 0u);
  memset(reinterpret_cast<void *>(b.window), 0x77, 16);
  b.write(0xC4, 0x80);
  b.write(0xF4, 1);
  EXPECT_EQ(b.windowWord(0), 0x01010101u);
  memcpy(reinterpret_cast<void *>(b.window + 8), "\x11\x22\x33\x44", 4);
  b.write(0xD4, 4096);  // the second page
  EXPECT_EQ(b.windowWord(8), 0x02020202u);
  b.write(0xD4, 0);
  EXPECT_EQ(b.windowWord(8), 0x44332211u);
  b.write(0xF4, 0);
  EXPECT_EQ(b.windowWord(0), 0x77777777u);
}

// A ring whose links and data are freed while it runs: the engine halts
// with the error bits; the host goes on.
TEST(DmaChipModel, MemoryFreedUnderARunningRingHaltsIt) {
  ChipBoard b(64);
  ASSERT_NE(b.chip, 0u);
  IOPhysicalAddress64 linkPhysical = 0, dataPhysical = 0;
  auto *links = static_cast<uint32_t *>(IOMallocContiguous(4096, 4096, &linkPhysical));
  void *data = IOMallocContiguous(4096, 4096, &dataPhysical);
  ASSERT_TRUE(links && data);
  links[0] = 4096;
  links[1] = uint32_t(dataPhysical);
  links[2] = uint32_t(linkPhysical);  // itself: a ring of one link
  b.write(0x504, 0x00000004 | 8);
  b.write(0x520, uint32_t(linkPhysical));
  b.write(0x502, 1, 2);
  kpi::PciDmaChannelState st;
  auto moved = [&] { return kpi::hostPciDmaChannel(0, 20, 0, 0, &st) && st.moved > 0; };
  for (int i = 0; i < 10000 && !moved(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(moved());
  EXPECT_TRUE(st.running);
  IOFreeContiguous(links, 4096);
  IOFreeContiguous(data, 4096);
  auto halted = [&] { return kpi::hostPciDmaChannel(0, 20, 0, 0, &st) && !st.running; };
  for (int i = 0; i < 10000 && !halted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(halted());
  EXPECT_EQ(st.status & 0x8400, 0x8400u);
}

// An abort ends a running or a paused channel as its last link would: done
// is raised (and the line with it) once; an idle channel's abort raises
// nothing.
TEST(DmaChipModel, AbortEndsAStartedChannelWithDone) {
  ChipPages m;
  ChipBoard b(64);
  ASSERT_TRUE(b.chip && m.links && m.data);
  m.chain({{0, 4096}}, true);
  auto abortAndCheck = [&](const char *what) {
    b.write(0x502, 0x0008, 2);
    kpi::PciDmaChannelState st = b.state();
    EXPECT_FALSE(st.running) << what;
    EXPECT_EQ(st.status & (kChipDone | kChipAny), kChipDone | kChipAny) << what;
    EXPECT_TRUE(b.lineUp()) << what;
    b.write(0x502, 0x0080, 2);  // acknowledged: the line drops
    EXPECT_EQ(b.state().status & kChipDone, 0u) << what;
    EXPECT_FALSE(b.lineUp()) << what;
    b.write(0x502, 0x0008, 2);  // again, on the idle channel
    EXPECT_EQ(b.state().status & kChipDone, 0u) << what;
    EXPECT_FALSE(b.lineUp()) << what;
  };

  const uint32_t doneAndPause = 0x8A000000;
  b.start(uint32_t(m.linksPhysical), 0, 0xFFFFFFFF, doneAndPause);
  ASSERT_TRUE(chipWait([&] { return b.state().moved > 0; }));
  abortAndCheck("running");

  b.start(uint32_t(m.linksPhysical), kChipPauseEnable, uint32_t(m.dataPhysical) + 100, doneAndPause);
  ASSERT_TRUE(chipWait([&] { return (b.state().status & kChipPaused) != 0; }));
  b.write(0x502, 0x0008, 2);
  EXPECT_EQ(b.state().status & kChipDone, kChipDone);
  b.write(0x530, 0xFFFFFFFF);  // the pause condition gone too
  b.write(0x502, 0x0080, 2);
  EXPECT_FALSE(b.lineUp());
}

// A pause position left in the register from an earlier program stops the
// channel only while the memory configuration enables it at the start.
TEST(DmaChipModel, PausePositionArmedOnlyWhenEnabled) {
  ChipPages m;
  ChipBoard b;
  ASSERT_TRUE(b.chip && m.links && m.data);
  m.chain({{0, 4096}}, false);
  const uint32_t pause = uint32_t(m.dataPhysical) + 1000;
  b.start(uint32_t(m.linksPhysical), kChipPauseEnable | 0x100, pause);
  ASSERT_TRUE(chipWait([&] { return (b.state().status & kChipPaused) != 0; }));
  EXPECT_EQ(b.state().mar, pause + 1);
  b.write(0x502, 0x0088, 2);

  // Programmed again without the enable; the register still holds the position.
  b.write(0x50C, 0x100);
  EXPECT_EQ(b.read(0x530), pause);
  b.write(0x502, 1, 2);
  ASSERT_TRUE(chipWait([&] { return (b.state().status & kChipDone) != 0; }));
  kpi::PciDmaChannelState st = b.state();
  EXPECT_EQ(st.status & kChipPaused, 0u);
  EXPECT_EQ(st.mar, uint32_t(m.dataPhysical) + 4096);
  EXPECT_EQ(st.moved, 4096u);
}

// The channel stops at the end of the memory-side transfer unit that holds
// the pause position, never past the end of its link; a unit across two
// FIFO loads of an unaligned link is finished in the second. Slow rows cut
// loads at the device's rate as well.
TEST(DmaChipModel, PauseStopsAtTheEndOfItsTransferUnit) {
  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    uint32_t widthCode, pause, stop;  // pause and stop: data offsets
  };
  const Case cases[] = {
      {"bytes", {{0, 4096}}, 1, 1001, 1002},
      {"unset width: bytes", {{0, 4096}}, 0, 1001, 1002},
      {"2 bytes, odd position", {{0, 4096}}, 2, 1001, 1002},
      {"2 bytes, even position", {{0, 4096}}, 2, 1002, 1004},
      {"4 bytes, first byte", {{0, 4096}}, 3, 1000, 1004},
      {"4 bytes, last byte", {{0, 4096}}, 3, 1003, 1004},
      {"4 bytes, at a link's end", {{0, 1002}, {1002, 3094}}, 3, 1001, 1002},
      {"4 bytes, across FIFO loads", {{1, 4095}}, 3, 64, 68},
  };
  for (unsigned rate : {0u, 1000u})
    for (const Case &c : cases) {
      ChipPages m;
      ChipBoard b(rate);
      ASSERT_TRUE(b.chip && m.links && m.data);
      m.chain(c.spans, false);
      b.start(uint32_t(m.linksPhysical), kChipPauseEnable | c.widthCode << 8, uint32_t(m.dataPhysical) + c.pause);
      ASSERT_TRUE(chipWait([&] { return (b.state().status & kChipPaused) != 0; })) << c.what;
      kpi::PciDmaChannelState st = b.state();
      EXPECT_EQ(st.mar - uint32_t(m.dataPhysical), c.stop) << c.what << " at " << rate;
      EXPECT_EQ(st.dar, c.stop - c.spans[0].first) << c.what;
      EXPECT_EQ(st.status & kChipDone, 0u) << c.what;
      EXPECT_TRUE(st.running) << c.what;
      // The device's bytes up to the stop, nothing after it.
      EXPECT_EQ(m.data[c.stop - 1], kpi::hostPciDmaPattern(c.stop - 1 - c.spans[0].first)) << c.what;
      EXPECT_EQ(m.data[c.stop], 0) << c.what;
      b.write(0x502, 0x0008, 2);
    }
}

}  // namespace
