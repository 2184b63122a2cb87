// Kernel system information: OS identity and version, calendar time and tick
// length as 64.64 seconds, memory size, processor count, pointer size.
#include <qv/platform/kernel/kpi/IOService.h>

#include "qv/pal/palSysInfo.h"

namespace {

// Zero until sysInfoInit fills it, so the three OS getters below return 0 when called before init.
struct tOSRecord {
  uint32_t os, major, minor;
};
tOSRecord sOS{0, 0, 0};

constexpr uint32_t kOSIdentity = 7;
// 2^64 / 10^9 cut to an integer: nanoseconds below 10^9 times this fit in
// 64 bits and give the binary fraction of a second.
constexpr uint64_t kFractionPerNano = 18446744073ull;

// Whole seconds hidden in nanos are carried into secs first, so the fraction always comes from a
// value below 10^9. For example, secs 0 and nanos 1,500,000,000 give secs 1 and fraction
// 500,000,000 × 18446744073, about 2^63, which is half a second.
tPALTime fromNanos(uint64_t secs, uint64_t nanos) {
  secs += nanos / 1000000000ull;
  return tPALTime((nanos % 1000000000ull) * kFractionPerNano, secs);
}

}  // namespace

int32_t sysInfoInit(void *) {
  sOS = {kOSIdentity, uint32_t(version_major), uint32_t(version_minor)};
  return 0;
}
int32_t sysInfoCleanup(void *) { return 0; }
extern "C" uint32_t sysInfoGetOS(void) { return sOS.os; }
extern "C" uint32_t sysInfoGetOSMajor(void) { return sOS.major; }
extern "C" uint32_t sysInfoGetOSMinor(void) { return sOS.minor; }

tPALTime tPALSysInfo::getTime(int32_t *) {
  uint64_t secs;
  uint32_t ns;
  clock_get_calendar_nanotime(&secs, &ns);
  // The kernel counts calendar seconds from 1970; adding kPalSecondsFrom1904To1970 makes the
  // result count from 1904.
  return fromNanos(secs + kPalSecondsFrom1904To1970, ns);
}

tPALTime tPALSysInfo::getTimeResolution(int32_t *) {
  mach_timebase_info tb;
  clock_timebase_info(&tb);
  // numer/denom is nanoseconds per tick, cut to an integer: numer 125 and denom 3 give 41 ns. A
  // zero denom yields a zero resolution.
  return fromNanos(0, tb.denom ? tb.numer / tb.denom : 0);
}

uint64_t tPALSysInfo::getPhysicalMemorySize(int32_t *status) {
  uint64_t size = 0;
  size_t len = sizeof size;
  // A short or long write of the value counts as a failure, just like a failed call.
  if (sysctlbyname("hw.memsize", &size, &len, nullptr, 0) != 0 || len != sizeof size) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  return size;
}

uint32_t tPALSysInfo::getActiveProcessors(int32_t *status) {
  IORegistryEntry *cpus = IORegistryEntry::fromPath("IODeviceTree:/cpus");
  if (!cpus) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  // Each child of the device tree's cpus node is counted as one processor, and the registry entry
  // is released once it has been counted.
  uint32_t n = cpus->getChildCount(gIODTPlane);
  cpus->release();
  return n;
}

uint32_t tPALSysInfo::getPlatformPointerSizeInBytes(int32_t *) { return 8; }

// Gate targets of interface 2.
void sysInfoGetTimeMacOSX(uint64_t &seconds, uint64_t &fraction, int32_t *) {
  tPALTime t = tPALSysInfo::getTime(nullptr);
  seconds = t.integerWord();
  fraction = t.fractionWord();
}
uint32_t sysInfoGetActiveProcessorsMacOSX(int32_t *status) { return tPALSysInfo::getActiveProcessors(status); }
uint32_t sysInfoGetPlatformPointerSizeInBytes(int32_t *status) {
  return tPALSysInfo::getPlatformPointerSizeInBytes(status);
}
