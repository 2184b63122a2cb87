// VORN-family interrupt service, snapshots and rollover over a recording
// bus: what the primary routine claims, what the secondary routine tells the
// pause, transfer-complete, error and sample observers, the DAR count across
// a forced register wrap, the MAR count across ring passes and when the MAR
// cannot be placed, the ELC and DAR interrupts, the registrations, and the
// sample arithmetic with a zero sample size or buffer.
#include <string>

#include "qv/pal/kernel/busFlavorK.h"
#include "vorn_recording_bus.h"

namespace {

// Records what each observer kind is told, in order.
struct VornObserver : iDMAErrorObserver,
                      iDMASampleTransferredObserver,
                      iDMAPauseObserver,
                      iDMATransferCompleteObserver {
  void observeDMAError(iDMAChannel &, int32_t status) override { events.push_back("error " + std::to_string(status)); }
  void observeDMASampleTransferred(iDMAChannel &, unsigned long sample) override {
    events.push_back("sample " + std::to_string(sample));
  }
  void observeDMAPause(iDMAChannel &, unsigned long value) override {
    events.push_back("pause " + std::to_string(value));
  }
  void observeDMATransferComplete(iDMAChannel &) override { events.push_back("complete"); }
  std::vector<std::string> events;
};

constexpr uint32_t kVornTestClaim = 0x80000000u;

}  // namespace

class VornInterrupts : public VornFixture {
 protected:
  void SetUp() override {
    VornFixture::SetUp();
    if (HasFatalFailure()) return;
    int32_t s = 0;
    ch = makeVornChannel<tMiniVORNChannel>(bus.get(), 0, 0, &s);
    ASSERT_EQ(0, s);
    sp = ch->channelSpace;
    links = ch->linkArray;
  }
  void TearDown() override {
    if (ch) ch->linkArray = links;
    ch.reset();
    VornFixture::TearDown();
  }
  // Observers straight into the base lists (the family's addObserver also
  // draws link events and enables interrupts, which these tests set up
  // themselves).
  void observe(tDMAObserverKind kind, uint64_t sample = 0, uint32_t period = 0, uint32_t phase = 0) {
    void *o = nullptr;
    switch (kind) {
      case kDMAObserverError:
        o = static_cast<iDMAErrorObserver *>(&observer);
        break;
      case kDMAObserverSampleTransferred:
        o = static_cast<iDMASampleTransferredObserver *>(&observer);
        break;
      case kDMAObserverPause:
        o = static_cast<iDMAPauseObserver *>(&observer);
        break;
      default:
        o = static_cast<iDMATransferCompleteObserver *>(&observer);
    }
    int32_t s = 0;
    ch->tDMAChannel::addObserver({kind, sample, period, phase, o}, &s);
    ASSERT_EQ(0, s);
  }
  // A ring of two 4 KiB data nodes at physical 0x100000 and 0x200000 read
  // by MAR snapshots (2-byte samples: 4096 samples a pass).
  void ring(uint32_t mode) {
    int32_t s = 0;
    tSGLIterator end = ch->currentList->end();
    ch->currentList->insertNodeBefore(end, ringBuffer, 0x100000, 0x1000, &s);
    ch->currentList->insertNodeBefore(end, ringBuffer + 0x1000, 0x200000, 0x1000, &s);
    ch->_set(kDMAU32AttrBufferSize, 0x2000u, &s);
    ch->_set(kDMAAttrBufferMode, tDMAAttrVal(mode), &s);
    ch->_set(kVORNAttrSnapshotMethod, kVORNSnapshotMAR, &s);
    ASSERT_EQ(0, s);
    ringLinks[0] = 0x800;
    ringLinks[1] = 0x1000;
    ch->linkArray = {0, 2, 2, ringLinks};
  }
  // One controller interrupt with status word s: the primary routine, then
  // the secondary one when it claimed.
  tBusInterruptStatusCode fire(uint32_t status) {
    bus->reg(sp, 60) = status;
    tBusInterruptStatusCode claimed = ch->_actualMiniVORNisr();
    if (claimed) ch->_actualSecondaryMiniVORNisr();
    return claimed;
  }
  uint64_t total() {
    int32_t s = 0;
    uint64_t t = ch->get(kDMAU64AttrTotalSamplesTransferred, &s);
    EXPECT_EQ(0, s);
    return t;
  }

  VornChannelPtr<tMiniVORNChannel> ch;
  uint32_t sp = 0;
  tVORNLinkArray links = {};
  uint32_t ringLinks[2] = {};
  char ringBuffer[0x2000] = {};
  VornObserver observer;
};

