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
    {"Manufacturer Name:", kRowString, 7},
    {"Product Name:", kRowString, 6},
    {"Device Handle:", kRow32, 0},
    {"Bus Type:", kRowEnum, 1},
    {"Vendor Number:", kRow32, 1},
    {"Actual Vendor Number:", kRow32, 23},
    {"Product Number:", kRow32, 2},
    {"Actual Product Number:", kRow32, 24},
    {"Subsystem Vendor Number:", kRow32, 20},
    {"Subsystem Product Number:", kRow32, 19},
    {"Serial Number Highbits(64-33):", kRow32, 12},
    {"Serial Number(bits 32-1):", kRow32, 3},
    {"Host Name", kRowString, 3},
    {"Signature String", kRowString, 4},
    {"Serial Identifier", kRowString, 5},
    {"Bus Number:", kRow32, 4},
    {"Socket Number:", kRow32, 6},
    {"Function Number:", kRow32, 7},
    {"Revision Number:", kRow32, 8},  // the revision; key 7 would show the function number twice
    {"Bridge Number:", kRow32, 5},
    {"Chassis Number:", kRow32, 9},
    {"Slot Number:", kRow32, 10},
    {"1394 Generation Count:", kRow32For1394, 13},
    {"1394 Spec Number:", kRow32For1394, 14},
    {"1394 Spec version:", kRow32For1394, 15},
    {"1394 Spec Subversion:", kRow32For1394, 16},
    {"1394 Base Address:", kRow32For1394, 17},
    {"Host Bridge number:", kRow32, 18},
    {"Slot Path:", kRowVectorForPci, 0},
    {"Slot Path Uniquifier:", kRowVector, 1},
    {"Signal Interrupts:", kRowSignal, 0},
    {"DMA Channels:", kRowSignal, 1},
    {"DMA Requests:", kRowSignal, 2},
    {"I/O Space:", kRowAddress, 0},
    {"Memory Space:", kRowAddress, 1},
    {"Device Class:", kRowEnum, 0},
    {"Bus Variant:", kRowEnum, 2},
    {"Bridge Type:", kRowEnum, 3},
    {"Max Transfer Speed:", kRowEnum, 8},
    {"Current Transfer Speed:", kRowEnum, 9},
    {"Max PCIExpress Link Width:", kRowEnumWithLinkWidth, 11},
    {"Current PCIe Link Width:", kRowEnumWithLinkWidth, 12},
    {"VORN Retry:", kRow32, 11},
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

// Room in the record for each list.
constexpr uint32_t kMaxInterrupts = 7, kMaxDma = 8, kMaxRanges = 10;

void putSignals(tSSDeviceDescriptor &d, const tSSVector<tDevSignal> &v, uint32_t count, uint32_t numbers,
                uint32_t flags, uint32_t room) {
  uint32_t n = v.size() < room ? v.size() : room;
  d.bytes[count] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    writeAt<uint16_t>(d, flags + 2 * i, v[i].type == 1 ? 1 : 0);
    d.bytes[numbers + i] = uint8_t(v[i].number);
  }
}

void putRanges(tSSDeviceDescriptor &d, const tSSVector<tDevAddress> &v, uint32_t count, uint32_t offsets,
               uint32_t sizes) {
  uint32_t n = v.size() < kMaxRanges ? v.size() : kMaxRanges;
  d.bytes[count] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    writeAt<uint64_t>(d, offsets + 8 * i, v[i].offset);
    writeAt<uint64_t>(d, sizes + 8 * i, v[i].count);
  }
}

