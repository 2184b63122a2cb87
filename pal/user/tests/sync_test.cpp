/*
 * Tests the user-space synchronization layer. syncOpen picks a concrete class from the species and
 * the capability bits. Each test then drives the object through the iSync methods or the flat
 * iSync_* functions, checking return values and status codes. Objects are held in SyncPtr, so
 * syncClose runs when they leave scope. Threads share state only through captured atomics and the
 * objects under test, and timing checks rely on short sleeps that let other threads reach their
 * waits. The fork test checks that native semaphores made at the same moment in two processes
 * share no count.
 */
#include "qv/pal/palSync.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "palSyncNativeUser.h"

namespace {

// Deleter for SyncPtr; it passes a null status, so errors from closing are not reported.
struct Closer {
  void operator()(iSync *s) const { syncClose(s, nullptr); }
};
using SyncPtr = std::unique_ptr<iSync, Closer>;

// Fills an iSync::tParam from the arguments and wraps syncOpen's result; by default the initial
// value is 0 and the maximum count is 1.
SyncPtr open(iSync::tSpecies species, uint32_t caps, uint32_t initial = 0, uint32_t maximum = 1,
             int32_t *status = nullptr) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = caps;
  p.initialValue = initial;
  p.maximumCount = maximum;
  return SyncPtr(syncOpen(p, status));
}

