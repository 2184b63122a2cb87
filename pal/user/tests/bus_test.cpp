// The user bus objects over the recording seam of the call gate: the bytes
// of every interface-7 request, how replies come back into results, out-
// parameters and statuses, transaction sequences and their copy-back, the
// operations answered without the kernel, the records of DMA channels and
// windows, the factory and the flat functions.
#include <string.h>

#include <optional>

#include "device_fixture.h"
#include "palBusUser.h"
#include "qv/pal/gate/palGateBus.h"
#include "qv/pal/user/palBusFlat.h"
#include "qv/pal/palMem.h"
#include "qv/pal/palMemRef.h"

namespace bustest {

using devtest::answer;
using devtest::Bytes;
using devtest::recorder;

constexpr uint32_t kHandle = 0x5A;  // the kernel bus object's handle
constexpr uint32_t kDevice = 0x42;

std::vector<tGateRecord> sent() { return devtest::sentOn(palgate::kInterfaceBus); }

// The kernel's side of interface 7 for a test; by default every call
// succeeds with no results.
void kernel(std::function<tGateReplyBuilder(const tGateRecord &)> reply) {
  devtest::kernelOn(palgate::kInterfaceBus, std::move(reply));
}

// An allocator that fails every allocation while set.
void *noMemory(size_t, uint32_t) { return nullptr; }

// One that notes the flags asked for; its memory comes from this process's
// manager (the manager's own heaps need the started package).
std::vector<uint32_t> &allocations() {
  static std::vector<uint32_t> flags;
  return flags;
}
void *recordingAllocator(size_t size, uint32_t flags) {
  allocations().push_back(flags);
  return operator new(size, tMemAllocationFlags(flags & ~uint32_t(kPimmManagerOwn)));
}

class BusGate : public ::testing::Test {
 protected:
  void SetUp() override {
    palGateSetSeam(&recorder());
    kernel([](const tGateRecord &) { return tGateReplyBuilder(); });
    recorder().clear();
  }
  void TearDown() override {
    bus_.reset();  // its destructor's call still meets this kernel
    busUserSetAllocator(nullptr);
    answer() = nullptr;
    recorder().failTransport(false);
    recorder().clear();
  }
  std::optional<tBus> bus_{std::in_place, kDevice, 0, kHandle};
};

TEST_F(BusGate, EveryMethodSendsItsItemsInOrder) {
  struct Row {
    uint32_t method;
    uint32_t offered;
    std::function<void(int32_t *)> call;
    Bytes items;
  };
  auto h = [] { return Bytes().u32(kHandle); };
  tBus &b = *bus_;
  uint32_t flags = 5, space = 9;
  unsigned long address = 0;
  unsigned int token = 0;
  unsigned char firmware[4] = {'a', 'b', 'c', 'd'};
  char got[3] = {'x', 'y', 'z'};
  unsigned int size4 = 4, size3 = 3;
  tBusSequence empty{0x10, 0x11, 0, 0x13, nullptr};
  const tBusTransferMode m = 0x80000000;
  const uint64_t wide = 0x100000002ull;
  std::vector<Row> rows = {
      {palgate::bus::kNewBusObjectFromUser, 28, [&](int32_t *s) { busNewBusObjectFromUser(kDevice, s, flags); },
       Bytes().u32(kDevice).st(0).u32(5)},
      {palgate::bus::kDeleteKernelBusObjectFromUser, 8, [&](int32_t *) { busDeleteKernelBusObjectFromUser(0x77); },
       Bytes().u32(0x77)},
      {palgate::bus::kRead, 16, [&](int32_t *) { b.read(1, 2, 3, 4, 5); }, h().u32(1).u32(2).u32(3).u32(4).u32(5)},
      {palgate::bus::kReadAndWrite, 60, [&](int32_t *s) { b.readAndWrite(&empty, s); },
       h().u32(0x10).u32(0x11).u32(0).u32(0x13).u32(0).st(0)},
      {palgate::bus::kRead8, 12, [&](int32_t *) { b.read8(1, 2u, m); }, h().u32(1).u32(2).u32(m)},
      {palgate::bus::kRead16, 16, [&](int32_t *) { b.read16(1, 2u, m); }, h().u32(1).u32(2).u32(m)},
      {palgate::bus::kRead32, 16, [&](int32_t *) { b.read32(1, 2u, m); }, h().u32(1).u32(2).u32(m)},
      {palgate::bus::kRead8Wide, 12, [&](int32_t *) { b.read8(1, wide, m); }, h().u32(1).u64(wide).u32(m)},
      {palgate::bus::kRead16Wide, 16, [&](int32_t *) { b.read16(1, wide, m); }, h().u32(1).u64(wide).u32(m)},
      {palgate::bus::kRead32Wide, 16, [&](int32_t *) { b.read32(1, wide, m); }, h().u32(1).u64(wide).u32(m)},
      {palgate::bus::kRead64, 20, [&](int32_t *) { b.read64(1, wide, m); }, h().u32(1).u64(wide).u32(m)},
      {palgate::bus::kCreateAddressSpaceWide, 28,
       [&](int32_t *s) { b.createAddressSpace(kBusWindowMemory, 2, wide, s); }, h().u32(3).u32(2).u64(wide).st(0)},
      {palgate::bus::kCreateAddressSpace, 28, [&](int32_t *s) { b.createAddressSpace(kBusWindowMemory, 2, 4u, s); },
       h().u32(3).u32(2).u32(4).st(0)},
      {palgate::bus::kWrite8, 8, [&](int32_t *) { b.write8(1, 2u, 3, m); }, h().u32(1).u32(2).u32(3).u32(m)},
      {palgate::bus::kWrite16, 8, [&](int32_t *) { b.write16(1, 2u, 3, m); }, h().u32(1).u32(2).u32(3).u32(m)},
      {palgate::bus::kWrite32, 8, [&](int32_t *) { b.write32(1, 2u, 3, m); }, h().u32(1).u32(2).u32(3).u32(m)},
      {palgate::bus::kWrite8Wide, 8, [&](int32_t *) { b.write8(1, wide, 3, m); }, h().u32(1).u64(wide).u32(3).u32(m)},
      {palgate::bus::kWrite16Wide, 8, [&](int32_t *) { b.write16(1, wide, 3, m); }, h().u32(1).u64(wide).u32(3).u32(m)},
      {palgate::bus::kWrite32Wide, 8, [&](int32_t *) { b.write32(1, wide, 3, m); }, h().u32(1).u64(wide).u32(3).u32(m)},
      {palgate::bus::kWrite64, 8, [&](int32_t *) { b.write64(1, wide, 0x300000004ul, m); },
       h().u32(1).u64(wide).u64(0x300000004ull).u32(m)},
      {palgate::bus::kDestroyAddressSpace, 16, [&](int32_t *) { b.destroyAddressSpace(space); }, h().u32(9)},
      {palgate::bus::kFlush, 20, [&](int32_t *s) { b.flush(s); }, h().st(0)},
      {palgate::bus::kFlush, 20, [&](int32_t *) { b.flush(nullptr); }, h().noSt()},
      {palgate::bus::kGet32Bit, 28, [&](int32_t *s) { b.get(kBusU32AttrDeviceHandle, 1, s); },
       h().u32(14).u32(1).st(0)},
      {palgate::bus::kGet32Bit, 28, [&](int32_t *s) { b.get(kBusU32AttrDeviceHandle, s); }, h().u32(14).u32(0).st(0)},
      {palgate::bus::kGet64Bit, 32, [&](int32_t *s) { b.get(kBusU64AttrWindowProcess, kBusWindowMemory, 1, s); },
       h().u32(2).u32(3).u32(1).st(0)},
      {palgate::bus::kGetAndClearStatus, 16, [&](int32_t *) { b.getAndClearStatus(9); }, h().u32(9)},
      {palgate::bus::kGetEnumerated, 28, [&](int32_t *s) { b.get(tBusAttributeEnumerated(7), 0, s); },
       h().u32(7).u32(0).st(0)},
      {palgate::bus::kGetFirmwareData, 56, [&](int32_t *s) { b.get(5, firmware, size4 = 4, s); },
       h().u32(5).u32(4).u32(4).raw("abcd", 4).u32(4).st(0)},
      {palgate::bus::kGetFirmwareData, 56, [&](int32_t *s) { b.get(5, nullptr, size4 = 4, s); },
       h().u32(5).u32(0).u32(4).st(0)},
      {palgate::bus::kKeyedGet, 48, [&](int32_t *s) { b._get(5, size3 = 3, got, s); },
       h().u32(5).u32(3).u32(3).raw("xyz", 3).st(0)},
      {palgate::bus::kKeyedGet, 48, [&](int32_t *s) { b._get(5, size3 = 3, nullptr, s); },
       h().u32(5).u32(3).u32(0).st(0)},
      {palgate::bus::kKeyedSet, 20, [&](int32_t *s) { b._set(6, 2, const_cast<char *>("hi"), s); },
       h().u32(6).u32(2).u32(2).raw("hi", 2).st(0)},
      {palgate::bus::kReserveDMAAny, 28, [&](int32_t *s) { b.reserveDMAResourcesFromUser(s); }, h().st(0)},
      {palgate::bus::kReserveDMAOne, 28, [&](int32_t *s) { b.reserveDMAResourcesFromUser(1, 2, s); },
       h().u32(1).u32(2).st(0)},
      {palgate::bus::kReserveDMAPair, 28, [&](int32_t *s) { b.reserveDMAResourcesFromUser(1, 2, 3, 4, 5, s); },
       h().u32(1).u32(2).u32(3).u32(4).u32(5).st(0)},
      {palgate::bus::kReserveWindow, 40,
       [&](int32_t *s) {
         b.reserveWindowResourcesFromUser(1, 0, kBusWindowMemory, 2, wide, 0x1000, address, token, s);
       },
       h().u32(1).u32(0).u32(3).u32(2).u64(wide).u64(0x1000).st(0)},
      {palgate::bus::kRelinquishDMA, 20, [&](int32_t *s) { b.relinquishDMAResourcesFromUser(0xC0000001, s); },
       h().u32(0xC0000001).st(0)},
      {palgate::bus::kRelinquishWindow, 20, [&](int32_t *s) { b.relinquishWindowResourcesFromUser(0xC0000002, s); },
       h().u32(0xC0000002).st(0)},
  };
  for (Row &row : rows) {
    recorder().clear();
    int32_t status = 0;
    row.call(&status);
    std::vector<tGateRecord> calls = sent();
    ASSERT_EQ(1u, calls.size()) << "method " << row.method;
    EXPECT_EQ(row.method, calls[0].method);
    EXPECT_EQ(row.items.bytes, calls[0].items) << "method " << row.method;
    EXPECT_EQ(row.offered, calls[0].replySize) << "method " << row.method;
    EXPECT_EQ(palgate::kSelectorCallOnCopiedData, calls[0].selector) << "method " << row.method;
  }
  // The flags travel by value: the caller's variable keeps its value.
  EXPECT_EQ(5u, flags);
}

TEST_F(BusGate, RepliesAreReadAtTheirOwnWidths) {
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    switch (r.method) {
      case palgate::bus::kRead8:
        return b.raw("\xAB", 1);
      case palgate::bus::kRead16:
        return b.raw("\x34\x12", 2);
      case palgate::bus::kRead64:
        return b.u64(0x1122334455667788ull);
      case palgate::bus::kCreateAddressSpaceWide:
        return b.u32(0x21).status(0);
      case palgate::bus::kDestroyAddressSpace:
        return b.u32(0);
      case palgate::bus::kGet64Bit:
        return b.u64(0x900000000ull).status(0);
      case palgate::bus::kReserveWindow:
        return b.u64(0x7F0000001000ull).u32(0xC0000003).status(0);
      default:
        return b;
    }
  });
  EXPECT_EQ(0xAB, bus_->read8(0, 0u, 0));
  EXPECT_EQ(0x1234, bus_->read16(0, 0u, 0));
  EXPECT_EQ(0x1122334455667788ull, bus_->read64(0, 0ul, 0));
  int32_t status = 0;
  EXPECT_EQ(0x21u, bus_->createAddressSpace(kBusWindowMemory, 0, 0ul, &status));
  EXPECT_EQ(0x900000000ull, bus_->get(kBusU64AttrWindowKernel, kBusWindowMemory, 0, &status));
  unsigned int space = 7;
  bus_->destroyAddressSpace(space);
  EXPECT_EQ(0u, space);
  unsigned long address = 0;
  unsigned int token = 0;
  bus_->reserveWindowResourcesFromUser(1, 0, kBusWindowMemory, 0, 0, 16, address, token, &status);
  EXPECT_EQ(0x7F0000001000ul, address);
  EXPECT_EQ(0xC0000003u, token);
  EXPECT_EQ(0, status);
}

