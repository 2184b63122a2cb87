// Stubs of gate interface 7: the bus objects for user processes.
//
// Every method from 7.2 on names its bus object by the bus handle (the
// device handle it is registered under). The lookup takes a reference on
// the object, dropped when the stub returns, so that a release by another
// caller meanwhile cannot free it under the operation; a handle that names
// no bus object (0xFFFFFFFF included) ends the stub with -50101.
//
// Only a process that holds the bus object (method 7.0) uses it: any other
// call ends with -50104. Address spaces made through the gate belong to the
// process that made them, go with its hold, and serve only it: another
// process's token (or one the kernel made) ends an access with -50020 and
// is not destroyed.
//
// Buffers that travel in the request are handed on only within what the
// request carries: a count or size beyond it refuses the call with -50000.
// The kernel-only methods 35-39 take kernel addresses and are refused
// (-50256); their entries stay so that the interface keeps its 40 methods.
#include "busGateK.h"

#include <string.h>

#include "bus/busCommonPrivK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"

namespace {

constexpr uint32_t kNoBus = 0xFFFFFFFF;
constexpr uint32_t kFirmwareWrite = palFourCC("sfwd");
// Address spaces one process may hold on one bus object.
constexpr uint32_t kMaxProcessSpaces = 256;

using StatusArg = tGateStatusArg;

// What a call meets while its bus object waits to be demoted.
tBusShell *removedBus() {
  static tBusShell removed;
  return &removed;
}

bool listed(const tBusArray<uint32_t> &tokens, uint32_t token) {
  for (uint32_t i = 0; i < tokens.count; ++i)
    if (tokens.items[i] == token) return true;
  return false;
}

// What a call needs of the calling process: that it holds the bus object;
// that and the address space named next in the request; nothing (the
// reservations check the hold themselves and answer in their status).
enum class tUse { kHeld, kHeldSpace, kOwnCheck };

// Under the manager lock: whether the calling process holds the bus object
// and, unless space is 0, made that address space (-50104, -50020).
int32_t callerMayUse(tBusManager *m, tBusShell *bus, uint32_t space) {
  int32_t s = 0;
  tBusManager::tBusProcessData *d = m->_retrieveProcessData(bus, &s, 0);
  if (!d || !d->users) return kPalErrMissing;
  if (space && !listed(d->spaceTokens, space)) return kPalErrTokenUnknown;
  return 0;
}

// The bus object registered under the handle, with one more reference and
// the call counted in flight (counted false: the removed stand-in), when
// the calling process may use it and the address space (refused: null, the
// reason in refusal).
tBusShell *holdBusObject(uint32_t handle, bool &counted, tUse use, uint32_t space, int32_t &refusal) {
  counted = false;
  refusal = 0;
  tBusManager *m = kernelBusManager();
  if (!m) return nullptr;
  m->lock();
  tBusShell *bus = m->retrieveBusObject(handle);
  if (bus && bus->demotionOwed) {
    bus = removedBus();
  } else if (bus && bus->referenceCount) {
    if (use != tUse::kOwnCheck && !bus->isDemoted()) refusal = callerMayUse(m, bus, space);
    if (refusal) {
      bus = nullptr;
    } else {
      ++bus->referenceCount;
      ++bus->callsInFlight;
      counted = true;
    }
  } else {
    bus = nullptr;  // one at 0 is on its way out
  }
  m->unlock();
  return bus;
}

// The bus-handle item; the call leaves and the reference is dropped on the
// stub's return (the last call out of a removed device's bus demotes it and
// lets its device go).
struct BusArg {
  tBusShell *bus = nullptr;
  bool counted = false;
  BusArg() = default;
  BusArg(const BusArg &) = delete;
  BusArg &operator=(const BusArg &) = delete;
  ~BusArg() {
    if (!counted) return;
    tBusManager *m = kernelBusManager();
    m->lock();
    --bus->callsInFlight;
    iDevice *device = busCompleteOwedDemotion(bus);
    m->unlock();
    busReleaseBusReference(bus);
    busLetGoOfDevice(device);
  }
  // kHeldSpace: the next item is the address-space token the call uses (a
  // request cut before it is refused when that item is read).
  bool read(tGateReader &r, int32_t *gs, tUse use = tUse::kHeld) {
    uint32_t handle, space = 0;
    if (*gs < 0 || !r.u32(handle, gs)) return false;
    if (use == tUse::kHeldSpace) {
      tGateReader ahead = r;
      int32_t cut = 0;
      if (!ahead.u32(space, &cut)) space = 0;
    }
    int32_t refusal = 0;
    if (handle != kNoBus) bus = holdBusObject(handle, counted, use, space, refusal);
    if (!bus) palSetError(gs, refusal ? refusal : kPalErrNotFound);
    return bus != nullptr;
  }
  tBusShell *operator->() const { return bus; }
};

// A reservation for the calling process runs under the bus-manager lock and
// only while the process holds the bus object (method 7.0): its record then
// holds a reference, so what it registers cannot outlive the object. Without
// one the status takes -50104.
class ProcessReservation {
 public:
  ProcessReservation(tBusShell *bus, int32_t *status) : m_(kernelBusManager()) {
    m_->lock();
    int32_t s = 0;
    tBusManager::tBusProcessData *d = palIsError(*status) ? nullptr : m_->_retrieveProcessData(bus, &s, 0);
    if (d && d->users)
      held_ = true;
    else
      palSetError(status, kPalErrMissing);
  }
  ~ProcessReservation() { m_->unlock(); }
  ProcessReservation(const ProcessReservation &) = delete;
  ProcessReservation &operator=(const ProcessReservation &) = delete;
  bool held() const { return held_; }
  tBusManager *manager() const { return m_; }

