// The full and reduced VORN chip channels over a recording bus: the chip
// set-up at construction and the channel window, refused channel numbers,
// the register images reaching the chip (the reduced chip in 32-bit words,
// the full chip in 16-bit halves, upper first, in order), the full chip's
// DAR read in halves, the chip fields each adds to the images, the reduced
// chip's two settings, and the full chip's node splitting.
#include "vorn_recording_bus.h"

using VornChips = VornFixture;

namespace {

// Images with a distinct value per register.
void vornSetImages(tVORNFamilyChannel &c, bool pausePosition) {
  // Each register gets a distinct value; image4 has bit 31 set so the send tests can show it
  // cleared on the way out (0xA5A40C15 goes out as 0x25A40C15).
  c.image0 = 0x80000010;
  c.image4 = 0xA5A40C15;
  // Bit 31 of image12 is the pause flag: with it set, both chips send image48 right after image0.
  c.image12 = (pausePosition ? 0x80000000u : 0) | 0x00E10209;
  c.image20 = 0x00E40201;
  c.image24 = 0x12345678;
  c.image28 = 0x00E00309;
  c.image32 = 0x0BADF00D;
  c.image48 = 0x00C0FFEE;
}

}  // namespace

// Both ids get the same presets; only the first expects a write that clears 0x304 from 0x11 to
// 0x01, while 0x30C and 0x28 are written for both. The channel window lies at the block offset
// plus 0x500 plus 0x100 per channel number (channel 2 gives 0x700), matching channel 1 at 0x600 in
// the next test.
TEST_F(VornChips, ReducedChipSetsUpItsGlobalRegistersAndItsChannelWindow) {
  struct Case {
    uint32_t id;
    bool clears304;
  } cases[] = {{0x40103110, true}, {0x401031D0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh bus per case so the recorded writes and presets of one id do not leak into the next.
    bus = std::make_unique<VornRecordingBus>(device->getMasterObject());
    // The chip space is the first the family creates; its registers start
    // at these values whatever the token.
    for (uint32_t token = 0x11; token < 0x14; ++token) {
      bus->reg(token, 0x460) = c.id;
      bus->reg(token, 0x30C) = 0x1;
      bus->reg(token, 0x304) = 0x11;
      bus->reg(token, 0x28) = 0x1;
    }
    int32_t s = 0;
    auto ch = makeVornChannel<tMiniVORNChannel>(bus.get(), 2, 2, &s);
    ASSERT_EQ(0, s);
    std::vector<VornAccess> expected = {{32, ch->chipSpace, 0x30C, 0xFF01}};
    if (c.clears304) expected.push_back({32, ch->chipSpace, 0x304, 0x01});
    expected.push_back({32, ch->chipSpace, 0x28, 0x601});
    // Compares the chip-space writes in order, so the sequence 0x30C, then 0x304 when cleared,
    // then 0x28 is part of the check.
    EXPECT_EQ(expected, bus->writesTo(ch->chipSpace));
    const auto &window = bus->spaceOf(ch->channelSpace);
    EXPECT_EQ(uint32_t(kBusWindowAbsolute), window.type);
    EXPECT_EQ(VornRecordingBus::kWindow, window.window);
    EXPECT_EQ(VornRecordingBus::kBlockOffset + 0x500 + 0x200, window.offset);
    EXPECT_EQ(uint32_t(kVORNFlavorMini), uint32_t(ch->get(kVORNAttrVornFlavor, &s)));
    EXPECT_EQ(kDMAStateInactive, ch->get(kDMAAttrState, &s));
    EXPECT_EQ(0, s);
  }
}

// A full chip accepts channel 1 but refuses channel 2 with -50101; the reduced chip refuses
// channel 3 once the bus reports a count of 3.
TEST_F(VornChips, ChannelNumbersBeyondTheChipAreRefused) {
  int32_t s = 0;
  auto full = makeVornChannel<tVORNChannel>(bus.get(), 2, 1, &s);
  EXPECT_EQ(-50101, s);
  s = 0;
  auto fullOne = makeVornChannel<tVORNChannel>(bus.get(), 1, 1, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(VornRecordingBus::kBlockOffset + 0x600, bus->spaceOf(fullOne->channelSpace).offset);
  bus->channelCount = 3;
  s = 0;
  auto mini = makeVornChannel<tMiniVORNChannel>(bus.get(), 3, 3, &s);
  EXPECT_EQ(-50101, s);
}

// The reduced chip sends each image as one 32-bit write in the order 0, 48 (only with the pause
// flag), 24, 4, 12, 20, 28, 32.
TEST_F(VornChips, ReducedChipWritesWholeWordsInOrder) {
  int32_t s = 0;
  auto ch = makeVornChannel<tMiniVORNChannel>(bus.get(), 0, 0, &s);
  ASSERT_EQ(0, s);
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause);
    vornSetImages(*ch, pause);
    // Cleared after construction so only the writes of _sendDMACBits are compared.
    bus->log.clear();
    ch->_sendDMACBits();
    uint32_t sp = ch->channelSpace;
    std::vector<VornAccess> expected = {{32, sp, 0, 0x80000010}};
    if (pause) expected.push_back({32, sp, 48, 0x00C0FFEE});
    // image12 is taken from the channel because its bit 31 differs between the two cases.
    expected.insert(expected.end(), {{32, sp, 24, 0x12345678},
                                     {32, sp, 4, 0x25A40C15},
                                     {32, sp, 12, ch->image12},
                                     {32, sp, 20, 0x00E40201},
                                     {32, sp, 28, 0x00E00309},
                                     {32, sp, 32, 0x0BADF00D}});
    EXPECT_EQ(expected, bus->log);
  }
}

