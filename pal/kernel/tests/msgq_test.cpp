// The message-queue writer, the per-process table and the kernel-to-user
// channel, with client tasks whose queues live in this process.
#include "qv/pal/kernel/msgQK.h"

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "qv/pal/gate/palGateSysInfo.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/syncBrokerK.h"
#include "qv/pal/palInitCln.h"
#include "palkern_fixture.h"

namespace {

using kernelhost::SimTask;
using kernelhost::waitUntil;

constexpr uint32_t kEventAuto = 2;

using Queue = K2uQueue;

class MsgQ : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    for (SimTask *t : {&a, &b}) EXPECT_EQ(t->run([] { return initMgr(kInitClnEveryProcess); }), 0);
  }
  void TearDown() override {
    for (SimTask *t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
    EXPECT_EQ(msgQWriterCount(), 0u);
    PalKernel::TearDown();
  }
  iMsgQWrite *create(SimTask &t, const tMsgQBoundaryHandle &h, int32_t *st, uint32_t kind = 1) {
    return t.run([&] {
      tMsgQWriteFactory::tParam p{1, h, 1, kind};
      return tMsgQWriteFactory::create(p, st);
    });
  }
  void destroy(SimTask &t, iMsgQWrite *w) {
    t.run([&] {
      int32_t st = 0;
      tMsgQWriteFactory::destroy(w, &st);
      return 0;
    });
  }
  SimTask a{500}, b{501};
};

TEST_F(MsgQ, CapacityTwentyTimesLHoldsLRecordsOfSixteenBytes) {
  constexpr uint32_t L = 7;
  Queue q(a, 20 * L);
  int32_t st = 0;
  iMsgQWrite *w = create(a, q.handle(), &st);
  ASSERT_NE(w, nullptr);
  char record[16] = "0123456789abcde";
  for (uint32_t i = 0; i < L; ++i) {
    uint32_t written = 0;
    EXPECT_EQ(w->write(record, 16, 0, tMsgQStatusSetting(0), &written, &st), 0u);
    EXPECT_EQ(written, 16u);
  }
  ASSERT_EQ(st, 0);
  uint32_t used, free, pu, pf;
  w->getSpaceInfo(&used, &free, &pu, &pf, nullptr);
  EXPECT_EQ(used, 20 * L);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(pu, 100u);
  // The next one: full, nothing written; setting 0 records it in the flags.
  uint32_t written = 99;
  EXPECT_EQ(w->write(record, 16, 0, tMsgQStatusSetting(0), &written, &st) & 2, 2u);
  EXPECT_EQ(st, kPalErrQueueFull);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(q.word(3) & 2, 2u);
  std::string got;
  ASSERT_TRUE(q.read(got));
  EXPECT_EQ(got, std::string(record, 16));
  st = 0;
  EXPECT_EQ(w->write(record, 16, 0, tMsgQStatusSetting(0), nullptr, &st) & ~2u, 0u);
  EXPECT_EQ(st, 0);
  destroy(a, w);
}

TEST_F(MsgQ, ARecordCrossingTheRingEndReadsBackWhole) {
  Queue q(a, 40);  // ring of 44 bytes
  int32_t st = 0;
  iMsgQWrite *w = create(a, q.handle(), &st);
  ASSERT_NE(w, nullptr);
  std::string got;
  for (int round = 0; round < 12; ++round) {  // offsets walk round the ring
    std::string text = "record-" + std::to_string(round) + "-xyzw";
    EXPECT_EQ(w->write(text.data(), uint32_t(text.size()), 0, tMsgQStatusSetting(0), nullptr, &st), 0u);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(q.read(got));
    EXPECT_EQ(got, text);
  }
  // Zero-length records are legal.
  EXPECT_EQ(w->write(nullptr, 0, 0, tMsgQStatusSetting(0), nullptr, &st), 0u);
  ASSERT_TRUE(q.read(got));
  EXPECT_EQ(got, "");
  // After the end every write fails and the ring stays as it was.
  w->setEof();
  uint32_t before = q.word(1);
  EXPECT_EQ(w->write("x", 1, 0, tMsgQStatusSetting(0), nullptr, &st) & 1, 1u);
  EXPECT_EQ(st, kPalErrQueueFull);
  EXPECT_EQ(q.word(1), before);
  destroy(a, w);
}