 private:
  tBusManager *m_;
  bool held_ = false;
};

bool readItem(tGateReader &r, uint32_t &v, int32_t *gs) { return r.u32(v, gs); }
bool readItem(tGateReader &r, unsigned long &v, int32_t *gs) {
  uint64_t x;
  if (!r.u64(x, gs)) return false;
  v = x;
  return true;
}

// Values in their own width (the reads are the only item of their reply,
// so the first byte sits at offset 8 whatever the alignment).
void writeValue(tGateWriter &w, uint8_t v, int32_t *gs) { w.record(&v, 1, gs); }
void writeValue(tGateWriter &w, uint16_t v, int32_t *gs) { w.record(&v, 2, gs); }
void writeValue(tGateWriter &w, uint32_t v, int32_t *gs) { w.u32(v, gs); }
void writeValue(tGateWriter &w, uint64_t v, int32_t *gs) { w.u64(v, gs); }

// A zeroed kernel buffer of at least size bytes, freed with the stub.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() {
    if (heap_) palkFree(heap_);
  }
  uint8_t *get(uint32_t size, int32_t *gs) {
    uint8_t *p = size <= sizeof local_ ? local_ : heap_ = static_cast<uint8_t *>(palkAlloc(size));
    if (!p) {
      palSetError(gs, kPalErrMemoryFull);
      return nullptr;
    }
    memset(p, 0, size);
    return p;
  }

 private:
  alignas(8) uint8_t local_[64];
  uint8_t *heap_ = nullptr;
};

// ------------------------------------------------------- user bus objects

// 7.0: the user flags travel in the request but are not written back.
void stubNewBusObjectFromUser(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t device, flags;
  StatusArg st;
  if (!r.u32(device, gs) || !st.read(r, gs) || !r.u32(flags, gs)) return;
  uint32_t handle = busNewBusObjectFromUser(device, st.target(), flags);
  if (*gs < 0) return;
  w.u32(handle, gs);
  st.write(w, gs);
}