// The full chip splits every image into two 16-bit writes, upper half at the register offset and
// lower at offset + 2 (image0 0x80000010 goes as 0x8000 at 0, then 0x0010 at 2); unlike the
// reduced chip it sends 24 after 20, and image4 loses bit 31 here too.
TEST_F(VornChips, FullChipWritesSixteenBitHalvesUpperFirstInOrder) {
  int32_t s = 0;
  auto ch = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
  ASSERT_EQ(0, s);
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause);
    vornSetImages(*ch, pause);
    bus->log.clear();
    ch->_sendDMACBits();
    uint32_t sp = ch->channelSpace;
    std::vector<VornAccess> expected = {{16, sp, 0, 0x8000}, {16, sp, 2, 0x0010}};
    if (pause) expected.insert(expected.end(), {{16, sp, 48, 0x00C0}, {16, sp, 50, 0xFFEE}});
    expected.insert(expected.end(), {{16, sp, 4, 0x25A4},
                                     {16, sp, 6, 0x0C15},
                                     {16, sp, 12, ch->image12 >> 16},
                                     {16, sp, 14, 0x0209},
                                     {16, sp, 20, 0x00E4},
                                     {16, sp, 22, 0x0201},
                                     {16, sp, 24, 0x1234},
                                     {16, sp, 26, 0x5678},
                                     {16, sp, 28, 0x00E0},
                                     {16, sp, 30, 0x0309},
                                     {16, sp, 32, 0x0BAD},
                                     {16, sp, 34, 0xF00D}});
    EXPECT_EQ(expected, bus->log);
  }
}

// _readDAR reads the upper half at 24, the lower at 26 and the upper again; equal uppers give the
// joined value, while a changed upper (0x1234 then 0x1235) drops the lower half and returns
// 0x12350000.
TEST_F(VornChips, FullChipReadsTheDARInHalvesAndDropsATornLowerHalf) {
  int32_t s = 0;
  auto ch = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
  ASSERT_EQ(0, s);
  struct Case {
    uint32_t upper1, lower, upper2, expected;
  } cases[] = {{0x1234, 0x5678, 0x1234, 0x12345678}, {0x1234, 0x0002, 0x1235, 0x12350000}};
  for (const Case &c : cases) {
    // Queues the answers of the two upper-half reads in order; offset 26 answers once.
    bus->script(ch->channelSpace, 24, {c.upper1, c.upper2});
    bus->script(ch->channelSpace, 26, {c.lower});
    EXPECT_EQ(c.expected, ch->_readDAR());
  }
}

