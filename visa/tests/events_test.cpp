// Event delivery through the public API against the test carriol: the
// thread a handler runs on, discarding queued and held occurrences, and
// both mechanisms at once where the configuration allows it.
#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace visatest;

namespace {

class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { layoutInstallation(true, "[VISA-CONFIG]\nAllowEnableBothMechanisms=1\n"); }
  void SetUp() override {
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm, "TEST0::1::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
  }
  void TearDown() override { viClose(rm); }
  ViSession rm = 0, vi = 0;
};

long tid() { return syscall(SYS_gettid); }

ViStatus recordThread(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<std::vector<long> *>(user)->push_back(tid());
  return VI_SUCCESS;
}

TEST_F(Events, HandlersRunOnTheRaisingThread) {
  std::vector<long> threads;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, recordThread, &threads), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);           // raised on this thread
  ASSERT_EQ(viAssertTrigger(vi, 0x100 | 1), VI_SUCCESS);   // raised on the carriol's own thread
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], tid());
  EXPECT_NE(threads[1], tid());
}

// A handler may close its session and open another, which takes the closed
// one's handle and record: the loop that ran the handler leaves the new
// session alone, whose handlers then run as any session's.
TEST_F(Events, AHandlerThatClosesAndReopensLeavesTheNewSessionAlone) {
  struct Reopen {
    ViSession rm, vi = 0;
    std::atomic<bool> done{false};
  } r{rm};
  const ViHndlr reopen = [](ViSession s, ViEventType, ViEvent, ViAddr user) -> ViStatus {
    auto *r = static_cast<Reopen *>(user);
    viClose(s);
    viOpen(r->rm, "TEST0::1::INSTR", VI_NULL, 0, &r->vi);
    r->done = true;
    return VI_SUCCESS;
  };
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, reopen, &r), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 0x200 | 1), VI_SUCCESS);  // from a thread no call waits for
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!r.done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(r.done);
  ASSERT_EQ(r.vi, vi) << "the new session took another handle";
  ASSERT_EQ(viAssertTrigger(r.vi, 0x400), VI_SUCCESS);  // the raising thread, and its loop, ended
  std::vector<long> threads;
  ASSERT_EQ(viInstallHandler(r.vi, VI_EVENT_SERVICE_REQ, recordThread, &threads), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(r.vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(r.vi, 1), VI_SUCCESS);
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(Events, DiscardingFreesQueuedOccurrencesAndClearsTheOverflow) {
  ViEventType type = 0;
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 51), VI_SUCCESS);  // the 51st is lost
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);  // no stale overflow

  // A delivered record is the application's: discarding leaves it alone.
  ViEvent ctx = 0;
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &ctx), VI_SUCCESS);
  EXPECT_EQ(viDiscardEvents(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_QUEUE_EMPTY);
  EXPECT_NE(visaGetEventImpl(ctx), nullptr);
  EXPECT_EQ(viClose(ctx), VI_SUCCESS);
}

TEST_F(Events, DiscardedHeldOccurrencesAreNotReplayed) {
  std::vector<long> threads;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, recordThread, &threads), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 2), VI_SUCCESS);
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_TRUE(threads.empty());
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(Events, BothMechanismsWhenTheConfigurationAllowsThem) {
  std::vector<long> threads;
  ViEventType type = 0;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, recordThread, &threads), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
  // Disabling the handler leaves the queue on. (The request is widened to
  // both callback mechanisms, so the suspended one not being on shows as
  // VI_SUCCESS_EVENT_DIS.)
  EXPECT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR), VI_SUCCESS_EVENT_DIS);
  ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
}

// A carriol slot that says it is not implemented is replaced by the
// library's simulation within the same call.
TEST_F(Events, UnimplementedAsyncSlotsFallBackToTheSimulation) {
  ViSession async = 0;
  ASSERT_EQ(viOpen(rm, "TEST0::8::INSTR", VI_NULL, 0, &async), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(async, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViByte buf[16];
  ViJobId readJob = 0, writeJob = 0;
  int before = countLines(carriolLog(), "readasync");
  ASSERT_EQ(viReadAsync(async, buf, sizeof buf, &readJob), VI_SUCCESS_SYNC);
  EXPECT_EQ(countLines(carriolLog(), "readasync"), before + 1);
  ASSERT_EQ(viWriteAsync(async, reinterpret_cast<ViConstBuf>("abc"), 3, &writeJob), VI_SUCCESS_SYNC);

  ViEventType type = 0;
  ViEvent ctx = 0;
  ASSERT_EQ(viWaitOnEvent(async, VI_EVENT_IO_COMPLETION, 0, &type, &ctx), VI_SUCCESS_QUEUE_NEMPTY);
  implViEventPublic *rec = visaGetEventImpl(ctx);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->jobId, readJob);
  EXPECT_EQ(rec->status, VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(rec->count.retCount, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "HELLO\n");
  viClose(ctx);
  ASSERT_EQ(viWaitOnEvent(async, VI_EVENT_IO_COMPLETION, 0, &type, &ctx), VI_SUCCESS);
  EXPECT_EQ(visaGetEventImpl(ctx)->jobId, writeJob);
  EXPECT_EQ(visaGetEventImpl(ctx)->count.retCount, 3u);
  viClose(ctx);
  // Both jobs are over: nothing holds the session's operation.
  ViUInt32 ret = 0;
  EXPECT_EQ(viRead(async, buf, sizeof buf, &ret), VI_SUCCESS_TERM_CHAR);
}

}  // namespace
