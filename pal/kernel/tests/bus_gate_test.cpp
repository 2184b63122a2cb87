// Gate interface 7 through the dispatcher. Against a small bus object
// registered in the bus manager under a device handle: how each kind of
// method reads its items and frames its reply, the refusals of cut and
// oversized items, unknown handles and kernel-only methods, and the
// reference that keeps a bus object alive for the call. Against the bus
// object of a simulated device: a process's whole round from 7.0 to 7.1.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/gate/palGateBus.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palInitCln.h"
#include "qv/testing/fixtures/palgate/GateRequest.h"

namespace busgate {

using kernelhost::SimTask;

constexpr uint32_t kHandle = 0xC0000077;
constexpr uint32_t kSpace = 0xC0000001;

// A raw request of interface 7 (the bus handle first, unless left out).
struct Request : tGateRequestOf<Request> {
  explicit Request(uint32_t method) : tGateRequestOf(palgate::kInterfaceBus, method) {}
  Request(uint32_t method, uint32_t handle) : Request(method) { u32(handle); }
};

struct Reply {
  std::vector<uint8_t> bytes;
  int32_t gate() const { return int32_t(u32(0)); }
  uint32_t length() const { return u32(4); }
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  uint64_t u64(size_t at) const {
    uint64_t v = 0;
    memcpy(&v, bytes.data() + at, 8);
    return v;
  }
  std::vector<uint8_t> at(size_t offset, size_t n) const {
    return std::vector<uint8_t>(bytes.begin() + long(offset), bytes.begin() + long(offset + n));
  }
};

Reply send(Request &q, uint32_t replySize = 256) {
  Reply r;
  r.bytes.assign(replySize, 0xEE);
  EXPECT_EQ(0, gateDispatchCall(q.bytes.data(), uint32_t(q.bytes.size()), r.bytes.data(), replySize));
  return r;
}

// Register reads answer from a pattern and record what they were asked;
// writes, flushes and the buffer operations are recorded. A read32 of
// offset 0xB10C blocks until released.
struct TestBus : tBusShell {
  explicit TestBus(std::atomic<bool> *gone = nullptr) : tBusShell(kHandle), gone(gone) {}
  ~TestBus() override {
    if (gone) *gone = true;
  }
  struct Access {
    uint32_t space = 0;
    uint64_t offset = 0, value = 0;
    uint32_t mode = 0, width = 0;
    bool operator==(const Access &) const = default;
  };
  template <class O>
  uint64_t note(uint32_t width, unsigned int s, O o, tBusTransferMode m, uint64_t v = 0) {
    last = {s, uint64_t(o), v, m, width};
    return 0x1122334455667788ull;
  }
  uint8_t read8(unsigned int s, unsigned int o, tBusTransferMode m) override { return uint8_t(note(8, s, o, m)); }
  uint8_t read8(unsigned int s, unsigned long o, tBusTransferMode m) override { return uint8_t(note(8, s, o, m)); }
  uint16_t read16(unsigned int s, unsigned int o, tBusTransferMode m) override { return uint16_t(note(16, s, o, m)); }
  uint16_t read16(unsigned int s, unsigned long o, tBusTransferMode m) override { return uint16_t(note(16, s, o, m)); }
  uint32_t read32(unsigned int s, unsigned int o, tBusTransferMode m) override {
    if (o == 0xB10C) {
      std::unique_lock<std::mutex> l(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      leaving = true;
    }
    return uint32_t(note(32, s, o, m));
  }
  uint32_t read32(unsigned int s, unsigned long o, tBusTransferMode m) override { return uint32_t(note(32, s, o, m)); }
  uint64_t read64(unsigned int s, unsigned long o, tBusTransferMode m) override { return note(64, s, o, m); }
  void write8(unsigned int s, unsigned int o, unsigned int v, tBusTransferMode m) override { note(8, s, o, m, v); }
  void write8(unsigned int s, unsigned long o, unsigned int v, tBusTransferMode m) override { note(8, s, o, m, v); }
  void write16(unsigned int s, unsigned int o, unsigned int v, tBusTransferMode m) override { note(16, s, o, m, v); }
  void write16(unsigned int s, unsigned long o, unsigned int v, tBusTransferMode m) override { note(16, s, o, m, v); }
  void write32(unsigned int s, unsigned int o, unsigned int v, tBusTransferMode m) override { note(32, s, o, m, v); }
  void write32(unsigned int s, unsigned long o, unsigned int v, tBusTransferMode m) override { note(32, s, o, m, v); }
  void write64(unsigned int s, unsigned long o, unsigned long v, tBusTransferMode m) override { note(64, s, o, m, v); }
  void flush(int32_t *status) override { flushes.push_back(status ? *status : 1); }
  uint64_t get(tBusAttribute64Bit key, tBusWindowType type, unsigned int index, int32_t *status) override {
    palSetError(status, 7);
    return (uint64_t(key) << 48) | (uint64_t(type) << 32) | index;
  }
  int32_t getAndClearStatus(unsigned int space) override {
    int32_t s = space == kSpace ? sticky : 0;
    sticky = 0;
    return s;
  }
  // Firmware data: the pattern for the size asked, then the size becomes 4.
  void get(unsigned int, unsigned char *data, unsigned int &size, int32_t *) override {
    for (unsigned int i = 0; data && i < size; ++i) data[i] = uint8_t(0xF0 + i);
    size = 4;
  }
  // Keyed query: a 24-byte record whatever the caller's size; the size
  // becomes answerSize.
  void _get(unsigned int key, unsigned int &size, void *data, int32_t *) override {
    if (data) memset(data, int(key & 0xFF), 24);
    size = answerSize;
  }
  void _set(unsigned int key, unsigned int size, void *data, int32_t *) override {
    setKey = key;
    setBytes.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
  }
  unsigned long *_reserveWindowResources(unsigned int p1, unsigned int p2, tBusWindowType, unsigned int, unsigned long,
                                         unsigned long, int32_t *) override {
    selectors = {p1, p2};
    return &window[0];
  }
  static iDMAChannel *channel() {
    static char standIn;
    return reinterpret_cast<iDMAChannel *>(&standIn);
  }
  iDMAChannel *reserveDMAResources(unsigned int line, unsigned int number, int32_t *) override {
    dmaArgs = {line, number};
    return channel();
  }
  void relinquishDMAResources(iDMAChannel *&c, int32_t *) override {
    dmaRelinquished += c == channel();
    c = nullptr;
  }
  // Notes when its demotion is prepared; stays a test bus (valid 0).
  _tDemotionData _prepareForDemotion() override {
    prepared = true;
    preparedDuringCall = entered && !leaving;
    return _tDemotionData{};
  }
  void relinquishWindowResources(unsigned long *&w, int32_t *) override {
    relinquished += w == &window[0];
    w = nullptr;
  }

  std::atomic<bool> *gone;
  Access last;
  std::vector<int32_t> flushes;  // each flush's status (1: null)
  int32_t sticky = -50007;
  uint32_t answerSize = 24, setKey = 0;
  std::vector<uint8_t> setBytes;
  std::vector<uint32_t> selectors;
  unsigned long window[2] = {0x7F0000001000ul, 0};
  int relinquished = 0;
  std::vector<uint32_t> dmaArgs;
  int dmaRelinquished = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<bool> leaving{false}, prepared{false}, preparedDuringCall{false};
};

class BusGate : public PalKernel {
 protected:
  void SetUp() override {
    busSetHostBusLister(listUsbHostBus);
    PalKernel::SetUp();
    manager = static_cast<tBusManager *>(iBusManager::getBusManager());
    ASSERT_NE(nullptr, manager);
    bus = new TestBus(&gone);
    int32_t st = 0;
    manager->registerBusObject(kHandle, bus, &st);
    ASSERT_EQ(0, st);
    // The test's own calls come from a process that holds the bus object
    // and made the address space kSpace.
    manager->lock();
    manager->registerBusObject(0xFFFFFFFF, bus, &st);
    ++bus->referenceCount;
    if (auto *d = manager->_retrieveProcessData(bus, &st, 0)) d->spaceTokens.append(kSpace);
    manager->unlock();
    ASSERT_EQ(0, st);
  }
  // The test's own hold and its reference go (as 7.1 would).
  void releaseOwnHold() {
    manager->lock();
    int32_t s = 0;
    if (manager->_retrieveProcessData(bus, &s, 0)) {
      manager->unregisterBusObject(0xFFFFFFFF, bus, nullptr);
      --bus->referenceCount;
    }
    manager->unlock();
  }
  void TearDown() override {
    if (bus) {
      releaseOwnHold();
      manager->unregisterBusObject(kHandle, bus, nullptr);
      busReleaseBusReference(bus);
    }
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  // What method 7.0 leaves for a process: one user in its record and one
  // reference (the record's clean-up gives it back).
  void holdAsUser(SimTask &task) {
    int32_t st = task.run([&] {
      int32_t s = 0;
      manager->lock();
      manager->registerBusObject(0xFFFFFFFF, bus, &s);
      ++bus->referenceCount;
      manager->unlock();
      return s;
    });
    EXPECT_EQ(0, st);
  }
  tBusManager *manager = nullptr;
  TestBus *bus = nullptr;
  std::atomic<bool> gone{false};
};

// Single reads answer their value in its own width, right after the two
// words; the offset reaches the bus whole.
TEST_F(BusGate, ReadsAnswerInTheirOwnWidth) {
  struct Case {
    uint32_t method;
    bool wide;  // 64-bit offset
    uint32_t width, length;
  } cases[] = {{4, false, 8, 9},  {5, false, 16, 10}, {6, false, 32, 12}, {7, true, 8, 9},
               {8, true, 16, 10}, {9, true, 32, 12},  {10, true, 64, 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    Request q(c.method, kHandle);
    uint64_t offset = c.wide ? 0x100000004ull : 4;
    q.u32(0xC0000001);
    c.wide ? q.u64(offset) : q.u32(uint32_t(offset));
    q.u32(0x80000000);
    Reply r = send(q);
    EXPECT_EQ(0, r.gate());
    EXPECT_EQ(c.length, r.length());
    uint64_t want = 0x1122334455667788ull & (c.width == 64 ? ~0ull : (1ull << c.width) - 1);
    uint64_t got = 0;
    memcpy(&got, r.bytes.data() + 8, c.width / 8);
    EXPECT_EQ(want, got);
    EXPECT_EQ((TestBus::Access{0xC0000001, offset, 0, 0x80000000, c.width}), bus->last);
  }
  // The five-word read answers 0.
  Request five(2, kHandle);
  for (uint32_t v : {1, 2, 3, 4, 5}) five.u32(v);
  Reply r = send(five);
  EXPECT_EQ(12u, r.length());
  EXPECT_EQ(0u, r.u32(8));
}

// Writes answer nothing and are followed by one flush with no status.
TEST_F(BusGate, WritesAnswerNothingAndFlushOnce) {
  struct Case {
    uint32_t method;
    bool wideOffset, wideValue;
    uint32_t width;
  } cases[] = {{13, false, false, 8}, {14, false, false, 16}, {15, false, false, 32}, {16, true, false, 8},
               {17, true, false, 16}, {18, true, false, 32},  {19, true, true, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    bus->flushes.clear();
    Request q(c.method, kHandle);
    uint64_t offset = c.wideOffset ? 0x200000008ull : 8, value = c.wideValue ? 0xAABBCCDD00112233ull : 0x5A;
    q.u32(0);
    c.wideOffset ? q.u64(offset) : q.u32(uint32_t(offset));
    c.wideValue ? q.u64(value) : q.u32(uint32_t(value));
    q.u32(0x40000000);
    Reply r = send(q);
    EXPECT_EQ(0, r.gate());
    EXPECT_EQ(8u, r.length());
    EXPECT_EQ((TestBus::Access{0, offset, value, 0x40000000, c.width}), bus->last);
    EXPECT_EQ(std::vector<int32_t>{1}, bus->flushes);
  }
}

// Status elements: left 0 they take the gate status, a value set stays;
// a status result answers the sticky status once; 64-bit results sit at 4.
TEST_F(BusGate, StatusElementsAndResultsSitWhereTheyBelong) {
  Request get64(23, kHandle);
  get64.u32(3).u32(kBusWindowMemory).u32(2).status();
  Reply r = send(get64);
  EXPECT_EQ(24u, r.length());
  EXPECT_EQ((uint64_t(3) << 48) | (uint64_t(3) << 32) | 2, r.u64(8));
  EXPECT_EQ(1u, r.u32(16));
  EXPECT_EQ(7u, r.u32(20));

  Request flushNull(21, kHandle);
  flushNull.u32(0);
  r = send(flushNull);
  EXPECT_EQ(12u, r.length());
  EXPECT_EQ(0u, r.u32(8));  // count 0, no element

  for (int32_t want : {-50007, 0}) {
    Request sticky(24, kHandle);
    sticky.u32(kSpace);
    r = send(sticky);
    EXPECT_EQ(12u, r.length());
    EXPECT_EQ(want, int32_t(r.u32(8)));
  }

  // A token the process did not make answers unchanged; its own is cleared.
  Request foreign(20, kHandle);
  foreign.u32(0xC0000005);
  r = send(foreign);
  EXPECT_EQ(12u, r.length());
  EXPECT_EQ(0xC0000005u, r.u32(8));
  Request destroy(20, kHandle);
  destroy.u32(kSpace);
  r = send(destroy);
  EXPECT_EQ(12u, r.length());
  EXPECT_EQ(0u, r.u32(8));
}

// Sequences come back with their buffers as sent and -50200; sequences
// that name more than they carry are refused.
TEST_F(BusGate, SequencesEchoAndCutSequencesAreRefused) {
  auto transaction = [](uint32_t flags, uint64_t value) {
    tBusTransaction t = {flags, 0x11, 0x22, 0x33, value, 0x4444444444444444ull};
    return t;
  };
  // No transactions: the four words and the status.
  Request none(3, kHandle);
  none.u32(3).u32(0xA1).u32(0).u32(0xA3).u32(0).status();
  Reply r = send(none);
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(32u, r.length());
  EXPECT_EQ(0xA1u, r.u32(12));
  EXPECT_EQ(1u, r.u32(24));
  EXPECT_EQ(-50200, int32_t(r.u32(28)));

  // A 16-bit block of 3 elements, then a transaction of kind 0.
  tBusTransaction ts[2] = {transaction(0x101, 0xDEAD), transaction(0x001, 0x5555555555555555ull)};
  uint16_t elements[3] = {0x0102, 0x0304, 0x0506};
  Request two(3, kHandle);
  two.u32(3).u32(0xA1).u32(2).u32(0xA3).u32(2).raw(ts, sizeof ts).u32(3).raw(elements, 6).status();
  r = send(two);
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(8u + 16 + 12 + 4 + 8 + 12 + 16 + 8, r.length());
  EXPECT_EQ(0x101u, r.u32(24));
  EXPECT_EQ(3u, r.u32(36));
  EXPECT_EQ(0, memcmp(r.bytes.data() + 40, elements, 6));
  EXPECT_EQ(0x001u, r.u32(48));
  EXPECT_EQ(0x5555555555555555ull, r.u64(60));
  EXPECT_EQ(0x4444444444444444ull, r.u64(68));
  EXPECT_EQ(-50200, int32_t(r.u32(80)));

  // Cut: two transactions named, one carried; a block buffer shorter than
  // the element count; a record array running past the request.
  Request fewer(3, kHandle);
  fewer.u32(3).u32(0).u32(2).u32(0).u32(1).raw(ts, 32).u32(3).raw(elements, 6).status();
  Request shortBlock(3, kHandle);
  shortBlock.u32(3).u32(0).u32(1).u32(0).u32(1).raw(ts, 32).u32(2).raw(elements, 4).status();
  Request pastEnd(3, kHandle);
  pastEnd.u32(3).u32(0).u32(1).u32(0).u32(0x08000000).raw(ts, 32);
  for (Request *q : {&fewer, &shortBlock, &pastEnd}) {
    r = send(*q);
    EXPECT_EQ(-50000, r.gate());
    EXPECT_EQ(8u, r.length());
  }
}

// Sized buffers: what is copied back never passes what the request
// carried, and sizes beyond it are refused.
TEST_F(BusGate, SizedBuffersStayWithinTheRequest) {
  // 7.26: capacity 0 answers 0, the size and the status.
  Request noBuffer(26, kHandle);
  noBuffer.u32(1).u32(0).u32(8).status();
  Reply r = send(noBuffer);
  EXPECT_EQ((std::vector<uint32_t>{0, 4, 1, 0}), (std::vector<uint32_t>{r.u32(8), r.u32(12), r.u32(16), r.u32(20)}));
  // Capacity 8, size 8 becoming 4: four bytes come back.
  Request eight(26, kHandle);
  eight.u32(1).u32(8).block(std::vector<uint8_t>(8, 0)).u32(8).status();
  r = send(eight);
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(4u, r.u32(8));
  EXPECT_EQ(4u, r.u32(12));
  EXPECT_EQ((std::vector<uint8_t>{0xF0, 0xF1, 0xF2, 0xF3}), r.at(16, 4));
  EXPECT_EQ(4u, r.u32(20));

  // 7.27: the record comes back up to the size, but never more bytes than
  // were sent; a null buffer answers a block of 0.
  bus->answerSize = 24;
  Request small(27, kHandle);
  small.u32(0x41).u32(4).block(std::vector<uint8_t>(4, 0)).status();
  r = send(small);
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(24u, r.u32(8));
  EXPECT_EQ(4u, r.u32(12));
  EXPECT_EQ((std::vector<uint8_t>(4, 0x41)), r.at(16, 4));
  Request null(27, kHandle);
  null.u32(0x41).u32(24).u32(0).status();
  r = send(null);
  EXPECT_EQ(24u, r.u32(8));
  EXPECT_EQ(0u, r.u32(12));

  // 7.28 answers the status only; the firmware write is refused.
  Request set(28, kHandle);
  set.u32(palFourCC("BAT!")).u32(3).block({1, 2, 3}).status();
  r = send(set);
  EXPECT_EQ(16u, r.length());
  EXPECT_EQ(palFourCC("BAT!"), bus->setKey);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), bus->setBytes);
  Request firmware(28, kHandle);
  firmware.u32(palFourCC("sfwd")).u32(16).block(std::vector<uint8_t>(16, 0)).status();
  bus->setKey = 0;
  r = send(firmware);
  EXPECT_EQ(-50256, int32_t(r.u32(12)));
  EXPECT_EQ(0u, bus->setKey);

  // Sizes past the bytes carried.
  Request overFirmware(26, kHandle);
  overFirmware.u32(1).u32(8).block(std::vector<uint8_t>(8, 0)).u32(9).status();
  Request overCapacity(26, kHandle);
  overCapacity.u32(1).u32(9).block(std::vector<uint8_t>(8, 0)).u32(8).status();
  Request overGet(27, kHandle);
  overGet.u32(0x41).u32(5).block(std::vector<uint8_t>(4, 0)).status();
  Request overSet(28, kHandle);
  overSet.u32(1).u32(0x10000).block(std::vector<uint8_t>(4, 0)).status();
  for (Request *q : {&overFirmware, &overCapacity, &overGet, &overSet}) {
    r = send(*q);
    EXPECT_EQ(-50000, r.gate());
    EXPECT_EQ(8u, r.length());
  }
}

// Handles that name no bus object, items cut by the request's end, status
// arrays of more than one element and the kernel-only methods.
TEST_F(BusGate, RefusedRequests) {
  struct Case {
    Request q;
    int32_t gate;
  } cases[] = {
      {Request(palgate::bus::kRead32, 0xC0000078), -50101},
      {Request(palgate::bus::kRead32, 0xFFFFFFFF), -50101},
      {Request(palgate::bus::kRead32), -50000},                                    // no handle at all
      {std::move(Request(palgate::bus::kRead64, kHandle).u32(0).u32(4)), -50000},  // offset cut
      {std::move(Request(palgate::bus::kFlush, kHandle).u32(2).u32(0).u32(0)), -50000},
  };
  for (Case &c : cases) {
    Reply r = send(c.q);
    EXPECT_EQ(c.gate, r.gate());
    EXPECT_EQ(8u, r.length());
  }
  for (uint32_t method = palgate::bus::kKernelOnlyFirst; method <= palgate::bus::kKernelOnlyLast; ++method) {
    Request q(method, kHandle);
    for (int i = 0; i < 8; ++i) q.u32(0x1000);
    Reply r = send(q);
    EXPECT_EQ(kPalErrNotSupported, r.gate()) << method;
    EXPECT_EQ(8u, r.length());
  }
  Request past(40, kHandle);
  std::vector<uint8_t> reply(64, 0xEE);
  EXPECT_EQ(-1, gateDispatchCall(past.bytes.data(), uint32_t(past.bytes.size()), reply.data(), 64));
}

// Windows and DMA channels go to a process that holds the bus object,
// under tokens of its own, which no other process can give back; only a
// process mapping of a window is asked for.
TEST_F(BusGate, ResourcesGoToTheCallingProcessUnderItsTokens) {
  SimTask task(700), other(701);
  holdAsUser(task);
  auto call = [&](Request &q) { return task.run([&] { return send(q); }); };
  Request reserve(32, kHandle);
  reserve.u32(1).u32(0).u32(kBusWindowAbsolute).u32(2).u64(0x10).u64(0x20).status();
  Request unheld = reserve;
  Reply r = other.run([&] { return send(unheld); });
  EXPECT_EQ(0u, r.u32(16));
  EXPECT_EQ(-50104, int32_t(r.u32(24)));
  EXPECT_TRUE(bus->selectors.empty());
  r = call(reserve);
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(0x7F0000001000ull, r.u64(8));
  uint32_t token = r.u32(16);
  EXPECT_GE(token, 0xC0000000u);
  EXPECT_EQ(0, int32_t(r.u32(24)));
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), bus->selectors);