TEST_F(MsgQ, AWriterWaitsForSpaceThatTheReaderFrees) {
  Queue q(a, 20);
  int32_t st = 0;
  iMsgQWrite *w = create(a, q.handle(), &st);
  ASSERT_NE(w, nullptr);
  char record[16] = {};
  ASSERT_EQ(w->write(record, 16, 0, tMsgQStatusSetting(0), nullptr, &st), 0u);
  // A timed write on the full ring gives the wait's timeout.
  EXPECT_EQ(w->write(record, 16, 20, tMsgQStatusSetting(1), nullptr, &st), 0u);
  EXPECT_EQ(st, kPalErrTimeout);
  EXPECT_EQ(q.word(3) & 2, 0u);  // a non-zero setting records nothing
  // A record that could never fit is refused at once, even without a limit.
  st = 0;
  std::vector<char> big(64);
  EXPECT_EQ(w->write(big.data(), 64, 0xFFFFFFFF, tMsgQStatusSetting(0), nullptr, &st) & 2, 2u);
  EXPECT_EQ(st, kPalErrQueueFull);
  st = 0;
  int32_t waitStatus = 0;
  std::thread writer = a.spawn([&] { w->write(record, 16, 0xFFFFFFFF, tMsgQStatusSetting(0), nullptr, &waitStatus); });
  ASSERT_TRUE(waitUntil([&] { return a.blockedThreads() == 1; }));
  std::string got;
  ASSERT_TRUE(q.read(got));
  a.run([&] {  // the reader's signal after it consumed
    syncUserReleaseUKObject(q.space, kEventAuto, &st);
    return 0;
  });
  writer.join();
  EXPECT_EQ(waitStatus, 0);
  EXPECT_TRUE(q.read(got));
  destroy(a, w);
}

