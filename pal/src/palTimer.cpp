// Unit conversions, resolutions, wasters' properties and the flat interface of
// timers and timeouts. The tick counter and the OS sleep live with each build.
#include "qv/pal/palTimer.h"

#include <new>

#include "qv/pal/palSysInfo.h"

#include "palInternal.h"

// Conversion factors between every pair of units, filled by init; static storage leaves every
// entry 0 until then, which convert treats as not ready. Entry [a][b] and [b][a] both hold the
// product of kStep[a+1..b], e.g. [0][2] = 1000 * 1000 = 1000000.
uint64_t tTimerUtility::conversionTable[kTimerUnitCount][kTimerUnitCount];
// Slot 0 serves the efficient timebase and slot 1 the precise one; both read 1 nanosecond until
// tTimerResolutions::init replaces them.
tTimerTimeUnit tTimerResolutions::resolutionUnit[2] = {kTimerNanosecond, kTimerNanosecond};
uint64_t tTimerResolutions::resolutionValue[2] = {1, 1};

// Builds one row per unit by multiplying steps outward from it, so each factor is computed once
// and mirrored. Lower indices are the finer units, because convert divides when going to a higher
// index.
void tTimerUtility::init() {
  // Ratio of each unit to the next finer one.
  static const uint64_t kStep[kTimerUnitCount] = {1, 1000, 1000, 1000, 1000, 60, 60};
  for (uint32_t a = 0; a < kTimerUnitCount; ++a) {
    uint64_t f = 1;
    // The diagonal is filled even though convert returns early when from == to.
    conversionTable[a][a] = 1;
    for (uint32_t b = a + 1; b < kTimerUnitCount; ++b) {
      f *= kStep[b];
      conversionTable[a][b] = conversionTable[b][a] = f;
    }
  }
}

// Converts by a single table lookup. Going to a higher index divides and truncates, e.g. 1999 from
// unit 0 to unit 1 gives 1999 / 1000 = 1. Going to a lower index multiplies.
uint64_t tTimerUtility::convert(uint64_t value, tTimerTimeUnit from, tTimerTimeUnit to, int32_t *status) {
  // Equal units return the value before the status and range checks, so this holds even when
  // status already carries an error.
  if (from == to) return value;
  // An earlier error yields 0 and is left as it was.
  if (status && *status < 0) return 0;
  if (from >= kTimerUnitCount || to >= kTimerUnitCount) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  uint64_t f = conversionTable[from][to];
  // Before tTimerUtility::init has run, different units give 0 without setting an error.
  if (f == 0) return 0;  // table not filled yet
  return from < to ? value / f : value * f;
}

// Turns the system tick, treated as seconds, into a whole number of nanoseconds. Both timebases
// get the same value.
void tTimerResolutions::init() {
  tPALTime tick = tPALSysInfo::getTimeResolution(nullptr);
  tick *= tPALTime::fromInteger(1000000000);
  // Nearest integer, an exact half going to the even neighbour.
  const bool negative = tick.isNegative();
  tPALTime m = negative ? -tick : tick;
  // The integer and fraction words are read from the magnitude, so rounding is symmetric around
  // zero.
  uint64_t n = m.integerWord();
  // 2^63 in the 64-bit fraction word is exactly one half. For example, 41.5 ns rounds to 42
  // because 41 is odd, and 42.5 ns stays at 42.
  const uint64_t half = 0x8000000000000000ull;
  if (m.fractionWord() > half || (m.fractionWord() == half && (n & 1))) ++n;
  // The sign is put back by two's-complement negation of the rounded magnitude.
  uint64_t value = negative ? uint64_t(-int64_t(n)) : n;
  resolutionValue[1] = resolutionValue[0] = value;
  resolutionUnit[1] = resolutionUnit[0] = kTimerNanosecond;
}

// Fills the conversion table and the resolutions. Until it runs, convert returns 0 between
// different units and both timebases report 1 ns.
int32_t timerInit(void *) {
  tTimerUtility::init();
  tTimerResolutions::init();
  return 0;
}
int32_t timerUpdate(void *) { return 0; }
int32_t timerCleanup(void *) { return 0; }

// ---------------------------------------------------------------- timebases and wasters