TEST_F(BusGate, StatusesFollowTheStatusRule) {
  // An error on entry: nothing is sent, nothing changes.
  int32_t status = -50150;
  EXPECT_EQ(0u, bus_->get(kBusU32AttrSocket, 0, &status));
  bus_->flush(&status);
  EXPECT_EQ(-50150, status);
  EXPECT_TRUE(sent().empty());

  // A warning stays when the kernel answers 0; the kernel's error is copied.
  kernel([](const tGateRecord &r) { return tGateReplyBuilder().u32(3).status(r.word(1) == 1 ? -50007 : 0); });
  status = 50001;
  EXPECT_EQ(3u, bus_->get(kBusU32AttrFunction, 0, &status));
  EXPECT_EQ(50001, status);
  status = 0;
  EXPECT_EQ(3u, bus_->get(kBusU32AttrSocket, 0, &status));
  EXPECT_EQ(-50007, status);

  // A gate status that is an error: the result is 0, nothing else changes.
  kernel([](const tGateRecord &) { return tGateReplyBuilder(-50352).u32(3).status(0); });
  status = 0;
  EXPECT_EQ(0u, bus_->get(kBusU32AttrFunction, 0, &status));
  EXPECT_EQ(-50352, status);

  // A failed user-client call: -50202, out-parameters untouched.
  recorder().failTransport(true);
  status = 0;
  unsigned int space = 7;
  bus_->destroyAddressSpace(space);
  EXPECT_EQ(7u, space);
  unsigned long address = 1;
  unsigned int token = 2;
  bus_->reserveWindowResourcesFromUser(1, 0, kBusWindowMemory, 0, 0, 16, address, token, &status);
  EXPECT_EQ(-50202, status);
  EXPECT_EQ(1ul, address);
  EXPECT_EQ(2u, token);
  EXPECT_EQ(-50202, bus_->getAndClearStatus(1));
  EXPECT_EQ(0u, bus_->read32(1, 0u, 0));
}

