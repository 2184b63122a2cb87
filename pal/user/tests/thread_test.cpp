#include "qv/pal/palThread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "qv/pal/palSync.h"
#include "qv/pal/palTimer.h"

namespace {

// A body that reports its own id and waits for a go signal.
class Body : public iThread {
 public:
  intptr_t threadMain(iThreadController *controller) override {
    int32_t st = 0;
    seenId = tThreadUtility::getCurrentThreadId();
    embeddedId = controller->getThreadId(&st);
    iThreadController *me = tThreadControllerFactory::createCurrent(&st);
    found = me->getThread(&st);
    tThreadControllerFactory::destroy(me, &st);
    while (!go) std::this_thread::yield();
    return 77;
  }
  std::atomic<uint64_t> seenId{0}, embeddedId{0};
  std::atomic<iThread *> found{nullptr};
  std::atomic<bool> go{false};
};

iThreadController *start(iThread &body, int32_t *st) {
  tThreadControllerFactory::tParam p;
  p.thread = &body;
  return tThreadControllerFactory::create(p, st);
}

void waitForRecords(uint32_t n) {
  while (tThreadFactoryInternal::recordCount() != n) std::this_thread::yield();
}

}  // namespace

TEST(Threads, CreateKnowsTheIdAndJoinAnswersOnce) {
  Body body;
  int32_t st = 0;
  iThreadController *c = start(body, &st);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(0, st);
  // create returns only after the thread stored its id.
  const uint64_t idAtCreate = c->getThreadId(&st);
  EXPECT_NE(0u, idAtCreate);
  EXPECT_EQ(&body, c->getThread(&st));
  body.go = true;
  EXPECT_EQ(77, c->join(&st));
  EXPECT_EQ(0, st);
  EXPECT_EQ(body.seenId.load(), idAtCreate);
  EXPECT_EQ(body.seenId.load(), body.embeddedId.load());
  EXPECT_EQ(&body, body.found.load());  // a current-thread controller finds its iThread
  // A second join answers from the joined flag, never joins the OS thread again.
  EXPECT_EQ(0, c->join(&st));
  EXPECT_EQ(-50202, st);
  st = 0;
  tThreadControllerFactory::destroy(c, &st);
  waitForRecords(0);
}

TEST(Threads, ControllerRulesAndFlatInterface) {
  int32_t st = 0;
  iThreadController *cur = tThreadControllerFactory_createCurrent(&st);
  EXPECT_EQ(0, iThreadController_join(cur, &st));
  EXPECT_EQ(-50602, st);
  st = 0;
  EXPECT_EQ(nullptr, cur->getThread(&st));  // the test's thread was not started by the layer
  EXPECT_EQ(-50601, st);
  st = 0;
  iThreadController *cur2 = tThreadControllerFactory::createCurrent(&st);
  EXPECT_EQ(1u, iThreadController_isThreadEqual(cur, cur2));
  EXPECT_EQ(0u, iThreadController_isThreadEqual(cur, nullptr));
  iThreadController_setPriority(cur, 3, &st);
  EXPECT_EQ(-50256, st);
  st = 0;
  EXPECT_EQ(0u, iThreadController_getPriority(cur, &st));
  EXPECT_EQ(-50256, st);
  tThreadControllerFactory_destroy(cur, nullptr);
  tThreadControllerFactory_destroy(cur2, nullptr);

  st = 0;
  tThreadControllerFactory::tParam p;
  EXPECT_EQ(nullptr, tThreadControllerFactory::create(p, &st));
  EXPECT_EQ(-50004, st);
  Body body;
  p.thread = &body;
  p.multitask = iThreadController::tMultitask(2);
  st = 0;
  EXPECT_EQ(nullptr, tThreadControllerFactory::create(p, &st));
  EXPECT_EQ(-50019, st);
  EXPECT_EQ(0u, tThreadFactoryInternal::recordCount());  // a failed create leaves nothing behind

  static int data = 5;
  st = 0;
  iThreadController *c = tThreadControllerFactory_create(
      [](void *d) -> intptr_t {
        int32_t s = 0;
        iThreadController *me = tThreadControllerFactory::createCurrent(&s);
        intptr_t ok = iThreadController_getThreadData(me, &s) == d;
        tThreadControllerFactory::destroy(me, &s);
        return ok ? *static_cast<int *>(d) : -1;
      },
      &data, 0, 0, 0, &st);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(5, iThreadController_join(c, &st));
  tThreadControllerFactory_destroy(c, &st);
  EXPECT_EQ(0, st);
}

TEST(Threads, DetachedThreadFreesItsRecord) {
  Body body;
  int32_t st = 0;
  iThreadController *c = start(body, &st);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1u, tThreadFactoryInternal::recordCount());
  tThreadControllerFactory::destroy(c, &st);  // detaches; the thread keeps running
  EXPECT_EQ(1u, tThreadFactoryInternal::recordCount());
  body.go = true;
  waitForRecords(0);
}

// Module cleanup while a thread runs keeps that thread's record (and the list
// lock), so the thread can still drop it when it ends; ended threads' records go.
TEST(Threads, CleanupNeverFreesARunningThreadsRecord) {
  Body running, ended;
  int32_t st = 0;
  iThreadController *c1 = start(running, &st);
  ended.go = true;
  iThreadController *c2 = start(ended, &st);
  ASSERT_NE(nullptr, c1);
  ASSERT_NE(nullptr, c2);
  waitForRecords(2);
  EXPECT_EQ(77, c2->join(&st));  // ended; its record is held by c2 only
  EXPECT_EQ(0, tThreadFactoryInternal::cleanup(nullptr));
  EXPECT_EQ(1u, tThreadFactoryInternal::recordCount());
  tThreadControllerFactory::destroy(c2, &st);  // its record went with the cleanup
  running.go = true;
  EXPECT_EQ(77, c1->join(&st));
  tThreadControllerFactory::destroy(c1, &st);
  waitForRecords(0);
  EXPECT_EQ(0, st);
  // Bring the module back for the tests that follow.
  EXPECT_EQ(0, tThreadFactoryInternal::cleanup(nullptr));
  EXPECT_EQ(0, tThreadFactoryInternal::init(nullptr));
}

TEST(Threads, SleepAndIds) {
  int32_t st = 0;
  tTimerTimeout<tTimerTimeWasterSpin, tTimerTimebasePrecise> clock(0, kTimerMillisecond, 1, &st);
  tThreadUtility::sleep(20, &st);
  EXPECT_GE(clock.timer.elapsed(kTimerMillisecond, &st), 20u);
  tThreadUtility_sleep(0, &st);  // a tick of 1 ns: returns at once
  tThreadUtility_yield(nullptr, &st);
  EXPECT_EQ(0, st);
  st = -1;
  tThreadUtility::sleep(100000, &st);  // an error on entry: nothing happens
  EXPECT_EQ(uint64_t(getpid()), tProcessUtility::getCurrentProcessId());
  EXPECT_EQ(uint64_t(getpid()), processGetID(nullptr));
}
