// The kernel DMA-channel base on a bus object of a device: the attribute
// store's rules (defaults, unknown keys, access bits, hooks, changed flags,
// registration again and when memory runs out), the control codes and where
// their transitions run, the observer lists and notifiers, and the shell.
#include <functional>

#include "dma_fixture.h"
#include "qv/pal/kernel/palAllocK.h"

namespace dmatest {
namespace {

// Records every notice it gets.
struct DmaNoticeLog : iDMAErrorObserver,
                      iDMASampleTransferredObserver,
                      iDMAPauseObserver,
                      iDMATransferCompleteObserver,
                      iDMAInterruptObserver {
  // Each notice appends its argument or counts one call, so a test can compare the exact sequence
  // a notifier delivered; the channel argument is ignored.
  void observeDMAError(iDMAChannel &, int32_t s) override { errors.push_back(s); }
  void observeDMASampleTransferred(iDMAChannel &, unsigned long n) override { samples.push_back(n); }
  void observeDMAPause(iDMAChannel &, unsigned long n) override { pauses.push_back(n); }
  void observeDMATransferComplete(iDMAChannel &) override { ++completes; }
  void observeDMAInterrupt(iDMAChannel &) override { ++interrupts; }
  std::vector<int32_t> errors;
  std::vector<unsigned long> samples, pauses;
  int completes = 0, interrupts = 0;
};

// Fields go in the order kind, sample, period, phase, observer; with the defaults, period 0 gives
// the one-shot entries the observer test uses.
tDMAObserverSpecification dmaSpec(uint32_t kind, void *observer, uint64_t sample = 0, uint32_t period = 0,
                                  uint32_t phase = 0) {
  return tDMAObserverSpecification{kind, sample, period, phase, observer};
}

// Post-get hook: its result becomes the stored value after the read, so reading 21 leaves 42 for
// the next read.
unsigned long dmaTwice(iDMAChannel &, const unsigned long &v, int32_t *) { return v * 2; }
// Pre-set hook: an odd value sets -50005, which refuses the write and keeps the old value.
void dmaRefuseOdd(iDMAChannel &, const unsigned int &v, int32_t *s) {
  if (v & 1) palSetError(s, -50005);
}
// Plain function hooks carry no context, so the post-set hook counts into this global, which the
// test zeroes before use.
int dmaPostSets = 0;
void dmaCountPostSet(iDMAChannel &, const unsigned int &, int32_t *) { ++dmaPostSets; }
// Installed as the allocation hook; returning true refuses every allocation, which the
// registration test uses for running out of memory.
bool dmaRefuseAll(size_t, void *) { return true; }

}  // namespace

class DmaChannel : public DmaBus {
 protected:
  void SetUp() override {
    DmaBus::SetUp();
    bus = open(device({1}, {1}));
    int32_t s = 0;
    // The constructor reports through the status, and the assertion stops the test before any use
    // of a channel that failed to build.
    channel = new TestChannel(bus, 1, 1, &s);
    ASSERT_EQ(0, s);
  }
  void TearDown() override {
    // The channel goes before the base tear-down closes the bus it was built on.
    delete channel;
    DmaBus::TearDown();
  }
  // The status is discarded; only the state value matters to callers.
  tDMAAttrVal state() {
    int32_t s = 0;
    return channel->get(kDMAAttrState, &s);
  }
  // The status starts at the given value and is returned afterwards, so a test can pass an earlier
  // error such as -50003 and see whether it survives.
  int32_t control(tDMAControl code, int32_t s = 0) {
    channel->control(code, &s);
    return s;
  }
  iBus *bus = nullptr;
  TestChannel *channel = nullptr;
};

TEST_F(DmaChannel, AttributesAnswerByTheirAccessAndRegistration) {
  int32_t s = 0;
  EXPECT_EQ(kDMAStateInactive, channel->get(kDMAAttrState, &s));
  EXPECT_EQ(1u, channel->get(kDMAU32AttrBytesPerSample, &s));
  EXPECT_EQ(0u, channel->get(kDMAU32AttrPhysicalAddressOffset, &s));
  EXPECT_EQ(0, s);
  // An unknown key answers 0 with a warning that never displaces a status.
  for (int32_t before : {0, 7, -50003}) {
    s = before;
    EXPECT_EQ(0u, channel->get(tDMAU32Attr(0x99), &s));
    // A status of 7 stays 7 and -50003 stays -50003; only a clean 0 becomes 50001.
    EXPECT_EQ(before ? before : 50001, s);
  }
  // The block-reference and 64-bit tables answer unknown keys the same way: an empty handle or no
  // write, with 50001 on a clean status.
  EXPECT_EQ(0u, channel->get(tDMABlockRefAttr(9), &(s = 0)).handle);
  EXPECT_EQ(50001, s);
  channel->set(tDMAU64Attr(9), 5ul, &(s = 0));
  EXPECT_EQ(50001, s);

  // Read-only keys refuse both writes; the readable-internally key 1 of the
  // 64-bit table refuses public writes only.
  const tDMAAttrVal eight = tDMAAttrVal(8);
  channel->set(kDMAAttrReadOnly1, eight, &(s = 0));
  EXPECT_EQ(50100, s);
  channel->_set(kDMAAttrReadOnly1, eight, &(s = 0));
  EXPECT_EQ(50100, s);
  // Neither refused write reached the store, so the key still holds its default 0.
  EXPECT_EQ(tDMAAttrVal(0), channel->get(kDMAAttrReadOnly1, &(s = 0)));
  channel->set(kDMAU64AttrTotalSamplesTransferred, 3ul, &(s = 0));
  EXPECT_EQ(50100, s);
  // The internal write succeeds on a key whose public write was just refused.
  channel->_set(kDMAU64AttrTotalSamplesTransferred, 3ul, &(s = 0));
  EXPECT_EQ(3ul, channel->get(kDMAU64AttrTotalSamplesTransferred, &s));
  EXPECT_EQ(0, s);

  // The base adds no physical address offset.
  channel->set(kDMAU32AttrPhysicalAddressOffset, 0u, &(s = 0));
  EXPECT_EQ(0, s);
  // The status is still 0 from the previous line, so -50256 comes from this write alone, and the
  // stored offset stays 0.
  channel->set(kDMAU32AttrPhysicalAddressOffset, 0x100u, &s);
  EXPECT_EQ(-50256, s);
  EXPECT_EQ(0u, channel->get(kDMAU32AttrPhysicalAddressOffset, &(s = 0)));
}

TEST_F(DmaChannel, PublicWritesCountAsChangesInternalOnesDoNot) {
  int32_t s = 0;
  EXPECT_EQ(0, channel->_hasAnyAttributesChanged());
  channel->set(kDMAU32AttrBufferSize, 4096u, &s);
  EXPECT_EQ(1, channel->_hasAnyAttributesChanged());
  channel->_set(kDMAU32AttrBufferSize, 8192u, &s);
  // The internal write leaves no change recorded, even for a key the public write had marked.
  EXPECT_EQ(0, channel->_hasAnyAttributesChanged());
  EXPECT_EQ(8192u, channel->get(kDMAU32AttrBufferSize, &s));
  const tDMAAttrVal toMemory = kDMADirectionDeviceToMemory;
  channel->set(kDMAAttrDirection, toMemory, &s);
  channel->set(kDMAU64AttrPauseAtSample, 9ul, &s);
  EXPECT_EQ(1, channel->_hasAnyAttributesChanged());
  // One call clears the marks of both keys written above.
  channel->_clearAllChangedAttributes();
  EXPECT_EQ(0, channel->_hasAnyAttributesChanged());
  EXPECT_EQ(0, s);
}

TEST_F(DmaChannel, HooksAndRegisteringAgain) {
  int32_t s = 0;
  const unsigned long zero64 = 0;
  const unsigned int five = 5, nine = 9;
  // Only the post-get hook is given; key 0x10000 is past the predefined keys of the 64-bit table.
  channel->_registerAttribute(tDMAU64Attr(0x10000), zero64, &s, kDMAAccessFull, nullptr, dmaTwice, nullptr, nullptr);
  channel->set(tDMAU64Attr(0x10000), 21ul, &s);
  // The post-get hook's answer becomes the value after the read.
  EXPECT_EQ(21ul, channel->get(tDMAU64Attr(0x10000), &s));
  EXPECT_EQ(42ul, channel->get(tDMAU64Attr(0x10000), &s));

  // The same number in the 32-bit table is its own entry with default 5, with a refusing pre-set
  // hook and a counting post-set hook.
  channel->_registerAttribute(tDMAU32Attr(0x10000), five, &s, kDMAAccessFull, nullptr, nullptr, dmaRefuseOdd,
                              dmaCountPostSet);
  dmaPostSets = 0;
  channel->set(tDMAU32Attr(0x10000), 3u, &s);
  EXPECT_EQ(-50005, s);
  EXPECT_EQ(1, dmaPostSets);  // told even though the value was refused
  // The refused 3 was never stored; the default 5 remains.
  EXPECT_EQ(5u, channel->get(tDMAU32Attr(0x10000), &(s = 0)));
  channel->set(tDMAU32Attr(0x10000), 4u, &s);
  EXPECT_EQ(4u, channel->get(tDMAU32Attr(0x10000), &s));
  EXPECT_EQ(0, s);

  // Again under the same key: the second registration's default, access and
  // hooks, one entry.
  channel->_registerAttribute(tDMAU32Attr(0x10000), nine, &s, kDMAAccessReadOnly, nullptr, nullptr, nullptr, nullptr);
  // The second default 9 replaces the stored 4.
  EXPECT_EQ(9u, channel->get(tDMAU32Attr(0x10000), &s));
  channel->set(tDMAU32Attr(0x10000), 2u, &s);
  // The read-only access of the second registration now refuses public writes.
  EXPECT_EQ(50100, s);

  // Out of memory: the table refuses this and every later registration.
  palkSetAllocHook(dmaRefuseAll, nullptr);
  // The status is reset on each pass, so the check after the loop sees only the last
  // registration's status.
  for (uint32_t key = 0x10001; key < 0x10040; ++key) {  // past the room the table has
    s = 0;
    channel->_registerAttribute(tDMAU32Attr(key), five, &s, kDMAAccessFull, nullptr, nullptr, nullptr, nullptr);
  }
  palkSetAllocHook(nullptr, nullptr);
  EXPECT_EQ(-50352, s);
  // Allocation works again here, yet the table still refuses and the key stays unknown.
  channel->_registerAttribute(tDMAU32Attr(0x10040), five, &(s = 0), kDMAAccessFull, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(-50352, s);
  EXPECT_EQ(0u, channel->get(tDMAU32Attr(0x10040), &(s = 0)));
  EXPECT_EQ(50001, s);
}

TEST_F(DmaChannel, ControlCodesMoveTheStatesWhereTheyShouldRun) {
  EXPECT_EQ(0, control(kDMAControlStop));  // inactive: nothing to stop
  EXPECT_EQ(kDMAStateInactive, state());

  EXPECT_EQ(0, control(kDMAControlStart));
  EXPECT_EQ(kDMAStateRunning, state());
  // The start from inactive ran outside the channel's control override, where the in-atomic flag
  // is false.
  EXPECT_FALSE(channel->startedAtomically);
  EXPECT_EQ(1, channel->enables);
  // Starting from inactive leaves no attribute change marked, though the state moved.
  EXPECT_EQ(0, channel->_hasAnyAttributesChanged());
  EXPECT_EQ(0, control(kDMAControlStart));  // running: no change
  EXPECT_EQ(1, channel->enables);

  EXPECT_EQ(0, control(kDMAControlPause));
  EXPECT_EQ(kDMAStatePaused, state());
  // Resuming from paused enables interrupts no second time: the count stays 1.
  EXPECT_EQ(0, control(kDMAControlStart));  // resumes inside the atomic operation
  EXPECT_EQ(kDMAStateRunning, state());
  EXPECT_TRUE(channel->startedAtomically);
  EXPECT_EQ(1, channel->enables);
  EXPECT_EQ(1, channel->_hasAnyAttributesChanged());

  EXPECT_EQ(0, control(kDMAControlFlush));
  EXPECT_EQ(kDMAStateRunning, state());
  // A code outside the named ones returns -50001.
  EXPECT_EQ(-50001, control(tDMAControl(6)));
  EXPECT_EQ(0, control(kDMAControlProgram));

  // A refused state write: stop keeps running, reset still ends inactive.
  channel->stateWriteError = -50005;
  // The state attribute's pre-set hook refuses, so stop returns -50005 and the channel keeps
  // running.
  EXPECT_EQ(-50005, control(kDMAControlStop));
  EXPECT_EQ(kDMAStateRunning, state());
  EXPECT_EQ(-50005, control(kDMAControlReset));
  // Reset reports the same error, but the current state is the inactive one and the defaults
  // routine ran once.
  EXPECT_EQ(channel->inactiveState_(), channel->currentState());
  EXPECT_EQ(1, channel->defaults);
  channel->stateWriteError = 0;
  // An earlier error keeps the transition from running.
  EXPECT_EQ(-50003, control(kDMAControlStart, -50003));
  EXPECT_EQ(channel->inactiveState_(), channel->currentState());
}

TEST_F(DmaChannel, ObserversChangeOnlyWhileInactiveAndAreToldInOrder) {
  DmaNoticeLog log;
  int32_t s = 0;
  // Kinds 0 and 6 lie outside the kinds 1 to 5 that the reset check below walks, and both are
  // refused.
  for (uint32_t kind : {0u, 6u}) {
    channel->addObserver(dmaSpec(kind, &log), &(s = 0));
    EXPECT_EQ(-50001, s);
  }
  iDMASampleTransferredObserver *sampler = &log;
  // Three sample entries: periodic with period 4 and phase 1, one-shot at sample 5, and one with
  // both sample 9 and period 4, phase 1.
  channel->addObserver(dmaSpec(kDMAObserverSampleTransferred, sampler, 0, 4, 1), &(s = 0));
  channel->addObserver(dmaSpec(kDMAObserverSampleTransferred, sampler, 5), &s);
  channel->addObserver(dmaSpec(kDMAObserverSampleTransferred, sampler, 9, 4, 1), &s);
  // The log has several interface bases; the cast gives each spec the address of the matching base
  // subobject, which a plain conversion to void* would not.
  channel->addObserver(dmaSpec(kDMAObserverError, static_cast<iDMAErrorObserver *>(&log)), &s);
  channel->addObserver(dmaSpec(kDMAObserverPause, static_cast<iDMAPauseObserver *>(&log)), &s);
  channel->addObserver(dmaSpec(kDMAObserverTransferComplete, static_cast<iDMATransferCompleteObserver *>(&log)), &s);
  channel->addObserver(dmaSpec(kDMAObserverInterrupt, static_cast<iDMAInterruptObserver *>(&log)), &s);
  ASSERT_EQ(0, s);

  control(kDMAControlStart);
  channel->addObserver(dmaSpec(kDMAObserverInterrupt, static_cast<iDMAInterruptObserver *>(&log)), &s);
  // While running, adding an observer is refused with -50403; removing, next, is refused too.
  EXPECT_EQ(-50403, s);
  channel->removeObserver(dmaSpec(kDMAObserverSampleTransferred, sampler, 5), &(s = 0));
  EXPECT_EQ(-50403, s);

  // Samples 0 to 10 go through every registered sample entry; the other notifiers below are each
  // called once.
  for (unsigned long n = 0; n <= 10; ++n) channel->_notifySampleTransferredObservers(n);
  // Periodic 4/1: 1, 5, 9; one-shot 5; the entry with both: 1, 5, 9 and 9.
  EXPECT_EQ((std::vector<unsigned long>{1, 1, 5, 5, 5, 9, 9, 9}), log.samples);
  channel->_notifyErrorObservers(-50001);
  channel->_notifyPauseObservers(77);
  channel->_notifyTransferCompleteObservers();
  channel->_notifyInterruptObservers();
  EXPECT_EQ(std::vector<int32_t>{-50001}, log.errors);
  EXPECT_EQ(std::vector<unsigned long>{77}, log.pauses);
  EXPECT_EQ(1, log.completes);
  EXPECT_EQ(1, log.interrupts);

  // Inactive again: a periodic entry is found whatever phase it is asked
  // with; an entry that matches nothing changes nothing.
  control(kDMAControlStop);
  channel->removeObserver(dmaSpec(kDMAObserverSampleTransferred, sampler, 0, 4, 3), &(s = 0));
  channel->removeObserver(dmaSpec(kDMAObserverSampleTransferred, sampler, 6), &s);
  EXPECT_EQ(0, s);
  // One periodic entry and the one-shot at 5 remain; the spec for sample 6 matched nothing.
  EXPECT_EQ(2u, channel->observerCount(kDMAObserverSampleTransferred));
  log.samples.clear();
  channel->_notifySampleTransferredObservers(5);
  // Sample 5 reaches the one-shot entry and the remaining periodic one, so one of the two periodic
  // entries was removed.
  EXPECT_EQ((std::vector<unsigned long>{5, 5}), log.samples);

  // Reset empties every list, even after an error.
  EXPECT_EQ(-50003, control(kDMAControlReset, -50003));
  // The counts of kinds 1 to 5 are all zero after the reset.
  for (uint32_t kind = 1; kind <= 5; ++kind) EXPECT_EQ(0u, channel->observerCount(kind)) << kind;
}

TEST_F(DmaChannel, AShellRefusesEverythingButItsMasterObject) {
  int32_t s = 0;
  auto *shell = new tDMAChannelShell(bus, &s);
  ASSERT_EQ(0, s);
  iDMAChannel *c = shell;
  DmaNoticeLog log;
  const tDMAAttrVal running = kDMAStateRunning;
  const tPIMMtemplateBlockReference<char> block;
  void *const nothing = nullptr;
  // One call for each operation of the channel interface, with reads checked to answer 0 or null.
  std::vector<std::function<void(int32_t *)>> calls = {
      [&](int32_t *st) { c->control(kDMAControlStart, st); },
      [&](int32_t *st) { EXPECT_EQ(tDMAAttrVal(0), c->get(kDMAAttrState, st)); },
      [&](int32_t *st) { EXPECT_EQ(0u, c->get(kDMAU32AttrBytesPerSample, st)); },
      [&](int32_t *st) { EXPECT_EQ(0ul, c->get(kDMAU64AttrPauseAtSample, st)); },
      [&](int32_t *st) { EXPECT_EQ(0u, c->get(kDMABlockRefAttrBufferSource, st).handle); },
      [&](int32_t *st) { EXPECT_EQ(nullptr, c->get(0u, st)); },
      [&](int32_t *st) { c->set(kDMAAttrState, running, st); },
      [&](int32_t *st) { c->set(kDMAU32AttrBytesPerSample, 4u, st); },
      [&](int32_t *st) { c->set(kDMAU64AttrPauseAtSample, 4ul, st); },
      [&](int32_t *st) { c->set(kDMABlockRefAttrBufferSource, block, st); },
      [&](int32_t *st) { c->set(0u, nothing, st); },
      [&](int32_t *st) { c->addObserver(dmaSpec(kDMAObserverInterrupt, &log), st); },
      [&](int32_t *st) { c->removeObserver(dmaSpec(kDMAObserverInterrupt, &log), st); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    for (int32_t before : {0, 50001, -50003}) {
      s = before;
      calls[i](&s);
      // A negative status is kept; 0 and the positive 50001 both become -50300.
      EXPECT_EQ(before < 0 ? before : -50300, s) << i;
    }
    // A null status must also be accepted by every call.
    calls[i](nullptr);
  }
  EXPECT_EQ(0u, c->getMasterObject());
  // The internal read still sees inactive after the refused public writes.
  EXPECT_EQ(kDMAStateInactive, shell->_get(kDMAAttrState, &(s = 0)));
  // Deleted through the interface pointer.
  delete c;
}

}  // namespace dmatest
