// DMA channels handed out by bus objects: request lines and controller
// channels held against each other (across bus objects for a shared
// channel), the cached channel per line, pairs and combined channels, what
// relinquishing takes back, and the shells that demotion leaves behind.
#include "dma_fixture.h"
#include "qv/pal/kernel/busAccessorK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/palMemBlockRef.h"
#include "vornK.h"

namespace dmatest {
namespace {

constexpr uint32_t kAny = 0xFFFFFFFE;

bool dmaRefuseEverything(size_t, void *) { return true; }

}  // namespace

class DmaReserve : public DmaBus {
 protected:
  iDMAChannel *reserve(iBus *bus, uint32_t line, uint32_t channel, int32_t expected = 0) {
    int32_t s = 0;
    iDMAChannel *c = bus->reserveDMAResources(line, channel, &s);
    EXPECT_EQ(expected, s) << line << "/" << channel;
    return c;
  }
  int32_t relinquish(iBus *bus, iDMAChannel *&c) {
    int32_t s = 0;
    bus->relinquishDMAResources(c, &s);
    return s;
  }
};

TEST_F(DmaReserve, LinesAndChannelsAreHeldOnceAndChannelsStayCached) {
  iBus *bus = open(device({3, 5}, {1, 2, 4}));
  int32_t s = 0;
  iDMAChannel *first = bus->reserveDMAResources(&s);
  ASSERT_NE(nullptr, testChannel(first));
  EXPECT_EQ(3u, testChannel(first)->line);
  EXPECT_EQ(1u, testChannel(first)->number);
  EXPECT_EQ(1, testChannel(first)->acquires);

  struct Case {
    uint32_t line, channel;
    uint32_t gets;  // the channel number obtained, 0 for none
  } cases[] = {
      {3, kAny, 0},  // the line is held
      {5, 1, 0},     // the channel is held
      {7, 2, 0},     // no such line
      {5, 9, 0},     // no such channel
      {5, kAny, 2},  // the first free channel in record order
  };
  std::vector<iDMAChannel *> got;
  for (const Case &c : cases) {
    iDMAChannel *channel = reserve(bus, c.line, c.channel, c.gets ? 0 : -50101);
    EXPECT_EQ(c.gets, channel ? testChannel(channel)->number : 0u) << c.line << "/" << c.channel;
    if (channel) got.push_back(channel);
  }
  EXPECT_EQ(nullptr, bus->reserveDMAResources(&(s = 0)));
  EXPECT_EQ(-50101, s);

  // Given back: reset, told, free again; the same pair reuses the object,
  // another channel on the line makes a new one.
  iDMAChannel *second = got[0];
  iDMAChannel *held = second;
  EXPECT_EQ(0, relinquish(bus, held));
  EXPECT_EQ(nullptr, held);
  EXPECT_EQ(1, testChannel(second)->releases);
  EXPECT_GE(testChannel(second)->defaults, 1);
  held = second;
  EXPECT_EQ(-50020, relinquish(bus, held));  // not handed out any more
  EXPECT_EQ(second, held);
  EXPECT_EQ(second, reserve(bus, 5, 2));
  held = second;
  relinquish(bus, held);
  iDMAChannel *other = reserve(bus, 5, 4);
  EXPECT_NE(nullptr, other);
  EXPECT_EQ(1, channelsDestroyed.load());
  // The any-channel pair of numbers is the any-channel form.
  relinquish(bus, other);
  relinquish(bus, first);
  iDMAChannel *any = reserve(bus, 0xFFFFFFFF, kAny);
  EXPECT_EQ(3u, testChannel(any)->line);
}

TEST_F(DmaReserve, ASharedChannelIsHeldAgainstEveryBusOfTheController) {
  iBus *a = open(device({1}, {kSharedChannel}));
  iBus *b = open(device({1}, {kSharedChannel, 3}));
  iDMAChannel *onA = reserve(a, 1, kSharedChannel);
  ASSERT_NE(nullptr, onA);
  EXPECT_EQ(nullptr, reserve(b, 1, kSharedChannel, -50101));
  iDMAChannel *onB = reserve(b, 1, kAny);
  EXPECT_EQ(3u, onB ? testChannel(onB)->number : 0u);
  relinquish(b, onB);
  // A channel of another bus object is not taken back here.
  iDMAChannel *foreign = onA;
  EXPECT_EQ(-50020, relinquish(b, foreign));
  EXPECT_EQ(onA, foreign);
  relinquish(a, onA);
  EXPECT_NE(nullptr, reserve(b, 1, kSharedChannel));
}

TEST_F(DmaReserve, PairsCombineOrFallBackToOneChannel) {
  struct Case {
    Combine combine;
    uint32_t mode;
    bool secondHeld;
    int32_t status;
    const char *gets;  // "combined", "first", "second" or "none"
  } cases[] = {
      {Combine::kFirst, 0, false, 0, "combined"}, {Combine::kOwn, 0, false, 0, "combined"},
      {Combine::kNone, 1, false, 50101, "first"}, {Combine::kNone, 0, false, -50101, "none"},
      {Combine::kFirst, 1, true, 50101, "first"}, {Combine::kFirst, 0, true, -50101, "none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.gets) + " mode " + std::to_string(c.mode));
    combineMode = c.combine;
    iBus *bus = open(device({1, 2}, {1, 2}));
    iDMAChannel *blocker = c.secondHeld ? reserve(bus, 2, 2) : nullptr;
    int32_t s = 0;
    iDMAChannel *got = bus->reserveDMAResources(1, 1, 2, 2, c.mode, &s);
    EXPECT_EQ(c.status, s);
    std::string gets = got == nullptr ? "none" : testChannel(got)->line == 0 ? "combined" : "first";
    if (got && c.combine == Combine::kFirst && !c.secondHeld) gets = "combined";
    EXPECT_EQ(c.gets, gets);
    // What was not handed out is free again; a combined channel holds both.
    if (std::string(c.gets) != "combined") {
      iDMAChannel *free2 = c.secondHeld ? nullptr : reserve(bus, 2, 2);
      EXPECT_EQ(c.secondHeld, free2 == nullptr);
      if (free2) relinquish(bus, free2);
    } else {
      EXPECT_EQ(nullptr, reserve(bus, 2, 2, -50101));
      EXPECT_EQ(nullptr, reserve(bus, 1, 1, -50101));
    }
    if (got) {
      EXPECT_EQ(0, relinquish(bus, got));
    }
    if (blocker) relinquish(bus, blocker);
  }
}

// A combined channel goes back whole; when the flavor answered the pair with
// its first member, that member stays cached for its line (freed once, with
// the bus object).
TEST_F(DmaReserve, ACombinedChannelFreesBothLinesAndIsDestroyedOnce) {
  for (Combine combine : {Combine::kFirst, Combine::kOwn}) {
    combineMode = combine;
    channelsDestroyed = 0;
    tDevice *d = device({1, 2}, {1, 2});
    iBus *bus = open(d);
    int32_t s = 0;
    iDMAChannel *combined = bus->reserveDMAResources(1, 1, 2, 2, 0, &s);
    ASSERT_NE(nullptr, combined);
    iDMAChannel *member = reserve(bus, 1, 1, -50101);
    EXPECT_EQ(nullptr, member);
    iDMAChannel *held = combined;
    EXPECT_EQ(0, relinquish(bus, held));
    EXPECT_EQ(combine == Combine::kOwn ? 1 : 0, channelsDestroyed.load());
    iDMAChannel *again = reserve(bus, 1, 1);
    if (combine == Combine::kFirst) {
      EXPECT_EQ(combined, again);
    }
    iDMAChannel *second = reserve(bus, 2, 2);
    EXPECT_NE(nullptr, second);
    iDMAChannel *stranger = second;
    relinquish(bus, again);
    relinquish(bus, second);
    // A bus without request lines has nothing to take back.
    iBus *plain = open(device({}, {}));
    EXPECT_EQ(50102, relinquish(plain, stranger));
    EXPECT_NE(nullptr, stranger);
  }
  for (iBus *&bus : opened) busDeleteBusObject(bus);
  opened.clear();
  // The own combined channel went with its relinquishing, the two members
  // of each pair go with their bus.
  EXPECT_EQ(5, channelsDestroyed.load());
}

// After the device went, every channel a holder kept answers -50300 through
// the same pointer: in a bus object demoted in place and behind a forwarder,
// also when no memory can be had meanwhile.
TEST_F(DmaReserve, ChannelsHeldAcrossADemotionBecomeShells) {
  struct Case {
    bool forwarded, starved;
    Combine combine;
  } cases[] = {
      {false, false, Combine::kOwn},
      {true, false, Combine::kFirst},
      {false, true, Combine::kFirst},
      {true, true, Combine::kOwn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.forwarded) + std::to_string(c.starved));
    combineMode = c.combine;
    tDevice *d = device({1, 2, 3, 4}, {1, 3, 4, 5}, c.forwarded);
    iBus *bus = open(d);
    iDMAChannel *single = reserve(bus, 1, 1);
    int32_t s = 0;
    iDMAChannel *combined = bus->reserveDMAResources(2, 3, 3, 4, 0, &s);
    ASSERT_NE(nullptr, single);
    ASSERT_NE(nullptr, combined);
    // Line 4 keeps a cached channel nobody holds.
    iDMAChannel *idle = reserve(bus, 4, 5);
    relinquish(bus, idle);
    EXPECT_EQ(0, (single->control(kDMAControlStart, &s), s));

    if (c.starved) {
      palkSetAllocHook(dmaRefuseEverything, nullptr);
      busDemoteBusObject(d->getMasterObject());
      palkSetAllocHook(nullptr, nullptr);
    } else {
      remove(d);
    }

    for (iDMAChannel *held : {single, combined}) {
      EXPECT_NE(nullptr, dynamic_cast<tDMAChannelShell *>(held));
      s = 0;
      EXPECT_EQ(0u, held->get(kDMAU32AttrBytesPerSample, &s));
      EXPECT_EQ(-50300, s);
      held->control(kDMAControlReset, &(s = 0));
      EXPECT_EQ(-50300, s);
    }
    EXPECT_EQ(nullptr, bus->reserveDMAResources(&(s = 0)));
    EXPECT_EQ(-50300, s);
    iDMAChannel *back = single;
    bus->relinquishDMAResources(back, &(s = 0));
    EXPECT_EQ(nullptr, back);
  }
  // Closing the shells frees the channel shells with them (the sanitizer
  // sees any leak or double free).
  for (iBus *&bus : opened) busDeleteBusObject(bus);
  opened.clear();
}

// A simulated device's own flavor hands out a bare VORN-family channel
// built on its bus: reserved, run on a buffer, stopped and given back.
TEST_F(DmaReserve, SimulatedDeviceReservesAndRunsAFamilyChannel) {
  alignas(8) static uint8_t registers[0x1000];  // the device's memory window
  const uint64_t base = uint64_t(reinterpret_cast<uintptr_t>(registers));
  busRegisterSimulatedMemory(base, sizeof registers);
  auto *d = static_cast<tDevice *>(tree->newDeviceObject());
  ASSERT_NE(nullptr, d);
  int32_t s = 0;
  d->set(kDevEnumAttrBusType, palFourCC(" sim"), &s);
  d->set(kDevEnumAttrBusVariant, palFourCC(" sim"), &s);
  d->set(kDevU32AttrBusNumber, 0, &s);
  d->set(kDevU32AttrSocket, 77, &s);
  tSSVector<tDevAddress> memory;
  memory.append(tDevAddress{1, 1, base, sizeof registers});
  d->set(kDevAddressAttrMemory, memory, &s);
  tSSVector<tDevSignal> list;
  list.append(tDevSignal{0, 1});
  d->set(kDevSignalAttrDMAChannels, list, &s);
  list.append(tDevSignal{0, 0});  // a line is served while below the line count
  d->set(kDevSignalAttrDMARequests, list, &s);
  tree->insertDeviceObject(d, nullptr, &s);
  ASSERT_EQ(0, s);
  made.push_back(d);
  iBus *bus = open(d);
  ASSERT_NE(nullptr, bus);

  iDMAChannel *c = reserve(bus, 1, 1);
  auto *family = dynamic_cast<tVORNFamilyChannel *>(c);
  ASSERT_NE(nullptr, family);
  EXPECT_EQ(1u, c->get(kDMAU32AttrChannelNumber, &s));
  EXPECT_EQ(tDMAAttrVal(0x10015), c->get(kVORNAttrDREQSource, &s));  // request line 1
  EXPECT_EQ(4u, c->get(kVORNAttrInterruptEnables, &s));              // done, until a reset adds the sample bit
  EXPECT_EQ(0u, family->channelSpace);
  EXPECT_NE(0u, family->chipSpace);
  ASSERT_EQ(0, s);

  tMemBlockReferenceBase buffer;
  buffer.allocate(4096, &s, kPimmPageLocked | kPimmZeroFill, 4096);
  ASSERT_EQ(0, s);
  tPIMMtemplateBlockReference<char> block;
  block.handle = buffer.handle;
  c->set(kDMABlockRefAttrBufferDestination, block, &s);
  c->control(kDMAControlStart, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(kDMAStateRunning, c->get(kDMAAttrState, &s));
  EXPECT_EQ(1, family->running);
  c->control(kDMAControlStop, &s);
  EXPECT_EQ(kDMAStateInactive, c->get(kDMAAttrState, &s));
  EXPECT_EQ(0, s);
  EXPECT_EQ(0, relinquish(bus, c));
  buffer.free(&s);

  busDeleteBusObject(opened.back());
  opened.pop_back();
  busWithdrawSimulatedMemory(base);
}

}  // namespace dmatest