// The same two field values go to the memory, device and link sides, so images 12, 20 and 28 must
// share one low byte per chip; the chips can differ, as 0x1003D with 0x10044 gives 0x49 on the
// full chip and 0x40 on the reduced one.
TEST_F(VornChips, ChipFieldsGoIntoTheLowBitsOfEachSide) {
  int32_t s = 0;
  auto full = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
  auto mini = makeVornChannel<tMiniVORNChannel>(bus.get(), 1, 1, &s);
  ASSERT_EQ(0, s);
  struct Case {
    uint32_t fieldA, fieldB, full, mini;
  } cases[] = {
      {0x1003C, 0x10040, 0x00, 0x00}, {0x1003D, 0x10041, 0x41, 0x41}, {0x1003E, 0x10042, 0xA9, 0x00},
      {0x1003F, 0x10043, 0xF9, 0x00}, {0x1003D, 0x10044, 0x49, 0x40}, {0x1003C, 0x10045, 0x3B, 0x00},
      {0x1003C, 0x10046, 0x0B, 0x00}, {0x1003C, 0x10047, 0x08, 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fieldB);
    for (tVORNFamilyChannel *ch : std::vector<tVORNFamilyChannel *>{full.get(), mini.get()}) {
      for (tDMAAttr key : {kVORNAttrMemoryChipFieldA, kVORNAttrDeviceChipFieldA, kVORNAttrLinkChipFieldA})
        ch->set(key, tDMAAttrVal(c.fieldA), &s);
      for (tDMAAttr key : {kVORNAttrMemoryChipFieldB, kVORNAttrDeviceChipFieldB, kVORNAttrLinkChipFieldB})
        ch->set(key, tDMAAttrVal(c.fieldB), &s);
      ASSERT_EQ(0, s);
      ch->_buildDMACBits();
      uint32_t want = ch == full.get() ? c.full : c.mini;
      EXPECT_EQ(want, ch->image12 & 0xFF);
      EXPECT_EQ(want, ch->image20 & 0xFF);
      EXPECT_EQ(want, ch->image28 & 0xFF);
    }
  }
  // The full chip's low bits of the memory and device sides.
  for (tDMAAttr key : {kVORNAttrMemoryChipFieldB, kVORNAttrDeviceChipFieldB}) full->set(key, tDMAAttrVal(0x10040), &s);
  full->set(kVORNAttrMemoryLowBits, 0xFFu, &s);
  full->set(kVORNAttrDeviceLowBits, 0x15u, &s);
  full->_buildDMACBits();
  EXPECT_EQ(0x3Fu, full->image12 & 0x3F);
  EXPECT_EQ(0x15u, full->image20 & 0x3F);
}

// Building the images writes nothing to the chip space while the mode is off; with it on, both
// images gain bit 14 and chip register 0x446 is rewritten once as a 16-bit value, 0x0041 becoming
// 0x0081.
TEST_F(VornChips, FullChipModeSetsBitFourteenAndProgramsTheChip) {
  int32_t s = 0;
  auto ch = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
  ASSERT_EQ(0, s);
  bus->reg(ch->chipSpace, 0x446) = 0x0041;
  bus->log.clear();
  ch->_buildDMACBits();
  EXPECT_EQ(0u, ch->image12 & 0x4000);
  EXPECT_EQ(0u, ch->image20 & 0x4000);
  EXPECT_TRUE(bus->writesTo(ch->chipSpace).empty());
  ch->set(kVORNAttrFullChipMode, kVORNFullChipModeOn, &s);
  ASSERT_EQ(0, s);
  ch->_buildDMACBits();
  EXPECT_EQ(0x4000u, ch->image12 & 0x4000);
  EXPECT_EQ(0x4000u, ch->image20 & 0x4000);
  EXPECT_EQ((std::vector<VornAccess>{{16, ch->chipSpace, 0x446, 0x0081}}), bus->writesTo(ch->chipSpace));
}