// Spins until pred holds (threads reach their waits); bounded by the test timeout.
template <typename P>
void waitUntil(P pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace

// Table-driven check of the builder: the dynamic type of each opened object, compared via typeid,
// must match the case. For mutexes 0xC (0x4 | 0x8) gives the same class as 0x8 alone, and 0x10000
// does not change the default. For semaphores 0x44 still gives the native class.
TEST(SyncOpen, BuilderTablePicksTheClass) {
  struct Case {
    iSync::tSpecies species;
    uint32_t caps;
    const std::type_info *type;  // null: refused with -50256
  } cases[] = {
      {iSync::kSpeciesMutex, 0, &typeid(tSyncMutexFast)},
      {iSync::kSpeciesMutex, 0x10000, &typeid(tSyncMutexFast)},
      {iSync::kSpeciesMutex, 0x4, &typeid(tSyncMutexMacOSX)},
      {iSync::kSpeciesMutex, 0x8, &typeid(tSyncMutexSemaCond)},
      {iSync::kSpeciesMutex, 0xC, &typeid(tSyncMutexSemaCond)},
      {iSync::kSpeciesMutex, 0x10, nullptr},  // a bit in no mask
      {iSync::kSpeciesSemaphore, 0, &typeid(tSyncSemaphoreNative)},
      {iSync::kSpeciesSemaphore, 0x4, &typeid(tSyncSemaphoreNative)},
      {iSync::kSpeciesSemaphore, 0x44, &typeid(tSyncSemaphoreNative)},
      {iSync::kSpeciesSemaphore, 0x8, &typeid(tSyncSemaphoreCond)},
      {iSync::kSpeciesSemaphore, 0x10000, nullptr},
      {iSync::kSpeciesEventAuto, 0, &typeid(tSyncEventAutoNative)},
      {iSync::kSpeciesEventAuto, 0xC, &typeid(tSyncEventAutoNative)},
      {iSync::kSpeciesEventAuto, 0x20, nullptr},  // 0x20 without 0x2
      {iSync::kSpeciesEventGate, 0, &typeid(tSyncEventGateNative)},
      {iSync::kSpeciesEventGate, 0x4C, &typeid(tSyncEventGateNative)},
      {iSync::kSpeciesRWLock, 0x20004, &typeid(tSyncRWLockReaderPreferred)},
      {iSync::kSpeciesRWLock, 0, &typeid(tSyncRWLockReaderPreferred)},
      {iSync::kSpeciesRWLock, 0x2, nullptr},
      {iSync::kSpeciesIsrLock, 0, nullptr},
      {iSync::tSpecies(9), 0, nullptr},
      // Kernel objects (0x1, 0x2) go over the call gate: the gate's tests.
  };
  // Each case starts from status 0, so a refusal's -50256 is not hidden by a value left from an
  // earlier case.
  for (const Case &c : cases) {
    int32_t st = 0;
    SyncPtr s = open(c.species, c.caps, 0, 1, &st);
    if (c.type) {
      // ASSERT ends the test here, before typeid(*s) on the next line could dereference a null
      // object.
      ASSERT_NE(nullptr, s) << c.species << "/" << std::hex << c.caps;
      EXPECT_EQ(*c.type, typeid(*s)) << c.species << "/" << std::hex << c.caps;
      EXPECT_EQ(0, st);
    } else {
      EXPECT_EQ(nullptr, s) << c.species << "/" << std::hex << c.caps;
      EXPECT_EQ(-50256, st) << c.species << "/" << std::hex << c.caps;
    }
  }
}

// Status rules: a negative status on entry makes open do nothing and keep that value; an initial
// value above the maximum gives -50000; a null existing object gives -50004; the ISR lock is
// refused.
TEST(SyncOpen, StatusRulesAndReferences) {
  int32_t st = -7;
  EXPECT_EQ(nullptr, open(iSync::kSpeciesMutex, 0, 0, 1, &st));
  EXPECT_EQ(-7, st);
  st = 0;
  EXPECT_EQ(nullptr, open(iSync::kSpeciesSemaphore, 0x8, 2, 1, &st));  // initial above maximum
  EXPECT_EQ(-50000, st);
  st = 0;
  EXPECT_EQ(nullptr, syncOpen(static_cast<iSync *>(nullptr), &st));
  EXPECT_EQ(-50004, st);
  st = 0;
  EXPECT_EQ(nullptr, iSync_openIsrLock(0, nullptr, nullptr, &st));
  EXPECT_EQ(-50256, st);

  // Opened twice, closed once: still usable; the second close destroys it.
  st = 0;
  // Reference counting: openExisting hands back the same pointer with one more reference, so after
  // the first close the event still answers acquire. The second close removes the last reference.
  iSync *e = iSync_openEventAuto(0, 1, nullptr, nullptr, &st);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(e, iSync_openExisting(e, &st));
  iSync_close(e, &st);
  EXPECT_EQ(1u, iSync_acquire(e, 0, &st));
  iSync_close(e, &st);
  EXPECT_EQ(0, st);

  // st is 0 here from the check above, so the -50256 seen below comes from getKernelToken alone.
  iSync *m = iSync_openMutex(0, nullptr, nullptr, &st);
  uint32_t token[2] = {7, 7};
  // Asking a user-space mutex for its kernel token returns the caller's buffer with both words
  // cleared (7, 7 becomes 0, 0) and reports -50256.
  EXPECT_EQ(token, iSync_getKernelToken(m, token, &st));
  EXPECT_EQ(-50256, st);
  EXPECT_EQ(0u, token[0]);
  EXPECT_EQ(0u, token[1]);
  iSync_close(m, nullptr);
}

// Every mutex class is recursive. The owner takes it three times, and another thread blocked on it
// gets in only after the third release.
TEST(SyncMutex, RecursionAndContentionForEveryMutex) {
  for (uint32_t caps : {0u, 0x4u, 0xCu}) {
    SyncPtr m = open(iSync::kSpeciesMutex, caps);
    int32_t st = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1u, m->acquire(iSync::kTimeoutInfinite, &st));
    std::atomic<bool> got{false};
    std::thread t([&] {
      int32_t s = 0;
      EXPECT_EQ(1u, m->acquire(iSync::kTimeoutInfinite, &s));
      got = true;
      m->release(&s);
    });
    m->release(&st);
    m->release(&st);
    // After two of three releases the mutex is still held; the pause gives a wrongly freed mutex
    // time to be taken by the other thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give the other thread a chance to cheat
    EXPECT_FALSE(got) << caps;
    m->release(&st);  // the third release frees it
    t.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(0, st);
  }
}

