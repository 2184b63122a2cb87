// Accessors: pointer-addressed accesses over address references, the
// shared copies and block moves, the atomic variants and the simulated
// accessor with the registry of simulated window memory.
#include <string.h>

#include <iterator>
#include <map>
#include <mutex>

#include "qv/pal/kernel/busAccessorK.h"

namespace {

// Accessor methods carry status as int, while the pal status helpers take int32_t *. The cast
// relies on int being 32 bits wide.
int32_t *statusOf(int &status) { return reinterpret_cast<int32_t *>(&status); }

// Plain kernel memory on the buffer side of a copy.
uint64_t loadPlain(uint64_t address, uint32_t width) {
  // memcpy places no alignment demand on the address. v starts at 0, so its bytes beyond width
  // stay 0.
  uint64_t v = 0;
  memcpy(&v, reinterpret_cast<const void *>(address), width);
  return v;
}
// Writes only the first width bytes of value's storage, again with no alignment demand.
void storePlain(uint64_t address, uint32_t width, uint64_t value) {
  memcpy(reinterpret_cast<void *>(address), &value, width);
}

// The widest unit of the candidates (descending powers of two up to max)
// that widths allow, that divides both addresses and that fits in room; 0
// when there is none.
uint32_t pickUnit(uint32_t max, uint32_t widthsA, uint64_t a, uint32_t widthsB, uint64_t b, uint64_t room) {
  // Tries widths from max downward by halving. Example: with max 4, both masks allowing
  // everything, a = 0x1002, b = 0x2000 and room 10, width 4 fails because 0x1002 % 4 is 2, so 2 is
  // the answer.
  for (uint32_t w = max; w; w >>= 1) {
    if (w > room) continue;
    if (!(widthsA & w) || !(widthsB & w)) continue;
    if (a % w || b % w) continue;
    return w;
  }
  return 0;
}

// A run of length bytes split into pieces of one unit, and then, for the
// tail, of narrower units, so that nothing reaches past the end.
struct tPiece {
  uint64_t at;
  uint32_t width;
};
template <class F>
bool forEachPiece(uint32_t unit, uint32_t widthsA, uint64_t a, uint32_t widthsB, uint64_t b, uint64_t length,
                  bool backwards, F f) {
  // Whole units come first. Example: with unit 4 and length 11, whole is 8; the tail loop then
  // plans {8, 2} and {10, 1} when both addresses are 4-aligned and the masks allow 2 and 1.
  uint64_t whole = length - length % unit;
  // The tail lies above the whole units: with the units aligned, each
  // narrower piece stays aligned too.
  tPiece tail[8];
  // The tail is shorter than unit and each piece is at least one byte. So it holds at most unit -
  // 1 pieces, seven for a unit of 8, which fits tail's eight slots.
  unsigned pieces = 0;
  for (uint64_t at = whole; at < length;) {
    uint32_t w = pickUnit(unit >> 1, widthsA, a + at, widthsB, b + at, length - at);
    // The tail is planned before f runs even once. A width that cannot be met therefore fails the
    // whole run with no access made.
    if (!w) return false;
    tail[pieces++] = {at, w};
    at += w;
  }
  // Backwards runs the tail from its highest piece down, then the whole units from the top. A copy
  // onto an overlapping higher range thus reads every byte before overwriting it.
  if (backwards) {
    while (pieces) f(tail[--pieces]);
    for (uint64_t at = whole; at;) {
      // at is reduced before the call, so the first whole unit handled is at whole - unit and the
      // last at 0.
      at -= unit;
      f(tPiece{at, unit});
    }
  } else {
    // Forwards runs the whole units from 0 upward, then the tail in its planned order.
    for (uint64_t at = 0; at < whole; at += unit) f(tPiece{at, unit});
    for (unsigned i = 0; i < pieces; ++i) f(tail[i]);
  }
  return true;
}

}  // namespace

iDeviceAccessor::~iDeviceAccessor() {}

// --------------------------------------------------- pointer-addressed forms

