// The text forms of a kernel device's attributes and the device descriptor
// it is built from and exported as.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "palDevMem.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/palThread.h"

#include "devicePrivK.h"

#define DEVICE_LOG(line, ...) \
  _palLogEvent("palkern", "./source/bus/deviceK:" #line " - ", kPalLogWarning, "", __VA_ARGS__)

// ----------------------------------------------------------- attribute text

namespace {

// Rows of the device dump: label, display kind, key.
enum : uint32_t {
  kRowString = 0x40000000,
  kRow32 = 0x80000000,
  kRow32For1394 = 0x82000000,
  kRowEnum = 0x20000000,
  kRowEnumWithLinkWidth = 0x21000000,
  kRowSignal = 0x08000000,
  kRowAddress = 0x10000000,
  kRowVector = 0x04000000,
  kRowVectorForPci = 0x05000000,
};
struct tDumpRow {
  const char *label;
  uint32_t kind, key;
};
const tDumpRow kDumpRows[43] = {
    {"Manufacturer Name:", kRowString, kDevStringAttrManufacturerName},
    {"Product Name:", kRowString, kDevStringAttrProductName},
    {"Device Handle:", kRow32, kDevU32AttrHandle},
    {"Bus Type:", kRowEnum, kDevEnumAttrBusType},
    {"Vendor Number:", kRow32, kDevU32AttrVendor},
    {"Actual Vendor Number:", kRow32, kDevU32AttrActualVendor},
    {"Product Number:", kRow32, kDevU32AttrProduct},
    {"Actual Product Number:", kRow32, kDevU32AttrActualProduct},
    {"Subsystem Vendor Number:", kRow32, kDevU32AttrSubsystemVendor},
    {"Subsystem Product Number:", kRow32, kDevU32AttrSubsystemProduct},
    {"Serial Number Highbits(64-33):", kRow32, kDevU32AttrSerialHigh},
    {"Serial Number(bits 32-1):", kRow32, kDevU32AttrSerialLow},
    {"Host Name", kRowString, kDevStringAttrHostName},
    {"Signature String", kRowString, kDevStringAttrSignature},
    {"Serial Identifier", kRowString, kDevStringAttrSerialIdentifier},
    {"Bus Number:", kRow32, kDevU32AttrBusNumber},
    {"Socket Number:", kRow32, kDevU32AttrSocket},
    {"Function Number:", kRow32, kDevU32AttrFunction},
    // The revision; the function number again would show it twice.
    {"Revision Number:", kRow32, kDevU32AttrRevision},
    {"Bridge Number:", kRow32, kDevU32AttrBridgeNumber},
    {"Chassis Number:", kRow32, kDevU32AttrChassis},
    {"Slot Number:", kRow32, kDevU32AttrSlot},
    {"1394 Generation Count:", kRow32For1394, kDevU32Attr1394Generation},
    {"1394 Spec Number:", kRow32For1394, kDevU32Attr1394SpecNumber},
    {"1394 Spec version:", kRow32For1394, kDevU32Attr1394SpecVersion},
    {"1394 Spec Subversion:", kRow32For1394, kDevU32Attr1394SpecSubversion},
    {"1394 Base Address:", kRow32For1394, kDevU32Attr1394BaseAddress},
    {"Host Bridge number:", kRow32, kDevU32AttrHostBridgeNumber},
    {"Slot Path:", kRowVectorForPci, kDevVectorAttrSlotPath},
    {"Slot Path Uniquifier:", kRowVector, kDevVectorAttrSlotPathUniquifier},
    {"Signal Interrupts:", kRowSignal, kDevSignalAttrInterrupts},
    {"DMA Channels:", kRowSignal, kDevSignalAttrDMAChannels},
    {"DMA Requests:", kRowSignal, kDevSignalAttrDMARequests},
    {"I/O Space:", kRowAddress, kDevAddressAttrIO},
    {"Memory Space:", kRowAddress, kDevAddressAttrMemory},
    {"Device Class:", kRowEnum, kDevEnumAttrClass},
    {"Bus Variant:", kRowEnum, kDevEnumAttrBusVariant},
    {"Bridge Type:", kRowEnum, kDevEnumAttrBridgeType},
    {"Max Transfer Speed:", kRowEnum, kDevEnumAttrMaxTransferSpeed},
    {"Current Transfer Speed:", kRowEnum, kDevEnumAttrTransferSpeed},
    {"Max PCIExpress Link Width:", kRowEnumWithLinkWidth, kDevEnumAttrMaxLinkWidth},
    {"Current PCIe Link Width:", kRowEnumWithLinkWidth, kDevEnumAttrLinkWidth},
    {"VORN Retry:", kRow32, kDevU32AttrVornRetry},
};

void appendf(tSSBasicString<char> &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(tSSBasicString<char> &text, const char *format, ...) {
  char line[80];
  va_list args;
  va_start(args, format);
  palVSNPrintf(line, sizeof line, format, args);
  va_end(args);
  text.append(line);
}

// The common frame of the text operations: false when nothing is to be
// written; done() turns a failed string into -50352.
struct tTextFrame {
  tSSBasicString<char> &text;
  int32_t local = 0;
  int32_t *status;
  tTextFrame(tSSBasicString<char> &t, int32_t *s) : text(t), status(s ? s : &local) {}
  bool open() {
    if (palIsError(*status)) return false;
    if (text.allocationFailed()) {
      palSetError(status, kPalErrMemoryFull);
      return false;
    }
    return true;
  }
  ~tTextFrame() {
    if (text.allocationFailed()) palSetError(status, kPalErrMemoryFull);
  }
};

constexpr const char *kNoneLine = "                              None\n";

}  // namespace

void tDevice::toString(tDevAttribute32Bit key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  uint32_t v = get(key, &s);
  appendf(text, "0x%08lx (%lu)\n", static_cast<unsigned long>(v), static_cast<unsigned long>(v));
}

void tDevice::toString(tDevAttributeEnumerated key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  uint32_t v = get(key, &s);
  if (key == kDevEnumAttrMaxTransferSpeed || key == kDevEnumAttrTransferSpeed || key == kDevEnumAttrMaxLinkWidth ||
      key == kDevEnumAttrLinkWidth)
    appendf(text, "0x%08lx (%lu)\n", static_cast<unsigned long>(v), static_cast<unsigned long>(v));
  else
    appendf(text, "'%c%c%c%c'\n", char(v >> 24), char(v >> 16), char(v >> 8), char(v));
}

void tDevice::toString(tDevAttributeString key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSBasicString<char> value;
  getString(key, value, &s);
  if (value.allocationFailed()) return palSetError(f.status, kPalErrMemoryFull);
  text.append(strcmp(value.c_str(), "????") == 0 ? "Unknown" : value.c_str());
  text.append("\n");
}

void tDevice::toString(tDevAttributeVectorChar key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSVector<char> v = getVectorChar(key, &s);
  for (uint32_t i = 0; i < v.size(); ++i) appendf(text, i ? "-%02x" : "%02x", uint8_t(v[i]));
  if (v.size()) text.append("\n");
}

void tDevice::toString(tDevAttributeSignal key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSVector<tDevSignal> v = get(key, &s);
  if (!v.size()) text.append(kNoneLine);
  for (uint32_t i = 0; i < v.size(); ++i)
    if (v[i].type <= 1)
      appendf(text, "                              %lu (specified)...\n", static_cast<unsigned long>(v[i].number));
}

void tDevice::toString(tDevAttributeAddress key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSVector<tDevAddress> v = get(key, &s);
  if (!v.size()) text.append(kNoneLine);
  static const char *const kSpaces[] = {"RAM", "VXI A16 space", "VXI A24 space", "VXI A32 space"};
  auto hi = [](uint64_t x) { return static_cast<unsigned long>(x >> 32); };
  auto lo = [](uint64_t x) { return static_cast<unsigned long>(x & 0xFFFFFFFF); };
  for (uint32_t i = 0; i < v.size(); ++i) {
    if (key == kDevAddressAttrVXI) {
      if (v[i].space <= 3) appendf(text, "                             %s...\n", kSpaces[v[i].space]);
      appendf(text, "                              window occurrence:  %lu...\n",
              static_cast<unsigned long>(v[i].occurrence));
    }
    appendf(text, "                              address of offset 0x%08lx::%08lx\n", hi(v[i].offset), lo(v[i].offset));
    appendf(text, "                              byte count 0x%08lx::%08lx\n", hi(v[i].count), lo(v[i].count));
    text.append("\n");
  }
}

void tDevice::toString(tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  uint32_t busType = get(kDevEnumAttrBusType, &s);
  for (const tDumpRow &row : kDumpRows) {
    auto label = [&](bool ownLine) { appendf(text, ownLine ? "%-30s\n" : "%-30s", row.label); };
    s = 0;
    switch (row.kind) {
      case kRowString:
        label(false), toString(tDevAttributeString(row.key), text, f.status);
        break;
      case kRow32For1394:
        if (busType != k("1394")) break;
        [[fallthrough]];
      case kRow32:
        label(false), toString(tDevAttribute32Bit(row.key), text, f.status);
        break;
      case kRowEnumWithLinkWidth:
        if (get(kDevEnumAttrMaxLinkWidth, &s) == kDevNotSet) break;
        label(false), toString(tDevAttributeEnumerated(row.key), text, f.status);
        break;
      case kRowEnum:
        if (get(tDevAttributeEnumerated(row.key), &s) == kDevNotSet) break;
        label(false), toString(tDevAttributeEnumerated(row.key), text, f.status);
        break;
      case kRowSignal:
        label(true), toString(tDevAttributeSignal(row.key), text, f.status);
        break;
      case kRowAddress:
        label(true), toString(tDevAttributeAddress(row.key), text, f.status);
        break;
      case kRowVectorForPci:
        if (busType != k(" pci")) break;
        [[fallthrough]];
      case kRowVector:
        label(true), toString(tDevAttributeVectorChar(row.key), text, f.status);
        break;
    }
  }
}

void tDevice::_getDisplayName(tSSBasicString<char> &text) {
  if (text.allocationFailed()) return;
  int32_t s = 0;
  tSSBasicString<char> name;
  getString(kDevStringAttrProductName, name, &s);
  text.append(name.allocationFailed() ? "Unknown Name" : name.c_str());
  uint32_t serial = get(kDevU32AttrSerialLow, &s);
  if (serial) {
    char line[32];
    palSNPrintf(line, sizeof line, " (serial num:%x)", serial);
    text.append(line);
    return;
  }
  tSSBasicString<char> signature;
  getString(kDevStringAttrSignature, signature, &s);
  if (signature.allocationFailed()) return;
  text.append(" (dev signature: \"");
  text.append(signature.c_str());
  text.append("\"");
}

// ------------------------------------------------------- device descriptor

namespace {

void putSignals(tSSDeviceDescriptor &d, const tSSVector<tDevSignal> &v, uint32_t count, uint32_t numbers,
                uint32_t flags, uint32_t room) {
  uint32_t n = v.size() < room ? v.size() : room;
  d.bytes[count] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    writeAt<uint16_t>(d, flags + 2 * i, v[i].type == 1 ? kDevDescFlagSpecified : 0);
    d.bytes[numbers + i] = uint8_t(v[i].number);
  }
}

void putRanges(tSSDeviceDescriptor &d, const tSSVector<tDevAddress> &v, uint32_t count, uint32_t offsets,
               uint32_t lengths) {
  uint32_t n = v.size() < kDevDescMaxRanges ? v.size() : kDevDescMaxRanges;
  d.bytes[count] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    writeAt<uint64_t>(d, offsets + 8 * i, v[i].offset);
    writeAt<uint64_t>(d, lengths + 8 * i, v[i].count);
  }
}

// Signals from a count, numbers and flags; with wide, kDevDescFlagWideNumber in
// the first flag takes the 32-bit number at the numbers for every entry.
bool takeSignals(const tSSDeviceDescriptor &d, uint32_t count, uint32_t numbers, uint32_t flags, uint32_t room,
                 bool wide, tSSVector<tDevSignal> &v) {
  uint32_t n = d.bytes[count] < room ? d.bytes[count] : room;
  bool whole = wide && (d.bytes[flags] & kDevDescFlagWideNumber);
  for (uint32_t i = 0; i < n; ++i) {
    tDevSignal e;
    e.type = readAt<uint16_t>(d, flags + 2 * i) == kDevDescFlagSpecified ? 1 : 0;
    e.number = whole ? readAt<uint32_t>(d, numbers) : d.bytes[numbers + i];
    if (!v.append(e)) return false;
  }
  return true;
}

bool takeRanges(const tSSDeviceDescriptor &d, uint32_t count, uint32_t offsets, uint32_t lengths,
                tSSVector<tDevAddress> &v) {
  uint32_t n = d.bytes[count] < kDevDescMaxRanges ? d.bytes[count] : kDevDescMaxRanges;
  for (uint32_t i = 0; i < n; ++i)
    if (!v.append({0, 0, readAt<uint64_t>(d, offsets + 8 * i), readAt<uint64_t>(d, lengths + 8 * i)})) return false;
  return true;
}

}  // namespace

