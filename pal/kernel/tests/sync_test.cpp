/*
 * Tests the kernel-layer synchronisation objects that syncOpen builds from a tParam. They check
 * which class the capability flags select, which parameters are refused and with which status, and
 * how mutexes, semaphores, gate events and auto-reset events behave under waits, timeouts,
 * reinitialisation and aborted tasks. Each test opens its objects with syncOpen, drives them with
 * acquire and release from the test thread and from std::threads, then closes them with syncClose.
 * Where a waiter must already be parked, the test first polls the host's blocked-thread count
 * through waitUntil, so each release meets a blocked thread instead of racing the thread's start.
 */
#include "palSyncK.h"

#include <atomic>
#include <thread>
#include <vector>

#include "palkern_fixture.h"

namespace {

using kernelhost::SimTask;
using kernelhost::waitUntil;
using KernelSync = PalKernel;

// Fills a tParam field by field; token, initial value and maximum default to zero, so callers name
// only what a case needs.
iSync::tParam param(iSync::tSpecies species, uint32_t flags, uint64_t token = 0, uint32_t initial = 0,
                    uint32_t maximum = 0) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = flags;
  p.kernelToken = token;
  p.initialValue = initial;
  p.maximumCount = maximum;
  return p;
}

TEST_F(KernelSync, BuilderTablePicksTheFirstFittingClass) {
  int32_t st = 0;
  // Four mutexes differing only in flags, and for the last one a token of 1; the dynamic_casts
  // below show which class each flag value selects.
  iSync *fast = syncOpen(param(iSync::kSpeciesMutex, 0), &st);
  iSync *recursive = syncOpen(param(iSync::kSpeciesMutex, 0x4), &st);
  iSync *userKernel = syncOpen(param(iSync::kSpeciesMutex, 0x9), &st);
  iSync *byToken = syncOpen(param(iSync::kSpeciesMutex, 0x40, 1), &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(dynamic_cast<tSyncMutexFastKernel *>(fast), nullptr);
  // Flags 0x4 do not give the fast class, although flags 0 do.
  EXPECT_EQ(dynamic_cast<tSyncMutexFastKernel *>(recursive), nullptr);
  EXPECT_NE(dynamic_cast<tSyncMutexUserKernel *>(userKernel), nullptr);
  EXPECT_NE(dynamic_cast<tSyncMutexUserKernel *>(byToken), nullptr);
  // The recursive mutex is the kernel's lock: one try or no limit.
  EXPECT_EQ(recursive->acquire(5, &st), 0u);
  // A finite, nonzero timeout on this class fails with kPalErrNotSupported and returns 0 instead
  // of waiting.
  EXPECT_EQ(st, kPalErrNotSupported);
  st = 0;
  // Timeout 0 is the "one try" case and succeeds; the second call from the same thread also
  // succeeds, so both releases below are needed to free it.
  EXPECT_EQ(recursive->acquire(0, &st), 1u);
  EXPECT_EQ(recursive->acquire(0, &st), 1u);  // its holder may take it again
  recursive->release(&st);
  recursive->release(&st);
  // Each object opened above is closed, whichever class it turned out to be.
  for (iSync *s : {fast, recursive, userKernel, byToken}) syncClose(s, &st);

  struct Refused {
    iSync::tParam p;
    int32_t status;
  } refused[] = {
      {param(iSync::kSpeciesMutex, 0x40, 0x1234), kPalErrNotSupported},  // a lookup with 0x40
      {param(iSync::kSpeciesMutex, 0x2, 0x1234), kPalErrTokenUnknown},   // no such broker entry
      {param(iSync::kSpeciesMutex, 0x100000), kPalErrNotSupported},      // unknown flags
      {param(iSync::tSpecies(9), 0), kPalErrNotSupported},               // unknown species
      {param(iSync::kSpeciesSemaphore, 0, 0, 2, 1), -50000},             // initial above maximum
      {param(iSync::kSpeciesEventAuto, 0x2, 0), kPalErrTokenUnknown},    // zero token
  };
  // st is reset for each row, so each expected status can only come from that row's own open, and
  // each refused open must return null.
  for (const Refused &r : refused) {
    st = 0;
    EXPECT_EQ(syncOpen(r.p, &st), nullptr);
    EXPECT_EQ(st, r.status);
  }
}

TEST_F(KernelSync, SemaphoreCountsReleasesWithoutALimit) {
  int32_t st = 0;
  // Initial count 0 and maximum 1; the two releases below both count, so the maximum does not cap
  // the count.
  iSync *s = syncOpen(param(iSync::kSpeciesSemaphore, 0, 0, 0, 1), &st);
  ASSERT_NE(s, nullptr);
  s->release(&st);
  s->release(&st);
  // Two releases give exactly two successful tries; the third finds the count at zero and times
  // out at once.
  EXPECT_EQ(s->acquire(0, &st), 1u);
  EXPECT_EQ(s->acquire(0, &st), 1u);
  EXPECT_EQ(s->acquire(0, &st), 0u);
  EXPECT_EQ(st, kPalErrTimeout);
  st = 0;
  // Acquire attribute 3 is refused outright, before any wait.
  EXPECT_EQ(s->acquire(iSync::tAcquireAttr(3), 0, &st), 0u);
  EXPECT_EQ(st, kPalErrNotSupported);
  st = 0;
  EXPECT_EQ(s->acquire(20, &st), 0u);  // a finite wait ends at its deadline
  EXPECT_EQ(st, kPalErrTimeout);
  syncClose(s, nullptr);
}

TEST_F(KernelSync, GateWakesAllWaitersAutoResetOne) {
  // Both event species run the same script and diverge after the single release.
  for (iSync::tSpecies species : {iSync::kSpeciesEventGate, iSync::kSpeciesEventAuto}) {
    int32_t st = 0;
    iSync *e = syncOpen(param(species, 0), &st);
    ASSERT_NE(e, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    // Three waiters block with no timeout; woken counts only the acquires that succeed.
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        int32_t s = 0;
        if (e->acquire(iSync::kTimeoutInfinite, &s)) ++woken;
      });
    // Wait until all three block, then set once.
    ASSERT_TRUE(waitUntil([&] { return kpi::hostTaskBlockedThreads(kernel_task) == 3; }));
    // One set: a gate wakes all three and stays set, while an auto-reset event wakes one and
    // clears itself.
    e->release(&st);
    if (species == iSync::kSpeciesEventGate) {
      for (auto &t : waiters) t.join();
      EXPECT_EQ(woken, 3);
      EXPECT_EQ(e->acquire(0, &st), 1u);  // stays set
    } else {
      // Exactly one waiter ends; the other two stay blocked, as the host's count of 2 confirms.
      ASSERT_TRUE(waitUntil([&] { return woken == 1; }));
      EXPECT_EQ(kpi::hostTaskBlockedThreads(kernel_task), 2);
      EXPECT_EQ(e->acquire(0, &st), 0u);  // clear again
      EXPECT_EQ(st, kPalErrTimeout);
      st = 0;
      // Two more sets free the two remaining waiters, one each, so all three joins return.
      e->release(&st);
      e->release(&st);
      for (auto &t : waiters) t.join();
      EXPECT_EQ(woken, 3);
    }
    syncClose(e, nullptr);
  }
}