tTimerTimeUnit tTimerTimebaseEfficient::getResolutionTimeUnit(int32_t *status) const {
  // When palFailed reports the incoming status, each of these getters returns kTimerInvalidUnit,
  // cast to the getter's return type.
  return palFailed(status) ? tTimerTimeUnit(kTimerInvalidUnit) : tTimerResolutions::resolutionUnit[0];
}
uint64_t tTimerTimebaseEfficient::getResolutionValue(int32_t *status) const {
  return palFailed(status) ? uint64_t(kTimerInvalidUnit) : tTimerResolutions::resolutionValue[0];
}
tTimerTimeUnit tTimerTimebasePrecise::getResolutionTimeUnit(int32_t *status) const {
  return palFailed(status) ? tTimerTimeUnit(kTimerInvalidUnit) : tTimerResolutions::resolutionUnit[1];
}
uint64_t tTimerTimebasePrecise::getResolutionValue(int32_t *status) const {
  return palFailed(status) ? uint64_t(kTimerInvalidUnit) : tTimerResolutions::resolutionValue[1];
}

tTimerTimeUnit tTimerTimeWasterSleep::getResolutionTimeUnit(int32_t *status) const {
  return palFailed(status) ? tTimerTimeUnit(kTimerInvalidUnit) : tTimerTimeUnit(kTimerNanosecond);
}
uint64_t tTimerTimeWasterSleep::getResolutionTimeValue(int32_t *status) const {
  return palFailed(status) ? uint64_t(kTimerInvalidUnit) : 1;
}
uint32_t tTimerTimeWasterSleep::canSleepNow(int32_t *status) const { return palFailed(status) ? 0 : 1; }
// The spin waster reports picoseconds whatever the status; only its value getter returns 0 on a
// failed status.
tTimerTimeUnit tTimerTimeWasterSpin::getResolutionTimeUnit(int32_t *) const { return kTimerPicosecond; }
uint64_t tTimerTimeWasterSpin::getResolutionTimeValue(int32_t *status) const { return palFailed(status) ? 0 : 1; }
uint32_t tTimerTimeWasterSpin::canSleepNow(int32_t *status) const { return palFailed(status) ? 0 : 1; }

// ---------------------------------------------------------------- flat interface

struct tTimerHandle {
  // 0 selects the efficient timebase and 1 the precise one. Any other value yields a handle with
  // no timer.
  uint32_t kind;
  void *timer;
};
struct tTimerTimeoutHandle {
  uint32_t kind;
  // 0 selects the sleep waster and 1 the spin waster.
  uint32_t waster;
  void *timeout;
};

namespace {

using TimerE = tTimer<tTimerTimebaseEfficient>;
using TimerP = tTimer<tTimerTimebasePrecise>;

// Runs f on the handle's typed timer; d when the handle has none.
template <typename R, typename F>
R onTimer(tTimerHandle *h, R d, F f) {
  // Any nonzero kind is cast as precise. tTimer_createTimer sets timer only for kinds 0 and 1, so
  // other kinds stop at the null check.
  if (!h || !h->timer) return d;
  return h->kind == 0 ? f(*static_cast<TimerE *>(h->timer)) : f(*static_cast<TimerP *>(h->timer));
}

template <typename R, typename F>
R onTimeout(tTimerTimeoutHandle *h, R d, F f) {
  // Dispatches to one of four template instances. Handles with kind or waster above 1 never get a
  // timeout, so they return d here.
  if (!h || !h->timeout) return d;
  void *t = h->timeout;
  if (h->kind == 0)
    return h->waster == 0 ? f(*static_cast<tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebaseEfficient> *>(t))
                          : f(*static_cast<tTimerTimeout<tTimerTimeWasterSpin, tTimerTimebaseEfficient> *>(t));
  return h->waster == 0 ? f(*static_cast<tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebasePrecise> *>(t))
                        : f(*static_cast<tTimerTimeout<tTimerTimeWasterSpin, tTimerTimebasePrecise> *>(t));
}

// Lets C callers pass a null status: errors then land in this object's local and are dropped once
// the call ends.
struct StatusRef {
  int32_t local = 0;
  int32_t *p;
  explicit StatusRef(int32_t *s) : p(s ? s : &local) {}
};

// Returns null on allocation failure; errors from the constructor go to status while the object is
// still returned.
template <typename T>
void *newTimeout(uint64_t duration, tTimerTimeUnit unit, uint32_t startNow, int32_t *status) {
  return new (std::nothrow) T(duration, unit, startNow, status);
}

}  // namespace

extern "C" uint64_t tTimerConvert(uint64_t value, tTimerTimeUnit from, tTimerTimeUnit to, int32_t *status) {
  return tTimerUtility::convert(value, from, to, status);
}