tSSDeviceDescriptor *tDevice::getDeviceDescriptor(int32_t *status) {
  int32_t local = 0;
  _refreshDeviceDescriptor(status ? status : &local);
  return &descriptor_;
}

void tDevice::_refreshDeviceDescriptor(int32_t *status) {
  PRIVATE_STATUS()
  tSSDeviceDescriptor &d = descriptor_;
  uint32_t type = get(kDevEnumAttrBusType, status);
  uint32_t busNumber = palIsError(*status) ? kDevOldBusNotSet : translateNewBusTypeToOldBusType(type, status);
  uint32_t bridge = get(kDevEnumAttrBridgeType, status);
  uint32_t bridgeNumber = palIsError(*status) ? kDevOldBusNotSet : translateNewBusTypeToOldBusType(bridge, status);
  putU32(d, kDevDescBridgeType, bridgeNumber);
  putU32(d, kDevDescBusType, busNumber);
  auto u32 = [&](tDevAttribute32Bit key) { return get(key, status); };
  putU32(d, kDevDescClass, get(kDevEnumAttrClass, status));
  putU32(d, kDevDescProduct, u32(kDevU32AttrProduct));
  putU32(d, kDevDescSerialLow, u32(kDevU32AttrSerialLow));
  if (isPort(type)) {
    putU32(d, kDevDescPortBus, u32(kDevU32AttrBusNumber));
  } else if (type == k("tavo")) {
    putU32(d, kDevDescTavoBus, u32(kDevU32AttrBusNumber)), putU32(d, kDevDescTavoRevision, u32(kDevU32AttrRevision)),
        putU32(d, kDevDescTavoSocket, u32(kDevU32AttrSocket));
  } else if (type == k("pccd")) {
    putU32(d, kDevDescPCCardSocket, u32(kDevU32AttrSocket));
  } else if (type == k("iisa")) {
    putU32(d, kDevDescIISASerial, u32(kDevU32AttrSerialLow));
  } else if (type == k(" pci")) {
    d.bytes[kDevDescPCIBus] = uint8_t(u32(kDevU32AttrBusNumber));
    d.bytes[kDevDescPCIRevision] = uint8_t(u32(kDevU32AttrRevision));
    d.bytes[kDevDescPCISocket] = uint8_t(u32(kDevU32AttrSocket));
    d.bytes[kDevDescPCIFunction] = uint8_t(u32(kDevU32AttrFunction));
  } else if (type == k(" usb") || type == k("1394")) {
    static_assert(kDevDescUSBSerial == kDevDesc1394SerialLow, "one field serves both");
    putU32(d, kDevDescUSBSerial, u32(kDevU32AttrSerialLow));
  } else if (type == k(" vxi")) {
    writeAt<uint16_t>(d, kDevDescVXISocket, uint16_t(u32(kDevU32AttrSocket)));
    tSSVector<tDevAddress> a = get(kDevAddressAttrVXI, status);
    if (a.size()) {
      putU32(d, kDevDescVXIOffset, uint32_t(a[0].offset));
      putU32(d, kDevDescVXILength, uint32_t(a[0].count));
      if (a[0].space >= 1 && a[0].space <= 3) d.bytes[kDevDescVXISpace] = uint8_t(a[0].space);
    }
  }
  putSignals(d, get(kDevSignalAttrDMAChannels, status), kDevDescDMACount, kDevDescDMANumbers, kDevDescDMAFlags,
             kDevDescMaxDMA);
  tSSVector<tDevSignal> interrupts = get(kDevSignalAttrInterrupts, status);
  putSignals(d, interrupts, kDevDescInterruptCount, kDevDescInterruptNumbers, kDevDescInterruptFlags,
             kDevDescMaxInterrupts);
  if (type == k(" vxi") && interrupts.size()) d.bytes[kDevDescVXIInterrupt] = uint8_t(interrupts[0].number);
  putRanges(d, get(kDevAddressAttrIO, status), kDevDescIOCount, kDevDescIOOffsets, kDevDescIOLengths);
  putRanges(d, get(kDevAddressAttrMemory, status), kDevDescMemoryCount, kDevDescMemoryOffsets, kDevDescMemoryLengths);
}

