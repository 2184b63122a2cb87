// Time units and their conversions, the two timebases over the machine's tick
// counter, time wasters (sleep, spin), the stopwatch tTimer and the timeout
// tTimerTimeout, plus the flat interface over small handles.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

// Units are numbered from finest (0, picoseconds) to coarsest (6, hours); computeLength relies on
// this order, since a smaller number means a finer unit.
typedef uint32_t tTimerTimeUnit;
enum : uint32_t {
  kTimerPicosecond = 0,
  kTimerNanosecond = 1,
  kTimerMicrosecond = 2,
  kTimerMillisecond = 3,
  kTimerSecond = 4,
  kTimerMinute = 5,
  kTimerHour = 6,
  kTimerUnitCount = 7,
  kTimerInvalidUnit = 0xEFFFFFFF,  // answered when the status holds an error
};

class QV_EXPORT tTimerUtility {
 public:
  // [from][to]: how many of the finer unit make one of the coarser.
  static uint64_t conversionTable[kTimerUnitCount][kTimerUnitCount];
  static void init();
  // Unchanged for equal units (even with an error); 0 when the status holds an
  // error; towards a coarser unit divides (dropping the rest), towards a finer
  // one multiplies modulo 2^64.
  static uint64_t convert(uint64_t value, tTimerTimeUnit from, tTimerTimeUnit to, int32_t *status);
};

class QV_EXPORT tTimerResolutions {
 public:
  static tTimerTimeUnit resolutionUnit[2];  // [0] efficient, [1] precise
  static uint64_t resolutionValue[2];
  static void init();
};

// Timebases: the counter is the machine's absolute tick counter; "now" is
// counter x resolution value, in the resolution unit.
class QV_EXPORT tTimerTimebaseEfficient {
 public:
  uint64_t getCounterValue(int32_t *status) const;
  tTimerTimeUnit getResolutionTimeUnit(int32_t *status) const;
  uint64_t getResolutionValue(int32_t *status) const;
  // Each tick is worth the resolution value in the resolution unit: a counter of 1000 with a
  // resolution value of 40 in nanoseconds gives 40000 ns. Both reads write the same status, and
  // the product wraps modulo 2^64.
  uint64_t now(int32_t *status) const { return getCounterValue(status) * getResolutionValue(status); }
};
class QV_EXPORT tTimerTimebasePrecise {
 public:
  uint64_t getCounterValue(int32_t *status) const;
  tTimerTimeUnit getResolutionTimeUnit(int32_t *status) const;
  uint64_t getResolutionValue(int32_t *status) const;
  uint64_t now(int32_t *status) const { return getCounterValue(status) * getResolutionValue(status); }
};

class QV_EXPORT tTimerTimeWasterSleep {
 public:
  tTimerTimeUnit getResolutionTimeUnit(int32_t *status) const;
  uint64_t getResolutionTimeValue(int32_t *status) const;
  // waitForTimeout treats 0 here as a refusal to wait and sets -50006.
  uint32_t canSleepNow(int32_t *status) const;
  // -50700 when the OS sleep is interrupted (the rest is not slept).
  static void sleep(uint64_t duration, tTimerTimeUnit unit, int32_t *status);
};
class QV_EXPORT tTimerTimeWasterSpin {
 public:
  tTimerTimeUnit getResolutionTimeUnit(int32_t *status) const;
  uint64_t getResolutionTimeValue(int32_t *status) const;
  uint32_t canSleepNow(int32_t *status) const;
  // Returns at once, so a timeout that uses this waster keeps re-reading the elapsed time in a
  // busy loop until the deadline passes.
  static void sleep(uint64_t, tTimerTimeUnit, int32_t *) {}
};

// Stopwatch over a timebase: accumulates start/stop intervals.
template <typename TB>
class tTimer {
 public:
  TB timebase;
  // Holds a now() value, which is in the timebase's resolution unit, taken at the last start; it
  // is 0 while stopped.
  uint64_t startStamp = 0;
  // The sum of finished intervals, in the timebase's resolution unit; reset() is the only thing
  // that clears it.
  uint64_t accumulated = 0;
  uint32_t running = 0;

