// The VORN-family DMA channel: construction and destruction, defaults, the
// register images and their programming, the state objects, the FIFO drain,
// observers and the sample notifications.
#include <string.h>

#include <new>

#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "vornK.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palThread.h"
#include "qv/pal/palTimer.h"

namespace {

// Compared with both the bus-type and the bridge-type attributes of each ancestor device, so only
// an ancestor reporting this code for both is taken as the bridge.
constexpr uint32_t kVornPciCode = 0x20706369;    // ' pci'
constexpr uint32_t kVornBridgeVendor = 0x12D8;

// The time span of milliseconds in a timebase's unit: one resolution step
// more than the converted value (two when the unit is coarser than ms and
// the value falls on a step).
template <class TB>
uint64_t vornSpan(const TB &timebase, uint64_t milliseconds, int32_t *status) {
  // Every call writes into the same status, so a failure in any of the three lookups reaches the
  // caller.
  tTimerTimeUnit unit = timebase.getResolutionTimeUnit(status);
  uint64_t step = timebase.getResolutionValue(status);
  uint64_t converted = tTimerUtility::convert(milliseconds, kTimerMillisecond, unit, status);
  // Example: 1 ms at a 1000-per-ms unit with step 1 gives 1000 + 1 = 1001. When the unit is larger
  // than milliseconds and the converted value is a whole number of steps, a second step is added.
  uint64_t span = converted + step;
  if (unit > kTimerMillisecond && step && converted % step == 0) span += step;
  // If adding the steps wrapped past 2^64, the plain converted value is returned in its place.
  return span < converted ? converted : span;
}

// Field codes of the side images.
uint32_t vornLimitCode(uint32_t v) { return v >= 0x10026 && v <= 0x1002C ? v - 0x10025 : 0; }
// 0x1001B-0x1001D give 1-3. The registered 0x1001A and the reset value 0x1001E both give 0.
uint32_t vornModeCode(uint32_t v) { return v >= 0x1001B && v <= 0x1001D ? v - 0x1001A : 0; }
uint32_t vornRequestCode(uint32_t v) {
  if (v == 0x1000D) return 2;
  if (v == 0x10019) return 1;
  if (v >= 0x10014 && v <= 0x10017) return 4 + (v - 0x10014);
  if (v >= 0x10049 && v <= 0x1004C) return 4 + (v - 0x10049);
  return 0;
}
// 0x1002E-0x10034 give 1-7 and 0x10035-0x1003B give 9-15, so code 8 never comes out. Example:
// 0x10035 gives 9.
uint32_t vornSequenceCode(uint32_t v) {
  if (v >= 0x1002E && v <= 0x10034) return v - 0x1002D;
  if (v >= 0x10035 && v <= 0x1003B) return v - 0x1002C;
  return 0;
}
// Bytes per transfer to the width field: 1, 2 and 4 give 1, 2 and 3. Any other size gives 0.
uint32_t vornWidthCode(uint32_t v) { return v == 1 ? 1 : v == 2 ? 2 : v == 4 ? 3 : 0; }

// Runs the FIFO drain of a flush with the device's interrupts held off.
class tVornAtomicFlush : public iBusAtomicOperation {
 public:
  explicit tVornAtomicFlush(tVORNFamilyChannel *channel) : channel_(channel) {}
  // _flushFIFO starts from its own zeroed status, and its result is returned to
  // runAtomicOperation.
  int32_t operateAtomically() override {
    int32_t s = 0;
    channel_->_flushFIFO(&s);
    return s;
  }

 private:
  tVORNFamilyChannel *channel_;
};

}  // namespace

// ------------------------------------------------------------ construction

