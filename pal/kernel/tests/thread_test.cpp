/*
 * Tests the kernel thread layer behind tThreadControllerFactory. It covers creating a thread with
 * either an iThread body or a C entry function, the identity a controller reports, joining for the
 * result, and destroying a controller before its thread ends. It also checks that the factory's
 * record count returns to zero once threads and controllers are gone, that package cleanup and
 * init can run while a thread is still finishing, and that sleep, yield and the process id behave
 * on this layer. The record count is checked with waitUntil, because records can outlive the
 * destroy call until their thread ends.
 */
#include "qv/pal/palThread.h"

#include <chrono>
#include <qv/platform/kernel/kpi/kpi.h>

#include <atomic>

#include "palkern_fixture.h"

namespace {

using KernelThreads = PalKernel;

// Thread body that publishes the id its controller reports from inside the new thread, then spins
// until go is set and returns 42 as its result.
struct Body : iThread {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> seenId{0};
  intptr_t threadMain(iThreadController *c) override {
    int32_t st = 0;
    seenId = c->getThreadId(&st);
    while (!go) IOSleep(1);
    return 42;
  }
};

TEST_F(KernelThreads, CreateReturnsWithTheIdentityAndJoinGivesTheResult) {
  Body body;
  tThreadControllerFactory::tParam p;
  p.thread = &body;
  int32_t st = 0;
  // create starts the thread and returns its controller; the id read here must match the one the
  // body reads from inside.
  iThreadController *c = tThreadControllerFactory::create(p, &st);
  ASSERT_NE(c, nullptr);
  uint64_t id = c->getThreadId(&st);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, tThreadUtility::getCurrentThreadId());
  ASSERT_TRUE(kernelhost::waitUntil([&] { return body.seenId.load() != 0; }));
  EXPECT_EQ(body.seenId.load(), id);
  // A controller of the current thread finds a started thread only by identity.
  iThreadController *self = tThreadControllerFactory::createCurrent(&st);
  EXPECT_FALSE(*self == *c);
  int32_t s2 = 0;
  // The current-thread controller has no iThread, so getThread returns null with status -50601;
  // the created controller returns the body both before and after join.
  EXPECT_EQ(self->getThread(&s2), nullptr);
  EXPECT_EQ(s2, -50601);
  EXPECT_EQ(c->getThread(&st), &body);
  body.go = true;
  // join waits for threadMain to return and hands back its 42.
  EXPECT_EQ(c->join(&st), 42);
  EXPECT_EQ(c->getThread(&st), &body);
  int32_t prio = 0;
  // Setting a priority is refused with kPalErrNotSupported.
  c->setPriority(iThreadController::tPriority(1), &prio);
  EXPECT_EQ(prio, kPalErrNotSupported);
  tThreadControllerFactory::destroy(c, &st);
  tThreadControllerFactory::destroy(self, &st);
  // Records can be freed after destroy returns, so the test waits for the count to fall to zero.
  EXPECT_TRUE(kernelhost::waitUntil([] { return tThreadFactoryInternal::recordCount() == 0; }));
}

TEST_F(KernelThreads, AControllerDestroyedEarlyLetsTheThreadFinish) {
  std::atomic<int> ran{0};
  int32_t st = 0;
  // C entry point with a data pointer: the thread sleeps 5 ms, then increments ran.
  iThreadController *c = tThreadControllerFactory_create(
      [](void *d) -> intptr_t {
        IOSleep(5);
        ++*static_cast<std::atomic<int> *>(d);
        return 0;
      },
      &ran, 0, 0, 0, &st);
  ASSERT_NE(c, nullptr);
  // The controller is destroyed while the thread is still sleeping; the thread still runs to the
  // end and its record is freed afterwards.
  tThreadControllerFactory_destroy(c, &st);
  EXPECT_TRUE(kernelhost::waitUntil([&] { return ran == 1 && tThreadFactoryInternal::recordCount() == 0; }));
  int32_t bad = -1;
  // A status that already holds an error makes create return null without starting anything.
  EXPECT_EQ(tThreadControllerFactory_create([](void *) -> intptr_t { return 0; }, nullptr, 0, 0, 0, &bad), nullptr);
  tThreadControllerFactory::tParam none;
  st = 0;
  // A default tParam names no thread body and fails with kPalErrNullOrUnregistered.
  EXPECT_EQ(tThreadControllerFactory::create(none, &st), nullptr);
  EXPECT_EQ(st, kPalErrNullOrUnregistered);
}

// A package clean-up that meets a thread still ending must not free the
// record under it (ASan watches the thread's last steps).
TEST_F(KernelThreads, PackageCleanupLeavesRunningThreadsTheirRecords) {
  // Twenty rounds of destroy, release and immediate cleanup, to catch a cleanup that runs while
  // the thread is still returning.
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> go{false};
    int32_t st = 0;
    iThreadController *c = tThreadControllerFactory_create(
        [](void *d) -> intptr_t {
          while (!*static_cast<std::atomic<bool> *>(d)) IOSleep(0);
          return 0;
        },
        &go, 0, 0, 0, &st);
    ASSERT_NE(c, nullptr);
    tThreadControllerFactory_destroy(c, &st);
    go = true;
    // cleanup and then init both return 0 while the released thread may still be running.
    EXPECT_EQ(tThreadFactoryInternal::cleanup(nullptr), 0);
    EXPECT_EQ(tThreadFactoryInternal::init(nullptr), 0);
  }
}

TEST_F(KernelThreads, SleepNeverReturnsEarly) {
  int32_t st = 0;
  auto t0 = std::chrono::steady_clock::now();
  tThreadUtility::sleep(10, &st);
  // A 10 ms sleep takes at least 10 ms by the steady clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
  tThreadUtility::sleep(0, &st);
  tThreadUtility::yield(nullptr, &st);
  EXPECT_EQ(st, 0);
  // On this layer the process id is the kernel_task pointer's value.
  EXPECT_EQ(tProcessUtility::getCurrentProcessId(), reinterpret_cast<uint64_t>(kernel_task));
}

}  // namespace
