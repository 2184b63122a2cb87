// The full and the reduced VORN chip channels: their own attributes, the
// chip fields they add to the family's register images, and how the images
// reach the chip (the full chip in 16-bit halves, upper half first; the
// reduced chip in single 32-bit writes).
#include "vornChipK.h"

#include <string.h>

#include <initializer_list>

namespace {

// Example: channel 1's registers start at 0x500 + 0x100 = 0x600 past the window offset taken from
// the record.
constexpr uint32_t kVornChannelBlock = 0x500;    // channel 0's registers in the block
constexpr uint32_t kVornChannelStride = 0x100;

// Chip registers (chipSpace).
enum : uint32_t {
  // Offsets into chipSpace, the window the family constructor opens on the record's whole window,
  // not into a channel's window.
  kVornChip028 = 0x028,
  kVornChip304 = 0x304,
  kVornChip30C = 0x30C,
  kVornChipSplitCode = 0x442,
  kVornChipFullMode = 0x446,
  kVornChip4F0 = 0x4F0,
  kVornChip4F4 = 0x4F4,
};

// The channel's register window: window type 1 on the record's window, at
// the block's channel registers.
uint32_t vornCreateChannelSpace(iBus *bus, uint32_t channel, int32_t *status) {
  // The record is fetched by kVORNRecordKey. Bytes 4-7 hold the window and bytes 8-15 the 64-bit
  // offset, copied out with memcpy because the byte buffer gives those types no alignment.
  uint8_t record[24] = {};
  unsigned int size = sizeof record;
  bus->_get(kVORNRecordKey, size, record, status);
  // On a failed lookup no window is created and 0 comes back. Callers see the failure only through
  // status.
  if (palIsError(*status)) return 0;
  uint32_t window = 0;
  uint64_t offset = 0;
  memcpy(&window, record + 4, sizeof window);
  memcpy(&offset, record + 8, sizeof offset);
  // The offset is cut to 32 bits before the channel block is added. Example: record offset 0x2000,
  // channel 1 gives 0x2000 + 0x500 + 0x100 = 0x2600.
  return bus->createAddressSpace(kBusWindowAbsolute, window,
                                 uint32_t(offset) + kVornChannelBlock + kVornChannelStride * channel, status);
}

// Chip field A (bits 6-7) and B (bits 0-5) of the full chip.
uint32_t vornFullFieldA(uint32_t value) {
  // The value picks a code for bits 6-7: 0x1003D gives 1 (0x40), 0x1003E gives 2 (0x80), 0x1003F
  // gives 3 (0xC0). Any other value, the family's 0x1003C included, adds nothing.
  switch (value) {
    case 0x1003D:
      return 0x40;
    case 0x1003E:
      return 0x80;
    case 0x1003F:
      return 0xC0;
    default:
      return 0;
  }
}

// Each listed value gives a fixed pattern in bits 0-5. The full chip's default 0x10044 gives 0x09,
// while the family's 0x10040 and any unlisted value give 0.
uint32_t vornFullFieldB(uint32_t value) {
  switch (value) {
    case 0x10041:
      return 0x01;
    case 0x10042:
      return 0x29;
    case 0x10043:
      return 0x39;
    case 0x10044:
      return 0x09;
    case 0x10045:
      return 0x3B;
    case 0x10046:
      return 0x0B;
    case 0x10047:
      return 0x08;
    default:
      return 0;
  }
}

// Resets attributes to their values with the internal write; the first
// error goes to status unless it already holds one.
template <class Key, class Value>
void vornReset(tVORNFamilyChannel &channel, Key key, Value value, int32_t *status) {
  // Each reset has its own status, so one refused value does not stop the resets that follow.
  int32_t local = 0;
  channel._set(key, value, &local);
  if (palIsError(local)) palSetError(status, local);
}

}  // namespace

// ---- the full chip