  // Another process does not know the token.
  Request foreign(34, kHandle);
  foreign.u32(token).status();
  r = other.run([&] { return send(foreign); });
  EXPECT_EQ(-50020, int32_t(r.u32(12)));
  EXPECT_EQ(0, bus->relinquished);

  Request release(34, kHandle);
  release.u32(token).status();
  r = call(release);
  EXPECT_EQ(0, int32_t(r.u32(12)));
  EXPECT_EQ(1, bus->relinquished);
  r = call(release);
  EXPECT_EQ(-50020, int32_t(r.u32(12)));

  Request reserveDMA(30, kHandle);
  reserveDMA.u32(3).u32(0xFFFFFFFE).status();
  r = call(reserveDMA);
  EXPECT_EQ(0, r.gate());
  token = r.u32(8);
  EXPECT_GE(token, 0xC0000000u);
  EXPECT_EQ((std::vector<uint32_t>{3, 0xFFFFFFFE}), bus->dmaArgs);
  Request foreignDMA(33, kHandle);
  foreignDMA.u32(token).status();
  r = other.run([&] { return send(foreignDMA); });
  EXPECT_EQ(-50020, int32_t(r.u32(12)));
  EXPECT_EQ(0, bus->dmaRelinquished);
  Request releaseDMA(33, kHandle);
  releaseDMA.u32(token).status();
  r = call(releaseDMA);
  EXPECT_EQ(0, int32_t(r.u32(12)));
  EXPECT_EQ(1, bus->dmaRelinquished);