tVORNFamilyChannel::tVORNFamilyChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine,
                                       uint32_t constructionFlags, uint32_t darInterruptConfigured, int32_t *status)
    : tDMAChannel(bus, status), darInterruptConfigured(int32_t(darInterruptConfigured)), requestLine(requestLine) {
  int32_t local = 0;
  // With a null status the constructor still runs to completion and reports into a local.
  if (!status) status = &local;
  int32_t listStatus = 0;
  shortList = new tSGLVORNShort(&listStatus);
  // A list that fails its own setup counts as out of memory, just like a failed allocation.
  if (!shortList || palIsError(listStatus)) palSetError(status, kPalErrMemoryFull);
  listStatus = 0;
  longList = new tSGLVORNLong(&listStatus);
  if (!longList || palIsError(listStatus)) palSetError(status, kPalErrMemoryFull);
  currentList = shortListInUse = shortList;
  longListInUse = longList;
  // The link array starts with room for one word. failed records whether that first allocation
  // failed.
  linkArray.data = static_cast<uint32_t *>(palkAlloc(sizeof(uint32_t)));
  linkArray.capacity = linkArray.data ? 1 : 0;
  linkArray.failed = linkArray.data ? 0 : 1;
  // On a list or link-array failure the function returns before the states, windows and attributes
  // are set up. The destructor copes with that because the state pointers still hold null and
  // deleting null does nothing.
  if (palIsError(*status)) return;

  // The device's VORN settings.
  int32_t s = 0;
  uint32_t handle = bus ? bus->get(kBusU32AttrDeviceHandle, &s) : 0;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  int32_t found = 0;
  tDevice *device = tree && handle ? static_cast<tDevice *>(tree->retrieveDeviceObject(handle, &found)) : nullptr;
  // Device settings 6 and 8 feed the abort timer and the snapshot method. Without a device, the
  // abort timer is on and the forced-DAR setting is off.
  stopAbortTimer = device ? int32_t(device->settings[6].value) : 1;
  snapshotForceDAR = device ? int32_t(device->settings[8].value) : 0;
  snapshotMethodFixed = snapshotForceDAR != 0;

  {
    int32_t ts = 0;
    tTimerTimebasePrecise precise;
    abortWaitUnit = precise.getResolutionTimeUnit(&ts);
    // abortWait is the span of 1 ms in the precise timebase's unit. Inactive start spins until
    // this much has passed since the last abort.
    abortWait = vornSpan(precise, 1, &ts);
  }

  // An upstream bridge of the vendor whose FIFO trip point needs the fix.
  if (device) {
    int32_t fs = 0;
    // Only the first ancestor that is both a PCI bus and a PCI bridge is examined, whatever its
    // vendor. Setting 7 is raised to 1 only while it still holds its default origin, so a value
    // set explicitly is kept.
    tSSVector<iDevice *> ancestors = tree->findDeviceObjects(iDeviceTree::tFindMode(0), nullptr, device, &fs);
    for (uint32_t i = 0; i < ancestors.size(); ++i) {
      iDevice *d = ancestors[i];
      int32_t as = 0;
      if (d->get(kDevEnumAttrBusType, &as) != kVornPciCode || d->get(kDevEnumAttrBridgeType, &as) != kVornPciCode)
        continue;
      if (d->get(kDevU32AttrVendor, &as) == kVornBridgeVendor && device->settings[7].origin == kSettingDefault)
        device->settings[7].value = 1;
      break;
    }
    // fifoNotFullFix keeps its prior value when there is no device. It changes the FIFO-not-full
    // trip code in _buildDMACBits.
    fifoNotFullFix = int32_t(device->settings[7].value);
  }

  // nothrow new, so a failed allocation leaves null and is reported below rather than thrown.
  inactiveState = new (std::nothrow) tVORNInactiveState;
  pauseState = new (std::nothrow) tVORNPauseState;
  runningState = new (std::nothrow) tVORNRunningState;
  inactive_ = current_ = inactiveState;
  paused_ = pauseState;
  running_ = runningState;
  if (!inactiveState || !pauseState || !runningState) palSetError(status, kPalErrMemoryFull);

  iSync::tParam lockParam;
  lockParam.version = 1;
  lockParam.species = iSync::kSpeciesIsrLock;
  int32_t ls = 0;
  secondaryLock = syncOpen(lockParam, &ls);
  // A lock-open failure is merged into status. Success adds nothing.
  palMergeStatus(status, palIsError(ls) ? ls : 0);

  // The same record key the chip classes read. Zero-initialised, so a failed lookup opens a window
  // at window 0, offset 0.
  tBusVornLocation where = {};
  unsigned int size = sizeof where;
  int32_t vs = 0;
  if (bus) bus->_get(kVORNRecordKey, size, &where, &vs);
  int32_t cs = 0;
  // chipSpace spans the chip as a whole. Channel registers use channelSpace, which only the
  // derived constructors create.
  chipSpace = bus ? bus->createAddressSpace(kBusWindowAbsolute, where.window, (unsigned long)where.offset, &cs) : 0;
  if (!chipSpace) palSetError(status, kPalErrMemoryFull);
  cs = 0;
  deviceSpace = bus ? bus->createAddressSpace(tBusWindowType(0), 0u, 0u, &cs) : 0;
  if (!deviceSpace) palSetError(status, kPalErrMemoryFull);

  // Channels 0-3 serve request lines 0-3, the others lines 4 and above.
  int32_t rs = 0;
  uint32_t lines = bus ? bus->get(kBusU32AttrDMARequestCount, &rs) : 0;
  if (requestLine >= lines || (channelNumber < 4) != (requestLine < 4)) {
    palSetError(status, kPalErrNotFound);
    return;
  }

  const tDMAAttrVal dreq = _translateU32DREQToAttribute(requestLine, status);
  // Every registration shares the constructor's status, so the first failure is checked once after
  // the whole list.
  auto reg = [&](tDMAAttr key, uint32_t value, unsigned access = kDMAAccessFull, tDMAAttrSetHook preSet = nullptr,
                 tDMAAttrSetHook postSet = nullptr) {
    _registerAttribute(key, tDMAAttrVal(value), status, access, nullptr, nullptr, preSet, postSet);
  };
  auto reg32 = [&](tDMAU32Attr key, unsigned int value, unsigned access = kDMAAccessFull,
                   tDMAU32SetHook preSet = nullptr, tDMAU32SetHook postSet = nullptr, tDMAU32GetHook preGet = nullptr) {
    _registerAttribute(key, value, status, access, preGet, nullptr, preSet, postSet);
  };
  const tPIMMtemplateBlockReference<char> none;
  reg(kVORNAttrStopAbortTimer, stopAbortTimer != 0);
  reg32(kDMAU32AttrBytesPerSample, 2, kDMAAccessFull, _preSetBytesPerSample);
  reg(kDMAAttrReadOnly3, 1, kDMAAccessReadOnly);
  reg(kDMAAttrReadOnly4, 1, kDMAAccessReadOnly);
  reg(kDMAAttrReadOnly5, 1, kDMAAccessReadOnly);
  reg32(kVORNAttrInterruptEnables, 4);
  _registerAttribute(kDMAU64AttrTotalSamplesTransferred, 0ul, status, kDMAAccessFull, _getTotalSamplesTransferred,
                     nullptr, nullptr, nullptr);
  _registerAttribute(kDMAU64AttrPauseAtSample, 0ul, status, kDMAAccessFull, nullptr, nullptr, nullptr,
                     _setPauseAtSample);
  // Registered with a pre-set hook and a post-set hook, so a change is checked before it is stored
  // and then acted on.
  reg(kVORNAttrSnapshotMethod, kVORNSnapshotDAR, kDMAAccessFull, _preSetSnapshotMethod, _setSnapshotMethod);
  reg32(kDMAU32AttrChannelNumber, channelNumber, kDMAAccessReadOnly);
  reg(kDMAAttrReadOnly1, 8, kDMAAccessReadOnly);
  _registerAttribute(kDMABlockRefAttrBufferSource, none, status, kDMAAccessFull, nullptr, nullptr, nullptr,
                     _setBufferSource);
  reg32(kDMAU32AttrHardwareSource, 0, kDMAAccessFull, nullptr, _setHardwareSource);
  _registerAttribute(kDMABlockRefAttrBufferDestination, none, status, kDMAAccessFull, nullptr, nullptr, nullptr,
                     _setBufferDestination);
  reg32(kDMAU32AttrHardwareDestination, 0, kDMAAccessFull, nullptr, _setHardwareDestination);
  _registerAttribute(kVORNBlockRefAttrAppendedBuffer, none, status, kDMAAccessFull, nullptr, nullptr, nullptr,
                     _setAppendedBuffer);
  reg32(kDMAU32AttrBytesPerTransfer, 2, kDMAAccessFull, _preSetBytesPerTransfer, _setBytesPerTransfer);
  reg32(kDMAU32AttrDeviceBytesPerTransfer, 2, kDMAAccessFull, _preSetTransferWidth,
        _setBytesPerTransferBetweenDeviceAndController);
  reg32(kDMAU32AttrMemoryBytesPerTransfer, 2, kDMAAccessFull, _preSetTransferWidth,
        _setBytesPerTransferBetweenMemoryAndController);
  reg(kVORNAttrDREQSource, dreq, kDMAAccessFull, _preSetDREQSource);
  reg(kVORNAttrControlBit15, 0x1000C);
  reg(kVORNAttrFIFONotFullTripPoint, 0x1000E);
  reg(kVORNAttrFIFOTripPoint, 0x1000E);
  reg32(kVORNAttrBytesLeftInFIFO, 0, kDMAAccessReadOnly, nullptr, nullptr, _getBytesLeftInFIFO);
  reg32(kVORNAttrLKAR, 0, kDMAAccessFull, nullptr, _setLKAR);
  reg32(kDMAU32AttrPhysicalAddressOffset, 0);
  reg(kVORNAttrTransferMode, kVORNTransferModeShort, kDMAAccessFull, nullptr, _setTransferMode);
  reg(kVORNAttrMemoryLimitCode, 0x1002C);
  reg(kVORNAttrMemoryModeCode, 0x1001A);
  reg(kVORNAttrMemoryRequestSource, 0x10018);
  reg(kVORNAttrMemoryBit15, 0);
  reg(kVORNAttrMemorySequenceCode, 0x1002E);
  reg(kVORNAttrMemoryChipFieldA, 0x1003C);
  reg(kVORNAttrMemoryChipFieldB, 0x10040);
  reg(kVORNAttrDeviceLimitCode, 0x1002C);
  reg(kVORNAttrDeviceModeCode, 0x1001A);
  reg(kVORNAttrDeviceBit15, 0);
  reg(kVORNAttrDeviceSequenceCode, 0x1002E);
  reg(kVORNAttrDeviceChipFieldA, 0x1003D);
  reg(kVORNAttrDeviceChipFieldB, 0x10041);
  reg(kVORNAttrLinkBit31, 0);
  reg(kVORNAttrLinkLimitCode, 0x1002C);
  reg(kVORNAttrLinkModeCode, 0x1001A);
  reg(kVORNAttrLinkRequestSource, 0x10018);
  reg32(kVORNAttrLinkBytesPerTransfer, 4);
  reg(kVORNAttrLinkBit15, 0);
  reg(kVORNAttrLinkSequenceCode, 0x1002E);
  reg(kVORNAttrLinkChipFieldA, 0x1003C);
  reg(kVORNAttrLinkChipFieldB, 0x10040);
  reg(kVORNAttrSplitNodes, kVORNBitSet);
  reg(kVORNAttrControlPairA, 0x10006);
  reg(kVORNAttrControlPairB, 0x1000B);
  reg(kVORNAttrReserved21, 0);
  // The list pointer is copied into a local so the attribute stores the current short list.
  void *const list = currentList;
  _registerAttribute(kVORNPtrAttrScatterGatherList, list, status, kDMAAccessFull, nullptr, nullptr, nullptr,
                     _setScatterGatherList);
  void *const lock = secondaryLock;
  _registerAttribute(kVORNPtrAttrSecondaryISRLock, lock, status, kDMAAccessReadInternalWrite, nullptr,
                     _activateSecondaryISRLock, nullptr, nullptr);
  // Registered as 0 with internal-write access. The chip constructors register their own flavour
  // value afterwards.
  reg(kVORNAttrVornFlavor, 0, kDMAAccessReadInternalWrite);
  reg(kVORNAttrBurst, kVORNBitClear);
  if (constructionFlags & kDevConfigELCCaching) configFlags |= kDevConfigELCCaching;
  // Bit 28 of configFlags becomes the self-config-macros attribute. ELC caching has to be merged
  // into configFlags first, so this step comes after that one.
  reg(kVORNAttrSelfConfigMacros, (configFlags >> 28) & 1, kDMAAccessFull, nullptr, _cacheSelfConfigMacros);
  reg32(kDMAU32AttrBufferSize, 0, kDMAAccessFull, _preSetBufferSize);

  // ELC and DAR data are fetched only when every registration above succeeded.
  if (palIsError(*status)) return;
  if (constructionFlags & kDevConfigELC) _getAndStoreELCdata(requestLine, status);
  if (darInterruptConfigured && !palIsError(*status)) {
    // Six zeroed words for DAR data. If the fetch fails, the block is freed and darData set back
    // to null, because _setDefaults and the interrupt paths test darData.
    darData = static_cast<uint32_t *>(palkAlloc(6 * sizeof(uint32_t)));
    if (!darData) {
      palSetError(status, kPalErrMemoryFull);
    } else {
      memset(darData, 0, 6 * sizeof(uint32_t));
      _getAndStoreDARData(status);
      if (palIsError(*status)) {
        palkFree(darData);
        darData = nullptr;
      }
    }
  }
}

