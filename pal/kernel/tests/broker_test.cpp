/*
 * Tests the kernel sync broker through two simulated processes, a and b, that each run the
 * every-process set-up first and clean-up last. Named objects created in both processes give
 * different handles to one shared object, while handles work only for the process that got them
 * and only with the species they were made as. A process that dies or destroys a held mutex hands
 * it to a blocked waiter, which sees the positive status 50551. An entry stays alive while a wait
 * still uses it, and racing creators of one new name end up sharing one object.
 */
#include "qv/pal/kernel/syncBrokerK.h"

#include <atomic>
#include <thread>
#include <vector>

#include "qv/pal/palInitCln.h"
#include "palkern_fixture.h"

namespace {

using kernelhost::SimTask;
using kernelhost::waitUntil;

// Species codes that go with a handle on acquire, set, release and destroy; a code other than the
// handle's own makes the call fail with kPalErrNullOrUnregistered.
constexpr uint32_t kMutex = 0, kSemaphore = 1, kEventGate = 3;

class Broker : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    a.run([] { return initMgr(kInitClnEveryProcess); });
    b.run([] { return initMgr(kInitClnEveryProcess); });
  }
  void TearDown() override {
    for (SimTask *t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
    // Clean-up in both processes must reclaim every entry a test leaves behind, held or not, so
    // each test ends at zero entries.
    EXPECT_EQ(syncBrokerEntryCount(), 0u);
    PalKernel::TearDown();
  }
  // A process's death as the provider sees it: its waits abort, then its
  // every-process clean-up runs in its context.
  void kill(SimTask &t) {
    // Aborting the waits first keeps any of the task's own threads blocked in the broker from
    // outliving its clean-up.
    kpi::hostTaskAbortWaits(t.task());
    t.run([] { return cleanupMgr(kInitClnEveryProcess); });
  }
  SimTask a{100}, b{200};
};