// 7.1: only a caller whose process counts a user of the bus object gives
// one back, so that no process can drop references that others hold.
void stubDeleteKernelBusObjectFromUser(tGateReader &r, tGateWriter &, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t handle;
  tBusManager *m = kernelBusManager();
  if (!r.u32(handle, gs) || !m) return;
  m->lock();  // re-entrant: the entry takes it again
  int32_t s = 0;
  tBusShell *bus = m->retrieveBusObject(handle);
  tBusManager::tBusProcessData *d = bus ? m->_retrieveProcessData(bus, &s, 0) : nullptr;
  if (d && d->users) busDeleteKernelBusObjectFromUser(handle);
  m->unlock();
}

// -------------------------------------------------------- register access

// 7.2: the five-word read.
void stubRead(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t words[5];
  if (!b.read(r, gs)) return;
  for (uint32_t &v : words)
    if (!r.u32(v, gs)) return;
  uint32_t value = b->read(words[0], words[1], words[2], words[3], words[4]);
  if (*gs < 0) return;
  w.u32(value, gs);
}

// 7.4-7.10
template <class V, class Offset, V (*Read)(tBusShell *, unsigned int, Offset, tBusTransferMode)>
void stubReadValue(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t space, mode;
  Offset offset;
  if (!b.read(r, gs, tUse::kHeldSpace) || !r.u32(space, gs) || !readItem(r, offset, gs) || !r.u32(mode, gs)) return;
  V value = Read(b.bus, space, offset, mode);
  if (*gs < 0) return;
  writeValue(w, value, gs);
}
template <class Offset>
uint8_t read8(tBusShell *b, unsigned int s, Offset o, tBusTransferMode m) {
  return b->read8(s, o, m);
}
template <class Offset>
uint16_t read16(tBusShell *b, unsigned int s, Offset o, tBusTransferMode m) {
  return b->read16(s, o, m);
}
template <class Offset>
uint32_t read32(tBusShell *b, unsigned int s, Offset o, tBusTransferMode m) {
  return b->read32(s, o, m);
}
uint64_t read64(tBusShell *b, unsigned int s, unsigned long o, tBusTransferMode m) { return b->read64(s, o, m); }

// 7.13-7.19: the write, then a flush whose outcome is not reported.
template <class Offset, class Value, void (*Write)(tBusShell *, unsigned int, Offset, Value, tBusTransferMode)>
void stubWriteValue(tGateReader &r, tGateWriter &, int32_t *gs) {
  BusArg b;
  uint32_t space, mode;
  Offset offset;
  Value value;
  if (!b.read(r, gs, tUse::kHeldSpace) || !r.u32(space, gs) || !readItem(r, offset, gs) || !readItem(r, value, gs) ||
      !r.u32(mode, gs))
    return;
  Write(b.bus, space, offset, value, mode);
  if (*gs >= 0) b->flush(nullptr);
}
template <class Offset>
void write8(tBusShell *b, unsigned int s, Offset o, uint32_t v, tBusTransferMode m) {
  b->write8(s, o, v, m);
}
template <class Offset>
void write16(tBusShell *b, unsigned int s, Offset o, uint32_t v, tBusTransferMode m) {
  b->write16(s, o, v, m);
}
template <class Offset>
void write32(tBusShell *b, unsigned int s, Offset o, uint32_t v, tBusTransferMode m) {
  b->write32(s, o, v, m);
}
void write64(tBusShell *b, unsigned int s, unsigned long o, unsigned long v, tBusTransferMode m) {
  b->write64(s, o, v, m);
}

