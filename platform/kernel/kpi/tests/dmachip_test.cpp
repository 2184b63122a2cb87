// The simulated DMA chip on its own: the register file's 16-bit halves and
// enable pairs, the busy reads, the firmware image kept across re-pointing
// (writes through the window stay), and a running ring whose memory is
// freed under it: the engine halts with an error, nothing else happens.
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
  IOPCIDevice *nub = nullptr;
  IOMemoryMap *chipMap = nullptr, *windowMap = nullptr;
  uint64_t chip = 0, window = 0;
};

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

}  // namespace
