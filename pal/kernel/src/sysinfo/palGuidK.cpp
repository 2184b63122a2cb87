// The kernel's GUID generator: version-1 GUIDs from the calendar time, a
// 14-bit clock sequence and node bytes from a shift-register random state.
// Text form and order are the shared ones.
#include <new>

#include "qv/pal/palGuid.h"
#include "palSyncNativeKernel.h"
#include "qv/pal/palSysInfo.h"
#include "qv/pal/palTimer.h"
#include "palGuidK.h"
#include "palGuidMutex.h"

namespace {

// Generator state; every access runs under the GUID mutex.
uint64_t sLastTimestamp = 0;
uint32_t sCounter = 0;
uint16_t sClockSequence = 0;
uint32_t sRandomState = 0;

// 100-ns intervals from 1582-10-15 (the GUID epoch) to 1904-01-01.
constexpr uint64_t kGuidEpochTo1904 = 0x01681E751F3E0000ull;

void seedIfNeeded() {
  if (sRandomState != 0) return;
  int32_t st = 0;
  tTimerTimebaseEfficient tb;
  uint64_t now = tb.getCounterValue(&st) * tb.getResolutionValue(&st);
  sRandomState = uint32_t(tTimerUtility::convert(now, tb.getResolutionTimeUnit(&st), kTimerMillisecond, &st));
}

// 31 steps of the Galois shift register.
void draw() {
  for (int i = 0; i < 31; ++i)
    sRandomState = (sRandomState & 1) ? (sRandomState >> 1) ^ 0x80000057u : sRandomState >> 1;
}

// The calendar time in 100-ns units since 1582-10-15, rounded to nearest;
// -50175 when it does not fit in 64 bits.
bool currentGuidTime(uint64_t *out, int32_t *status) {
  tPALTime t = tPALSysInfo::getTime(status);
  if (*status < 0) return false;
  const __int128 whole = __int128(int64_t(t.integerWord())) * 10000000;
  const unsigned __int128 part = (static_cast<unsigned __int128>(t.fractionWord()) * 10000000 + (uint64_t(1) << 63)) >> 64;
  const __int128 ticks = whole + __int128(part);
  if (ticks < 0 || ticks > __int128(UINT64_MAX - kGuidEpochTo1904)) {
    palSetError(status, kPalErrTooLarge);
    return false;
  }
  *out = uint64_t(ticks) + kGuidEpochTo1904;
  return true;
}

}  // namespace

tSSGUID tSSGUID::generateGUID(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  tSSGUID g;
  if (*status < 0) return g;
  if (!palGuidMutex()) {  // before the package stage or after cleanup
    palSetError(status, kPalErrNullOrUnregistered);
    return g;
  }
  int32_t own = 0;
  palGuidMutex()->acquire(iSync::kTimeoutInfinite, &own);
  uint64_t now = 0;
  if (!currentGuidTime(&now, status)) {
    palGuidMutex()->release(&own);
    return g;
  }
  if (sClockSequence == 0) {
    seedIfNeeded();
    sClockSequence = uint16_t(sRandomState & 0x3FFF);
    draw();
  } else if (now < sLastTimestamp) {
    sClockSequence = uint16_t((sClockSequence + 1) & 0x3FFF);
  }
  uint32_t count = 0;
  if (now < sLastTimestamp) {
    sCounter = 0;
  } else if (now == sLastTimestamp) {
    count = ++sCounter;
  } else {
    // Timestamps borrowed in the last tick must lie behind the clock.
    while (sLastTimestamp + sCounter >= now) {
      tTimerTimeWasterSleep::sleep(1, kTimerMillisecond, status);
      if (*status < 0 || !currentGuidTime(&now, status)) {
        palGuidMutex()->release(&own);
        return g;
      }
    }
    sCounter = 0;
  }
  sLastTimestamp = now;
  const uint64_t t = now + count;

  uint32_t node[6];
  seedIfNeeded();
  node[0] = sRandomState;
  for (int i = 1; i < 6; ++i) {
    draw();
    seedIfNeeded();
    node[i] = sRandomState;
  }
  draw();

  g.data1 = uint32_t(t);
  g.data2 = uint16_t(t >> 32);
  g.data3 = uint16_t(((t >> 48) & 0x0FFF) | 0x1000);
  g.data4[0] = uint8_t(0x80 | ((sClockSequence >> 8) & 0x1F));
  g.data4[1] = uint8_t(sClockSequence);
  g.data4[2] = uint8_t(node[0] | 0x80);
  for (int i = 1; i < 6; ++i) g.data4[2 + i] = uint8_t(node[i]);
  palGuidMutex()->release(&own);
  return g;
}

extern "C" tSSGUID tSSGUID_generateGUID(int32_t *status) { return tSSGUID::generateGUID(status); }

void palGuidKSetState(uint64_t lastTimestamp, uint32_t counter, uint16_t clockSequence, uint32_t randomState) {
  int32_t own = 0;
  if (palGuidMutex()) palGuidMutex()->acquire(iSync::kTimeoutInfinite, &own);
  sLastTimestamp = lastTimestamp;
  sCounter = counter;
  sClockSequence = clockSequence;
  sRandomState = randomState;
  if (palGuidMutex()) palGuidMutex()->release(&own);
}
