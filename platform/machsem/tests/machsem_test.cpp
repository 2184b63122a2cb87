// Mach semaphore stand-in: counting, try-once, timed waits on the monotonic
// clock, wake-up from another thread, argument errors.
#include <qv/platform/machsem/qvmach_semaphore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Starting at 2, one wait and one try bring the count to 0, so the next try and the 50 ms wait
// both time out. The check accepts 45 ms as the least elapsed time.
TEST(MachSemaphore, CountsAndTimesOut) {
  semaphore_t s = nullptr;
  ASSERT_EQ(semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, 2), KERN_SUCCESS);
  EXPECT_EQ(semaphore_wait(s), KERN_SUCCESS);
  EXPECT_EQ(semaphore_timedwait(s, {0, 0}), KERN_SUCCESS);
  EXPECT_EQ(semaphore_timedwait(s, {0, 0}), KERN_OPERATION_TIMED_OUT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(semaphore_timedwait(s, {0, 50000000}), KERN_OPERATION_TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // Another thread's signal must wake the 30 s wait with KERN_SUCCESS.
  std::thread t([s] { semaphore_signal(s); });
  EXPECT_EQ(semaphore_timedwait(s, {30, 0}), KERN_SUCCESS);
  t.join();
  EXPECT_EQ(semaphore_destroy(mach_task_self(), s), KERN_SUCCESS);
}

TEST(MachSemaphore, RefusesBadArguments) {
  semaphore_t s = nullptr;
  // Task 0 is refused before any other argument is looked at.
  EXPECT_EQ(semaphore_create(0, &s, SYNC_POLICY_FIFO, 0), KERN_INVALID_TASK);
  // 7 is not SYNC_POLICY_FIFO; -1 is below the allowed range; a null output is refused as well.
  EXPECT_EQ(semaphore_create(mach_task_self(), &s, 7, 0), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, -1), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(semaphore_create(mach_task_self(), nullptr, SYNC_POLICY_FIFO, 0), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(semaphore_signal(nullptr), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(semaphore_timedwait(nullptr, {0, 0}), KERN_INVALID_ARGUMENT);
}
