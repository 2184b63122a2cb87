// Message queues from the kernel to this process against palkernd: the
// reader on its own (this test writes the ring as the kernel's writer
// would), and the kernel-to-user channel, whose messages the test extension
// sends through the kernel's channel to this process.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qv/pal/palLib.h"
#include "qv/pal/user/palMsgQ.h"
#include "qv/pal/palSync.h"

namespace {

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::installPalkern(PALKERN_MODULE);
    kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
  }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The test as the queue's writer: records appended at the block's write
// offset.
struct Writer {
  explicit Writer(iMsgQRead *reader) {
    int32_t st = 0;
    tMsgQBoundaryHandle h = reader->getBoundaryHandle(&st);
    EXPECT_EQ(st, 0);
    block = reinterpret_cast<uint32_t *>((uint64_t(h.addressHigh) << 32) | h.addressLow);
    size = h.size;
  }
  void put(const std::string &data) {
    uint32_t s = block[4], w = block[1];
    uint8_t *ring = reinterpret_cast<uint8_t *>(block) + 20;
    uint32_t n = uint32_t(data.size());
    memcpy(ring + w, &n, 4);
    for (uint32_t i = 0; i < n; ++i) ring[(w + 4 + i) % s] = uint8_t(data[i]);
    __atomic_store_n(&block[1], (w + ((n + 7) & ~3u)) % s, __ATOMIC_RELEASE);
  }
  uint32_t *block;
  uint32_t size;
};

iMsgQRead *makeReader(uint32_t capacity, int32_t *st) {
  tMsgQReadFactory::tParam p;
  p.capacity = capacity;
  return tMsgQReadFactory::create(p, st);
}

TEST(MsgQRead, RecordsEmptyReadsAndTheEndOfData) {
  int32_t st = 0;
  tMsgQReadFactory::tParam bad;
  bad.capacity = 64;
  bad.reserved1 = 1;
  EXPECT_EQ(tMsgQReadFactory::create(bad, &st), nullptr);
  EXPECT_EQ(st, kPalErrNotSupported);

  st = 0;
  iMsgQRead *q = makeReader(40, &st);  // data size 44
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(st, 0);
  Writer w(q);
  EXPECT_EQ(w.size, 64u);
  EXPECT_EQ(w.block[4], 44u);
  // The block lives in the arena, where the kernel reaches it live.
  EXPECT_EQ(qviokitArenaContains(w.block, w.size), 1);
  uint32_t used = 9, free = 9, pu = 9, pf = 9;
  q->getSpaceInfo(&used, &free, &pu, &pf, nullptr);
  EXPECT_EQ(std::vector<uint32_t>({used, free, pu, pf}), std::vector<uint32_t>({0, 40, 0, 100}));

  // Empty without waiting: setting 0 records it in the event flags.
  char buffer[64];
  uint32_t got = 7;
  EXPECT_EQ(q->read(buffer, sizeof buffer, 0, tMsgQStatusSetting(1), &got, &st), kMsgQEmpty);
  EXPECT_EQ(st, kPalErrQueueEmpty);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(w.block[2], 0u);
  st = 0;
  EXPECT_EQ(q->read(buffer, sizeof buffer, 0, tMsgQStatusSetting(0), &got, &st) & kMsgQEmpty, kMsgQEmpty);
  EXPECT_EQ(w.block[2], kMsgQEmpty);
  w.block[2] = 0;

  // A record too long for the buffer stays; the length needed comes back.
  st = 0;
  w.put("12345678");
  EXPECT_EQ(q->read(buffer, 4, 0, tMsgQStatusSetting(0), &got, &st), kMsgQTooLong);
  EXPECT_EQ(st, kPalErrReadLength);
  EXPECT_EQ(got, 8u);
  st = 0;
  EXPECT_EQ(q->read(buffer, sizeof buffer, 0, tMsgQStatusSetting(0), &got, &st), 0u);
  EXPECT_EQ(std::string(buffer, got), "12345678");

  // Records whose data run past the ring's end read back whole.
  for (int i = 0; i < 10; ++i) {
    std::string text = "rec" + std::to_string(i) + "-abcdefghij";
    w.put(text);
    ASSERT_EQ(q->read(buffer, sizeof buffer, 0, tMsgQStatusSetting(0), &got, &st), 0u) << i;
    EXPECT_EQ(std::string(buffer, got), text);
  }
  // A length word no record of this ring can have is refused.
  uint32_t huge = 1000;
  memcpy(reinterpret_cast<uint8_t *>(w.block) + 20 + w.block[0], &huge, 4);
  w.block[1] = (w.block[0] + 8) % 44;
  EXPECT_EQ(q->read(buffer, sizeof buffer, 0, tMsgQStatusSetting(0), &got, &st), 0u);
  EXPECT_EQ(st, kPalErrInvalidArgument);
  w.block[1] = w.block[0];

  // End of data once drained: bit 0 at once, also when waiting.
  st = 0;
  w.put("last");
  w.block[3] |= kMsgQEndOfData;
  EXPECT_EQ(q->read(buffer, sizeof buffer, 0xFFFFFFFF, tMsgQStatusSetting(0), &got, &st), 0u);
  EXPECT_EQ(q->read(buffer, sizeof buffer, 0xFFFFFFFF, tMsgQStatusSetting(0), &got, &st), kMsgQEndOfData);
  EXPECT_EQ(st, 0);
  tMsgQReadFactory::destroy(q, &st);
}

