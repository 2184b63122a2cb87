// The PCI flavor: windows numbered from the configuration space's BARs,
// the default space, the PCI capability list (subsystem ids, PCI Express
// link speed and width). The VORN DMA controller's start-up is in
// busFlavorPCIVornK.cpp.
#include <qv/platform/kernel/kpi/kpi.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/deviceK.h"
#include "vornChipK.h"
#include "qv/pal/palSysInfo.h"

#include "busFlavorPCIPrivK.h"

namespace {

// Turns a PCI device's configuration space into bus windows, a default space and link attributes.
// Window 0 is always configuration space and windows 1 to 6 follow BARs 0 to 5, each matched by
// its base address to one of the device's I/O or memory ranges; the result is saved on the device
// so later populates reuse it. Activation runs the base activation and reads the capability list,
// which sets subsystem ids and PCI Express speed and width, then fills setting defaults and starts
// VORN. Deactivation frees the tables that VORN start-up leaves in the flavor.
constexpr uint32_t kBarCount = 6;
constexpr uint32_t kWindowCount = 1 + kBarCount;
// Bounds the capability walk so a chain whose next pointers loop still ends.
constexpr uint32_t kCapabilityWalkLimit = 97;
// The index of the device range whose base is base, or -1.
int64_t rangeWithBase(const tSSVector<tDevAddress> &ranges, uint64_t base) {
  for (uint32_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].offset == base) return i;
  return -1;
}

}  // namespace

// Flavors without VORN firmware: no ELC tables, request-line records or
// channel table.
const uint32_t *tBusFlavor::getELCTable(uint32_t, uint32_t *words) {
  if (words) *words = 0;
  return nullptr;
}
uint32_t tBusFlavor::getRequestLineWord(uint32_t, uint32_t) { return 0; }
uint32_t tBusFlavor::getChannelTableWord(uint32_t, uint32_t) { return 0; }

tBusFlavorPCI::tBusFlavorPCI(iBus *onBus, iDevice *onDevice) : tBusFlavor(onBus, onDevice) {}

// The tables live from activation to deactivation, which frees them; a
// flavor destroyed while they are still there frees them here.
tBusFlavorPCI::~tBusFlavorPCI() {
  for (uint32_t *table : elcTables) delete[] table;
  delete[] channelTable;
}

unsigned int tBusFlavorPCI::_getWindowCount(tBusWindowType type) {
  switch (type) {
    case kBusWindowAbsolute:
      return kWindowCount;
    case kBusWindowConfiguration:
      return 1;
    default:
      return tBusFlavor::_getWindowCount(type);
  }
}