  // Kernel mappings are not handed to a process.
  bus->selectors.clear();
  for (uint32_t kernelOnly : {0u, 1u}) {
    Request kernel(32, kHandle);
    kernel.u32(kernelOnly).u32(kernelOnly).u32(kBusWindowAbsolute).u32(2).u64(0).u64(0).status();
    r = call(kernel);
    EXPECT_EQ(0u, r.u32(16));
    EXPECT_EQ(-50000, int32_t(r.u32(24)));
  }
  EXPECT_TRUE(bus->selectors.empty());
  task.run([&] { manager->_destroyProcessSoup(0); });
}

// A window token given back by two threads of its process at once: the
// reservation goes back once, and the call that comes second finds the
// token gone (-50020). A bounded row: the two start together, round after
// round.
TEST_F(BusGate, AWindowTokenGivenBackTwiceAtOnceGoesBackOnce) {
  SimTask task(702);
  holdAsUser(task);
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    uint32_t token = task.run([&] {
      int32_t s = 0;
      return manager->registerMappedWindow(bus, &bus->window[0], &s);
    });
    ASSERT_NE(0u, token);
    int before = bus->relinquished;
    std::atomic<int> ready{0};
    int32_t statuses[2] = {1, 1};
    auto release = [&](int i) {
      Request q(34, kHandle);
      q.u32(token).status();
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      statuses[i] = int32_t(send(q).u32(12));
    };
    std::thread first = task.spawn([&] { release(0); }), second = task.spawn([&] { release(1); });
    first.join();
    second.join();
    ASSERT_EQ(before + 1, bus->relinquished) << "round " << round;
    ASSERT_EQ(-50020, std::min(statuses[0], statuses[1])) << "round " << round;
    ASSERT_EQ(0, std::max(statuses[0], statuses[1])) << "round " << round;
  }
  task.run([&] { manager->_destroyProcessSoup(0); });
}