tVORNChannel::tVORNChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
                           uint32_t darInterruptConfigured, int32_t *status)
    : tVORNFamilyChannel(bus, channelNumber, requestLine, constructionFlags, darInterruptConfigured, status) {
  // If the family constructor already failed, nothing more is registered and no window is opened.
  if (palIsError(*status)) return;
  // _buildDMACBits reads this mode to decide whether the full-chip bit goes into the memory and
  // device images.
  _registerAttribute(kVORNAttrFullChipMode, kVORNFullChipModeOff, status, kDMAAccessFull, nullptr, nullptr, nullptr,
                     nullptr);
  const struct {
    tDMAAttr key;
    uint32_t value;
    uint32_t access;
  } enumerated[] = {
      {kVORNAttrMemoryBit15, 1, kDMAAccessFull},
      {kVORNAttrMemoryChipFieldA, 0x1003E, kDMAAccessFull},
      {kVORNAttrMemoryChipFieldB, 0x10044, kDMAAccessFull},
      {kVORNAttrVornFlavor, kVORNFlavorFull, kDMAAccessReadOnly},
      {kVORNAttrDeviceBit15, 1, kDMAAccessFull},
      {kVORNAttrLinkBit15, 1, kDMAAccessFull},
      {kVORNAttrLinkChipFieldA, 0x1003E, kDMAAccessFull},
      {kVORNAttrLinkChipFieldB, 0x10044, kDMAAccessFull},
  };
  // Every registration writes into the same status, so the single check after both loops catches
  // the first failure.
  for (const auto &e : enumerated)
    _registerAttribute(e.key, tDMAAttrVal(e.value), status, e.access, nullptr, nullptr, nullptr, nullptr);
  for (tDMAU32Attr key : {kVORNAttrDeviceLowBits, kVORNAttrMemoryLowBits})
    _registerAttribute(key, 0u, status, kDMAAccessFull, nullptr, nullptr, nullptr, nullptr);
  if (palIsError(*status)) return;

  // Only channels 0 and 1 exist on this chip. Higher numbers fail with not-found before any
  // channel window is opened.
  if (channelNumber > 1) {
    palSetError(status, kPalErrNotFound);
    return;
  }
  // The channel window is opened only after every attribute is registered. The reset below reaches
  // the channel registers through it.
  channelSpace = vornCreateChannelSpace(bus_, channelNumber, status);
  if (palIsError(*status)) return;
  control(kDMAControlReset, status);
}

tVORNChannel::~tVORNChannel() {}

void tVORNChannel::_setDefaults(int32_t *status) {
  // The family defaults run first, then the full chip's values replace the Bit15 and chip-field
  // settings the family left at 0 and 0x1003C/0x10040.
  tVORNFamilyChannel::_setDefaults(status);
  int32_t own = 0;
  vornReset(*this, kVORNAttrFullChipMode, kVORNFullChipModeOff, &own);
  vornReset(*this, kVORNAttrMemoryBit15, tDMAAttrVal(1), &own);
  vornReset(*this, kVORNAttrMemoryChipFieldA, tDMAAttrVal(0x1003E), &own);
  vornReset(*this, kVORNAttrMemoryChipFieldB, tDMAAttrVal(0x10044), &own);
  vornReset(*this, kVORNAttrDeviceBit15, tDMAAttrVal(1), &own);
  vornReset(*this, kVORNAttrLinkBit15, tDMAAttrVal(1), &own);
  vornReset(*this, kVORNAttrLinkChipFieldA, tDMAAttrVal(0x1003E), &own);
  vornReset(*this, kVORNAttrLinkChipFieldB, tDMAAttrVal(0x10044), &own);
  vornReset(*this, kVORNAttrDeviceLowBits, 0u, &own);
  vornReset(*this, kVORNAttrMemoryLowBits, 0u, &own);
  // The first error from these resets is passed on only when status is not null.
  if (status && palIsError(own)) palSetError(status, own);
}

// The family call assigns image12, image20 and image28 afresh, so the full chip's bits have to be
// ORed in after it.
void tVORNChannel::_buildDMACBits() {
  tVORNFamilyChannel::_buildDMACBits();
  int32_t local = 0;
  uint32_t mode = _get(kVORNAttrFullChipMode, &local);
  // Mode off clears the full-chip bit in both images. Mode on sets it and, by read-modify-write of
  // register 0x446, sets bit 7 and clears bit 6 there. Any other mode leaves the images as the
  // family built them.
  if (mode == kVORNFullChipModeOff) {
    image12 &= ~uint32_t(kVORNConfigFullChip);
    image20 &= ~uint32_t(kVORNConfigFullChip);
  } else if (mode == kVORNFullChipModeOn) {
    image12 |= kVORNConfigFullChip;
    image20 |= kVORNConfigFullChip;
    uint32_t r = bus_->read16(chipSpace, uint32_t(kVornChipFullMode), kVORNRead);
    bus_->write16(chipSpace, uint32_t(kVornChipFullMode), (r | 0x80u) & 0xFFBFu, kVORNWrite);
  }
  const struct {
    uint32_t *image;
    tDMAAttr fieldA, fieldB;
  } sides[] = {
      {&image12, kVORNAttrMemoryChipFieldA, kVORNAttrMemoryChipFieldB},
      {&image20, kVORNAttrDeviceChipFieldA, kVORNAttrDeviceChipFieldB},
      {&image28, kVORNAttrLinkChipFieldA, kVORNAttrLinkChipFieldB},
  };
  // With the defaults, the memory and link images gain 0x80|0x09 = 0x89 and the device image
  // (0x1003D, 0x10041) gains 0x40|0x01 = 0x41.
  for (const auto &side : sides) {
    *side.image |= vornFullFieldA(_get(side.fieldA, &local));
    *side.image |= vornFullFieldB(_get(side.fieldB, &local));
  }
  // Low bits reach only the memory and device images. The mask keeps the attribute from touching
  // other fields.
  image12 |= _get(kVORNAttrMemoryLowBits, &local) & kVORNConfigLowBits;
  image20 |= _get(kVORNAttrDeviceLowBits, &local) & kVORNConfigLowBits;
}