  void start(int32_t *status) {
    if (*status < 0) return;
    if (running) {
      *status = kPalErrWrongState;  // replaces even a warning
      return;
    }
    // A timebase error reaches the caller's status, but the stopwatch is still marked running.
    startStamp = timebase.now(status);
    running = 1;
  }
  // Unlike start, this runs even when the status already holds an error, so an interval can always
  // be closed; palSetError keeps an earlier error.
  void stop(int32_t *status) {
    if (!running) {
      palSetError(status, kPalErrWrongState);
      return;
    }
    // The clock is read into a private status, so a timebase failure leaves the caller's status
    // untouched and the stop still completes.
    int32_t own = 0;
    uint64_t now = timebase.now(&own);
    // Equal stamps add nothing. When the clock went backwards, the interval is dropped, and the
    // warning is set only on a clean status, so an earlier warning or error survives.
    if (now > startStamp) accumulated += now - startStamp;
    else if (now < startStamp && *status == 0)
      *status = kPalWarnClockBackwards;
    startStamp = 0;
    running = 0;
  }
  // Clears the stopwatch even while it runs, with no status and no state check.
  void reset() { startStamp = accumulated = running = 0; }
  // Includes a running interval without stopping it, and the rest is dropped in coarser units:
  // accumulated 1500 ns asked in microseconds gives 1.
  uint64_t elapsed(tTimerTimeUnit unit, int32_t *status) const {
    if (*status < 0) return 0;
    uint64_t total = accumulated;
    if (running) {
      uint64_t now = timebase.now(status);
      if (now >= startStamp) total += now - startStamp;
      else if (*status == 0)
        *status = kPalWarnClockBackwards;
    }
    return tTimerUtility::convert(total, timebase.getResolutionTimeUnit(status), unit, status);
  }
  // The raw timebase reading, not relative to startStamp; it works whether or not the stopwatch
  // runs.
  uint64_t systemClock(tTimerTimeUnit unit, int32_t *status) const {
    uint64_t now = timebase.now(status);
    return tTimerUtility::convert(now, timebase.getResolutionTimeUnit(status), unit, status);
  }
};

// A deadline measured by an embedded stopwatch, and a way to wait for it.
template <typename W, typename TB>
class tTimerTimeout {
 public:
  tTimer<TB> timer;
  // The deadline in the timebase's resolution unit, which computeLength stores in unit; it is
  // padded so the wait never ends early.
  uint64_t length = 0;
  tTimerTimeUnit unit = kTimerNanosecond;
  W waster;
  uint32_t armed = 0;

  // The stopwatch is started before the length is computed, so the time spent converting counts
  // towards the deadline.
  tTimerTimeout(uint64_t duration, tTimerTimeUnit durationUnit, uint32_t startNow, int32_t *status) {
    if (startNow) timer.start(status);
    computeLength(duration, durationUnit, status);
    armed = *status < 0 ? 0 : 1;
  }
  void setTimeout(uint64_t duration, tTimerTimeUnit durationUnit, int32_t *status) {
    if (*status < 0) return;
    // The length cannot change under a running stopwatch; stop or reset it first.
    if (timer.running) {
      palSetError(status, kPalErrWrongState);
      return;
    }
    computeLength(duration, durationUnit, status);
    armed = 1;
  }
  uint32_t isTimeout(int32_t *status) const {
    uint64_t e = timer.elapsed(unit, status);
    // An error counts as timed out, so a caller polling this cannot loop forever on a failing
    // clock.
    return (*status < 0 || e >= length) ? 1 : 0;
  }
  uint64_t remaining(tTimerTimeUnit to, int32_t *status) const {
    // Both values are taken in the caller's unit before subtracting, so rounding happens on each
    // side separately; the result is 0 once past the deadline or on error.
    uint64_t total = tTimerUtility::convert(length, unit, to, status);
    uint64_t e = timer.elapsed(to, status);
    return (*status < 0 || total <= e) ? 0 : total - e;
  }
  // 1 when the deadline passed; -50104 when the stopwatch is not running.
  uint32_t waitForTimeout(int32_t *status) {
    if (*status < 0) return 0;
    if (!timer.running) {
      palSetError(status, kPalErrMissing);
      return 0;
    }
    tTimerTimeUnit wasteUnit = waster.getResolutionTimeUnit(status);
    // The loop ends only at the deadline, on a refusal to sleep, or on an error from elapsed,
    // convert or the waster's sleep (for example -50700 when interrupted).
    while (*status >= 0) {
      uint64_t e = timer.elapsed(unit, status);
      if (e >= length) {
        timer.elapsed(unit, status);
        return 1;
      }
      if (!waster.canSleepNow(status)) {
        palSetError(status, kPalErrWrongState);
        return 0;
      }
      // Sleeps only the rest of the deadline in the waster's unit, then checks again, since a
      // sleep may end early or round down: length 5,000,000 ns, waster unit ms and 2 ms elapsed
      // gives a sleep of 3 ms. A rest below one waster unit converts to 0, so the loop then spins.
      uint64_t total = tTimerUtility::convert(length, unit, wasteUnit, status);
      uint64_t done = timer.elapsed(wasteUnit, status);
      waster.sleep((*status < 0 || total <= done) ? 0 : total - done, wasteUnit, status);
    }
    return 0;
  }

