// The VORN family's interrupt service (the controller's own interrupt and
// the ELC and DAR interrupts of the device), the sample-count snapshots from
// the device or memory address register, and the rollover bookkeeping that
// keeps those counts monotonic across register wraps and ring passes.
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "vornK.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palTimer.h"

namespace {

// Words the interrupt routines write.
enum : uint32_t {
  kVornMaskWord = 0x4000,    // 16-bit at offset 4: masks the channel's interrupt
  kVornUnmaskWord = 0x8000,  // and unmasks it
  // kVornPauseAckWord goes to the control register and the next three go to the command word. Each
  // one acknowledges one status condition in the secondary handler.
  kVornPauseAckWord = 0x0400,
  kVornAckDoneWord = 0x0080,
  kVornAckNodeEndWord = 0x0020,
  kVornAckStatusWord = 0x0100,
};

// Number of tries the pause handler makes to get a FIFO count that matches on both sides of a DAR
// read; once all are used, the final readings stand.
constexpr uint32_t kVornFIFOAttempts = 64;
// Number of tries for a stable DAR reading in a device-to-memory snapshot; once all are used, the
// final readings stand.
constexpr uint32_t kVornDARAttempts = 100;
// How long a MAR sitting past every node is watched before a snapshot either accepts it as the end
// of the list in buffer mode 1 or gives up.
constexpr uint64_t kVornMARWindowMicroseconds = 500;

// The flavor behind a channel's bus (through a forwarder), or null.
tBusFlavor *vornFlavorOf(iBus *bus) {
  // A forwarder is unwrapped to the bus it forwards to. Anything that is still not a tBus after
  // that yields null, and callers then skip their table reads.
  auto *shell = dynamic_cast<tBusShell *>(bus);
  if (auto *forwarder = dynamic_cast<tBusForwarder *>(shell)) shell = forwarder->_getRealBus();
  auto *real = dynamic_cast<tBus *>(shell);
  return real ? real->_getBusFlavor() : nullptr;
}

// A register in a device space read or written with a width code (low 2
// bits: 1 8-bit, 2 16-bit, 3 32-bit, 0 none).
uint32_t vornReadCoded(iBus *bus, uint32_t space, uint32_t offset, uint32_t width) {
  // Only the low two bits choose the access. A width code of 6 reads 16 bits (6 & 3 = 2), while 4
  // or 0 reads nothing and returns 0.
  switch (width & 3) {
    case 1:
      return bus->read8(space, offset, kVORNRead);
    case 2:
      return bus->read16(space, offset, kVORNRead);
    case 3:
      return bus->read32(space, offset, kVORNRead);
    default:
      return 0;
  }
}

void vornWriteCoded(iBus *bus, uint32_t space, uint32_t offset, uint32_t width, uint32_t value) {
  // Uses the same width coding as the read. The value is truncated to the access width, so 0x1234
  // with code 1 writes 0x34, and code 0 writes nothing.
  switch (width & 3) {
    case 1:
      bus->write8(space, offset, value & 0xFF, kVORNWrite);
      break;
    case 2:
      bus->write16(space, offset, value & 0xFFFF, kVORNWrite);
      break;
    case 3:
      bus->write32(space, offset, value, kVORNWrite);
      break;
    default:
      break;
  }
}

// Takes the secondary lock for the life of the scope when a client asked
// for it.
class tVornSecondaryGuard {
 public:
  // The lock is held only if the client flag and the lock are both set and the infinite acquire
  // succeeds without an error status; otherwise the scope runs unlocked.
  explicit tVornSecondaryGuard(tVORNFamilyChannel &channel) {
    if (channel.secondaryLockActive && channel.secondaryLock) {
      int32_t status = 0;
      if (channel.secondaryLock->acquire(iSync::kTimeoutInfinite, &status) && !palIsError(status))
        lock_ = channel.secondaryLock;
    }
  }
  ~tVornSecondaryGuard() {
    // Releases only a lock that was actually acquired, so a guard that never took the lock
    // releases nothing.
    if (lock_) {
      int32_t status = 0;
      lock_->release(&status);
    }
  }
  // Copying is forbidden so that each acquired lock is released exactly once.
  tVornSecondaryGuard(const tVornSecondaryGuard &) = delete;
  tVornSecondaryGuard &operator=(const tVornSecondaryGuard &) = delete;

