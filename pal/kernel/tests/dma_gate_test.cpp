// Gate interface 8 through the dispatcher, for channels a process reserved
// through gate interface 7: the layout of each method's reply, the tokens
// that name no channel of the caller, cut requests, and a channel whose
// device went.
#include <string.h>

#include "dma_fixture.h"
#include "qv/pal/gate/palGateBus.h"
#include "qv/pal/gate/palGateDMA.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/testing/fixtures/palgate/GateRequest.h"

namespace dmatest {
namespace {

using DmaRequest = tGateRequest;

// Reply buffer of 128 bytes, prefilled with 0xEE so bytes the dispatcher never wrote stand out;
// offset 0 holds the gate status, offset 4 the reply length, and any method payload starts at
// offset 8.
struct DmaReply {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(128, 0xEE);
  int32_t gate() const { return int32_t(u32(0)); }
  uint32_t length() const { return u32(4); }
  // Reads through memcpy, so any byte offset works regardless of alignment; values come back in
  // host byte order, and nothing checks the offset against the 128 bytes.
  uint32_t u32(size_t at) const {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  uint64_t u64(size_t at) const {
    uint64_t v;
    memcpy(&v, bytes.data() + at, 8);
    return v;
  }
};

// The request is copied because the dispatcher takes a mutable pointer; its return value must be 0
// even when the gate refuses the call, since refusals travel in the reply head instead.
DmaReply dmaSend(const DmaRequest &q) {
  DmaReply r;
  std::vector<uint8_t> request = q.bytes;
  EXPECT_EQ(0, gateDispatchCall(request.data(), uint32_t(request.size()), r.bytes.data(), uint32_t(r.bytes.size())));
  return r;
}

// Method 8.m on a token, with u32 arguments and the status array.
DmaRequest dmaCall(uint32_t method, uint32_t token, const std::vector<uint32_t> &args = {}) {
  // Lays out the token first and then the u32 arguments; callers append the status array with
  // status() or write raw words themselves.
  DmaRequest q(palgate::kInterfaceDMA, method);
  q.u32(token);
  for (uint32_t a : args) q.u32(a);
  return q;
}

}  // namespace

class DmaGate : public DmaBus {
 protected:
  void SetUp() override {
    DmaBus::SetUp();
    // Both simulated processes initialize the manager before any gate call, and TearDown cleans up
    // both again.
    for (SimTask *t : {&a, &b}) EXPECT_EQ(0, t->run([] { return initMgr(kInitClnEveryProcess); }));
    dev = device({1, 2}, {1, 2});
    // Process a opens the bus (7.0) and reserves line 1 on any channel (7.30).
    DmaReply r = as(a, std::move(DmaRequest(palgate::kInterfaceBus, palgate::bus::kNewBusObjectFromUser)
                                     .u32(dev->getMasterObject())
                                     .status()
                                     .u32(0)));
    ASSERT_EQ(0, r.gate());
    // The bus object's handle is the first word after the head; the reservation below names it.
    handle = r.u32(8);
    r = as(a, std::move(DmaRequest(palgate::kInterfaceBus, palgate::bus::kReserveDMAOne)
                            .u32(handle)
                            .u32(1)
                            .u32(0xFFFFFFFE)
                            .status()));
    ASSERT_EQ(0, r.gate());
    token = r.u32(8);
    // User-visible tokens fall at or above 0xC0000000, so a value in that range can still name no
    // channel.
    ASSERT_GE(token, 0xC0000000u);
  }
  void TearDown() override {
    for (SimTask *t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
    DmaBus::TearDown();
  }
  // Runs the dispatch inside task t, so the gate sees the call as coming from that process.
  static DmaReply as(SimTask &t, const DmaRequest &q) {
    return t.run([&] { return dmaSend(q); });
  }
  SimTask a{720}, b{721};
  tDevice *dev = nullptr;
  uint32_t handle = 0, token = 0;
};

TEST_F(DmaGate, EachMethodFramesItsValueThenTheStatusArray) {
  // 8.7 then 8.3: the 8-byte value right after the head, then the array.
  DmaReply r = as(
      a, std::move(dmaCall(palgate::dma::kSetU64, token, {kDMAU64AttrPauseAtSample}).u64(0x1122334455667788).status()));
  EXPECT_EQ(0, r.gate());
  // 16 = 8-byte head + a count word of 1 + one status element; a set returns no value.
  EXPECT_EQ(16u, r.length());
  EXPECT_EQ(1u, r.u32(8));
  EXPECT_EQ(0u, r.u32(12));
  r = as(a, std::move(dmaCall(palgate::dma::kGetU64, token, {kDMAU64AttrPauseAtSample}).status()));
  // 24 = head 8 + the 8-byte value + count 4 + status 4.
  EXPECT_EQ(24u, r.length());
  EXPECT_EQ(0x1122334455667788ull, r.u64(8));
  EXPECT_EQ(1u, r.u32(16));
  EXPECT_EQ(0u, r.u32(20));

  // Cases run in order on the same channel, so each set is observed by the get after it, for
  // example setting bytes per sample to 4 and then reading back 4.
  struct Case {
    uint32_t method;
    std::vector<uint32_t> args;
    uint32_t length, value;
    int32_t status;
  } cases[] = {
      {1, {kDMAAttrState}, 20, kDMAStateInactive, 0},
      {2, {kDMAU32AttrBytesPerSample}, 20, 1, 0},
      {6, {kDMAU32AttrBytesPerSample, 4}, 16, 0, 0},
      {2, {kDMAU32AttrBytesPerSample}, 20, 4, 0},
      {6, {kDMAU32AttrPhysicalAddressOffset, 8}, 16, 0, -50256},
      {2, {0x77}, 20, 0, 50001},
      {5, {kDMAAttrDirection, kDMADirectionMemoryToDevice}, 16, 0, 0},
      {1, {kDMAAttrDirection}, 20, kDMADirectionMemoryToDevice, 0},
      {8, {kDMABlockRefAttrBufferSource, 0x1234}, 16, 0, 0},
      {8, {kDMABlockRefAttrBufferSource, 0x80010001}, 16, 0, -50004},  // a kernel handle never reaches it
      {4, {kDMABlockRefAttrBufferSource}, 20, 0x1234, 0},
      {0, {kDMAControlStart}, 16, 0, 0},
      {1, {kDMAAttrState}, 20, kDMAStateRunning, 0},
      {0, {9}, 16, 0, -50001},
  };
  for (const Case &c : cases) {
    r = as(a, std::move(dmaCall(c.method, token, c.args).status()));
    SCOPED_TRACE(c.method);
    EXPECT_EQ(0, r.gate());
    ASSERT_EQ(c.length, r.length());
    // A length of 20 means a u32 value sits at offset 8 and pushes the array to offset 12; at 16
    // the array starts right at 8.
    size_t array = c.length == 20 ? 12 : 8;
    if (c.length == 20) {
      EXPECT_EQ(c.value, r.u32(8));
    }
    EXPECT_EQ(1u, r.u32(array));
    EXPECT_EQ(c.status, int32_t(r.u32(array + 4)));
  }
  // No status pointer: the target runs on a private one and no element
  // comes back.
  r = as(a, std::move(dmaCall(palgate::dma::kGetU32, token, {kDMAU32AttrBytesPerSample}).u32(0)));
  EXPECT_EQ(16u, r.length());
  EXPECT_EQ(4u, r.u32(8));
  EXPECT_EQ(0u, r.u32(12));
}

TEST_F(DmaGate, OnlyTheHoldersTokenNamesTheChannelAndCutRequestsAreRefused) {
  struct Case {
    const char *what;
    SimTask *task;
    DmaRequest request;
    int32_t gate;
  } cases[] = {
      {"unknown token", &a, std::move(dmaCall(palgate::dma::kControl, 0xC0000FFF, {kDMAControlStart}).status()),
       -50020},
      {"token 0", &a, std::move(dmaCall(palgate::dma::kGetAttr, 0, {kDMAAttrState}).status()), -50020},
      {"another process", &b, std::move(dmaCall(palgate::dma::kControl, token, {kDMAControlStart}).status()), -50020},
      {"no status array", &a, dmaCall(palgate::dma::kControl, token, {kDMAControlStart}), -50000},
      {"cut inside the value", &a, std::move(dmaCall(palgate::dma::kSetU64, token, {kDMAU64AttrPauseAtSample}).u32(5)),
       -50000},
      {"cut inside the array", &a, std::move(dmaCall(palgate::dma::kSetU32, token, {0, 4}).status().cut(2)), -50000},
      {"two status elements", &a, std::move(dmaCall(palgate::dma::kGetU32, token, {0}).u32(2).u32(0).u32(0)), -50000},
      {"no token", &a, DmaRequest(palgate::kInterfaceDMA, palgate::dma::kGetAttr), -50000},
  };
  for (const Case &c : cases) {
    DmaReply r = as(*c.task, c.request);
    EXPECT_EQ(c.gate, r.gate()) << c.what;
    // Each refusal returns only the 8-byte head, with nothing after it.
    EXPECT_EQ(8u, r.length()) << c.what;
  }
  // None of them reached the channel.
  DmaReply r = as(a, std::move(dmaCall(palgate::dma::kGetAttr, token, {kDMAAttrState}).status()));
  // Still inactive, so neither the start from process b nor the cut requests reached the channel.
  EXPECT_EQ(kDMAStateInactive, r.u32(8));
  // Methods past the table are rejected by the dispatcher.
  DmaRequest past = dmaCall(palgate::dma::kMethodCount, token, {0});
  DmaReply untouched;
  // The dispatcher is called directly because it returns -1 here, which dmaSend would count as a
  // failure.
  EXPECT_EQ(-1, gateDispatchCall(past.bytes.data(), uint32_t(past.bytes.size()), untouched.bytes.data(), 128));
}

TEST_F(DmaGate, AfterTheDeviceWentTheTokenAnswersRemoved) {
  remove(dev);
  for (uint32_t method : {palgate::dma::kControl, palgate::dma::kGetAttr, palgate::dma::kGetU32, palgate::dma::kGetU64,
                          palgate::dma::kGetBlockRef}) {
    // Control takes one argument of 0, and the getters take attribute 1; the gate still answers 0
    // because the removal shows up only in the status element.
    DmaReply r = as(a, std::move(dmaCall(method, token, {method == palgate::dma::kControl ? 0u : 1u}).status()));
    EXPECT_EQ(0, r.gate()) << method;
    // The array always ends the reply, so its count sits 8 bytes before the end, whether or not a
    // value precedes it.
    size_t array = r.length() - 8;
    EXPECT_EQ(-50300, int32_t(r.u32(array + 4))) << method;
  }
  DmaReply r = as(a, std::move(dmaCall(palgate::dma::kSetU32, token, {kDMAU32AttrBytesPerSample, 2}).status()));
  // A set reply has no value, so the status element is at 12.
  EXPECT_EQ(-50300, int32_t(r.u32(12)));
}

// A process that ends gives its channels back: another one reserves the
// line, and the ended one's token names nothing any more.
TEST_F(DmaGate, AnEndedProcessGivesItsChannelBack) {
  DmaReply r = as(b, std::move(DmaRequest(palgate::kInterfaceBus, palgate::bus::kNewBusObjectFromUser)
                                   .u32(dev->getMasterObject())
                                   .status()
                                   .u32(0)));
  ASSERT_EQ(0, r.gate());
  DmaRequest reserveLine1 = std::move(
      DmaRequest(palgate::kInterfaceBus, palgate::bus::kReserveDMAOne).u32(handle).u32(1).u32(0xFFFFFFFE).status());
  r = as(b, reserveLine1);
  EXPECT_EQ(0u, r.u32(8));
  EXPECT_EQ(-50101, int32_t(r.u32(16)));

  // Cleanup for process a alone gives back its reservation, and a's old token is then refused at
  // the gate with -50020.
  a.run([] { return cleanupMgr(kInitClnEveryProcess); });
  EXPECT_EQ(-50020, as(a, std::move(dmaCall(palgate::dma::kGetAttr, token, {kDMAAttrState}).status())).gate());
  // The identical request from process b now succeeds, and the channel it gets starts inactive.
  r = as(b, reserveLine1);
  uint32_t taken = r.u32(8);
  EXPECT_GE(taken, 0xC0000000u);
  r = as(b, std::move(dmaCall(palgate::dma::kGetAttr, taken, {kDMAAttrState}).status()));
  EXPECT_EQ(0, r.gate());
  EXPECT_EQ(kDMAStateInactive, r.u32(8));
}

}  // namespace dmatest
