// System information: the operating system and its version, calendar time and
// the tick length as signed 64.64 fixed-point seconds, physical memory,
// processor count and the kernel's pointer size.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/foundation/FixedPoint.h"

using tPALTime = nQVSS100::tFixedPoint128<64, true>;

class QV_EXPORT tPALSysInfo {
 public:
  // Seconds since 1904-01-01 00:00:00 UTC.
  static tPALTime getTime(int32_t *status);
  // Seconds per tick of the absolute time counter; the status is not used.
  static tPALTime getTimeResolution(int32_t *status);
  static uint64_t getPhysicalMemorySize(int32_t *status);
  static uint32_t getActiveProcessors(int32_t *status);
  static uint32_t getPlatformPointerSizeInBytes(int32_t *status);
};

constexpr uint64_t kPalSecondsFrom1904To1970 = 2082844800ull;

QV_EXPORT int32_t sysInfoInit(void *context);
QV_EXPORT int32_t sysInfoCleanup(void *context);
// Parses a kernel release text ("13.4.0") into the major and minor numbers.
QV_EXPORT void sysInfoParseRelease(const char *release, uint32_t *major, uint32_t *minor);

extern "C" {
QV_EXPORT uint32_t sysInfoGetOS(void);
QV_EXPORT uint32_t sysInfoGetOSMajor(void);
QV_EXPORT uint32_t sysInfoGetOSMinor(void);
}