TEST_F(BusGate, GetAndClearStatusShowsTheGateWarning) {
  kernel([](const tGateRecord &r) { return tGateReplyBuilder(50101).u32(r.word(1) == 1 ? uint32_t(-50007) : 0); });
  EXPECT_EQ(-50007, bus_->getAndClearStatus(1));
  EXPECT_EQ(50101, bus_->getAndClearStatus(2));
}

TEST_F(BusGate, LargeRequestsAndRepliesGoByAddress) {
  // 24 + handle, key, size, count + data + status slot: 4096 bytes with
  // 4048 bytes of data; the next size up passes 4096.
  std::vector<char> data(4049, 'd');
  int32_t status = 0;
  bus_->_set(1, 4048, data.data(), &status);
  bus_->_set(1, 4049, data.data(), &status);
  // Method 26: a reply capacity of 4096 by copied data, above by address.
  unsigned int size = 4046;
  bus_->get(1, nullptr, size, &status);
  size = 4047;
  bus_->get(1, nullptr, size, &status);
  std::vector<tGateRecord> calls = sent();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ(4096u - 24, calls[0].items.size());
  EXPECT_EQ(palgate::kSelectorCallOnCopiedData, calls[0].selector);
  EXPECT_GT(calls[1].items.size(), 4096u - 24);
  EXPECT_EQ(palgate::kSelectorCallOnMappedAddresses, calls[1].selector);
  EXPECT_EQ(4096u, calls[2].replySize);
  EXPECT_EQ(palgate::kSelectorCallOnCopiedData, calls[2].selector);
  EXPECT_EQ(4100u, calls[3].replySize);
  EXPECT_EQ(palgate::kSelectorCallOnMappedAddresses, calls[3].selector);
}

