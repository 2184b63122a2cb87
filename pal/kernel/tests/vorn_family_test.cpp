// The VORN-family DMA channel on a bus whose register accesses are
// recorded: the register images of both directions, the start sequence,
// the address offset over repeated starts, the attribute hooks that refuse
// zero and bad widths, node splits, the FIFO drain, observers with the
// link events they draw, and the sample notifications.
#include "vornK.h"

#include <qv/platform/kernel/kpi/host.h>
#include <string.h>

#include <map>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/palMemBlockRef.h"

namespace {

// A bus that answers the channel's set-up questions and keeps every
// register access; reads answer what was last written (or preset), the
// FIFO data port answers a queue.
class VornFamilyBus : public tBusShell {
 public:
  struct Access {
    char op;  // 'r' or 'w'
    unsigned width;
    unsigned space;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Access &o) const {
      return op == o.op && width == o.width && space == o.space && offset == o.offset && value == o.value;
    }
  };
  VornFamilyBus() : tBusShell(0) {}
  using tBusShell::createAddressSpace;
  using tBusShell::get;
  using tBusShell::read16;
  using tBusShell::read32;
  using tBusShell::read8;
  using tBusShell::write16;
  using tBusShell::write32;

  void _get(unsigned int key, unsigned int &size, void *data, int32_t *status) override {
    if (key != palFourCC("vorn") || size < sizeof(tBusVornLocation)) {
      palSetError(status, -50001);
      return;
    }
    *static_cast<tBusVornLocation *>(data) = {0, 2, 0, 0x800};
  }
  uint32_t get(tBusAttribute32Bit key, int32_t *) override { return key == 11 ? requestLines : 0; }
  unsigned int createAddressSpace(tBusWindowType, unsigned int, unsigned int, int32_t *) override {
    return nextSpace++;
  }
  unsigned int createAddressSpace(tBusWindowType, unsigned int, unsigned long, int32_t *) override {
    return nextSpace++;
  }
  void destroyAddressSpace(unsigned int &token) override { token = 0; }
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) override {
    if (status && palIsError(*status)) return;
    ++atomics;
    palMergeStatus(status, operation.operateAtomically());
  }
  uint8_t read8(unsigned int space, unsigned int offset, tBusTransferMode) override {
    return uint8_t(read(1, space, offset));
  }
  uint16_t read16(unsigned int space, unsigned int offset, tBusTransferMode) override {
    return uint16_t(read(2, space, offset));
  }
  uint32_t read32(unsigned int space, unsigned int offset, tBusTransferMode) override { return read(4, space, offset); }
  void write16(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode) override {
    write(2, space, offset, value);
  }
  void write32(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode) override {
    write(4, space, offset, value);
  }

  // The writes to a space, in order.
  std::vector<Access> writes(unsigned space) const {
    std::vector<Access> w;
    for (auto &a : log)
      if (a.op == 'w' && a.space == space) w.push_back(a);
    return w;
  }
  unsigned count(char op, unsigned space, uint32_t offset) const {
    unsigned n = 0;
    for (auto &a : log) n += a.op == op && a.space == space && a.offset == offset;
    return n;
  }

  std::vector<Access> log;
  std::map<std::pair<unsigned, uint32_t>, uint32_t> registers;
  std::vector<uint32_t> fifo;  // answers of the FIFO data port, front first
  uint32_t requestLines = 8;
  unsigned nextSpace = 1;
  unsigned atomics = 0;

 private:
  uint32_t read(unsigned width, unsigned space, uint32_t offset) {
    uint32_t v = 0;
    if (offset == kVORNRegFIFOData && !fifo.empty()) {
      v = fifo.front();
      fifo.erase(fifo.begin());
    } else {
      auto it = registers.find({space, offset});
      v = it == registers.end() ? 0 : it->second;
    }
    log.push_back({'r', width, space, offset, v});
    return v;
  }
  void write(unsigned width, unsigned space, uint32_t offset, uint32_t value) {
    log.push_back({'w', width, space, offset, value});
    registers[{space, offset}] = value;
  }
};

