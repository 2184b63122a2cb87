/*
 * Tests a work loop carrying a plain and a filter interrupt event source. Interrupt actions must
 * run on the loop's own thread. The filter runs with interrupts disabled, and only interrupts it
 * claims reach the filter source's action. Adding the same source twice is refused. runAction runs
 * on the caller's thread. The actions are captureless lambdas, so they reach the shared counters
 * through a static pointer.
 */
#include "qv/platform/kernel/kpi/IOWorkLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Yields until cond holds; there is no timeout, so an action that never runs hangs the test.
template <class F>
void waitUntil(F cond) {
  while (!cond()) std::this_thread::yield();
}

struct Seen {
  // Atomic because the loop thread writes these while the test thread reads them.
  std::atomic<int> interrupts{0}, filtered{0}, actions{0};
  std::atomic<thread_t> actionThread{nullptr};
  bool claim = false;
};

TEST(WorkLoop, InterruptsRunTheirActionOnTheLoopThread) {
  Seen seen;
  auto *owner = new OSObject;  // stands for the driver
  IOWorkLoop *wl = IOWorkLoop::workLoop();
  ASSERT_NE(wl, nullptr);
  // The owner pointer is the driver; here the action finds the counters by a static.
  static Seen *sSeen;
  sSeen = &seen;
  IOInterruptEventSource *plain = IOInterruptEventSource::interruptEventSource(
      owner, [](OSObject *, IOInterruptEventSource *, int count) {
        sSeen->interrupts += count;
        sSeen->actionThread = current_thread();
      });
  IOFilterInterruptEventSource *filter = IOFilterInterruptEventSource::filterInterruptEventSource(
      owner, [](OSObject *, IOInterruptEventSource *, int count) { sSeen->actions += count; },
      [](OSObject *, IOFilterInterruptEventSource *) {
        ++sSeen->filtered;
        EXPECT_FALSE(ml_get_interrupts_enabled());
        return sSeen->claim;
      },
      nullptr);
  ASSERT_EQ(wl->addEventSource(plain), kIOReturnSuccess);
  ASSERT_EQ(wl->addEventSource(filter), kIOReturnSuccess);
  EXPECT_EQ(wl->addEventSource(plain), kIOReturnBadArgument);

  plain->interruptOccurred(nullptr, nullptr, 0);
  plain->interruptOccurred(nullptr, nullptr, 0);
  // Waiting on the summed count holds whether the two interrupts arrive in one call with count 2
  // or in two calls.
  waitUntil([&] { return seen.interrupts == 2; });
  EXPECT_NE(seen.actionThread.load(), current_thread());

  filter->interruptOccurred(nullptr, nullptr, 0);  // not claimed
  seen.claim = true;
  filter->interruptOccurred(nullptr, nullptr, 0);
  waitUntil([&] { return seen.actions == 1; });
  // The filter ran for both interrupts, but only the claimed one reached the action.
  EXPECT_EQ(seen.filtered, 2);

  // runAction runs under the gate on the caller's thread.
  thread_t ran = nullptr;
  EXPECT_EQ(wl->runAction(
                [](OSObject *, void *a, void *, void *, void *) {
                  *static_cast<thread_t *>(a) = current_thread();
                  return kIOReturnSuccess;
                },
                owner, &ran),
            kIOReturnSuccess);
  EXPECT_EQ(ran, current_thread());

  EXPECT_EQ(wl->removeEventSource(plain), kIOReturnSuccess);
  plain->release();
  filter->release();
  wl->release();
  owner->release();
}

}  // namespace