// Each mutex class treats timeouts differently. The 0x4 class lets its owner re-enter with any
// timeout, refuses other finite non-zero timeouts with -50256, and fails a zero-timeout try with
// -50550. The 0xC class honours a 30 ms wait, and the fast class ignores the timeout.
TEST(SyncMutex, TimeoutsEachClassHonours) {
  SyncPtr fast = open(iSync::kSpeciesMutex, 0), mac = open(iSync::kSpeciesMutex, 0x4),
          sema = open(iSync::kSpeciesMutex, 0xC);
  int32_t st = 0;
  // Two acquisitions and one release leave mac still owned by this thread, so the other thread's
  // attempts must fail; it is released for good further down.
  ASSERT_EQ(1u, mac->acquire(0, &st));
  EXPECT_EQ(1u, mac->acquire(500, &st));  // the owner re-enters whatever the timeout
  mac->release(&st);
  ASSERT_EQ(1u, sema->acquire(0, &st));
  ASSERT_EQ(1u, fast->acquire(0, &st));
  // The attempts run on another thread because the owner itself would simply re-enter.
  std::thread([&] {
    int32_t s = 0;
    EXPECT_EQ(0u, mac->acquire(500, &s));
    EXPECT_EQ(-50256, s);
    s = 0;
    EXPECT_EQ(0u, mac->acquire(0, &s));
    EXPECT_EQ(-50550, s);
    s = 0;
    EXPECT_EQ(0u, sema->acquire(30, &s));
    EXPECT_EQ(-50550, s);
  }).join();
  // The fast mutex does not read the timeout: a try waits until the release.
  std::atomic<bool> got{false};
  std::thread t([&] {
    int32_t s = 0;
    EXPECT_EQ(1u, fast->acquire(0, &s));
    got = true;
    fast->release(&s);
  });
  // got still false after 20 ms shows that acquire(0) on the fast mutex blocked instead of
  // failing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  fast->release(&st);
  t.join();
  mac->release(&st);
  sema->release(&st);
  EXPECT_EQ(0, st);
  // Attributes: the fast mutex takes 0 and 1, the semaphore mutex 0 and 2.
  EXPECT_EQ(0u, fast->acquire(iSync::tAcquireAttr(2), 0, &st));
  EXPECT_EQ(-50256, st);
  st = 0;
  EXPECT_EQ(1u, sema->acquire(iSync::tAcquireAttr(2), 0, &st));
  sema->release(&st);
  EXPECT_EQ(0, st);
}

// Four threads each do 20000 increments split into a separate read and write. Any overlap inside
// the lock would lose an update and leave the counter below 4 × 20000 = 80000.
TEST(SyncMutex, ExclusionUnderContention) {
  for (uint32_t caps : {0u, 0x4u, 0xCu}) {
    SyncPtr m = open(iSync::kSpeciesMutex, caps);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        int32_t s = 0;
        for (int k = 0; k < 20000; ++k) {
          m->acquire(iSync::kTimeoutInfinite, &s);
          long v = counter;
          counter = v + 1;
          m->release(&s);
        }
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(80000, counter) << caps;
  }
}

// For both semaphore classes the count goes above the maximum: two releases with maximum 1 allow
// two zero-timeout takes, and the third fails with -50550. An infinite wait returns whether the
// other thread's release comes before or after it.
TEST(SyncSemaphore, CountsForBothClasses) {
  for (uint32_t caps : {0u, 0x8u}) {
    SyncPtr s = open(iSync::kSpeciesSemaphore, caps, 0, 1);
    int32_t st = 0;
    s->release(&st);
    s->release(&st);  // the maximum is stored, not enforced
    EXPECT_EQ(1u, s->acquire(0, &st));
    EXPECT_EQ(1u, s->acquire(0, &st));
    EXPECT_EQ(0u, s->acquire(0, &st));
    EXPECT_EQ(-50550, st);
    st = 0;
    std::thread t([&] {
      int32_t x = 0;
      s->release(&x);
    });
    EXPECT_EQ(1u, s->acquire(iSync::kTimeoutInfinite, &st));
    t.join();
  }
  // The native class refuses a finite non-zero timeout with -50256, while the 0x8 class waits the
  // 20 ms and times out with -50550.
  SyncPtr native = open(iSync::kSpeciesSemaphore, 0);
  int32_t st = 0;
  EXPECT_EQ(0u, native->acquire(100, &st));
  EXPECT_EQ(-50256, st);
  SyncPtr cond = open(iSync::kSpeciesSemaphore, 0x8);
  st = 0;
  EXPECT_EQ(0u, cond->acquire(20, &st));
  EXPECT_EQ(-50550, st);
}