 private:
  // Example with a timebase in ns and resolution value 40: a duration of 80,500 ps converts to d =
  // 80, which is a multiple of 40, so len = 80 + 40 + 40 = 160 ns. A coarser duration such as 1 µs
  // gets only one step: 1040 ns.
  void computeLength(uint64_t duration, tTimerTimeUnit durationUnit, int32_t *status) {
    unit = timer.timebase.getResolutionTimeUnit(status);
    uint64_t res = timer.timebase.getResolutionValue(status);
    uint64_t d = tTimerUtility::convert(duration, durationUnit, unit, status);
    uint64_t len = d + res;
    // A finer duration that converted to a whole number of ticks may have
    // lost a fraction: one more tick keeps the wait from ending early.
    if (durationUnit < unit && res && d % res == 0) len += res;
    // If d + res wrapped past 2^64, the unpadded d is kept instead of a tiny wrapped value.
    length = len < d ? d : len;
  }
};

QV_EXPORT int32_t timerInit(void *context);
QV_EXPORT int32_t timerUpdate(void *context);
QV_EXPORT int32_t timerCleanup(void *context);

// Opaque to C callers, who see only pointers; the functions below create, use and destroy the
// objects behind them.
struct tTimerHandle;
struct tTimerTimeoutHandle;

extern "C" {
QV_EXPORT uint64_t tTimerConvert(uint64_t value, tTimerTimeUnit from, tTimerTimeUnit to, int32_t *status);
QV_EXPORT tTimerHandle *tTimer_createTimer(uint32_t timebaseKind, uint32_t startNow, int32_t *status);
QV_EXPORT void tTimer_destroyTimer(tTimerHandle *handle);
QV_EXPORT void tTimer_start(tTimerHandle *handle, int32_t *status);
QV_EXPORT void tTimer_stop(tTimerHandle *handle, int32_t *status);
QV_EXPORT void tTimer_reset(tTimerHandle *handle);
QV_EXPORT uint32_t tTimer_isRunning(tTimerHandle *handle);
QV_EXPORT uint64_t tTimer_getElapsedTime(tTimerHandle *handle, tTimerTimeUnit unit, int32_t *status);
QV_EXPORT uint64_t tTimer_getSystemClock(tTimerHandle *handle, tTimerTimeUnit unit, int32_t *status);
QV_EXPORT tTimerTimeUnit tTimer_getResolutionTimeUnit(tTimerHandle *handle, int32_t *status);
QV_EXPORT uint64_t tTimer_getResolutionValue(tTimerHandle *handle, int32_t *status);
QV_EXPORT uint64_t tTimer_getCounterValue(tTimerHandle *handle, int32_t *status);

// The duration is given in the caller's unit and is converted and padded, as in computeLength, to
// the timebase's unit.
QV_EXPORT tTimerTimeoutHandle *tTimerTimeout_createTimeout(uint32_t timebaseKind, uint32_t wasterKind,
                                                           uint64_t duration, tTimerTimeUnit unit,
                                                           uint32_t startNow, int32_t *status);
QV_EXPORT tTimerTimeoutHandle *tTimerTimeout_createGuaranteedTimeout(uint32_t timebaseKind, uint32_t wasterKind,
                                                                     uint64_t duration, tTimerTimeUnit unit,
                                                                     uint32_t startNow, int32_t *status);
QV_EXPORT void tTimerTimeout_destroyTimeout(tTimerTimeoutHandle *handle);
QV_EXPORT void tTimerTimeout_setTimeout(tTimerTimeoutHandle *handle, uint64_t duration, tTimerTimeUnit unit,
                                        int32_t *status);
QV_EXPORT uint32_t tTimerTimeout_waitForTimeout(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT uint32_t tTimerTimeout_isTimeout(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT uint64_t tTimerTimeout_getRemainingTime(tTimerTimeoutHandle *handle, tTimerTimeUnit unit,
                                                  int32_t *status);
QV_EXPORT void tTimerTimeout_start(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT void tTimerTimeout_stop(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT void tTimerTimeout_reset(tTimerTimeoutHandle *handle);
QV_EXPORT uint32_t tTimerTimeout_isRunning(tTimerTimeoutHandle *handle);
QV_EXPORT uint64_t tTimerTimeout_getElapsedTime(tTimerTimeoutHandle *handle, tTimerTimeUnit unit,
                                                int32_t *status);
QV_EXPORT uint64_t tTimerTimeout_getSystemClock(tTimerTimeoutHandle *handle, tTimerTimeUnit unit,
                                                int32_t *status);
QV_EXPORT tTimerTimeUnit tTimerTimeout_getResolutionTimeUnit(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT uint64_t tTimerTimeout_getResolutionValue(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT uint64_t tTimerTimeout_getCounterValue(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT tTimerTimeUnit tTimerTimeout_getSleepResolutionTimeUnit(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT uint64_t tTimerTimeout_getSleepResolutionValue(tTimerTimeoutHandle *handle, int32_t *status);
QV_EXPORT uint32_t tTimerTimeout_canSleepNow(tTimerTimeoutHandle *handle, int32_t *status);
}
