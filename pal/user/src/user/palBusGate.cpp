// Gate proxies of the bus objects: every kernel bus operation is one call of
// gate interface 7 with the method number and items the kernel's stub reads.
//
// Items: u32 at 4-byte alignment, u64 at 4; the bus handle first; the
// caller's status as a slot (count 1 and the value, or count 0 without a
// status pointer); byte buffers as a u32 count and the bytes. Replies: i32
// status, u32 length (not read), the return value in its own width from
// offset 8, then the out-parameters and the status slot. Each method offers
// a reply of fixed capacity, except 3, 26 and 27, which size theirs from
// their arguments. Out-parameters are written only when the whole reply
// could be read; a reply cut short by its capacity fails the call with
// -50202 and changes nothing.
#include <string.h>

#include <new>

#include "palBusUser.h"
#include "palGateCall.h"
#include "qv/pal/gate/palGateBus.h"

namespace {

namespace bus = palgate::bus;

class tBusCall : public palgate::tGateCall {
 public:
  explicit tBusCall(int32_t *status, uint64_t requestCapacity = 0)
      : tGateCall(palgate::kInterfaceBus, status, requestCapacity) {}
};

// One call with fixed-size results: fill writes the items after the handle
// (the handle first when bus is given), read takes the results before the
// status slot. True when the call and every read succeeded; results are
// then the caller's to store.
template <class Fill, class Read>
bool exchange(iBus *bus, int32_t *status, bool withStatus, uint32_t method, uint32_t capacity, Fill fill, Read read) {
  tBusCall c(withStatus ? status : nullptr);
  if (!c.entered()) return false;
  if (bus) c.u32(bus->getMasterObject());
  fill(c);
  if (withStatus) c.st();
  if (c.send(method, capacity)) {
    read(c.r());
    if (withStatus) c.readStatus();
  }
  return c.finish();
}

void none(tGrowableBufferReader &) {}

// Accesses without a status parameter keep their call status to
// themselves.
template <class T>
T readValue(iBus *bus, uint32_t method, uint32_t capacity, uint32_t space, uint64_t offset, bool wide,
            tBusTransferMode mode) {
  T v = 0;
  bool ok = exchange(
      bus, nullptr, false, method, capacity,
      [&](tBusCall &c) {
        c.u32(space);
        if (wide)
          c.u64(offset);
        else
          c.u32(uint32_t(offset));
        c.u32(mode);
      },
      [&](tGrowableBufferReader &r) {
        if constexpr (sizeof(T) == 1)
          v = r.u8();
        else if constexpr (sizeof(T) == 2)
          v = r.u16();
        else if constexpr (sizeof(T) == 4)
          v = r.u32();
        else
          v = r.u64();
      });
  return ok ? v : 0;
}

void writeValue(iBus *bus, uint32_t method, uint32_t space, uint64_t offset, bool wideOffset, uint64_t value,
                bool wideValue, tBusTransferMode mode) {
  exchange(
      bus, nullptr, false, method, bus::kReplyNothing,
      [&](tBusCall &c) {
        c.u32(space);
        if (wideOffset)
          c.u64(offset);
        else
          c.u32(uint32_t(offset));
        if (wideValue)
          c.u64(value);
        else
          c.u32(uint32_t(value));
        c.u32(mode);
      },
      none);
}

// A method answering a u32 and the status; 0 on failure.
template <class Fill>
uint32_t u32Result(iBus *bus, int32_t *status, uint32_t method, Fill fill) {
  uint32_t v = 0;
  bool ok = exchange(bus, status, true, method, bus::kReplyU32, fill, [&](tGrowableBufferReader &r) { v = r.u32(); });
  return ok ? v : 0;
}

template <class Fill>
void statusOnly(iBus *bus, int32_t *status, uint32_t method, Fill fill) {
  exchange(bus, status, true, method, bus::kReplyStatus, fill, none);
}

// Reply capacity of a buffer method: length + extra rounded down to a
// multiple of 4, in 64 bits (a sum past 32 bits gives -50175).
bool bufferCapacity(uint32_t length, uint32_t extra, uint32_t &capacity, int32_t &local) {
  uint64_t sum = (uint64_t(length) + extra) & ~uint64_t(3);
  if (sum > 0xFFFFFFFFull) {
    palSetError(&local, kPalErrTooLarge);
    return false;
  }
  capacity = uint32_t(sum);
  return true;
}

}  // namespace

// ------------------------------------------------------ bus objects (7.0-1)

uint32_t busNewBusObjectFromUser(uint32_t deviceHandle, int32_t *status, uint32_t &userFlags) {
  // The status slot sits between the device and the flags; the flags
  // travel by value and the reply carries no copy of them.
  tBusCall c(status);
  if (!c.entered()) return 0;
  c.u32(deviceHandle);
  c.st();
  c.u32(userFlags);
  uint32_t handle = 0;
  if (c.send(bus::kNewBusObjectFromUser, bus::kReplyNewBusObject)) {
    handle = c.r().u32();
    c.readStatus();
  }
  return c.finish() ? handle : 0;
}