tVORNFamilyChannel::~tVORNFamilyChannel() {
  // The ISR comes out first, before the address spaces and the lock are released.
  _removeISR();
  if (bus_) {
    if (chipSpace) bus_->destroyAddressSpace(chipSpace);
    if (deviceSpace) bus_->destroyAddressSpace(deviceSpace);
    if (channelSpace) bus_->destroyAddressSpace(channelSpace);
  }
  if (secondaryLock) {
    int32_t s = 0;
    syncClose(secondaryLock, &s);
    secondaryLock = nullptr;
  }
  // The states are deleted through their concrete types. Every state pointer is then nulled so
  // nothing refers to freed objects.
  delete static_cast<const tVORNInactiveState *>(inactiveState);
  delete static_cast<const tVORNPauseState *>(pauseState);
  delete static_cast<const tVORNRunningState *>(runningState);
  inactiveState = pauseState = runningState = nullptr;
  current_ = inactive_ = paused_ = running_ = nullptr;
  palkFree(darData);
  palkFree(linkArray.data);
  delete longList;
  delete shortList;
}

// ------------------------------------------------------------ bus access

uint32_t tVORNFamilyChannel::_read32(uint32_t offset) { return bus_->read32(channelSpace, offset, kVORNRead); }
// All channel accesses go through channelSpace, so they need a derived constructor to have created
// it.
uint16_t tVORNFamilyChannel::_read16(uint32_t offset) { return bus_->read16(channelSpace, offset, kVORNRead); }
void tVORNFamilyChannel::_write32(uint32_t offset, uint32_t value) {
  bus_->write32(channelSpace, offset, value, kVORNWrite);
}
void tVORNFamilyChannel::_write16(uint32_t offset, uint32_t value) {
  // Only the low 16 bits are written. writeHalves relies on this when it passes value >> 16.
  bus_->write16(channelSpace, offset, value & 0xFFFF, kVORNWrite);
}

tDMAAttrVal tVORNFamilyChannel::_translateU32DREQToAttribute(uint32_t line, int32_t *status) {
  if (line < 4) return tDMAAttrVal(0x10014 + line);
  if (line <= 7) return tDMAAttrVal(0x10049 + (line - 4));
  palSetError(status, kPalErrNotFound);
  return tDMAAttrVal(0x10014);
}