void iBusAccessor::write8(const uint8_t *address, uint32_t value, uint32_t flags) {
  // The pointer forms turn the pointer into a 64-bit address and report through the accessor's own
  // accessorStatus rather than a caller's status.
  write8(uint64_t(reinterpret_cast<uintptr_t>(address)), value, flags, accessorStatus);
}
void iBusAccessor::write16(const uint16_t *address, uint32_t value, uint32_t flags) {
  write16(uint64_t(reinterpret_cast<uintptr_t>(address)), value, flags, accessorStatus);
}
void iBusAccessor::write32(const uint32_t *address, uint32_t value, uint32_t flags) {
  write32(uint64_t(reinterpret_cast<uintptr_t>(address)), value, flags, accessorStatus);
}
uint8_t iBusAccessor::read8(const uint8_t *address, uint32_t flags) {
  return read8(uint64_t(reinterpret_cast<uintptr_t>(address)), flags, accessorStatus);
}
uint16_t iBusAccessor::read16(const uint16_t *address, uint32_t flags) {
  return read16(uint64_t(reinterpret_cast<uintptr_t>(address)), flags, accessorStatus);
}
uint32_t iBusAccessor::read32(const uint32_t *address, uint32_t flags) {
  return read32(uint64_t(reinterpret_cast<uintptr_t>(address)), flags, accessorStatus);
}

// Width 8, and any width other than 1, 2 and 4, gives a 64-bit read.
uint64_t iBusAccessor::readUnit(uint64_t address, uint32_t width, int &status) {
  switch (width) {
    case 1:
      return read8(address, kBusTransferRead, status);
    case 2:
      return read16(address, kBusTransferRead, status);
    case 4:
      return read32(address, kBusTransferRead, status);
    default:
      return read64(address, kBusTransferRead, status);
  }
}

// The narrow writes receive the value cut to 32 bits; only the 64-bit write gets it whole.
void iBusAccessor::writeUnit(uint64_t address, uint32_t width, uint64_t value, int &status) {
  switch (width) {
    case 1:
      write8(address, uint32_t(value), kBusTransferWrite, status);
      break;
    case 2:
      write16(address, uint32_t(value), kBusTransferWrite, status);
      break;
    case 4:
      write32(address, uint32_t(value), kBusTransferWrite, status);
      break;
    default:
      write64(address, value, kBusTransferWrite, status);
      break;
  }
}

// ------------------------------------------------------------------ copies

void iBusAccessor::copyMemory(iBusAccessor *other, uint32_t partner, uint32_t backwards,
                              const tBusMemoryReference *source, uint64_t sourceOffset,
                              const tBusMemoryReference *destination, uint64_t destinationOffset, const uint32_t *sizes,
                              uint32_t repeat, uint64_t length, int &status) {
  if (palIsError(status)) return;
  if (!source || !destination) {
    palSetError(statusOf(status), kPalErrNullOrUnregistered);
    return;
  }
  // With two distinct accessors and partner 0, the call is handed to other, with this as its
  // partner and partner set to 1. Example: A.copyMemory(B, 0, ...) becomes B.copyMemory(A, 1,
  // ...), where reader is A and writer is B; partner 1 prevents a second hand-over.
  if (other && other != this && partner == 0) {
    // The destination side's accessor makes the copy, once.
    other->copyMemory(this, 1, backwards, source, sourceOffset, destination, destinationOffset, sizes, repeat, length,
                      status);
    return;
  }
  // After a hand-over this accessor is the destination side's.
  iBusAccessor *reader = partner && other ? other : this;
  // Without other, or when other equals this, reader and writer are both this.
  iBusAccessor *writer = partner || !other ? this : other;
  uint64_t from = source->kernelAddress + sourceOffset;
  uint64_t to = destination->kernelAddress + destinationOffset;
  // A reference without a kernel mapping is treated as plain kernel memory at kernelAddress; one
  // with a mapping is reached through an accessor.
  bool sourcePlain = !source->kernelMapping, destinationPlain = !destination->kernelMapping;
  if (sourcePlain && destinationPlain) {  // no window: plain memory both sides
    // memmove copes with overlapping ranges, so backwards plays no part here.
    memmove(reinterpret_cast<void *>(to), reinterpret_cast<const void *>(from), length);
    return;
  }

  // Elements whose bytes are reversed, bounded by the length.
  auto swapped = [&](auto readByte, auto writeByte) {
    uint64_t at = 0;
    for (uint32_t r = 0; r < repeat && !palIsError(status); ++r)
      for (const uint32_t *s = sizes; s && *s && !palIsError(status); ++s) {
        // at never exceeds length, so length - at cannot wrap. An element that would pass the end
        // stops the whole copy; bytes after the last whole element are not written.
        if (*s > length - at) return;
        for (uint32_t b = 0; b < *s; ++b) writeByte(at + b, readByte(at + *s - 1 - b));
        at += *s;
      }
  };

  // Memory into a window: when the writer's deviceByteOrder is 0, its unit copy runs with write =
  // 1. Otherwise each element is reversed byte by byte, with plain loads on the memory side and
  // 8-bit window writes.
  if (sourcePlain) {  // memory to window
    if (writer->deviceByteOrder == 0) {
      writer->_copyMemory(1, destination, destinationOffset, from, length, status);
      return;
    }
    swapped([&](uint64_t i) { return uint8_t(loadPlain(from + i, 1)); },
            [&](uint64_t i, uint8_t v) { writer->write8(to + i, v, kBusTransferWrite, status); });
  } else if (destinationPlain) {  // window to memory
    // The mirror case, window into memory: the reader's unit copy runs with write = 0, or else
    // reversed elements are read byte by byte from the window.
    if (reader->deviceByteOrder == 0) {
      reader->_copyMemory(0, source, sourceOffset, to, length, status);
      return;
    }
    swapped([&](uint64_t i) { return reader->read8(from + i, kBusTransferRead, status); },
            [&](uint64_t i, uint8_t v) { storePlain(to + i, 1, v); });
  } else if ((reader->deviceByteOrder == 0) == (writer->deviceByteOrder == 0)) {
    if (reader == writer)
      reader->_copyMemory(backwards, source, sourceOffset, destination, destinationOffset, length, status);
    else
      reader->_copyMemory(writer, source, sourceOffset, destination, destinationOffset, length, status);
  } else {
    swapped([&](uint64_t i) { return reader->read8(from + i, kBusTransferRead, status); },
            [&](uint64_t i, uint8_t v) { writer->write8(to + i, v, kBusTransferWrite, status); });
  }
}