void busDeleteKernelBusObjectFromUser(uint32_t kernelHandle) {
  exchange(
      nullptr, nullptr, false, bus::kDeleteKernelBusObjectFromUser, bus::kReplyNothing,
      [&](tBusCall &c) { c.u32(kernelHandle); }, none);
}

// --------------------------------------------------------- accesses (7.2-19)

uint32_t tBus::read(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4,
                    unsigned int word5) {
  uint32_t v = 0;
  bool ok = exchange(
      this, nullptr, false, bus::kRead, bus::kReplyRead,
      [&](tBusCall &c) {
        for (uint32_t x : {word1, word2, word3, word4, word5}) c.u32(x);
      },
      [&](tGrowableBufferReader &r) { v = r.u32(); });
  return ok ? v : 0;
}

uint8_t tBus::read8(unsigned int space, unsigned int offset, tBusTransferMode mode) {
  return readValue<uint8_t>(this, bus::kRead8, bus::kReplyRead8, space, offset, false, mode);
}
uint16_t tBus::read16(unsigned int space, unsigned int offset, tBusTransferMode mode) {
  return readValue<uint16_t>(this, bus::kRead16, bus::kReplyRead16, space, offset, false, mode);
}
uint32_t tBus::read32(unsigned int space, unsigned int offset, tBusTransferMode mode) {
  return readValue<uint32_t>(this, bus::kRead32, bus::kReplyRead32, space, offset, false, mode);
}
uint8_t tBus::read8(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  return readValue<uint8_t>(this, bus::kRead8Wide, bus::kReplyRead8, space, offset, true, mode);
}
uint16_t tBus::read16(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  return readValue<uint16_t>(this, bus::kRead16Wide, bus::kReplyRead16, space, offset, true, mode);
}
uint32_t tBus::read32(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  return readValue<uint32_t>(this, bus::kRead32Wide, bus::kReplyRead32, space, offset, true, mode);
}
uint64_t tBus::read64(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  return readValue<uint64_t>(this, bus::kRead64, bus::kReplyRead64, space, offset, true, mode);
}

unsigned int tBus::createAddressSpace(tBusWindowType type, unsigned int window, unsigned long offset, int32_t *status) {
  return u32Result(this, status, bus::kCreateAddressSpaceWide, [&](tBusCall &c) {
    c.u32(type);
    c.u32(window);
    c.u64(offset);
  });
}

unsigned int tBus::createAddressSpace(tBusWindowType type, unsigned int window, unsigned int offset, int32_t *status) {
  return u32Result(this, status, bus::kCreateAddressSpace, [&](tBusCall &c) {
    c.u32(type);
    c.u32(window);
    c.u32(offset);
  });
}

void tBus::write8(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite8, space, offset, false, value, false, mode);
}
void tBus::write16(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite16, space, offset, false, value, false, mode);
}
void tBus::write32(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite32, space, offset, false, value, false, mode);
}
void tBus::write8(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite8Wide, space, offset, true, value, false, mode);
}
void tBus::write16(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite16Wide, space, offset, true, value, false, mode);
}
void tBus::write32(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite32Wide, space, offset, true, value, false, mode);
}
void tBus::write64(unsigned int space, unsigned long offset, unsigned long value, tBusTransferMode mode) {
  writeValue(this, bus::kWrite64, space, offset, true, value, true, mode);
}

// ------------------------------------------------ spaces and attributes (7.20-28)

void tBus::destroyAddressSpace(unsigned int &space) {
  uint32_t v = 0;
  if (exchange(
          this, nullptr, false, bus::kDestroyAddressSpace, bus::kReplyRead, [&](tBusCall &c) { c.u32(space); },
          [&](tGrowableBufferReader &r) { v = r.u32(); }))
    space = v;
}

void tBus::flush(int32_t *status) {
  statusOnly(this, status, bus::kFlush, [](tBusCall &) {});
}

uint32_t tBus::get(tBusAttribute32Bit key, unsigned int index, int32_t *status) {
  return u32Result(this, status, bus::kGet32Bit, [&](tBusCall &c) {
    c.u32(key);
    c.u32(index);
  });
}

uint64_t tBus::get(tBusAttribute64Bit key, tBusWindowType type, unsigned int index, int32_t *status) {
  uint64_t v = 0;
  bool ok = exchange(
      this, status, true, bus::kGet64Bit, bus::kReplyGet64Bit,
      [&](tBusCall &c) {
        c.u32(key);
        c.u32(type);
        c.u32(index);
      },
      [&](tGrowableBufferReader &r) { v = r.u64(); });
  return ok ? v : 0;
}