 private:
  iSync *lock_ = nullptr;
};

}  // namespace

// ---- the atomic rollover operation

tVORNFamilyChannel::tAtomicAdjustForRollover::tAtomicAdjustForRollover(tVORNFamilyChannel *channel, uint64_t previous,
                                                                       uint64_t *current)
    : channel_(channel), previous_(previous), current_(current) {}

tVORNFamilyChannel::tAtomicAdjustForRollover::~tAtomicAdjustForRollover() {}

// Runs inside the bus's atomic operation, so the rollover check and the counter updates it makes
// happen as one step; the result always reports success.
int32_t tVORNFamilyChannel::tAtomicAdjustForRollover::operateAtomically() {
  channel_->_adjustForRollover(previous_, *current_);
  return 0;
}

// ---- registration

void tVORNFamilyChannel::_installISR() {
  int32_t status = 0;
  uint32_t enables = _get(kVORNAttrInterruptEnables, &status);
  // If the enables cannot be read, nothing is reserved.
  if (palIsError(status)) return;
  auto *shell = static_cast<tBusShell *>(bus_);
  // Each reservation happens only while its handle is empty, so calling again after a partial
  // install adds only the missing ones. The controller's handler is reserved for any enable bit
  // other than the device bit.
  if (!primaryHandle && (enables & ~uint32_t(kVORNEnableDevice))) {
    int32_t local = 0;
    primaryHandle = shell->reserveInterruptResources(0xFFFFFFFFu, 1, _staticMiniVORNisr, this,
                                                     _staticSecondaryMiniVORNisr, this, &local);
  }
  if (!elcHandle && (enables & kVORNEnableELC) && _elcPresent()) {
    int32_t local = 0;
    elcHandle =
        shell->reserveInterruptResources(0xFFFFFFFFu, 1, _staticELCisr, this, _staticSecondaryELCisr, this, &local);
  }
  // The DAR interrupt gets no secondary handler because its primary does all the work.
  if (!darHandle && (enables & kVORNEnableDAR) && darInterruptConfigured == 1) {
    int32_t local = 0;
    darHandle = shell->reserveInterruptResources(0xFFFFFFFFu, 1, _staticDARISR, this, nullptr, nullptr, &local);
  }
}

void tVORNFamilyChannel::_removeISR() {
  // If nothing was reserved, there is nothing to wait for.
  if (!primaryHandle && !elcHandle && !darHandle) return;
  // Waits for the handlers to go idle before releasing, so no handler runs on resources being
  // given back. Each handle is nulled so a later install reserves it again.
  _waitForInterruptsIdle(10);
  for (void **handle : {&primaryHandle, &elcHandle, &darHandle})
    if (*handle) {
      bus_->relinquishInterruptResources(*handle, nullptr);
      *handle = nullptr;
    }
}

// ---- interrupt entry points

tBusInterruptStatusCode tVORNFamilyChannel::_staticMiniVORNisr(void *channel) {
  return static_cast<tVORNFamilyChannel *>(channel)->_actualMiniVORNisr();
}
tBusInterruptStatusCode tVORNFamilyChannel::_staticSecondaryMiniVORNisr(void *channel) {
  // The method's result is dropped and 1 is always reported.
  static_cast<tVORNFamilyChannel *>(channel)->_actualSecondaryMiniVORNisr();
  return 1;
}
tBusInterruptStatusCode tVORNFamilyChannel::_staticELCisr(void *channel) {
  return static_cast<tVORNFamilyChannel *>(channel)->_actualELCisr();
}
tBusInterruptStatusCode tVORNFamilyChannel::_staticSecondaryELCisr(void *channel) {
  // The ELC's deferred work is the drain loop in _serviceELCinterrupts.
  return static_cast<tVORNFamilyChannel *>(channel)->_serviceELCinterrupts();
}
tBusInterruptStatusCode tVORNFamilyChannel::_staticDARISR(void *channel) {
  return static_cast<tVORNFamilyChannel *>(channel)->_actualDARISR();
}

