/*
 * Tests the kernel-layer time sources and system information. It covers the calendar clock in
 * 1904-based seconds with a 2^-64 fraction, the reported processor, memory and OS values and their
 * failure when the host has no CPU entry, the precise and efficient timebases, the sleeping time
 * waster, and a timebase whose tick is under a nanosecond. The host clock, timebase and options
 * are set through kpi host calls before the code under test reads them. A last test runs the
 * shared timeout and timed notifier on these kernel pieces.
 */
#include <atomic>
#include <chrono>

#include "qv/pal/palInitCln.h"
#include "qv/pal/palNotifier.h"
#include "qv/pal/palSysInfo.h"
#include "qv/pal/palTimer.h"
#include "palRowsK.h"
#include "palkern_fixture.h"

// Declared here because the test calls it directly; it fills seconds and a binary fraction.
void sysInfoGetTimeMacOSX(uint64_t &seconds, uint64_t &fraction, int32_t *status);

namespace {

using KernelTime = PalKernel;

TEST_F(KernelTime, CalendarTimeCountsFrom1904InBinaryFractions) {
  kpi::hostSetCalendar(0, 500000000, true);  // 1970-01-01 00:00:00.5
  uint64_t secs = 0, frac = 0;
  int32_t st = 0;
  sysInfoGetTimeMacOSX(secs, frac, &st);
  // 2082844800 is the number of seconds from 1904-01-01 to 1970-01-01, so the Unix epoch maps to
  // it.
  EXPECT_EQ(secs, 2082844800u);
  // The fraction is nanoseconds × 18446744073, the count of 2^-64 units per nanosecond: 500000000
  // × 18446744073 = 9223372036500000000.
  EXPECT_EQ(frac, 9223372036500000000u);
  EXPECT_EQ(st, 0);
  tPALTime res = tPALSysInfo::getTimeResolution(&st);
  EXPECT_EQ(res.integerWord(), 0u);
  // Resolution is one nanosecond, expressed as 18446744073 units of 2^-64 seconds with no
  // whole-second part.
  EXPECT_EQ(res.fractionWord(), 18446744073u);
}

TEST_F(KernelTime, SystemValuesAndTheirFailures) {
  int32_t st = 0;
  EXPECT_EQ(tPALSysInfo::getActiveProcessors(&st), 2u);
  EXPECT_EQ(tPALSysInfo::getPhysicalMemorySize(&st), 8ull << 30);
  EXPECT_EQ(tPALSysInfo::getPlatformPointerSizeInBytes(&st), 8u);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sysInfoGetOS(), 7u);
  EXPECT_EQ(sysInfoGetOSMajor(), 20u);
  kpi::HostOptions none;
  none.cpuCount = 0;  // no "IODeviceTree:/cpus"
  none.logPath = "";
  // Reconfigures the host with no CPU entry; the processor count then fails with kPalErrOsCall and
  // returns 0.
  kpi::hostConfigure(none);
  EXPECT_EQ(tPALSysInfo::getActiveProcessors(&st), 0u);
  EXPECT_EQ(st, kPalErrOsCall);
}

TEST_F(KernelTime, TimebasesAndTheSleepingWaster) {
  int32_t st = 0;
  tTimerTimebasePrecise precise;
  tTimerTimebaseEfficient efficient;
  EXPECT_EQ(precise.getResolutionTimeUnit(&st), kTimerNanosecond);
  EXPECT_EQ(precise.getResolutionValue(&st), 1u);
  EXPECT_EQ(efficient.getResolutionValue(&st), 1u);
  uint64_t c0 = precise.getCounterValue(&st);
  IOSleep(2);
  // IOSleep(2) is 2 ms, so the counter advances by at least 2000000 nanoseconds.
  EXPECT_GE(precise.getCounterValue(&st) - c0, 2000000u);  // nanoseconds of uptime

  // 1500 us become one whole millisecond before the kernel sleeps.
  auto t0 = std::chrono::steady_clock::now();
  // 1500 us truncates to 1 ms, as convert below shows, so the sleep lasts at least 1 ms.
  tTimerTimeWasterSleep::sleep(1500, kTimerMicrosecond, &st);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));
  EXPECT_EQ(tTimerUtility::convert(1500, kTimerMicrosecond, kTimerMillisecond, &st), 1u);

  // With an error already in the status, each call returns its failure value (0xEFFFFFFF or 0)
  // without overwriting that status.
  int32_t bad = -50000;
  tTimerTimeWasterSleep waster;
  EXPECT_EQ(precise.getResolutionTimeUnit(&bad), 0xEFFFFFFFu);
  EXPECT_EQ(efficient.getResolutionValue(&bad), 0xEFFFFFFFu);
  EXPECT_EQ(precise.getCounterValue(&bad), 0u);
  EXPECT_EQ(waster.getResolutionTimeUnit(&bad), 0xEFFFFFFFu);
  EXPECT_EQ(waster.canSleepNow(&bad), 0u);
  EXPECT_EQ(bad, -50000);
}

TEST_F(KernelTime, ATimebaseFinerThanANanosecondCountsAsOne) {
  // One tick is 1/2 ns, finer than the nanosecond resolution word can show, so the fraction reads
  // 0.
  kpi::hostSetTimebase(1, 2);  // half a nanosecond per tick
  EXPECT_EQ(tPALSysInfo::getTimeResolution(nullptr).fractionWord(), 0u);
  // timerInitK reloads the timebase; the precise timebase then still reports a resolution of 1 and
  // its counter keeps rising.
  EXPECT_EQ(timerInitK(nullptr), 0);
  int32_t st = 0;
  tTimerTimebasePrecise tb;
  EXPECT_EQ(tb.getResolutionValue(&st), 1u);
  uint64_t c0 = tb.getCounterValue(&st);  // would divide by zero
  IOSleep(1);
  EXPECT_GT(tb.getCounterValue(&st), c0);
  // Restores one tick per nanosecond and reinitialises, so later tests see the normal timebase.
  kpi::hostSetTimebase(1, 1);
  timerInitK(nullptr);
}

}  // namespace

namespace {

// The shared timeouts and timed notifier over the kernel timebases, waster
// and threads.
TEST_F(KernelTime, SharedTimeoutsAndNotifiersRunOnTheKernelLayer) {
  int32_t st = 0;
  // The timeout starts when it is made: read the clock before that.
  auto t0 = std::chrono::steady_clock::now();
  // A 3 ms timeout made here; waitForTimeout returns 1 once it expires, at least 3 ms after t0.
  tTimerTimeoutHandle *t = tTimerTimeout_createTimeout(1, 0, 3, kTimerMillisecond, 1, &st);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tTimerTimeout_waitForTimeout(t, &st), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3));
  EXPECT_EQ(st, 0);
  tTimerTimeout_destroyTimeout(t);

  std::atomic<int> fired{0};
  // A timed notifier over 2 ms whose callback counts its calls in fired; the test waits for the
  // first call and then destroys it.
  tCTimedNotifierObserver *n = tTimedNotifier_createNotifier(
      [](void *, void *d) -> int {
        ++*static_cast<std::atomic<int> *>(d);
        return 0;
      },
      &fired, 0, 2, kTimerMillisecond, 1, &st);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(kernelhost::waitUntil([&] { return fired == 1; }));
  tTimedNotifier_destroyNotifier(n);
}

}  // namespace