// Each case presets the chip id at 0x460; -50256 marks a chip that may not take the setting
// (0x40103110 refuses the 0x4F0 value 0x1004E that 0x40153113 accepts), -50003 a value out of
// range (0x10051 for 0x4F0, 2 for 0x4F4).
TEST_F(VornChips, ReducedChipSettingsCheckTheChipAndTheValue) {
  struct Case {
    uint32_t id;
    tDMAAttr key;
    uint32_t value;
    int32_t status;
    uint32_t offset, written;  // offset 0: nothing written
  } cases[] = {
      {0x40153113, kVORNAttrMiniSetting4F0, 0x1004E, 0, 0x4F0, 0x1C05},
      {0x40103141, kVORNAttrMiniSetting4F0, 0x10050, 0, 0x4F0, 0x3C05},
      {0x40103133, kVORNAttrMiniSetting4F0, 0x1004D, 0, 0x4F0, 0x0C05},
      {0x40103134, kVORNAttrMiniSetting4F0, 0x10051, -50003, 0, 0},
      {0x40103110, kVORNAttrMiniSetting4F0, 0x1004E, -50256, 0, 0},
      {0x40103133, kVORNAttrMiniSetting4F4, 0, 0, 0x4F4, 4},
      {0x40103113, kVORNAttrMiniSetting4F4, 1, 0, 0x4F4, 8},
      {0x40103133, kVORNAttrMiniSetting4F4, 2, -50003, 0, 0},
      {0x40103132, kVORNAttrMiniSetting4F4, 1, -50256, 0, 0},
      {0x40103143, kVORNAttrMiniSetting4F4, 1, -50256, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << uint32_t(c.key) << " " << c.value);
    bus = std::make_unique<VornRecordingBus>(device->getMasterObject());
    int32_t s = 0;
    auto ch = makeVornChannel<tMiniVORNChannel>(bus.get(), 0, 0, &s);
    ASSERT_EQ(0, s);
    bus->reg(ch->chipSpace, 0x460) = c.id;
    // The register reads busy (at or above 0x10000) twice first.
    bus->script(ch->chipSpace, 0x4F0, {0x10000, 0x13C05});
    // Reads after the scripted answers return this preset; the written 0x4F0 words keep its 0x0C05
    // bits and set bits 12-13 from the value, 0x1004D giving 0x0C05, 0x1004E 0x1C05 and 0x10050
    // 0x3C05.
    bus->reg(ch->chipSpace, 0x4F0) = 0x2C05;
    bus->log.clear();
    // Read before the set so a refused case can show the setting unchanged.
    tDMAAttrVal before = ch->get(c.key, &s);
    ch->set(c.key, tDMAAttrVal(c.value), &s);
    EXPECT_EQ(c.status, s);
    std::vector<VornAccess> expected;
    if (c.offset) expected.push_back({32, ch->chipSpace, c.offset, c.written});
    EXPECT_EQ(expected, bus->writesTo(ch->chipSpace));
    int32_t r = 0;
    // A refused set leaves the old value; an accepted one reads back as requested.
    EXPECT_EQ(c.status ? uint32_t(before) : c.value, uint32_t(ch->get(c.key, &r)));
  }
}