// Moves length bytes between a window and a plain buffer in the widest units both allow, up to 4
// bytes. When device and host byte orders differ, only 8-bit accesses are used; the buffer side
// accepts every width (~0u). Example: window address 0x1003, buffer 0x5000, length 6: the odd
// address refuses 4 and 2, so six 1-byte accesses run.
void iBusAccessor::_copyMemory(uint32_t write, const tBusMemoryReference *reference, uint64_t offset, uint64_t buffer,
                               uint64_t length, int &status) {
  if (palIsError(status) || !length) return;
  if (!reference) return palSetError(statusOf(status), kPalErrNullOrUnregistered);
  uint64_t address = reference->kernelAddress + offset;
  bool bytes = deviceByteOrder != hostByteOrder;
  uint32_t widths = bytes ? kBusAccessWidth8 : accessWidths;
  uint32_t unit = pickUnit(4, widths, address, ~0u, buffer, length);
  // Having no unit, or a tail that no allowed width fits, sets kPalErrNotPossible. After a piece
  // fails, the later pieces are still visited but skipped.
  if (!unit || !forEachPiece(unit, widths, address, ~0u, buffer, length, false, [&](tPiece p) {
        if (palIsError(status)) return;
        if (write)
          writeUnit(address + p.at, p.width, loadPlain(buffer + p.at, p.width), status);
        else
          storePlain(buffer + p.at, p.width, readUnit(address + p.at, p.width, status));
      }))
    palSetError(statusOf(status), kPalErrNotPossible);
}

// Window to window within one accessor, in units of up to 8 bytes, with both addresses bound by
// the same mask. A nonzero backwards walks from the end for overlapping ranges.
void iBusAccessor::_copyMemory(uint32_t backwards, const tBusMemoryReference *source, uint64_t sourceOffset,
                               const tBusMemoryReference *destination, uint64_t destinationOffset, uint64_t length,
                               int &status) {
  if (palIsError(status) || !length) return;
  if (!source || !destination) return palSetError(statusOf(status), kPalErrNullOrUnregistered);
  uint64_t from = source->kernelAddress + sourceOffset, to = destination->kernelAddress + destinationOffset;
  uint32_t widths = deviceByteOrder != hostByteOrder ? kBusAccessWidth8 : accessWidths;
  uint32_t unit = pickUnit(8, widths, from, widths, to, length);
  if (!unit || !forEachPiece(unit, widths, from, widths, to, length, backwards != 0, [&](tPiece p) {
        if (!palIsError(status)) writeUnit(to + p.at, p.width, readUnit(from + p.at, p.width, status), status);
      }))
    palSetError(statusOf(status), kPalErrNotPossible);
}