// Example: 0x12345678 writes 0x1234 at offset, then 0x5678 at offset + 2.
void tVORNChannel::writeHalves(uint32_t offset, uint32_t value) {
  _write16(offset, value >> 16);
  _write16(offset + 2, value & 0xFFFF);
}

// The command goes first. The pause position is written only when image12 has the pause gate.
// Control is written with its interrupt bit held off, and _enableInterrupts writes the full image
// later. The LKAR is written last.
void tVORNChannel::_sendDMACBits() {
  writeHalves(kVORNRegCommand, image0);
  if (image12 & kVORNPauseGate) writeHalves(kVORNRegPausePosition, image48);
  writeHalves(kVORNRegControl, image4 & ~uint32_t(kVORNControlInterrupt));
  writeHalves(kVORNRegMemoryConfig, image12);
  writeHalves(kVORNRegDeviceConfig, image20);
  writeHalves(kVORNRegDAR, image24);
  writeHalves(kVORNRegLinkConfig, image28);
  writeHalves(kVORNRegLKAR, image32);
}

// The upper half is read on either side of the lower one; when it changed
// (a carry between the reads) the lower half is not trusted.
uint32_t tVORNChannel::_readDAR() {
  // Example: upper 0x0003, lower 0x1234, again 0x0003 gives 0x00031234. Upper 0x0001, lower
  // 0xFFFF, again 0x0002 gives 0x00020000, with the lower half taken as 0.
  uint32_t upper = _read16(kVORNRegDAR);
  uint32_t lower = _read16(kVORNRegDAR + 2);
  uint32_t again = _read16(kVORNRegDAR);
  return upper == again ? (upper << 16) | lower : again << 16;
}

// Splitting runs only after the family list has been built without error.
void tVORNChannel::_makeScatterGatherList(const tPIMMtemplateBlockReference<char> &block, int32_t *status) {
  tVORNFamilyChannel::_makeScatterGatherList(block, status);
  if (status && palIsError(*status)) return;
  _splitLargeNodes(status);
}

// The chip moves at most a limit's worth through one link: 32 KiB by
// default, or a multiple of the chip's split code. Nodes are cut at the
// limit; a remainder still above it is cut again.
void tVORNChannel::_splitLargeNodes(int32_t *status) {
  int32_t local = 0;
  // Splitting runs only when kVORNAttrSplitNodes is clear. The family registers and resets it as
  // set, so by default nothing is split.
  if (_get(kVORNAttrSplitNodes, &local) != kVORNBitClear) return;
  tDMAAttrVal direction = _get(kDMAAttrDirection, &local);
  // Only the side the data is read from counts: the memory fields for memory-to-device, the device
  // fields for device-to-memory, each with field A at 0x1003E.
  bool memorySide = _get(kVORNAttrMemoryChipFieldA, &local) == 0x1003E && direction == kDMADirectionMemoryToDevice;
  bool deviceSide = _get(kVORNAttrDeviceChipFieldA, &local) == 0x1003E && direction == kDMADirectionDeviceToMemory;
  if (!memorySide && !deviceSide) return;
  // The code is bits 6-7 of the chip register. Code 0 selects the 0x8000 limit. A nonzero code is
  // used both as the limit and as the split code passed on.
  uint32_t code = (bus_->read16(chipSpace, uint32_t(kVornChipSplitCode), kVORNRead) >> 6) & 3;
  uint32_t limit = code ? code : 0x8000;
  // A buffer no larger than the limit is left whole.
  if (_get(kDMAU32AttrBufferSize, &local) <= limit) return;
  _splitNodesAbove(limit, code, status);
}