uint32_t tVORNFamilyChannel::_getVornFlavor() {
  uint32_t id = bus_->read32(chipSpace, uint32_t(kVORNRegChipId), kVORNRead);
  // Full flavour when the id matches 0x48320000 once bits 0-3 and 8-15 are ignored. Reduced
  // flavour when it matches 0x40103110 once bits 0-3 and 16-19 are ignored. Anything else returns
  // 0.
  if ((id & ~0xFF0Fu) == 0x48320000) return kVORNFlavorFull;
  if ((id & ~0xF000Fu) == 0x40103110) return kVORNFlavorMini;
  return 0;
}

uint64_t tVORNFamilyChannel::_convertBytesToSamples(uint64_t bytes) {
  int32_t s = 0;
  uint32_t perSample = _get(kDMAU32AttrBytesPerSample, &s);
  // A bytes-per-sample of 0 gives 0 samples instead of dividing by zero. Example: 10 bytes at 2
  // per sample is 5.
  return perSample ? bytes / perSample : 0;
}

uint64_t tVORNFamilyChannel::_convertSamplesToBytes(uint64_t samples) {
  int32_t s = 0;
  return samples * _get(kDMAU32AttrBytesPerSample, &s);
}

// ---------------------------------------------------------- defaults

void tVORNFamilyChannel::_setDefaults(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // The ISR is removed and the offset stripped before the lists are reassigned, so no descriptor
  // keeps an offset once offsetList_ is forgotten.
  _removeISR();
  secondaryLockActive = 0;
  _stripAddressOffset();
  currentList = shortListInUse = shortList;
  longListInUse = longList;
  int32_t ignored = 0;
  if (shortList) shortList->clear(&ignored);
  if (_elcPresent()) _clearELCInterrupt();
  // The DAR interrupt is cleared only when darInterruptConfigured is exactly 1 and the DAR data
  // block exists.
  if (darInterruptConfigured == 1 && darData) _clearDARInterrupt();

  int32_t first = 0;
  // Keeps only the first failing set, so every default is still attempted.
  auto keep = [&](int32_t s) {
    if (palIsError(s) && !palIsError(first)) first = s;
  };
  auto set = [&](tDMAAttr key, uint32_t value) {
    int32_t s = 0;
    _set(key, tDMAAttrVal(value), &s);
    keep(s);
  };
  auto set32 = [&](tDMAU32Attr key, unsigned int value) {
    int32_t s = 0;
    _set(key, value, &s);
    keep(s);
  };
  // Done, with the sample notifications from the DAR, the ELC or the ends of data nodes.
  uint32_t samples = darInterruptConfigured == 1 ? kVORNEnableDAR : _elcPresent() ? kVORNEnableELC : kVORNEnableNodeEnd;
  // Completion is always enabled. Sample notifications come from one source: the DAR when
  // configured as 1, otherwise the ELC when present, otherwise node ends.
  uint32_t enables = kVORNEnableDone | samples;
  int32_t ds = 0;
  tDMAAttrVal dreq = _translateU32DREQToAttribute(requestLine, &ds);
  // The flag stays 1 for the whole block of sets and goes back to 0 only after the last one.
  settingDefaults_ = 1;
  set(kVORNAttrStopAbortTimer, stopAbortTimer != 0);
  set32(kDMAU32AttrBytesPerSample, 2);
  set32(kVORNAttrInterruptEnables, enables);
  {
    int32_t s = 0;
    _set(kDMAU64AttrPauseAtSample, 0ul, &s);
    keep(s);
  }
  set32(kDMAU32AttrBytesPerTransfer, 2);
  set(kVORNAttrDREQSource, dreq);
  set(kVORNAttrControlBit15, 0x1000C);
  set(kVORNAttrFIFONotFullTripPoint, 0x1000E);
  set(kVORNAttrFIFOTripPoint, 0x1000E);
  set(kVORNAttrTransferMode, kVORNTransferModeShort);
  set(kVORNAttrMemoryLimitCode, 0x1002C);
  set(kVORNAttrMemoryModeCode, 0x1001E);
  set(kVORNAttrMemoryRequestSource, 0x10018);
  set(kVORNAttrMemorySequenceCode, 0x1002E);
  set(kVORNAttrDeviceLimitCode, 0x1002C);
  set(kVORNAttrDeviceModeCode, 0x1001E);
  set(kVORNAttrDeviceSequenceCode, 0x1002E);
  set(kVORNAttrDeviceChipFieldA, 0x1003D);
  set(kVORNAttrDeviceChipFieldB, 0x10041);
  set(kVORNAttrLinkBit31, 0);
  set(kVORNAttrLinkLimitCode, 0x1002C);
  set(kVORNAttrLinkModeCode, 0x1001E);
  set(kVORNAttrLinkRequestSource, 0x10018);
  // The Bit15 and chip-field attributes other than the device fields are not set here. Each chip's
  // _setDefaults sets them after calling this one.
  set32(kVORNAttrLinkBytesPerTransfer, 4);
  set(kVORNAttrLinkSequenceCode, 0x1002E);
  set(kVORNAttrSplitNodes, kVORNBitSet);
  set(kVORNAttrControlPairA, 0x10006);
  set(kVORNAttrControlPairB, 0x1000B);
  set(kVORNAttrReserved21, 0);
  set(kVORNAttrBurst, kVORNBitClear);
  set(kVORNAttrSelfConfigMacros, (configFlags >> 28) & 1);
  set32(kDMAU32AttrBufferSize, 0);
  set(kDMAAttrDirection, 0);
  settingDefaults_ = 0;

  // Register images and runtime counters are reset after the attributes, because no attribute set
  // touches them.
  image48 = kVORNNoPausePosition;
  image24 = 0;
  snapshotMethodFixed = snapshotForceDAR != 0;
  darCounts = 1;
  lkarExplicit = 0;
  earlyPauseRequested = 0;
  lastPauseCheck = lastNotified = 0;
  running = 0;
  elcServicePending = 0;
  primaryPending = 0;
  // The first error from the sets is reported only when status holds none already.
  if (!palIsError(*status) && palIsError(first)) *status = first;
}

// ---------------------------------------------------------- programming