// Window to window across two accessors: this one reads and other writes, or this one writes too
// when other is null. If either side's byte orders differ, both sides drop to 8-bit accesses; with
// a null other, the write side gets a fixed mask.
void iBusAccessor::_copyMemory(iBusAccessor *other, const tBusMemoryReference *source, uint64_t sourceOffset,
                               const tBusMemoryReference *destination, uint64_t destinationOffset, uint64_t length,
                               int &status) {
  if (palIsError(status) || !length) return;
  if (!source || !destination) return palSetError(statusOf(status), kPalErrNullOrUnregistered);
  iBusAccessor *writer = other ? other : this;
  uint64_t from = source->kernelAddress + sourceOffset, to = destination->kernelAddress + destinationOffset;
  bool bytes = deviceByteOrder != hostByteOrder || writer->deviceByteOrder != writer->hostByteOrder;
  uint32_t readWidths = bytes ? kBusAccessWidth8 : accessWidths;
  uint32_t writeWidths = bytes ? kBusAccessWidth8 : (other ? other->accessWidths : 7u);
  uint32_t unit = pickUnit(8, readWidths, from, writeWidths, to, length);
  if (!unit || !forEachPiece(unit, readWidths, from, writeWidths, to, length, false, [&](tPiece p) {
        if (!palIsError(status)) writer->writeUnit(to + p.at, p.width, readUnit(from + p.at, p.width, status), status);
      }))
    palSetError(statusOf(status), kPalErrNotPossible);
}

// ------------------------------------------------------------ block moves

void iBusAccessor::moveBlock(uint32_t write, uint32_t fixedAddress, uint64_t address, uint64_t buffer, uint64_t length,
                             uint32_t width, int &status) {
  // The public form only guards against an error status. The atomic accessor overrides it so that
  // the same _moveBlock runs as one bus operation.
  if (!palIsError(status)) _moveBlock(write, fixedAddress, address, buffer, length, width, status);
}

void iBusAccessor::_moveBlock(uint32_t write, uint32_t fixedAddress, uint64_t address, uint64_t buffer, uint64_t length,
                              uint32_t width, int &status) {
  // A width other than 1, 2 or 4 returns with nothing moved and status untouched.
  if (palIsError(status) || (width != 1 && width != 2 && width != 4)) return;
  // Whole units, then a shorter tail in narrower units (nothing past the
  // buffer's end).
  for (uint64_t at = 0; at < length && !palIsError(status);) {
    // Halving keeps the last access inside the buffer. Example: with width 4 and length 7, the
    // accesses are 4 bytes at 0, 2 at 4 and 1 at 6.
    uint32_t w = width;
    while (w > length - at) w >>= 1;
    // With fixedAddress, every access goes to the same device address while the buffer side
    // advances.
    uint64_t device = fixedAddress ? address : address + at;
    if (write)
      writeUnit(device, w, loadPlain(buffer + at, w), status);
    else
      storePlain(buffer + at, w, readUnit(device, w, status));
    at += w;
  }
}

// --------------------------------------------------------- atomic variants

namespace {

// The atomic accessor whose copy or move runs on this thread: its own
// accesses inside that operation call the primitives directly.
thread_local iBusAccessorAtomic *tInsideOperation = nullptr;

// One access of an atomic accessor, run by the bus.
struct tBusAccessOperation : iBusAtomicOperation {
  // Codes 2 and 7 are unused. Like any code outside the list, they make operateAtomically answer
  // kPalErrNotPossible.
  enum : uint32_t {
    kCopy = 0,
    kMove = 1,
    kRead8 = 3,
    kRead16 = 4,
    kRead32 = 5,
    kRead64 = 6,
    kWrite8 = 8,
    kWrite16 = 9,
    kWrite32 = 10,
    kWrite64 = 11,
    kCodes = 12,
  };
  uint32_t code = 0;
  iBusAccessorAtomic *accessor = nullptr;
  uint64_t address = 0, value = 0;
  uint32_t flags = 0;
  // copy and move
  iBusAccessor *other = nullptr;
  uint32_t partner = 0, backwards = 0, write = 0, fixedAddress = 0, width = 0, repeat = 0;
  const tBusMemoryReference *source = nullptr, *destination = nullptr;
  uint64_t sourceOffset = 0, destinationOffset = 0, buffer = 0, length = 0;
  const uint32_t *sizes = nullptr;
  uint64_t result = 0;

