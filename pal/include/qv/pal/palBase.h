// Lowest services of the platform-abstraction layer: the status rule, log
// lines, debug printing, the packed version word and the NUL-terminated
// string helpers. The same source builds into the user library and the
// kernel module.
//
// Status rule: a PAL status is a signed 32-bit value passed by pointer as the
// last argument (0 success, > 0 warning, < 0 error). An operation entered with
// an error does nothing; a failure is stored only when no error is there yet
// (first error wins); a warning never replaces an error.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "qv/pal/palStatus.h"

#ifndef QV_EXPORT
#define QV_EXPORT __attribute__((visibility("default")))
#endif

inline bool palIsError(int32_t s) { return s < 0; }
// Stores code unless *status already holds an error.
inline void palSetError(int32_t *status, int32_t code) {
  if (status && *status >= 0) *status = code;
}
// Merges a callee's result r into *status by the status rule.
inline void palMergeStatus(int32_t *status, int32_t r) {
  if (!status || *status < 0) return;
  if (*status == 0 || r < 0) *status = r;
}

// Packed version word: major (31-24), minor (23-20), update (19-16), stage
// (15-14: 0 d, 1 a, 2 b, 3 f), then the build (13-0) for beta/final, or a
// second number (13-9) and the build (8-0) for development/alpha.
struct QV_EXPORT tSSVersion {
  uint32_t word;
  // Both write at most 17 bytes including the terminator.
  void toString(char *buffer) const;
  void toStringInterface(char *buffer) const;
};

enum : uint32_t {
  kPalCurrentVersion = 0x1400C001,          // 20.0.0f1
  kPalOldestCompatibleVersion = 0x0110C004,  // 1.1.0f4
};

QV_EXPORT void palGetCurrentVersion(tSSVersion *version);
QV_EXPORT void palGetOldestCompatibleVersion(tSSVersion *version);
QV_EXPORT int32_t palCompareVersion(const tSSVersion &otherCurrent, const tSSVersion &otherOldest);

// Log levels: the lower, the more severe; a level takes the severity word of
// the lowest name at or above it (above kPalLogInfo: that of kPalLogInfo).
enum : int32_t { kPalLogFatal = 10, kPalLogWarning = 20, kPalLogNotice = 30, kPalLogInfo = 40 };

extern "C" {
QV_EXPORT int32_t palStatusSetStatusWithErrorDetails(int32_t current, int32_t newStatus, const void *details);

// Log line: "[module] [component] " + severity word + location + message,
// at most 1023 characters, ending in a line feed when cut; to the system log.
QV_EXPORT void _palLogEvent(const char *module, const char *location, int32_t level, const char *component,
                            const char *format, ...) __attribute__((format(printf, 5, 6)));
QV_EXPORT int32_t _palPrintToLog(int32_t level, const char *text);
QV_EXPORT int ssprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
QV_EXPORT void _ssprintf(const char *text);
QV_EXPORT int _ssDebugPrintf(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
QV_EXPORT void ssHalt(void);
QV_EXPORT void _ssDebugPrintRawStack(void);
QV_EXPORT int32_t _palGetCallStack(int32_t maxCount, void *ignored, void **frames);
// The severity word of a level (" Fatal: ", " Warning: ", " Notice: ", " Info: ").
QV_EXPORT const char *palSeverityWord(int32_t level);

QV_EXPORT uint32_t palGetCurrentVersionForC(void);
QV_EXPORT uint32_t palGetOldestCompatibleVersionForC(void);
QV_EXPORT int32_t palCompareVersionForC(uint32_t otherCurrent, uint32_t otherOldest);
QV_EXPORT int32_t tSSVersion_check(uint32_t firstCurrent, uint32_t firstOldest, uint32_t secondCurrent,
                                   uint32_t secondOldest);
QV_EXPORT void tSSVersion_toString(uint32_t version, char *buffer);
QV_EXPORT void tSSVersion_toStringInterface(uint32_t version, char *buffer);

QV_EXPORT uint32_t palStrLen(const char *text);
QV_EXPORT int palStrCmp(const char *a, const char *b);
QV_EXPORT int palStriCmp(const char *a, const char *b);
QV_EXPORT int palStrnCmp(const char *a, const char *b, uint32_t count);
QV_EXPORT int palStrniCmp(const char *a, const char *b, uint32_t count);
QV_EXPORT char *palStrCpy(char *dst, const char *src, uint32_t size);
QV_EXPORT char *palStrnCpy(char *dst, const char *src, uint32_t count);
QV_EXPORT char *palStrCat(char *dst, const char *src, uint32_t size);
QV_EXPORT uint32_t palASCIIToU32Base10(const char *text);
QV_EXPORT uint32_t palASCIIToU32Base16(const char *text);
QV_EXPORT int palSNPrintf(char *buffer, uint32_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
QV_EXPORT int palVSNPrintf(char *buffer, uint32_t size, const char *format, va_list args);
QV_EXPORT int palSPrintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
}

// Location text of a log line: "file:line - ".
#define PAL_STR2(x) #x
#define PAL_STR(x) PAL_STR2(x)
#define PAL_LOCATION __FILE__ ":" PAL_STR(__LINE__) " - "
// The layer logs its own failures as warnings under module "paluser".
#define PAL_LOG_FAILURE(...) _palLogEvent("paluser", PAL_LOCATION, kPalLogWarning, "", __VA_ARGS__)