void tVORNFamilyChannel::_program(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  int32_t s = 0;
  // The images are rebuilt only after an attribute change. Otherwise the previously built images
  // are sent again as they are.
  if (_hasAnyAttributesChanged()) {
    // With no list entries and no LKAR set explicitly, the chip would have no first link, so
    // programming is refused.
    if ((!currentList || currentList->isEmpty()) && !lkarExplicit) {
      palSetError(status, kPalErrNotPossible);
      return;
    }
    // Buffer mode 1 runs the list as a ring. The offset is stripped first so the ring is closed
    // with raw descriptor addresses.
    if (currentList && !currentList->isEmpty() && _get(kDMAAttrBufferMode, &s) == 1) {
      _stripAddressOffset();
      uint32_t enables = _get(kVORNAttrInterruptEnables, &s);
      uint32_t method = _get(kVORNAttrSnapshotMethod, &s);
      // A self-config node is appended only for ELC notifications that the DAR does not already
      // serve. If the last node is already the self-config node at selfConfigAddress, nothing is
      // inserted, which stops repeated programs from stacking nodes.
      bool darService = darInterruptConfigured && (enables & kVORNEnableDAR) && method == kVORNSnapshotDAR;
      if (_elcPresent() && (enables & kVORNEnableELC) && !darService) {
        tSGLIterator last = currentList->end();
        --last;
        if (!(last->isSelfConfigNode(nullptr) && last->getSelfConfigAddress(nullptr) == selfConfigAddress)) {
          tSGLIterator end = currentList->end();
          currentList->insertNodeBefore(end, uint64_t(selfConfigAddress), status);
          if (palIsError(*status)) return;
        }
      }
      // Close the ring: the last link leads back to the first.
      tSGLIterator last = currentList->end();
      --last;
      // The last node's next pointer is set to the first node's physical address, so the chip
      // loops through the list.
      last->setNextNodePhysicalAddress(currentList->begin()->getNodePhysicalAddress(nullptr), nullptr);
      // The link array is rebuilt only for MAR snapshots, after the ring is final.
      if (method == kVORNSnapshotMAR) _buildLinkArray(status);
    }
    _sglDump();
    _buildDMACBits();
    _installISR();
    _clearAllChangedAttributes();
  }
  // When darCounts is 1, the DAR image is cleared on every program, including programs without a
  // rebuild.
  if (darCounts == 1) image24 = 0;
  _sendDMACBits();
  lastDAR = 0;
  s = 0;
  _set(kDMAU64AttrTotalSamplesTransferred, 0ul, &s);
  // A fresh program restarts the sample counting. The total attribute and every rollover and
  // notification counter go back to 0.
  lastTotal = darRolloverSamples = marRolloverCount = lastPauseCheck = lastNotified = 0;
}

void tVORNFamilyChannel::_buildDMACBits() {
  int32_t s = 0;
  auto e = [&](tDMAAttr key) { return uint32_t(_get(key, &s)); };
  auto u = [&](tDMAU32Attr key) { return _get(key, &s); };
  // Rebuilds image0, image4, image12, image20, image28 and, without an explicit LKAR, image32 from
  // the attributes. Each _get failure lands in the shared s and is not reported.
  const uint32_t direction = e(kDMAAttrDirection);

  image0 = kVORNImage0Program;
  image4 = e(kVORNAttrBurst) == kVORNBitClear ? uint32_t(kVORNControlBurst) : 0;
  uint32_t mode = e(kVORNAttrTransferMode);
  if (mode == kVORNTransferModeLong) image4 |= kVORNControlLinksLong;
  if (mode == kVORNTransferModeShort) image4 |= kVORNControlLinksShort;
  if (direction == kDMADirectionMemoryToDevice) image4 &= ~uint32_t(kVORNControlDeviceToMemory);
  if (direction == kDMADirectionDeviceToMemory) image4 |= kVORNControlDeviceToMemory;
  // Only kVORNBitSet and kVORNBitClear change bit 15. Any other value leaves it as the earlier
  // steps set it.
  uint32_t bit15 = e(kVORNAttrControlBit15);
  if (bit15 == kVORNBitSet) image4 |= 0x8000;
  if (bit15 == kVORNBitClear) image4 &= ~0x8000u;

  // Bits 6-7: 0x10003 and 0x10004 give 1, 0x10005 gives 2, 0x10006 (the default) gives 3, which is
  // 0xC0.
  switch (e(kVORNAttrControlPairA)) {
    case 0x10003:
    case 0x10004:
      image4 |= 1 << 6;
      break;
    case 0x10005:
      image4 |= 2 << 6;
      break;
    case 0x10006:
      image4 |= 3 << 6;
      break;
  }
  // Bits 4-5 work the same way. The default 0x1000B gives 3<<4 = 0x30.
  switch (e(kVORNAttrControlPairB)) {
    case 0x10008:
    case 0x10009:
      image4 |= 1 << 4;
      break;
    case 0x1000A:
      image4 |= 2 << 4;
      break;
    case 0x1000B:
      image4 |= 3 << 4;
      break;
  }
  uint32_t notFull = e(kVORNAttrFIFONotFullTripPoint);
  // 0x1000E or 0x1000F gives code 1, or 2 when the fix is on and the direction is not
  // device-to-memory. 0x10010-0x10013 give 2-5. Example: default 0x1000E, fix on, memory-to-device
  // gives 2<<11 = 0x1000.
  if (notFull == 0x1000E || notFull == 0x1000F)
    image4 |= (direction != kDMADirectionDeviceToMemory && fifoNotFullFix ? 2u : 1u) << 11;
  else if (notFull >= 0x10010 && notFull <= 0x10013)
    image4 |= (notFull - 0x1000E) << 11;
  uint32_t trip = e(kVORNAttrFIFOTripPoint);
  // 0x1000F-0x10013 give 1-5 at bits 8-10. The default 0x1000E adds nothing.
  if (trip >= 0x1000F && trip <= 0x10013) image4 |= (trip - 0x1000E) << 8;

  uint32_t enables = u(kVORNAttrInterruptEnables);
  // The interrupt bit is set when any enable other than kVORNEnableDevice is on.
  image4 |= (enables & ~uint32_t(kVORNEnableDevice)) ? kVORNControlInterrupt : kVORNControlInterruptOff;
  // Each of enable bits 0-6 picks one bit of a pair starting at 16+2*(6-bit): the lower bit when
  // clear, the upper when set. Example: enables 4 sets bit 28 for bit 0, bit 26 for bit 1 and bit
  // 25 for bit 2.
  for (uint32_t bit = 0; bit < 7; ++bit) image4 |= 1u << (16 + 2 * (6 - bit) + ((enables >> bit) & 1));

  int32_t ps = 0;
  // A nonzero pause sample opens the pause gate. _sendDMACBits writes image48 to the
  // pause-position register only when this gate is set.
  image12 = _get(kDMAU64AttrPauseAtSample, &ps) ? uint32_t(kVORNPauseGate) : 0;
  image12 |= vornLimitCode(e(kVORNAttrMemoryLimitCode)) << 21;
  image12 |= vornModeCode(e(kVORNAttrMemoryModeCode)) << 19;
  image12 |= vornRequestCode(e(kVORNAttrMemoryRequestSource)) << 16;
  if (e(kVORNAttrMemoryBit15) == 1) image12 |= 0x8000;
  image12 |= vornSequenceCode(e(kVORNAttrMemorySequenceCode)) << 10;
  image12 |= vornWidthCode(u(kDMAU32AttrMemoryBytesPerTransfer)) << 8;

  image20 = vornLimitCode(e(kVORNAttrDeviceLimitCode)) << 21;
  image20 |= vornModeCode(e(kVORNAttrDeviceModeCode)) << 19;
  image20 |= vornRequestCode(e(kVORNAttrDREQSource)) << 16;
  if (e(kVORNAttrDeviceBit15) == 1) image20 |= 0x8000;
  image20 |= vornSequenceCode(e(kVORNAttrDeviceSequenceCode)) << 10;
  image20 |= vornWidthCode(u(kDMAU32AttrDeviceBytesPerTransfer)) << 8;

  image28 = e(kVORNAttrLinkBit31) == 1 ? 1u << 31 : 0;
  image28 |= vornLimitCode(e(kVORNAttrLinkLimitCode)) << 21;
  image28 |= vornModeCode(e(kVORNAttrLinkModeCode)) << 19;
  // The link side has no request table: only 0x10019 gives request code 1. Its sequence field
  // likewise takes only 0x1002E as 1 and 0x10035 as 2.
  image28 |= (e(kVORNAttrLinkRequestSource) == 0x10019 ? 1u : 0u) << 16;
  if (e(kVORNAttrLinkBit15) == 1) image28 |= 0x8000;
  uint32_t linkSequence = e(kVORNAttrLinkSequenceCode);
  image28 |= (linkSequence == 0x1002E ? 1u : linkSequence == 0x10035 ? 2u : 0u) << 10;
  image28 |= vornWidthCode(u(kVORNAttrLinkBytesPerTransfer)) << 8;

  // Without an explicit LKAR, the first link is the first node's physical address plus the
  // configured offset.
  if (!lkarExplicit && currentList && !currentList->isEmpty())
    image32 = uint32_t(currentList->begin()->getNodePhysicalAddress(nullptr) + u(kDMAU32AttrPhysicalAddressOffset));
}

