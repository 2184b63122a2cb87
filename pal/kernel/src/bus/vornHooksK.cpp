// The VORN family's attribute hooks and the operations that shape its list
// while the channel is set up: building it from a buffer, the pause
// position, link events (node boundaries, with self-configuration nodes
// where ELC reports them) and the link array of the memory-address
// snapshot.
#include "qv/pal/kernel/pimmK.h"
#include "vornK.h"
#include "qv/pal/palMemBlockRef.h"

namespace {

// Every hook receives the channel as the generic owner, so each one depends on that owner actually
// being a tVORNFamilyChannel; the cast does not check this.
tVORNFamilyChannel &vornOf(iDMAChannel &owner) { return static_cast<tVORNFamilyChannel &>(owner); }
// A null status counts as no earlier error. This lets the pre-set checks below run even when the
// caller passes no status.
bool vornFailed(const int32_t *status) { return status && palIsError(*status); }
// Transfer widths are limited to 1, 2 or 4 bytes; 0 and 3 fail this test.
bool vornWidth(uint32_t n) { return n == 1 || n == 2 || n == 4; }

// The block behind a reference, resolved for the caller: a kernel handle
// names a kernel block, any other a block of the calling process (the gate
// passes a process no kernel handle). Zeroed when it names none: its list
// then fails with -50004.
tPIMMnamedBlock vornBlock(const tPIMMblockReferenceBase &reference) {
  tPIMMnamedBlock b;
  pimmk::resolveBlockHandle(reference.handle, &b);
  return b;
}

// Total data bytes of a list (self-configuration nodes count nothing).
uint64_t vornDataBytes(iSGL &list) {
  // The sum is kept in 64 bits, so a list whose nodes add up to more than 4 GiB does not wrap.
  uint64_t total = 0;
  for (tSGLIterator it = list.begin(); !it.atEnd(); ++it)
    if (!it->isSelfConfigNode(nullptr)) total += it->getSize(nullptr);
  return total;
}

}  // namespace

// ---------------------------------------------------------------- buffers

void tVORNFamilyChannel::_makeScatterGatherList(const tPIMMtemplateBlockReference<char> &block, int32_t *status) {
  // When the caller passes no status, a local one stands in for it, so the steps below can always
  // read and merge into *status.
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  _stripAddressOffset();
  const tPIMMnamedBlock b = vornBlock(block);
  // The list is rebuilt into shortList only when the list in use is the one registered for short
  // mode; every other case rebuilds longList. The old contents are cleared first, so the buffer
  // replaces any earlier one.
  if (currentList == shortListInUse) {
    currentList = shortList;
    shortList->clear(status);
    palMergeStatus(status, pimmk::getScatterGatherList(b, *shortList));
  } else {
    currentList = longList;
    longList->clear(status);
    palMergeStatus(status, pimmk::getScatterGatherList(b, *longList));
  }
  if (palIsError(*status)) return;
  // The buffer size becomes exactly this block's size. Appending a buffer later adds to it
  // instead.
  _set(kDMAU32AttrBufferSize, b.size, status);
  // A pause point asked for before any list existed is applied now. The stored sample is read back
  // through the attribute, and a failed read goes to s rather than to the caller.
  if (earlyPauseRequested && !palIsError(*status)) {
    earlyPauseRequested = 0;
    int32_t s = 0;
    const unsigned long sample = _get(kDMAU64AttrPauseAtSample, &s);
    _setPauseAtSample(*this, sample, status);
  }
}

void tVORNFamilyChannel::_setBufferSource(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value,
                                          int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tVORNFamilyChannel &ch = vornOf(owner);
  ch._makeScatterGatherList(value, status);
  if (palIsError(*status)) return;
  ch._set(kDMAAttrDirection, kDMADirectionMemoryToDevice, status);
  if (palIsError(*status)) return;
  // DAR snapshots are chosen only when no method was fixed since the last buffer and the channel
  // has DAR counts. The flag is cleared right after, so an explicit choice of method covers just
  // one buffer setting.
  if (!ch.snapshotMethodFixed && ch.darCounts) ch._set(kVORNAttrSnapshotMethod, kVORNSnapshotDAR, status);
  ch.snapshotMethodFixed = 0;
}