// Unnamed semaphores: two objects never share a count, whoever creates them.
TEST(SyncSemaphore, NativeSemaphoresArePrivateToTheirObject) {
  // a and b are separate objects, so a release on a leaves b empty.
  SyncPtr a = open(iSync::kSpeciesSemaphore, 0, 0, 5), b = open(iSync::kSpeciesSemaphore, 0, 0, 5);
  int32_t st = 0;
  a->release(&st);
  EXPECT_EQ(0u, b->acquire(0, &st));
  EXPECT_EQ(-50550, st);
  st = 0;
  EXPECT_EQ(1u, a->acquire(0, &st));
  // Another process creating its semaphores at the same moment shares nothing.
  pid_t pid = fork();
  if (pid == 0) {
    int32_t s = 0;
    SyncPtr c = open(iSync::kSpeciesSemaphore, 0, 0, 5);
    for (int i = 0; i < 100; ++i) c->release(&s);
    _exit(0);
  }
  for (int i = 0; i < 100; ++i) {
    SyncPtr d = open(iSync::kSpeciesSemaphore, 0, 0, 5);
    EXPECT_EQ(0u, d->acquire(0, &st));
    // Each empty try leaves -50550; resetting it means the next try does not start with an error
    // already in the status.
    st = 0;
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A status of 0 from waitpid means the child exited normally with code 0.
  EXPECT_EQ(0, ws);
}

// An auto event's release with no waiter is kept for exactly one acquire. With three waiters
// blocked (the 50 ms pause lets them reach the wait), one release wakes exactly one, and the
// others give up after 2000 ms.
TEST(SyncEvent, AutoEventSignalsOneWaiter) {
  SyncPtr e = open(iSync::kSpeciesEventAuto, 0xC);
  int32_t st = 0;
  e->release(&st);  // nobody waits: kept for one acquire
  EXPECT_EQ(1u, e->acquire(0, &st));
  EXPECT_EQ(0u, e->acquire(0, &st));
  EXPECT_EQ(-50550, st);

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      int32_t s = 0;
      if (e->acquire(2000, &s) == 1) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  st = 0;
  e->release(&st);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(1, woken);  // the other two timed out

  // Setting the state to 0 right after 1 drops the pending signal, so the zero-timeout acquire
  // fails.
  e->set(iSync::kAttributeEventState, 1, &st);
  e->set(iSync::kAttributeEventState, 0, &st);  // reset before anyone took it
  EXPECT_EQ(0u, e->acquire(0, &st));
  st = 0;
  e->set(iSync::tAttribute(3), 1, &st);
  EXPECT_EQ(-50256, st);
}

// A gate opened and closed at once must still let through all four waiters: odd i wait forever,
// even i wait 5000 ms. waitUntil plus the 30 ms pause lets every thread reach its acquire before
// the gate opens.
TEST(SyncEvent, GateReleasesEveryWaiterEvenWhenClosedAtOnce) {
  SyncPtr g = open(iSync::kSpeciesEventGate, 0xC);
  std::atomic<int> waiting{0}, passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      int32_t s = 0;
      ++waiting;
      if (g->acquire(i % 2 ? uint32_t(iSync::kTimeoutInfinite) : 5000u, &s) == 1) ++passed;
    });
  waitUntil([&] { return waiting == 4; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int32_t st = 0;
  g->set(iSync::kAttributeEventState, 1, &st);
  g->set(iSync::kAttributeEventState, 0, &st);
  for (auto &t : threads) t.join();
  EXPECT_EQ(4, passed);
  // A thread arriving after the close waits.
  EXPECT_EQ(0u, g->acquire(20, &st));
  EXPECT_EQ(-50550, st);
  st = 0;
  // release opens the gate, and successful acquires leave it open.
  g->release(&st);
  EXPECT_EQ(1u, g->acquire(0, &st));
  EXPECT_EQ(1u, g->acquire(0, &st));  // an open gate stays open
}

// Reader-preferred lock (0x2000C) with shared acquisition through attribute 0x10. While a writer
// waits behind two readers, a third reader with timeout 0 still gets in. This thread then releases
// all three shared holds.
TEST(SyncRWLock, ReadersPreferredOverAWaitingWriter) {
  SyncPtr rw = open(iSync::kSpeciesRWLock, 0x2000C);
  const auto shared = iSync::tAcquireAttr(0x10);
  int32_t st = 0;
  ASSERT_EQ(1u, rw->acquire(shared, iSync::kTimeoutInfinite, &st));
  std::atomic<int> readers{1};
  std::thread second([&] {
    int32_t s = 0;
    EXPECT_EQ(1u, rw->acquire(shared, iSync::kTimeoutInfinite, &s));
    ++readers;
  });
  second.join();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    int32_t s = 0;
    EXPECT_EQ(1u, rw->acquire(iSync::kTimeoutInfinite, &s));
    writerIn = true;
    EXPECT_EQ(0, readers.load());
    rw->release(&s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread third([&] {  // enters at once although the writer waits
    int32_t s = 0;
    EXPECT_EQ(1u, rw->acquire(shared, 0, &s));
    ++readers;
  });
  third.join();
  EXPECT_EQ(3, readers.load());
  EXPECT_FALSE(writerIn);
  for (int i = 0; i < 3; ++i) {
    // readers drops before each release, so the writer, entering after the last one, must see 0.
    --readers;
    rw->release(&st);
  }
  writer.join();
  EXPECT_TRUE(writerIn);
  // Attribute 1 is refused with -50256.
  EXPECT_EQ(0u, rw->acquire(iSync::tAcquireAttr(1), 0, &st));
  EXPECT_EQ(-50256, st);
}

// A writer that timed out must not leave the lock stuck: after the owner's release, both an
// exclusive try and a shared try succeed at once.
TEST(SyncRWLock, TimedOutWriterLeavesTheLockWorking) {
  SyncPtr rw = open(iSync::kSpeciesRWLock, 0x2000C);
  int32_t st = 0;
  ASSERT_EQ(1u, rw->acquire(iSync::kTimeoutInfinite, &st));
  std::thread([&] {
    int32_t s = 0;
    EXPECT_EQ(0u, rw->acquire(20, &s));
    EXPECT_EQ(-50550, s);
  }).join();
  rw->release(&st);
  EXPECT_EQ(1u, rw->acquire(0, &st));  // consumes the stale signal without waiting
  rw->release(&st);
  EXPECT_EQ(1u, rw->acquire(iSync::tAcquireAttr(0x10), 0, &st));
  rw->release(&st);
  EXPECT_EQ(0, st);
}

// Postfix operators return the old value. 0xFFFFFFFF + 1 wraps to 0, and the signed counter goes
// -1, 0, -2. Four threads each adding 10000 to u, which is 0 after the wrap, must reach exactly
// 40000.
TEST(SyncAtomic, IncrementsAndDecrements) {
  volatile tSyncAtomicU32 u(1);
  tSyncAtomicU32 before = u--;
  EXPECT_EQ(1u, uint32_t(before));
  EXPECT_EQ(0u, uint32_t(u));
  u = 0xFFFFFFFFu;
  ++u;
  EXPECT_EQ(0u, uint32_t(u));
  volatile tSyncAtomicI32 i(-1);
  EXPECT_EQ(-1, int32_t(i++));
  EXPECT_EQ(0, int32_t(i));
  --i;
  --i;
  EXPECT_EQ(-2, int32_t(i));
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&] {
      for (int n = 0; n < 10000; ++n) ++u;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(40000u, uint32_t(u));
}