void tDevice::buildFromDeviceDescriptor(uint32_t osHandle, const tSSDeviceDescriptor *descriptor, int32_t *status,
                                        uint32_t fromKernel) {
  PRIVATE_STATUS()
  if (!descriptor) return palSetError(status, kPalErrNullOrUnregistered);
  building_ = 1;
  set(kDevOSAttrHandle, sizeof osHandle, &osHandle, status);
  tSSDeviceDescriptor &d = descriptor_;
  // Bytes 4-7 are not carried.
  memcpy(d.bytes + kDevDescCarried, descriptor->bytes + kDevDescCarried, 4);
  memcpy(d.bytes + kDevDescBusType, descriptor->bytes + kDevDescBusType, sizeof d.bytes - kDevDescBusType);
  auto u32 = [&](uint32_t offset) { return readAt<uint32_t>(d, offset); };
  auto u16 = [&](uint32_t offset) { return uint32_t(readAt<uint16_t>(d, offset)); };
  auto set32 = [&](tDevAttribute32Bit key, uint32_t value) {
    if (!palIsError(*status)) setWithoutNotification(key, value, status);
  };
  auto fail = [&](bool memory, int line) {
    if (memory) palSetError(status, kPalErrMemoryFull);
    char where[40];
    snprintf(where, sizeof where, "./source/bus/deviceK:%d - ", line);
    _palLogEvent("palkern", where, kPalLogWarning, "",
                 memory ? "buildFromDeviceDescriptor: Memory full. status=%d\n"
                        : "buildFromDeviceDescriptor: Error building device. status=%d\n",
                 *status);
    building_ = 0;
  };

  // kDevOldBusNotSet stands for '????' and is accepted here; the location
  // step refuses it.
  auto code = [&](uint32_t number) {
    return number == kDevOldBusNotSet ? kDevNotSet : translateOldBusTypeToNewBusType(number, status);
  };
  _setEnumeratedInternal(kDevEnumAttrBusType, code(u32(kDevDescBusType)), status);
  set32(kDevU32AttrActualVendor, u16(kDevDescActualVendor));
  set32(kDevU32AttrActualProduct, u16(kDevDescActualProduct));
  set32(kDevU32AttrSubsystemVendor, u16(kDevDescSubsystemVendor));
  set32(kDevU32AttrSubsystemProduct, u16(kDevDescSubsystemProduct));
  if (!palIsError(*status)) _setEnumeratedInternal(kDevEnumAttrClass, u32(kDevDescClass), status);
  if (!palIsError(*status)) _setEnumeratedInternal(kDevEnumAttrBridgeType, code(u32(kDevDescBridgeType)), status);
  tDeviceSetting &retry = settings[kSettingRetry - 1];
  if (retry.origin == kSettingDefault) retry.value = u32(kDevDescVornRetry);
  if (palIsError(*status)) return fail(false, 607);

  tSSVector<tDevSignal> signals;
  if (!takeSignals(d, kDevDescInterruptCount, kDevDescInterruptNumbers, kDevDescInterruptFlags, kDevDescMaxInterrupts,
                   true, signals))
    return fail(true, 618);
  _setSignalInternal(kDevSignalAttrInterrupts, signals, status);
  if (palIsError(*status)) return fail(false, 643);
  tSSVector<tDevSignal> dma;
  if (!takeSignals(d, kDevDescDMACount, kDevDescDMANumbers, kDevDescDMAFlags, kDevDescMaxDMA, false, dma))
    return fail(true, 654);
  _setSignalInternal(kDevSignalAttrDMAChannels, dma, status);
  if (palIsError(*status)) return fail(false, 676);
  tSSVector<tDevAddress> io, memory;
  if (!takeRanges(d, kDevDescIOCount, kDevDescIOOffsets, kDevDescIOLengths, io)) return fail(true, 687);
  _setAddressInternal(kDevAddressAttrIO, io, status);
  if (palIsError(*status)) return fail(false, 706);
  if (!takeRanges(d, kDevDescMemoryCount, kDevDescMemoryOffsets, kDevDescMemoryLengths, memory)) return fail(true, 717);
  _setAddressInternal(kDevAddressAttrMemory, memory, status);
  if (palIsError(*status)) return fail(false, 736);
  buildLocation(d, fromKernel, status);
  building_ = 0;
}

