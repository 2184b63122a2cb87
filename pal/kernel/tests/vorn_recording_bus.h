// A bus object that records the register traffic of VORN channels: every
// write in order with its width, reads answered from a register file (or a
// script of values per register), the 'vorn' block record, the channel and
// request-line counts, interrupt registrations and atomic operations run at
// once. A simulated device in the tree stands behind it, as the channels
// look their device up.
#pragma once

#include <string.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busObjectK.h"
#include "vornChipK.h"

// One recorded write: width in bits (8, 16 or 32, as the write overrides pass it), space token,
// offset cut to 32 bits and value. operator== and the stream operator below let test assertions
// compare and print whole lists of writes.
struct VornAccess {
  unsigned width;  // bits
  uint32_t space;
  uint32_t offset;
  uint32_t value;
  bool operator==(const VornAccess &o) const {
    return width == o.width && space == o.space && offset == o.offset && value == o.value;
  }
};

inline std::ostream &operator<<(std::ostream &os, const VornAccess &a) {
  return os << "{w" << a.width << " s" << a.space << " @0x" << std::hex << a.offset << " =0x" << a.value << std::dec
            << "}";
}

struct VornRecordingBus : tBusShell {
  // Arguments of one createAddressSpace call, kept in call order so spaceOf can find them by
  // token.
  struct Space {
    uint32_t type, window, offset;
  };
  struct Registration {
    tBusInterruptStatusCode (*primary)(void *);
    tBusInterruptStatusCode (*secondary)(void *);
    void *context;
  };
  // Window and offset that _get reports in the 'vorn' record.
  static constexpr uint32_t kWindow = 1;
  static constexpr uint32_t kBlockOffset = 0x2000;

  explicit VornRecordingBus(uint32_t device) : tBusShell(device) {}

  // Register file: (space, offset) -> value; scripts are consumed first.
  uint32_t &reg(uint32_t space, uint32_t offset) { return regs[{space, offset}]; }
  // Queues values for one register behind any already queued. readReg hands them out front first,
  // then falls back to the register file. Example: script(1, 0x10, {5, 7}) with reg(1, 0x10) = 9
  // reads 5, 7, 9, 9.
  void script(uint32_t space, uint32_t offset, std::vector<uint32_t> values) {
    auto &q = scripts[{space, offset}];
    q.insert(q.end(), values.begin(), values.end());
  }
  // An unscripted register that was never written or set reads 0, since the map's operator[]
  // inserts a zero entry.
  uint32_t readReg(uint32_t space, uint32_t offset) {
    auto s = scripts.find({space, offset});
    if (s != scripts.end() && !s->second.empty()) {
      uint32_t v = s->second.front();
      s->second.pop_front();
      return v;
    }
    return regs[{space, offset}];
  }
  // The write is logged and also stored in the register file, so a later unscripted read of the
  // same register returns the last value written.
  void record(unsigned width, uint32_t space, uint64_t offset, uint32_t value) {
    log.push_back({width, space, uint32_t(offset), value});
    regs[{space, uint32_t(offset)}] = value;
  }
  // The writes to one space, in order.
  std::vector<VornAccess> writesTo(uint32_t space) const {
    std::vector<VornAccess> out;
    for (const auto &a : log)
      if (a.space == space) out.push_back(a);
    return out;
  }

  // Every write overload, with either offset width, goes through record with its own width.
  void write8(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode) override {
    record(8, space, offset, value);
  }
  void write8(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode) override {
    record(8, space, offset, value);
  }
  void write16(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode) override {
    record(16, space, offset, value);
  }
  void write16(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode) override {
    record(16, space, offset, value);
  }
  void write32(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode) override {
    record(32, space, offset, value);
  }
  void write32(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode) override {
    record(32, space, offset, value);
  }
  // Reads narrow the stored 32-bit value: a stored 0x1234 read through read8 gives 0x34.
  uint8_t read8(unsigned int space, unsigned int offset, tBusTransferMode) override {
    return uint8_t(readReg(space, offset));
  }
  uint8_t read8(unsigned int space, unsigned long offset, tBusTransferMode) override {
    return uint8_t(readReg(space, uint32_t(offset)));
  }
  uint16_t read16(unsigned int space, unsigned int offset, tBusTransferMode) override {
    return uint16_t(readReg(space, offset));
  }
  uint16_t read16(unsigned int space, unsigned long offset, tBusTransferMode) override {
    return uint16_t(readReg(space, uint32_t(offset)));
  }
  uint32_t read32(unsigned int space, unsigned int offset, tBusTransferMode) override { return readReg(space, offset); }
  uint32_t read32(unsigned int space, unsigned long offset, tBusTransferMode) override {
    return readReg(space, uint32_t(offset));
  }