TEST_F(BusGate, BufferRepliesFillAtMostTheBufferSent) {
  // The kernel reports 40 bytes of data and sends 20: 16 arrive.
  kernel([](const tGateRecord &r) {
    char bytes[20];
    memset(bytes, 'k', sizeof bytes);
    tGateReplyBuilder b;
    if (r.method == palgate::bus::kGetFirmwareData) return b.u32(20).block(bytes, 20).u32(40).status(0);
    return b.u32(40).block(bytes, 20).status(0);
  });
  unsigned char buffer[20];
  memset(buffer, '.', sizeof buffer);
  unsigned int size = 16;
  int32_t status = 0;
  bus_->get(3, buffer, size, &status);
  EXPECT_EQ(40u, size);
  EXPECT_EQ(std::string(16, 'k') + "....", std::string(reinterpret_cast<char *>(buffer), 20));
  memset(buffer, '.', sizeof buffer);
  size = 8;
  bus_->_get(3, size, buffer, &status);
  EXPECT_EQ(40u, size);
  EXPECT_EQ(std::string(8, 'k') + std::string(12, '.'), std::string(reinterpret_cast<char *>(buffer), 20));
  // A null buffer receives nothing and still learns the length.
  size = 8;
  bus_->get(3, nullptr, size, &status);
  EXPECT_EQ(40u, size);
  EXPECT_EQ(0, status);

  // A length whose reply capacity passes 32 bits: -50175, nothing sent.
  recorder().clear();
  size = 0xFFFFFFF0u;
  bus_->get(3, nullptr, size, &status);
  EXPECT_EQ(-50175, status);
  status = 0;
  bus_->_get(3, size, nullptr, &status);
  EXPECT_EQ(-50175, status);
  EXPECT_EQ(0xFFFFFFF0u, size);
  EXPECT_TRUE(sent().empty());
}

// ------------------------------------------------------- sequences (7.3)

// The kernel's answer to a sequence: it reads the request as its stub does
// and sends everything back unchanged with the given status;
// extraElements more elements than were sent come back in each block.
tGateReplyBuilder echoSequence(const tGateRecord &r, int32_t status, uint32_t extraElements = 0) {
  if (r.method != palgate::bus::kReadAndWrite) return tGateReplyBuilder();
  const std::vector<uint8_t> &in = r.items;
  size_t at = 4;  // past the handle
  auto u32 = [&] {
    uint32_t v = 0;
    at = (at + 3) / 4 * 4;
    memcpy(&v, in.data() + at, 4);
    at += 4;
    return v;
  };
  tGateReplyBuilder b;
  uint32_t words[4];
  for (uint32_t &w : words) b.u32(w = u32());
  uint32_t records = u32();
  std::vector<tBusTransaction> list(records);
  if (records) memcpy(list.data(), in.data() + at, 32 * records);
  at += 32 * records;
  std::vector<std::vector<uint8_t>> blocks(records);
  for (uint32_t i = 0; i < records; ++i) {
    uint32_t kind = list[i].flags & 0x700, width = list[i].flags & 7;
    if ((kind == 0x100 || kind == 0x200) && width <= 2) {
      uint32_t n = u32() << width;
      blocks[i].assign(in.begin() + long(at), in.begin() + long(at + n));
      blocks[i].resize(n + (extraElements << width), 0xEE);
      at += n;
    }
  }
  for (uint32_t i = 0; i < records; ++i) {
    const tBusTransaction &t = list[i];
    b.u32(t.flags).u32(t.transactionWord1).u32(t.transactionWord2);
    uint32_t kind = t.flags & 0x700, width = t.flags & 7;
    if (kind == 0x100 || kind == 0x200) {
      if (width <= 2) b.u32(uint32_t(blocks[i].size() >> width)).raw(blocks[i].data(), blocks[i].size());
    } else {
      b.u64(t.data + 1).u64(t.data2 + 1);  // a kernel that changes inline values
    }
  }
  return b.status(status);
}