void tVORNFamilyChannel::_setBufferDestination(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value,
                                               int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tVORNFamilyChannel &ch = vornOf(owner);
  ch._makeScatterGatherList(value, status);
  if (palIsError(*status)) return;
  ch._set(kDMAAttrDirection, kDMADirectionDeviceToMemory, status);
  if (palIsError(*status)) return;
  // Unless a method was fixed, reads into memory use MAR snapshots. The device interrupt is
  // swapped for the ELC one, and the other enable bits are kept.
  if (!ch.snapshotMethodFixed) {
    ch._set(kVORNAttrSnapshotMethod, kVORNSnapshotMAR, status);
    const unsigned int enables =
        (ch._get(kVORNAttrInterruptEnables, status) & ~uint32_t(kVORNEnableDevice)) | kVORNEnableELC;
    ch._set(kVORNAttrInterruptEnables, enables, status);
  }
  ch.snapshotMethodFixed = 0;
}

void tVORNFamilyChannel::_setAppendedBuffer(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value,
                                            int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tVORNFamilyChannel &ch = vornOf(owner);
  // Appending needs a list built by an earlier buffer or list setting. Without one the call fails
  // with kPalErrNotPossible.
  if (!ch.currentList) {
    palSetError(status, kPalErrNotPossible);
    return;
  }
  ch._stripAddressOffset();
  const tPIMMnamedBlock b = vornBlock(value);
  // The new block's nodes are added to the end of the current list, which is not cleared first.
  palMergeStatus(status, pimmk::getScatterGatherList(b, *ch.currentList));
  if (palIsError(*status)) return;
  // Adding two 32-bit sizes in 64 bits cannot wrap. For example 0xFFFF0000 + 0x20000 = 0x100010000
  // exceeds the limit, gives kPalErrTooLarge and leaves the stored buffer size unchanged.
  const uint64_t total = uint64_t(ch._get(kDMAU32AttrBufferSize, status)) + b.size;
  if (total > 0xFFFFFFFFu) {
    palSetError(status, kPalErrTooLarge);
    return;
  }
  ch._set(kDMAU32AttrBufferSize, (unsigned int)total, status);
}

// ------------------------------------------------------- hardware address

namespace {
// Fixes the device side to a hardware address, stored in image24. It also sets MAR snapshots and
// enables ELC in place of the device interrupt.
void vornHardwareAddress(tVORNFamilyChannel &ch, unsigned int address, tDMAAttrVal direction, int32_t *status) {
  ch.image24 = address;
  ch._set(kDMAAttrDirection, direction, status);
  ch._set(kVORNAttrSnapshotMethod, kVORNSnapshotMAR, status);
  ch._set(kVORNAttrDeviceSequenceCode, tDMAAttrVal(0x1002D), status);
  const unsigned int enables =
      (ch._get(kVORNAttrInterruptEnables, status) & ~uint32_t(kVORNEnableDevice)) | kVORNEnableELC;
  ch._set(kVORNAttrInterruptEnables, enables, status);
  ch.snapshotMethodFixed = 0;
  // With darCounts at zero, a later DAR snapshot request is refused at the pre-set check, and a
  // buffer source no longer picks DAR on its own.
  ch.darCounts = 0;
}
}  // namespace

void tVORNFamilyChannel::_setHardwareSource(iDMAChannel &owner, const unsigned int &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // A hardware source means that data flows from the device into memory.
  vornHardwareAddress(vornOf(owner), value, kDMADirectionDeviceToMemory, status);
}

void tVORNFamilyChannel::_setHardwareDestination(iDMAChannel &owner, const unsigned int &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // A hardware destination means that data flows from memory to the device.
  vornHardwareAddress(vornOf(owner), value, kDMADirectionMemoryToDevice, status);
}

// --------------------------------------------------------- widths, sizes

void tVORNFamilyChannel::_preSetBytesPerSample(iDMAChannel &, const unsigned int &value, int32_t *status) {
  if (!vornFailed(status) && value == 0) palSetError(status, kPalErrValueRange);
}

void tVORNFamilyChannel::_preSetBufferSize(iDMAChannel &owner, const unsigned int &value, int32_t *status) {
  // A zero buffer size is refused except while defaults are being applied.
  if (!vornFailed(status) && value == 0 && !vornOf(owner).settingDefaults_) palSetError(status, kPalErrValueRange);
}

void tVORNFamilyChannel::_preSetBytesPerTransfer(iDMAChannel &, const unsigned int &value, int32_t *status) {
  // Zero passes this check. The setter below then treats it as a request to change nothing.
  if (!vornFailed(status) && value != 0 && !vornWidth(value)) palSetError(status, kPalErrValueRange);
}