// ---- the controller's interrupt

// Interrupt context: one status read, one mask write, a flag.
tBusInterruptStatusCode tVORNFamilyChannel::_actualMiniVORNisr() {
  uint32_t s = _read32(kVORNRegStatus);
  // Claims the interrupt only when a claim bit is set in both the status and image4; otherwise 0
  // tells the bus the interrupt is not this channel's.
  if (!(s & image4 & kVORNStatusClaim)) return 0;
  // Masking here keeps the line quiet until the secondary handler finishes and unmasks it.
  _write16(kVORNRegControl, kVornMaskWord);
  primaryPending = 1;
  return 1;
}

tBusInterruptStatusCode tVORNFamilyChannel::_actualSecondaryMiniVORNisr() {
  // The low 16 status bits always pass; higher bits pass only where image4 has them set.
  uint32_t s = _read32(kVORNRegStatus) & (image4 | 0xFFFFu);
  tVornSecondaryGuard guard(*this);
  int32_t r = running;
  int32_t local = 0;

  if (s & kVORNStatusAcknowledge) _write16(kVORNRegCommandWord, kVornAckStatusWord);

  if (s & kVORNStatusPause) {
    _write16(kVORNRegControl, kVornPauseAckWord);
    // image4 records the pause as disarmed before the code decides whether to rearm it.
    image4 = (image4 & ~kVORNPauseArmMask) | kVORNPauseDisarmed;
    uint64_t target = _get(kDMAU64AttrPauseAtSample, &local);
    uint64_t current = _get(kDMAU64AttrTotalSamplesTransferred, &local);
    if (_get(kDMAAttrDirection, &local) == kDMADirectionMemoryToDevice &&
        _get(kVORNAttrSnapshotMethod, &local) == kVORNSnapshotDAR) {
      // Bytes read from memory are those sent on plus those the FIFO holds:
      // read both until the FIFO count is the same on either side of the DAR.
      uint32_t count = _read16(kVORNRegFIFOCount) & 0xFF;
      // This runs only when the pause target is not yet reached and the FIFO holds bytes.
      if (current < target && count) {
        uint32_t dar = 0;
        for (uint32_t attempt = 0; attempt < kVornFIFOAttempts; ++attempt) {
          count = _read16(kVORNRegFIFOCount) & 0xFF;
          int32_t ignored = 0;
          (void)_get(kDMAU64AttrTotalSamplesTransferred, &ignored);
          dar = _readDAR();
          uint32_t again = _read16(kVORNRegFIFOCount) & 0xFF;
          if (again == count) break;
          count = again;
        }
        // For example, a DAR of 4096 and 16 FIFO bytes give the samples in 4112 bytes, plus the
        // DAR rollover samples.
        current = _convertBytesToSamples(uint64_t(dar) + count) + darRolloverSamples;
      }
    }
    uint32_t b = _get(kDMAU32AttrMemoryBytesPerTransfer, &local);
    uint64_t targetBytes = _convertSamplesToBytes(target);
    // Rounds the low 32 bits of the target down to the transfer size while keeping the high half.
    // With b = 4, 0x1_0000_0007 becomes 0x1_0000_0004.
    targetBytes &= 0xFFFFFFFF00000000ull | uint32_t(0u - b);
    // Pauses only for a target beyond the last check that has now been reached. Otherwise it
    // writes the pause position back from image48 and rearms, leaving the interrupt and disarmed
    // bits out of the control write.
    if (target > lastPauseCheck && targetBytes <= _convertSamplesToBytes(current)) {
      int32_t controlStatus = 0;
      control(kDMAControlPause, &controlStatus);
      _notifyPauseObservers(target);
    } else {
      _write32(kVORNRegPausePosition, image48);
      image4 = (image4 & ~kVORNPauseArmMask) | kVORNPauseArmed;
      _write32(kVORNRegControl, image4 & ~uint32_t(kVORNControlInterrupt | kVORNPauseDisarmed));
    }
    // The next pause interrupt compares its target against this count.
    lastPauseCheck = current;
  }

  if (s & kVORNStatusDone) {
    _registerDump();
    int32_t timerStatus = 0;
    // The stop-abort timer attribute is switched off around the stop and restored afterwards to
    // whatever it was.
    tDMAAttrVal saved = _get(kVORNAttrStopAbortTimer, &timerStatus);
    _set(kVORNAttrStopAbortTimer, kVORNValueFalse, &timerStatus);
    int32_t controlStatus = 0;
    control(kDMAControlStop, &controlStatus);
    _set(kVORNAttrStopAbortTimer, saved, &timerStatus);
    _notifyTransferCompleteObservers();
    // Done is acknowledged after observers are told, and r = 0 keeps the channel masked at exit.
    _write16(kVORNRegCommandWord, kVornAckDoneWord);
    r = 0;
  }

  if (s & kVORNStatusNodeEnd) {
    // Node end is acknowledged before the count is read.
    _write16(kVORNRegCommandWord, kVornAckNodeEndWord);
    uint64_t current = _get(kDMAU64AttrTotalSamplesTransferred, &local);
    // In buffer mode 1 the count goes through the rollover check atomically before observers see
    // it.
    if (_get(kDMAAttrBufferMode, &local) == 1) {
      tAtomicAdjustForRollover adjust(this, lastNotified, &current);
      int32_t atomicStatus = 0;
      bus_->runAtomicOperation(adjust, &atomicStatus);
    }
    // Observers get the range from the last notified count to this one, and this count then
    // becomes the new start.
    _notifySampleTransferredObservers(lastNotified, current);
    lastNotified = current;
  }

  if (s & kVORNStatusError) {
    _registerDump();
    // Each error bit is reported separately, so one status can produce up to three notifications.
    if (s & kVORNStatusErrorDirection)
      _notifyErrorObservers(_get(kDMAAttrDirection, &local) == kDMADirectionDeviceToMemory ? kPalErrDMADeviceToMemory
                                                                                           : kPalErrDMAMemoryToDevice);
    if (s & kVORNStatusErrorA) _notifyErrorObservers(kPalErrDMAControllerA);
    if (s & kVORNStatusErrorB) _notifyErrorObservers(kPalErrDMAControllerB);
  }

  // Clears the pending flag and stores the running state; the channel is unmasked only if it is
  // still running.
  primaryPending = 0;
  running = r;
  if (r) _write16(kVORNRegControl, kVornUnmaskWord);
  return 1;
}