// 7.11, 7.12
template <class Offset>
void stubCreateAddressSpace(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t type, window;
  Offset offset;
  StatusArg st;
  if (!b.read(r, gs) || !r.u32(type, gs) || !r.u32(window, gs) || !readItem(r, offset, gs) || !st.read(r, gs)) return;
  int32_t *status = st.target();
  uint32_t token = b->createAddressSpace(tBusWindowType(type), window, offset, status);
  if (token) {
    // Listed for the process (the hold may have gone meanwhile), within its
    // share; otherwise it goes again at once.
    tBusManager *m = kernelBusManager();
    m->lock();
    int32_t s = 0;
    tBusManager::tBusProcessData *d = m->_retrieveProcessData(b.bus, &s, 0);
    int32_t refusal = d && d->users ? 0 : kPalErrMissing;
    if (!refusal && (d->spaceTokens.count >= kMaxProcessSpaces || !d->spaceTokens.append(token)))
      refusal = kPalErrMemoryFull;
    m->unlock();
    if (refusal) {
      unsigned int t = token;
      b->destroyAddressSpace(t);
      token = 0;
      palSetError(status, refusal);
    }
  }
  if (*gs < 0) return;
  w.u32(token, gs);
  st.write(w, gs);
}

// 7.20: the token as the operation left it.
void stubDestroyAddressSpace(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t token;
  if (!b.read(r, gs) || !r.u32(token, gs)) return;
  unsigned int t = token;
  bool mine = false;
  {
    tBusManager *m = kernelBusManager();
    m->lock();
    int32_t s = 0;
    tBusManager::tBusProcessData *d = m->_retrieveProcessData(b.bus, &s, 0);
    for (uint32_t i = 0; d && i < d->spaceTokens.count && !mine; ++i) {
      if (d->spaceTokens.items[i] != token) continue;
      d->spaceTokens.removeAt(i);
      mine = true;
    }
    m->unlock();
  }
  if (mine) b->destroyAddressSpace(t);  // another's token answers unchanged
  if (*gs < 0) return;
  w.u32(t, gs);
}

