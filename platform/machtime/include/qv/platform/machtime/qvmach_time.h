// Stand-in for Darwin's Mach time and sysctl queries that the platform layer
// reads: the absolute tick counter and its timebase, and the physical-memory
// size setting. On Linux the counter is CLOCK_MONOTONIC in nanoseconds, so the
// timebase is 1/1; "hw.memsize" comes from sysconf. Other sysctl names answer
// ENOENT.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;

// Ticks of the monotonic clock (nanoseconds), never going back.
uint64_t mach_absolute_time(void);
// Always {1, 1}; answers 0 (KERN_SUCCESS), or 4 (KERN_INVALID_ARGUMENT) for null.
int mach_timebase_info(mach_timebase_info_data_t *info);
// Only "hw.memsize" (unsigned 64-bit); -1 with errno set otherwise.
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen);

#ifdef __cplusplus
}
#endif
