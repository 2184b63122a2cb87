// GUID text form and order, the subtractive random numbers, and the mutex
// every build's generator runs under.
#include "qv/pal/palGuid.h"

#include <new>

#include <palSyncNative.h>  // the build seam: the building target's native sync classes
#include "qv/pal/palTimer.h"
#include "palGuidMutex.h"
#include "palInternal.h"

namespace {

// Value of one hex digit in either case, -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n digits most significant first, so "1a" gives 26; callers check the characters
// beforehand.
uint32_t hexField(const char *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 16 + uint32_t(hexValue(p[i]));
  return v;
}

// Three-way order by data1, then data2, data3 and the eight data4 bytes in turn.
int compare(const tSSGUID &a, const tSSGUID &b) {
  if (a.data1 != b.data1) return a.data1 < b.data1 ? -1 : 1;
  if (a.data2 != b.data2) return a.data2 < b.data2 ? -1 : 1;
  if (a.data3 != b.data3) return a.data3 < b.data3 ? -1 : 1;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return a.data4[i] < b.data4[i] ? -1 : 1;
  return 0;
}

}  // namespace


void tSSGUID::_fromString(const char *text, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // An earlier error leaves the GUID unchanged.
  if (*status < 0) return;
  if (!text || palStrLen(text) != 36) {
    palSetError(status, kPalErrInvalidArgument);
    return;
  }
  // Hyphens must sit at 8, 13, 18 and 23 and every other character must be a hex digit, all
  // checked before any field is written.
  for (int i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : hexValue(text[i]) < 0) {
      palSetError(status, kPalErrInvalidArgument);
      return;
    }
  }
  data1 = hexField(text, 8);
  data2 = uint16_t(hexField(text + 9, 4));
  data3 = uint16_t(hexField(text + 14, 4));
  // The fourth group's two bytes come from offsets 19 and 21, the last six from 24 on in steps of
  // two.
  data4[0] = uint8_t(hexField(text + 19, 2));
  data4[1] = uint8_t(hexField(text + 21, 2));
  for (int i = 0; i < 6; ++i) data4[2 + i] = uint8_t(hexField(text + 24 + 2 * i, 2));
}


extern "C" void tSSGUID_fromString(const char *text, tSSGUID *out, int32_t *status) {
  tSSGUID g;
  g._fromString(text, status);
  // out is written whether or not parsing succeeded.
  if (out) *out = g;
}

extern "C" int tSSGUID_toString(const tSSGUID *g, char *buffer, int32_t *status) {
  if (status && *status < 0) return 0;
  if (!buffer || !g) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  // The buffer must hold 37 bytes: 36 lowercase characters and the terminator.
  return palSNPrintf(buffer, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->data1, g->data2, g->data3,
                     g->data4[0], g->data4[1], g->data4[2], g->data4[3], g->data4[4], g->data4[5], g->data4[6],
                     g->data4[7]);
}

extern "C" uint32_t tSSGUID_equals(const tSSGUID *a, const tSSGUID *b) { return compare(*a, *b) == 0; }
extern "C" uint32_t tSSGUID_notEquals(const tSSGUID *a, const tSSGUID *b) { return compare(*a, *b) != 0; }
extern "C" uint32_t tSSGUID_lessThan(const tSSGUID *a, const tSSGUID *b) { return compare(*a, *b) < 0; }
extern "C" uint32_t tSSGUID_greaterThan(const tSSGUID *a, const tSSGUID *b) { return compare(*a, *b) > 0; }
extern "C" uint32_t tSSGUID_lessThanEquals(const tSSGUID *a, const tSSGUID *b) { return compare(*a, *b) <= 0; }
extern "C" uint32_t tSSGUID_greaterThanEquals(const tSSGUID *a, const tSSGUID *b) {
  return compare(*a, *b) >= 0;
}

// ---------------------------------------------------------------- random numbers

void ___stlRandomNumberGenerator::seed(uint32_t s) {
  table[54] = s;
  uint32_t k = 1;
  // Positions (21 i) mod 55 for i = 0..53: word 34 is never written here and
  // word 54 is overwritten at i = 34, as the layer has always done.
  for (uint32_t i = 0; i < 54; ++i) {
    // Each next k is the value before it minus k, wrapping modulo 2^32.
    table[(21 * i) % 55] = k;
    uint32_t nk = s - k;
    s = k;
    k = nk;
  }
  // Four passes subtract from each word the word 31 places ahead (mod 55), spreading the seed over
  // the table.
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t i = 0; i < 55; ++i) table[i] -= table[(i + 31) % 55];
  // The two read positions start 31 apart, and next keeps that gap.
  first = 0;
  second = 31;
}

uint32_t ___stlRandomNumberGenerator::next(uint32_t bound) {
  // Both positions advance first: from first 0 and second 31, the call updates word 1 from word
  // 32. A bound of 0 answers 0 but still advances the state.
  first = (first + 1) % 55;
  second = (second + 1) % 55;
  table[first] -= table[second];
  return bound ? table[first] % bound : 0;
}

namespace {

___stlRandomNumberGenerator sRandomStorage;
___stlRandomNumberGenerator *sRandom = nullptr;

void seedOnFirstUse() {
  if (sRandom) return;
  int32_t st = 0;
  tTimerTimebasePrecise tb;
  // The first use seeds from the precise timer: counter times resolution, converted to
  // microseconds and cut to 32 bits.
  uint64_t now = tb.getCounterValue(&st) * tb.getResolutionValue(&st);
  sRandomStorage.seed(uint32_t(tTimerUtility::convert(now, tb.getResolutionTimeUnit(&st), kTimerMicrosecond, &st)));
  sRandom = &sRandomStorage;
}

}  // namespace

extern "C" void ssSeedRandom(uint32_t seed) {
  seedOnFirstUse();
  // The caller's seed replaces the timer seed that may just have been set on first use.
  sRandom->seed(seed);
}

extern "C" uint32_t ssRandom(uint32_t bound) {
  seedOnFirstUse();
  return sRandom->next(bound);
}

// Made by the "guid" row.
namespace {
// Raw storage, so the mutex is built only by tSSGUIDInit and destroyed only by tSSGUIDCleanup, not
// by static construction.
alignas(tSyncMutexFast) unsigned char sGuidMutexStorage[sizeof(tSyncMutexFast)];
tSyncMutexFast *sGuidMutex = nullptr;
}  // namespace

tSyncMutexFast *palGuidMutex() { return sGuidMutex; }

int32_t tSSGUIDInit(void *) {
  int32_t status = 0;
  iSync::tParam p;
  // The constructor's status is returned; sGuidMutex is set even when that status is an error.
  sGuidMutex = new (sGuidMutexStorage) tSyncMutexFast(p, &status);
  return status;
}

int32_t tSSGUIDCleanup(void *) {
  // Cleanup without init gives kPalErrNullOrUnregistered; afterwards palGuidMutex answers null
  // again.
  if (!sGuidMutex) return kPalErrNullOrUnregistered;
  sGuidMutex->~tSyncMutexFast();
  sGuidMutex = nullptr;
  return 0;
}
