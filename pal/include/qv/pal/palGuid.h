// Time-based 128-bit identifiers (RFC 4122 version 1 layout, node bytes from
// a pseudo-random generator) and the layer's subtractive random numbers.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

struct QV_EXPORT tSSGUID {
  uint32_t data1 = 0;  // time low
  uint16_t data2 = 0;  // time mid
  uint16_t data3 = 0;  // time high and version
  uint8_t data4[8] = {};  // clock sequence high, low, six node bytes

  // The zero identifier on failure.
  static tSSGUID generateGUID(int32_t *status);
  // -50000 for a text that is not a 36-character identifier (nothing written).
  void _fromString(const char *text, int32_t *status);
};
static_assert(sizeof(tSSGUID) == 16);

QV_EXPORT int32_t tSSGUIDInit(void *context);
QV_EXPORT int32_t tSSGUIDCleanup(void *context);

// The subtractive generator: 55 table words and two indexes.
struct ___stlRandomNumberGenerator {
  uint32_t table[55];
  uint32_t first;
  uint32_t second;
  void seed(uint32_t s);
  uint32_t next(uint32_t bound);
};

extern "C" {
QV_EXPORT tSSGUID tSSGUID_generateGUID(int32_t *status);
QV_EXPORT void tSSGUID_fromString(const char *text, tSSGUID *out, int32_t *status);
// Writes 36 characters and the terminator (buffer of at least 37 bytes).
QV_EXPORT int tSSGUID_toString(const tSSGUID *guid, char *buffer, int32_t *status);
QV_EXPORT uint32_t tSSGUID_equals(const tSSGUID *a, const tSSGUID *b);
QV_EXPORT uint32_t tSSGUID_notEquals(const tSSGUID *a, const tSSGUID *b);
QV_EXPORT uint32_t tSSGUID_lessThan(const tSSGUID *a, const tSSGUID *b);
QV_EXPORT uint32_t tSSGUID_greaterThan(const tSSGUID *a, const tSSGUID *b);
QV_EXPORT uint32_t tSSGUID_lessThanEquals(const tSSGUID *a, const tSSGUID *b);
QV_EXPORT uint32_t tSSGUID_greaterThanEquals(const tSSGUID *a, const tSSGUID *b);
QV_EXPORT void ssSeedRandom(uint32_t seed);
QV_EXPORT uint32_t ssRandom(uint32_t bound);
}