void tVORNFamilyChannel::_preSetTransferWidth(iDMAChannel &, const unsigned int &value, int32_t *status) {
  // Unlike bytes per transfer, a transfer width of zero is refused.
  if (!vornFailed(status) && !vornWidth(value)) palSetError(status, kPalErrValueRange);
}

void tVORNFamilyChannel::_setBytesPerTransfer(iDMAChannel &owner, const unsigned int &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // A zero value returns with no effect and no error.
  if (palIsError(*status) || value == 0) return;
  if (!vornWidth(value)) {
    palSetError(status, kPalErrValueRange);
    return;
  }
  tVORNFamilyChannel &ch = vornOf(owner);
  ch._set(kDMAU32AttrDeviceBytesPerTransfer, value, status);
  ch._set(kDMAU32AttrMemoryBytesPerTransfer, value, status);
  // Setting the two sides one after the other marks the general width
  // mixed for a moment: it is the value just set.
  if (!palIsError(*status) && ch._get(kDMAU32AttrBytesPerTransfer, status) != value)
    ch._set(kDMAU32AttrBytesPerTransfer, value, status);
}

void tVORNFamilyChannel::_setBytesPerTransferBetweenDeviceAndController(iDMAChannel &owner, const unsigned int &value,
                                                                        int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!vornWidth(value)) {
    palSetError(status, kPalErrValueRange);
    return;
  }
  tVORNFamilyChannel &ch = vornOf(owner);
  // When the device side differs from the memory side, the general width is set to 0 to mark it
  // mixed. Equal sides leave it as it is.
  if (value != ch._get(kDMAU32AttrMemoryBytesPerTransfer, status)) ch._set(kDMAU32AttrBytesPerTransfer, 0u, status);
}

void tVORNFamilyChannel::_setBytesPerTransferBetweenMemoryAndController(iDMAChannel &owner, const unsigned int &value,
                                                                        int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!vornWidth(value)) {
    palSetError(status, kPalErrValueRange);
    return;
  }
  tVORNFamilyChannel &ch = vornOf(owner);
  if (value != ch._get(kDMAU32AttrDeviceBytesPerTransfer, status)) ch._set(kDMAU32AttrBytesPerTransfer, 0u, status);
  // On the full flavor, a 4-byte memory width also writes MemoryChipFieldB, unless LKAR was set
  // explicitly.
  if (value == 4 && !ch.lkarExplicit && ch._get(kVORNAttrVornFlavor, status) == kVORNFlavorFull)
    ch._set(kVORNAttrMemoryChipFieldB, tDMAAttrVal(0x10046), status);
}

// ------------------------------------------------- request, snapshot, link

void tVORNFamilyChannel::_preSetDREQSource(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // Only three values are accepted: memory, other, or the channel's own request line after
  // translation. Errors from the translation go to s and never reach the caller.
  int32_t s = 0;
  if (value != kVORNDREQMemory && value != kVORNDREQOther &&
      value != _translateU32DREQToAttribute(vornOf(owner).requestLine, &s))
    palSetError(status, kPalErrInvalidArgument);
}

void tVORNFamilyChannel::_preSetSnapshotMethod(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status) {
  // A DAR snapshot is refused when the channel has no DAR counts, for example after a hardware
  // address was set.
  if (!vornFailed(status) && value == kVORNSnapshotDAR && vornOf(owner).darCounts == 0)
    palSetError(status, kPalErrInvalidArgument);
}

void tVORNFamilyChannel::_setSnapshotMethod(iDMAChannel &owner, const tDMAAttrVal &, int32_t *status) {
  // The flag stops the next buffer setting from choosing its own snapshot method.
  if (!vornFailed(status)) vornOf(owner).snapshotMethodFixed = 1;
}

void tVORNFamilyChannel::_setLKAR(iDMAChannel &owner, const unsigned int &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // LKAR goes to image32. lkarExplicit then suppresses the automatic MemoryChipFieldB write, and
  // it turns a missing list in link-event calls into a silent no-op.
  vornOf(owner).image32 = value;
  vornOf(owner).lkarExplicit = 1;
}