// Signals from a count, numbers and flags; bit 3 of the first flag takes
// the 32-bit number at the numbers for every entry.
bool takeSignals(const tSSDeviceDescriptor &d, uint32_t count, uint32_t numbers, uint32_t flags, uint32_t room,
                 bool wide, tSSVector<tDevSignal> &v) {
  uint32_t n = d.bytes[count] < room ? d.bytes[count] : room;
  bool whole = wide && (d.bytes[flags] & 0x08);
  for (uint32_t i = 0; i < n; ++i) {
    tDevSignal e;
    e.type = readAt<uint16_t>(d, flags + 2 * i) == 1 ? 1 : 0;
    e.number = whole ? readAt<uint32_t>(d, numbers) : d.bytes[numbers + i];
    if (!v.append(e)) return false;
  }
  return true;
}

bool takeRanges(const tSSDeviceDescriptor &d, uint32_t count, uint32_t offsets, uint32_t sizes,
                tSSVector<tDevAddress> &v) {
  uint32_t n = d.bytes[count] < kMaxRanges ? d.bytes[count] : kMaxRanges;
  for (uint32_t i = 0; i < n; ++i)
    if (!v.append({0, 0, readAt<uint64_t>(d, offsets + 8 * i), readAt<uint64_t>(d, sizes + 8 * i)})) return false;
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
  uint32_t busNumber = palIsError(*status) ? 1 : translateNewBusTypeToOldBusType(type, status);
  uint32_t bridge = get(kDevEnumAttrBridgeType, status);
  uint32_t bridgeNumber = palIsError(*status) ? 1 : translateNewBusTypeToOldBusType(bridge, status);
  putU32(d, 12, bridgeNumber);
  putU32(d, 8, busNumber);
  auto u32 = [&](uint32_t key) { return get(tDevAttribute32Bit(key), status); };
  putU32(d, 264, get(kDevEnumAttrClass, status));
  putU32(d, 16, u32(2));
  putU32(d, 448, u32(3));
  if (isPort(type)) {
    putU32(d, 456, u32(4));
  } else if (type == k("tavo")) {
    putU32(d, 456, u32(4)), putU32(d, 464, u32(8)), putU32(d, 460, u32(6));
  } else if (type == k("pccd")) {
    putU32(d, 456, u32(6));
  } else if (type == k("iisa")) {
    putU32(d, 456, u32(3));
  } else if (type == k(" pci")) {
    d.bytes[456] = uint8_t(u32(4)), d.bytes[459] = uint8_t(u32(8));
    d.bytes[457] = uint8_t(u32(6)), d.bytes[458] = uint8_t(u32(7));
  } else if (type == k(" usb") || type == k("1394")) {
    putU32(d, 464, u32(3));
  } else if (type == k(" vxi")) {
    writeAt<uint16_t>(d, 468, uint16_t(u32(6)));
    tSSVector<tDevAddress> a = get(kDevAddressAttrVXI, status);
    if (a.size()) {
      putU32(d, 456, uint32_t(a[0].offset));
      putU32(d, 460, uint32_t(a[0].count));
      if (a[0].space >= 1 && a[0].space <= 3) d.bytes[464] = uint8_t(a[0].space);
    }
  }
  putSignals(d, get(kDevSignalAttrDMAChannels, status), 52, 53, 64, kMaxDma);
  tSSVector<tDevSignal> interrupts = get(kDevSignalAttrInterrupts, status);
  putSignals(d, interrupts, 20, 21, 32, kMaxInterrupts);
  if (type == k(" vxi") && interrupts.size()) d.bytes[465] = uint8_t(interrupts[0].number);
  putRanges(d, get(kDevAddressAttrIO, status), 84, 88, 168);
  putRanges(d, get(kDevAddressAttrMemory, status), 268, 272, 352);
}