TEST_F(BusGate, SequencesTravelWithTheirBlocks) {
  kernel([](const tGateRecord &r) { return echoSequence(r, -50200); });
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  tBusTransaction one{0x100, 7, 8, 9, reinterpret_cast<uintptr_t>(bytes), 0x55};
  tBusSequence s{5, 0, 1, 0, &one};
  int32_t status = 0;
  bus_->readAndWrite(&s, &status);
  EXPECT_EQ(-50200, status);
  std::vector<tGateRecord> calls = sent();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(104u, calls[0].replySize);
  Bytes expect = Bytes().u32(kHandle).u32(5).u32(0).u32(1).u32(0).u32(1).raw(&one, 32).u32(5).raw(bytes, 5).st(0);
  EXPECT_EQ(expect.bytes, calls[0].items);
  // One transaction: the pointer stays.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes), one.data);

  // Two 16-bit blocks: each pointer moves past its 3 elements; a kind that
  // carries no buffer (width code 3) keeps its values, an inline kind takes
  // the kernel's.
  uint16_t a[3] = {1, 2, 3}, c[3] = {4, 5, 6};
  tBusTransaction list[4] = {{0x201, 0, 0, 0, reinterpret_cast<uintptr_t>(a), 0},
                             {0x101, 0, 0, 0, reinterpret_cast<uintptr_t>(c), 0},
                             {0x103, 0, 0, 0, 0x1000, 0x2000},
                             {0x002, 0, 0, 0, 0x3000, 0x4000}};
  tBusSequence two{3, 0, 4, 0, list};
  recorder().clear();
  status = 0;
  bus_->readAndWrite(&two, &status);
  EXPECT_EQ(-50200, status);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) + 6, list[0].data);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) + 6, list[1].data);
  EXPECT_EQ(0x1000u, list[2].data);
  EXPECT_EQ(0x2000u, list[2].data2);
  EXPECT_EQ(0x3001u, list[3].data);
  EXPECT_EQ(0x4001u, list[3].data2);
  // 58 + 4 x 32 + 2 x (8 + 6), rounded up.
  EXPECT_EQ(216u, sent()[0].replySize);

  // An empty sequence: capacity 60, no status pointer, the refusal unseen.
  tBusSequence none{0, 0, 0, 0, nullptr};
  bus_->readAndWrite(&none, nullptr);
  EXPECT_EQ(60u, sent().back().replySize);
}

TEST_F(BusGate, SequenceCopyBackStaysInsideTheCallersBuffers) {
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 0, 0, 0};
  tBusTransaction one{0x100, 0, 0, 0, reinterpret_cast<uintptr_t>(bytes), 0};
  tBusSequence s{5, 0, 1, 0, &one};
  int32_t status = 0;

  // Two elements more than sent, still inside the reply: five are copied.
  kernel([](const tGateRecord &r) { return echoSequence(r, 0, 2); });
  bus_->readAndWrite(&s, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, bytes[5]);
  EXPECT_EQ(0, bytes[6]);

  // A reply cut short by its capacity: -50202, nothing rewritten.
  kernel([](const tGateRecord &r) { return echoSequence(r, 0, 200); });
  one.transactionWord1 = 0x77;
  s.sequenceWord1 = 0x66;
  bus_->readAndWrite(&s, &status);
  EXPECT_EQ(-50202, status);
  EXPECT_EQ(0x66u, s.sequenceWord1);
  EXPECT_EQ(0x77u, one.transactionWord1);

  // The user-client call fails: -50202, nothing rewritten.
  recorder().failTransport(true);
  status = 0;
  bus_->readAndWrite(&s, &status);
  EXPECT_EQ(-50202, status);
  EXPECT_EQ(0x66u, s.sequenceWord1);
  recorder().failTransport(false);

  // Capacities whose 32-bit sum would wrap: -50175, nothing sent.
  recorder().clear();
  uint32_t dummy = 0;
  tBusTransaction big{0x102, 0, 0, 0, reinterpret_cast<uintptr_t>(&dummy), 0};
  tBusSequence wraps{0x40000000, 0, 1, 0, &big};
  status = 0;
  bus_->readAndWrite(&wraps, &status);
  EXPECT_EQ(-50175, status);
  EXPECT_TRUE(sent().empty());
}

// ---------------------------------------------------- answered locally

struct tNoResolver : iBusInterruptResolver {
  tBusInterruptStatusCode resolve() override { return 0; }
};
struct tCountingOperation : iBusAtomicOperation {
  int runs = 0;
  int32_t operateAtomically() override { return ++runs; }
};

