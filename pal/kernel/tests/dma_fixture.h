// What the DMA-channel tests share: a small channel on the kernel base with
// states made as a concrete channel makes them, a flavor that reports DMA
// request lines and controller channels and makes those channels, and a
// fixture of devices of that flavor in the device tree.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "dmaChannelK.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palInitCln.h"

namespace dmatest {

using kernelhost::SimTask;

constexpr uint32_t kDmaBusType = palFourCC("tdma");
// Controller channel 2 is shared by every device of the flavor.
constexpr uint32_t kSharedChannel = 2;

inline std::atomic<int> channelsDestroyed{0};

// A channel with the base's behaviour and the three base states, which note
// whether a transition ran inside the bus's atomic operation.
class TestChannel : public tDMAChannel {
 public:
  struct Inactive : tInactiveState {
    const tState *start(tDMAChannel *c, int32_t *s) const override {
      static_cast<TestChannel *>(c)->startedAtomically = static_cast<TestChannel *>(c)->inAtomic;
      return tInactiveState::start(c, s);
    }
  };
  struct Paused : tPauseState {
    const tState *start(tDMAChannel *c, int32_t *s) const override {
      static_cast<TestChannel *>(c)->startedAtomically = static_cast<TestChannel *>(c)->inAtomic;
      return tPauseState::start(c, s);
    }
  };

  TestChannel(iBus *bus, uint32_t line, uint32_t channel, int32_t *status)
      : tDMAChannel(bus, status), line(line), number(channel) {
    // The state attribute again, with a hook that can refuse its writes.
    const tDMAAttrVal inactive = kDMAStateInactive;
    _registerAttribute(kDMAAttrState, inactive, status, kDMAAccessFull, nullptr, nullptr, refuseStateWrite, nullptr);
    inactive_ = current_ = &inactiveState;
    paused_ = &pausedState;
    running_ = &runningState;
  }
  ~TestChannel() override { ++channelsDestroyed; }

  void _control(tDMAControl code, unsigned int &changed, int32_t *status) override {
    inAtomic = true;
    tDMAChannel::_control(code, changed, status);
    inAtomic = false;
  }
  void _enableInterrupts(int32_t *) override { ++enables; }
  void _setDefaults(int32_t *) override { ++defaults; }
  void _acquire(int32_t *) override { ++acquires; }
  void _release(int32_t *) override { ++releases; }
  uint32_t observerCount(uint32_t kind) { return observers(kind).count; }
  const tState *inactiveState_() const { return inactive_; }

  static void refuseStateWrite(iDMAChannel &owner, const tDMAAttrVal &, int32_t *status) {
    auto &c = static_cast<TestChannel &>(owner);
    if (c.stateWriteError) palSetError(status, c.stateWriteError);
  }

  uint32_t line, number;
  bool inAtomic = false, startedAtomically = false;
  int enables = 0, defaults = 0, acquires = 0, releases = 0;
  int32_t stateWriteError = 0;
  Inactive inactiveState;
  Paused pausedState;
  tRunningState runningState;
};

inline TestChannel *testChannel(iDMAChannel *c) { return dynamic_cast<TestChannel *>(c); }

// How the flavor combines a pair: with its first member (as the simulated
// flavor does), with a channel of its own, or not at all.
enum class Combine { kFirst, kOwn, kNone };
inline Combine combineMode = Combine::kFirst;

class TestFlavor : public tBusFlavorSimulated {
 public:
  using tBusFlavorSimulated::tBusFlavorSimulated;
  void getDefaultSpace(tBusWindowType &type, unsigned int &number) override {
    type = kBusWindowConfiguration;
    number = 1;
  }
  bool isDMAChannelShared(unsigned int channel) override { return channel == kSharedChannel; }
  iDMAChannel *createDMAChannel(unsigned int line, unsigned int channel) override {
    int32_t s = 0;
    return new TestChannel(bus, line, channel, &s);
  }
  iDMAChannel *createDMAChannel(iDMAChannel *first, iDMAChannel *) override {
    int32_t s = 0;
    switch (combineMode) {
      case Combine::kFirst:
        return first;
      case Combine::kOwn:
        return new TestChannel(bus, 0, 0, &s);
      default:
        return nullptr;
    }
  }
};

inline tBusFlavor *newTestFlavor(iBus *bus, iDevice *device) { return new TestFlavor(bus, device); }

inline bool dmaHostBuses(tSSVector<uint32_t> &kinds, int32_t *) {
  return kinds.append(palFourCC(" usb")) && kinds.append(kDmaBusType);
}

// Devices of the test flavor: request lines and controller channels by
// number, as their signal lists carry them.
class DmaBus : public PalKernel {
 protected:
  void SetUp() override {
    busSetHostBusLister(dmaHostBuses);
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(nullptr, tree);
    manager = static_cast<tBusManager *>(iBusManager::getBusManager());
    int32_t s = 0;
    // Plain bus objects for 'tdma' devices, forwarded ones for ' usb'.
    manager->registerBusFlavor(tDevEnumeratedAttributes(kDmaBusType), newTestFlavor, &s);
    manager->registerBusFlavor(tDevEnumeratedAttributes(palFourCC(" usb")), tDevEnumeratedAttributes(kDmaBusType),
                               newTestFlavor, &s);
    ASSERT_EQ(0, s);
    combineMode = Combine::kFirst;
    channelsDestroyed = 0;
  }
  void TearDown() override {
    for (iBus *&bus : opened) busDeleteBusObject(bus);
    for (iDevice *&d : made) tree->deleteDeviceObject(d);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  tDevice *device(std::vector<uint32_t> lines, std::vector<uint32_t> channels, bool forwarded = false) {
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    EXPECT_NE(nullptr, d);
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, forwarded ? palFourCC(" usb") : kDmaBusType, &s);
    d->set(kDevEnumAttrBusVariant, forwarded ? kDmaBusType : kBusVariantPure, &s);
    d->set(kDevU32AttrBusNumber, 0, &s);
    if (!forwarded) d->set(kDevEnumAttrEnumerator, palFourCC("  os"), &s);  // as its host bus has it
    d->set(kDevU32AttrSocket, uint32_t(made.size() + 1), &s);
    tSSVector<tDevSignal> list;
    for (uint32_t c : channels) list.append(tDevSignal{0, c});
    d->set(kDevSignalAttrDMAChannels, list, &s);
    list = tSSVector<tDevSignal>();
    for (uint32_t r : lines) list.append(tDevSignal{0, r});
    d->set(kDevSignalAttrDMARequests, list, &s);
    tree->insertDeviceObject(d, nullptr, &s);
    EXPECT_EQ(0, s);
    made.push_back(d);
    return d;
  }
  // The device's bus object, closed by the fixture.
  iBus *open(tDevice *d) {
    int32_t s = 0;
    iBus *bus = busNewBusObject(d->getMasterObject(), &s);
    EXPECT_EQ(0, s);
    EXPECT_NE(nullptr, bus);
    opened.push_back(bus);
    return bus;
  }
  // The device goes: removed from the tree and deleted, its bus demoted.
  void remove(tDevice *d) {
    int32_t s = 0;
    tree->removeDeviceObject(d, &s);
    EXPECT_EQ(0, s);
    made.erase(std::find(made.begin(), made.end(), static_cast<iDevice *>(d)));
    iDevice *gone = d;
    tree->deleteDeviceObject(gone);
  }
  tDeviceTree *tree = nullptr;
  tBusManager *manager = nullptr;
  std::vector<iDevice *> made;
  std::vector<iBus *> opened;
};

}  // namespace dmatest