// 7.21
void stubFlush(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  StatusArg st;
  if (!b.read(r, gs) || !st.read(r, gs)) return;
  b->flush(st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

// 7.22, 7.25: a u32 by key and index.
template <class Key>
void stubGetU32(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t key, index;
  StatusArg st;
  if (!b.read(r, gs) || !r.u32(key, gs) || !r.u32(index, gs) || !st.read(r, gs)) return;
  uint32_t value = b->get(Key(key), index, st.target());
  if (*gs < 0) return;
  w.u32(value, gs);
  st.write(w, gs);
}

// 7.23
void stubGetU64(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t key, type, index;
  StatusArg st;
  if (!b.read(r, gs) || !r.u32(key, gs) || !r.u32(type, gs) || !r.u32(index, gs) || !st.read(r, gs)) return;
  uint64_t value = b->get(tBusAttribute64Bit(key), tBusWindowType(type), index, st.target());
  if (*gs < 0) return;
  w.u64(value, gs);
  st.write(w, gs);
}

// 7.24: a status result.
void stubGetAndClearStatus(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t space;
  if (!b.read(r, gs, tUse::kHeldSpace) || !r.u32(space, gs)) return;
  int32_t result = b->getAndClearStatus(space);
  if (*gs < 0) return;
  w.u32(uint32_t(result ? result : *gs), gs);
}

// ------------------------------------------------------ composite items

// 7.3: the sequence with its transactions and the element buffer of each
// block transaction. The transactions are copied out of the request (whose
// bytes the caller may still change); the operation's buffers lie in the
// request and are copied back from where they started. A sequence naming
// more transactions than it carries, or a block buffer shorter than the
// sequence's element count, is refused.
void stubReadAndWrite(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t words[4];
  if (!b.read(r, gs)) return;
  for (uint32_t &v : words)
    if (!r.u32(v, gs)) return;
  const uint32_t elements = words[0], count = words[2];
  uint32_t carried;
  void *records;
  if (!r.array(carried, records, sizeof(tBusTransaction), gs)) return;
  if (count > carried) return palSetError(gs, kPalErrInvalidArgument);

  // Per transaction: the copy, where its buffer starts, its element width
  // (0: no buffer; block transactions of another width code carry nothing).
  struct Block {
    const void *start;
    uint32_t width;
    bool block;
  };
  Scratch space;
  uint64_t bytes = uint64_t(count) * (sizeof(tBusTransaction) + sizeof(Block));
  if (bytes > 0xFFFFFFFFull) return palSetError(gs, kPalErrMemoryFull);
  auto *list = reinterpret_cast<tBusTransaction *>(count ? space.get(uint32_t(bytes), gs) : nullptr);
  if (count && !list) return;
  auto *blocks = reinterpret_cast<Block *>(list + count);
  for (uint32_t i = 0; i < count; ++i) {
    memcpy(&list[i], static_cast<uint8_t *>(records) + i * sizeof(tBusTransaction), sizeof(tBusTransaction));
    uint32_t kind = (list[i].flags >> 8) & 7, code = list[i].flags & 7;
    blocks[i] = {nullptr, 0, kind == 1 || kind == 2};
    if (!blocks[i].block) continue;
    list[i].data = 0;  // a block transaction's buffer is only ever one in the request
    if (code > 2) continue;
    blocks[i].width = 1u << code;
    uint32_t n;
    void *at;
    if (!r.array(n, at, blocks[i].width, gs)) return;
    if (n < elements) return palSetError(gs, kPalErrInvalidArgument);
    list[i].data = reinterpret_cast<uintptr_t>(at);
    blocks[i].start = at;
  }
  StatusArg st;
  if (!st.read(r, gs)) return;
  tBusSequence sequence = {words[0], words[1], words[2], words[3], count ? list : nullptr};
  b->readAndWrite(&sequence, st.target());
  if (*gs < 0) return;

  w.u32(sequence.blockLength, gs);
  w.u32(sequence.sequenceWord1, gs);
  w.u32(sequence.transactionCount, gs);
  w.u32(sequence.sequenceWord3, gs);
  for (uint32_t i = 0; i < count; ++i) {
    w.u32(list[i].flags, gs);
    w.u32(list[i].transactionWord1, gs);
    w.u32(list[i].transactionWord2, gs);
    if (!blocks[i].block)
      w.record(&list[i].data, 16, gs);
    else if (blocks[i].width)
      w.array(blocks[i].start, elements, blocks[i].width, gs);
  }
  st.write(w, gs);
}

// 7.26: firmware data into the caller's buffer, sized by capacity and size;
// neither may pass the bytes the request carries.
void stubGetFirmwareData(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t key, capacity, count = 0, size;
  void *buffer = nullptr;
  StatusArg st;
  if (!b.read(r, gs) || !r.u32(key, gs) || !r.u32(capacity, gs)) return;
  if (capacity && !r.array(count, buffer, 1, gs)) return;
  if (!r.u32(size, gs) || !st.read(r, gs)) return;
  if (buffer && (capacity > count || size > count)) return palSetError(gs, kPalErrInvalidArgument);
  unsigned int length = size;
  b->get(key, static_cast<unsigned char *>(buffer), length, st.target());
  if (*gs < 0) return;
  uint32_t returned = buffer ? (length < capacity ? length : capacity) : 0;
  if (returned)
    w.countedBlock(buffer, returned, gs);
  else
    w.u32(0, gs);
  w.u32(length, gs);
  st.write(w, gs);
}

// The caller's record for a keyed query or update, copied into a kernel
// buffer with room to spare: the flavor's records have fixed layouts that
// a caller's size need not match.
uint8_t *keyedRecord(Scratch &scratch, const void *bytes, uint32_t count, int32_t *gs) {
  uint8_t *record = scratch.get(count < 64 ? 64 : count, gs);
  if (record && count) memcpy(record, bytes, count);
  return record;
}

// 7.27: the size after the call and that many bytes of the record (never
// more than the caller sent).
void stubKeyedGet(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t key, size, count;
  void *bytes;
  StatusArg st;
  if (!b.read(r, gs) || !r.u32(key, gs) || !r.u32(size, gs) || !r.array(count, bytes, 1, gs) || !st.read(r, gs)) return;
  if (bytes && size > count) return palSetError(gs, kPalErrInvalidArgument);
  Scratch scratch;
  uint8_t *record = bytes ? keyedRecord(scratch, bytes, count, gs) : nullptr;
  if (bytes && !record) return;
  unsigned int length = size;
  b->_get(key, length, record, st.target());
  if (*gs < 0) return;
  w.u32(length, gs);
  w.block(record, record ? (length < count ? length : count) : 0, gs);
  st.write(w, gs);
}

// 7.28: the firmware write ('sfwd') takes an address to read from, which a
// process cannot name in the kernel: refused with -50256.
void stubKeyedSet(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t key, size, count;
  void *bytes;
  StatusArg st;
  if (!b.read(r, gs) || !r.u32(key, gs) || !r.u32(size, gs) || !r.array(count, bytes, 1, gs) || !st.read(r, gs)) return;
  if (bytes && size > count) return palSetError(gs, kPalErrInvalidArgument);
  Scratch scratch;
  uint8_t *record = bytes ? keyedRecord(scratch, bytes, count, gs) : nullptr;
  if (bytes && !record) return;
  if (key == kFirmwareWrite)
    palSetError(st.target(), kPalErrNotSupported);
  else
    b->_set(key, size, record, st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

// ----------------------------------------------------- process resources

// 7.29-7.31: a DMA channel under a token of the calling process; the status
// element goes back as the operation left it. The N u32 items are the
// reservation form's arguments in their order.
template <iDMAChannel *(*Reserve)(tBusShell *, const uint32_t *, int32_t *), int N>
void stubReserveDMA(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t items[N > 0 ? N : 1] = {};
  StatusArg st;
  if (!b.read(r, gs, tUse::kOwnCheck)) return;
  for (int i = 0; i < N; ++i)
    if (!r.u32(items[i], gs)) return;
  if (!st.read(r, gs)) return;
  int32_t *status = st.target();
  uint32_t token = 0;
  {
    ProcessReservation hold(b.bus, status);
    iDMAChannel *channel = hold.held() ? Reserve(b.bus, items, status) : nullptr;
    if (channel) {
      token = hold.manager()->registerDMAChannel(b.bus, channel, status);
      if (palIsError(*status)) {
        b->relinquishDMAResources(channel, nullptr);
        token = 0;
      }
    }
  }
  if (*gs < 0) return;
  w.u32(token, gs);
  w.i32Array(st.element, st.count, gs);
}
iDMAChannel *reserveAny(tBusShell *b, const uint32_t *, int32_t *s) { return b->reserveDMAResources(s); }
iDMAChannel *reserveOne(tBusShell *b, const uint32_t *items, int32_t *s) {
  const uint32_t requestLine = items[0], channel = items[1];
  return b->reserveDMAResources(requestLine, channel, s);
}
iDMAChannel *reservePair(tBusShell *b, const uint32_t *items, int32_t *s) {
  const uint32_t requestLine1 = items[0], channel1 = items[1], requestLine2 = items[2], channel2 = items[3],
                 mode = items[4];
  return b->reserveDMAResources(requestLine1, channel1, requestLine2, channel2, mode, s);
}

// 7.32: part of a window mapped into the calling process, under a token of
// the process. The selectors must ask for a mapping into the process (the
// first not 0, the second 0 or overruled by bit 31 of the window type): a
// kernel mapping would hand the process a kernel address. The mapping waits
// on the process, so it runs outside the manager lock: the hold is checked
// before it and again when the token is filed.
void stubReserveWindow(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t toProcess, kernelOnly, type, window;
  unsigned long offset, length;
  StatusArg st;
  if (!b.read(r, gs, tUse::kOwnCheck) || !r.u32(toProcess, gs) || !r.u32(kernelOnly, gs) || !r.u32(type, gs) ||
      !r.u32(window, gs) || !readItem(r, offset, gs) || !readItem(r, length, gs) || !st.read(r, gs))
    return;
  int32_t *status = st.target();
  uint64_t address = 0;
  uint32_t token = 0;
  if (!palIsError(*status) && (!toProcess || (kernelOnly && !(type & kBusWindowForProcess))))
    palSetError(status, kPalErrInvalidArgument);
  bool held = ProcessReservation(b.bus, status).held();
  unsigned long *reservation =
      held ? b->_reserveWindowResources(toProcess, kernelOnly, tBusWindowType(type), window, offset, length, status)
           : nullptr;
  if (reservation) {
    {
      ProcessReservation hold(b.bus, status);
      if (hold.held()) token = hold.manager()->registerMappedWindow(b.bus, reservation, status);
    }
    if (palIsError(*status)) {
      int32_t s = 0;
      b->relinquishWindowResources(reservation, &s);
      token = 0;
    } else {
      address = *reservation;
    }
  }
  if (*gs < 0) return;
  w.u64(address, gs);
  w.u32(token, gs);
  st.write(w, gs);
}

// 7.33: only a token of the calling process's record for this bus object
// is taken back (another process's token is unknown here: -50020).
void stubRelinquishDMA(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t token;
  StatusArg st;
  if (!b.read(r, gs, tUse::kOwnCheck) || !r.u32(token, gs) || !st.read(r, gs)) return;
  int32_t *status = st.target();
  tBusManager *m = kernelBusManager();
  iDMAChannel *channel = nullptr;
  m->lock();
  int32_t s = 0;
  bool mine = false;
  if (tBusManager::tBusProcessData *d = palIsError(*status) ? nullptr : m->_retrieveProcessData(b.bus, &s, 0))
    for (uint32_t i = 0; i < d->dmaTokens.count && !mine; ++i) mine = d->dmaTokens.items[i] == token;
  if (mine)
    channel = m->unregisterDMAChannel(b.bus, token, status);
  else
    palSetError(status, kPalErrTokenUnknown);
  m->unlock();
  if (channel) b->relinquishDMAResources(channel, status);
  if (*gs < 0) return;
  st.write(w, gs);
}

// 7.34: a token the calling process does not hold answers -50020. The
// token is looked up and withdrawn under one hold of the manager lock, so
// that of two calls with it (or one and the process's end) only one gets
// the reservation; the release runs after, as the mapping waits on the
// process.
void stubRelinquishWindow(tGateReader &r, tGateWriter &w, int32_t *gs) {
  BusArg b;
  uint32_t token;
  StatusArg st;
  if (!b.read(r, gs, tUse::kOwnCheck) || !r.u32(token, gs) || !st.read(r, gs)) return;
  if (token) {
    int32_t s = 0;
    tBusManager *m = kernelBusManager();
    // Departs from a stub taking no lock of its own: lookup and withdrawal must be one step.
    m->lock();
    unsigned long *reservation = m->retrieveProcessMappedWindow(b.bus, token, &s);
    if (reservation) m->unregisterMappedWindow(b.bus, token, &s);
    m->unlock();
    if (reservation)
      b->relinquishWindowResources(reservation, &s);
    else
      s = kPalErrTokenUnknown;
    palMergeStatus(st.target(), s);
  }
  if (*gs < 0) return;
  st.write(w, gs);
}

// Methods 35-39 (kKernelOnlyFirst..kKernelOnlyLast).
void stubKernelOnly(tGateReader &, tGateWriter &, int32_t *gs) { palSetError(gs, kPalErrNotSupported); }

}  // namespace

constinit const tGateStubTable<palgate::bus::kMethodCount> busStubTable = gateStubTable<palgate::bus::kMethodCount>({
    {palgate::bus::kNewBusObjectFromUser, stubNewBusObjectFromUser},
    {palgate::bus::kDeleteKernelBusObjectFromUser, stubDeleteKernelBusObjectFromUser},
    {palgate::bus::kRead, stubRead},
    {palgate::bus::kReadAndWrite, stubReadAndWrite},
    {palgate::bus::kRead8, stubReadValue<uint8_t, uint32_t, read8<uint32_t>>},
    {palgate::bus::kRead16, stubReadValue<uint16_t, uint32_t, read16<uint32_t>>},
    {palgate::bus::kRead32, stubReadValue<uint32_t, uint32_t, read32<uint32_t>>},
    {palgate::bus::kRead8Wide, stubReadValue<uint8_t, unsigned long, read8<unsigned long>>},
    {palgate::bus::kRead16Wide, stubReadValue<uint16_t, unsigned long, read16<unsigned long>>},
    {palgate::bus::kRead32Wide, stubReadValue<uint32_t, unsigned long, read32<unsigned long>>},
    {palgate::bus::kRead64, stubReadValue<uint64_t, unsigned long, read64>},
    {palgate::bus::kCreateAddressSpaceWide, stubCreateAddressSpace<unsigned long>},
    {palgate::bus::kCreateAddressSpace, stubCreateAddressSpace<uint32_t>},
    {palgate::bus::kWrite8, stubWriteValue<uint32_t, uint32_t, write8<uint32_t>>},
    {palgate::bus::kWrite16, stubWriteValue<uint32_t, uint32_t, write16<uint32_t>>},
    {palgate::bus::kWrite32, stubWriteValue<uint32_t, uint32_t, write32<uint32_t>>},
    {palgate::bus::kWrite8Wide, stubWriteValue<unsigned long, uint32_t, write8<unsigned long>>},
    {palgate::bus::kWrite16Wide, stubWriteValue<unsigned long, uint32_t, write16<unsigned long>>},
    {palgate::bus::kWrite32Wide, stubWriteValue<unsigned long, uint32_t, write32<unsigned long>>},
    {palgate::bus::kWrite64, stubWriteValue<unsigned long, unsigned long, write64>},
    {palgate::bus::kDestroyAddressSpace, stubDestroyAddressSpace},
    {palgate::bus::kFlush, stubFlush},
    {palgate::bus::kGet32Bit, stubGetU32<tBusAttribute32Bit>},
    {palgate::bus::kGet64Bit, stubGetU64},
    {palgate::bus::kGetAndClearStatus, stubGetAndClearStatus},
    {palgate::bus::kGetEnumerated, stubGetU32<tBusAttributeEnumerated>},
    {palgate::bus::kGetFirmwareData, stubGetFirmwareData},
    {palgate::bus::kKeyedGet, stubKeyedGet},
    {palgate::bus::kKeyedSet, stubKeyedSet},
    {palgate::bus::kReserveDMAAny, stubReserveDMA<reserveAny, 0>},
    {palgate::bus::kReserveDMAOne, stubReserveDMA<reserveOne, 2>},
    {palgate::bus::kReserveDMAPair, stubReserveDMA<reservePair, 5>},
    {palgate::bus::kReserveWindow, stubReserveWindow},
    {palgate::bus::kRelinquishDMA, stubRelinquishDMA},
    {palgate::bus::kRelinquishWindow, stubRelinquishWindow},
    {palgate::bus::kKernelOnlyFirst, stubKernelOnly},
    {palgate::bus::kKernelOnlyFirst + 1, stubKernelOnly},
    {palgate::bus::kKernelOnlyFirst + 2, stubKernelOnly},
    {palgate::bus::kKernelOnlyFirst + 3, stubKernelOnly},
    {palgate::bus::kKernelOnlyLast, stubKernelOnly},
});