// A bus object released by another caller while a call runs on it stays
// alive until that call ends.
TEST_F(BusGate, ABusReleasedDuringACallLivesUntilTheCallEnds) {
  TestBus *held = bus;
  Reply r;
  std::thread caller([&] {
    Request q(6, kHandle);
    q.u32(0).u32(0xB10C).u32(0);
    r = send(q);
  });
  {
    std::unique_lock<std::mutex> l(held->mutex);
    held->cv.wait(l, [&] { return held->entered; });
  }
  releaseOwnHold();
  manager->unregisterBusObject(kHandle, bus, nullptr);
  busReleaseBusReference(bus);
  bus = nullptr;
  EXPECT_FALSE(gone);
  {
    std::lock_guard<std::mutex> l(held->mutex);
    held->released = true;
    held->cv.notify_all();  // under the lock: the bus may go as soon as it is let go
  }
  caller.join();
  EXPECT_TRUE(gone);
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(0x55667788u, r.u32(8));
  // Gone from the registry: the next call finds nothing.
  Request q(6, kHandle);
  q.u32(0).u32(0).u32(0);
  EXPECT_EQ(-50101, send(q).gate());
}

// A device removed while a call runs on its bus object: later calls meet a
// removed bus at once, and the object is demoted only when the call leaves.
TEST_F(BusGate, ARemovalDuringACallDemotesWhenTheCallLeaves) {
  std::thread caller([&] {
    Request q(6, kHandle);
    q.u32(0).u32(0xB10C).u32(0);
    send(q);
  });
  {
    std::unique_lock<std::mutex> l(bus->mutex);
    bus->cv.wait(l, [&] { return bus->entered; });
  }
  std::thread remover([] { busDemoteBusObject(kHandle); });
  for (bool owed = false; !owed; std::this_thread::yield()) {
    manager->lock();
    owed = bus->demotionOwed != 0;
    manager->unlock();
  }
  Request sticky(24, kHandle);
  sticky.u32(1);
  EXPECT_EQ(-50300, int32_t(send(sticky).u32(8)));
  EXPECT_FALSE(bus->prepared);
  {
    std::lock_guard<std::mutex> l(bus->mutex);
    bus->released = true;
    bus->cv.notify_all();
  }
  caller.join();
  remover.join();
  EXPECT_TRUE(bus->prepared);
  EXPECT_FALSE(bus->preparedDuringCall);
  EXPECT_EQ(0u, bus->callsInFlight);
}