TEST_F(BusGate, UserProcessesCannotReachInterruptsMemoryOrAtomics) {
  tNoResolver resolver;
  tCountingOperation operation;
  tSSVector<tDevAddress> addresses;
  tBusMemoryReference *reference = nullptr;
  unsigned int count = 1;
  std::vector<std::function<void(int32_t *)>> calls = {
      [&](int32_t *s) { EXPECT_EQ(nullptr, bus_->reserveInterruptResources(5, 1, resolver, s)); },
      [&](int32_t *s) { EXPECT_EQ(nullptr, bus_->reserveInterruptResources(5, 1, resolver, resolver, s)); },
      [&](int32_t *s) {
        EXPECT_EQ(nullptr, bus_->reserveInterruptResources(5, 1, nullptr, nullptr, nullptr, nullptr, s));
      },
      [&](int32_t *s) {
        void *handle = &resolver;
        bus_->relinquishInterruptResources(handle, s);
        EXPECT_EQ(&resolver, handle);
      },
      [&](int32_t *s) { bus_->runAtomicOperation(operation, s); },
      [&](int32_t *s) { bus_->copyMemory(nullptr, 0, nullptr, 0, nullptr, 0, s); },
      [&](int32_t *s) { bus_->translateAddress(nullptr, 0, 0, count, nullptr, s); },
      [&](int32_t *s) { bus_->unmapMemory(reference, s); },
      [&](int32_t *s) { EXPECT_EQ(nullptr, bus_->mapMemory(1, 0, addresses, s)); },
  };
  for (auto &call : calls) {
    int32_t status = 50001;  // a warning gives way
    call(&status);
    EXPECT_EQ(-50256, status);
    status = -50150;  // an error stays
    call(&status);
    EXPECT_EQ(-50150, status);
    call(nullptr);
  }
  EXPECT_EQ(0, operation.runs);
  EXPECT_TRUE(sent().empty());
}

TEST_F(BusGate, BareShellAnswersAsRemoved) {
  tBusShell shell(kDevice);
  int32_t status = 0;
  EXPECT_EQ(-50300, shell.getAndClearStatus(0));
  EXPECT_EQ(0x3F3F3F3Fu, shell.get(tBusAttributeEnumerated(1), 0, &status));
  EXPECT_EQ(-50300, status);
  status = 0;
  EXPECT_EQ(0u, shell.get(kBusU32AttrDeviceHandle, &status));
  EXPECT_EQ(-50300, status);
  EXPECT_EQ(0, shell.read8(0, 0u, 0));
  EXPECT_EQ(0u, shell.read32(0, 0ul, 0));
  EXPECT_EQ(0u, shell.read64(0, 0ul, 0));
  shell.write32(0, 0u, 1, 0);
  iDMAChannel *channel = reinterpret_cast<iDMAChannel *>(&status);
  shell.relinquishDMAResources(channel, nullptr);
  EXPECT_EQ(nullptr, channel);
  EXPECT_TRUE(sent().empty());
}

// ---------------------------------------------- DMA channels and windows

TEST_F(BusGate, WindowsAreRecordsTheCallerHolds) {
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    // A refusal answers address 0 and token 0, as the kernel does.
    if (r.method == palgate::bus::kReserveWindow && r.word(4) == 9) return b.u64(0).u32(0).status(-50007);
    if (r.method == palgate::bus::kReserveWindow) return b.u64(0x7F00000000ull).u32(0xC0000009).status(0);
    return b.status(0);
  });
  int32_t status = 0;
  // Bit 30 of the type: refused without a call.
  EXPECT_EQ(nullptr, bus_->reserveWindowResources(tBusWindowType(0x40000001), 0, 0, 16, &status));
  EXPECT_EQ(-50003, status);
  EXPECT_TRUE(sent().empty());

  // Bit 31 is dropped on the way; the leading words are 1 and 0.
  status = 0;
  unsigned long *window = bus_->reserveWindowResources(tBusWindowType(0x80000003), 2, 0x10, 0x20, &status);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(0x7F00000000ul, *window);
  EXPECT_EQ((Bytes().u32(kHandle).u32(1).u32(0).u32(3).u32(2).u64(0x10).u64(0x20).st(0).bytes), sent()[0].items);

  // A forged record: -50004 and no call.
  recorder().clear();
  tBusWindowRecord forged{0x7F00000000ul, nullptr, 0xC0000009};
  unsigned long *fake = &forged.address;
  bus_->relinquishWindowResources(fake, &status);
  EXPECT_EQ(-50004, status);
  EXPECT_TRUE(sent().empty());

  // The real one goes back by its token.
  status = 0;
  bus_->relinquishWindowResources(window, &status);
  EXPECT_EQ(0, status);
  ASSERT_EQ(1u, sent().size());
  EXPECT_EQ(34u, sent()[0].method);
  EXPECT_EQ(0xC0000009u, sent()[0].word(1));

  // A window the kernel refuses: null, the record freed (the leak check
  // sees it otherwise); without a status pointer too.
  EXPECT_EQ(nullptr, bus_->reserveWindowResources(kBusWindowMemory, 9, 0, 16, &status));
  EXPECT_EQ(-50007, status);
  EXPECT_EQ(nullptr, bus_->reserveWindowResources(kBusWindowMemory, 9, 0, 16, nullptr));

  // No memory for the record: -50352 before any call.
  recorder().clear();
  busUserSetAllocator(noMemory);
  status = 0;
  EXPECT_EQ(nullptr, bus_->reserveWindowResources(kBusWindowMemory, 0, 0, 16, &status));
  EXPECT_EQ(-50352, status);
  EXPECT_TRUE(sent().empty());
}

