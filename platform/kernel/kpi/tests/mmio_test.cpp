// Block moves of kernel code over mapped BARs: plain memory moves whole,
// with each unit byte-swapped when asked; a register BAR logs every unit in
// order at its width; a range not wholly inside one BAR moves nothing.
#include <gtest/gtest.h>
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// A function at 0:21.0: BAR0 8 KiB of memory, BAR1 4 KiB of registers.
struct MmioBoard {
  MmioBoard() {
    kpi::PciFunctionSpec spec;
    spec.device = 21;
    spec.vendor = 0x1093;
    spec.bars = {{0, kpi::PciBarSpec::kMem32, 8192, false, false}, {1, kpi::PciBarSpec::kMem32, 4096, true, false}};
    std::string why;
    EXPECT_TRUE(kpi::hostPciPlug(spec, &why)) << why;
    nub = static_cast<IOPCIDevice *>(kpi::hostPciCopyNub(0, 21, 0));
    if (!nub) return;
    memoryMap = nub->mapDeviceMemoryWithRegister(0x10);
    registerMap = nub->mapDeviceMemoryWithRegister(0x14);
    if (memoryMap) memory = memoryMap->getVirtualAddress();
    if (registerMap) registers = registerMap->getVirtualAddress();
  }
  ~MmioBoard() {
    if (memoryMap) memoryMap->release();
    if (registerMap) registerMap->release();
    if (nub) nub->release();
    kpi::hostPciReset();
  }
  IOPCIDevice *nub = nullptr;
  IOMemoryMap *memoryMap = nullptr, *registerMap = nullptr;
  uint64_t memory = 0, registers = 0;
};

TEST(Mmio, MovesOverMemorySwapEachUnitWhenAsked) {
  MmioBoard b;
  ASSERT_TRUE(b.memory);
  auto *bar = reinterpret_cast<uint8_t *>(b.memory);
  const uint8_t source[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    unsigned width;
    bool swap;
    uint8_t first[8];  // the BAR's first unit after a store of source
  } cases[] = {
      {1, true, {0}},
      {2, false, {0, 1}},
      {2, true, {1, 0}},
      {4, true, {3, 2, 1, 0}},
      {8, false, {0, 1, 2, 3, 4, 5, 6, 7}},
      {8, true, {7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << (c.swap ? " swapped" : ""));
    memset(bar, 0xEE, 64);
    const uint64_t count = 16 / c.width;
    ASSERT_TRUE(IOPCIDevice::mmioMove(b.memory + 8, c.width, count, const_cast<uint8_t *>(source), false, c.swap));
    EXPECT_EQ(memcmp(bar + 8, c.first, c.width), 0);
    EXPECT_EQ(bar[7], 0xEE);
    EXPECT_EQ(bar[24], 0xEE);
    uint8_t back[16] = {};
    ASSERT_TRUE(IOPCIDevice::mmioMove(b.memory + 8, c.width, count, back, true, c.swap));
    EXPECT_EQ(memcmp(back, source, 16), 0);
  }
  // Ending exactly at the BAR's end, then one unit past it: nothing moves.
  std::vector<uint8_t> block(4096, 0x5A);
  EXPECT_TRUE(IOPCIDevice::mmioMove(b.memory + 4096, 4, 1024, block.data(), false, false));
  EXPECT_EQ(bar[8191], 0x5A);
  memset(bar + 4096, 0, 4096);
  EXPECT_FALSE(IOPCIDevice::mmioMove(b.memory + 4100, 4, 1024, block.data(), false, false));
  EXPECT_EQ(bar[4100], 0);
  EXPECT_FALSE(IOPCIDevice::mmioMove(b.memory + 8, 8, UINT64_MAX / 4, block.data(), true, false));
}

TEST(Mmio, ARegisterBarSeesEveryUnitInOrder) {
  MmioBoard b;
  ASSERT_TRUE(b.registers);
  std::string log;
  kpi::hostPciTakeWriteLog(0, 21, 0, 1, &log);
  const uint16_t words[3] = {0x1122, 0x3344, 0x5566};
  ASSERT_TRUE(IOPCIDevice::mmioMove(b.registers + 0x10, 2, 3, const_cast<uint16_t *>(words), false, true));
  ASSERT_TRUE(kpi::hostPciTakeWriteLog(0, 21, 0, 1, &log));
  EXPECT_EQ(log, "0x10 2 0x2211\n0x12 2 0x4433\n0x14 2 0x6655\n");
  uint16_t back[3] = {};
  ASSERT_TRUE(IOPCIDevice::mmioMove(b.registers + 0x10, 2, 3, back, true, true));
  EXPECT_EQ(memcmp(back, words, sizeof words), 0);
}

}  // namespace