void tDevice::buildFromDeviceDescriptor(uint32_t osHandle, const tSSDeviceDescriptor *descriptor, int32_t *status,
                                        uint32_t fromKernel) {
  PRIVATE_STATUS()
  if (!descriptor) return palSetError(status, kPalErrNullOrUnregistered);
  building_ = 1;
  set(kDevOSAttrHandle, sizeof osHandle, &osHandle, status);
  tSSDeviceDescriptor &d = descriptor_;
  memcpy(d.bytes, descriptor->bytes, 4);
  memcpy(d.bytes + 8, descriptor->bytes + 8, sizeof d.bytes - 8);
  auto u32 = [&](uint32_t offset) { return readAt<uint32_t>(d, offset); };
  auto u16 = [&](uint32_t offset) { return uint32_t(readAt<uint16_t>(d, offset)); };
  auto set32 = [&](uint32_t key, uint32_t value) {
    if (!palIsError(*status)) setWithoutNotification(tDevAttribute32Bit(key), value, status);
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

  // Number 1 stands for '????' and is accepted here; the location step refuses it.
  auto code = [&](uint32_t number) {
    return number == 1 ? kDevNotSet : translateOldBusTypeToNewBusType(number, status);
  };
  _setEnumeratedInternal(kDevEnumAttrBusType, code(u32(8)), status);
  set32(kDevU32AttrActualVendor, u16(18));
  set32(kDevU32AttrActualProduct, u16(16));
  set32(kDevU32AttrSubsystemVendor, u16(462));
  set32(kDevU32AttrSubsystemProduct, u16(464));
  if (!palIsError(*status)) _setEnumeratedInternal(kDevEnumAttrClass, u32(264), status);
  if (!palIsError(*status)) _setEnumeratedInternal(kDevEnumAttrBridgeType, code(u32(12)), status);
  if (settings[2].origin == kSettingDefault) settings[2].value = u32(28);
  if (palIsError(*status)) return fail(false, 607);

  tSSVector<tDevSignal> signals;
  if (!takeSignals(d, 20, 21, 32, kMaxInterrupts, true, signals)) return fail(true, 618);
  _setSignalInternal(kDevSignalAttrInterrupts, signals, status);
  if (palIsError(*status)) return fail(false, 643);
  tSSVector<tDevSignal> dma;
  if (!takeSignals(d, 52, 53, 64, kMaxDma, false, dma)) return fail(true, 654);
  _setSignalInternal(kDevSignalAttrDMAChannels, dma, status);
  if (palIsError(*status)) return fail(false, 676);
  tSSVector<tDevAddress> io, memory;
  if (!takeRanges(d, 84, 88, 168, io)) return fail(true, 687);
  _setAddressInternal(kDevAddressAttrIO, io, status);
  if (palIsError(*status)) return fail(false, 706);
  if (!takeRanges(d, 268, 272, 352, memory)) return fail(true, 717);
  _setAddressInternal(kDevAddressAttrMemory, memory, status);
  if (palIsError(*status)) return fail(false, 736);
  buildLocation(d, fromKernel, status);
  building_ = 0;
}

void tDevice::buildLocation(const tSSDeviceDescriptor &d, uint32_t fromKernel, int32_t *status) {
  auto u32 = [&](uint32_t offset) { return readAt<uint32_t>(d, offset); };
  auto u16 = [&](uint32_t offset) { return uint32_t(readAt<uint16_t>(d, offset)); };
  auto set32 = [&](uint32_t key, uint32_t value) { setWithoutNotification(tDevAttribute32Bit(key), value, status); };
  // OS attributes name kernel objects: a process's descriptor sets none.
  auto osBytes = [&](const char(&key)[5], uint32_t offset) {
    if (!fromKernel) return;
    uint8_t bytes[8];
    memcpy(bytes, d.bytes + offset, 8);
    set(tDevAttributeOS(k(key)), 8, bytes, status);
  };
  uint8_t flag0 = d.bytes[32];
  switch (u32(8)) {
    case 2: {
      set32(kDevU32AttrBusNumber, d.bytes[456]), set32(kDevU32AttrSocket, d.bytes[457]),
          set32(kDevU32AttrFunction, d.bytes[458]), set32(kDevU32AttrRevision, d.bytes[459]);
      uint32_t word = 0x80000000;
      if (d.bytes[460] & 1) word |= 0x40000000;
      if (d.bytes[460] & 2) word |= 0x10000000;
      if (d.bytes[461]) word |= 0x20000000;
      if (flag0 & 0x08) word |= 0x02000000;
      set(kDevU32AttrConfigurationWord, word, status);
      break;
    }
    case 3:
      set32(kDevU32AttrSerialLow, u32(456)), set32(kDevU32AttrFunction, u32(464));
      break;
    case 7: {
      set32(kDevU32AttrSocket, u16(456)), set32(kDevU32AttrBusNumber, u16(458) & 0x7FFF);
      uint32_t word = ((flag0 & 0x02) ? 0x04000000u : 0u) | ((flag0 & 0x04) ? 0x08000000u : 0u);
      set(kDevU32AttrConfigurationWord, word, status);
      osBytes("osdi", 460);
      osBytes("osmi", 468);
      break;
    }
    case 9:
    case 10:
      set32(kDevU32AttrBusNumber, u32(456));
      break;
    case 11: {
      set32(kDevU32AttrSocket, u16(468));
      uint8_t space = d.bytes[464];
      tSSVector<tDevAddress> a;
      if (!a.append({space >= 1 && space <= 3 ? space : 0u, 0, u32(456), u32(460)})) {
        palSetError(status, kPalErrMemoryFull);
        DEVICE_LOG(869, "buildFromDeviceDescriptor: Memory full. status=%d\n", *status);
        return;
      }
      _setAddressInternal(kDevAddressAttrVXI, a, status);
      tSSVector<tDevSignal> irq;
      if (!irq.append({0, uint32_t(int32_t(int8_t(d.bytes[465])))})) {
        palSetError(status, kPalErrMemoryFull);
        DEVICE_LOG(881, "buildFromDeviceDescriptor: Memory full. status=%d\n", *status);
        return;
      }
      _setSignalInternal(kDevSignalAttrInterrupts, irq, status);
      break;
    }
    case 14: {
      osBytes("osdo", 456);
      set32(kDevU32AttrSerialLow, u32(464)), set32(kDevU32AttrSerialHigh, u32(468));
      set32(kDevU32Attr1394SpecNumber, u32(472)), set32(kDevU32Attr1394SpecVersion, u32(476)),
          set32(kDevU32Attr1394SpecSubversion, u32(480));
      _setEnumeratedInternal(kDevEnumAttrMaxTransferSpeed, u32(488), status);
      // The node's own speed: the transfer-speed hook turns away only
      // writers from outside, so the descriptor's value is stored past it.
      lock();
      if (auto *e = tEnum_.find(kDevEnumAttrTransferSpeed)) e->value = u32(488), e->changed = 1, e->atDefault = 0;
      unlock();
      set32(kDevU32Attr1394BaseAddress, u32(484));
      if (u32(492) == 19) _setEnumeratedInternal(kDevEnumAttrBusVariant, k("keld"), status);
      // Kernel text only, never past 255 characters.
      auto text = [&](uint32_t key, uint32_t offset) {
        auto *p = reinterpret_cast<const char *>(uintptr_t(readAt<uint64_t>(d, offset)));
        if (!fromKernel || !p) return;
        tSSBasicString<char> value;
        value.assign(p, strnlen(p, 255));
        setString(tDevAttributeString(key), value, status);
      };
      text(6, 496);
      text(7, 504);
      break;
    }
    case 16:
      set32(kDevU32AttrBusNumber, u32(456)), set32(kDevU32AttrSocket, u32(460)), set32(kDevU32AttrRevision, u32(464));
      break;
    case 4:
    case 12:
    case 13:
      break;
    default:
      palSetError(status, kPalErrOutOfRange);
      DEVICE_LOG(893, "buildFromDeviceDescriptor: Error building device. status=%d\n", *status);
  }
}