void tVORNFamilyChannel::_setTransferMode(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tVORNFamilyChannel &ch = vornOf(owner);
  // Selects the list registered for the new mode. Modes other than long and short, or a mode with
  // no list registered, leave the list untouched.
  void *list = value == kVORNTransferModeLong    ? static_cast<void *>(ch.longListInUse)
               : value == kVORNTransferModeShort ? static_cast<void *>(ch.shortListInUse)
                                                 : nullptr;
  if (list) ch._set(kVORNPtrAttrScatterGatherList, list, status);
}

void tVORNFamilyChannel::_setScatterGatherList(iDMAChannel &owner, void *const &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!value) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  tVORNFamilyChannel &ch = vornOf(owner);
  ch._stripAddressOffset();
  auto *list = static_cast<iSGL *>(value);
  // The list is registered under the current transfer mode. Any mode other than short registers it
  // as the long list.
  if (ch._get(kVORNAttrTransferMode, status) == kVORNTransferModeShort)
    ch.shortListInUse = list;
  else
    ch.longListInUse = list;
  ch.currentList = list;
}

void *tVORNFamilyChannel::_activateSecondaryISRLock(iDMAChannel &owner, void *const &, int32_t *status) {
  tVORNFamilyChannel &ch = vornOf(owner);
  // The lock is returned whether or not an error came in, but it is marked active only when there
  // was none. The incoming value is ignored.
  if (vornFailed(status)) return ch.secondaryLock;
  ch.secondaryLockActive = 1;
  return ch.secondaryLock;
}

void tVORNFamilyChannel::_cacheSelfConfigMacros(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tVORNFamilyChannel &ch = vornOf(owner);
  // A value of 0 restores the default address. A value of 1 uses the macro block, but only when
  // ELC is present. Any other value changes nothing.
  if (value == 0) {
    ch.selfConfigAddress = ch.elcMacroDefault;
  } else if (value == 1 && ch._elcPresent()) {
    uint64_t physical = 0;
    int32_t s = ch.elcMacroBlock
                    ? pimmk::getPhysicalAddress(reinterpret_cast<uint64_t>(ch.elcMacroBlock), kAddrKernel, &physical)
                    : kPalErrNullOrUnregistered;
    palMergeStatus(status, s);
    // Keeps the low 32 bits of the physical address and sets bit 1; for example 0x12345000 becomes
    // 0x12345002. When the lookup fails or there is no block, the old address stays.
    if (!palIsError(s)) ch.selfConfigAddress = uint32_t(physical) | 2;
  }
}

unsigned int tVORNFamilyChannel::_getBytesLeftInFIFO(iDMAChannel &owner, const unsigned int &value, int32_t *status) {
  // After an earlier error the incoming value is returned unchanged.
  if (vornFailed(status)) return value;
  // Only the low 8 bits of the 16-bit count are kept, so the result is never more than 255.
  return vornOf(owner)._read16(kVORNRegFIFOCount) & 0xFF;
}

// ----------------------------------------------------------- pause point

void tVORNFamilyChannel::_setPauseAtSample(iDMAChannel &owner, const unsigned long &value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tVORNFamilyChannel &ch = vornOf(owner);
  // With no list yet, only the request is noted. _makeScatterGatherList replays it by reading the
  // pause sample back once a buffer is set.
  if (!ch.currentList || ch.currentList->isEmpty()) {
    ch.earlyPauseRequested = 1;
    return;
  }
  const uint64_t sample = value;
  // Sample 0 clears the pause point.
  if (sample == 0) {
    ch.image48 = kVORNNoPausePosition;
  } else {
    // The pause lands at the byte of the last sample before it, wrapped into the buffer. With a
    // 1000-byte buffer, byte 1200 maps to 200. A zero buffer size skips the wrap and so avoids
    // dividing by zero.
    uint64_t position = ch._convertSamplesToBytes(sample - 1);
    const uint32_t bufferSize = ch._get(kDMAU32AttrBufferSize, status);
    if (bufferSize) position %= bufferSize;
    uint32_t inNode = 0;
    tSGLIterator node = ch.currentList->findNode(position, inNode, status);
    if (palIsError(*status)) return;
    const uint32_t base = uint32_t(node->getMemoryPhysicalAddress(nullptr));
    const uint32_t size = node->getSize(nullptr);
    const uint32_t g = ch._get(kDMAU32AttrMemoryBytesPerTransfer, status);
    const uint32_t h = ch._get(kDMAU32AttrBytesPerSample, status);
    // The first case keeps the address. The second clears bit 0: base 0x1001 with offset 2 gives
    // 0x1003, which becomes 0x1002. The third moves forward by h - g, so 4-byte samples over
    // 2-byte transfers add 2.
    uint32_t at = base + inNode;
    if (inNode == size - 1 && g == 4 && (at & 3) == 2) {
    } else if ((inNode == 1 || inNode == 2) && g == 4 && (base & 3) == 1) {
      at &= ~1u;
    } else if (h > g) {
      at += h - g;
    } else {
      // Rounds down to a multiple of g but never below the node's start. With base 0x1002, offset
      // 1 and g 4, 0x1003 rounds to 0x1000 and is then raised back to 0x1002.
      at &= 0u - g;
      if (at < base) at = base;
    }
    ch.image48 = at;
  }
  // A channel that is not running only keeps the position in image48, for later use.
  if (ch._get(kDMAAttrState, status) != kDMAStateRunning) return;
  // The register is written only while the pause sample is still ahead of the samples already
  // transferred. Otherwise the call reports kPalErrOffsetOutside, but image48 has already taken
  // the new value.
  if (sample > ch._get(kDMAU64AttrTotalSamplesTransferred, status))
    ch._write32(kVORNRegPausePosition, ch.image48);
  else
    palSetError(status, kPalErrOffsetOutside);
}

