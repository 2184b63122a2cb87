// Gate proxies of interfaces 1 (package) and 2 (system information).
#include "palGateCall.h"
#include "qv/pal/gate/palGateSysInfo.h"
#include "qv/pal/user/palGate.h"

namespace {
namespace package = palgate::package;
namespace sysinfo = palgate::sysinfo;
}  // namespace

// Sends the version on the package interface. When the call is entered and the reply reads with a
// non-negative local status, a nonzero value returned by the kernel is the result and zero gives
// the local status. Every other path ends in fail() and returns the local status.
int32_t _checkVersion(uint32_t version, int32_t *status) {
  palgate::tGateCall c(palgate::kInterfacePackage, status);
  if (!c.entered()) return c.local();
  c.u32(version);
  if (c.send(package::kCheckVersion, package::kReplyCheckVersion)) {
    int32_t returned = int32_t(c.r().u32());
    if (c.local() >= 0) return returned != 0 ? returned : c.local();
  }
  c.fail();
  return c.local();
}

// The current seconds and fraction go out as the request's items. The references are overwritten
// only when the reply reads without error, so a failed call leaves the caller's values untouched.
void sysInfoGetTimeMacOSX(uint64_t &seconds, uint64_t &fraction, int32_t *status) {
  palgate::tGateCall c(palgate::kInterfaceSysInfo, status);
  if (!c.entered()) return;
  c.u64(seconds);
  c.u64(fraction);
  c.st();
  if (c.send(sysinfo::kGetTime, sysinfo::kReplyGetTime)) {
    uint64_t s = c.r().u64(), f = c.r().u64();
    if (c.local() >= 0) {
      seconds = s;
      fraction = f;
      palGateReadStatus(c.r(), status, c.local());
      return;
    }
  }
  c.fail();
}

namespace {
// Shared by the two single-word queries: sends only a status slot and returns 0 on any failed
// entry, send or read.
uint32_t u32Method(uint32_t method, int32_t *status) {
  palgate::tGateCall c(palgate::kInterfaceSysInfo, status);
  if (!c.entered()) return 0;
  c.st();
  if (c.send(method, sysinfo::kReplyU32)) {
    uint32_t value = c.r().u32();
    if (c.local() >= 0) {
      palGateReadStatus(c.r(), status, c.local());
      return value;
    }
  }
  c.fail();
  return 0;
}
}  // namespace

uint32_t sysInfoGetActiveProcessorsMacOSX(int32_t *status) { return u32Method(sysinfo::kGetActiveProcessors, status); }
uint32_t sysInfoGetPlatformPointerSizeInBytes(int32_t *status) {
  return u32Method(sysinfo::kGetPointerSizeInBytes, status);
}