// The result is a status: a returned 0 gives the call status (a warning
// shows), a failed call its error.
int32_t tBus::getAndClearStatus(unsigned int space) {
  tBusCall c(nullptr);
  c.u32(getMasterObject());
  c.u32(space);
  int32_t v = 0;
  if (c.send(bus::kGetAndClearStatus, bus::kReplyRead)) v = int32_t(c.r().u32());
  if (palIsError(c.local())) return c.local();
  return v != 0 ? v : c.local();
}

uint32_t tBus::get(tBusAttributeEnumerated key, unsigned int index, int32_t *status) {
  return u32Result(this, status, bus::kGetEnumerated, [&](tBusCall &c) {
    c.u32(key);
    c.u32(index);
  });
}

// Firmware data and the like: the caller's buffer travels to the kernel and
// back; at most the length on entry comes back into it, while the length
// stored is the one the kernel reported.
void tBus::get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) {
  tBusCall c(status);
  if (!c.entered()) return;
  uint32_t length = size;
  uint32_t capacity = 0;
  if (bufferCapacity(length, bus::kFirmwareDataSlack, capacity, c.local()) && c.room(capacity)) {
    uint32_t word = data ? length : 0;
    c.u32(getMasterObject());
    c.u32(key);
    c.u32(word);
    if (word) c.w().buffer(data, length);
    c.u32(length);
    c.st();
  }
  const uint8_t *bytes = nullptr;
  uint32_t count = 0, reported = 0;
  if (c.send(bus::kGetFirmwareData, capacity)) {
    if (c.r().u32()) {
      count = c.r().u32();
      bytes = c.r().bytes(1, count);
    }
    reported = c.r().u32();
    c.readStatus();
  }
  if (!c.finish()) return;
  if (data && bytes) memcpy(data, bytes, count < length ? count : length);
  size = reported;
}

void tBus::_get(unsigned int key, unsigned int &size, void *data, int32_t *status) {
  tBusCall c(status);
  if (!c.entered()) return;
  uint32_t length = size;
  uint32_t capacity = 0;
  if (bufferCapacity(length, bus::kKeyedGetSlack, capacity, c.local()) && c.room(capacity)) {
    c.u32(getMasterObject());
    c.u32(key);
    c.u32(length);
    c.w().buffer(data, data ? length : 0);
    c.st();
  }
  const uint8_t *bytes = nullptr;
  uint32_t count = 0, reported = 0;
  if (c.send(bus::kKeyedGet, capacity)) {
    reported = c.r().u32();
    count = c.r().u32();
    bytes = c.r().bytes(1, count);
    c.readStatus();
  }
  if (!c.finish()) return;
  size = reported;
  if (data && bytes) memcpy(data, bytes, count < length ? count : length);
}

void tBus::_set(unsigned int key, unsigned int size, void *data, int32_t *status) {
  statusOnly(this, status, bus::kKeyedSet, [&](tBusCall &c) {
    c.u32(key);
    c.u32(size);
    c.w().buffer(data, data ? size : 0);
  });
}

// ------------------------------------------------- reservations (7.29-34)

uint32_t tBus::reserveDMAResourcesFromUser(int32_t *status) {
  return u32Result(this, status, bus::kReserveDMAAny, [](tBusCall &) {});
}

uint32_t tBus::reserveDMAResourcesFromUser(unsigned int requestLine, unsigned int channel, int32_t *status) {
  return u32Result(this, status, bus::kReserveDMAOne, [&](tBusCall &c) {
    c.u32(requestLine);
    c.u32(channel);
  });
}

uint32_t tBus::reserveDMAResourcesFromUser(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                           unsigned int channel2, unsigned int mode, int32_t *status) {
  return u32Result(this, status, bus::kReserveDMAPair, [&](tBusCall &c) {
    for (uint32_t x : {requestLine1, channel1, requestLine2, channel2, mode}) c.u32(x);
  });
}

void tBus::reserveWindowResourcesFromUser(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                          unsigned int window, unsigned long offset, unsigned long length,
                                          unsigned long &address, unsigned int &token, int32_t *status) {
  uint64_t a = 0;
  uint32_t t = 0;
  bool ok = exchange(
      this, status, true, bus::kReserveWindow, bus::kReplyReserveWindow,
      [&](tBusCall &c) {
        for (uint32_t x : {toProcess, kernelOnly, uint32_t(type), window}) c.u32(x);
        c.u64(offset);
        c.u64(length);
      },
      [&](tGrowableBufferReader &r) {
        a = r.u64();
        t = r.u32();
      });
  if (!ok) return;
  address = a;
  token = t;
}

void tBus::relinquishDMAResourcesFromUser(unsigned int token, int32_t *status) {
  statusOnly(this, status, bus::kRelinquishDMA, [&](tBusCall &c) { c.u32(token); });
}