// A channel whose images reach the chip as the reduced chip writes them
// (32-bit, in its order), with a memory-address snapshot the test sets.
class VornTestChip : public tVORNFamilyChannel {
 public:
  VornTestChip(iBus *bus, uint32_t channel, uint32_t line, uint32_t flags, int32_t *status)
      : tVORNFamilyChannel(bus, channel, line, flags, 0, status) {
    if (!palIsError(*status)) channelSpace = 99;
  }
  void _sendDMACBits() override {
    _write32(0, image0);
    if (image12 & 0x80000000u) _write32(48, image48);
    _write32(24, image24);
    _write32(4, image4 & 0x7FFFFFFF);
    _write32(12, image12);
    _write32(20, image20);
    _write32(28, image28);
    _write32(32, image32);
  }
  uint64_t _performMARsnapshot() override { return marSamples; }
  uint64_t marSamples = 0;
};

// A page-locked kernel block of size bytes.
struct VornBuffer {
  explicit VornBuffer(uint32_t size) {
    int32_t s = 0;
    ref.allocate(size, &s, kPimmPageLocked | kPimmZeroFill, 4096);
    EXPECT_EQ(0, s);
    block.handle = ref.handle;
  }
  ~VornBuffer() {
    int32_t s = 0;
    ref.free(&s);
  }
  tMemBlockReferenceBase ref;
  tPIMMtemplateBlockReference<char> block;
};

std::vector<uint32_t> vornSizes(iSGL &list) {
  std::vector<uint32_t> v;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) v.push_back(it->getSize(nullptr));
  return v;
}

// The link chain from the first element: each next word names the
// following element's link (the last: the sentinel's, or the first's for a
// closed ring), all shifted by offset.
void vornExpectChain(iSGL &list, uint32_t offset, bool ring = false) {
  tSGLIterator first = list.begin();
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) {
    tSGLIterator next = it;
    ++next;
    uint64_t want =
        next.atEnd() ? (ring ? first : next)->getNodePhysicalAddress(nullptr) : next->getNodePhysicalAddress(nullptr);
    EXPECT_EQ(uint32_t(want + offset), it->getNextNodePhysicalAddress(nullptr));
  }
}

class VornFamily : public PalKernel {
 protected:
  // A reset channel 1 on request line 1 (flags: the ELC bits).
  VornTestChip *make(uint32_t flags = 0) {
    int32_t s = 0;
    auto *c = new VornTestChip(&bus, 1, 1, flags, &s);
    EXPECT_EQ(0, s);
    c->control(kDMAControlReset, &s);
    EXPECT_EQ(0, s);
    return c;
  }
  void TearDown() override {
    delete channel;
    PalKernel::TearDown();
  }
  VornFamilyBus bus;
  VornTestChip *channel = nullptr;
};

TEST_F(VornFamily, FreshChannelDefaultsAndRequestLineGroups) {
  channel = make();
  int32_t s = 0;
  EXPECT_EQ(kDMAStateInactive, channel->get(kDMAAttrState, &s));
  EXPECT_EQ(2u, channel->get(kDMAU32AttrBytesPerSample, &s));
  EXPECT_EQ(36u, channel->get(kVORNAttrInterruptEnables, &s));  // done + sample, no ELC, no DAR
  EXPECT_EQ(tDMAAttrVal(0x10015), channel->get(kVORNAttrDREQSource, &s));
  EXPECT_EQ(1u, channel->get(kDMAU32AttrChannelNumber, &s));
  EXPECT_EQ(0, s);

  struct Case {
    uint32_t channel, line, lines;
    int32_t status;
  } cases[] = {{2, 5, 8, -50101}, {5, 5, 8, 0}, {5, 5, 5, -50101}, {4, 3, 8, -50101}, {0, 3, 4, 0}};
  for (auto &c : cases) {
    bus.requestLines = c.lines;
    int32_t st = 0;
    auto *other = new VornTestChip(&bus, c.channel, c.line, 0, &st);
    EXPECT_EQ(c.status, st) << "channel " << c.channel << " line " << c.line;
    delete other;
  }

  struct Line {
    uint32_t line, value;
    int32_t status;
  } lines[] = {{3, 0x10017, 0}, {4, 0x10049, 0}, {7, 0x1004C, 0}, {8, 0x10014, -50101}};
  for (auto &l : lines) {
    int32_t st = 0;
    EXPECT_EQ(l.value, uint32_t(tVORNFamilyChannel::_translateU32DREQToAttribute(l.line, &st)));
    EXPECT_EQ(l.status, st);
  }
}