extern "C" tTimerHandle *tTimer_createTimer(uint32_t kind, uint32_t startNow, int32_t *status) {
  StatusRef s(status);
  // An error already in status stops creation before anything is allocated.
  if (*s.p < 0) return nullptr;
  tTimerHandle *h = new (std::nothrow) tTimerHandle{kind, nullptr};
  if (!h) {
    palSetError(s.p, kPalErrMemoryFull);
    return nullptr;
  }
  if (kind == 0) h->timer = new (std::nothrow) TimerE;
  else if (kind == 1) h->timer = new (std::nothrow) TimerP;
  else return h;  // unknown kind: a handle whose calls do nothing
  if (!h->timer) {
    delete h;
    palSetError(s.p, kPalErrMemoryFull);
    return nullptr;
  }
  // An error from start is reported through status, but the handle is still returned.
  if (startNow) tTimer_start(h, s.p);
  return h;
}

extern "C" void tTimer_destroyTimer(tTimerHandle *h) {
  if (!h) return;
  // Deletes through the typed pointer so the matching destructor runs; an unknown kind frees only
  // the handle.
  if (h->timer && h->kind == 0) delete static_cast<TimerE *>(h->timer);
  else if (h->timer && h->kind == 1) delete static_cast<TimerP *>(h->timer);
  delete h;
}

extern "C" void tTimer_start(tTimerHandle *h, int32_t *status) {
  StatusRef s(status);
  // The comma expression gives the lambda an int result to match the default 0.
  onTimer(h, 0, [&](auto &t) { return t.start(s.p), 0; });
}
extern "C" void tTimer_stop(tTimerHandle *h, int32_t *status) {
  StatusRef s(status);
  onTimer(h, 0, [&](auto &t) { return t.stop(s.p), 0; });
}
extern "C" void tTimer_reset(tTimerHandle *h) {
  onTimer(h, 0, [&](auto &t) { return t.reset(), 0; });
}
extern "C" uint32_t tTimer_isRunning(tTimerHandle *h) {
  // Reads the timer's running field directly; a null handle or a handle with no timer reads as not
  // running.
  return onTimer(h, 0u, [&](auto &t) { return t.running; });
}
extern "C" uint64_t tTimer_getElapsedTime(tTimerHandle *h, tTimerTimeUnit unit, int32_t *status) {
  StatusRef s(status);
  return onTimer(h, uint64_t(0), [&](auto &t) { return t.elapsed(unit, s.p); });
}
extern "C" uint64_t tTimer_getSystemClock(tTimerHandle *h, tTimerTimeUnit unit, int32_t *status) {
  StatusRef s(status);
  return onTimer(h, uint64_t(0), [&](auto &t) { return t.systemClock(unit, s.p); });
}
extern "C" tTimerTimeUnit tTimer_getResolutionTimeUnit(tTimerHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimer(h, tTimerTimeUnit(kTimerInvalidUnit),
                 [&](auto &t) { return t.timebase.getResolutionTimeUnit(s.p); });
}
extern "C" uint64_t tTimer_getResolutionValue(tTimerHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimer(h, uint64_t(0), [&](auto &t) { return t.timebase.getResolutionValue(s.p); });
}
extern "C" uint64_t tTimer_getCounterValue(tTimerHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimer(h, uint64_t(0), [&](auto &t) { return t.timebase.getCounterValue(s.p); });
}

// Same steps as tTimer_createTimer, with a second selector for the waster. When allocation
// succeeds, the timeout's own start and any constructor error are left to the timeout class.
extern "C" tTimerTimeoutHandle *tTimerTimeout_createTimeout(uint32_t kind, uint32_t waster, uint64_t duration,
                                                            tTimerTimeUnit unit, uint32_t startNow,
                                                            int32_t *status) {
  StatusRef s(status);
  if (*s.p < 0) return nullptr;
  tTimerTimeoutHandle *h = new (std::nothrow) tTimerTimeoutHandle{kind, waster, nullptr};
  if (!h) {
    palSetError(s.p, kPalErrMemoryFull);
    return nullptr;
  }
  // Out-of-range kind or waster yields a handle with no timeout, on which every call returns its
  // default.
  if (kind > 1 || waster > 1) return h;
  if (kind == 0)
    h->timeout = waster == 0
                     ? newTimeout<tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebaseEfficient>>(duration, unit,
                                                                                                  startNow, s.p)
                     : newTimeout<tTimerTimeout<tTimerTimeWasterSpin, tTimerTimebaseEfficient>>(duration, unit,
                                                                                                 startNow, s.p);
  else
    h->timeout = waster == 0
                     ? newTimeout<tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebasePrecise>>(duration, unit,
                                                                                                startNow, s.p)
                     : newTimeout<tTimerTimeout<tTimerTimeWasterSpin, tTimerTimebasePrecise>>(duration, unit,
                                                                                               startNow, s.p);
  if (!h->timeout) {
    delete h;
    palSetError(s.p, kPalErrMemoryFull);
    return nullptr;
  }
  return h;
}