  // Copy and move set tInsideOperation to this accessor for their duration, so the per-unit reads
  // and writes they make through the accessor's virtual methods run directly instead of asking the
  // bus again. The outer value is restored afterward, which nested operations rely on. Only copy
  // and move change it, so the early return for an unknown code leaves it as it was.
  int32_t operateAtomically() override {
    int s = 0;
    iBusAccessorAtomic *outer = tInsideOperation;
    if (code == kCopy || code == kMove) tInsideOperation = accessor;
    switch (code) {
      case kCopy:
        // The qualified calls reach the base copy and move. Calling the atomic overrides here
        // would build another operation and recurse.
        accessor->iBusAccessor::copyMemory(other, partner, backwards, source, sourceOffset, destination,
                                           destinationOffset, sizes, repeat, length, s);
        break;
      case kMove:
        accessor->iBusAccessor::_moveBlock(write, fixedAddress, address, buffer, length, width, s);
        break;
      case kRead8:
        result = accessor->_read8(address, flags, s);
        break;
      case kRead16:
        result = accessor->_read16(address, flags, s);
        break;
      case kRead32:
        result = accessor->_read32(address, flags, s);
        break;
      case kRead64:
        result = accessor->_read64(address, flags, s);
        break;
      case kWrite8:
        accessor->_write8(address, uint32_t(value), flags, s);
        break;
      case kWrite16:
        accessor->_write16(address, uint32_t(value), flags, s);
        break;
      case kWrite32:
        accessor->_write32(address, uint32_t(value), flags, s);
        break;
      case kWrite64:
        accessor->_write64(address, value, flags, s);
        break;
      default:
        return kPalErrNotPossible;
    }
    tInsideOperation = outer;
    return s;
  }
};

// Runs the operation on the bus (directly without one), merging its status.
void runOnBus(iBus *bus, iBusAtomicOperation &operation, int &status) {
  // Without a bus, the operation runs inline and its answer is merged into status.
  if (bus)
    bus->runAtomicOperation(operation, statusOf(status));
  else
    palMergeStatus(statusOf(status), operation.operateAtomically());
}

// Answers 0 and does nothing when status is already an error. On a thread already inside this
// accessor's copy or move, it runs at once; otherwise the bus runs it. Writes leave result at 0.
uint64_t atomicAccess(iBusAccessorAtomic *accessor, uint32_t code, const uint64_t &address, uint64_t value,
                      uint32_t flags, int &status) {
  if (palIsError(status)) return 0;
  tBusAccessOperation op;
  op.code = code;
  op.accessor = accessor;
  op.address = address;
  op.value = value;
  op.flags = flags;
  if (tInsideOperation == accessor)
    palMergeStatus(statusOf(status), op.operateAtomically());
  else
    runOnBus(accessor->bus, op, status);
  return op.result;
}

}  // namespace

// Packs the arguments into one operation so that the whole copy, any hand-over included, runs as a
// single bus operation that calls the base copyMemory.
void iBusAccessorAtomic::copyMemory(iBusAccessor *other, uint32_t partner, uint32_t backwards,
                                    const tBusMemoryReference *source, uint64_t sourceOffset,
                                    const tBusMemoryReference *destination, uint64_t destinationOffset,
                                    const uint32_t *sizes, uint32_t repeat, uint64_t length, int &status) {
  if (palIsError(status)) return;
  tBusAccessOperation op;
  op.code = tBusAccessOperation::kCopy;
  op.accessor = this;
  op.other = other;
  op.partner = partner;
  op.backwards = backwards;
  op.source = source;
  op.sourceOffset = sourceOffset;
  op.destination = destination;
  op.destinationOffset = destinationOffset;
  op.sizes = sizes;
  op.repeat = repeat;
  op.length = length;
  runOnBus(bus, op, status);
}

// The same for a block move; the operation calls _moveBlock directly, since the status check was
// already made here.
void iBusAccessorAtomic::moveBlock(uint32_t write, uint32_t fixedAddress, uint64_t address, uint64_t buffer,
                                   uint64_t length, uint32_t width, int &status) {
  if (palIsError(status)) return;
  tBusAccessOperation op;
  op.code = tBusAccessOperation::kMove;
  op.accessor = this;
  op.write = write;
  op.fixedAddress = fixedAddress;
  op.address = address;
  op.buffer = buffer;
  op.length = length;
  op.width = width;
  runOnBus(bus, op, status);
}