TEST_F(VornFamily, ImagesOfBothDirectionsAndTheStartSequence) {
  channel = make();
  VornBuffer buffer(8192);
  int32_t s = 0;

  // Device to memory: the buffer is the destination.
  channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMADirectionDeviceToMemory, channel->get(kDMAAttrDirection, &s));
  EXPECT_EQ(kVORNSnapshotMAR, channel->get(kVORNAttrSnapshotMethod, &s));
  EXPECT_EQ(0xA4u, channel->get(kVORNAttrInterruptEnables, &s));
  bus.registers[{99, kVORNRegMAR}] = 1;  // the controller took the first link
  bus.log.clear();
  channel->control(kDMAControlStart, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMAStateRunning, channel->get(kDMAAttrState, &s));
  EXPECT_EQ(1, channel->running);
  const uint32_t first = uint32_t(channel->currentList->begin()->getNodePhysicalAddress(nullptr));
  const uint32_t memory = uint32_t(channel->currentList->begin()->getMemoryPhysicalAddress(nullptr));
  using A = VornFamilyBus::Access;
  const std::vector<A> started = {
      {'w', 4, 99, 0, 0x80000010},  {'w', 4, 99, 24, 0},        {'w', 4, 99, 4, 0x165948FC},
      {'w', 4, 99, 12, 0x00E00600}, {'w', 4, 99, 20, 0xE50600}, {'w', 4, 99, 28, 0xE00700},
      {'w', 4, 99, 32, first},      {'w', 2, 99, 2, 0x0001},    {'w', 4, 99, 4, 0x965948FC},
  };
  EXPECT_EQ(started, bus.writes(99));
  EXPECT_EQ(0x965948FCu, channel->image4);

  // Memory to device with 4-byte transfers and a pause point: stop, then
  // reprogram from the buffer as the source.
  channel->control(kDMAControlStop, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMAStateInactive, channel->get(kDMAAttrState, &s));
  channel->set(kDMABlockRefAttrBufferSource, buffer.block, &s);
  channel->set(kDMAU32AttrBytesPerTransfer, 4u, &s);
  channel->set(kDMAU64AttrPauseAtSample, 100ul, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(4u, channel->get(kDMAU32AttrBytesPerTransfer, &s));
  EXPECT_EQ(kVORNSnapshotDAR, channel->get(kVORNAttrSnapshotMethod, &s));
  bus.log.clear();
  channel->control(kDMAControlProgram, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(0x965948F4u, channel->image4);  // bit 3 clear
  EXPECT_EQ(0x80E00700u, channel->image12);
  EXPECT_EQ(0x00E50700u, channel->image20);
  // Sample 100 ends at byte 198; the position falls on its 4-byte transfer.
  EXPECT_EQ(memory + 196, channel->image48);
  EXPECT_EQ((std::vector<A>{{'w', 4, 99, 0, 0x80000010},
                            {'w', 4, 99, 48, memory + 196},
                            {'w', 4, 99, 24, 0},
                            {'w', 4, 99, 4, 0x165948F4},
                            {'w', 4, 99, 12, 0x80E00700},
                            {'w', 4, 99, 20, 0xE50700},
                            {'w', 4, 99, 28, 0xE00700},
                            {'w', 4, 99, 32, first}}),
            bus.writes(99));

  // A hardware source: device to memory through the device address
  // register, which rules out the DAR snapshot.
  channel->set(kDMAU32AttrHardwareSource, 0x4000u, &s);
  EXPECT_EQ(0x4000u, channel->image24);
  EXPECT_EQ(kDMADirectionDeviceToMemory, channel->get(kDMAAttrDirection, &s));
  ASSERT_EQ(0, s);
  channel->set(kVORNAttrSnapshotMethod, kVORNSnapshotDAR, &s);
  EXPECT_EQ(-50000, s);
  s = 0;
  EXPECT_EQ(kVORNSnapshotMAR, channel->get(kVORNAttrSnapshotMethod, &s));
}

TEST_F(VornFamily, PauseResumeAndStopWriteTheirCommands) {
  channel = make();
  VornBuffer buffer(4096);
  int32_t s = 0;
  // Nothing to program without a list.
  channel->set(kVORNAttrBurst, kVORNBitSet, &s);
  channel->control(kDMAControlProgram, &s);
  EXPECT_EQ(-50150, s);
  s = 0;
  // A pause point set before the buffer takes effect once its list exists.
  channel->set(kDMAU64AttrPauseAtSample, 50ul, &s);
  EXPECT_EQ(0xFFFFFFFFu, channel->image48);
  channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(channel->currentList->begin()->getMemoryPhysicalAddress(nullptr) + 98, channel->image48);
  bus.registers[{99, kVORNRegMAR}] = 1;
  channel->control(kDMAControlStart, &s);
  ASSERT_EQ(0, s);
  const uint32_t image4 = channel->image4;
  // A pause needs the controller at its pause point (status bit 27).
  channel->control(kDMAControlPause, &s);
  EXPECT_EQ(-50150, s);
  s = 0;
  EXPECT_EQ(kDMAStateRunning, channel->get(kDMAAttrState, &s));
  bus.registers[{99, kVORNRegStatus}] = 0x08000000;
  channel->control(kDMAControlPause, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMAStatePaused, channel->get(kDMAAttrState, &s));
  // Resuming re-arms the pause position and the pause interrupt pair.
  bus.log.clear();
  channel->control(kDMAControlStart, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMAStateRunning, channel->get(kDMAAttrState, &s));
  const uint32_t armed = (image4 & ~0x0C000000u) | 0x08000000u;
  using A = VornFamilyBus::Access;
  EXPECT_EQ((std::vector<A>{{'w', 4, 99, 48, channel->image48}, {'w', 4, 99, 4, armed & 0x7BFFFFFF}}), bus.writes(99));
  // Stop from paused aborts the channel.
  channel->control(kDMAControlPause, &s);
  bus.log.clear();
  channel->control(kDMAControlStop, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMAStateInactive, channel->get(kDMAAttrState, &s));
  EXPECT_EQ((std::vector<A>{{'w', 2, 99, 2, kVORNCommandAbort}}), bus.writes(99));
  // A flush of an inactive channel does nothing.
  bus.log.clear();
  channel->control(kDMAControlFlush, &s);
  EXPECT_EQ(0, s);
  EXPECT_TRUE(bus.log.empty());
}

TEST_F(VornFamily, ControlImageFieldsFollowTheirAttributes) {
  channel = make();
  VornBuffer buffer(4096);
  int32_t s = 0;
  channel->set(kDMABlockRefAttrBufferSource, buffer.block, &s);
  ASSERT_EQ(0, s);
  struct Case {
    uint32_t enables;
    uint32_t pairs;  // bits 16-31 of image4
  } cases[] = {{0x180, 0x55550000}, {0x181, 0xA5550000}, {0x7F, 0xAAAA0000}, {0, 0x55550000}};
  for (auto &c : cases) {
    channel->set(kVORNAttrInterruptEnables, c.enables, &s);
    channel->_buildDMACBits();
    EXPECT_EQ(c.pairs, channel->image4 & 0xFFFF0000u) << std::hex << c.enables;
  }
  struct Field {
    tDMAAttr key;
    uint32_t value;
    uint32_t *image;
    uint32_t mask, bits;
  } fields[] = {
      {kVORNAttrMemorySequenceCode, 0x10034, &channel->image12, 0x3C00, 7 << 10},
      {kVORNAttrMemorySequenceCode, 0x10035, &channel->image12, 0x3C00, 9 << 10},
      {kVORNAttrLinkSequenceCode, 0x10035, &channel->image28, 0x3C00, 2 << 10},
      {kVORNAttrDeviceModeCode, 0x1001D, &channel->image20, 0x180000, 3 << 19},
      {kVORNAttrMemoryLimitCode, 0x10026, &channel->image12, 0xE00000, 1 << 21},
      {kVORNAttrMemoryRequestSource, 0x1000D, &channel->image12, 0x70000, 2 << 16},
      {kVORNAttrLinkBit31, 1, &channel->image28, 0x80000000u, 0x80000000u},
      {kVORNAttrControlPairA, 0x10004, &channel->image4, 0xC0, 1 << 6},
      {kVORNAttrFIFOTripPoint, 0x10013, &channel->image4, 0x700, 5 << 8},
      {kVORNAttrFIFONotFullTripPoint, 0x10011, &channel->image4, 0x3800, 3 << 11},
  };
  for (auto &f : fields) {
    channel->set(f.key, tDMAAttrVal(f.value), &s);
    channel->_buildDMACBits();
    EXPECT_EQ(f.bits, *f.image & f.mask) << std::hex << f.key << " " << f.value;
  }
  ASSERT_EQ(0, s);
  // The not-full trip point 0x1000E takes code 2 only for memory-to-device
  // transfers behind the bridge that needs the fix.
  channel->set(kVORNAttrFIFONotFullTripPoint, tDMAAttrVal(0x1000E), &s);
  for (uint32_t direction : {5u, 6u})
    for (int fix : {0, 1}) {
      channel->fifoNotFullFix = fix;
      channel->set(kDMAAttrDirection, tDMAAttrVal(direction), &s);
      channel->_buildDMACBits();
      EXPECT_EQ(direction == 6 && fix ? 2u : 1u, (channel->image4 >> 11) & 7) << direction << " " << fix;
    }
}

TEST_F(VornFamily, AddressOffsetIsAddedOncePerProgram) {
  channel = make();
  VornBuffer buffer(3 * 4096);
  int32_t s = 0;
  channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
  channel->set(kDMAU32AttrPhysicalAddressOffset, 0x100000u, &s);
  ASSERT_EQ(0, s);
  iSGL &list = *channel->currentList;
  std::vector<uint64_t> memory;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) memory.push_back(it->getMemoryPhysicalAddress(nullptr));
  bus.registers[{99, kVORNRegMAR}] = 1;
  auto expectShifted = [&](uint32_t offset) {
    size_t i = 0;
    for (tSGLIterator it = list.begin(); !it.atEnd(); ++it, ++i)
      EXPECT_EQ(uint32_t(memory[i] + offset), it->getMemoryPhysicalAddress(nullptr));
    vornExpectChain(list, offset);
  };
  for (int start = 0; start < 2; ++start) {
    channel->control(kDMAControlStart, &s);
    ASSERT_EQ(0, s);
    expectShifted(0x100000);
    EXPECT_EQ(uint32_t(list.begin()->getNodePhysicalAddress(nullptr) + 0x100000), channel->image32);
    channel->control(kDMAControlStop, &s);
    ASSERT_EQ(0, s);
  }
  // A new offset replaces the old one.
  channel->set(kDMAU32AttrPhysicalAddressOffset, 0x200000u, &s);
  channel->control(kDMAControlStart, &s);
  ASSERT_EQ(0, s);
  expectShifted(0x200000);
}