void tVORNFamilyChannel::_enableInterrupts(int32_t *) {
  // The full control image, interrupt bit included, is written only when the image asks for
  // interrupts and no primary routine is pending.
  if ((image4 & kVORNControlInterrupt) && !primaryPending) _write32(kVORNRegControl, image4);
}

// The family sends nothing by itself. Each chip class supplies its own write order.
void tVORNFamilyChannel::_sendDMACBits() {}
void tVORNFamilyChannel::_registerDump() {}
void tVORNFamilyChannel::_sglDump() {}
void tVORNFamilyChannel::_notifySampleTransferredObservers(unsigned long) {}
void tVORNFamilyChannel::_VORNFamilyReserved3() {}
void tVORNFamilyChannel::_VORNFamilyReserved4() {}
void tVORNFamilyChannel::_VORNFamilyReserved5() {}
void tVORNFamilyChannel::_VORNFamilyReserved6() {}
void tVORNFamilyChannel::_VORNFamilyReserved7() {}
void tVORNFamilyChannel::_VORNFamilyReserved8() {}
void tVORNFamilyChannel::_VORNFamilyReserved9() {}

// The descriptors carry the offset once: a start adds what they lack, a
// list change first takes it out again.
void tVORNFamilyChannel::_applyAddressOffset(uint32_t offset) {
  // If the offset belongs to another list, it is taken out of that list first, so only one list
  // ever carries it.
  if (offsetList_ != currentList) _stripAddressOffset();
  if (!currentList || offset == appliedAddressOffset_) return;
  // Unsigned wraparound gives a decrease as well. Example: applied 0x1800, new 0x1000 adds
  // 0xFFFFF800, and the 32-bit sums drop by 0x800.
  uint32_t delta = offset - appliedAddressOffset_;
  for (tSGLIterator it = currentList->begin(); !it.atEnd(); ++it) {
    // Self-config nodes keep their memory address, but their next-link is shifted like every other
    // node's.
    if (!it->isSelfConfigNode(nullptr))
      it->setMemoryPhysicalAddress(uint32_t(it->getMemoryPhysicalAddress(nullptr) + delta), nullptr);
    it->setNextNodePhysicalAddress(uint32_t(it->getNextNodePhysicalAddress(nullptr) + delta), nullptr);
  }
  appliedAddressOffset_ = offset;
  offsetList_ = currentList;
}

void tVORNFamilyChannel::_stripAddressOffset() {
  iSGL *list = offsetList_;
  uint32_t applied = appliedAddressOffset_;
  offsetList_ = nullptr;
  appliedAddressOffset_ = 0;
  // Forgetting the list and offset before the early return leaves the state at zero even when
  // nothing needed undoing.
  if (!list || !applied) return;
  for (tSGLIterator it = list->begin(); !it.atEnd(); ++it) {
    if (!it->isSelfConfigNode(nullptr))
      it->setMemoryPhysicalAddress(uint32_t(it->getMemoryPhysicalAddress(nullptr) - applied), nullptr);
    it->setNextNodePhysicalAddress(uint32_t(it->getNextNodePhysicalAddress(nullptr) - applied), nullptr);
  }
}

// ------------------------------------------------------------- control

void tVORNFamilyChannel::control(tDMAControl code, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (code != kDMAControlFlush) {
    tDMAChannel::control(code, status);
    return;
  }
  // Flushing an inactive channel does nothing. Other codes go to the base class unchanged.
  if (current_ == inactive_) return;
  tVornAtomicFlush flush(this);
  bus_->runAtomicOperation(flush, status);
}

void tVORNFamilyChannel::_abort(int32_t *status) {
  // The abort command goes to the command word first. The time is recorded afterwards so the next
  // start can wait out abortWait.
  _write16(kVORNRegCommandWord, kVORNCommandAbort);
  _recordAbortTime(status);
}