int32_t tBusFlavorPCI::_populateWindowDescriptor(iDeviceAccessor *config, iDeviceAccessor *io,
                                                 iDeviceAccessor *memory) {
  if (!config) return kPalErrMissing;
  if (!device || !windowDescriptor) return kPalErrMissing;
  auto *kernelDevice = static_cast<tDevice *>(device);
  int32_t s = 0;
  // A descriptor saved on the device by an earlier populate is copied in unchanged, so BARs are
  // decoded only once per device; a failed copy returns its status and keeps the current
  // descriptor.
  if (tBusWindowDescriptor *saved = kernelDevice->_getWindowDescriptor()) {
    tBusWindowDescriptor *copy = saved->copy(&s);
    if (!copy) return s;
    tBusWindowDescriptor::destroy(windowDescriptor);
    windowDescriptor = copy;
    return 0;
  }
  tBusWindowDescriptor *d = windowDescriptor;
  if (device->get(kDevEnumAttrBusType, &s) == palFourCC("root")) {
    // Numbered as the base, never mapped.
    int32_t r = tBusFlavor::_populateWindowDescriptor(config, io, memory);
    if (palIsError(r)) return r;
    d = windowDescriptor;
    for (uint32_t i = 0; i < d->windowCount; ++i) d->flags()[i] |= kBusWindowFlagNoMap;
    if (tBusWindowDescriptor *copy = d->copy(nullptr)) kernelDevice->_setWindowDescriptor(copy, nullptr);
    return 0;
  }
  // The descriptor must hold the configuration window plus one window per BAR, or later indexing
  // would run past it.
  if (d->windowCount < kWindowCount) return kPalErrNotPossible;
  tSSVector<tDevAddress> ioRanges = device->get(kDevAddressAttrIO, &s);
  tSSVector<tDevAddress> memoryRanges = device->get(kDevAddressAttrMemory, &s);
  if (palIsError(s)) return s;

  d->flags()[0] = kBusWindowKindConfiguration | kBusWindowFlagNumbered | kBusWindowFlagNoMap;
  d->rangeIndex()[0] = 0;
  if (d->listCount(kBusWindowConfiguration)) d->list(kBusWindowConfiguration)[0] = 0;
  uint32_t ioUsed = 0, memoryUsed = 0;
  // Only accessor errors that appear during this call abort it; if the accessor was already in
  // error, reads go on.
  int32_t before = config->accessorStatus;
  for (uint32_t bar = 0; bar < kBarCount; ++bar) {
    uint32_t window = bar + 1;
    uint32_t value = config32(config, 0x10 + 4 * bar);
    if (palIsError(config->accessorStatus) && !palIsError(before)) return config->accessorStatus;
    // A zero BAR is unimplemented and its window keeps whatever flags the descriptor already had.
    if (value == 0) continue;
    // BARs 3 to 5, windows 4 to 6, are marked optional.
    uint32_t optional = window >= 4 ? uint32_t(kBusWindowFlagOptional) : 0u;
    // Bit 0 set means an I/O BAR whose low two bits are flags, e.g. 0xD001 gives base 0xD000; with
    // no matching I/O range or no free I/O list slot the whole populate fails.
    if (value & 1) {
      int64_t range = rangeWithBase(ioRanges, value & ~3u);
      if (range < 0 || ioUsed >= d->listCount(kBusWindowIO)) return kPalErrNotPossible;
      d->flags()[window] = kBusWindowKindIO | kBusWindowFlagNumbered | optional;
      d->rangeIndex()[window] = uint32_t(range);
      d->list(kBusWindowIO)[ioUsed++] = window;
      continue;
    }
    uint64_t base = value & ~0xFu;
    // Bits 2:1 equal to 2 mark a 64-bit memory BAR, e.g. 0xE0000004 takes base 0xE0000000 ORed
    // with the next register shifted left 32.
    bool wide = ((value >> 1) & 3) == 2;
    if (wide) {
      // The high half sits in the next BAR register; the last one has none.
      if (bar + 1 >= kBarCount) return kPalErrNotPossible;
      base |= uint64_t(config32(config, 0x10 + 4 * (bar + 1))) << 32;
      if (palIsError(config->accessorStatus) && !palIsError(before)) return config->accessorStatus;
    }
    int64_t range = rangeWithBase(memoryRanges, base);
    if (range < 0 || memoryUsed >= d->listCount(kBusWindowMemory)) return kPalErrNotPossible;
    d->flags()[window] = kBusWindowKindMemory | kBusWindowFlagNumbered | optional;
    d->rangeIndex()[window] = uint32_t(range);
    d->list(kBusWindowMemory)[memoryUsed++] = window;
    // The next BAR was the high half, so the loop skips it.
    if (wide) ++bar;  // its window stays empty
  }
  // Saving is best effort: if the copy fails, the device keeps no descriptor and the next populate
  // decodes again.
  if (tBusWindowDescriptor *copy = d->copy(nullptr)) kernelDevice->_setWindowDescriptor(copy, nullptr);
  return 0;
}

// Static so callers holding any flavor can use it; configuration space number 1 is the answer when
// nothing better is found.
void tBusFlavorPCI::defaultSpace(tBusFlavor *flavor, tBusWindowType &type, unsigned int &number) {
  tBusWindowDescriptor *d = flavor->_getWindowDescriptor();
  iDevice *device = flavor->_getDeviceObject();
  type = kBusWindowConfiguration;
  number = 1;
  if (!d) return;
  uint32_t preferred = device ? setting(device, kSettingPreferredWindow).value : 0;
  // The preferred-window setting is a 1-based window index, and the number returned is that
  // window's range index plus 1; e.g. preferred 2 reads window 1, and range index 3 gives number
  // 4.
  if (preferred && preferred <= d->windowCount) {
    switch (d->flags()[preferred - 1] & kBusWindowKindMask) {
      case kBusWindowKindConfiguration:
        type = kBusWindowConfiguration;
        number = d->rangeIndex()[preferred - 1] + 1;
        return;
      case kBusWindowKindIO:
        type = kBusWindowIO;
        number = d->rangeIndex()[preferred - 1] + 1;
        return;
      case kBusWindowKindMemory:
        type = kBusWindowMemory;
        number = d->rangeIndex()[preferred - 1] + 1;
        return;
      default:
        break;
    }
  }
  // Without a usable preference, memory beats I/O, and only a first list entry that names a real
  // window counts.
  for (tBusWindowType t : {kBusWindowMemory, kBusWindowIO})
    if (d->listCount(t) && d->list(t)[0] < d->windowCount) {
      type = t;
      number = 1;
      return;
    }
}

void tBusFlavorPCI::getDefaultSpace(tBusWindowType &type, unsigned int &number) { defaultSpace(this, type, number); }