TEST_F(MsgQ, BadQueuesAndForeignTokensAreRefused) {
  Queue q(a, 40);
  struct Case {
    const char *what;
    uint32_t kind;
    void (*spoil)(Queue &, tMsgQBoundaryHandle &);
    int32_t status;
  };
  const Case cases[] = {
      {"unknown kind", 3, [](Queue &, tMsgQBoundaryHandle &) {}, kPalErrNotSupported},
      {"ring past the block", 1, [](Queue &q, tMsgQBoundaryHandle &) { q.word(4) = 48; }, kPalErrInvalidArgument},
      {"ring not whole words", 1, [](Queue &q, tMsgQBoundaryHandle &) { q.word(4) = 42; }, kPalErrInvalidArgument},
      {"write offset outside", 1, [](Queue &q, tMsgQBoundaryHandle &) { q.word(1) = 44; }, kPalErrInvalidArgument},
      {"block too small", 1, [](Queue &, tMsgQBoundaryHandle &h) { h.size = 24; }, kPalErrInvalidArgument},
      {"token of nothing", 1, [](Queue &, tMsgQBoundaryHandle &h) { h.dataToken[1] += 8; }, kPalErrTokenUnknown},
      {"token asking for new", 1,
       [](Queue &, tMsgQBoundaryHandle &h) {
         h.dataToken[0] = 0;
         h.dataToken[1] = 1;
       },
       kPalErrTokenUnknown},
  };
  for (const Case &c : cases) {
    q.word(4) = 44;
    q.word(1) = 0;
    tMsgQBoundaryHandle h = q.handle();
    c.spoil(q, h);
    int32_t st = 0;
    EXPECT_EQ(create(a, h, &st, c.kind), nullptr) << c.what;
    EXPECT_EQ(st, c.status) << c.what;
  }
  // Another process's events are not this one's.
  q.word(4) = 44;
  int32_t st = 0;
  EXPECT_EQ(create(b, q.handle(), &st), nullptr);
  EXPECT_EQ(st, kPalErrTokenUnknown);
  EXPECT_EQ(msgQWriterCount(), 0u);

  // A read offset that the process spoils later stops writes, not the kernel.
  st = 0;
  iMsgQWrite *w = create(a, q.handle(), &st);
  ASSERT_NE(w, nullptr);
  for (uint32_t bad : {44u, 46u, 0xFFFFFFF0u}) {
    q.word(0) = bad;
    st = 0;
    EXPECT_EQ(w->write("abcd", 4, 0, tMsgQStatusSetting(0), nullptr, &st) & ~2u, 0u);
    EXPECT_EQ(st, kPalErrInvalidArgument) << bad;
  }
  // Nor does a write offset it changes: the writer keeps its own.
  q.word(0) = 0;
  q.word(1) = 40;
  st = 0;
  w->write("abcd", 4, 0, tMsgQStatusSetting(0), nullptr, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(q.word(1), 8u);
  destroy(a, w);
}

// ---------------------------------------------------------------- table and channel

TEST_F(MsgQ, TableSlotsAndRecords) {
  EXPECT_EQ(initTableShared(nullptr), -50005);
  EXPECT_EQ(initTableShared(reinterpret_cast<void *>(uintptr_t(0x1000000))), -50005);
  // The channel holds one slot; the other 127 can be claimed, then none.
  std::vector<uint32_t> slots;
  uint32_t h = 0;
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(allocTableSlot(&h), 0) << i;
    EXPECT_EQ(h & 0xC0000000, 0xC0000000u);
    slots.push_back(h);
  }
  EXPECT_EQ(allocTableSlot(&h), kPalErrMemoryFull);
  EXPECT_EQ(h, 0u);
  freeTableSlot(slots[40]);
  freeTableSlot(slots[40]);  // twice: still one free slot
  ASSERT_EQ(allocTableSlot(&h), 0);
  EXPECT_EQ(h, slots[40]);
  EXPECT_EQ(allocTableSlot(&h), kPalErrMemoryFull);
  // Values are per process.
  int x = 0, y = 0;
  a.run([&] { return setTableSlotValue(slots[3], &x); });
  b.run([&] { return setTableSlotValue(slots[3], &y); });
  EXPECT_EQ(a.run([&] { return getTableSlotValue(slots[3], 0); }), &x);
  EXPECT_EQ(getTableSlotValue(slots[3], reinterpret_cast<uint64_t>(b.task())), &y);
  EXPECT_EQ(getTableSlotValue(0x12345678, reinterpret_cast<uint64_t>(b.task())), nullptr);
  for (uint32_t s : slots) freeTableSlot(s);
}

// A channel message: the gate header and a few bytes.
std::vector<uint8_t> message(const char *text) {
  std::vector<uint8_t> m(24, 0);
  m.insert(m.end(), text, text + strlen(text));
  return m;
}
int32_t statusOf(const std::vector<uint8_t> &m) {
  int32_t s;
  memcpy(&s, m.data() + 16, 4);
  return s;
}

// Gate call 0.0 or 0.1 from the task: the gate status and the result.
std::pair<int32_t, int32_t> gateCall(SimTask &t, uint32_t method, const tMsgQBoundaryHandle *h) {
  uint8_t request[24 + 44] = {};
  uint32_t iface = palgate::kInterfaceK2u;
  memcpy(request + 8, &iface, 4);
  memcpy(request + 12, &method, 4);
  uint32_t size = 24 + 4;  // 0.1: an empty buffer
  if (h) {
    memcpy(request + 24, h, 40);
    size = 64;
  }
  uint8_t reply[16] = {};
  t.run([&] { return gateDispatchCall(request, size, reply, sizeof reply); });
  int32_t gs, result;
  memcpy(&gs, reply, 4);
  memcpy(&result, reply + 8, 4);
  return {gs, result};
}