TEST_F(BusGate, DmaChannelsHoldTheirTokens) {
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    if (r.method >= 29 && r.method <= 31) return b.u32(0xC0000000 + r.method).status(0);
    return b.status(0);
  });
  int32_t status = 0;
  iDMAChannel *channel = bus_->reserveDMAResources(1, 2, &status);
  ASSERT_NE(nullptr, channel);
  EXPECT_EQ(0xC000001Eu, channel->getMasterObject());
  bus_->relinquishDMAResources(channel, &status);
  EXPECT_EQ(nullptr, channel);
  EXPECT_EQ(33u, sent().back().method);
  EXPECT_EQ(0xC000001Eu, sent().back().word(1));

  // The kernel grants a token but no channel can be made: the token goes
  // back with a status of its own, the caller learns -50352.
  recorder().clear();
  busUserSetAllocator(noMemory);
  status = 0;
  EXPECT_EQ(nullptr, bus_->reserveDMAResources(&status));
  EXPECT_EQ(-50352, status);
  std::vector<tGateRecord> calls = sent();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(33u, calls[1].method);
  EXPECT_EQ((Bytes().u32(kHandle).u32(0xC000001D).st(0).bytes), calls[1].items);

  // No token, no channel and nothing to give back.
  kernel([](const tGateRecord &) { return tGateReplyBuilder().u32(0).status(-50150); });
  recorder().clear();
  status = 0;
  EXPECT_EQ(nullptr, bus_->reserveDMAResources(1, 2, 3, 4, 5, &status));
  EXPECT_EQ(-50150, status);
  EXPECT_EQ(1u, sent().size());
}

// ----------------------------------------------------- factory and C form

TEST_F(BusGate, FactoryKeepsTheKernelHandleUntilDeletion) {
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    if (r.method == palgate::bus::kNewBusObjectFromUser)
      return b.u32(r.word(0) == kDevice ? 0x99 : 0).status(r.word(0) == kDevice ? 0 : -50004);
    return b;
  });
  int32_t status = 0;
  iBus *bus = busNewBusObject(kDevice, &status);
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(0x99u, bus->getMasterObject());
  EXPECT_EQ(kDevice, static_cast<tBus *>(bus)->deviceHandle);
  EXPECT_EQ(0u, static_cast<tBus *>(bus)->allocationFlags);
  busDeleteBusObject(bus);
  EXPECT_EQ(nullptr, bus);
  busDeleteBusObject(bus);  // null does nothing
  std::vector<tGateRecord> calls = sent();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(0u, calls[0].word(3));  // flags 0
  EXPECT_EQ(1u, calls[1].method);
  EXPECT_EQ(0x99u, calls[1].word(0));

  // C callers' objects carry flag 1 and take their memory, and that of
  // their channels and windows, from the manager's own heaps.
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    if (r.method == palgate::bus::kNewBusObjectFromUser) return b.u32(0x99).status(0);
    if (r.method == palgate::bus::kReserveDMAAny) return b.u32(0xC0000001).status(0);
    if (r.method == palgate::bus::kReserveWindow) return b.u64(0x1000).u32(0xC0000002).status(0);
    return b;
  });
  recorder().clear();
  allocations().clear();
  busUserSetAllocator(recordingAllocator);
  iBus *c = busNewBusObjectWithStatusForC(kDevice, &status);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1u, static_cast<tBus *>(c)->allocationFlags);
  EXPECT_EQ(1u, sent()[0].word(3));
  iDMAChannel *channel = c->reserveDMAResources(&status);
  unsigned long *window = c->reserveWindowResources(kBusWindowMemory, 0, 0, 16, &status);
  c->relinquishDMAResources(channel, &status);
  c->relinquishWindowResources(window, &status);
  busDeleteBusObjectForC(&c);
  EXPECT_EQ(nullptr, c);
  bus = busNewBusObject(kDevice, &status);
  bus->relinquishWindowResources(window = bus->reserveWindowResources(kBusWindowMemory, 0, 0, 16, &status), &status);
  busDeleteBusObject(bus);
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 1, 2, 0}), allocations());
  busUserSetAllocator(nullptr);
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    if (r.method == palgate::bus::kNewBusObjectFromUser)
      return b.u32(r.word(0) == kDevice ? 0x99 : 0).status(r.word(0) == kDevice ? 0 : -50004);
    return b;
  });

  // The kernel refuses: null, and no handle to give back.
  recorder().clear();
  EXPECT_EQ(nullptr, busNewBusObjectForC(7));
  EXPECT_EQ(1u, sent().size());

  // No memory for the object: the kernel's handle goes back, -50352.
  recorder().clear();
  busUserSetAllocator(noMemory);
  status = 0;
  EXPECT_EQ(nullptr, busNewBusObject(kDevice, &status));
  EXPECT_EQ(-50352, status);
  calls = sent();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(1u, calls[1].method);
  EXPECT_EQ(0x99u, calls[1].word(0));
}