void tBus::relinquishWindowResourcesFromUser(unsigned int token, int32_t *status) {
  statusOnly(this, status, bus::kRelinquishWindow, [&](tBusCall &c) { c.u32(token); });
}

// ------------------------------------------------- transaction sequences (7.3)

namespace {

bool blockKind(uint32_t flags) {
  uint32_t kind = flags & 0x700;
  return kind == 0x100 || kind == 0x200;
}
// Element size of a block transaction's buffer; 0 when it carries none.
uint32_t elementSize(uint32_t flags) {
  uint32_t width = flags & 0x7;
  return blockKind(flags) && width <= 2 ? 1u << width : 0;
}

// Walks the sequence part of a reply: checks it when apply is false,
// copies it back into the caller's records and buffers when true. The
// elements that come back fill at most the blockLength elements each buffer
// was sent with.
bool walkSequenceReply(tGrowableBufferReader &r, tBusSequence &s, uint32_t sentCount, uint32_t sentBlockLength,
                       bool apply, const int32_t &local) {
  uint32_t words[4];
  for (uint32_t &w : words) w = r.u32();
  if (apply) {
    s.blockLength = words[0];
    s.sequenceWord1 = words[1];
    s.transactionCount = words[2];
    s.sequenceWord3 = words[3];
  }
  for (uint32_t i = 0; i < sentCount && !palIsError(local); ++i) {
    tBusTransaction &t = s.transactions[i];
    uint32_t flags = r.u32(), w1 = r.u32(), w2 = r.u32();
    // What the caller's record said when it was sent (apply rewrites it).
    uint32_t sentSize = elementSize(t.flags);
    if (apply) {
      t.flags = flags;
      t.transactionWord1 = w1;
      t.transactionWord2 = w2;
    }
    uint32_t size = elementSize(flags);
    if (size) {
      uint32_t k = r.u32();
      const uint8_t *elements = r.bytes(1, uint32_t(uint64_t(k) * size <= 0xFFFFFFFFull ? k * size : 0xFFFFFFFFu));
      if (apply && sentSize && elements) {
        uint64_t room = uint64_t(sentBlockLength) * sentSize;
        uint64_t bytes = uint64_t(k) * size;
        if (bytes > room) bytes = room;
        auto *buffer = reinterpret_cast<uint8_t *>(uintptr_t(t.data));
        if (bytes) memcpy(buffer, elements, size_t(bytes));
        if (words[2] >= 2) t.data += bytes;
      }
    } else if (!blockKind(flags)) {
      uint64_t d = r.u64(), d2 = r.u64();
      if (apply) {
        t.data = d;
        t.data2 = d2;
      }
    }
  }
  return !palIsError(local);
}

}  // namespace

void tBus::readAndWrite(tBusSequence *sequence, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (!sequence || (sequence->transactionCount && !sequence->transactions))
    return palSetError(status, kPalErrNullOrUnregistered);
  tBusSequence &s = *sequence;
  const uint32_t count = s.transactionCount;
  const uint32_t blockLength = s.blockLength;

  // Reply capacity, in 64 bits: the request never needs more.
  uint64_t capacity = 58 + 32 * uint64_t(count);
  for (uint32_t i = 0; i < count; ++i)
    if (uint32_t size = elementSize(s.transactions[i].flags)) capacity += 8 + uint64_t(blockLength) * size;
  capacity = (capacity + 3) & ~uint64_t(3);
  if (capacity > 0xFFFFFFFFull) return palSetError(status, kPalErrTooLarge);

  tBusCall c(status, capacity);
  if (!c.entered() || !c.room(uint32_t(capacity))) {
    c.finish();
    return;
  }
  c.u32(getMasterObject());
  c.u32(s.blockLength);
  c.u32(s.sequenceWord1);
  c.u32(s.transactionCount);
  c.u32(s.sequenceWord3);
  c.u32(count);
  if (count) c.w().raw(s.transactions, 32 * count);
  for (uint32_t i = 0; i < count; ++i) {
    const tBusTransaction &t = s.transactions[i];
    uint32_t size = elementSize(t.flags);
    if (!size) continue;
    c.u32(blockLength);
    if (blockLength) c.w().raw(reinterpret_cast<const void *>(uintptr_t(t.data)), blockLength * size);
  }
  c.st();
  if (c.send(bus::kReadAndWrite, uint32_t(capacity))) {
    // Checked whole first, so that a cut reply changes nothing.
    walkSequenceReply(c.r(), s, count, blockLength, false, c.local());
    c.readStatus();
  }
  if (!c.finish()) return;
  int32_t local = 0;
  tGrowableBufferReader again(c.reply(), c.capacity(), &local);
  walkSequenceReply(again, s, count, blockLength, true, local);
}