// ---- ELC

tBusInterruptStatusCode tVORNFamilyChannel::_actualELCisr() {
  int32_t local = 0;
  // Returns 0 (not claimed) when the ELC is absent or its interrupt is disabled, or when no sample
  // bit is set. An error bit alone does not claim the interrupt.
  if (!_elcPresent() || !(_get(kVORNAttrInterruptEnables, &local) & kVORNEnableELC)) return 0;
  uint32_t v = vornReadCoded(bus_, deviceSpace, elcStatusOffset, elcStatusWidth);
  if (!(v & elcSampleMask)) return 0;
  // OR-ing keeps bits the secondary has not yet drained; only sample and error bits are recorded.
  __atomic_fetch_or(&elcPending, v & (elcSampleMask | elcErrorMask), __ATOMIC_SEQ_CST);
  _clearELCInterrupt();
  __atomic_store_n(&elcServicePending, 1, __ATOMIC_SEQ_CST);
  return 1;
}

uint32_t tVORNFamilyChannel::_serviceELCinterrupts() {
  tVornSecondaryGuard guard(*this);
  // Loops while any bit is pending, because the primary can add bits while notifications run.
  for (uint32_t pending; (pending = __atomic_load_n(&elcPending, __ATOMIC_SEQ_CST)) != 0;) {
    if (pending & elcErrorMask) {
      // Each bit is cleared before its observers run. A new interrupt during notification sets the
      // bit again, and it is handled on the next pass rather than lost.
      __atomic_fetch_and(&elcPending, ~elcErrorMask, __ATOMIC_SEQ_CST);
      _notifyErrorObservers(kPalErrELC);
    }
    if (pending & elcSampleMask) {
      __atomic_fetch_and(&elcPending, ~elcSampleMask, __ATOMIC_SEQ_CST);
      int32_t local = 0;
      uint64_t current = _get(kDMAU64AttrTotalSamplesTransferred, &local);
      if (_get(kDMAAttrBufferMode, &local) == 1) {
        tAtomicAdjustForRollover adjust(this, lastNotified, &current);
        int32_t atomicStatus = 0;
        bus_->runAtomicOperation(adjust, &atomicStatus);
      }
      _notifySampleTransferredObservers(lastNotified, current);
      __atomic_store_n(&lastNotified, current, __ATOMIC_SEQ_CST);
    }
    // Bits outside both masks never reach elcPending; leave if only such
    // remain (cannot happen, but never spin on them).
    if (!(__atomic_load_n(&elcPending, __ATOMIC_SEQ_CST) & (elcErrorMask | elcSampleMask))) break;
  }
  __atomic_store_n(&elcServicePending, 0, __ATOMIC_SEQ_CST);
  return 1;
}