TEST_F(Broker, OneNameOneMutexAcrossProcessesAndTakeBackOnDeath) {
  int32_t st = 0;
  // Both handles must reach one mutex: B's zero-timeout try below fails while A holds it.
  uint64_t ha = a.run([&] { return syncUserCreateUKMutex(0, "shared", &st); });
  uint64_t hb = b.run([&] { return syncUserCreateUKMutex(0, "shared", &st); });
  ASSERT_EQ(st, 0);
  ASSERT_NE(ha, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(a.run([&] { return syncUserAcquireUKObject(ha, kMutex, 0, &st); }), 1);
  EXPECT_EQ(a.run([&] { return syncUserAcquireUKObject(ha, kMutex, 0, &st); }), 1);  // recursion, held twice
  // B's try fails while A holds it.
  int32_t sb = 0;
  EXPECT_EQ(b.run([&] { return syncUserAcquireUKObject(hb, kMutex, 0, &sb); }), 0);
  EXPECT_EQ(sb, kPalErrTimeout);

  int32_t waiterResult = 0, waiterStatus = 0;
  // The waiter blocks with no timeout (0xFFFFFFFF), and waitUntil makes sure it is already blocked
  // before A dies, so the take-back path runs rather than a plain acquire.
  std::thread waiter = b.spawn([&] { waiterResult = syncUserAcquireUKObject(hb, kMutex, 0xFFFFFFFF, &waiterStatus); });
  ASSERT_TRUE(waitUntil([&] { return b.blockedThreads() == 1; }));
  kill(a);
  waiter.join();
  // A wait ended by the holder's death answers 0xFFFFFFFF with the positive status 50551, yet the
  // waiter owns the mutex afterwards.
  EXPECT_EQ(uint32_t(waiterResult), 0xFFFFFFFFu);
  EXPECT_EQ(waiterStatus, 50551);
  // The waiter owns it now; releasing and taking again is plain.
  st = 0;
  b.run([&] { syncUserReleaseUKObject(hb, kMutex, &st); return 0; });
  EXPECT_EQ(b.run([&] { return syncUserAcquireUKObject(hb, kMutex, 0, &st); }), 1);
  EXPECT_EQ(st, 0);
  b.run([&] { syncUserReleaseUKObject(hb, kMutex, &st); return 0; });
  b.run([&] { syncUserDestroyUKObject(hb, kMutex, &st); return 0; });
  EXPECT_EQ(st, 0);
}

TEST_F(Broker, HandlesWorkOnlyForTheirOwnerAndTheirSpecies) {
  int32_t st = 0;
  uint64_t h = a.run([&] { return syncUserCreateUKSemaphore(0, nullptr, 1, 1, &st); });
  ASSERT_NE(h, 0u);
  struct Case {
    SimTask *task;
    uint64_t handle;
    uint32_t species;
  } refused[] = {
      {&b, h, kSemaphore},      // another process holds the value
      {&a, h, kMutex},          // the wrong species
      {&a, h + 8, kSemaphore},  // never handed out
      {&a, 0, kSemaphore},
  };
  for (const Case &c : refused) {
    int32_t s = 0;
    EXPECT_EQ(c.task->run([&] { return syncUserAcquireUKObject(c.handle, c.species, 0, &s); }), 0);
    EXPECT_EQ(s, kPalErrNullOrUnregistered);
    s = 0;
    c.task->run([&] { syncUserDestroyUKObject(c.handle, c.species, &s); return 0; });
    EXPECT_EQ(s, kPalErrNullOrUnregistered);
  }
  // After all the refused calls, the handle still works for its owner with its own species.
  EXPECT_EQ(a.run([&] { return syncUserAcquireUKObject(h, kSemaphore, 0, &st); }), 1);
  a.run([&] { syncUserDestroyUKObject(h, kSemaphore, &st); return 0; });
  EXPECT_EQ(st, 0);
}

TEST_F(Broker, ANameOfAnotherSpeciesGivesNoHandle) {
  int32_t st = 0;
  uint64_t m = a.run([&] { return syncUserCreateUKMutex(0, "name", &st); });
  int32_t sb = 0;
  // An existing name held by another species yields handle 0 while the status stays 0, so callers
  // must test the handle.
  EXPECT_EQ(b.run([&] { return syncUserCreateUKEventGate(0, "name", 0, &sb); }), 0u);
  EXPECT_EQ(sb, 0);  // no handle; the status stays
  // Unnamed objects are never shared; unknown masks find no builder.
  uint64_t e1 = a.run([&] { return syncUserCreateUKEventGate(0, nullptr, 0, &st); });
  uint64_t e2 = a.run([&] { return syncUserCreateUKEventGate(0, nullptr, 0, &st); });
  // Only e1 is set; e2 times out, which shows that two unnamed creates give two separate objects.
  a.run([&] { syncUserSetUKObject(e1, kEventGate, 0, 1, &st); return 0; });
  EXPECT_EQ(a.run([&] { return syncUserAcquireUKObject(e1, kEventGate, 0, &st); }), 1);
  int32_t s2 = 0;
  EXPECT_EQ(a.run([&] { return syncUserAcquireUKObject(e2, kEventGate, 0, &s2); }), 0);
  EXPECT_EQ(s2, kPalErrTimeout);
  sb = 0;
  // Flag bits the broker does not know are refused with kPalErrNotSupported and no entry.
  EXPECT_EQ(a.run([&] { return syncUserCreateUKMutex(0x100000, nullptr, &sb); }), 0u);
  EXPECT_EQ(sb, kPalErrNotSupported);
  sb = 0;
  EXPECT_EQ(a.run([&] { return syncUserCreateUKSemaphore(0, nullptr, 3, 2, &sb); }), 0u);
  EXPECT_EQ(sb, -50000);
  // Three entries are left: m, e1 and e2, since failed creates add none; TearDown's clean-up
  // removes them.
  EXPECT_EQ(syncBrokerEntryCount(), 3u);
  (void)m;
}

TEST_F(Broker, DestroyingAHeldEntryReportsAndTakesTheMutexBack) {
  int32_t st = 0;
  uint64_t ha = a.run([&] { return syncUserCreateUKMutex(0, "held", &st); });
  uint64_t hb = b.run([&] { return syncUserCreateUKMutex(0, "held", &st); });
  EXPECT_EQ(a.run([&] { return syncUserAcquireUKObject(ha, kMutex, 0, &st); }), 1);
  int32_t waiterResult = 0, waiterStatus = 0;
  std::thread waiter = b.spawn([&] { waiterResult = syncUserAcquireUKObject(hb, kMutex, 0xFFFFFFFF, &waiterStatus); });
  ASSERT_TRUE(waitUntil([&] { return b.blockedThreads() == 1; }));
  // Destroying a held mutex reports -50106 and frees the waiter with the abandoned status; ha is
  // unregistered afterwards, so its release fails.
  a.run([&] { syncUserDestroyUKObject(ha, kMutex, &st); return 0; });
  EXPECT_EQ(st, -50106);
  waiter.join();
  EXPECT_EQ(uint32_t(waiterResult), 0xFFFFFFFFu);
  EXPECT_EQ(waiterStatus, 50551);
  st = 0;
  a.run([&] { syncUserReleaseUKObject(ha, kMutex, &st); return 0; });
  EXPECT_EQ(st, kPalErrNullOrUnregistered);
}

TEST_F(Broker, AnEntryOutlivesItsDestroyWhileAWaitUsesIt) {
  int32_t st = 0;
  uint64_t ha = a.run([&] { return syncUserCreateUKSemaphore(0, "sem", 0, 1, &st); });
  uint64_t hb = b.run([&] { return syncUserCreateUKSemaphore(0, "sem", 0, 1, &st); });
  int32_t result = 0, ws = 0;
  std::thread waiter = a.spawn([&] { result = syncUserAcquireUKObject(ha, kSemaphore, 0xFFFFFFFF, &ws); });
  ASSERT_TRUE(waitUntil([&] { return a.blockedThreads() == 1; }));
  // The destroy returns 0 while A's wait is still inside; B's release then satisfies that wait
  // with result 1 and status 0.
  a.run([&] { syncUserDestroyUKObject(ha, kSemaphore, &st); return 0; });
  EXPECT_EQ(st, 0);
  b.run([&] { syncUserReleaseUKObject(hb, kSemaphore, &st); return 0; });
  waiter.join();  // under ASan: the entry and its object were still there
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ws, 0);
  b.run([&] { syncUserDestroyUKObject(hb, kSemaphore, &st); return 0; });
}

TEST_F(Broker, ConcurrentCreatorsOfANewNameShareOneObject) {
  std::vector<SimTask *> tasks;
  std::vector<uint64_t> handles(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) tasks.push_back(new SimTask(300 + i));
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.push_back(tasks[i]->spawn([&, i] {
      while (!go) std::this_thread::yield();
      int32_t s = 0;
      handles[i] = syncUserCreateUKMutex(0, "race", &s);
    }));
  go = true;
  for (auto &t : threads) t.join();
  int32_t st = 0;
  // Only task 0's zero-timeout acquire succeeds and the other seven time out, which proves they
  // share one mutex.
  EXPECT_EQ(tasks[0]->run([&] { return syncUserAcquireUKObject(handles[0], kMutex, 0, &st); }), 1);
  for (int i = 1; i < 8; ++i) {
    int32_t s = 0;
    EXPECT_EQ(tasks[i]->run([&] { return syncUserAcquireUKObject(handles[i], kMutex, 0, &s); }), 0);
    EXPECT_EQ(s, kPalErrTimeout);
  }
  for (SimTask *t : tasks) {
    // Each task is killed before it is deleted, so its held mutex and entries are gone before
    // TearDown counts them.
    kill(*t);
    delete t;
  }
}

}  // namespace