TEST_F(KernelSync, EventsReinitialiseWithANewStateAndLock) {
  for (iSync::tSpecies species : {iSync::kSpeciesEventGate, iSync::kSpeciesEventAuto}) {
    int32_t st = 0;
    iSync *e = syncOpen(param(species, 0), &st);
    ASSERT_NE(e, nullptr);
    auto *event = dynamic_cast<tSyncEventKernel *>(e);
    ASSERT_NE(event, nullptr);
    // reinitialize(1) leaves the event set, which the zero-timeout acquire then observes.
    event->reinitialize(1, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(e->acquire(0, &st), 1u);  // set by the new state
    // reinitialize(0) leaves it clear, so a zero-timeout try times out.
    event->reinitialize(0, &st);
    EXPECT_EQ(e->acquire(0, &st), 0u);
    EXPECT_EQ(st, kPalErrTimeout);
    st = 0;
    // The fresh lock serves waits and sets as the old one did.
    std::thread waiter([&] {
      int32_t s = 0;
      EXPECT_EQ(e->acquire(iSync::kTimeoutInfinite, &s), 1u);
    });
    // The waiter must be blocked on the reinitialised event before the set, so the set is seen to
    // reach a waiter through the new lock.
    ASSERT_TRUE(waitUntil([&] { return kpi::hostTaskBlockedThreads(kernel_task) == 1; }));
    e->release(&st);
    waiter.join();
    // Because the status already holds an error, reinitialize(1) changes nothing. A gate is still
    // set from the release above, giving 1; the auto-reset event was cleared by the waiter it
    // woke, giving 0.
    int32_t failedAlready = kPalErrTimeout;  // an error status leaves the event alone
    event->reinitialize(1, &failedAlready);
    EXPECT_EQ(e->acquire(0, &st), species == iSync::kSpeciesEventGate ? 1u : 0u);
    syncClose(e, nullptr);
  }
  int32_t st = 0;
  iSync *m = syncOpen(param(iSync::kSpeciesMutex, 0), &st);
  ASSERT_NE(m, nullptr);
  // A mutex does not cast to tSyncEventKernel, so reinitialize is reachable only on events.
  EXPECT_EQ(dynamic_cast<tSyncEventKernel *>(m), nullptr);  // the slot is the events' own
  syncClose(m, nullptr);
}

TEST_F(KernelSync, AbortableWaitsEndWhenTheTaskDies) {
  int32_t st = 0;
  // plain is an auto-reset event with no flags; abortable is a semaphore opened with flags 0x40.
  iSync *plain = syncOpen(param(iSync::kSpeciesEventAuto, 0), &st);
  iSync *abortable = syncOpen(param(iSync::kSpeciesSemaphore, 0x40, 0, 0, 1), &st);
  // All three waiters run as threads of the simulated task 77, so aborting that task's waits
  // reaches them and no other thread.
  SimTask task(77);
  int32_t byAttribute = 0, byFlag = 0, notAbortable = 0;
  // Attribute 1 makes this wait on the plain event abortable.
  std::thread a = task.spawn([&] { plain->acquire(iSync::tAcquireAttr(1), iSync::kTimeoutInfinite, &byAttribute); });
  std::thread b = task.spawn([&] { abortable->acquire(iSync::kTimeoutInfinite, &byFlag); });
  // Attribute 2 with a 10-second timeout: this wait is not ended by the abort.
  std::thread c = task.spawn([&] { plain->acquire(iSync::tAcquireAttr(2), 10000, &notAbortable); });
  // The abort is issued only after all three threads are blocked, so it meets every wait.
  ASSERT_TRUE(waitUntil([&] { return task.blockedThreads() == 3; }));
  kpi::hostTaskAbortWaits(task.task());
  a.join();
  b.join();
  // Both abortable waits end with kPalErrInterrupted; the third thread is still counted as
  // blocked.
  EXPECT_EQ(byAttribute, kPalErrInterrupted);
  EXPECT_EQ(byFlag, kPalErrInterrupted);
  EXPECT_EQ(task.blockedThreads(), 1);
  plain->release(&st);  // the non-abortable waiter only ends when set
  c.join();
  // The non-abortable waiter finished on the release with status 0, not through its timeout.
  EXPECT_EQ(notAbortable, 0);
  syncClose(plain, nullptr);
  syncClose(abortable, nullptr);
}

TEST_F(KernelSync, MutexTakenBackWarnsItsNextHolderOnce) {
  int32_t st = 0;
  // Flags 0x9 open a tSyncMutexUserKernel (see the first test). The test thread takes it and still
  // holds it when syncBrokerReset runs.
  iSync *m = syncOpen(param(iSync::kSpeciesMutex, 0x9), &st);
  ASSERT_EQ(m->acquire(iSync::kTimeoutInfinite, &st), 1u);
  syncBrokerReset(m);
  std::thread([&] {
    int32_t s = 0;
    // Another thread's acquire succeeds but returns status 50551: the warning that the mutex was
    // taken back.
    EXPECT_EQ(m->acquire(iSync::kTimeoutInfinite, &s), 1u);
    EXPECT_EQ(s, 50551);
    m->release(&s);
    s = 0;
    // The next acquire, by the same thread after releasing, returns status 0: the warning is given
    // only once.
    EXPECT_EQ(m->acquire(0, &s), 1u);
    EXPECT_EQ(s, 0);
    m->release(&s);
  }).join();
  // Attributes other than 0 and 2 are refused; the broker's entry is not.
  EXPECT_EQ(m->acquire(iSync::tAcquireAttr(1), 0, &st), 0u);
  EXPECT_EQ(st, kPalErrNotSupported);
  st = 0;
  // syncBrokerOwnerMatches succeeds twice for the same owner, a recursive hold that needs both
  // releases below.
  EXPECT_EQ(syncBrokerOwnerMatches(m, 1, 0, &st), 1u);
  EXPECT_EQ(syncBrokerOwnerMatches(m, 1, 0, &st), 1u);  // recursion
  m->release(&st);
  m->release(&st);
  syncClose(m, nullptr);
}

TEST_F(KernelSync, FastMutexExcludesAndRecurses) {
  int32_t st = 0;
  // A fast mutex, flags 0.
  iSync *m = syncOpen(param(iSync::kSpeciesMutex, 0), &st);
  long counter = 0;
  std::vector<std::thread> threads;
  // Four threads each make 2000 nested acquire/acquire/release/release rounds around an unguarded
  // increment; the total of 4 × 2000 = 8000 holds only if the lock excludes other threads and the
  // nested acquire does not deadlock.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int32_t s = 0;
        m->acquire(iSync::kTimeoutInfinite, &s);
        m->acquire(iSync::kTimeoutInfinite, &s);
        ++counter;
        m->release(&s);
        m->release(&s);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  // Acquire attribute 1 is refused on this class too.
  EXPECT_EQ(m->acquire(iSync::tAcquireAttr(1), 0, &st), 0u);
  EXPECT_EQ(st, kPalErrNotSupported);
  syncClose(m, nullptr);
}

}  // namespace