void tVORNFamilyChannel::_clearELCInterrupt() {
  // Both clear values are OR-ed into a single write using the line's coded width.
  vornWriteCoded(bus_, deviceSpace, elcClearOffset, elcClearWidth, elcClearValueA | elcClearValueB);
}

void tVORNFamilyChannel::_getAndStoreELCdata(uint32_t line, int32_t *status) {
  if (status && palIsError(*status)) return;
  tBusFlavor *flavor = vornFlavorOf(bus_);
  if (!flavor) return;
  // Words 1 to 9 of the flavor's request-line table give, in order: the status offset and width,
  // the clear offset and width, the sample and error masks, the two clear values, and the
  // self-config word.
  elcStatusOffset = uint16_t(flavor->getRequestLineWord(line, 1));
  elcStatusWidth = uint16_t(flavor->getRequestLineWord(line, 2));
  elcClearOffset = uint16_t(flavor->getRequestLineWord(line, 3));
  elcClearWidth = uint16_t(flavor->getRequestLineWord(line, 4));
  elcSampleMask = flavor->getRequestLineWord(line, 5);
  elcErrorMask = flavor->getRequestLineWord(line, 6);
  elcClearValueA = flavor->getRequestLineWord(line, 7);
  elcClearValueB = flavor->getRequestLineWord(line, 8);
  uint32_t self = flavor->getRequestLineWord(line, 9);
  elcMacroDefault = self;
  selfConfigAddress = self;
  elcMacroBlock = const_cast<uint32_t *>(flavor->getELCTable(line));
  // Any self-config word other than 0xFFFF sets bit 30 of configFlags.
  if (self != 0xFFFF) configFlags |= 1u << 30;
}

// ---- DAR interrupt

tBusInterruptStatusCode tVORNFamilyChannel::_actualDARISR() {
  // darData holds six words: the status offset and width, the clear offset and width, the claim
  // mask, and the clear value.
  if (!darData) return 0;
  uint32_t v = vornReadCoded(bus_, deviceSpace, darData[0], darData[1]);
  if (!(v & darData[4])) return 0;
  uint64_t current = _performDARsnapshot();
  int32_t local = 0;
  if (_get(kDMAAttrBufferMode, &local) == 1) {
    // In buffer mode 1 the snapshot goes through the rollover check. The adjusted value is not
    // kept here; only the counters the check updates persist.
    tAtomicAdjustForRollover adjust(this, lastTotal, &current);
    int32_t atomicStatus = 0;
    bus_->runAtomicOperation(adjust, &atomicStatus);
  }
  // The interrupt is cleared after the snapshot and the check.
  _clearDARInterrupt();
  return 1;
}

void tVORNFamilyChannel::_clearDARInterrupt() {
  if (darData) vornWriteCoded(bus_, deviceSpace, darData[2], darData[3], darData[5]);
}

void tVORNFamilyChannel::_getAndStoreDARData(int32_t *status) {
  if (!darData || (status && palIsError(*status))) return;
  int32_t local = 0;
  uint32_t channel = _get(kDMAU32AttrChannelNumber, &local);
  tBusFlavor *flavor = vornFlavorOf(bus_);
  // Without a flavor, all six words become 0.
  for (uint32_t w = 0; w < 6; ++w) darData[w] = flavor ? flavor->getChannelTableWord(channel, w) : 0;
}