int32_t tBusFlavorPCI::activateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) {
  int32_t r = tBusFlavor::activateBusInterface(config, io, memory);
  if (palIsError(r)) return r;
  int32_t s = 0;
  // Devices whose bus variant is 1394 skip the capability list; a failed read undoes the base
  // activation, while warnings merge into the result.
  if (device->get(kDevEnumAttrBusVariant, &s) != palFourCC("1394")) {
    int32_t c = _readCapabilityList(config);
    if (palIsError(c)) {
      deactivateBusInterface(config, io, memory);
      return c;
    }
    palMergeStatus(&r, c);
  }
  // Defaults are set only where a setting still has default origin, so values that came from
  // elsewhere survive; a link width other than the unknown code gates this.
  if (device->get(kDevEnumAttrLinkWidth, &s) != kPciUnknownCode) {
    struct {
      uint32_t number, value;
    } defaults[] = {{kSettingGeographicInHardware, 0},
                    {kSettingClassA, 0},
                    {kSettingRetry, 0xFFFFFFFF},
                    {kSettingClassB, 0},
                    {kSettingPreferredWindow, 0}};
    for (auto &d : defaults)
      if (setting(device, d.number).origin == kSettingDefault) setting(device, d.number).value = d.value;
    // For this product id, geographic-in-hardware defaults to 1 instead of 0.
    if (device->get(kDevU32AttrProduct, &s) == 0xC4C4 &&
        setting(device, kSettingGeographicInHardware).origin == kSettingDefault)
      setting(device, kSettingGeographicInHardware).value = 1;
  }
  // VORN start-up receives the status merged so far and decides the final result.
  return _startVORN(config, io, memory, r);
}

void tBusFlavorPCI::deactivateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) {
  tBusFlavor::deactivateBusInterface(config, io, memory);
  // Pointers and word counts are zeroed so the destructor and a later activation see no stale
  // tables.
  for (uint32_t *&table : elcTables) {
    delete[] table;
    table = nullptr;
  }
  for (uint32_t &words : elcTableWords) words = 0;
  delete[] channelTable;
  channelTable = nullptr;
}

int32_t tBusFlavorPCI::_readCapabilityList(iDeviceAccessor *config) {
  if (!config) return kPalErrMissing;
  int32_t before = config->accessorStatus, result = 0, s = 0;
  auto failed = [&] { return palIsError(config->accessorStatus) && !palIsError(before); };
  // Status bit 4 clear means the device has no capability list, which is not an error.
  if (!(config16(config, 0x06) & 0x10)) return failed() ? config->accessorStatus : 0;
  uint32_t at = config8(config, 0x34);
  bool express = false;
  for (uint32_t hops = 0; at && hops < kCapabilityWalkLimit && !failed(); ++hops) {
    uint16_t word = config16(config, at);
    uint8_t id = uint8_t(word & 0xFF);
    // Id 0x0D carries the subsystem vendor in its low 16 bits and product in its high 16 bits of
    // the dword at offset 4; id 0x10 is PCI Express.
    if (id == 0x0D) {
      uint32_t ids = config32(config, at + 4);
      device->set(kDevU32AttrSubsystemVendor, ids & 0xFFFF, &s);
      device->set(kDevU32AttrSubsystemProduct, ids >> 16, &s);
    } else if (id == 0x10) {
      palMergeStatus(&result, _readLinkAttributes(config, at));
      express = true;
    }
    // The high byte of each entry's first word is the next pointer, and 0 ends the walk.
    at = word >> 8;
  }
  // When the walk found no Express entry, one more location, computed from the byte at 0x0F, is
  // checked, and it is used only if it is at least 0x40 and holds id 0x10.
  if (!express && !failed()) {
    config->write16(reinterpret_cast<const uint16_t *>(uintptr_t(0)), 0x5A5A, kBusTransferWrite);
    uint32_t probe = uint32_t(config8(config, 0x0F) * 4) & 0xFF;
    if (probe >= 0x40 && (config16(config, probe) & 0xFF) == 0x10)
      palMergeStatus(&result, _readLinkAttributes(config, probe));
  }
  if (failed()) return config->accessorStatus;
  // Errors from setting device attributes merge in after the read result.
  palMergeStatus(&result, s);
  return result;
}

int32_t tBusFlavorPCI::_readLinkAttributes(iDeviceAccessor *config, uint32_t entry) {
  int32_t result = 0, s = 0;
  // The low four bits code the speed, e.g. 3 gives 8000; an unknown code gives 2500 plus a
  // warning.
  auto speed = [&](uint32_t word) -> uint32_t {
    static const uint32_t table[] = {0, 2500, 5000, 8000, 16000};
    uint32_t code = word & 0xF;
    if (code >= 1 && code <= 4) return table[code];
    result = kPalWarnLinkCode;
    return 2500;
  };
  // Bits 9:4 give the lane count; any width other than 1, 2, 4, 8, 12, 16 or 32 becomes 1 with a
  // warning.
  auto width = [&](uint32_t word) -> uint32_t {
    uint32_t w = (word >> 4) & 0x3F;
    if (w == 1 || w == 2 || w == 4 || w == 8 || w == 12 || w == 16 || w == 32) return w;
    result = kPalWarnLinkCode;
    return 1;
  };
  // Link capabilities at offset 12 give the maximums and link status at offset 18 gives the
  // current values, both decoded with the same field layout.
  uint32_t capabilities = config32(config, entry + 12);
  uint32_t status = config16(config, entry + 18);
  device->set(kDevEnumAttrMaxTransferSpeed, speed(capabilities), &s);
  device->set(kDevEnumAttrMaxLinkWidth, width(capabilities), &s);
  device->set(kDevEnumAttrTransferSpeed, speed(status), &s);
  device->set(kDevEnumAttrLinkWidth, width(status), &s);
  palMergeStatus(&result, s);
  return result;
}