TEST_F(MsgQ, SendsReachTheProcessBetweenItsOpenAndItsEnd) {
  Queue q(a, 200);
  auto pa = reinterpret_cast<uint64_t>(a.task());
  auto m = message("before");
  k2uSendToProcess(pa, m.data(), uint32_t(m.size()));
  EXPECT_EQ(statusOf(m), kPalErrNotFound);

  tMsgQBoundaryHandle h = q.handle();
  EXPECT_EQ(gateCall(a, palgate::k2u::kInit, &h), std::make_pair(0, 0));
  m = message("hello");
  k2uSendToProcess(pa, m.data(), uint32_t(m.size()));
  EXPECT_EQ(statusOf(m), 0);
  std::string got;
  ASSERT_TRUE(q.read(got));
  EXPECT_EQ(got, std::string(reinterpret_cast<char *>(m.data()), m.size()));
  // The other process has no writer.
  m = message("b");
  k2uSendToProcess(reinterpret_cast<uint64_t>(b.task()), m.data(), uint32_t(m.size()));
  EXPECT_EQ(statusOf(m), kPalErrNotFound);
  // Too large for the ring: refused, not waited for.
  std::vector<uint8_t> big(400, 0);
  k2uSendToProcess(pa, big.data(), uint32_t(big.size()));
  EXPECT_EQ(statusOf(big), kPalErrQueueFull);

  // A second open ends the first writer rather than leaking it.
  Queue q2(a, 200);
  tMsgQBoundaryHandle h2 = q2.handle();
  EXPECT_EQ(gateCall(a, palgate::k2u::kInit, &h2), std::make_pair(0, 0));
  EXPECT_EQ(msgQWriterCount(), 1u);
  EXPECT_EQ(q.word(3) & 1, 1u);
  m = message("second");
  k2uSendToProcess(pa, m.data(), uint32_t(m.size()));
  EXPECT_TRUE(q2.read(got));
  EXPECT_FALSE(q.read(got));

  // 0.1 ends it; a second 0.1 does nothing.
  EXPECT_EQ(gateCall(a, palgate::k2u::kCleanup, nullptr), std::make_pair(0, 0));
  EXPECT_EQ(q2.word(3) & 1, 1u);
  EXPECT_EQ(gateCall(a, palgate::k2u::kCleanup, nullptr), std::make_pair(0, 0));
  m = message("after");
  k2uSendToProcess(pa, m.data(), uint32_t(m.size()));
  EXPECT_EQ(statusOf(m), kPalErrNotFound);
  // A cut request is refused before the kernel acts.
  uint8_t request[40] = {};
  uint8_t reply[16] = {};
  int32_t gs = 0;
  a.run([&] { return gateDispatchCall(request, sizeof request, reply, sizeof reply); });
  memcpy(&gs, reply, 4);
  EXPECT_EQ(gs, kPalErrInvalidArgument);
  EXPECT_EQ(msgQWriterCount(), 0u);
}

TEST_F(MsgQ, AProcessEndRemovesItsWriter) {
  Queue q(b, 200);
  tMsgQBoundaryHandle h = q.handle();
  EXPECT_EQ(gateCall(b, palgate::k2u::kInit, &h), std::make_pair(0, 0));
  EXPECT_EQ(msgQWriterCount(), 1u);
  b.run([] { return cleanupMgr(kInitClnEveryProcess); });
  EXPECT_EQ(msgQWriterCount(), 0u);
  EXPECT_EQ(q.word(3) & 1, 1u);
  auto m = message("gone");
  k2uSendToProcess(reinterpret_cast<uint64_t>(b.task()), m.data(), uint32_t(m.size()));
  EXPECT_EQ(statusOf(m), kPalErrNotFound);
  b.run([] { return initMgr(kInitClnEveryProcess); });  // for the fixture's clean-up
}

}  // namespace
