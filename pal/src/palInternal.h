// Internals of the layer shared by its user and kernel builds.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "qv/pal/palBase.h"  // palSetError

// Whether a status is given and holds an error.
inline bool palFailed(const int32_t *status) { return status && *status < 0; }
// Whether a size or offset fits 32 bits; kPalErrTooLarge into the status
// where it does not.
inline bool palFits32(uint64_t value, int32_t *status) {
  if (value <= 0xFFFFFFFFull) return true;
  palSetError(status, kPalErrTooLarge);
  return false;
}

constexpr uint32_t kPalLogLineSize = 1024;

// Composes the log line of _palLogEvent without writing it anywhere.
void palFormatLogLine(char (&line)[kPalLogLineSize], const char *module, const char *location, int32_t level,
                      const char *component, const char *format, va_list args);

// Sets the GUID generator's previous timestamp (tests: a clock that went back).
void palGuidSetPreviousTimestamp(uint64_t timestamp);

// Heap chains (local, fixed-size and shared-memory heaps). A heap grows by
// a new heap twice the size it grows from, so that a chain stays short;
// past kPimmGrowthDoublingLimit each new heap is kPimmGrowthStep bytes, so
// that doubling never asks for more at once. Only the low 31 bits of the
// size count.
constexpr uint64_t kPimmGrowthDoublingLimit = 500000, kPimmGrowthStep = 1000000;
inline uint64_t pimmGrowthTarget(uint64_t size) {
  return (size & 0x7FFFFFFF) > kPimmGrowthDoublingLimit ? kPimmGrowthStep : 2 * size;
}
// A chain gives an empty grown heap back only once its grown heaps hold
// kPimmCompactionMinimum bytes (a smaller chain is kept for the next burst),
// and then only the empty heap at which the empty ones, counted from the
// second heap on, reach kPimmCompactionPercent of those bytes: a chain still
// busy near its peak does not make and destroy heaps on every release.
constexpr uint64_t kPimmCompactionMinimum = 1000000, kPimmCompactionPercent = 75;