// ------------------------------------------------------------ link events

namespace {

// Makes a node boundary at byte position (of data) and, with ELC present,
// a self-configuration node right before it unless one carrying the
// channel's address is already next to it.
void vornBoundary(tVORNFamilyChannel &ch, iSGL &list, uint64_t position, int32_t *status) {
  uint32_t inNode = 0;
  tSGLIterator at = list.findNode(position, inNode, status);
  if (palIsError(*status)) return;
  const uint32_t size = at->getSize(nullptr);
  // An offset equal to the node's size means the boundary already exists after this node, so the
  // node that follows it (possibly the end) is where the self-configuration node would go.
  if (inNode == size) {
    ++at;  // the boundary ends this node
  } else if (inNode != 0) {
    list.splitNode(at, inNode, status);
    if (palIsError(*status)) return;
    --at;  // the split leaves it behind the second half, which starts here
  }
  // Without ELC, the boundary alone is enough.
  if (!ch._elcPresent()) return;
  auto carries = [&](const tSGLIterator &it) {
    return !it.atEnd() && it->isSelfConfigNode(nullptr) && it->getSelfConfigAddress(nullptr) == ch.selfConfigAddress;
  };
  tSGLIterator before = at;
  --before;
  // Both neighbours of the boundary are checked, so repeated events at the same position insert
  // only one self-configuration node.
  if (carries(at) || carries(before)) return;
  list.insertNodeBefore(at, uint64_t(ch.selfConfigAddress), status);
}

// The shared preconditions of link events: a list, and a buffer size.
bool vornEventsPossible(tVORNFamilyChannel &ch, uint32_t &bufferSize, int32_t *status) {
  if (palIsError(*status)) return false;
  if (!ch.currentList || ch.currentList->isEmpty()) {
    // With an explicit LKAR, a missing or empty list is not an error; there is simply nothing to
    // mark.
    if (!ch.lkarExplicit) palSetError(status, kPalErrNotPossible);
    return false;
  }
  bufferSize = ch._get(kDMAU32AttrBufferSize, status);
  // A zero buffer size is refused here, which also keeps the callers' modulo operations from
  // dividing by zero.
  if (!bufferSize) {
    palSetError(status, kPalErrValueRange);
    return false;
  }
  return !palIsError(*status);
}

}  // namespace

void tVORNFamilyChannel::_addLinkEvent(uint64_t sample, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  uint32_t bufferSize = 0;
  if (!vornEventsPossible(*this, bufferSize, status)) return;
  _stripAddressOffset();
  // A whole multiple of the buffer size maps to the buffer's end rather than to 0. With a
  // 4096-byte buffer, 4096 bytes stays at 4096 and 5000 becomes 904.
  uint64_t position = _convertSamplesToBytes(sample) % bufferSize;
  if (position == 0) position = bufferSize;
  vornBoundary(*this, *currentList, position, status);
  _sglDump();
}