void tVORNFamilyChannel::_recordAbortTime(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  int32_t s = 0;
  // Only the first abort since the last start is timed. Later aborts while a timer is pending keep
  // the earlier time.
  if (_get(kVORNAttrStopAbortTimer, &s) && !abortTimerPending) {
    tTimerTimebasePrecise precise;
    abortTime = precise.now(&s);
    abortTimerPending = 1;
  }
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNInactiveState::start(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  int32_t local = 0;
  if (!status) status = &local;
  // Programming has to succeed before the offset is applied and before the base state change. On
  // failure the channel stays inactive.
  ch->control(kDMAControlProgram, status);
  if (palIsError(*status)) return this;
  int32_t s = 0;
  // The offset goes into the descriptors after programming, because _program strips it while
  // closing a ring.
  ch->_applyAddressOffset(ch->_get(kDMAU32AttrPhysicalAddressOffset, &s));
  const tState *next = tInactiveState::start(c, status);
  if (palIsError(*status)) return next;
  ch->_registerDump();
  ch->running = 1;
  // After an abort, the start spins until abortWait has passed since abortTime. If spinning is not
  // allowed here, it fails with wrong-state and returns the base's next state without sending the
  // start command.
  if (ch->abortTimerPending) {
    tTimerTimeWasterSpin spinner;
    int32_t ts = 0;
    if (!spinner.canSleepNow(&ts)) {
      palSetError(status, kPalErrWrongState);
      return next;
    }
    tTimerTimebasePrecise precise;
    while (!palIsError(ts) && precise.now(&ts) - ch->abortTime < ch->abortWait) {
    }
    ch->abortTime = 0;
    ch->abortTimerPending = 0;
  }
  ch->_write16(kVORNRegCommandWord, kVORNCommandStart);
  // A MAR still at 0 after the start is polled until it moves, the timebase fails, or the span of
  // 100 ms passes. The result is not checked.
  if (ch->_read32(kVORNRegMAR) == 0) {
    tTimerTimebasePrecise precise;
    int32_t ts = 0;
    uint64_t begin = precise.now(&ts), span = vornSpan(precise, 100, &ts);
    while (ch->_read32(kVORNRegMAR) == 0 && !palIsError(ts) && precise.now(&ts) - begin <= span) {
    }
  }
  return next;
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNPauseState::start(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  int32_t local = 0;
  if (!status) status = &local;
  const tState *next = tPauseState::start(c, status);
  if (palIsError(*status)) return next;
  // The pause position is written before the control image is changed. The arm field is then set
  // in image4.
  ch->_write32(kVORNRegPausePosition, ch->image48);
  ch->image4 = (ch->image4 & ~kVORNPauseArmMask) | kVORNPauseArmed;
  // The control write leaves out the interrupt and disarm bits. image4 itself keeps
  // kVORNPauseArmed for later writes.
  ch->_write32(kVORNRegControl, ch->image4 & ~uint32_t(kVORNControlInterrupt | kVORNPauseDisarmed));
  return next;
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNPauseState::stop(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  const tState *next = tPauseState::stop(c, status);
  ch->_abort(status);
  return next;
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNPauseState::reset(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  const tState *next = tPauseState::reset(c, status);
  ch->_abort(status);
  return next;
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNRunningState::pause(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  // A pause request is refused with not-possible unless the status register reports
  // kVORNStatusPause. The state is then left as it is.
  if (!(ch->_read32(kVORNRegStatus) & kVORNStatusPause)) {
    palSetError(status, kPalErrNotPossible);
    return this;
  }
  return tRunningState::pause(c, status);
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNRunningState::stop(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  const tState *next = tRunningState::stop(c, status);
  int32_t s = 0;
  // For device-to-memory transfers, data still in the FIFO is drained into the buffer before the
  // abort.
  if (ch->_get(kDMAAttrDirection, &s) == kDMADirectionDeviceToMemory) ch->_flushFIFO(status);
  ch->_abort(status);
  return next;
}

const tDMAChannel::tState *tVORNFamilyChannel::tVORNRunningState::reset(tDMAChannel *c, int32_t *status) const {
  auto *ch = static_cast<tVORNFamilyChannel *>(c);
  const tState *next = tRunningState::reset(c, status);
  ch->_abort(status);
  return next;
}

// ------------------------------------------------------------ FIFO drain

void tVORNFamilyChannel::_flushFIFO(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // Returns at once when status already holds an error or when bit 9 of the status register is
  // set.
  if (palIsError(*status) || (_read16(kVORNRegStatus) & 0x200)) return;
  // The lower halves are rewritten without the full-chip and trip-point bits before the flush
  // command is issued.
  _write16(kVORNRegMemoryConfigLow, image12 & 0xFFFF & ~kVORNConfigFullChip);
  _write16(kVORNRegControlLow, image4 & 0xFFFF & ~kVORNControlTripPoint);
  _write16(kVORNRegCommandWord, kVORNCommandFlush);
  int32_t s = 0;
  if (_get(kVORNAttrStopAbortTimer, &s) && !abortTimerPending) _recordAbortTime(nullptr);

  uint32_t left = 0;
  // Up to 101 reads wait for the FIFO count (its low 8 bits) to reach 0. left keeps the last count
  // seen.
  for (int i = 0; i < 101; ++i)
    if ((left = _read16(kVORNRegFIFOCount) & 0xFF) == 0) break;
  // Memory-to-device flushes end here, once the FIFO has been polled.
  if (_get(kDMAAttrDirection, &s) != kDMADirectionDeviceToMemory) return;
  const uint32_t width = _get(kDMAU32AttrMemoryBytesPerTransfer, &s);
  // Transfers not 4 bytes wide get up to 501 more reads while bytes remain.
  if (width != 4 && left)
    for (int i = 0; i < 501; ++i)
      if ((left = _read16(kVORNRegFIFOCount) & 0xFF) == 0) break;
  // The request-source field of the memory configuration is replaced by 0x20000, and the rest of
  // image12 is kept.
  _write32(kVORNRegMemoryConfig, (image12 & ~kVORNConfigRequestSource) | 0x20000u);

  // Where the transfer stands; a ring's position wraps with the buffer.
  uint64_t position = _convertSamplesToBytes(_performMARsnapshot());
  uint32_t bufferSize = _get(kDMAU32AttrBufferSize, &s);
  // Example: a 4096-byte ring at byte 5000 maps to 904. Outside ring mode, or with a zero buffer
  // size, the position is used as is.
  if (_get(kDMAAttrBufferMode, &s) == 1 && bufferSize) position %= bufferSize;
  if (!currentList) return;
  uint32_t inNode = 0;
  int32_t fs = 0;
  tSGLIterator node = currentList->findNode(position, inNode, &fs);
  // Only 1 to 64 leftover bytes are copied by hand. A lookup failure, an empty FIFO or a larger
  // count leaves the memory untouched.
  if (palIsError(fs) || left == 0 || left > 64) return;
  // What is left goes into this node only: never past its end.
  uint32_t size = node->getSize(nullptr);
  // Example: node size 512, position 500 in the node, 16 bytes left gives count 12. A position at
  // or past the node's end gives 0.
  uint32_t count = inNode < size ? size - inNode : 0;
  if (count > left) count = left;
  char *to = static_cast<char *>(node->getMemoryLogicalAddress(nullptr));
  if (!to || !count) return;
  to += inNode;
  // The read width follows the memory width when count divides evenly. Example: count 12 at width
  // 4 is three 32-bit reads. An odd count falls back to byte reads, and a width of 0 reads
  // nothing.
  if (width == 4 && count % 4 == 0) {
    for (uint32_t i = 0; i < count; i += 4) {
      uint32_t v = _read32(kVORNRegFIFOData);
      memcpy(to + i, &v, 4);
    }
  } else if (width >= 2 && count % 2 == 0) {
    for (uint32_t i = 0; i < count; i += 2) {
      uint16_t v = _read16(kVORNRegFIFOData);
      memcpy(to + i, &v, 2);
    }
  } else if (width) {
    for (uint32_t i = 0; i < count; ++i) to[i] = char(bus_->read8(channelSpace, uint32_t(kVORNRegFIFOData), kVORNRead));
  }
}

// ------------------------------------------------------------ observers

void tVORNFamilyChannel::_waitForInterruptsIdle(uint32_t milliseconds) {
  // busy counts a run still marked; serving counts only interrupt routines in progress.
  auto busy = [this] { return running || primaryPending || elcServicePending; };
  auto serving = [this] { return primaryPending || elcServicePending; };
  int32_t ys = 0;
  // A timeout of 0 means no deadline: the thread yields until all three flags clear.
  if (milliseconds == 0) {
    while (busy()) tThreadUtility::yield(nullptr, &ys);
    return;
  }
  tTimerTimebaseEfficient efficient;
  int32_t ts = 0;
  uint64_t span = vornSpan(efficient, milliseconds, &ts);
  uint64_t begin = efficient.now(&ts);
  while (busy()) {
    if (palIsError(ts) || efficient.now(&ts) - begin > span) {
      // Past the deadline a set running alone is given up on; routines
      // still in service are waited for.
      if (!serving()) return;
    }
    tThreadUtility::yield(nullptr, &ys);
  }
}

void tVORNFamilyChannel::addObserver(const tDMAObserverSpecification &registration, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  int32_t s = 0;
  // Observers change only while inactive. The wait below lets any interrupt routine still running
  // finish first.
  if (_get(kDMAAttrState, &s) != kDMAStateInactive) {
    palSetError(status, kPalErrDMANotInactive);
    return;
  }
  _waitForInterruptsIdle(10000);
  // The flags are checked again after the wait, because it may return while a run is still marked.
  if (running || primaryPending || elcServicePending) {
    palSetError(status, kPalErrDMANotInactive);
    return;
  }
  uint32_t enables = _get(kVORNAttrInterruptEnables, &s);
  int32_t added = 0;
  tDMAChannel::addObserver(registration, &added);
  palMergeStatus(status, added);
  if (palIsError(added)) return;
  // The kind picks the enable: completion, pause, or the sample source (ELC if present, else node
  // ends), with link events registered for a period or a fixed sample. Any other kind stays added
  // to the base list without changing the enables.
  switch (registration.kind) {
    case kDMAObserverTransferComplete:
      enables |= kVORNEnableDone;
      break;
    case kDMAObserverPause:
      enables |= kVORNEnablePause;
      break;
    case kDMAObserverSampleTransferred:
      if (registration.period)
        _addLinkEventEveryN(registration.period, registration.phase, status);
      else if (registration.sampleNumber)
        _addLinkEvent(registration.sampleNumber, status);
      enables |= _elcPresent() ? kVORNEnableELC : kVORNEnableNodeEnd;
      break;
    default:
      return;
  }
  if (!palIsError(*status)) set(kVORNAttrInterruptEnables, enables, status);
  // If the link events or the enable update failed, the base registration is undone so the
  // observer list matches the enables.
  if (palIsError(*status)) {
    int32_t ignored = 0;
    tDMAChannel::removeObserver(registration, &ignored);
  }
}

void tVORNFamilyChannel::removeObserver(const tDMAObserverSpecification &registration, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  int32_t s = 0;
  if (_get(kDMAAttrState, &s) != kDMAStateInactive) {
    palSetError(status, kPalErrDMANotInactive);
    return;
  }
  _waitForInterruptsIdle(10000);
  if (running || primaryPending || elcServicePending) {
    palSetError(status, kPalErrDMANotInactive);
    return;
  }
  tDMAChannel::removeObserver(registration, status);
  // The pause enable is cleared only when the last pause observer has gone. Completion and sample
  // enables stay as they are.
  if (registration.kind == kDMAObserverPause && observers(kDMAObserverPause).count == 0) {
    uint32_t enables = _get(kVORNAttrInterruptEnables, &s) & ~kVORNEnablePause;
    int32_t es = 0;
    set(kVORNAttrInterruptEnables, enables, &es);
    palMergeStatus(status, palIsError(es) ? es : 0);
  }
}

void tVORNFamilyChannel::_notifySampleTransferredObservers(uint64_t from, uint64_t to) {
  tDMAObserverList &list = observers(kDMAObserverSampleTransferred);
  const uint32_t count = list.count;
  for (uint32_t i = 0; i < count; ++i) {
    const tDMAObserverSpecification &registration = list.elements[i];
    auto *observer = static_cast<iDMASampleTransferredObserver *>(registration.observer);
    if (!observer) continue;
    // A fixed sample fires once when it lies in (from, to]. With from 10 and to 30, sample 30
    // fires but 10 does not.
    if (registration.sampleNumber && from < registration.sampleNumber && registration.sampleNumber <= to)
      observer->observeDMASampleTransferred(*this, registration.sampleNumber);
    const uint64_t period = registration.period;
    if (!period) continue;
    const uint64_t first = from + 1, rest = first % period;
    // This is the first sample after from that leaves phase as its remainder mod period. Example:
    // from 10, to 30, period 8, phase 3 gives 11, 19, 27; phase 1 gives 17, 25.
    uint64_t sample = first - rest + registration.phase + (registration.phase < rest ? period : 0);
    for (; sample <= to; sample += period) {
      observer->observeDMASampleTransferred(*this, sample);
      // Stops if the next sample would wrap past 2^64.
      if (sample + period < sample) break;
    }
  }
}
