// The user build's tick counter (Mach absolute time: CLOCK_MONOTONIC here)
// and its OS sleep.
#include <errno.h>
#include <time.h>

#include "qv/pal/palTimer.h"
#include "qv/platform/machtime/qvmach_time.h"

uint64_t tTimerTimebaseEfficient::getCounterValue(int32_t *status) const {
  return (status && *status < 0) ? 0 : mach_absolute_time();
}
uint64_t tTimerTimebasePrecise::getCounterValue(int32_t *status) const {
  return (status && *status < 0) ? 0 : mach_absolute_time();
}

void tTimerTimeWasterSleep::sleep(uint64_t duration, tTimerTimeUnit unit, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  uint64_t ns = tTimerUtility::convert(duration, unit, kTimerNanosecond, status);
  if (*status < 0) return;
  uint64_t seconds = ns / 1000000000u;
  long rest = long(ns % 1000000000u);
  constexpr uint64_t kMaxChunk = 999999999;  // seconds per OS call
  do {
    uint64_t chunk = seconds > kMaxChunk ? kMaxChunk : seconds;
    seconds -= chunk;
    struct timespec ts = {time_t(chunk), rest};
    rest = 0;  // the remainder takes part only once
    if (nanosleep(&ts, nullptr) != 0) {
      palSetError(status, kPalErrInterrupted);
      return;
    }
  } while (seconds > 0);
}