// ---- snapshots

unsigned long tVORNFamilyChannel::_getTotalSamplesTransferred(iDMAChannel &owner, const unsigned long &,
                                                              int32_t *status) {
  if (status && palIsError(*status)) return 0;
  auto &ch = static_cast<tVORNFamilyChannel &>(owner);
  int32_t local = 0;
  tDMAAttrVal method = ch._get(kVORNAttrSnapshotMethod, &local);
  uint64_t t = 0;
  if (method == kVORNSnapshotDAR) {
    t = ch._performDARsnapshot();
    // The rollover check runs on every DAR reading, not only on a reading
    // below the last total: it keeps the last DAR value current, so a wrap
    // between two readings is seen as one.
    tAtomicAdjustForRollover adjust(&ch, ch.lastTotal, &t);
    int32_t atomicStatus = 0;
    ch.bus_->runAtomicOperation(adjust, &atomicStatus);
  } else if (method == kVORNSnapshotMAR) {
    t = ch._performMARsnapshot();
  }
  // Clamping to the last total keeps the count monotonic: a reading of 900 after 1000 returns
  // 1000.
  if (t < ch.lastTotal) t = ch.lastTotal;
  ch.lastTotal = t;
  return t;
}

uint64_t tVORNFamilyChannel::_performDARsnapshot() {
  int32_t local = 0;
  uint32_t bytes;
  if (_get(kDMAAttrDirection, &local) == kDMADirectionDeviceToMemory) {
    // The bytes in memory are those taken from the device less those still
    // in the FIFO; retry until the DAR is the same on either side of the
    // count.
    uint32_t a = 0, n = 0, b = 0;
    for (uint32_t attempt = 0; attempt < kVornDARAttempts; ++attempt) {
      a = _readDAR();
      n = _read16(kVORNRegFIFOCount) & 0xFF;
      b = _readDAR();
      image24 = b;
      // The loop ends when, among other cases, the DAR agrees on both reads and is no smaller than
      // the FIFO count; after 100 tries the last readings stand. For example, a = b = 1000 and n =
      // 8 end it at once with 992 bytes.
      if (!((b < n || b != a) && b <= uint32_t(b + n - a))) break;
    }
    bytes = a - n;
  } else {
    bytes = _readDAR();
  }
  // image24 ends up holding the byte count actually used, not the raw second read.
  image24 = bytes;
  return _convertBytesToSamples(bytes) + darRolloverSamples;
}

uint64_t tVORNFamilyChannel::_performMARsnapshot() {
  // With no current list, no progress can be read, so the last total stands.
  if (!currentList) return lastTotal;
  int32_t local = 0;
  uint32_t mode = _get(kDMAAttrBufferMode, &local);
  tTimerTimebasePrecise timebase;
  bool windowStarted = false;
  uint64_t windowEnd = 0;
  for (;;) {
    // The MAR is reread on every pass of the outer loop until it resolves or the window runs out.
    uint32_t m = _read32(kVORNRegMAR);
    uint64_t bytes = 0;
    bool found = false;
    bool haveLast = false;
    uint64_t lastEnd = 0;
    int32_t walk = 0;
    // Sums data-node sizes up to the node holding the MAR, then adds the offset within it. Nodes
    // of 0x100 and 0x200 bytes at 0x1000 and 0x3000, with a MAR of 0x3040, give 0x140.
    for (tSGLIterator it = currentList->begin(); !it.atEnd(); ++it) {
      if (it->isSelfConfigNode(&walk)) continue;
      uint64_t address = it->getMemoryPhysicalAddress(&walk);
      uint32_t size = it->getSize(&walk);
      haveLast = true;
      lastEnd = address + size;
      if (m >= address && m < address + size) {
        bytes += m - address;
        found = true;
        break;
      }
      bytes += size;
    }
    // A walk error, or a list made only of self-config nodes, returns the last total.
    if (palIsError(walk) || !haveLast) return lastTotal;
    if (!found) {
      // Past every node: the end of the last data node means the whole
      // list, for a one-shot transfer at once, for a ring only when the MAR
      // stays there for the window.
      int32_t timeStatus = 0;
      uint64_t now = timebase.now(&timeStatus);
      // The window starts at the first MAR found outside every node and is never restarted.
      if (!windowStarted) {
        uint64_t window = tTimerUtility::convert(kVornMARWindowMicroseconds, kTimerMicrosecond,
                                                 timebase.getResolutionTimeUnit(&timeStatus), &timeStatus);
        windowEnd = now + window;
        windowStarted = true;
      }
      if (palIsError(timeStatus)) return lastTotal;
      bool expired = now >= windowEnd;
      if (m == lastEnd && (mode != 1 || expired)) {
        found = true;
      } else if (expired) {
        return lastTotal;
      } else {
        continue;
      }
    }
    uint32_t bufferSize = _get(kDMAU32AttrBufferSize, &local);
    // Each pass counted by the MAR rollover check adds a whole buffer of samples.
    return _convertBytesToSamples(bytes) + _convertBytesToSamples(bufferSize) * marRolloverCount;
  }
}

