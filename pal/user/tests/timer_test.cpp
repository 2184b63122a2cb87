/*
 * Tests the timer module: unit conversion through a factor table, the plain timer's start, stop
 * and accumulate rules, and timeouts built from a timebase and a waiting strategy. The flat
 * tTimer_* and tTimerTimeout_* handles take numeric kinds, and unknown kinds do nothing and set no
 * error.
 */
#include "qv/pal/palTimer.h"

#include <gtest/gtest.h>

TEST(TimerUnits, ConversionTable) {
  struct Case {
    uint64_t value;
    tTimerTimeUnit from, to;
    uint64_t result;
  } cases[] = {
      {1500, kTimerMillisecond, kTimerSecond, 1},
      {1, kTimerHour, kTimerPicosecond, 3600000000000000ull},
      {3, kTimerHour, kTimerMinute, 180},
      {7, kTimerSecond, kTimerSecond, 7},
      {1, kTimerPicosecond, kTimerNanosecond, 0},
      {1, kTimerMinute, kTimerMillisecond, 60000},
      {0xFFFFFFFFFFFFFFFFull, kTimerSecond, kTimerMillisecond, 0xFFFFFFFFFFFFFC18ull},  // modulo 2^64
  };
  // Conversion truncates (1500 ms is 1 s) and wraps modulo 2^64: (2^64 - 1) × 1000 is 2^64 - 1000,
  // which is 0xFFFFFFFFFFFFFC18.
  for (const Case &c : cases) {
    int32_t st = 0;
    EXPECT_EQ(c.result, tTimerConvert(c.value, c.from, c.to, &st)) << c.value << " " << c.from << "->" << c.to;
    EXPECT_EQ(0, st);
  }
  // The table holds one factor per pair of units, the same in both directions, as [0][1] equals
  // [1][0].
  EXPECT_EQ(1000u, tTimerUtility::conversionTable[0][1]);
  EXPECT_EQ(1000u, tTimerUtility::conversionTable[1][0]);
  EXPECT_EQ(3600000000000000ull, tTimerUtility::conversionTable[0][6]);
  // With an error already in the status, equal units still pass the value through, while different
  // units return 0.
  int32_t st = -1;
  EXPECT_EQ(5u, tTimerConvert(5, kTimerSecond, kTimerSecond, &st));  // equal units even with an error
  EXPECT_EQ(0u, tTimerConvert(5, kTimerMillisecond, kTimerSecond, &st));
  st = 0;
  // Unit 9 is outside the table and is refused with -50256.
  EXPECT_EQ(0u, tTimerConvert(5, 9, kTimerSecond, &st));
  EXPECT_EQ(-50256, st);
}

TEST(TimerUnits, ResolutionIsOneNanosecond) {
  int32_t st = 0;
  // Kind 1 gives a 1 ns resolution, and two successive counter reads never go backwards.
  tTimerHandle *t = tTimer_createTimer(1, 0, &st);
  EXPECT_EQ(kTimerNanosecond, tTimer_getResolutionTimeUnit(t, &st));
  EXPECT_EQ(1u, tTimer_getResolutionValue(t, &st));
  uint64_t a = tTimer_getCounterValue(t, &st), b = tTimer_getCounterValue(t, &st);
  EXPECT_LE(a, b);
  EXPECT_GT(tTimer_getSystemClock(t, kTimerMillisecond, &st), 0u);
  tTimer_destroyTimer(t);
  EXPECT_EQ(0, st);
}

// start on a running timer sets -50006 even over the positive 50202 and keeps the first stamp.
// Stop adds the run to the elapsed total, a second stop changes nothing, and reset clears it.
TEST(Timer, StartStopAccumulates) {
  int32_t st = 0;
  tTimer<tTimerTimebaseEfficient> t;
  t.start(&st);
  t.start(&st);  // second start: -50006, the stamp stays
  EXPECT_EQ(-50006, st);
  st = 50202;
  t.start(&st);  // replaces even a warning
  EXPECT_EQ(-50006, st);
  st = 0;
  tTimerTimeWasterSleep::sleep(5, kTimerMillisecond, &st);
  t.stop(&st);
  uint64_t first = t.elapsed(kTimerNanosecond, &st);
  EXPECT_GE(first, 5000000u);
  t.stop(&st);  // stopping a stopped timer
  EXPECT_EQ(-50006, st);
  st = 0;
  EXPECT_EQ(first, t.elapsed(kTimerNanosecond, &st));
  t.start(&st);
  tTimerTimeWasterSleep::sleep(5, kTimerMillisecond, &st);
  t.stop(&st);
  EXPECT_GE(t.elapsed(kTimerNanosecond, &st), first + 5000000u);
  t.reset();
  EXPECT_EQ(0u, t.elapsed(kTimerNanosecond, &st));
  EXPECT_EQ(0, st);
}