// Each access runs as its own bus operation, unless this thread is inside this accessor's copy or
// move.
void iBusAccessorAtomic::write8(const uint64_t &a, uint32_t v, uint32_t f, int &s) {
  atomicAccess(this, tBusAccessOperation::kWrite8, a, v, f, s);
}
void iBusAccessorAtomic::write16(const uint64_t &a, uint32_t v, uint32_t f, int &s) {
  atomicAccess(this, tBusAccessOperation::kWrite16, a, v, f, s);
}
void iBusAccessorAtomic::write32(const uint64_t &a, uint32_t v, uint32_t f, int &s) {
  atomicAccess(this, tBusAccessOperation::kWrite32, a, v, f, s);
}
void iBusAccessorAtomic::write64(const uint64_t &a, uint64_t v, uint32_t f, int &s) {
  atomicAccess(this, tBusAccessOperation::kWrite64, a, v, f, s);
}
// Reads cut the operation's 64-bit result to their own width.
uint8_t iBusAccessorAtomic::read8(const uint64_t &a, uint32_t f, int &s) {
  return uint8_t(atomicAccess(this, tBusAccessOperation::kRead8, a, 0, f, s));
}
uint16_t iBusAccessorAtomic::read16(const uint64_t &a, uint32_t f, int &s) {
  return uint16_t(atomicAccess(this, tBusAccessOperation::kRead16, a, 0, f, s));
}
uint32_t iBusAccessorAtomic::read32(const uint64_t &a, uint32_t f, int &s) {
  return uint32_t(atomicAccess(this, tBusAccessOperation::kRead32, a, 0, f, s));
}
uint64_t iBusAccessorAtomic::read64(const uint64_t &a, uint32_t f, int &s) {
  return atomicAccess(this, tBusAccessOperation::kRead64, a, 0, f, s);
}

namespace {

// One pointer-addressed access of an atomic device accessor; it answers the
// accessor's status word.
struct tDeviceAccessOperation : iBusAtomicOperation {
  enum : uint32_t { kRead8, kRead16, kRead32, kWrite8, kWrite16, kWrite32, kCodes };
  uint32_t code = 0;
  iDeviceAtomicAccessor *accessor = nullptr;
  const void *address = nullptr;
  uint32_t value = 0, flags = 0, result = 0;

  // Answers the accessor's accessorStatus after the access; without a bus, deviceAccess merges
  // that answer back into the same word.
  int32_t operateAtomically() override {
    switch (code) {
      case kRead8:
        result = accessor->_read8(static_cast<const uint8_t *>(address), flags);
        break;
      case kRead16:
        result = accessor->_read16(static_cast<const uint16_t *>(address), flags);
        break;
      case kRead32:
        result = accessor->_read32(static_cast<const uint32_t *>(address), flags);
        break;
      case kWrite8:
        accessor->_write8(static_cast<const uint8_t *>(address), value, flags);
        break;
      case kWrite16:
        accessor->_write16(static_cast<const uint16_t *>(address), value, flags);
        break;
      case kWrite32:
        accessor->_write32(static_cast<const uint32_t *>(address), value, flags);
        break;
      default:
        return kPalErrNotPossible;
    }
    return accessor->accessorStatus;
  }
};

// Unlike atomicAccess, there is no error check first and no re-entry check: every access goes to
// the bus, or runs inline when there is none, and status lives only in accessorStatus.
uint32_t deviceAccess(iDeviceAtomicAccessor *accessor, uint32_t code, const void *address, uint32_t value,
                      uint32_t flags) {
  tDeviceAccessOperation op;
  op.code = code;
  op.accessor = accessor;
  op.address = address;
  op.value = value;
  op.flags = flags;
  if (accessor->bus)
    accessor->bus->runAtomicOperation(op, &accessor->accessorStatus);
  else
    palMergeStatus(&accessor->accessorStatus, op.operateAtomically());
  return op.result;
}

}  // namespace