int32_t countCall(void *context) { return ++*static_cast<int *>(context); }

TEST_F(BusGate, FlatFunctionsForwardTheirArguments) {
  // Base and size are zero-extended.
  kernel([](const tGateRecord &r) {
    return tGateReplyBuilder().u64(0).u32(r.method == palgate::bus::kReserveWindow ? 0xC0000001 : 0).status(0);
  });
  int32_t status = 0;
  unsigned long *window = iBus_reserveWindowResources(&*bus_, kBusWindowMemory, 1, 0xFFFFFFFFu, 0x80000000u, &status);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ((Bytes().u32(kHandle).u32(1).u32(0).u32(3).u32(1).u64(0xFFFFFFFFull).u64(0x80000000ull).st(0).bytes),
            sent()[0].items);
  iBus_relinquishWindowResources(&*bus_, &window, &status);

  // Firmware data: the 16-byte record under 'sfwd'.
  recorder().clear();
  char data[3] = {1, 2, 3};
  EXPECT_EQ(0, iBus_setFirmwareData(&*bus_, 0x11, data, 3, &status));
  tBusFirmwareData record{0x11, 3, reinterpret_cast<uintptr_t>(data)};
  EXPECT_EQ((Bytes().u32(kHandle).u32(0x73667764).u32(16).u32(16).raw(&record, 16).st(0).bytes), sent()[0].items);
  // The kernel's refusal is the function's result, also without a status.
  kernel([](const tGateRecord &) { return tGateReplyBuilder().status(-50100); });
  EXPECT_EQ(-50100, iBus_setFirmwareData(&*bus_, 0x11, data, 3, nullptr));
  kernel(
      [](const tGateRecord &r) { return tGateReplyBuilder().u64(0).u32(r.method == 32 ? 0xC0000001 : 0).status(0); });

  // Atomic operations: a null callback is refused before the bus object is
  // asked; an error already held stays; a user bus object cannot run one.
  int runs = 0;
  status = 0;
  iBus_runAtomicOperation(&*bus_, nullptr, &runs, &status);
  EXPECT_EQ(-50004, status);
  status = -50150;
  iBus_runAtomicOperation(&*bus_, countCall, &runs, &status);
  EXPECT_EQ(-50150, status);
  status = 0;
  iBus_runAtomicOperation(&*bus_, countCall, &runs, &status);
  EXPECT_EQ(-50256, status);
  iBus_runAtomicOperation(&*bus_, nullptr, &runs, nullptr);
  EXPECT_EQ(0, runs);
  tBusAtomicOperationForC adapter(countCall, &runs);
  EXPECT_EQ(1, adapter.operateAtomically());

  // The callback form of the interrupt reservation reaches the shell's.
  status = 0;
  EXPECT_EQ(nullptr, iBus_reserveInterruptResources(&*bus_, 1, 2, nullptr, nullptr, nullptr, nullptr, &status));
  EXPECT_EQ(-50256, status);
}

// --------------------------------------------------- the device's bus object

TEST_F(BusGate, DevicesDeleteOnlyTheirOwnBusObjects) {
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(2)));
  kernel([](const tGateRecord &r) {
    tGateReplyBuilder b;
    if (r.method == palgate::bus::kNewBusObjectFromUser) return b.u32(0x90 + r.word(0)).status(0);
    if (r.method == palgate::bus::kGet32Bit) return b.u32(r.word(0) - 0x90).status(0);  // attribute 14: the device
    return b;
  });
  auto *tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
  iDevice *mine = tree->newDeviceObject(kDevice);
  iDevice *other = tree->newDeviceObject(kDevice + 1);
  ASSERT_NE(nullptr, mine);
  ASSERT_NE(nullptr, other);
  int32_t status = 0;
  iBus *bus = mine->newBusObject(&status);
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(0x90 + kDevice, bus->getMasterObject());

  other->deleteBusObject(bus, &status);
  EXPECT_EQ(-50000, status);
  EXPECT_NE(nullptr, bus);
  status = 0;
  mine->deleteBusObject(bus, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(nullptr, bus);
  EXPECT_EQ(1u, sent().back().method);
  mine->deleteBusObject(bus, &status);
  EXPECT_EQ(-50004, status);

  // Once the kernel's object is a shell, the bus object still goes.
  status = 0;
  bus = mine->newBusObject(&status);
  kernel([](const tGateRecord &r) {
    return r.method == palgate::bus::kGet32Bit ? tGateReplyBuilder().u32(0).status(-50300) : tGateReplyBuilder();
  });
  mine->deleteBusObject(bus, &status);
  EXPECT_EQ(nullptr, bus);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
}

}  // namespace bustest
