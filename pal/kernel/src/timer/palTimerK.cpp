// Kernel layer under the shared timers: the two timebases over the kernel's
// uptime clock and the sleeping time waster over IOSleep.
#include <qv/platform/kernel/kpi/kpi.h>

#include "qv/pal/palTimer.h"

namespace {

bool timerFailed(const int32_t *status) { return status && *status < 0; }

uint64_t uptimeNanos() {
  uint64_t secs;
  uint32_t ns;
  clock_get_system_nanotime(&secs, &ns);
  return secs * 1000000000ull + ns;
}

// A timebase finer than 1 ns would round to a resolution of 0, by which no
// counter can divide and with which no timer advances: such a tick counts as
// 1 ns.
uint64_t resolution(int kind) {
  uint64_t v = tTimerResolutions::resolutionValue[kind];
  return v ? v : 1;
}

}  // namespace

uint64_t tTimerTimebaseEfficient::getCounterValue(int32_t *status) const {
  return timerFailed(status) ? 0 : uptimeNanos() / resolution(0);
}

uint64_t tTimerTimebasePrecise::getCounterValue(int32_t *status) const {
  return timerFailed(status) ? 0 : uptimeNanos() / resolution(1);
}

void tTimerTimeWasterSleep::sleep(uint64_t amount, tTimerTimeUnit unit, int32_t *status) {
  if (timerFailed(status)) return;
  uint64_t ms = unit == kTimerMillisecond ? amount : tTimerUtility::convert(amount, unit, kTimerMillisecond, status);
  if (timerFailed(status)) return;
  do {
    uint32_t piece = ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(ms);
    IOSleep(piece);
    ms -= piece;
  } while (ms > 0);
}

// Package row "timer": the shared set-up, with a zero resolution raised to 1.
int32_t timerInitK(void *context) {
  int32_t st = timerInit(context);
  for (int kind = 0; kind < 2; ++kind)
    if (tTimerResolutions::resolutionValue[kind] == 0) tTimerResolutions::resolutionValue[kind] = 1;
  return st;
}
