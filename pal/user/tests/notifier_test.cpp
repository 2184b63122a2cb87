#include "qv/pal/palNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records each call's time (ns of the precise timebase) and can stall once.
struct Recorder {
  std::mutex m;
  std::vector<uint64_t> times;
  std::atomic<int> calls{0};
  int stallOnCall = -1;
  uint32_t stallMs = 0;
  std::atomic<bool> inside{false};

  static uint64_t now() {
    int32_t st = 0;
    tTimerTimebasePrecise tb;
    return tb.now(&st);
  }
  static int callback(void *, void *user) {
    Recorder *r = static_cast<Recorder *>(user);
    r->inside = true;
    {
      std::lock_guard<std::mutex> g(r->m);
      r->times.push_back(now());
    }
    int n = r->calls++;
    if (n == r->stallOnCall) tTimerTimeWasterSleep::sleep(r->stallMs, kTimerMillisecond, nullptr);
    r->inside = false;
    return 0;
  }
  void waitCalls(int n) {
    while (calls < n) std::this_thread::yield();
  }
};

}  // namespace

TEST(TimedNotifier, OneShotFiresOnceAfterTheDuration) {
  Recorder r;
  int32_t st = 0;
  uint64_t start = Recorder::now();
  tCTimedNotifierObserver *h = tTimedNotifier_createNotifier(Recorder::callback, &r, 0, 30, kTimerMillisecond, 1, &st);
  ASSERT_EQ(0, st);
  r.waitCalls(1);
  EXPECT_GE(r.times[0] - start, 29000000u);  // not before the (millisecond) deadline
  tTimerTimeWasterSleep::sleep(40, kTimerMillisecond, &st);
  EXPECT_EQ(1, r.calls.load());
  // The one-shot unschedules itself once the callback has returned.
  for (int i = 0; i < 5000 && h->getNotifier()->isScheduled(&st); ++i)
    tTimerTimeWasterSleep::sleep(1, kTimerMillisecond, &st);
  EXPECT_EQ(0u, h->getNotifier()->isScheduled(&st));
  EXPECT_EQ(1u, tTimedNotifier_getObserveCount(h));
  tTimedNotifier_destroyNotifier(h);
}

TEST(TimedNotifier, PeriodicCatchesUpAfterAnOverrun) {
  Recorder r;
  r.stallOnCall = 0;
  r.stallMs = 35;
  int32_t st = 0;
  uint64_t start = Recorder::now();
  tCTimedNotifierObserver *h = tTimedNotifier_createNotifier(Recorder::callback, &r, 1, 10, kTimerMillisecond, 1, &st);
  r.waitCalls(6);
  tTimedNotifier_cancel(h, &st);
  std::vector<uint64_t> t;
  {
    std::lock_guard<std::mutex> g(r.m);
    t = r.times;
  }
  // Deadlines follow each other (10, 20, 30 ms ... after the schedule), not
  // the callbacks' ends, so the k-th call never comes before k periods even
  // though the first one stalled for three and a half.
  ASSERT_GE(t.size(), 6u);
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_GE(t[i] - start, (i + 1) * 10000000u - 1000000u) << i;
    if (i) {
      EXPECT_GE(t[i], t[i - 1]);
    }
  }
  EXPECT_GE(t[1] - t[0], 35000000u);  // the stall delays the next call, it does not skip it
  int calls = r.calls;
  tTimerTimeWasterSleep::sleep(30, kTimerMillisecond, &st);
  EXPECT_EQ(calls, r.calls.load());  // cancelled: no more callbacks
  tTimedNotifier_destroyNotifier(h);
  EXPECT_EQ(0, st);
}

TEST(TimedNotifier, CancelAndReschedule) {
  Recorder r;
  int32_t st = 0;
  tCTimedNotifierObserver *h = tTimedNotifier_createNotifier(Recorder::callback, &r, 0, 40, kTimerMillisecond, 1, &st);
  tTimedNotifier_cancel(h, &st);  // during the wait: no callback, no count
  tTimerTimeWasterSleep::sleep(60, kTimerMillisecond, &st);
  EXPECT_EQ(0, r.calls.load());
  EXPECT_EQ(0u, tTimedNotifier_getObserveCount(h));
  EXPECT_EQ(0u, h->getNotifier()->isScheduled(&st));

  // Cancel while the callback runs returns after it has returned.
  r.stallOnCall = 0;
  r.stallMs = 40;
  tTimedNotifier_setDuration(h, 1, kTimerMillisecond, &st);
  tTimedNotifier_schedule(h, &st);
  while (!r.inside) std::this_thread::yield();
  tTimedNotifier_cancel(h, &st);
  EXPECT_FALSE(r.inside);
  EXPECT_EQ(1, r.calls.load());

  // A duration below a millisecond fires on the first pass.
  tTimedNotifier_setDuration(h, 200, kTimerMicrosecond, &st);
  tTimedNotifier_schedule(h, &st);
  r.waitCalls(2);
  tTimedNotifier_destroyNotifier(h);
  EXPECT_EQ(0, st);
}

TEST(TimedNotifier, RescheduleMovesTheDeadline) {
  Recorder r;
  int32_t st = 0;
  tCTimedNotifierObserver *h = tTimedNotifier_createNotifier(Recorder::callback, &r, 0, 50, kTimerMillisecond, 1, &st);
  tTimerTimeWasterSleep::sleep(30, kTimerMillisecond, &st);
  uint64_t again = Recorder::now();
  tTimedNotifier_schedule(h, &st);
  r.waitCalls(1);
  EXPECT_GE(r.times[0] - again, 49000000u);
  tTimedNotifier_destroyNotifier(h);
  tTimedNotifier_destroyNotifier(nullptr);
}