// Empty bodies that do nothing when called.
void tVORNChannel::_VORNReserved2() {}
void tVORNChannel::_VORNReserved3() {}
void tVORNChannel::_VORNReserved4() {}
void tVORNChannel::_VORNReserved5() {}
void tVORNChannel::_VORNReserved6() {}
void tVORNChannel::_VORNReserved7() {}
void tVORNChannel::_VORNReserved8() {}
void tVORNChannel::_VORNReserved9() {}

// ---- the reduced chip

tMiniVORNChannel::tMiniVORNChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
                                   uint32_t darInterruptConfigured, int32_t *status)
    : tVORNFamilyChannel(bus, channelNumber, requestLine, constructionFlags, darInterruptConfigured, status) {
  if (palIsError(*status)) return;
  _registerAttribute(kVORNAttrVornFlavor, kVORNFlavorMini, status, kDMAAccessReadOnly, nullptr, nullptr, nullptr,
                     nullptr);
  // The settings write the chip before the value is stored, so a refused
  // value is not kept.
  _registerAttribute(kVORNAttrMiniSetting4F0, tDMAAttrVal(0x1004D), status, kDMAAccessFull, nullptr, nullptr,
                     _setMiniSetting4F0, nullptr);
  _registerAttribute(kVORNAttrMiniSetting4F4, tDMAAttrVal(0), status, kDMAAccessFull, nullptr, nullptr,
                     _setMiniSetting4F4, nullptr);
  if (palIsError(*status)) return;

  // The channel must be below the bus's DMA channel count. A failed count lookup also ends as
  // not-found.
  if (channelNumber >= bus_->get(kBusU32AttrDMAChannelCount, status) || palIsError(*status)) {
    palSetError(status, kPalErrNotFound);
    return;
  }
  // A read-modify-write through chipSpace, which the family constructor opened. Bits are cleared
  // first, then set.
  auto modify = [&](uint32_t offset, uint32_t clear, uint32_t set) {
    uint32_t v = bus_->read32(chipSpace, offset, kVORNRead);
    bus_->write32(chipSpace, offset, (v & ~clear) | set, kVORNWrite);
  };
  // These chip registers are written on every construction, before the channel window exists.
  modify(kVornChip30C, 0, 0xFF00);
  // Bit 4 of register 0x304 is cleared only when chip-id bits 6 and 7 are both 0.
  if ((bus_->read32(chipSpace, uint32_t(kVORNRegChipId), kVORNRead) & 0xC0) == 0) modify(kVornChip304, 0x10, 0);
  modify(kVornChip028, 0, 0x600);

  channelSpace = vornCreateChannelSpace(bus_, channelNumber, status);
  if (palIsError(*status)) return;
  control(kDMAControlReset, status);
}

tMiniVORNChannel::~tMiniVORNChannel() {}

// Bit15 goes to 0 on all three sides, and the memory and link chip fields go to values that add no
// bits here. The device fields keep the family's 0x1003D/0x10041.
void tMiniVORNChannel::_setDefaults(int32_t *status) {
  tVORNFamilyChannel::_setDefaults(status);
  int32_t own = 0;
  for (tDMAAttr key : {kVORNAttrMemoryBit15, kVORNAttrDeviceBit15, kVORNAttrLinkBit15})
    vornReset(*this, key, tDMAAttrVal(0), &own);
  vornReset(*this, kVORNAttrMemoryChipFieldA, tDMAAttrVal(0x1003C), &own);
  vornReset(*this, kVORNAttrMemoryChipFieldB, tDMAAttrVal(0x10040), &own);
  vornReset(*this, kVORNAttrLinkChipFieldA, tDMAAttrVal(0x1003C), &own);
  vornReset(*this, kVORNAttrLinkChipFieldB, tDMAAttrVal(0x10040), &own);
  if (status && palIsError(own)) palSetError(status, own);
}

// The family images are rebuilt first, then only two values add bits: field A 0x1003D adds 0x40
// and field B 0x10041 adds 0x01. With the defaults, only the device image gains 0x41.
void tMiniVORNChannel::_buildDMACBits() {
  tVORNFamilyChannel::_buildDMACBits();
  int32_t local = 0;
  const struct {
    uint32_t *image;
    tDMAAttr fieldA, fieldB;
  } sides[] = {
      {&image12, kVORNAttrMemoryChipFieldA, kVORNAttrMemoryChipFieldB},
      {&image20, kVORNAttrDeviceChipFieldA, kVORNAttrDeviceChipFieldB},
      {&image28, kVORNAttrLinkChipFieldA, kVORNAttrLinkChipFieldB},
  };
  for (const auto &side : sides) {
    if (_get(side.fieldA, &local) == 0x1003D) *side.image |= 0x40;
    if (_get(side.fieldB, &local) == 0x10041) *side.image |= 0x01;
  }
}

