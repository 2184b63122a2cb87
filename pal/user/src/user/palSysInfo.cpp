// System information of the user build. Calendar time, the processor count
// and the kernel's pointer size come from the kernel over gate interface 2
// once the gate is open; until then the same answers are read here directly
// (CLOCK_REALTIME, the online processors, this process's pointer size), since
// asking the gate would start the kernel host for a question it need not.
#include "qv/pal/palSysInfo.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "qv/pal/user/palGate.h"
#include "qv/platform/machtime/qvmach_time.h"

namespace {

struct {
  uint32_t os = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
} sSysInfo;

constexpr uint32_t kOsCode = 7;

}  // namespace

void sysInfoParseRelease(const char *release, uint32_t *major, uint32_t *minor) {
  *major = *minor = 0;
  if (!release) return;
  *major = uint32_t(atoi(release));
  const char *dot = release;
  while (*dot && *dot != '.') ++dot;
  if (*dot) *minor = uint32_t(atoi(dot + 1));
}

int32_t sysInfoInit(void *) {
  sSysInfo.os = kOsCode;
  struct utsname u;
  if (uname(&u) != 0) return kPalErrOsCall;
  sysInfoParseRelease(u.release, &sSysInfo.major, &sSysInfo.minor);
  return 0;
}
int32_t sysInfoCleanup(void *) { return 0; }
extern "C" uint32_t sysInfoGetOS(void) { return sSysInfo.os; }
extern "C" uint32_t sysInfoGetOSMajor(void) { return sSysInfo.major; }
extern "C" uint32_t sysInfoGetOSMinor(void) { return sSysInfo.minor; }

tPALTime tPALSysInfo::getTime(int32_t *status) {
  if (status && *status < 0) return tPALTime();
  if (palGateIsOpen()) {
    uint64_t seconds = 0, fraction = 0;  // a failed call leaves them 0
    sysInfoGetTimeMacOSX(seconds, fraction, status);
    return tPALTime(fraction, seconds);
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The kernel's answer: seconds since 1904 and the fraction in 2^-64 s.
  uint64_t seconds = uint64_t(ts.tv_sec) + kPalSecondsFrom1904To1970;
  uint64_t fraction = uint64_t(ts.tv_nsec) * 18446744073ull;
  return tPALTime(fraction, seconds);
}

tPALTime tPALSysInfo::getTimeResolution(int32_t *) {
  mach_timebase_info_data_t tb{1, 1};
  mach_timebase_info(&tb);
  uint64_t q = tb.denom ? tb.numer / tb.denom : 1;
  const tPALTime t = tPALTime(q, 0).RightShift(-64, false);  // q as an integer
  return tPALTime::DivideInternal(t, tPALTime::fromInteger(1000000000), nullptr);
}

uint64_t tPALSysInfo::getPhysicalMemorySize(int32_t *status) {
  uint64_t bytes = 0;
  size_t len = sizeof bytes;
  if (sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  return bytes;
}

uint32_t tPALSysInfo::getActiveProcessors(int32_t *status) {
  if (status && *status < 0) return 0;
  if (palGateIsOpen()) return sysInfoGetActiveProcessorsMacOSX(status);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  return uint32_t(n);
}

uint32_t tPALSysInfo::getPlatformPointerSizeInBytes(int32_t *status) {
  if (status && *status < 0) return 0;
  // Asked once per process: the block references consult it on every call.
  static std::once_flag sOnce;
  static uint32_t sPointerSize = 0;
  std::call_once(sOnce, [status] {
    sPointerSize = palGateIsOpen() ? sysInfoGetPlatformPointerSizeInBytes(status) : uint32_t(sizeof(void *));
  });
  return sPointerSize;
}