void tDevice::buildLocation(const tSSDeviceDescriptor &d, uint32_t fromKernel, int32_t *status) {
  auto u32 = [&](uint32_t offset) { return readAt<uint32_t>(d, offset); };
  auto u16 = [&](uint32_t offset) { return uint32_t(readAt<uint16_t>(d, offset)); };
  auto set32 = [&](tDevAttribute32Bit key, uint32_t value) { setWithoutNotification(key, value, status); };
  // OS attributes name kernel objects: a process's descriptor sets none.
  auto osBytes = [&](tDevAttributeOS key, uint32_t offset) {
    if (!fromKernel) return;
    uint8_t bytes[8];
    memcpy(bytes, d.bytes + offset, 8);
    set(key, 8, bytes, status);
  };
  uint8_t flag0 = d.bytes[kDevDescInterruptFlags];
  switch (u32(kDevDescBusType)) {
    case kDevOldBusPCI: {
      set32(kDevU32AttrBusNumber, d.bytes[kDevDescPCIBus]), set32(kDevU32AttrSocket, d.bytes[kDevDescPCISocket]),
          set32(kDevU32AttrFunction, d.bytes[kDevDescPCIFunction]),
          set32(kDevU32AttrRevision, d.bytes[kDevDescPCIRevision]);
      uint32_t word = kDevConfigVornChip;
      if (d.bytes[kDevDescPCIOptions] & kDevDescPCIOptionELC) word |= kDevConfigELC;
      if (d.bytes[kDevDescPCIOptions] & kDevDescPCIOptionELCCaching) word |= kDevConfigELCCaching;
      if (d.bytes[kDevDescPCIDAR]) word |= kDevConfigDAR;
      if (flag0 & kDevDescFlagWideNumber) word |= kDevConfigWideInterrupt;
      set(kDevU32AttrConfigurationWord, word, status);
      break;
    }
    case kDevOldBusIISA:
      set32(kDevU32AttrSerialLow, u32(kDevDescIISASerial)), set32(kDevU32AttrFunction, u32(kDevDescIISAFunction));
      break;
    case kDevOldBusPCCard: {
      set32(kDevU32AttrSocket, u16(kDevDescPCCardSocket)), set32(kDevU32AttrBusNumber, u16(kDevDescPCCardBus) & 0x7FFF);
      uint32_t word = ((flag0 & kDevDescFlagPCCard1) ? kDevConfigPCCardFlag1 : 0u) |
                      ((flag0 & kDevDescFlagPCCard2) ? kDevConfigPCCardFlag2 : 0u);
      set(kDevU32AttrConfigurationWord, word, status);
      osBytes(kDevOSAttrPCCardOSDI, kDevDescPCCardOSDI);
      osBytes(kDevOSAttrPCCardOSMI, kDevDescPCCardOSMI);
      break;
    }
    case kDevOldBus1284:
    case kDevOldBus232:
      set32(kDevU32AttrBusNumber, u32(kDevDescPortBus));
      break;
    case kDevOldBusVXI: {
      set32(kDevU32AttrSocket, u16(kDevDescVXISocket));
      uint8_t space = d.bytes[kDevDescVXISpace];
      tSSVector<tDevAddress> a;
      if (!a.append({space >= 1 && space <= 3 ? space : 0u, 0, u32(kDevDescVXIOffset), u32(kDevDescVXILength)})) {
        palSetError(status, kPalErrMemoryFull);
        DEVICE_LOG(869, "buildFromDeviceDescriptor: Memory full. status=%d\n", *status);
        return;
      }
      _setAddressInternal(kDevAddressAttrVXI, a, status);
      tSSVector<tDevSignal> irq;
      if (!irq.append({0, uint32_t(int32_t(int8_t(d.bytes[kDevDescVXIInterrupt])))})) {
        palSetError(status, kPalErrMemoryFull);
        DEVICE_LOG(881, "buildFromDeviceDescriptor: Memory full. status=%d\n", *status);
        return;
      }
      _setSignalInternal(kDevSignalAttrInterrupts, irq, status);
      break;
    }
    case kDevOldBus1394: {
      osBytes(kDevOSAttrDriver, kDevDesc1394OSObject);
      set32(kDevU32AttrSerialLow, u32(kDevDesc1394SerialLow)),
          set32(kDevU32AttrSerialHigh, u32(kDevDesc1394SerialHigh));
      set32(kDevU32Attr1394SpecNumber, u32(kDevDesc1394SpecNumber)),
          set32(kDevU32Attr1394SpecVersion, u32(kDevDesc1394SpecVersion)),
          set32(kDevU32Attr1394SpecSubversion, u32(kDevDesc1394SpecSubversion));
      _setEnumeratedInternal(kDevEnumAttrMaxTransferSpeed, u32(kDevDesc1394Speed), status);
      // The node's own speed: the transfer-speed hook turns away only
      // writers from outside, so the descriptor's value is stored past it.
      lock();
      if (auto *e = tEnum_.find(kDevEnumAttrTransferSpeed))
        e->value = u32(kDevDesc1394Speed), e->changed = 1, e->atDefault = 0;
      unlock();
      set32(kDevU32Attr1394BaseAddress, u32(kDevDesc1394BaseAddress));
      if (u32(kDevDesc1394Variant) == kDevDesc1394VariantKeld)
        _setEnumeratedInternal(kDevEnumAttrBusVariant, k("keld"), status);
      // Kernel text only, never past 255 characters.
      auto text = [&](tDevAttributeString key, uint32_t offset) {
        auto *p = reinterpret_cast<const char *>(uintptr_t(readAt<uint64_t>(d, offset)));
        if (!fromKernel || !p) return;
        tSSBasicString<char> value;
        value.assign(p, strnlen(p, 255));
        setString(key, value, status);
      };
      text(kDevStringAttrProductName, kDevDesc1394ProductName);
      text(kDevStringAttrManufacturerName, kDevDesc1394ManufacturerName);
      break;
    }
    case kDevOldBusTavo:
      set32(kDevU32AttrBusNumber, u32(kDevDescTavoBus)), set32(kDevU32AttrSocket, u32(kDevDescTavoSocket)),
          set32(kDevU32AttrRevision, u32(kDevDescTavoRevision));
      break;
    case kDevOldBusISA:
    case kDevOldBusNEC:
    case kDevOldBusUSB:
      break;
    default:
      palSetError(status, kPalErrOutOfRange);
      DEVICE_LOG(893, "buildFromDeviceDescriptor: Error building device. status=%d\n", *status);
  }
}