extern "C" tTimerTimeoutHandle *tTimerTimeout_createGuaranteedTimeout(uint32_t kind, uint32_t waster,
                                                                      uint64_t duration, tTimerTimeUnit unit,
                                                                      uint32_t startNow, int32_t *status) {
  // Here a guaranteed timeout is built exactly like a plain one.
  return tTimerTimeout_createTimeout(kind, waster, duration, unit, startNow, status);
}

extern "C" void tTimerTimeout_destroyTimeout(tTimerTimeoutHandle *h) {
  if (!h) return;
  // t has the concrete timeout type, so deleting its address runs that type's destructor before
  // the handle is freed.
  onTimeout(h, 0, [](auto &t) {
    delete &t;
    return 0;
  });
  delete h;
}

extern "C" void tTimerTimeout_setTimeout(tTimerTimeoutHandle *h, uint64_t duration, tTimerTimeUnit unit,
                                         int32_t *status) {
  StatusRef s(status);
  // The comma expression returns 0 only to satisfy onTimeout's result type.
  onTimeout(h, 0, [&](auto &t) { return t.setTimeout(duration, unit, s.p), 0; });
}
extern "C" uint32_t tTimerTimeout_waitForTimeout(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  // A handle with no timeout reports 0.
  return onTimeout(h, 0u, [&](auto &t) { return t.waitForTimeout(s.p); });
}
extern "C" uint32_t tTimerTimeout_isTimeout(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, 0u, [&](auto &t) { return t.isTimeout(s.p); });
}
extern "C" uint64_t tTimerTimeout_getRemainingTime(tTimerTimeoutHandle *h, tTimerTimeUnit unit, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, uint64_t(0), [&](auto &t) { return t.remaining(unit, s.p); });
}
extern "C" void tTimerTimeout_start(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  // Start, stop, reset and the queries below act on the timeout's embedded timer, not on the
  // timeout object itself.
  onTimeout(h, 0, [&](auto &t) { return t.timer.start(s.p), 0; });
}
extern "C" void tTimerTimeout_stop(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  onTimeout(h, 0, [&](auto &t) { return t.timer.stop(s.p), 0; });
}
extern "C" void tTimerTimeout_reset(tTimerTimeoutHandle *h) {
  onTimeout(h, 0, [&](auto &t) { return t.timer.reset(), 0; });
}
extern "C" uint32_t tTimerTimeout_isRunning(tTimerTimeoutHandle *h) {
  return onTimeout(h, 0u, [&](auto &t) { return t.timer.running; });
}
extern "C" uint64_t tTimerTimeout_getElapsedTime(tTimerTimeoutHandle *h, tTimerTimeUnit unit, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, uint64_t(0), [&](auto &t) { return t.timer.elapsed(unit, s.p); });
}
extern "C" uint64_t tTimerTimeout_getSystemClock(tTimerTimeoutHandle *h, tTimerTimeUnit unit, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, uint64_t(0), [&](auto &t) { return t.timer.systemClock(unit, s.p); });
}
extern "C" tTimerTimeUnit tTimerTimeout_getResolutionTimeUnit(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, tTimerTimeUnit(kTimerInvalidUnit),
                   [&](auto &t) { return t.timer.timebase.getResolutionTimeUnit(s.p); });
}
extern "C" uint64_t tTimerTimeout_getResolutionValue(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, uint64_t(0), [&](auto &t) { return t.timer.timebase.getResolutionValue(s.p); });
}
extern "C" uint64_t tTimerTimeout_getCounterValue(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, uint64_t(0), [&](auto &t) { return t.timer.timebase.getCounterValue(s.p); });
}
// These three calls ask the waster rather than the timebase, so they report how finely the timeout
// can wait instead of how finely it measures.
extern "C" tTimerTimeUnit tTimerTimeout_getSleepResolutionTimeUnit(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, tTimerTimeUnit(kTimerInvalidUnit),
                   [&](auto &t) { return t.waster.getResolutionTimeUnit(s.p); });
}
extern "C" uint64_t tTimerTimeout_getSleepResolutionValue(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, uint64_t(0), [&](auto &t) { return t.waster.getResolutionTimeValue(s.p); });
}
extern "C" uint32_t tTimerTimeout_canSleepNow(tTimerTimeoutHandle *h, int32_t *status) {
  StatusRef s(status);
  return onTimeout(h, 0u, [&](auto &t) { return t.waster.canSleepNow(s.p); });
}