TEST(MsgQRead, AWaitingReadEndsOnItsTimeout) {
  int32_t st = 0;
  iMsgQRead *q = makeReader(64, &st);
  ASSERT_NE(q, nullptr);
  char buffer[16];
  EXPECT_EQ(q->read(buffer, sizeof buffer, 30, tMsgQStatusSetting(0), nullptr, &st), 0u);
  EXPECT_EQ(st, kPalErrTimeout);
  tMsgQReadFactory::destroy(q, nullptr);
}

// ------------------------------------------------------------ the channel

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;
};
Received gReceived;

void recordHandler(tGrowableBufferReader &reader, int32_t &status) {
  char text[64] = {};
  reader.u32();
  reader.buffer(text, sizeof text - 1);
  std::lock_guard<std::mutex> g(gReceived.mutex);
  gReceived.texts.push_back(palIsError(status) ? "?" : text);
  gReceived.cv.notify_all();
}

bool receivedCount(size_t n) {
  std::unique_lock<std::mutex> g(gReceived.mutex);
  return gReceived.cv.wait_for(g, std::chrono::seconds(10), [&] { return gReceived.texts.size() >= n; });
}

// A channel message: header {target 0, interface, method, status 0,
// reserved}, a u32 and a counted text.
std::vector<uint8_t> message(uint32_t iface, uint32_t method, const std::string &text) {
  std::vector<uint8_t> m(24, 0);
  memcpy(m.data() + 8, &iface, 4);
  memcpy(m.data() + 12, &method, 4);
  uint32_t words[2] = {7, uint32_t(text.size())};
  m.insert(m.end(), reinterpret_cast<uint8_t *>(words), reinterpret_cast<uint8_t *>(words) + 8);
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

// Sends through the test extension; the message's status word.
int32_t send(iLibSocket *socket, std::vector<uint8_t> m) {
  int32_t st = 0, word = 1;
  uint32_t used = 0;
  (*socket)(m.data(), uint32_t(m.size()), &word, 4, &used, 6, 0, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(used, 4u);
  return word;
}

TEST(K2u, KernelMessagesReachTheReaderThread) {
  k2uSetDeviceObserverHandler(recordHandler);
  int32_t st = 0;
  iLib::tParamLoad p;
  p.url = "palktp://localhost/qvtestkext";
  iLib *lib = libLoad(p, &st);
  ASSERT_EQ(st, 0);
  iLibSocket *socket = lib->createSocketByName("qvtestkext", nullptr, 0, &st);
  ASSERT_EQ(st, 0);

  // Before the channel starts the kernel has no writer for this process.
  EXPECT_EQ(send(socket, message(0, 0, "early")), kPalErrNotFound);
  EXPECT_EQ(initKernelToUserCallU(nullptr), 0);
  EXPECT_EQ(initKernelToUserCallU(nullptr), 0);  // once per process

  EXPECT_EQ(send(socket, message(0, 0, "first")), 0);
  ASSERT_TRUE(receivedCount(1));
  // Messages the table has no handler for, cut ones and ones larger than
  // the thread's buffer are dropped; the thread goes on.
  EXPECT_EQ(send(socket, message(1, 0, "other interface")), 0);
  EXPECT_EQ(send(socket, message(0, 5, "other method")), 0);
  EXPECT_EQ(send(socket, std::vector<uint8_t>(20, 0)), 0);
  EXPECT_EQ(send(socket, message(0, 0, std::string(1500, 'x'))), 0);
  EXPECT_EQ(send(socket, message(0, 0, "second")), 0);
  ASSERT_TRUE(receivedCount(2));
  {
    std::lock_guard<std::mutex> g(gReceived.mutex);
    EXPECT_EQ(gReceived.texts, std::vector<std::string>({"first", "second"}));
  }
  EXPECT_EQ(cleanupKernelToUserCallU(nullptr), 0);
  EXPECT_EQ(send(socket, message(0, 0, "late")), kPalErrNotFound);
  EXPECT_EQ(cleanupKernelToUserCallU(nullptr), 0);
  // Started again after the stop.
  EXPECT_EQ(initKernelToUserCallU(nullptr), 0);
  EXPECT_EQ(send(socket, message(0, 0, "again")), 0);
  ASSERT_TRUE(receivedCount(3));
  EXPECT_EQ(cleanupKernelToUserCallU(nullptr), 0);

  lib->destroySocket(socket, &st);
  libUnload(lib, &st);
  k2uSetDeviceObserverHandler(nullptr);
}

TEST(K2u, DispatchIsBoundedByTheHandlerTable) {
  std::vector<uint8_t> m = message(0, 0, "x");
  EXPECT_EQ(k2uDispatchHelper(m.data(), 23), kPalErrInvalidArgument);
  EXPECT_EQ(k2uDispatchHelper(nullptr, 100), kPalErrInvalidArgument);
  for (auto [iface, method] : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 1}, {0xFFFFFFFF, 0}, {0, 0x80000000}}) {
    m = message(iface, method, "x");
    EXPECT_EQ(k2uDispatchHelper(m.data(), uint32_t(m.size())), kPalErrFunctionUnknown) << iface << "." << method;
  }
  // Without the device model the notification finds no device.
  m = message(0, 0, "x");
  EXPECT_EQ(k2uDispatchHelper(m.data(), uint32_t(m.size())), kPalErrNotFound);
}

}  // namespace
