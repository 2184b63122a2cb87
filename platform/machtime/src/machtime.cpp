/*
 * Provides Mach time and sysctl calls on Linux. The absolute counter is CLOCK_MONOTONIC in
 * nanoseconds, so the timebase is a fixed 1/1. sysctlbyname answers only reads of hw.memsize,
 * computed as physical pages times page size.
 */
#include "qv/platform/machtime/qvmach_time.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern "C" uint64_t mach_absolute_time(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds scaled to nanoseconds; 64 bits hold about 584 years of uptime.
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

extern "C" int mach_timebase_info(mach_timebase_info_data_t *info) {
  if (!info) return 4;
  info->numer = 1;
  info->denom = 1;
  return 0;
}

// Any attempt to set a value is answered like an unknown name. A null oldp is a size query that
// reports 8 bytes.
extern "C" int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *, size_t newlen) {
  if (!name || strcmp(name, "hw.memsize") != 0 || newlen != 0) {
    errno = ENOENT;
    return -1;
  }
  if (!oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (!oldp) {
    *oldlenp = sizeof(uint64_t);
    return 0;
  }
  if (*oldlenp < sizeof(uint64_t)) {
    errno = ENOMEM;
    return -1;
  }
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t bytes = uint64_t(pages) * uint64_t(size);
  memcpy(oldp, &bytes, sizeof bytes);
  *oldlenp = sizeof bytes;
  return 0;
}
