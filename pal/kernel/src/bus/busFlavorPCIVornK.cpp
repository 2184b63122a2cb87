// The PCI flavor's VORN DMA controller start-up: its device windows and
// retry, the board's firmware capability list and firmware data, the DMA
// channel and request-line inventory with the DAR and ELC records the
// channels read, and the channels themselves.
#include <qv/platform/kernel/kpi/kpi.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/deviceK.h"
#include "vornChipK.h"
#include "qv/pal/palSysInfo.h"

#include "busFlavorPCIPrivK.h"

// ------------------------------------------------------------ VORN start-up

namespace {

// The maker's PCI vendor identifier (the device keeps it as the actual
// vendor number, 32-bit attribute 23).
constexpr uint32_t kMakerVendor = 0x1093;
// Absolute window whose kernel mapping holds the firmware image. locateFirmwareWindow reads its
// kernel address, physical base and length.
constexpr uint32_t kFirmwareWindow = 3;
// Absolute window that _startExpressFirmware reads. Its first word must match a fixed signature
// before anything is written.
constexpr uint32_t kExpressWindow = 2;
// Product number a device needs for _startVORN to take the express start-up, which applies when
// its link width is not the unknown code.
constexpr uint32_t kExpressProduct = 0xC4C4;
// Capability-list records followed at most (a list that loops ends here).
constexpr uint32_t kListHopLimit = 256;
// VORN registers (32-bit, from the start of the register block).
enum : uint32_t {
  // Bit 0x4000 of this register is polled during window set-up until it clears.
  kVornStatus = 0x20,
  kVornRetry = 0x30,
  // Saved, zeroed and restored around firmware-image reads. The vxi path writes the moved base
  // address with 0x80 here.
  kVornB0 = 0xB0,
  // Both window registers take a physical base masked to 256-byte alignment, ORed with the size
  // code and 0x80.
  kVornWindow1 = 0xC0,
  kVornWindow2 = 0xC4,
  // In kind 3 locator reads, this register takes the location's bits above the window granule.
  kVornPage = 0xD4,
  // Bit 0 is set while the firmware image is read through window 2. It is cleared for kind 3
  // locators and in the daq set-up.
  kVornWindowControl = 0xF4,
  // A non-zero value here selects 0x480 instead of 0x80 for the channel configuration register.
  kVornChannelProbe = 0x32C,
  // Bits 16..19 give the channel count. With the low nibble of each half masked off, the value
  // selects the chip kind.
  kVornIdentification = 0x460,
  kVornChannelConfig = 0x4F0,
};

// The line argument is stringized into the message prefix, so each call site names a fixed tag.
// Every message is logged as a warning.
#define VORN_LOG(line, ...) \
  _palLogEvent("palkern", "./source/bus/busFlavorPCIK:" #line " - ", kPalLogWarning, "", __VA_ARGS__)

// Guards the shift, because 1u << 32 is undefined in C++. For example, shiftedBit(31) is
// 0x80000000 and shiftedBit(32) is 0.
uint32_t shiftedBit(uint32_t shift) { return shift < 32 ? 1u << shift : 0; }
uint32_t be16(const uint8_t *b) { return uint32_t(b[0]) << 8 | b[1]; }
// Image words are big-endian. The bytes 12 34 56 78 give 0x12345678.
uint32_t be32(const uint8_t *b) { return be16(b) << 16 | be16(b + 2); }

// Runs f (which returns a status) as one atomic operation of the bus; a
// flavor without a bus (being set up) runs it directly.
template <class F>
class tVornAtomicCall : public iBusAtomicOperation {
 public:
  // Holds only a reference to f, so the callable must outlive the object. vornAtomically keeps
  // both on its own stack.
  explicit tVornAtomicCall(F &f) : f_(f) {}
  // The result is kept so the caller can merge it after the bus returns its own status.
  int32_t operateAtomically() override { return result = f_(); }
  int32_t result = 0;

 private:
  F &f_;
};
template <class F>
int32_t vornAtomically(iBus *bus, F f) {
  tVornAtomicCall<F> op(f);
  // While the flavor is being set up there is no bus, and f's result is the whole status.
  if (!bus) return op.operateAtomically();
  int32_t s = 0;
  bus->runAtomicOperation(op, &s);
  // The bus's status comes first and f's result is merged into it, so a failure in either reaches
  // the caller.
  palMergeStatus(&s, op.result);
  return s;
}

// The VORN register block V and the firmware window (window 3): kernel
// address, physical base and length, and its size code log2(length) - 1.
struct tVornPlace {
  uint64_t v = 0, vLength = 0;
  uint64_t a = 0, p = 0, length = 0;
  uint32_t code = 0;
};

// Reads the flavor's "vorn" record (window and offset) and resolves that window's kernel address
// and length. An offset of 0x1000 in a 0x4000-byte window gives v = base + 0x1000 and vLength
// 0x3000. An unmapped window or an offset at or past the end gives NotFound.
int32_t locateVorn(tBusFlavorPCI *f, tVornPlace &at) {
  tBusVornLocation r{};
  int32_t st = f->get(uint32_t(palFourCC("vorn")), uint32_t(sizeof r), static_cast<void *>(&r));
  if (palIsError(st)) return st;
  int32_t s = 0;
  // Both gets share s, so one check catches a failure in either.
  uint64_t base = f->get(kBusU64AttrWindowKernel, kBusWindowAbsolute, r.window, &s);
  uint64_t length = f->get(kBusU64AttrWindowLength, kBusWindowAbsolute, r.window, &s);
  if (palIsError(s) || !base || r.offset >= length) return kPalErrNotFound;
  at.v = base + r.offset;
  at.vLength = length - r.offset;
  return 0;
}

int32_t locateFirmwareWindow(tBusFlavorPCI *f, tVornPlace &at) {
  int32_t s = 0;
  at.a = f->get(kBusU64AttrWindowKernel, kBusWindowAbsolute, kFirmwareWindow, &s);
  at.length = f->get(kBusU64AttrWindowLength, kBusWindowAbsolute, kFirmwareWindow, &s);
  at.p = f->get(kBusU64AttrWindowPhysical, kBusWindowAbsolute, kFirmwareWindow, &s);
  // Requires at least one 32-bit word in the window.
  if (palIsError(s) || !at.a || at.length < 4) return kPalErrNotFound;
  // The window registers hold only 32 bits of physical address.
  if (at.p >= 0xFFFFFFFFull) return kPalErrNotPossible;
  // floor(log2(length)) - 1. A 0x10000-byte window has clzll 47, so 63 - 47 = 16 and the code is
  // 15. Lengths that are not a power of two round down.
  at.code = uint32_t(63 - __builtin_clzll(at.length)) - 1;
  return 0;
}

// 32-bit register and memory accesses through a memory-space accessor,
// collecting the first error.
struct tVornAccess {
  iBusAccessor *accessor;
  int status = 0;
  // Returns the read value even when the access failed. Callers check the collected status
  // afterwards.
  uint32_t read(uint64_t address) {
    int s = 0;
    uint32_t v = accessor->read32(address, kBusTransferRead, s);
    palMergeStatus(&status, s);
    return v;
  }
  void write(uint64_t address, uint32_t value) {
    int s = 0;
    accessor->write32(address, value, kBusTransferWrite, s);
    palMergeStatus(&status, s);
  }
};

// The memory-space accessor of a flavor, deleted with it.
struct tVornAccessor {
  // createDeviceAccessor may yield null. Every user checks accessor before any access.
  explicit tVornAccessor(tBusFlavor *f) : accessor(f->createDeviceAccessor(f->bus, kBusWindowMemory)) {}
  ~tVornAccessor() { delete accessor; }
  // Copying is forbidden so the accessor cannot be deleted twice.
  tVornAccessor(const tVornAccessor &) = delete;
  tVornAccessor &operator=(const tVornAccessor &) = delete;
  iBusAccessor *accessor;
};

// A geographic-address locator of the capability list.
struct tVornLocator {
  // Set by a record of type 0x4741. Its two following words are the location and the descriptor,
  // and a later record of that type overwrites an earlier one.
  bool present = false;
  uint32_t location = 0, descriptor = 0;
};

// Walks the firmware capability list from position at; read(p) gives the
// word at list position p, valid(p) whether p and the two words after it
// lie in the image.
template <class Read, class Valid>
int32_t parseCapabilityList(uint32_t at, Read read, Valid valid, tBusFlavorPCI::tFirmwareCapabilities &fw,
                            tVornLocator &locator) {
  // The walk ends when the next position is 0. hops counts the records visited.
  for (uint32_t hops = 0; at; ++hops) {
    // Checked before any read, so the header and the two words after it are always inside the
    // image.
    if (hops == kListHopLimit || !valid(at)) return kPalErrMalformedDescriptor;
    uint32_t h = read(at);
    // The upper half of the header word is the record type. Unknown types are skipped but still
    // followed.
    switch (h >> 16) {
      case 1:
        fw.typeOnePosition = at;
        break;
      case 2:
        // The configuration tail is recorded as 52 bytes past the type 2 header.
        fw.configurationTail = at + 52;
        break;
      case 3: {
        // 1 << 32 does not fit the size word: exponents up to 31.
        uint32_t t = read(at + 4);
        if (t < 7 || t > 31) return kPalErrSizeExponent;
        // The accepted exponents give sizes from 128 bytes to 2 GiB.
        fw.firmwareDataSize = 1u << t;
        break;
      }
      case 4:
        // The low word comes from position + 4 and the high word from position + 8.
        fw.serialNumber = read(at + 4) | uint64_t(read(at + 8)) << 32;
        break;
      case 0x4741:
        locator = {true, read(at + 4), read(at + 8)};
        break;
      default:
        break;
    }
    // The low 16 bits, with the bottom two cleared, are the next pointer. The bottom two bits
    // choose how it is read.
    uint32_t next = h & 0xFFFC;
    switch (h & 3) {
      // Mode 0 treats the pointer as an absolute 16-bit position.
      case 0:
        break;
      // Mode 1 takes the upper 16 bits from the word before the header. A header 0x00031235 with
      // 0x0002 in the preceding word's low half gives 0x00021234.
      case 1:
        if (at < 4) return kPalErrMalformedDescriptor;
        next |= (read(at - 4) & 0xFFFF) << 16;
        break;
      // Mode 2 makes the pointer relative to this record, where 0 ends the list. A record at 0x100
      // with pointer 0x40 leads to 0x140.
      case 2:
        next = next ? at + next : 0;
        break;
      // Mode 3 is not a valid encoding.
      default:
        return kPalErrMalformedDescriptor;
    }
    at = next;
  }
  return 0;
}

// The slot and serial number the capabilities give, into the device.
void storeCapabilities(iDevice *device, const tBusFlavorPCI::tFirmwareCapabilities &fw) {
  auto *d = static_cast<tDevice *>(device);
  int32_t s = 0;
  if (d->get(kDevU32AttrSlot, &s) == 0xFFFFFFFF && fw.geographicAddress != 0 && fw.geographicAddress != 31)
    d->setWithoutNotification(kDevU32AttrSlot, fw.geographicAddress, &s);
  if (d->get(kDevU32AttrSerialLow, &s) == 0 && d->get(kDevU32AttrSerialHigh, &s) == 0 && fw.serialNumber) {
    d->setWithoutNotification(kDevU32AttrSerialLow, uint32_t(fw.serialNumber), &s);
    d->setWithoutNotification(kDevU32AttrSerialHigh, uint32_t(fw.serialNumber >> 32), &s);
  }
}

}  // namespace

// Loads the capability record once. loaded is set after the atomic section whatever its result, so
// a failed parse is not retried. An early failure (no accessor, no window) leaves it unset.
void tBusFlavorPCI::getFirmwareCapabilities(int32_t &status) {
  // An incoming error makes the call do nothing, which lets callers chain steps on one status.
  if (firmware.loaded || palIsError(status)) return;
  tVornAccessor holder(this);
  if (!holder.accessor) return palMergeStatus(&status, kPalErrMemoryFull);
  tVornPlace at;
  int32_t r = locateVorn(this, at);
  if (!palIsError(r)) r = locateFirmwareWindow(this, at);
  if (palIsError(r)) return palMergeStatus(&status, r);
  tVornAccess io{holder.accessor};
  // Works on a copy that replaces the stored record in one assignment after the atomic section.
  tFirmwareCapabilities fw = firmware;
  tVornLocator locator;
  uint64_t v = at.v, a = at.a;
  // Positions are offsets into the image, relative to the firmware window's kernel address.
  auto read = [&](uint32_t p) { return io.read(a + p); };
  // With a 0x1000-byte window, 0xFF4 is valid (0xFF4 + 12 = 0x1000) but 0xFF8 is not.
  auto valid = [&](uint32_t p) { return (p & 3) == 0 && uint64_t(p) + 12 <= at.length; };
  r = vornAtomically(bus, [&]() -> int32_t {
    // The five registers are saved so they can be restored in reverse order once the image has
    // been read.
    uint32_t b0 = io.read(v + kVornB0), c0 = io.read(v + kVornWindow1), d4 = io.read(v + kVornPage),
             c4 = io.read(v + kVornWindow2), f4 = io.read(v + kVornWindowControl);
    io.write(v + kVornB0, 0);
    io.write(v + kVornWindow1, 0);
    io.write(v + kVornPage, 0);
    // A physical base of 0xF7800000 with code 15 gives 0xF780008F.
    io.write(v + kVornWindow2, uint32_t(at.p & 0xFFFFFF00) | at.code | 0x80);
    io.write(v + kVornWindowControl, f4 | 1);
    // The result stays malformed unless one of the two recognised tags is found.
    int32_t result = kPalErrMalformedDescriptor;
    // Scans at most 16 eight-byte tag/value pairs in the first 128 bytes of the image, never past
    // the window. A tag of 0xFFFFFFFF ends the scan.
    for (uint32_t off = 0; off + 8 <= 128 && off + 8 <= at.length; off += 8) {
      uint32_t tag = read(off);
      if (tag == 0xFFFFFFFF) break;
      // This tag gives the capability-list offset. An offset of 0 means there is no list, which
      // counts as success.
      if (tag == 0x02000054) {
        fw.listOffset = read(off + 4);
        if (fw.listOffset == 0) {
          result = 0;
          break;
        }
        result = parseCapabilityList(fw.listOffset, read, valid, fw, locator);
        if (palIsError(result)) break;
      } else if (tag == 0x03000054) {
        uint32_t t = read(off + 4);
        if (t >= 7 && t <= 31) fw.firmwareDataSize = fw.configurationTail = 1u << t;
        if (result == kPalErrMalformedDescriptor) result = 0;
      }
    }
    if (!palIsError(result) && locator.present) {
      // Descriptor bits 16..20 are the shift, bits 8..10 the width and bits 0..3 the kind. For
      // example, 0x00030201 means shift 3, width 2, kind 1.
      uint32_t shift = (locator.descriptor >> 16) & 0x1F, width = (locator.descriptor >> 8) & 7;
      uint32_t kind = locator.descriptor & 0xF, location = locator.location;
      uint64_t address = 0, limit = 0;
      // Kind 1 places the location inside the register block.
      if (kind == 1) {
        address = v + location;
        limit = v + at.vLength;
      } else if (kind == 2) {
        io.write(v + kVornWindow2, 0);
        io.write(v + kVornWindow1, uint32_t(at.p & 0xFFFFFF00) | 0x80);
        address = a + location;
        limit = a + at.length;
      } else if (kind == 3) {
        uint32_t g = shiftedBit(at.code + 1);
        io.write(v + kVornWindowControl, io.read(v + kVornWindowControl) & ~1u);
        io.write(v + kVornPage, location & ~(g - 1));
        address = a + (location & (g - 1));
        limit = a + at.length;
      }
      // Any other kind leaves the address at 0. That case, a width other than 1, 2 or 4, and a
      // read past the limit all give NotPossible.
      if ((width != 1 && width != 2 && width != 4) || !address || address + width > limit) {
        result = kPalErrNotPossible;
      } else {
        int s = 0;
        uint32_t value = width == 1   ? holder.accessor->read8(address, kBusTransferRead, s)
                         : width == 2 ? holder.accessor->read16(address, kBusTransferRead, s)
                                      : holder.accessor->read32(address, kBusTransferRead, s);
        palMergeStatus(&io.status, s);
        // Takes a 5-bit field. A value of 0x68 with shift 3 gives (0x68 >> 3) & 0x1F = 13.
        fw.geographicAddress = uint8_t((value >> shift) & 0x1F);
      }
    }
    fw.loaded = 1;
    // Restores the registers in the reverse of the order they were saved.
    io.write(v + kVornWindowControl, f4);
    io.write(v + kVornPage, d4);
    io.write(v + kVornWindow2, c4);
    io.write(v + kVornWindow1, c0);
    io.write(v + kVornB0, b0);
    return result;
  });
  // Nothing is read past the window that holds the image.
  if (fw.firmwareDataSize > at.length) fw.firmwareDataSize = uint32_t(at.length);
  if (fw.configurationTail > at.length) fw.configurationTail = uint32_t(at.length);
  firmware = fw;
  firmware.loaded = 1;
  // Access errors are merged even when parsing succeeded.
  palMergeStatus(&r, io.status);
  palMergeStatus(&status, r);
  // Runs whatever r holds, using whichever fields were filled.
  storeCapabilities(device, firmware);
}

// Triggers the lazy load first. A null status uses a local, so load errors are dropped.
uint32_t tBusFlavorPCI::getRomSize(int32_t *status) {
  int32_t local = 0;
  getFirmwareCapabilities(status ? *status : local);
  return firmware.firmwareDataSize;
}

uint32_t tBusFlavorPCI::getVORNConfigurationTail(int32_t *status) {
  int32_t local = 0;
  getFirmwareCapabilities(status ? *status : local);
  return firmware.configurationTail;
}

// Bit 31 of length selects a write and the low 31 bits are the byte count, so 0x80000010 writes 16
// bytes. length is left holding the count without the flag.
int32_t tBusFlavorPCI::getFirmwareData(unsigned int offset, unsigned char *data, unsigned int &length) {
  int32_t r = 0;
  getFirmwareCapabilities(r);
  if (palIsError(r)) return r;
  bool write = length & 0x80000000u;
  length &= 0x7FFFFFFFu;
  int32_t s = 0;
  // Only devices whose actual vendor is kMakerVendor have a firmware image here.
  if (!device || device->get(kDevU32AttrActualVendor, &s) != kMakerVendor) return kPalErrNotFound;
  if (!data) return kPalErrNullOrUnregistered;
  if (offset >= firmware.firmwareDataSize) return write ? kPalErrWriteOffset : kPalErrReadOffset;
  // 64-bit arithmetic avoids wrap-around. With a 0x8000-byte image, offset 0x7FF0 plus length 0x20
  // reaches 0x8010 and is refused.
  if (uint64_t(offset) + length > firmware.firmwareDataSize) return write ? kPalErrWriteLength : kPalErrReadLength;
  // A zero-length request succeeds without touching hardware.
  if (length == 0) return 0;
  tVornAccessor holder(this);
  if (!holder.accessor) return kPalErrMemoryFull;
  tVornPlace at;
  r = locateVorn(this, at);
  if (!palIsError(r)) r = locateFirmwareWindow(this, at);
  if (palIsError(r)) return r;
  // The range must also fit the window's mapping, which can be smaller than the declared size.
  if (uint64_t(offset) + length > at.length) return write ? kPalErrWriteLength : kPalErrReadLength;
  tVornAccess io{holder.accessor};
  uint64_t v = at.v;
  r = vornAtomically(bus, [&]() -> int32_t {
    // Unlike the capability load, B0 is left untouched. Only the two windows, the page and the
    // control register are saved and changed.
    uint32_t c0 = io.read(v + kVornWindow1), d4 = io.read(v + kVornPage);
    io.write(v + kVornWindow1, 0);
    io.write(v + kVornPage, 0);
    uint32_t c4 = io.read(v + kVornWindow2);
    io.write(v + kVornWindow2, uint32_t(at.p & 0xFFFFFF00) | at.code | 0x80);
    uint32_t f4 = io.read(v + kVornWindowControl);
    io.write(v + kVornWindowControl, f4 | 1);
    // Transfers one byte at a time. Each access's error is collected and the loop continues.
    for (uint32_t i = 0; i < length; ++i) {
      int st = 0;
      uint64_t address = at.a + offset + i;
      if (write)
        holder.accessor->write8(address, data[i], kBusTransferWrite, st);
      else
        data[i] = holder.accessor->read8(address, kBusTransferRead, st);
      palMergeStatus(&io.status, st);
    }
    io.write(v + kVornWindowControl, f4);
    io.write(v + kVornPage, d4);
    io.write(v + kVornWindow2, c4);
    io.write(v + kVornWindow1, c0);
    // Access errors reach the caller through io.status, merged after the atomic call.
    return 0;
  });
  palMergeStatus(&r, io.status);
  return r;
}

// Masks the low nibble of each half before comparing. Raw 0x40153117 becomes 0x40103110, which is
// kind 2.
uint32_t tBusFlavorPCI::getVORNChipKind(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // An incoming error returns None without touching hardware.
  if (palIsError(*status)) return kVORNChipNone;
  tVornAccessor holder(this);
  if (!holder.accessor) {
    palMergeStatus(status, kPalErrMemoryFull);
    return kVORNChipNone;
  }
  tVornPlace at;
  int32_t r = locateVorn(this, at);
  if (palIsError(r)) {
    palMergeStatus(status, r);
    return kVORNChipNone;
  }
  tVornAccess io{holder.accessor};
  // The value is classified even if the read failed. The access error is still reported through
  // status.
  uint32_t raw = io.read(at.v + kVornIdentification), value = raw & ~0x000F000Fu;
  palMergeStatus(status, io.status);
  switch (value) {
    case 0x40103110:
      return 2;
    case 0x40103120:
      return 4;
    case 0x40103130:
      return 5;
    case 0x40103140:
      return 3;
    default:
      // The full chip's channel count (2) is part of its signature.
      return (raw & 0xFFFF00F0) == 0x48320000 ? kVORNChipFull : kVORNChipNone;
  }
}

// Window set-up for class A devices, then the retry register. The daq classes get their windows
// from firmware data, while vxi devices have BAR0 moved onto the register block.
int32_t tBusFlavorPCI::_setupVORNWindows(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) {
  tVornPlace at;
  int32_t r = locateVorn(this, at);
  if (palIsError(r)) return r;
  tVornAccessor holder(this);
  if (!holder.accessor) return kPalErrMemoryFull;
  tVornAccess regs{holder.accessor};
  uint64_t v = at.v;
  int32_t s = 0;
  uint32_t deviceClass = device->get(kDevEnumAttrClass, &s);
  if (setting(device, kSettingClassA).value != 0) {
    if (deviceClass == palFourCC(" daq") || deviceClass == palFourCC("daqx")) {
      if (palIsError(r = locateFirmwareWindow(this, at))) return r;
      if (!config) return kPalErrMissing;
      // Offset 4 is the PCI command register. Bits 1 and 2 enable memory space and bus mastering.
      config->write16(reinterpret_cast<const uint16_t *>(uintptr_t(4)), config16(config, 4) | 6, kBusTransferWrite);
      uint32_t waited = 0;
      // Waits up to 2000 one-millisecond sleeps for bit 0x4000 to clear, stopping early on an
      // access error.
      while ((regs.read(v + kVornStatus) & 0x4000) && waited < 2000 && !palIsError(regs.status)) {
        IOSleep(1);
        ++waited;
      }
      if (regs.read(v + kVornStatus) & 0x4000) {
        tSSBasicString<char> name;
        static_cast<tDevice *>(device)->_getDisplayName(name);
        VORN_LOG(2480, "Problem initializing %s\n", name.c_str());
        return kPalErrMalformedDescriptor;
      }
      // r is 0 here, so the capability load runs unless it has already been done.
      getFirmwareCapabilities(r);
      uint32_t tail = firmware.configurationTail;
      uint8_t window[12] = {}, serial[4] = {};
      unsigned int length = sizeof window;
      // Reads the 12 bytes starting 32 before the tail. With a tail below 32 the buffer stays
      // zero, which falls through to the default windows below.
      if (!palIsError(r) && tail >= 32) palMergeStatus(&r, getFirmwareData(tail - 32, window, length));
      length = sizeof serial;
      // The 32-bit big-endian word at image offset 4 becomes the low serial. It is set with
      // notification and overrides any earlier value.
      if (!palIsError(r)) palMergeStatus(&r, getFirmwareData(4, serial, length));
      if (palIsError(r)) return r;
      device->set(kDevU32AttrSerialLow, be32(serial), &s);
      regs.write(v + kVornWindowControl, regs.read(v + kVornWindowControl) & ~1u);
      // window[0] holds flags: bit 0 enables window 1 and bit 1 enables window 2. Their values are
      // big-endian at bytes 4 and 8.
      uint32_t f = window[0], value1 = be32(window + 4), value2 = be32(window + 8);
      // Blank flags (0 or 0xFF) enable only window 1, with the base's 256-byte-aligned bits and
      // 0x80. A base of 0xF7801000 gives 0xF7801080.
      if (f == 0 || f == 0xFF) {
        f = 1;
        value1 = uint32_t(at.p & 0xF00) | 0x80;
      }
      regs.write(v + kVornWindow1, (f & 1) ? value1 | uint32_t(at.p & 0xFFFFF000) : 0);
      regs.write(v + kVornWindow2, (f & 2) ? value2 | uint32_t(at.p & 0xFFFFFF00) : 0);
    } else if (deviceClass == palFourCC(" vxi") && device->get(kDevEnumAttrBusVariant, &s) != palFourCC("1394") &&
               config && config32(config, 0x10) == 0) {
      // The status of this get is ignored. On failure the offset stays 0.
      tBusVornLocation where{};
      get(uint32_t(palFourCC("vorn")), uint32_t(sizeof where), static_cast<void *>(&where));
      // By the PCI layout, 0x10 and 0x14 are BAR0 and BAR1. The word at 0x40 is saved and restored
      // around the move.
      uint32_t b = config32(config, 0x14), saved = config32(config, 0x40);
      uint32_t moved = b + uint32_t(where.offset);
      // Keeps bit 0 and the upper 24 bits, and puts 0xAA in bits 1..7.
      config->write32(reinterpret_cast<const uint32_t *>(uintptr_t(0x40)), (saved & 0xFFFFFF01) | 0xAA,
                      kBusTransferWrite);
      config->write32(reinterpret_cast<const uint32_t *>(uintptr_t(0x10)), moved, kBusTransferWrite);
      // A set bit 0 in a PCI BAR marks I/O space, which selects the I/O accessor. Without that
      // accessor the write is skipped.
      iDeviceAccessor *through = (b & 1) ? io : memory;
      if (through)
        through->write32(reinterpret_cast<const uint32_t *>(uintptr_t(v + kVornB0)), moved | 0x80, kBusTransferWrite);
      config->write32(reinterpret_cast<const uint32_t *>(uintptr_t(0x40)), saved, kBusTransferWrite);
    }
  }
  // 0xFFFFFFFF means the retry register is left alone.
  uint32_t retry = setting(device, kSettingRetry).value;
  if (retry != 0xFFFFFFFF) {
    int32_t ps = 0;
    bool single = tPALSysInfo::getActiveProcessors(&ps) < 2;
    // Skips the write only when the SMP setting is on and fewer than two processors are active.
    // The processor query's status is ignored.
    if (!(setting(device, kSettingRetrySMP).value != 0 && single)) regs.write(v + kVornRetry, retry);
  }
  // Only memory-accessor errors are collected. Configuration-space writes are not checked.
  return regs.status;
}

int32_t tBusFlavorPCI::_discoverDMAChannels() {
  int32_t s = 0;
  uint32_t word = device->get(kDevU32AttrConfigurationWord, &s);
  // The caching bit is kept only together with the ELC bit.
  elcFlags = (word & kDevConfigELC) ? word & (kDevConfigELC | kDevConfigELCCaching) : 0;
  darFlag = (word & kDevConfigDAR) ? 1 : 0;
  tVornPlace at;
  int32_t r = locateVorn(this, at);
  if (palIsError(r)) return r;
  tVornAccessor holder(this);
  if (!holder.accessor) return kPalErrMemoryFull;
  tVornAccess regs{holder.accessor};
  uint64_t v = at.v;
  uint32_t identification = regs.read(v + kVornIdentification);
  // The register has room for 15 channels; the tables hold eight.
  uint32_t channels = (identification >> 16) & 0xF;
  if (channels > kMaxChannels) channels = kMaxChannels;
  tSSVector<tDevSignal> list;
  // Each channel is listed as signal {1, k}. With DAR on, it also gets a channel-table record.
  for (uint32_t k = 0; k < channels && !palIsError(r); ++k) {
    if (!list.append(tDevSignal{1, k})) r = kPalErrMemoryFull;
    if (!darFlag || palIsError(r)) continue;
    // Allocated once and zero-initialised, and reused by later discoveries.
    if (!channelTable) {
      channelTable = new (std::nothrow) tChannelRecord[kMaxChannels]();
      if (!channelTable) {
        r = kPalErrMemoryFull;
        break;
      }
    }
    uint8_t b[12] = {};
    unsigned int length = sizeof b;
    // Every channel reads the same 12 bytes at data size - 44. Only the masks move with k: b[6] &
    // 0x1F = 4 with k = 2 gives 0x40.
    uint32_t size = getRomSize(&r);
    if (!palIsError(r)) r = getFirmwareData(size - 44, b, length);
    // The table is freed on failure, so channel words then read as 0.
    if (palIsError(r)) {
      delete[] channelTable;
      channelTable = nullptr;
      break;
    }
    channelTable[k] = {
        {be16(b), be16(b + 6), be16(b + 2), be16(b + 8), shiftedBit((b[6] & 0x1F) + k), shiftedBit((b[8] & 0x1F) + k)}};
  }
  if (!palIsError(r)) device->set(kDevSignalAttrDMAChannels, list, &r);
  // Written even after an error, from the probe register's value.
  regs.write(v + kVornChannelConfig, regs.read(v + kVornChannelProbe) != 0 ? 0x480 : 0x80);

  // Indexed by chip kind, so kind 2 has 4 lines and kind 3 has 8. Kinds above 5 have none.
  static const uint32_t lineCounts[] = {0, 2, 4, 8, 4, 4};
  uint32_t kind = getVORNChipKind(&r);
  uint32_t lines = kind < 6 ? lineCounts[kind] : 0;
  tSSVector<tDevSignal> lineList;
  for (uint32_t line = 0; line < lines && !palIsError(r); ++line) {
    if (!lineList.append(tDevSignal{1, line})) {
      r = kPalErrMemoryFull;
      break;
    }
    // Without ELC, lines are only listed.
    if (!(elcFlags & kDevConfigELC)) continue;
    if (line >= kMaxRequestLines) {
      r = kPalErrNotPossible;
      break;
    }
    uint32_t tail = getVORNConfigurationTail(&r);
    uint8_t b[16] = {}, last[16] = {};
    unsigned int length = sizeof b;
    if (!palIsError(r)) r = getFirmwareData(tail - 16, b, length);
    memcpy(last, b, sizeof last);
    if (!palIsError(r) && line >= 4) {
      length = sizeof last;
      r = getFirmwareData(tail - 48, last, length);
    }
    if (palIsError(r)) break;
    uint32_t shift = line < 4 ? line : line + 4;
    uint32_t maskA = shiftedBit((b[12] & 0x1F) + shift), maskB = shiftedBit((b[14] & 0x1F) + shift);
    tRequestLineRecord &record = requestLines[line];
    uint32_t elcOffset = be16(last + ((2 * line) & 6));
    record = {0,
              {be16(b + 8), be16(b + 12), be16(b + 10), be16(b + 14), maskA, maskA << 4, maskB, maskB << 4, elcOffset}};
    // An offset of 0xFFFF means the line has no ELC table, and its flags stay 0.
    if (elcOffset == 0xFFFF) continue;
    record.flags |= 1u << 30;
    // The table runs to its first word whose fourth byte is 0xFF.
    uint32_t size = getRomSize(&r), words = 0;
    bool ended = false;
    for (uint32_t at4 = elcOffset; !ended && uint64_t(at4) + 4 <= size && !palIsError(r); at4 += 4, ++words) {
      uint8_t w[4];
      length = 4;
      r = getFirmwareData(at4, w, length);
      ended = w[3] == 0xFF;
    }
    if (palIsError(r)) break;
    if (!ended) {
      r = kPalErrMalformedDescriptor;
      break;
    }
    // The old table is freed and its count zeroed before the replacement, so a failed allocation
    // leaves no stale count.
    delete[] elcTables[line];
    elcTables[line] = new (std::nothrow) uint32_t[words];
    elcTableWords[line] = 0;
    if (!elcTables[line]) {
      r = kPalErrMemoryFull;
      break;
    }
    length = words * 4;
    // Reads the whole table in one request of words * 4 bytes.
    r = getFirmwareData(elcOffset, reinterpret_cast<unsigned char *>(elcTables[line]), length);
    if (palIsError(r)) {
      delete[] elcTables[line];
      elcTables[line] = nullptr;
      break;
    }
    // Reverses the byte order of each word, matching the big-endian reads used elsewhere.
    for (uint32_t i = 0; i < words; ++i) elcTables[line][i] = __builtin_bswap32(elcTables[line][i]);
    elcTableWords[line] = words;
  }
  if (!palIsError(r)) device->set(kDevSignalAttrDMARequests, lineList, &r);
  // Register access errors join whatever the discovery produced.
  palMergeStatus(&r, regs.status);
  return r;
}

// Checks the register block's signature and version, waits for the firmware to be ready, then
// walks the capability list through a paged window. The page and window registers are restored
// before returning.
int32_t tBusFlavorPCI::_startExpressFirmware() {
  int32_t s = 0;
  uint64_t base = get(kBusU64AttrWindowKernel, kBusWindowAbsolute, kExpressWindow, &s);
  uint64_t length = get(kBusU64AttrWindowLength, kBusWindowAbsolute, kExpressWindow, &s);
  if (palIsError(s) || !base || length < 0x100) return kPalErrNotFound;
  tVornAccessor holder(this);
  if (!holder.accessor) return kPalErrMemoryFull;
  tVornAccess regs{holder.accessor};
  if (regs.read(base) != 0xC0107AD0) return kPalWarnExpressFirmware;
  if (regs.read(base + 8) != 2) return kPalWarnExpressCheck;
  uint32_t ready = 0;
  // Polls up to 20000 one-millisecond sleeps for the low two bits to become non-zero. Only the
  // value 2 counts as ready.
  for (uint32_t waited = 0; !(ready = regs.read(base + 0x58) & 3) && waited < 20000 && !palIsError(regs.status);
       ++waited)
    IOSleep(1);
  if (ready != 2) return kPalWarnExpressFirmware;
  if (regs.read(base + 0x18) <= 0xFFFFFF) return kPalWarnExpressCheck;
  // The window word's low 5 bits give log2 of the span and bits 8..31 its offset in the mapping.
  // 0x00400010 means a 0x10000-byte span at 0x400000.
  uint32_t page = regs.read(base + 0xE0), w = regs.read(base + 0xC0);
  uint32_t span = shiftedBit(w & 0x1F);
  uint64_t windowAt = w & 0xFFFFFF00;
  // The span must be at least 256 bytes.
  if (!(w & 0xFFFFFF00) || span <= 0xFF) return kPalWarnExpressFirmware;
  // The paged window must lie inside BAR0's mapping.
  if (windowAt + span > length) return kPalWarnExpressCheck;
  // Bit 0x80 stays set while the list is read and is restored with the original word.
  regs.write(base + 0xC0, w | 0x80);
  uint32_t mask = ~(span - 1), current = page;
  // Maps an image address through the window, changing the page only when needed. With a 0x10000
  // span, 0x23456 selects page 0x20000 and reads offset 0x3456.
  auto paged = [&](uint32_t x) {
    if ((x & mask) != current) {
      current = x & mask;
      regs.write(base + 0xE0, current);
    }
    return regs.read(base + windowAt + (x & ~mask));
  };
  int32_t r = 0;
  // The word at 12 points to a record whose bit 0 selects the list pointer at 16 or 20. Both
  // pointers must be non-zero and word-aligned.
  uint32_t q = paged(12);
  if (!q || (q & 3)) r = kPalWarnExpressFirmware;
  uint32_t list = 0;
  if (!r) {
    uint32_t x = paged(q);
    list = paged(16 + 4 * (x & 1));
    if (!list || (list & 3)) r = kPalWarnExpressFirmware;
  }
  if (!r) {
    tFirmwareCapabilities fw = firmware;
    tVornLocator locator;
    r = parseCapabilityList(
        list, paged, [](uint32_t p) { return (p & 3) == 0 && p <= 0xFFFFFFF0u; }, fw, locator);
    // Only a successful parse replaces the record and marks it loaded.
    if (!palIsError(r)) {
      firmware = fw;
      firmware.loaded = 1;
      storeCapabilities(device, firmware);
    }
  }
  regs.write(base + 0xE0, page);
  regs.write(base + 0xC0, w);
  palMergeStatus(&r, regs.status);
  return r;
}

// A channel of the board's VORN chip; one whose construction failed is
// reset and deleted.
iDMAChannel *tBusFlavorPCI::createDMAChannel(unsigned int requestLine, unsigned int channel) {
  int32_t s = 0;
  // Only devices whose configuration word marks a VORN chip get channels.
  if (!device || !(device->get(kDevU32AttrConfigurationWord, &s) & kDevConfigVornChip)) return nullptr;
  uint32_t kind = getVORNChipKind(&s);
  if (palIsError(s)) return nullptr;
  int32_t made = 0;
  tVORNFamilyChannel *c = nullptr;
  if (kind == kVORNChipFull)
    c = new tVORNChannel(bus, channel, requestLine, elcFlags, darFlag, &made);
  else if (kind >= 2 && kind <= 5)
    c = new tMiniVORNChannel(bus, channel, requestLine, elcFlags, darFlag, &made);
  // c is null when the kind is neither the full chip nor 2..5.
  if (!c) return nullptr;
  if (palIsError(made)) {
    int32_t r = 0;
    // The failed channel is reset before deletion. The reset's status is ignored.
    c->control(kDMAControlReset, &r);
    delete c;
    return nullptr;
  }
  return c;
}

// Passes result through, merging the status of any step that runs. Other vendors, root bus devices
// and devices with none of the five settings return it unchanged.
int32_t tBusFlavorPCI::_startVORN(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory,
                                  int32_t result) {
  int32_t s = 0;
  if (device->get(kDevU32AttrActualVendor, &s) != kMakerVendor ||
      device->get(kDevEnumAttrBusType, &s) == palFourCC("root"))
    return result;
  bool geographic = setting(device, kSettingGeographicInHardware).value == 1;
  bool classA = setting(device, kSettingClassA).value == 1, classB = setting(device, kSettingClassB).value == 1;
  bool retry = setting(device, kSettingRetry).value != 0xFFFFFFFF;
  bool preferred = setting(device, kSettingPreferredWindow).value != 0;
  if (!(geographic || classA || retry || classB || preferred)) return result;
  // The unknown link-width code selects the VORN path. Otherwise only the express product is
  // handled.
  if (device->get(kDevEnumAttrLinkWidth, &s) == kPciUnknownCode) {
    // Each step sees the merged status and does nothing once it is an error.
    if (setting(device, kSettingClassA).value != 0 || retry)
      if (!palIsError(result)) palMergeStatus(&result, _setupVORNWindows(config, io, memory));
    if (setting(device, kSettingGeographicInHardware).value != 0) getFirmwareCapabilities(result);
    if (setting(device, kSettingClassB).value != 0)
      if (!palIsError(result)) palMergeStatus(&result, _discoverDMAChannels());
    return result;
  }
  // For the express product, a failed start is logged and dropped. Only success or warnings are
  // merged into result.
  if (device->get(kDevU32AttrProduct, &s) != kExpressProduct) return result;
  int32_t r = _startExpressFirmware();
  if (palIsError(r)) {
    tSSBasicString<char> name;
    static_cast<tDevice *>(device)->_getDisplayName(name);
    VORN_LOG(2560, "Problem initializing %s\n", name.c_str());
    return result;
  }
  palMergeStatus(&result, r);
  return result;
}

const uint32_t *tBusFlavorPCI::getELCTable(uint32_t requestLine, uint32_t *words) {
  // Lines out of range or without a table give null and a count of 0.
  bool has = requestLine < kMaxRequestLines && elcTables[requestLine];
  if (words) *words = has ? elcTableWords[requestLine] : 0;
  return has ? elcTables[requestLine] : nullptr;
}

uint32_t tBusFlavorPCI::getRequestLineWord(uint32_t requestLine, uint32_t word) {
  // Word 0 is the flags and words 1..9 are the stored values. Anything out of range reads as 0.
  if (requestLine >= kMaxRequestLines || word > 9) return 0;
  return word == 0 ? requestLines[requestLine].flags : requestLines[requestLine].values[word - 1];
}

uint32_t tBusFlavorPCI::getChannelTableWord(uint32_t channel, uint32_t word) {
  // Without a channel table, or with an index out of range, the word reads as 0.
  if (!channelTable || channel >= kMaxChannels || word >= 6) return 0;
  return channelTable[channel].words[word];
}