TEST_F(VornFamily, ZeroSizesAndBadWidthsAreRefused) {
  channel = make();
  VornBuffer buffer(4096);
  int32_t s = 0;
  channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
  ASSERT_EQ(0, s);
  struct Case {
    tDMAU32Attr key;
    uint32_t value;
    int32_t status;
    uint32_t after;
  } cases[] = {
      {kDMAU32AttrBytesPerSample, 0, -50005, 2},
      {kDMAU32AttrBufferSize, 0, -50005, 4096},
      {kDMAU32AttrBytesPerTransfer, 3, -50005, 2},
      {kDMAU32AttrBytesPerTransfer, 0, 0, 0},
      {kDMAU32AttrDeviceBytesPerTransfer, 0, -50005, 2},
      {kDMAU32AttrMemoryBytesPerTransfer, 8, -50005, 2},
      {kDMAU32AttrBytesPerTransfer, 4, 0, 4},
      {kDMAU32AttrBytesPerSample, 4, 0, 4},
  };
  for (auto &c : cases) {
    int32_t st = 0;
    channel->set(c.key, c.value, &st);
    EXPECT_EQ(c.status, st) << c.key << " = " << c.value;
    st = 0;
    EXPECT_EQ(c.after, channel->get(c.key, &st)) << c.key << " = " << c.value;
  }
  EXPECT_EQ(4u, channel->get(kDMAU32AttrDeviceBytesPerTransfer, &s));
  EXPECT_EQ(4u, channel->get(kDMAU32AttrMemoryBytesPerTransfer, &s));
  // Reset puts the buffer size back to 0 without complaint.
  channel->control(kDMAControlReset, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(0u, channel->get(kDMAU32AttrBufferSize, &s));

  // A list handed in from outside has no buffer size: sample positions do
  // not divide by it.
  tSGLVORNShort outside(&s);
  char data[64];
  tSGLIterator end = outside.end();
  outside.insertNodeBefore(end, data, 0x7000, 64, &s);
  void *const list = &outside;
  channel->set(kVORNPtrAttrScatterGatherList, list, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(&outside, channel->currentList);
  channel->_addLinkEvent(4, &s);
  EXPECT_EQ(-50005, s);
  s = 0;
  channel->set(kDMAU64AttrPauseAtSample, 8ul, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(0x7000u + 14, channel->image48);
  channel->control(kDMAControlReset, &s);  // back to its own list
  EXPECT_EQ(0, s);
}

TEST_F(VornFamily, LargeNodesSplitAtTheChipsLimit) {
  channel = make();
  int32_t s = 0;
  for (auto [limit, multiples, want] : {std::tuple{0x8000u, 0u, std::vector<uint32_t>{32768, 8192}},
                                        std::tuple{0x3000u, 1u, std::vector<uint32_t>{36864, 4096}},
                                        std::tuple{0x2000u, 0u, std::vector<uint32_t>(5, 8192)}}) {
    VornBuffer buffer(40 * 1024);
    channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
    ASSERT_EQ(0, s);
    iSGL &list = *channel->currentList;
    ASSERT_EQ(std::vector<uint32_t>{40 * 1024}, vornSizes(list));  // one contiguous node
    const uint64_t physical = list.begin()->getMemoryPhysicalAddress(nullptr);
    channel->_splitNodesAbove(limit, multiples, &s);
    ASSERT_EQ(0, s);
    EXPECT_EQ(want, vornSizes(list));
    uint64_t at = physical;
    for (tSGLIterator it = list.begin(); !it.atEnd(); ++it) {
      EXPECT_EQ(at, it->getMemoryPhysicalAddress(nullptr));
      at += it->getSize(nullptr);
    }
    vornExpectChain(list, 0);
  }
}

TEST_F(VornFamily, FlushDrainsTheFIFOIntoItsNodeOnly) {
  channel = make();
  int32_t s = 0;
  // Two 16-byte nodes with guard bytes around the first.
  char memory[64];
  memset(memory, 0x5A, sizeof memory);
  tSGLVORNShort outside(&s);
  tSGLIterator end = outside.end();
  outside.insertNodeBefore(end, memory + 8, 0x8000, 16, &s);
  outside.insertNodeBefore(end, memory + 40, 0x9000, 16, &s);
  void *const list = &outside;
  channel->set(kVORNPtrAttrScatterGatherList, list, &s);
  channel->set(kDMAAttrDirection, kDMADirectionDeviceToMemory, &s);
  ASSERT_EQ(0, s);

  struct Case {
    uint32_t width, left, sample;  // bytes per sample 2: byte = 2 x sample
    unsigned reads, readWidth;
    uint32_t copied;  // bytes written at the node position
  } cases[] = {
      {2, 8, 6, 2, 2, 4},   // 8 left at byte 12 of a 16-byte node: only 4 fit
      {4, 3, 0, 3, 1, 3},   // 3 left with 4-byte transfers: three 8-bit reads
      {4, 8, 2, 2, 4, 8},   // whole words
      {2, 65, 0, 0, 0, 0},  // more than the FIFO holds: nothing
  };
  for (auto &c : cases) {
    memset(memory, 0x5A, sizeof memory);
    channel->set(kDMAU32AttrMemoryBytesPerTransfer, c.width, &s);
    channel->set(kDMAU32AttrDeviceBytesPerTransfer, c.width, &s);
    ASSERT_EQ(0, s);
    channel->marSamples = c.sample;
    bus.registers[{99, kVORNRegFIFOCount}] = c.left;
    bus.fifo.assign(16, 0xA1A2A3A4);
    bus.log.clear();
    channel->_flushFIFO(&s);
    ASSERT_EQ(0, s);
    EXPECT_EQ(c.reads, bus.count('r', 99, kVORNRegFIFOData)) << c.width << "/" << c.left;
    for (auto &a : bus.log)
      if (a.offset == kVORNRegFIFOData) {
        EXPECT_EQ(c.readWidth, a.width);
      }
    const uint32_t at = 8 + 2 * c.sample;
    for (uint32_t i = 0; i < sizeof memory; ++i) {
      bool written = i >= at && i < at + c.copied;
      EXPECT_EQ(written, memory[i] != 0x5A) << "byte " << i << " case " << c.width << "/" << c.left;
    }
    EXPECT_EQ(1u, bus.count('w', 99, kVORNRegCommandWord));  // the flush command
  }
  // A busy status leaves the FIFO alone.
  bus.registers[{99, kVORNRegStatus}] = 0x200;
  bus.log.clear();
  channel->_flushFIFO(&s);
  EXPECT_EQ(0u, bus.writes(99).size());
  channel->control(kDMAControlReset, &s);
}

// Records what a sample observer is told.
class VornSampleLog : public iDMASampleTransferredObserver {
 public:
  void observeDMASampleTransferred(iDMAChannel &, unsigned long sample) override { samples.push_back(sample); }
  std::vector<unsigned long> samples;
};

TEST_F(VornFamily, SampleNotificationsCoverTheHalfOpenRange) {
  channel = make();
  VornSampleLog periodic, once, boundary, both;
  int32_t s = 0;
  // Observers go straight to the lists: link events need a buffer.
  channel->tDMAChannel::addObserver({kDMAObserverSampleTransferred, 0, 4, 1, &periodic}, &s);
  channel->tDMAChannel::addObserver({kDMAObserverSampleTransferred, 7, 0, 0, &once}, &s);
  channel->tDMAChannel::addObserver({kDMAObserverSampleTransferred, 5, 0, 0, &boundary}, &s);
  channel->tDMAChannel::addObserver({kDMAObserverSampleTransferred, 13, 3, 0, &both}, &s);
  ASSERT_EQ(0, s);
  channel->_notifySampleTransferredObservers(5, 13);
  EXPECT_EQ((std::vector<unsigned long>{9, 13}), periodic.samples);
  EXPECT_EQ((std::vector<unsigned long>{7}), once.samples);
  EXPECT_TRUE(boundary.samples.empty());  // 5 was told before
  EXPECT_EQ((std::vector<unsigned long>{13, 6, 9, 12}), both.samples);
  // An empty range tells nobody.
  channel->_notifySampleTransferredObservers(13, 13);
  EXPECT_EQ(2u, periodic.samples.size());
}

TEST_F(VornFamily, ObserversOnlyWhileInactiveAndTheirLinkEvents) {
  channel = make();
  VornBuffer buffer(8192);
  VornSampleLog log;
  int32_t s = 0;
  channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
  ASSERT_EQ(0, s);
  iSGL &list = *channel->currentList;

  // A one-shot observer at sample 1000 puts a boundary at byte 2000.
  channel->addObserver({kDMAObserverSampleTransferred, 1000, 0, 0, &log}, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{2000, 6192}), vornSizes(list));
  EXPECT_EQ(36u | kVORNEnableNodeEnd, channel->get(kVORNAttrInterruptEnables, &s) & ~0x80u);
  // A periodic one every 1024 samples from offset 0: 2048, 4096, 6144, 8192.
  channel->addObserver({kDMAObserverSampleTransferred, 0, 1024, 0, &log}, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{2000, 48, 2048, 2048, 2048}), vornSizes(list));
  vornExpectChain(list, 0);

  // Running: refused, nothing changes.
  bus.registers[{99, kVORNRegMAR}] = 1;
  channel->control(kDMAControlStart, &s);
  ASSERT_EQ(0, s);
  VornSampleLog late;
  channel->addObserver({kDMAObserverSampleTransferred, 100, 0, 0, &late}, &s);
  EXPECT_EQ(-50403, s);
  s = 0;
  channel->removeObserver({kDMAObserverSampleTransferred, 1000, 0, 0, &log}, &s);
  EXPECT_EQ(-50403, s);
  EXPECT_EQ(5u, vornSizes(list).size());
}

TEST_F(VornFamily, LinkEventsWithELCAddOneSelfConfigurationNode) {
  channel = make();
  channel->configFlags |= 1u << 30;  // the request line reports ELC
  channel->selfConfigAddress = 0x5C0;
  VornBuffer buffer(8192);
  VornSampleLog log;
  int32_t s = 0;
  channel->set(kDMABlockRefAttrBufferDestination, buffer.block, &s);
  ASSERT_EQ(0, s);
  iSGL &list = *channel->currentList;
  for (int twice = 0; twice < 2; ++twice) channel->_addLinkEvent(1000, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{2000, 0xFFFFFFFF, 6192}), vornSizes(list));
  channel->addObserver({kDMAObserverSampleTransferred, 1000, 0, 0, &log}, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(3u, list.isEmpty() ? 0u : vornSizes(list).size());
  EXPECT_TRUE(channel->get(kVORNAttrInterruptEnables, &s) & kVORNEnableELC);

  // A continuous program ends the ring with exactly one self-configuration
  // node however often it runs, and closes it.
  channel->set(kDMAAttrBufferMode, tDMAAttrVal(1), &s);
  for (int program = 0; program < 3; ++program) {
    channel->set(kDMAAttrBufferMode, tDMAAttrVal(1), &s);  // a change, so it reprograms
    channel->control(kDMAControlProgram, &s);
    ASSERT_EQ(0, s);
  }
  EXPECT_EQ((std::vector<uint32_t>{2000, 0xFFFFFFFF, 6192, 0xFFFFFFFF}), vornSizes(list));
  vornExpectChain(list, 0, true);
  // The memory-address snapshot's link events: node ends (enable bit 5)
  // and the self-configuration nodes (ELC), in samples.
  EXPECT_EQ((std::vector<uint32_t>{1000, 1000, 4096, 4096}),
            std::vector<uint32_t>(channel->linkArray.data, channel->linkArray.data + channel->linkArray.count));
}

}  // namespace