TEST_F(VornInterrupts, ThePrimaryRoutineClaimsOnlyAnEnabledPendingInterrupt) {
  struct Case {
    uint32_t status, image4;
    tBusInterruptStatusCode claimed;
  } cases[] = {{kVornTestClaim, kVornTestClaim, 1}, {kVornTestClaim, 0x40000000, 0}, {0x7FFFFFFF, 0xFFFFFFFF, 0}};
  for (const Case &c : cases) {
    ch->image4 = c.image4;
    ch->primaryPending = 0;
    bus->log.clear();
    bus->reg(sp, 60) = c.status;
    EXPECT_EQ(c.claimed, ch->_actualMiniVORNisr());
    EXPECT_EQ(int32_t(c.claimed), ch->primaryPending);
    std::vector<VornAccess> expected;
    if (c.claimed) expected.push_back({16, sp, 4, 0x4000});
    EXPECT_EQ(expected, bus->log);
  }
}

TEST_F(VornInterrupts, ControllerErrorsReachTheErrorObserversByKind) {
  observe(kDMAObserverError);
  struct Case {
    uint32_t status;
    tDMAAttrVal direction;
    std::vector<std::string> events;
  } cases[] = {
      {0x8400, kDMADirectionDeviceToMemory, {"error -50409"}},
      {0x8400, kDMADirectionMemoryToDevice, {"error -50408"}},
      {0x8001, kDMADirectionMemoryToDevice, {"error -50413"}},
      {0x8020, kDMADirectionMemoryToDevice, {"error -50412"}},
      {0x8414, kDMADirectionDeviceToMemory, {"error -50409", "error -50413"}},
      {0x840A, kDMADirectionMemoryToDevice, {"error -50408", "error -50412"}},
      {0x0415, kDMADirectionMemoryToDevice, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    int32_t s = 0;
    ch->_set(kDMAAttrDirection, c.direction, &s);
    ch->image4 = kVornTestClaim;
    ch->running = 1;
    observer.events.clear();
    bus->log.clear();
    EXPECT_EQ(1u, fire(kVornTestClaim | c.status));
    EXPECT_EQ(c.events, observer.events);
    // Still running: the channel is unmasked again.
    EXPECT_EQ(0, ch->primaryPending);
    EXPECT_EQ((VornAccess{16, sp, 4, 0x8000}), bus->log.back());
  }
}

TEST_F(VornInterrupts, DoneStopsBeforeSamplesAreToldAndLeavesTheChannelMasked) {
  ring(0);
  observe(kDMAObserverTransferComplete);
  observe(kDMAObserverSampleTransferred, 0, 0x800, 0);
  int32_t s = 0;
  tDMAAttrVal timer = ch->get(kVORNAttrStopAbortTimer, &s);
  ch->image4 = kVornTestClaim | (1u << 25) | (1u << 19);
  ch->running = 1;
  bus->reg(sp, 16) = 0x200010;
  bus->log.clear();
  EXPECT_EQ(1u, fire(kVornTestClaim | (1u << 25) | (1u << 19)));
  EXPECT_EQ((std::vector<std::string>{"complete", "sample 2048"}), observer.events);
  EXPECT_EQ(0, ch->running);
  std::vector<VornAccess> writes;
  for (const VornAccess &a : bus->writesTo(sp))
    if (a.offset == 2 || a.offset == 4) writes.push_back(a);
  EXPECT_EQ((std::vector<VornAccess>{{16, sp, 4, 0x4000}, {16, sp, 2, 0x0080}, {16, sp, 2, 0x0020}}), writes);
  EXPECT_EQ(timer, ch->get(kVORNAttrStopAbortTimer, &s));
  EXPECT_EQ(0x808u, ch->lastNotified);
}

TEST_F(VornInterrupts, APauseInterruptPausesAtTheTargetAndReArmsShortOfIt) {
  ring(0);
  observe(kDMAObserverPause);
  struct Case {
    uint64_t target, lastCheck;
    bool pauses;
  } cases[] = {{0x800, 0, true}, {0x900, 0, false}, {0x800, 0x900, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    int32_t s = 0;
    ch->_set(kDMAU64AttrPauseAtSample, (unsigned long)c.target, &s);
    ch->lastPauseCheck = c.lastCheck;
    ch->lastTotal = 0;
    ch->image48 = 0x100ABC;
    ch->image4 = kVornTestClaim | 0x0C000000u;
    ch->running = 0;
    bus->reg(sp, 16) = 0x200010;  // 0x808 samples
    observer.events.clear();
    bus->log.clear();
    fire(kVornTestClaim | (1u << 27));
    std::vector<VornAccess> expected = {{16, sp, 4, 0x4000}, {16, sp, 4, 0x0400}};
    if (c.pauses) {
      EXPECT_EQ(std::vector<std::string>{"pause " + std::to_string(c.target)}, observer.events);
      EXPECT_EQ(0x04000000u, ch->image4 & 0x0C000000u);
    } else {
      EXPECT_TRUE(observer.events.empty());
      EXPECT_EQ(0x08000000u, ch->image4 & 0x0C000000u);
      expected.push_back({32, sp, 48, 0x100ABC});
      expected.push_back({32, sp, 4, ch->image4 & 0x7BFFFFFFu});
    }
    EXPECT_EQ(expected, bus->writesTo(sp));
    EXPECT_EQ(0x808u, ch->lastPauseCheck);
  }
}

TEST_F(VornInterrupts, DARCountsStayMonotonicAcrossAForcedWrap) {
  int32_t s = 0;
  ch->_set(kDMAAttrDirection, kDMADirectionMemoryToDevice, &s);
  ch->_set(kVORNAttrSnapshotMethod, kVORNSnapshotDAR, &s);
  ASSERT_EQ(0, s);
  struct Step {
    uint32_t dar;
    uint64_t samples;
  } steps[] = {
      {0x100, 0x80},       {0xFFFFFF00u, 0x7FFFFF80u}, {0x40, 0x80000020u},  // wrapped: 2^32 bytes more, once
      {0x80, 0x80000040u}, {0x80, 0x80000040u},
  };
  for (const Step &step : steps) {
    bus->reg(sp, 24) = step.dar;
    EXPECT_EQ(step.samples, total());
  }
  EXPECT_EQ(0x80000000u, ch->darRolloverSamples);
}

TEST_F(VornInterrupts, DeviceToMemoryDARCountsLeaveOutWhatTheFIFOHolds) {
  int32_t s = 0;
  ch->_set(kDMAAttrDirection, kDMADirectionDeviceToMemory, &s);
  bus->reg(sp, 24) = 0x1000;
  bus->reg(sp, 66) = 0xFF10;  // the low 8 bits count
  EXPECT_EQ(0x7F8u, ch->_performDARsnapshot());
  EXPECT_EQ(0xFF0u, ch->image24);
  // A DAR below the FIFO count is read again rather than going negative.
  bus->script(sp, 24, {0x8, 0x8, 0x100, 0x100});
  bus->reg(sp, 66) = 0x10;
  EXPECT_EQ(0x78u, ch->_performDARsnapshot());
}

TEST_F(VornInterrupts, MARCountsStayMonotonicAcrossRingPasses) {
  ring(1);
  observe(kDMAObserverSampleTransferred, 0, 0x800, 0);
  ch->image4 = kVornTestClaim | (1u << 19);
  ch->running = 1;
  // Node-end interrupts just past each node boundary, twice round the ring.
  const uint32_t positions[] = {0x200010, 0x100010, 0x200010, 0x100010};
  const uint64_t expected[] = {0x808, 0x1008, 0x1808, 0x2008};
  for (size_t i = 0; i < 4; ++i) {
    bus->reg(sp, 16) = positions[i];
    fire(kVornTestClaim | (1u << 19));
    EXPECT_EQ(expected[i], total());
    EXPECT_EQ(expected[i], ch->lastNotified);
  }
  EXPECT_EQ(2u, ch->marRolloverCount);
  EXPECT_EQ((std::vector<std::string>{"sample 2048", "sample 4096", "sample 6144", "sample 8192"}), observer.events);
}

TEST_F(VornInterrupts, AMAROutsideTheListKeepsTheLastTotalAndItsEndIsTheWholeList) {
  struct Case {
    uint32_t mode, mar;
    uint64_t samples;
  } cases[] = {
      {0, 0x300000, 0x808},   // nowhere: the last total
      {0, 0x201000, 0x1000},  // the end of a one-shot list: all of it
      {1, 0x201000, 0x1000},  // the end of a ring, once the window has passed
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mar);
    int32_t s = 0;
    ch->currentList->clear(&s);
    ch->lastTotal = 0;
    ring(c.mode);
    bus->reg(sp, 16) = 0x200010;
    EXPECT_EQ(0x808u, total());
    bus->reg(sp, 16) = c.mar;
    EXPECT_EQ(c.samples, total());
  }
}

TEST_F(VornInterrupts, AZeroSampleSizeOrBufferNeverDivides) {
  int32_t s = 0;
  ch->set(kDMAU32AttrBytesPerSample, 0u, &s);
  EXPECT_EQ(-50005, s);
  // As if a zero had got in: registered again without its guard.
  s = 0;
  ch->_registerAttribute(kDMAU32AttrBytesPerSample, 0u, &s, kDMAAccessFull, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(0, s);
  EXPECT_EQ(0u, ch->_convertBytesToSamples(4096));
  EXPECT_EQ(0u, ch->_convertSamplesToBytes(4096));
  ring(1);
  bus->reg(sp, 16) = 0x100010;
  uint64_t current = 0;
  ch->_adjustForMARRollover(5, current);
  EXPECT_EQ(0u, current);
  ch->_registerAttribute(kDMAU32AttrBufferSize, 0u, &s, kDMAAccessFull, nullptr, nullptr, nullptr, nullptr);
  current = 0;
  ch->_adjustForMARRollover(0, current);
  bus->reg(sp, 24) = 0x10;
  ch->_set(kVORNAttrSnapshotMethod, kVORNSnapshotDAR, &s);
  (void)total();
  // A sample size with a zero buffer: no samples per pass, no division.
  ch->_registerAttribute(kDMAU32AttrBytesPerSample, 2u, &s, kDMAAccessFull, nullptr, nullptr, nullptr, nullptr);
  ch->_set(kVORNAttrSnapshotMethod, kVORNSnapshotMAR, &s);
  current = 0;
  ch->_adjustForMARRollover(3, current);
  EXPECT_EQ(8u, current);
}

TEST_F(VornInterrupts, ELCInterruptsLatchClearAndReachObservers) {
  ring(0);
  observe(kDMAObserverError);
  observe(kDMAObserverSampleTransferred, 0, 0x800, 0);
  int32_t s = 0;
  ch->configFlags |= 1u << 30;
  ch->elcStatusOffset = 0x40;
  ch->elcStatusWidth = 2;
  ch->elcClearOffset = 0x44;
  ch->elcClearWidth = 3;
  ch->elcSampleMask = 0x1;
  ch->elcErrorMask = 0x2;
  ch->elcClearValueA = 0x10;
  ch->elcClearValueB = 0x01;
  uint32_t ds = ch->deviceSpace;
  // Not enabled: not claimed.
  bus->reg(ds, 0x40) = 0x3;
  EXPECT_EQ(0u, ch->_actualELCisr());
  ch->_set(kVORNAttrInterruptEnables, 0x84u, &s);
  // Error bits alone are not claimed.
  bus->reg(ds, 0x40) = 0x2;
  EXPECT_EQ(0u, ch->_actualELCisr());
  bus->reg(ds, 0x40) = 0x7;
  bus->reg(sp, 16) = 0x200010;
  bus->log.clear();
  EXPECT_EQ(1u, ch->_actualELCisr());
  EXPECT_EQ(3u, ch->elcPending);
  EXPECT_EQ(1, ch->elcServicePending);
  EXPECT_EQ((std::vector<VornAccess>{{32, ds, 0x44, 0x11}}), bus->writesTo(ds));
  EXPECT_EQ(1u, ch->_serviceELCinterrupts());
  EXPECT_EQ(0u, ch->elcPending);
  EXPECT_EQ(0, ch->elcServicePending);
  EXPECT_EQ((std::vector<std::string>{"error -50450", "sample 2048"}), observer.events);
  // A clear register of width 0 is not written.
  ch->elcClearWidth = 0;
  bus->log.clear();
  ch->_clearELCInterrupt();
  EXPECT_TRUE(bus->log.empty());
}

TEST_F(VornInterrupts, DARInterruptsAreClaimedOnTheirMaskAndCleared) {
  uint32_t data[6] = {0x80, 1, 0x84, 2, 0x4, 0xBEEF};
  uint32_t *own = ch->darData;
  ch->darData = data;
  uint32_t ds = ch->deviceSpace;
  bus->reg(ds, 0x80) = 0x3;
  EXPECT_EQ(0u, ch->_actualDARISR());
  bus->reg(ds, 0x80) = 0x4;
  bus->log.clear();
  EXPECT_EQ(1u, ch->_actualDARISR());
  EXPECT_EQ((std::vector<VornAccess>{{16, ds, 0x84, 0xBEEF}}), bus->writesTo(ds));
  ch->darData = own;
}

TEST_F(VornInterrupts, RegistrationsFollowTheEnablesAndAreAllReleased) {
  struct Case {
    uint32_t enables;
    bool elc;
    int32_t dar;
    size_t registrations;
  } cases[] = {{0x4, false, 0, 1}, {0x180, false, 0, 0}, {0x184, true, 1, 3}, {0x180, true, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.enables);
    int32_t s = 0;
    ch->_set(kVORNAttrInterruptEnables, c.enables, &s);
    ch->configFlags = c.elc ? 1u << 30 : 0;
    ch->darInterruptConfigured = c.dar;
    ch->_installISR();
    ch->_installISR();  // registrations stay; no second one
    EXPECT_EQ(c.registrations, bus->registrations.size());
    for (auto *r : bus->registrations) EXPECT_EQ(ch.get(), r->context);
    ch->_removeISR();
    EXPECT_TRUE(bus->registrations.empty());
    EXPECT_EQ(nullptr, ch->primaryHandle);
    EXPECT_EQ(nullptr, ch->elcHandle);
    EXPECT_EQ(nullptr, ch->darHandle);
  }
  ch->darInterruptConfigured = 0;
}

namespace {

// A flavor with firmware data: word w of request line r is 100r + w (line
// 1's word 9 says it has no ELC), word w of channel k's DAR record 10k + w.
struct VornFirmwareFlavor : tBusFlavorSimulated {
  using tBusFlavorSimulated::tBusFlavorSimulated;
  const uint32_t *getELCTable(uint32_t requestLine, uint32_t *words) override {
    if (words) *words = 1;
    return requestLine == 2 ? table : nullptr;
  }
  uint32_t getRequestLineWord(uint32_t requestLine, uint32_t word) override {
    return requestLine == 1 && word == 9 ? 0xFFFF : 100 * requestLine + word;
  }
  uint32_t getChannelTableWord(uint32_t channel, uint32_t word) override { return 10 * channel + word; }
  uint32_t table[1] = {0xFF000000u};
};

// A bus object of the fixture's device whose flavor is the one above.
struct VornFirmwareBus : tBus {
  VornFirmwareBus(uint32_t device, int32_t *status) : tBus(device, status), firmware(this, nullptr) {
    own = flavor_;
    flavor_ = &firmware;
  }
  ~VornFirmwareBus() override { flavor_ = own; }
  VornFirmwareFlavor firmware;
  tBusFlavor *own = nullptr;
};

// Lets a test point a channel at another bus object.
struct VornRebus : tMiniVORNChannel {
  static void point(tVORNFamilyChannel &channel, iBus *bus) { static_cast<VornRebus &>(channel).bus_ = bus; }
};

}  // namespace

TEST_F(VornInterrupts, ELCAndDARDataComeFromTheFlavorsFirmwareRecords) {
  int32_t s = 0;
  std::unique_ptr<VornFirmwareBus> firmware(new VornFirmwareBus(device->getMasterObject(), &s));
  ASSERT_EQ(0, s);
  VornRebus::point(*ch, firmware.get());
  ch->configFlags = 0;
  ch->_getAndStoreELCdata(2, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{201, 202, 203, 204}),
            (std::vector<uint32_t>{ch->elcStatusOffset, ch->elcStatusWidth, ch->elcClearOffset, ch->elcClearWidth}));
  EXPECT_EQ((std::vector<uint32_t>{205, 206, 207, 208, 209, 209}),
            (std::vector<uint32_t>{ch->elcSampleMask, ch->elcErrorMask, ch->elcClearValueA, ch->elcClearValueB,
                                   ch->elcMacroDefault, ch->selfConfigAddress}));
  EXPECT_EQ(static_cast<void *>(firmware->firmware.table), ch->elcMacroBlock);
  EXPECT_TRUE(ch->_elcPresent());
  ch->configFlags = 0;
  ch->_getAndStoreELCdata(1, &s);
  EXPECT_FALSE(ch->_elcPresent());
  EXPECT_EQ(0xFFFFu, ch->selfConfigAddress);

  uint32_t data[6] = {};
  uint32_t *own = ch->darData;
  ch->darData = data;
  ch->_getAndStoreDARData(&s);
  EXPECT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), std::vector<uint32_t>(data, data + 6));
  ch->darData = own;
  VornRebus::point(*ch, bus.get());
}