void tVORNFamilyChannel::_addLinkEventEveryN(uint32_t period, uint32_t offset, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  uint32_t bufferSize = 0;
  if (!vornEventsPossible(*this, bufferSize, status)) return;
  const uint64_t step = _convertSamplesToBytes(period);
  // A zero step would never move past total, so the loop would not end.
  if (step == 0) {
    palSetError(status, kPalErrValueRange);
    return;
  }
  _stripAddressOffset();
  // Only data bytes are counted. The self-configuration nodes inserted by the loop therefore do
  // not move later positions, and splits leave this total unchanged.
  const uint64_t total = vornDataBytes(*currentList);
  // The first boundary lies step plus offset bytes in, and each later one is a step further. With
  // a step of 1000, an offset of 200 and 4096 data bytes, boundaries fall at 1200, 2200 and 3200.
  uint64_t position = (step + _convertSamplesToBytes(offset)) % bufferSize;
  if (position == 0) position = bufferSize;
  for (; position <= total && !palIsError(*status); position += step)
    vornBoundary(*this, *currentList, position, status);
  _sglDump();
}

void tVORNFamilyChannel::_buildLinkArray(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  int32_t s = 0;
  // A failed read of the enables goes to s and is ignored.
  const uint32_t enables = _get(kVORNAttrInterruptEnables, &s);
  const bool nodeEnds = enables & kVORNEnableNodeEnd;
  const bool elc = (enables & kVORNEnableELC) && _elcPresent();
  // With neither kind of event enabled, the previous array is left as it is.
  if (!nodeEnds && !elc) return;
  // Any earlier array is freed and replaced by an empty array with room for one entry. failed
  // records whether that allocation worked.
  palkFree(linkArray.data);
  linkArray.data = static_cast<uint32_t *>(palkAlloc(sizeof(uint32_t)));
  linkArray.capacity = linkArray.data ? 1 : 0;
  linkArray.count = 0;
  linkArray.failed = linkArray.data ? 0 : 1;
  if (!currentList) return;
  // Capacity doubles (1, 2, 4, 8, ...). If growing fails, the value is dropped and failed is set,
  // which the loop reports as kPalErrMemoryFull at the next node.
  auto append = [&](uint64_t value) {
    if (linkArray.count == linkArray.capacity) {
      uint32_t capacity = linkArray.capacity ? 2 * linkArray.capacity : 1;
      auto *grown = static_cast<uint32_t *>(palkAlloc(capacity * sizeof(uint32_t)));
      if (!grown) {
        linkArray.failed = 1;
        return;
      }
      for (uint32_t i = 0; i < linkArray.count; ++i) grown[i] = linkArray.data[i];
      palkFree(linkArray.data);
      linkArray.data = grown;
      linkArray.capacity = capacity;
    }
    linkArray.data[linkArray.count++] = uint32_t(value);
  };
  uint64_t samples = 0;
  // Each data node adds its samples to the running total and records the total at its end. A
  // matching self-configuration node records the total at its own position. Nodes of 100 samples,
  // then a self-configuration node, then 50 samples give 100, 100, 150 when both kinds are
  // enabled.
  for (tSGLIterator it = currentList->begin(); !it.atEnd(); ++it) {
    if (linkArray.failed) {
      palSetError(status, kPalErrMemoryFull);
      return;
    }
    if (!it->isSelfConfigNode(nullptr)) {
      samples += _convertBytesToSamples(it->getSize(nullptr));
      if (nodeEnds) append(samples);
    } else if (elc && it->getSelfConfigAddress(nullptr) == selfConfigAddress) {
      append(samples);
    }
  }
}

// ---------------------------------------------------- full chip's splits

void tVORNFamilyChannel::_splitNodesAbove(uint32_t limit, uint32_t multiples, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // A zero limit returns at once, which keeps the modulo below from dividing by zero.
  if (palIsError(*status) || !currentList || limit == 0) return;
  _stripAddressOffset();
  for (tSGLIterator it = currentList->begin(); !it.atEnd();) {
    const uint32_t size = it->getSize(nullptr);
    // Self-configuration nodes and nodes within the limit are kept. With multiples set, a node
    // that is already an exact multiple of the limit is also kept.
    if (it->isSelfConfigNode(nullptr) || size <= limit || (multiples && size % limit == 0)) {
      ++it;
      continue;
    }
    // With multiples set, a 2500-byte node at a 1000-byte limit splits into 2000 and 500. Without
    // it, the node splits into 1000 and 1500, and the 1500 is split again into 1000 and 500.
    currentList->splitNode(it, multiples ? size - size % limit : limit, status);
    if (palIsError(*status)) return;
    // The split leaves it behind the remainder: look at the remainder too.
    --it;
  }
}