// Every image goes out in one 32-bit write. Unlike on the full chip, the DAR is written before the
// control register.
void tMiniVORNChannel::_sendDMACBits() {
  _write32(kVORNRegCommand, image0);
  if (image12 & kVORNPauseGate) _write32(kVORNRegPausePosition, image48);
  _write32(kVORNRegDAR, image24);
  _write32(kVORNRegControl, image4 & ~uint32_t(kVORNControlInterrupt));
  _write32(kVORNRegMemoryConfig, image12);
  _write32(kVORNRegDeviceConfig, image20);
  _write32(kVORNRegLinkConfig, image28);
  _write32(kVORNRegLKAR, image32);
}

// An error already in status skips the whole check, and the chip is left unchanged.
void tMiniVORNChannel::_setMiniSetting4F0(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status) {
  if (palIsError(*status)) return;
  auto &ch = static_cast<tMiniVORNChannel &>(owner);
  // Bits 16-19 of the chip id are ignored. Any id outside the four listed is refused as not
  // supported before the value is looked at.
  uint32_t id = ch.bus_->read32(ch.chipSpace, uint32_t(kVORNRegChipId), kVORNRead) & 0xFFF0FFFFu;
  if (id != 0x40103113 && id != 0x40103133 && id != 0x40103134 && id != 0x40103141) {
    palSetError(status, kPalErrNotSupported);
    return;
  }
  uint32_t bits;
  // The value picks bits 12-13: 0x1004D gives 0, 0x1004E 0x1000, 0x1004F 0x2000, 0x10050 0x3000.
  // Any other value is out of range and nothing is written.
  switch (uint32_t(value)) {
    case 0x1004D:
      bits = 0;
      break;
    case 0x1004E:
      bits = 0x1000;
      break;
    case 0x1004F:
      bits = 0x2000;
      break;
    case 0x10050:
      bits = 0x3000;
      break;
    default:
      palSetError(status, kPalErrOutOfRange);
      return;
  }
  uint32_t r = 0;
  // Up to 11 reads wait for the register to drop below 0x10000. If it never does, the last value
  // read is written back.
  for (int read = 0; read < 11; ++read) {
    r = ch.bus_->read32(ch.chipSpace, uint32_t(kVornChip4F0), kVORNRead);
    if (r < 0x10000) break;
  }
  // Only bits 12-13 are replaced. Every other bit read is written back as it was.
  ch.bus_->write32(ch.chipSpace, uint32_t(kVornChip4F0), (r & ~0x3000u) | bits, kVORNWrite);
}

void tMiniVORNChannel::_setMiniSetting4F4(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status) {
  if (palIsError(*status)) return;
  auto &ch = static_cast<tMiniVORNChannel &>(owner);
  uint32_t id = ch.bus_->read32(ch.chipSpace, uint32_t(kVORNRegChipId), kVORNRead);
  // Example: id 0x40103113 has low nibble 3, and (id|0x20) masked gives 0x40103130, so it passes.
  // 0x40103141 masks to 0x40103160 and is refused.
  if ((id & 0xF) < 3 || ((id | 0x20) & 0xFFF0FFF0u) != 0x40103130) {
    palSetError(status, kPalErrNotSupported);
    return;
  }
  // Only 0 and 1 are accepted. 0 writes 4 to register 0x4F4 and 1 writes 8.
  if (value != 0 && value != 1) {
    palSetError(status, kPalErrOutOfRange);
    return;
  }
  ch.bus_->write32(ch.chipSpace, uint32_t(kVornChip4F4), value == 0 ? 4u : 8u, kVORNWrite);
}

void tMiniVORNChannel::_miniVORNReserved1() {}
void tMiniVORNChannel::_miniVORNReserved2() {}
void tMiniVORNChannel::_miniVORNReserved3() {}
void tMiniVORNChannel::_miniVORNReserved4() {}
void tMiniVORNChannel::_miniVORNReserved5() {}
void tMiniVORNChannel::_miniVORNReserved6() {}
void tMiniVORNChannel::_miniVORNReserved7() {}
void tMiniVORNChannel::_miniVORNReserved8() {}
void tMiniVORNChannel::_miniVORNReserved9() {}