// A simulated device's bus object as two processes see it through the gate.
class BusGateOnDevices : public PalKernel {
 protected:
  void SetUp() override {
    busSetHostBusLister(listUsbHostBus);
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(nullptr, tree);
    for (SimTask *t : {&a, &b}) EXPECT_EQ(0, t->run([] { return initMgr(kInitClnEveryProcess); }));
    device = tree->newDeviceObject();
    int32_t s = 0;
    device->set(kDevEnumAttrBusType, palFourCC(" sim"), &s);
    device->set(kDevEnumAttrBusVariant, palFourCC(" sim"), &s);
    tree->insertDeviceObject(device, nullptr, &s);
    ASSERT_EQ(0, s);
  }
  void TearDown() override {
    for (SimTask *t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
    tree->deleteDeviceObject(device);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  static Reply as(SimTask &t, Request q) {
    return t.run([&] { return send(q); });
  }
  tBusShell *registered(uint32_t handle) {
    return static_cast<tBusManager *>(iBusManager::getBusManager())->retrieveBusObject(handle);
  }
  tDeviceTree *tree = nullptr;
  iDevice *device = nullptr;
  SimTask a{710}, b{711};
};

TEST_F(BusGateOnDevices, AProcessOpensReadsWritesAndReleasesABus) {
  constexpr uint32_t kEnd = 0x10000;  // the default space: the simulated configuration window
  uint32_t device = this->device->getMasterObject();
  Reply r = as(a, std::move(Request(palgate::bus::kNewBusObjectFromUser).u32(device).status().u32(0x1234)));
  ASSERT_EQ(0, r.gate());
  EXPECT_EQ(20u, r.length());  // the handle and the status; no user flags
  uint32_t h = r.u32(8);
  EXPECT_EQ(device, h);
  EXPECT_EQ(0u, r.u32(16));
  ASSERT_NE(nullptr, registered(h));
  EXPECT_EQ(1u, registered(h)->referenceCount);
  // No device: handle 0 and the factory's status; no status pointer: none back.
  r = as(a, std::move(Request(palgate::bus::kNewBusObjectFromUser).u32(0xC0FFFFFE).status().u32(0)));
  EXPECT_EQ(0u, r.u32(8));
  EXPECT_EQ(-50002, int32_t(r.u32(16)));
  r = as(b, std::move(Request(palgate::bus::kNewBusObjectFromUser).u32(0xC0FFFFFE).u32(0).u32(0)));
  EXPECT_EQ(16u, r.length());
  EXPECT_EQ(0u, r.u32(12));

  r = as(a, std::move(Request(palgate::bus::kWrite8, h).u32(0).u32(kEnd - 1).u32(0xA5).u32(0)));
  EXPECT_EQ(8u, r.length());
  r = as(a, std::move(Request(palgate::bus::kRead8, h).u32(0).u32(kEnd - 1).u32(0x80000000)));
  EXPECT_EQ(9u, r.length());
  EXPECT_EQ(0xA5, r.bytes[8]);
  // A 32-bit access reaching past the end: 0, then the sticky status once.
  r = as(a, std::move(Request(palgate::bus::kRead32, h).u32(0).u32(kEnd - 3).u32(0x80000000)));
  EXPECT_EQ(0u, r.u32(8));
  EXPECT_EQ(-50007, int32_t(as(a, std::move(Request(palgate::bus::kGetAndClearStatus, h).u32(0))).u32(8)));
  EXPECT_EQ(0, int32_t(as(a, std::move(Request(palgate::bus::kGetAndClearStatus, h).u32(0))).u32(8)));
  // Sequences are not provided: echoed with -50200.
  r = as(a, std::move(Request(palgate::bus::kReadAndWrite, h).u32(0).u32(1).u32(0).u32(3).u32(0).status()));
  EXPECT_EQ(32u, r.length());
  EXPECT_EQ(-50200, int32_t(r.u32(28)));

  // Another process that never opened the bus gives nothing back.
  r = as(b, Request(palgate::bus::kDeleteKernelBusObjectFromUser, h));
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(8u, r.length());
  ASSERT_NE(nullptr, registered(h));
  EXPECT_EQ(1u, registered(h)->referenceCount);
  // The opener's release destroys it; its handle then names nothing.
  as(a, Request(palgate::bus::kDeleteKernelBusObjectFromUser, h));
  EXPECT_EQ(nullptr, registered(h));
  EXPECT_EQ(-50101, as(a, std::move(Request(palgate::bus::kRead8, h).u32(0).u32(0).u32(0))).gate());
}

}  // namespace busgate