void iDeviceAtomicAccessor::write8(const uint8_t *a, uint32_t v, uint32_t f) {
  deviceAccess(this, tDeviceAccessOperation::kWrite8, a, v, f);
}
void iDeviceAtomicAccessor::write16(const uint16_t *a, uint32_t v, uint32_t f) {
  deviceAccess(this, tDeviceAccessOperation::kWrite16, a, v, f);
}
void iDeviceAtomicAccessor::write32(const uint32_t *a, uint32_t v, uint32_t f) {
  deviceAccess(this, tDeviceAccessOperation::kWrite32, a, v, f);
}
uint8_t iDeviceAtomicAccessor::read8(const uint8_t *a, uint32_t f) {
  return uint8_t(deviceAccess(this, tDeviceAccessOperation::kRead8, a, 0, f));
}
uint16_t iDeviceAtomicAccessor::read16(const uint16_t *a, uint32_t f) {
  return uint16_t(deviceAccess(this, tDeviceAccessOperation::kRead16, a, 0, f));
}
uint32_t iDeviceAtomicAccessor::read32(const uint32_t *a, uint32_t f) {
  return deviceAccess(this, tDeviceAccessOperation::kRead32, a, 0, f);
}

// ------------------------------------------------------- simulated memory

namespace {

// Registry of simulated window memory, mapping start address to length; the register, withdraw and
// hold functions below each take the mutex.
std::mutex gSimMutex;
std::map<uint64_t, uint64_t> gSimBlocks;  // start -> length

}  // namespace

// A zero address or length is ignored; registering the same start again replaces its length.
void busRegisterSimulatedMemory(uint64_t address, uint64_t length) {
  if (!address || !length) return;
  std::lock_guard<std::mutex> g(gSimMutex);
  gSimBlocks[address] = length;
}

// True only when a block started exactly at address; an address inside a block removes nothing.
bool busWithdrawSimulatedMemory(uint64_t address) {
  std::lock_guard<std::mutex> g(gSimMutex);
  return gSimBlocks.erase(address) != 0;
}

bool busSimulatedMemoryHolds(uint64_t address, uint64_t length) {
  std::lock_guard<std::mutex> g(gSimMutex);
  // upper_bound finds the first block starting after address; stepping back gives the last block
  // starting at or before it, the only one tested, so a range spanning two adjacent blocks is
  // refused. Example: for a block at 0x1000 of 0x100 bytes, address 0x10F8 with length 8 gives
  // inside 0xF8 and 8 <= 8, so true; length 9 is false. Comparing with the remaining room avoids
  // forming address + length.
  auto it = gSimBlocks.upper_bound(address);
  if (it == gSimBlocks.begin()) return false;
  --it;
  uint64_t inside = address - it->first;
  return inside < it->second && length <= it->second - inside;
}

namespace {

template <class T>
T simulatedLoad(uint64_t address, int &status) {
  // Each access consults the registry under the mutex. Outside every block it sets
  // kPalErrOffsetOutside and answers 0 without touching memory.
  if (!busSimulatedMemoryHolds(address, sizeof(T))) {
    palSetError(statusOf(status), kPalErrOffsetOutside);
    return 0;
  }
  return *reinterpret_cast<volatile const T *>(address);
}

template <class T>
void simulatedStore(uint64_t address, uint32_t value, int &status) {
  // The 32-bit value is cut to T's width.
  if (!busSimulatedMemoryHolds(address, sizeof(T))) {
    palSetError(statusOf(status), kPalErrOffsetOutside);
    return;
  }
  *reinterpret_cast<volatile T *>(address) = T(value);
}

}  // namespace

void tBusAccessorSimulated::write8(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  simulatedStore<uint8_t>(a, v, s);
}
void tBusAccessorSimulated::write16(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  simulatedStore<uint16_t>(a, v, s);
}
void tBusAccessorSimulated::write32(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  simulatedStore<uint32_t>(a, v, s);
}
// The simulated accessor has no 64-bit accesses: read64 and write64 only set kPalErrNotSupported,
// so readUnit and writeUnit with width 8 fail on it.
void tBusAccessorSimulated::write64(const uint64_t &, uint64_t, uint32_t, int &s) {
  palSetError(statusOf(s), kPalErrNotSupported);
}
uint8_t tBusAccessorSimulated::read8(const uint64_t &a, uint32_t, int &s) { return simulatedLoad<uint8_t>(a, s); }
uint16_t tBusAccessorSimulated::read16(const uint64_t &a, uint32_t, int &s) { return simulatedLoad<uint16_t>(a, s); }
uint32_t tBusAccessorSimulated::read32(const uint64_t &a, uint32_t, int &s) { return simulatedLoad<uint32_t>(a, s); }
uint64_t tBusAccessorSimulated::read64(const uint64_t &, uint32_t, int &s) {
  palSetError(statusOf(s), kPalErrNotSupported);
  return 0;
}
