/*
 * Tests the host's kernel waits, locks, boot arguments, sysctl, clocks, tasks and threads. Waits
 * use the address of gEvent as their event. Tests start waiters on std threads and poll
 * hostWaitersOn with waitFor to learn that they are blocked, then wake or abort them and check
 * each thread's wait result.
 */
#include "qv/platform/kernel/kpi/kpi.h"
#include "qv/platform/kernel/kpi/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Waits until cond holds (no fixed sleeps in tests).
template <class F>
void waitFor(F cond) {
  while (!cond()) std::this_thread::yield();
}

// Only its address is used, as a wait event.
int gEvent;

TEST(KernelWaits, AbortEndsOnlyTheDyingTasksInterruptibleWaits) {
  task_t dying = kpi::hostTaskCreate(100);
  task_t other = kpi::hostTaskCreate(101);
  // Each result starts at -1, so a wait that never returned cannot look like a real result.
  std::atomic<int> interruptible{-1}, unint{-1}, otherTask{-1};
  auto waiter = [](task_t t, int mode, std::atomic<int> *out) {
    kpi::hostSetCurrentTask(t);
    assert_wait(&gEvent, mode);
    *out = thread_block(THREAD_CONTINUE_NULL);
  };
  std::thread a(waiter, dying, THREAD_ABORTSAFE, &interruptible);
  std::thread b(waiter, dying, THREAD_UNINT, &unint);
  std::thread c(waiter, other, THREAD_INTERRUPTIBLE, &otherTask);
  waitFor([] { return kpi::hostWaitersOn(&gEvent) == 3; });
  // Only the dying task's abort-safe wait ends; its uninterruptible wait and the other task's
  // interruptible one stay, leaving 2 waiters.
  kpi::hostTaskAbortWaits(dying);
  a.join();
  EXPECT_EQ(interruptible, THREAD_INTERRUPTED);
  EXPECT_EQ(kpi::hostWaitersOn(&gEvent), 2);
  // A dying task's next interruptible wait ends at once.
  kpi::hostSetCurrentTask(dying);
  // Once aborted, the task's interruptible wait fails at once and thread_block returns without
  // blocking.
  EXPECT_EQ(assert_wait(&gEvent, THREAD_INTERRUPTIBLE), THREAD_INTERRUPTED);
  EXPECT_EQ(thread_block(THREAD_CONTINUE_NULL), THREAD_INTERRUPTED);
  kpi::hostSetCurrentTask(nullptr);
  // One wakeup ends both remaining waiters, b and c.
  EXPECT_EQ(thread_wakeup(&gEvent), KERN_SUCCESS);
  b.join();
  c.join();
  EXPECT_EQ(unint, THREAD_AWAKENED);
  EXPECT_EQ(otherTask, THREAD_AWAKENED);
  kpi::hostTaskRelease(dying);
  kpi::hostTaskRelease(other);
}

TEST(KernelWaits, DeadlineAndWakeOne) {
  uint64_t deadline;
  // Nobody wakes the event, so the block ends by timeout, no earlier than the deadline.
  clock_interval_to_deadline(5, kMillisecondScale, &deadline);
  assert_wait_deadline(&gEvent, THREAD_UNINT, deadline);
  EXPECT_EQ(thread_block(THREAD_CONTINUE_NULL), THREAD_TIMED_OUT);
  EXPECT_GE(mach_absolute_time(), deadline);

  std::atomic<int> woken{0};
  auto waiter = [&] {
    assert_wait(&gEvent, THREAD_UNINT);
    thread_block(THREAD_CONTINUE_NULL);
    ++woken;
  };
  std::thread a(waiter), b(waiter);
  waitFor([] { return kpi::hostWaitersOn(&gEvent) == 2; });
  // Of two waiters exactly one is woken; the other stays until the second call.
  thread_wakeup_one(&gEvent);
  waitFor([&] { return woken == 1; });
  EXPECT_EQ(kpi::hostWaitersOn(&gEvent), 1);
  thread_wakeup_one(&gEvent);
  a.join();
  b.join();
  EXPECT_EQ(thread_wakeup(&gEvent), 24);  // nobody waits
}

TEST(KernelLocks, IOLockMayBeReleasedByAnotherThread) {
  IOLock *lock = IOLockAlloc();
  IOLockLock(lock);
  std::thread([&] {
    EXPECT_FALSE(IOLockTryLock(lock));
    IOLockUnlock(lock);  // clean-up on another thread gives it back
  }).join();
  EXPECT_TRUE(IOLockTryLock(lock));
  IOLockUnlock(lock);

  // IOLockSleep drops the lock while it waits.
  std::atomic<int> result{-1};
  std::thread sleeper([&] {
    IOLockLock(lock);
    // IOLockSleep drops the lock while waiting and retakes it before returning; the main thread
    // can take the lock only because of that.
    result = IOLockSleep(lock, &gEvent, THREAD_UNINT);
    IOLockUnlock(lock);
  });
  waitFor([] { return kpi::hostWaitersOn(&gEvent) == 1; });
  IOLockLock(lock);
  // The sleeper returns only after the main thread unlocks.
  IOLockWakeup(lock, &gEvent, true);
  IOLockUnlock(lock);
  sleeper.join();
  EXPECT_EQ(result, THREAD_AWAKENED);
  IOLockFree(lock);
}

