// Queue waits that cannot end by an event: a close from another thread ends
// them without freeing the session under them, also when the carriol's own
// wait does not return in time, and a carriol's error that leaves the
// session without events ends them instead of polling on.
#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <future>
#include <thread>

#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace visatest;

namespace {

// The close gives up on a call still inside the carriol after this long.
constexpr const char *kConfig = "[VISA-CONFIG]\nInternalCleanupTimeout=100\n";

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class EventWait : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { layoutInstallation(true, kConfig); }
  void SetUp() override {
    remove("/tmp/testcarriol.release");
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  }
  void TearDown() override {
    viClose(rm);
    remove("/tmp/testcarriol.wait");
  }
  ViSession openQueued(const char *name) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm, name, VI_NULL, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    return vi;
  }
  ViSession rm = VI_NULL;
};

std::future<ViStatus> waitForever(ViSession vi) {
  return std::async(std::launch::async, [vi] {
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    return viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &context);
  });
}

// The waiter polls inside the library (its carriol's wait times out at
// once): the close ends it.
TEST_F(EventWait, CloseEndsAWaitWithoutLimit) {
  writeFile("/tmp/testcarriol.wait", "5 bfff0015\n");
  const ViSession vi = openQueued("TEST0::5::INSTR");
  std::future<ViStatus> waiter = waitForever(vi);
  ASSERT_TRUE(eventually([] { return countLines(carriolLog(), "wait 5") > 1; }));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(waiter.get(), VI_ERROR_INV_OBJECT);
  ViUInt16 state = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state), VI_ERROR_INV_OBJECT);
}

// The waiter is held inside the carriol past the close's patience: the close
// returns, the waiter ends once the carriol lets it go, and only then is the
// session freed (its handle comes back to the next open).
TEST_F(EventWait, CloseReturnsWhileACarriolHoldsTheWaiterAndTheWaiterFreesTheSession) {
  const ViSession vi = openQueued("TEST0::4::INSTR");
  std::future<ViStatus> waiter = waitForever(vi);
  ASSERT_TRUE(eventually([] { return countLines(carriolLog(), "wait 4") > 0; }));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ViUInt16 state = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);

  writeFile("/tmp/testcarriol.release", "");
  EXPECT_EQ(waiter.get(), VI_ERROR_INV_OBJECT);
  ViSession again = VI_NULL;
  ASSERT_EQ(viOpen(rm, "TEST0::1::INSTR", VI_NULL, 0, &again), VI_SUCCESS);
  EXPECT_EQ(again, vi);
  ViUInt32 n = 0;
  EXPECT_EQ(viWrite(again, reinterpret_cast<ViConstBuf>("x"), 1, &n), VI_SUCCESS);
  EXPECT_EQ(viClose(again), VI_SUCCESS);
}

// What a carriol's failed wait does to a wait without limit (the errors that
// keep it going are checked with a limit, or the test would never end).
TEST_F(EventWait, ACarriolErrorEndsTheWaitOnlyWhenTheSessionCanDeliverNoMore) {
  struct Case {
    ViStatus carriol;
    bool ends;
  } const cases[] = {
      {VI_ERROR_INV_OBJECT, true}, {VI_ERROR_SYSTEM_ERROR, true}, {VI_ERROR_TMO, false},
      {VI_ERROR_NSUP_OPER, false}, {VI_ERROR_ALLOC, false},       {VI_ERROR_CONN_LOST, false},
      {VI_ERROR_NENABLED, false},  {VI_ERROR_ABORT, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.carriol);
    char line[32];
    snprintf(line, sizeof line, "5 %x\n", static_cast<unsigned>(c.carriol));
    writeFile("/tmp/testcarriol.wait", line);
    const ViSession vi = openQueued("TEST0::5::INSTR");
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    if (c.ends) {
      EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &context), c.carriol);
    } else {
      EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 20, &type, &context), VI_ERROR_TMO);
    }
    // A queued event is delivered first, whatever the carriol would say.
    ASSERT_EQ(viAssertTrigger(vi, 1), VI_SUCCESS);
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &context), VI_SUCCESS);
    EXPECT_EQ(viClose(context), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

}  // namespace
