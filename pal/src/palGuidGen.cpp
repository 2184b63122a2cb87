// The user build's GUID generator: version-1 GUIDs from the calendar time,
// a clock sequence and node bytes from a shift-register random state.
#include <new>

#include "qv/pal/palGuid.h"
#include <palSyncNative.h>  // the build seam: the building target's native sync classes
#include "qv/pal/palSysInfo.h"
#include "qv/pal/palTimer.h"
#include "palGuidMutex.h"
#include "palInternal.h"

namespace {

// Generator state; every access runs under the GUID mutex.
uint32_t oldTimeStampHigh = 0;
uint32_t oldTimeStampLow = 0;
uint32_t guidsThisTick = 0;
uint16_t clockSequence = 0;
uint32_t _seed = 0;

// 100-ns intervals from 1582-10-15 (the GUID epoch) to 1904-01-01.
constexpr uint64_t kGuidEpochTo1904 = 0x01681E751F3E0000ull;

uint32_t _random() {
  if (_seed == 0) {
    int32_t st = 0;
    tTimerTimebaseEfficient tb;
    uint64_t now = tb.getCounterValue(&st) * tb.getResolutionValue(&st);
    _seed = uint32_t(tTimerUtility::convert(now, tb.getResolutionTimeUnit(&st), kTimerMillisecond, &st));
  }
  uint32_t r = _seed;
  for (int i = 0; i < 31; ++i) _seed = (_seed & 1) ? (_seed >> 1) ^ 0x80000057u : _seed >> 1;
  return r;
}

// The time in 100-ns units since 1904, rounded half to even; -50175 when it
// does not fit.
bool readTimestamp(uint64_t *out, int32_t *status) {
  tPALTime t = tPALSysInfo::getTime(status);
  if (*status < 0) return false;
  tPALTime p = t;
  p *= tPALTime::fromInteger(10000000);
  if (p.isNegative() != t.isNegative()) {
    palSetError(status, kPalErrTooLarge);
    return false;
  }
  const bool negative = p.isNegative();
  tPALTime m = negative ? -p : p;
  uint64_t n = m.integerWord();
  const uint64_t half = 0x8000000000000000ull;
  if (m.fractionWord() > half || (m.fractionWord() == half && (n & 1))) ++n;
  int64_t v = negative ? -int64_t(n) : int64_t(n);
  if ((v < 0) != negative && v != 0) {
    palSetError(status, kPalErrTooLarge);
    return false;
  }
  *out = uint64_t(v) + kGuidEpochTo1904;
  return true;
}

}  // namespace

tSSGUID tSSGUID::generateGUID(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  tSSGUID g;
  if (*status < 0) return g;
  if (!palGuidMutex()) {
    palSetError(status, kPalErrNullOrUnregistered);
    return g;
  }
  int32_t own = 0;
  palGuidMutex()->acquire(iSync::kTimeoutInfinite, &own);
  const uint64_t previous = (uint64_t(oldTimeStampHigh) << 32) | oldTimeStampLow;
  uint64_t t0 = 0;
  uint64_t n = 0;
  bool ok = readTimestamp(&t0, status);
  if (ok) {
    if (clockSequence == 0) clockSequence = uint16_t(_random() & 0x3FFF);
    else if (t0 < previous) clockSequence = uint16_t((clockSequence + 1) & 0x3FFF);
    if (t0 < previous) {
      guidsThisTick = 0;
    } else if (t0 == previous) {
      n = ++guidsThisTick;
    } else {
      // Borrowed timestamps of the last tick must lie behind the clock.
      while (ok && previous + guidsThisTick >= t0) {
        tTimerTimeWasterSleep::sleep(1, kTimerMillisecond, status);
        ok = *status >= 0 && readTimestamp(&t0, status);
      }
      guidsThisTick = 0;
    }
  }
  if (ok) {
    oldTimeStampHigh = uint32_t(t0 >> 32);
    oldTimeStampLow = uint32_t(t0);
    const uint64_t t = t0 + n;
    g.data1 = uint32_t(t);
    g.data2 = uint16_t(t >> 32);
    g.data3 = uint16_t(((t >> 48) & 0x0FFF) | 0x1000);
    g.data4[0] = uint8_t(0x80 | ((clockSequence >> 8) & 0x3F));
    g.data4[1] = uint8_t(clockSequence & 0xFF);
    for (int i = 2; i < 8; ++i) g.data4[i] = uint8_t(_random());
    g.data4[2] |= 0x80;
  }
  palGuidMutex()->release(&own);
  return ok ? g : tSSGUID();
}

extern "C" tSSGUID tSSGUID_generateGUID(int32_t *status) { return tSSGUID::generateGUID(status); }

void palGuidSetPreviousTimestamp(uint64_t timestamp) {
  int32_t own = 0;
  if (palGuidMutex()) palGuidMutex()->acquire(iSync::kTimeoutInfinite, &own);
  oldTimeStampHigh = uint32_t(timestamp >> 32);
  oldTimeStampLow = uint32_t(timestamp);
  if (palGuidMutex()) palGuidMutex()->release(&own);
}