  // The form without an index asks for index 0.
  uint32_t get(tBusAttribute32Bit key, int32_t *status) override { return get(key, 0u, status); }
  // Three keys report channelCount, requestLineCount and the device handle. Any other key reads 0,
  // and the status is left untouched.
  uint32_t get(tBusAttribute32Bit key, unsigned int, int32_t *) override {
    switch (uint32_t(key)) {
      case 8:
        return channelCount;
      case 11:
        return requestLineCount;
      case 14:
        return deviceHandle;
      default:
        return 0;
    }
  }
  // Only the 'vorn' key with room for at least 24 bytes succeeds; otherwise the status gets -50104
  // and data is untouched. The record is 24 bytes: bytes 0-3 and 16-23 are zero, the window sits
  // at byte 4 and the 64-bit block offset at byte 8, both in host byte order. size is set to 24.
  void _get(unsigned int key, unsigned int &size, void *data, int32_t *status) override {
    if (key != palFourCC("vorn") || size < 24) {
      palSetError(status, -50104);
      return;
    }
    uint8_t record[24] = {};
    uint32_t window = kWindow;
    uint64_t offset = kBlockOffset;
    memcpy(record + 4, &window, 4);
    memcpy(record + 8, &offset, 8);
    memcpy(data, record, 24);
    size = 24;
  }
  // On an incoming error nothing is recorded and 0 is returned. Otherwise the token is the new
  // count plus 0x10, so the first space gets 0x11 and the second 0x12, which spaceOf maps back to
  // indexes 0 and 1.
  unsigned int createAddressSpace(tBusWindowType type, unsigned int window, unsigned int offset,
                                  int32_t *status) override {
    if (palIsError(*status)) return 0;
    spaces.push_back({type, window, offset});
    return uint32_t(spaces.size()) + 0x10;
  }
  unsigned int createAddressSpace(tBusWindowType type, unsigned int window, unsigned long offset,
                                  int32_t *status) override {
    return createAddressSpace(type, window, uint32_t(offset), status);
  }
  // Only the caller's token is cleared; the Space entry stays, so spaceOf still answers for
  // destroyed tokens.
  void destroyAddressSpace(unsigned int &token) override { token = 0; }
  // The space a token names (tokens count from 0x11).
  const Space &spaceOf(uint32_t token) const { return spaces.at(token - 0x11); }

  // Runs the operation directly and counts runs in atomicRuns; a null status is accepted here.
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) override {
    if (status && palIsError(*status)) return;
    ++atomicRuns;
    palMergeStatus(status, operation.operateAtomically());
  }
  // Each registration is heap-allocated and its address is the handle, so a test can call primary
  // or secondary with context to act as an interrupt.
  void *reserveInterruptResources(unsigned int, unsigned int, tBusInterruptStatusCode (*primary)(void *), void *context,
                                  tBusInterruptStatusCode (*secondary)(void *), void *, int32_t *) override {
    registrations.push_back(new Registration{primary, secondary, context});
    return registrations.back();
  }
  // A handle that is not in the list is only cleared.
  void relinquishInterruptResources(void *&handle, int32_t *) override {
    for (auto it = registrations.begin(); it != registrations.end(); ++it)
      if (*it == handle) {
        delete *it;
        registrations.erase(it);
        break;
      }
    handle = nullptr;
  }
  // Frees any registrations the code under test did not relinquish.
  ~VornRecordingBus() override {
    for (auto *r : registrations) delete r;
  }

  // Defaults a test may change before building channels; get reads them back.
  uint32_t channelCount = 4;
  uint32_t requestLineCount = 8;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> regs;
  std::map<std::pair<uint32_t, uint32_t>, std::deque<uint32_t>> scripts;
  std::vector<VornAccess> log;
  std::vector<Space> spaces;
  std::vector<Registration *> registrations;
  int atomicRuns = 0;
};

// Host bus lister that reports one bus kind, " vxi".
inline bool vornHostBuses(tSSVector<uint32_t> &kinds, int32_t *) { return kinds.append(palFourCC(" vxi")); }

// A kernel host with one simulated device whose handle the recording bus
// reports.
class VornFixture : public PalKernel {
 protected:
  // The device gets type and variant " sim", which tBusManager::newFlavorObject maps to the ("
  // sim", pure) flavor. The shared status s collects the three set calls and the insert, and is
  // checked once afterwards. A failed ASSERT returns from SetUp early and leaves bus unset.
  void SetUp() override {
    busSetHostBusLister(vornHostBuses);
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(nullptr, tree);
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    ASSERT_NE(nullptr, d);
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, palFourCC(" sim"), &s);
    d->set(kDevEnumAttrBusVariant, palFourCC(" sim"), &s);
    d->set(kDevU32AttrSocket, 1u, &s);
    tree->insertDeviceObject(d, nullptr, &s);
    ASSERT_EQ(0, s);
    device = d;
    bus = std::make_unique<VornRecordingBus>(d->getMasterObject());
  }
  void TearDown() override {
    // Undoes SetUp in reverse: first the bus, then the device whose handle it carries, then the
    // kernel, and the lister last.
    bus.reset();
    if (device) tree->deleteDeviceObject(device);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  tDeviceTree *tree = nullptr;
  iDevice *device = nullptr;
  std::unique_ptr<VornRecordingBus> bus;
};

// Channels are deleted through the family's operator delete.
template <class Chip>
struct VornChannelDeleter {
  void operator()(Chip *c) const { delete c; }
};
template <class Chip>
using VornChannelPtr = std::unique_ptr<Chip, VornChannelDeleter<Chip>>;

// Builds a channel for the given channel and request line. flags and dar default to 0 and are
// passed before status, in the constructor's order.
template <class Chip>
VornChannelPtr<Chip> makeVornChannel(iBus *bus, uint32_t channel, uint32_t requestLine, int32_t *status,
                                     uint32_t flags = 0, uint32_t dar = 0) {
  return VornChannelPtr<Chip>(new Chip(bus, channel, requestLine, flags, dar, status));
}
