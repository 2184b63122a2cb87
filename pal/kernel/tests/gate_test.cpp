/*
 * Drives the gate dispatcher, gateDispatchCall, with hand-built request buffers and checks what it
 * writes into the reply. Call puts the interface and method at offsets 8 and 12 of a 24-byte
 * header and appends item words after it. It also fills the reply with 0xAA, so any byte the
 * dispatcher leaves alone stays visible. The tests cover refusals that return -1 and leave the
 * reply untouched, per-call statuses and items, replies larger than the stack buffer, cut replies
 * and requests, and the string reader tGateReader.
 */
#include "qv/pal/gate/palGateDMA.h"
#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/gate/palGateSysInfo.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/palAllocK.h"

#include "qv/pal/palBase.h"

#include <string.h>

#include <vector>

#include "palkern_fixture.h"

namespace {

using Gate = PalKernel;

struct Call {
  alignas(8) uint8_t request[256] = {};
  // Items start after the 24-byte header, and u32 and u64 move this end forward. A count plus one
  // status element therefore sends 24 + 4 + 4 = 32 bytes.
  uint32_t requestSize = 24;
  alignas(8) uint8_t reply[512];
  Call(uint32_t iface, uint32_t method) {
    memcpy(request + 8, &iface, 4);
    memcpy(request + 12, &method, 4);
    // The fill pattern marks unwritten bytes: a reply word reading 0xAAAAAAAA after a call was
    // never written by the dispatcher.
    memset(reply, 0xAA, sizeof reply);
  }
  Call &u32(uint32_t v) {
    memcpy(request + requestSize, &v, 4);
    requestSize += 4;
    return *this;
  }
  Call &u64(uint64_t v) {
    memcpy(request + requestSize, &v, 8);
    requestSize += 8;
    return *this;
  }
  int run(uint32_t replySize) { return gateDispatchCall(request, requestSize, reply, replySize); }
  // A written reply starts with an int32 status at offset 0 and a uint32 length at offset 4. word
  // copies through memcpy, so any offset can be read whatever its alignment.
  int32_t status() const { return word<int32_t>(0); }
  uint32_t length() const { return word<uint32_t>(4); }
  template <class T>
  T word(size_t offset) const {
    T v;
    memcpy(&v, reply + offset, sizeof v);
    return v;
  }
};

TEST_F(Gate, RejectedRequestsLeaveTheReplyUntouched) {
  // Each case breaks one rule. The request is 23 bytes, below the header. The reply is 7 bytes,
  // below the 8-byte status and length. The interface equals kInterfaceCount. The method equals
  // its interface's kMethodCount.
  struct Case {
    uint32_t iface, method, requestSize, replySize;
  } rejected[] = {{palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes, 23, 64},
                  {palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes, 28, 7},
                  {palgate::kInterfaceCount, 0, 28, 64},
                  {palgate::kInterfaceDevice, palgate::device::kMethodCount, 28, 64},
                  {palgate::kInterfacePackage, palgate::package::kMethodCount, 28, 64}};
  for (const Case &c : rejected) {
    Call call(c.iface, c.method);
    call.u32(0);
    EXPECT_EQ(gateDispatchCall(call.request, c.requestSize, call.reply, c.replySize), -1);
    EXPECT_EQ(call.word<uint32_t>(0), 0xAAAAAAAAu);
  }
  Call nulls(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes);
  EXPECT_EQ(gateDispatchCall(nullptr, 28, nulls.reply, 64), -1);
  EXPECT_EQ(gateDispatchCall(nulls.request, 28, nullptr, 64), -1);
  // The last methods of interfaces 6 and 8 are dispatched (here without
  // their items).
  for (auto [iface, method] : {std::pair<uint32_t, uint32_t>{palgate::kInterfaceDevice, palgate::device::kSetUserData},
                               {palgate::kInterfaceDMA, palgate::dma::kSetBlockRef}}) {
    Call last(iface, method);
    EXPECT_EQ(last.run(64), 0);
    // With no items to read, the call fails inside the reply. The dispatcher reports 0 while the
    // reply holds status -50000 and only its 8-byte header.
    EXPECT_EQ(last.status(), -50000);
    EXPECT_EQ(last.length(), 8u);
  }
}

TEST_F(Gate, PackageVersionAndSystemInformation) {
  // Only 0x1400C001 is accepted. The verdict comes back as an item at offset 8, while the call
  // status at offset 0 stays 0 in every case.
  struct Case {
    uint32_t version;
    int32_t result;
  } versions[] = {{0x1400C001, 0}, {0x1400C002, -50250}, {0, -50250}};
  for (const Case &c : versions) {
    Call call(palgate::kInterfacePackage, palgate::package::kCheckVersion);
    call.u32(c.version);
    EXPECT_EQ(call.run(64), 0);
    EXPECT_EQ(call.status(), 0);
    EXPECT_EQ(call.length(), 12u);
    EXPECT_EQ(call.word<int32_t>(8), c.result);
  }

  Call size(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes);
  size.u32(1).u32(0);  // status array of one element
  EXPECT_EQ(size.run(64), 0);
  EXPECT_EQ(size.status(), 0);
  // 20 bytes: the 8-byte header, the pointer size at 8, then the status array echoed back as count
  // 1 at 12 and its element at 16. Offset 20 keeps the fill pattern.
  EXPECT_EQ(size.length(), 20u);
  EXPECT_EQ(size.word<uint32_t>(8), 8u);
  EXPECT_EQ(size.word<uint32_t>(12), 1u);
  EXPECT_EQ(size.word<int32_t>(16), 0);
  EXPECT_EQ(size.word<uint32_t>(20), 0xAAAAAAAAu);

  Call nullStatus(2, 2);
  nullStatus.u32(0);
  nullStatus.run(64);
  EXPECT_EQ(nullStatus.length(), 16u);  // the u32, then a count of 0
  EXPECT_EQ(nullStatus.word<uint32_t>(12), 0u);

  Call cpus(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetActiveProcessors);
  cpus.u32(1).u32(0);
  cpus.run(64);
  EXPECT_EQ(cpus.word<uint32_t>(8), 2u);

  // The two u64 results depend only on this calendar setting. The echoed status count follows them
  // at 24 and its element at 28, giving 32 bytes.
  kpi::hostSetCalendar(0, 500000000, true);
  Call time(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetTime);
  time.u64(0).u64(0).u32(1).u32(0);
  time.run(64);
  EXPECT_EQ(time.status(), 0);
  EXPECT_EQ(time.length(), 32u);
  EXPECT_EQ(time.word<uint64_t>(8), 2082844800u);
  EXPECT_EQ(time.word<uint64_t>(16), 9223372036500000000u);
  EXPECT_EQ(time.word<uint32_t>(24), 1u);
}

TEST_F(Gate, RepliesOverTheStackBufferAreAllocatedAndCutRepliesTellTheirNeed) {
  struct Seen {
    std::vector<size_t> sizes;
    bool fail = false;
  } seen;
  std::vector<size_t> &sizes = seen.sizes;
  bool &fail = seen.fail;
  palkSetAllocHook(
      [](size_t size, void *context) {
        auto *s = static_cast<Seen *>(context);
        s->sizes.push_back(size);
        return s->fail;
      },
      &seen);
  Call small(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes);
  small.u32(1).u32(0);
  small.run(128);
  // 128 bytes are served without an allocation and 129 bytes need one of at least 129. So 128 is
  // the largest reply the stack buffer takes.
  EXPECT_TRUE(sizes.empty());
  Call large(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes);
  large.u32(1).u32(0);
  large.run(129);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_GE(sizes[0], 129u);

  // No memory for a large reply: -50352, length = the reply size, no stub.
  fail = true;
  Call failing(palgate::kInterfaceSysInfo, palgate::sysinfo::kGetPointerSizeInBytes);
  failing.u32(1).u32(0);
  EXPECT_EQ(failing.run(200), 0);
  palkSetAllocHook(nullptr, nullptr);
  // Even with the allocation refused, the dispatcher returns 0. The reply gets kPalErrMemoryFull,
  // the requested size as its length, and no payload.
  EXPECT_EQ(failing.status(), kPalErrMemoryFull);
  EXPECT_EQ(failing.length(), 200u);
  EXPECT_EQ(failing.word<uint32_t>(8), 0xAAAAAAAAu);

  // A result needing 12 bytes in a reply of 8: status 0, length 12, no more.
  Call cut(palgate::kInterfacePackage, palgate::package::kCheckVersion);
  cut.u32(0x1400C001);
  cut.run(8);
  EXPECT_EQ(cut.status(), 0);
  EXPECT_EQ(cut.length(), 12u);
  EXPECT_EQ(cut.word<uint32_t>(8), 0xAAAAAAAAu);
}

TEST_F(Gate, RequestsCutInsideAnItemAreRefusedWithNothingWritten) {
  // A count of 0x40000000 four-byte elements needs 2^32 bytes, which is 0 in 32-bit arithmetic;
  // the request is still expected to be refused.
  struct Case {
    uint32_t iface, method;
    std::vector<uint32_t> words;
  } cut[] = {
      {palgate::kInterfacePackage, palgate::package::kCheckVersion, {}},  // no version
      {palgate::kInterfaceSysInfo,
       palgate::sysinfo::kGetPointerSizeInBytes,
       {1}},  // a status count without its element
      {palgate::kInterfaceSysInfo,
       palgate::sysinfo::kGetPointerSizeInBytes,
       {0x40000000}},                                                       // a count that overflows the request
      {palgate::kInterfaceSysInfo, palgate::sysinfo::kGetTime, {0, 0, 0}},  // half of the second u64
  };
  for (const Case &c : cut) {
    Call call(c.iface, c.method);
    for (uint32_t w : c.words) call.u32(w);
    // Every cut request still gets a written reply: only the header, with status -50000.
    EXPECT_EQ(call.run(64), 0);
    EXPECT_EQ(call.status(), -50000);
    EXPECT_EQ(call.length(), 8u);
  }
}

TEST(GateReader, StringsMustEndInsideTheirBlock) {
  alignas(8) uint8_t request[40] = {};
  uint32_t count = 4;
  memcpy(request + 24, &count, 4);
  memcpy(request + 28, "abc", 4);
  int32_t st = 0;
  const char *text = nullptr;
  tGateReader ok(request, 32);
  EXPECT_TRUE(ok.string(text, &st));
  EXPECT_STREQ(text, "abc");
  memcpy(request + 28, "abcd", 4);  // no NUL inside the block
  // This reader is bounded at 40 bytes, so zeros follow the block at 32. The read is still
  // refused, because the NUL must lie within the counted 4 bytes.
  tGateReader bad(request, 40);
  EXPECT_FALSE(bad.string(text, &st));
  EXPECT_EQ(st, -50000);
}

}  // namespace