TEST(TimerTimeout, LengthRules) {
  int32_t st = 0;
  tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebasePrecise> ms(10, kTimerMillisecond, 0, &st);
  // Length is in ticks of 1 ns, rounded up, plus one: 10 ms is 10000000 + 1. 1500 ps is 1.5 ticks,
  // which rounds up to 2, plus 1 gives 3.
  EXPECT_EQ(10000001u, ms.length);
  tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebasePrecise> ps(1500, kTimerPicosecond, 0, &st);
  EXPECT_EQ(3u, ps.length);  // finer than a tick and a whole number of ticks: one more
  EXPECT_EQ(1u, ms.armed);
  ms.timer.start(&st);
  // Changing the length while the timer runs is refused with -50006, and the old length stays.
  ms.setTimeout(20, kTimerMillisecond, &st);  // running: refused
  EXPECT_EQ(-50006, st);
  EXPECT_EQ(10000001u, ms.length);
}

TEST(TimerTimeout, WaitsSleepingOrSpinning) {
  for (uint32_t waster : {0u, 1u}) {
    int32_t st = 0;
    // Last argument 1 starts the timeout at once, so the wait succeeds for both wasters 0 and 1.
    // It returns 1 only after at least 15 ms, and the remaining time is then 0.
    tTimerTimeoutHandle *h = tTimerTimeout_createTimeout(0, waster, 15, kTimerMillisecond, 1, &st);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0u, tTimerTimeout_isTimeout(h, &st));
    EXPECT_GT(tTimerTimeout_getRemainingTime(h, kTimerMillisecond, &st), 0u);
    EXPECT_EQ(1u, tTimerTimeout_waitForTimeout(h, &st));
    EXPECT_GE(tTimerTimeout_getElapsedTime(h, kTimerMillisecond, &st), 15u);
    EXPECT_EQ(1u, tTimerTimeout_isTimeout(h, &st));
    EXPECT_EQ(0u, tTimerTimeout_getRemainingTime(h, kTimerMillisecond, &st));
    EXPECT_EQ(0, st);
    tTimerTimeout_destroyTimeout(h);
  }
  int32_t st = 0;
  // Created with last argument 0, the timeout is not running, so the wait returns 0 with -50104.
  tTimerTimeoutHandle *idle = tTimerTimeout_createTimeout(1, 0, 10, kTimerMillisecond, 0, &st);
  EXPECT_EQ(0u, tTimerTimeout_waitForTimeout(idle, &st));
  EXPECT_EQ(-50104, st);
  st = 0;
  tTimerTimeout_start(idle, &st);
  EXPECT_EQ(1u, tTimerTimeout_isRunning(idle));
  tTimerTimeout_stop(idle, &st);
  tTimerTimeout_reset(idle);
  EXPECT_EQ(0u, tTimerTimeout_isRunning(idle));
  EXPECT_EQ(0u, tTimerTimeout_getElapsedTime(idle, kTimerNanosecond, &st));
  tTimerTimeout_destroyTimeout(idle);
  EXPECT_EQ(0, st);
}

TEST(TimerTimeout, HandlesOfUnknownKindsDoNothing) {
  int32_t st = 0;
  // Waster 1 reports a sleep resolution of 1 ps and can always sleep.
  tTimerTimeoutHandle *spin = tTimerTimeout_createTimeout(0, 1, 1, kTimerSecond, 0, &st);
  EXPECT_EQ(kTimerNanosecond, tTimerTimeout_getResolutionTimeUnit(spin, &st));
  EXPECT_EQ(kTimerPicosecond, tTimerTimeout_getSleepResolutionTimeUnit(spin, &st));
  EXPECT_EQ(1u, tTimerTimeout_getSleepResolutionValue(spin, &st));
  EXPECT_EQ(1u, tTimerTimeout_canSleepNow(spin, &st));
  tTimerTimeout_destroyTimeout(spin);

  // Timer kind 2 and timeout kind 3 are unknown. Their queries return 0xEFFFFFFF or 0, start and
  // wait do nothing, and st stays 0.
  tTimerHandle *t = tTimer_createTimer(2, 1, &st);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(0xEFFFFFFFu, tTimer_getResolutionTimeUnit(t, &st));
  EXPECT_EQ(0u, tTimer_isRunning(t));
  tTimer_start(t, &st);
  tTimer_destroyTimer(t);
  tTimerTimeoutHandle *to = tTimerTimeout_createTimeout(3, 0, 1, kTimerSecond, 1, &st);
  EXPECT_EQ(0u, tTimerTimeout_waitForTimeout(to, &st));
  EXPECT_EQ(0xEFFFFFFFu, tTimerTimeout_getSleepResolutionTimeUnit(to, &st));
  tTimerTimeout_destroyTimeout(to);
  EXPECT_EQ(0, st);

  // With -1 on entry, a default timebase returns 0xEFFFFFFF and counter 0, and the sleep waster
  // answers 0.
  st = -1;
  tTimerTimebaseEfficient tb;
  EXPECT_EQ(0xEFFFFFFFu, tb.getResolutionTimeUnit(&st));
  EXPECT_EQ(0u, tb.getCounterValue(&st));
  tTimerTimeWasterSleep sleep;
  EXPECT_EQ(0u, sleep.canSleepNow(&st));
}