// Register 0x442 holds splitCode at bit 6; code 0 cuts memory-to-device nodes at 32768 bytes
// (40960 becomes 32768 + 8192, 0x18000 three 32768 pieces, exactly 32768 stays whole), code 2 at
// 4096 (4097 becomes 4096 + 1).
TEST_F(VornChips, FullChipCutsLargeNodesAtItsLimit) {
  struct Case {
    uint32_t splitCode;
    std::vector<uint32_t> sizes, expected;
  } cases[] = {
      {0, {40960}, {32768, 8192}},
      {0, {4096, 0x18000}, {4096, 32768, 32768, 32768}},
      {0, {32768, 100}, {32768, 100}},
      {2, {4097, 6}, {4096, 1, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.splitCode);
    int32_t s = 0;
    auto ch = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
    ASSERT_EQ(0, s);
    bus->reg(ch->chipSpace, 0x442) = c.splitCode << 6;
    ch->_set(kDMAAttrDirection, kDMADirectionMemoryToDevice, &s);
    // kVORNBitClear with memory-to-device is the combination that splits; the next test shows the
    // others leave the node whole.
    ch->set(kVORNAttrSplitNodes, kVORNBitClear, &s);
    uint32_t total = 0;
    tSGLIterator end = ch->currentList->end();
    // 0x40000 bytes covers the largest case total, 4096 + 0x18000 = 102400.
    static char vornBuffer[0x40000];
    for (uint32_t size : c.sizes) {
      // Physical addresses run on from 0x100000 without gaps, so the loop below can check that the
      // pieces stay contiguous.
      ch->currentList->insertNodeBefore(end, vornBuffer + total, 0x100000 + total, size, &s);
      total += size;
    }
    ch->_set(kDMAU32AttrBufferSize, total, &s);
    ASSERT_EQ(0, s);
    ch->_splitLargeNodes(&s);
    EXPECT_EQ(0, s);
    std::vector<uint32_t> sizes;
    uint64_t next = 0x100000;
    for (tSGLIterator it = ch->currentList->begin(); !it.atEnd(); ++it) {
      sizes.push_back(it->getSize(&s));
      EXPECT_EQ(next, it->getMemoryPhysicalAddress(&s));
      next += sizes.back();
    }
    EXPECT_EQ(c.expected, sizes);
  }
}

// A set split attribute with memory-to-device, or a clear one with device-to-memory, both leave a
// 40960-byte node whole, though the previous test cut that size at 32768.
TEST_F(VornChips, FullChipLeavesNodesWholeUnlessAskedAndOnTheSplittingSide) {
  struct Case {
    tDMAAttrVal split, direction;
  } cases[] = {{kVORNBitSet, kDMADirectionMemoryToDevice}, {kVORNBitClear, kDMADirectionDeviceToMemory}};
  for (const Case &c : cases) {
    int32_t s = 0;
    auto ch = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
    ASSERT_EQ(0, s);
    ch->_set(kDMAAttrDirection, c.direction, &s);
    ch->set(kVORNAttrSplitNodes, c.split, &s);
    tSGLIterator end = ch->currentList->end();
    static char vornWhole[40960];
    ch->currentList->insertNodeBefore(end, vornWhole, 0x100000, sizeof vornWhole, &s);
    ch->_set(kDMAU32AttrBufferSize, uint32_t(sizeof vornWhole), &s);
    ch->_splitLargeNodes(&s);
    EXPECT_EQ(0, s);
    EXPECT_EQ(sizeof vornWhole, ch->currentList->begin()->getSize(&s));
  }
}

// Program sends every image once, in the chip's own order and width; without a pause flag image48
// is absent, so the reduced chip makes 7 writes and the full chip 14 halves.
TEST_F(VornChips, ProgramSendsTheImagesOnceInTheChipsOrder) {
  struct Case {
    bool full;
    unsigned width;
    std::vector<uint32_t> offsets;
  } cases[] = {
      {false, 32, {0, 24, 4, 12, 20, 28, 32}},
      {true, 16, {0, 2, 4, 6, 12, 14, 20, 22, 24, 26, 28, 30, 32, 34}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.full);
    int32_t s = 0;
    VornChannelPtr<tVORNFamilyChannel> ch(
        c.full ? static_cast<tVORNFamilyChannel *>(new tVORNChannel(bus.get(), 0, 0, 0, 0, &s))
               : new tMiniVORNChannel(bus.get(), 0, 0, 0, 0, &s));
    ASSERT_EQ(0, s);
    // An outside link chain: no list needed.
    ch->set(kVORNAttrLKAR, 0x12345678u, &s);
    bus->log.clear();
    ch->control(kDMAControlProgram, &s);
    ASSERT_EQ(0, s);
    std::vector<uint32_t> offsets;
    for (const VornAccess &a : bus->writesTo(ch->channelSpace)) {
      EXPECT_EQ(c.width, a.width);
      offsets.push_back(a.offset);
    }
    EXPECT_EQ(c.offsets, offsets);
    EXPECT_EQ(0x12345678u, c.full ? bus->reg(ch->channelSpace, 32) << 16 | bus->reg(ch->channelSpace, 34)
                                  : bus->reg(ch->channelSpace, 32));
  }
}

// Reset puts each chip back to its own defaults: full chip mode off and memory low bits 0 on the
// full chip, while bit 15 and link field B return to 1 and 0x10044 on the full chip but 0 and
// 0x10040 on the reduced one; the flavor survives.
TEST_F(VornChips, ResetRestoresEachChipsOwnValues) {
  int32_t s = 0;
  auto full = makeVornChannel<tVORNChannel>(bus.get(), 0, 0, &s);
  auto mini = makeVornChannel<tMiniVORNChannel>(bus.get(), 1, 1, &s);
  ASSERT_EQ(0, s);
  full->set(kVORNAttrFullChipMode, kVORNFullChipModeOn, &s);
  full->set(kVORNAttrMemoryLowBits, 7u, &s);
  for (tVORNFamilyChannel *ch : std::vector<tVORNFamilyChannel *>{full.get(), mini.get()}) {
    ch->set(kVORNAttrMemoryBit15, tDMAAttrVal(5), &s);
    ch->set(kVORNAttrLinkChipFieldB, tDMAAttrVal(0x10047), &s);
    ch->control(kDMAControlReset, &s);
  }
  // One status check covers the settings and resets of both chips.
  ASSERT_EQ(0, s);
  EXPECT_EQ(kVORNFullChipModeOff, full->get(kVORNAttrFullChipMode, &s));
  EXPECT_EQ(0u, full->get(kVORNAttrMemoryLowBits, &s));
  EXPECT_EQ(1u, uint32_t(full->get(kVORNAttrMemoryBit15, &s)));
  EXPECT_EQ(0x10044u, uint32_t(full->get(kVORNAttrLinkChipFieldB, &s)));
  EXPECT_EQ(0u, uint32_t(mini->get(kVORNAttrMemoryBit15, &s)));
  EXPECT_EQ(0x10040u, uint32_t(mini->get(kVORNAttrLinkChipFieldB, &s)));
  EXPECT_EQ(kVORNFlavorFull, full->get(kVORNAttrVornFlavor, &s));
  EXPECT_EQ(0, s);
}