uint32_t tVORNFamilyChannel::_readDAR() { return _read32(kVORNRegDAR); }

// ---- rollover

void tVORNFamilyChannel::_adjustForRollover(uint64_t previous, uint64_t &current) {
  int32_t local = 0;
  tDMAAttrVal method = _get(kVORNAttrSnapshotMethod, &local);
  // Other snapshot methods leave the count untouched.
  if (method == kVORNSnapshotDAR)
    _adjustForDARRollover(current);
  else if (method == kVORNSnapshotMAR)
    _adjustForMARRollover(previous, current);
}

void tVORNFamilyChannel::_adjustForDARRollover(uint64_t &current) {
  uint32_t a = _readDAR();
  // A DAR lower than the last one means the 32-bit register wrapped. 2^32 bytes' worth of samples
  // is added before resnapshotting, so the new reading includes it.
  if (a < lastDAR) {
    darRolloverSamples += _convertBytesToSamples(uint64_t(1) << 32);
    current = _performDARsnapshot();
    lastTotal = current;
  }
  // lastDAR is updated on every call, whether or not the register wrapped.
  lastDAR = a;
}

void tVORNFamilyChannel::_adjustForMARRollover(uint64_t previous, uint64_t &current) {
  int32_t local = 0;
  uint32_t bufferSize = _get(kDMAU32AttrBufferSize, &local);
  uint32_t sampleBytes = _get(kDMAU32AttrBytesPerSample, &local);
  // Samples per buffer; a zero sample size or buffer gives 0 and no pass
  // arithmetic below divides by it.
  uint64_t samples = sampleBytes ? uint32_t(bufferSize / sampleBytes) : 0;
  // The previous count is compared with a fresh MAR snapshot, not with the caller's value.
  current = _performMARsnapshot();
  auto countPass = [&] {
    ++marRolloverCount;
    current += samples;
    lastTotal = current;
  };
  // No forward progress is treated as a full pass: a pass is counted and a buffer of samples is
  // added.
  if (current <= previous) {
    countPass();
    return;
  }
  // A gain of a whole buffer or more counts no pass.
  if (current - previous >= samples) return;
  // These are positions within the buffer, where an exact nonzero multiple counts as the buffer's
  // end: 300 with 100 samples gives 100, not 0.
  uint64_t f = current % samples;
  if (f == 0 && current) f = samples;
  uint64_t h = previous % samples;
  if (h == 0 && previous) h = samples;
  // With no link positions, a pass is counted.
  if (linkArray.count == 0 || !linkArray.data) {
    countPass();
    return;
  }
  // Finds the first link position past the previous position, falling back to the first position
  // when none is past it.
  uint64_t next = linkArray.data[0];
  for (uint32_t i = 0; i < linkArray.count; ++i)
    if (linkArray.data[i] > h) {
      next = linkArray.data[i];
      break;
    }
  // With 100 samples and links at 20 and 70, previous 250 and current 260 give h 50, f 60 and next
  // 70, so a pass is counted and current becomes 360. Current 275 instead gives f 75, and no pass
  // is counted.
  if (next > f) countPass();
}