TEST(KernelLocks, RecursiveAndSpinLocks) {
  IORecursiveLock *r = IORecursiveLockAlloc();
  IORecursiveLockLock(r);
  IORecursiveLockLock(r);
  EXPECT_TRUE(IORecursiveLockHaveLock(r));
  std::thread([&] { EXPECT_FALSE(IORecursiveLockTryLock(r)); }).join();
  // Taken twice, it needs two unlocks; after one, another thread still fails to take it.
  IORecursiveLockUnlock(r);
  std::thread([&] { EXPECT_FALSE(IORecursiveLockTryLock(r)); }).join();
  IORecursiveLockUnlock(r);
  std::thread([&] {
    EXPECT_TRUE(IORecursiveLockTryLock(r));
    IORecursiveLockUnlock(r);
  }).join();
  IORecursiveLockFree(r);

  IOSimpleLock *s = IOSimpleLockAlloc();
  IOInterruptState st = IOSimpleLockLockDisableInterrupt(s);
  EXPECT_FALSE(ml_get_interrupts_enabled());
  // A held spin lock fails a try even from its own holder.
  EXPECT_FALSE(IOSimpleLockTryLock(s));
  IOSimpleLockUnlockEnableInterrupt(s, st);
  EXPECT_TRUE(ml_get_interrupts_enabled());
  IOSimpleLockFree(s);
}

TEST(KernelHost, ClocksBootArgsSysctlAndTasks) {
  kpi::HostOptions o;
  o.bootArgs = "debug=0x4 quiet flag=300";
  o.memorySize = 1ull << 34;
  o.logPath = "";
  kpi::hostConfigure(o);
  uint8_t debug = 0;
  // The hexadecimal value is parsed into the one-byte buffer.
  EXPECT_EQ(PE_parse_boot_argn("debug", &debug, 1), 1);
  EXPECT_EQ(debug, 4);
  uint32_t v = 7;
  // A name with no value sets 1; a prefix such as fla matches nothing.
  EXPECT_EQ(PE_parse_boot_argn("quiet", &v, 4), 1);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(PE_parse_boot_argn("fla", &v, 4), 0);
  EXPECT_EQ(PE_parse_boot_argn("flag", &v, 4), 1);
  EXPECT_EQ(v, 300u);
  uint64_t mem = 0;
  size_t len = sizeof mem;
  EXPECT_EQ(sysctlbyname("hw.memsize", &mem, &len, nullptr, 0), 0);
  EXPECT_EQ(mem, 1ull << 34);
  // hw.ncpu fails here with this 8-byte buffer.
  EXPECT_EQ(sysctlbyname("hw.ncpu", &mem, &len, nullptr, 0), -1);

  kpi::hostSetCalendar(0, 500000000, true);
  uint64_t secs;
  uint32_t ns;
  clock_get_calendar_nanotime(&secs, &ns);
  EXPECT_EQ(secs, 0u);
  EXPECT_EQ(ns, 500000000u);
  kpi::hostResetCalendar();
  clock_get_calendar_nanotime(&secs, &ns);
  EXPECT_GT(secs, 1700000000u);

  kpi::hostSetTimebase(125, 3);
  mach_timebase_info tb;
  clock_timebase_info(&tb);
  EXPECT_EQ(tb.numer, 125u);
  EXPECT_EQ(tb.denom, 3u);
  // The timebase is set back to 1/1 so later tests see it unchanged.
  kpi::hostSetTimebase(1, 1);

  // Slots differ in their low 32 bits, and a freed slot comes back last.
  task_t a = kpi::hostTaskCreate(1), b = kpi::hostTaskCreate(2);
  EXPECT_NE(uint32_t(uintptr_t(a)), uint32_t(uintptr_t(b)));
  EXPECT_NE(a, kernel_task);
  kpi::hostTaskRelease(a);
  // A freed slot is not handed out again at once.
  task_t c = kpi::hostTaskCreate(3);
  EXPECT_NE(c, a);
  kpi::hostSetCurrentTask(c);
  EXPECT_EQ(current_task(), c);
  kpi::hostSetCurrentTask(nullptr);
  EXPECT_EQ(current_task(), kernel_task);
  kpi::hostTaskRelease(b);
  kpi::hostTaskRelease(c);
}

TEST(KernelThreads, StartRunsOnItsOwnThreadAsKernelTask) {
  struct Run {
    std::atomic<thread_t> self{nullptr};
    std::atomic<task_t> task{nullptr};
  } run;
  // The caller runs in a created task, yet the new kernel thread reports kernel_task.
  kpi::hostSetCurrentTask(kpi::hostTaskCreate(9));
  thread_t t = nullptr;
  ASSERT_EQ(kernel_thread_start(
                [](void *p, wait_result_t) {
                  auto *r = static_cast<Run *>(p);
                  r->task = current_task();
                  r->self = current_thread();
                },
                &run, &t),
            KERN_SUCCESS);
  waitFor([&] { return run.self.load() != nullptr; });
  EXPECT_EQ(run.self.load(), t);
  EXPECT_EQ(run.task.load(), kernel_task);
  EXPECT_NE(t, current_thread());
  // Drops the thread reference that kernel_thread_start returned.
  thread_deallocate(t);
  // Frees the task created for this test before the current task is cleared.
  kpi::hostTaskRelease(current_task());
  kpi::hostSetCurrentTask(nullptr);
}

}  // namespace
