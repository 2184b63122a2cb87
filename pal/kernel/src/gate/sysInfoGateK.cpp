// Stubs of gate interfaces 1 (package) and 2 (system information).
#include "qv/pal/kernel/gateK.h"

#include "qv/pal/palSysInfo.h"

// Targets of the stubs below: each fills out-parameters or returns a value, and reports through a
// status pointer.
void sysInfoGetTimeMacOSX(uint64_t &seconds, uint64_t &fraction, int32_t *status);
uint32_t sysInfoGetActiveProcessorsMacOSX(int32_t *status);
uint32_t sysInfoGetPlatformPointerSizeInBytes(int32_t *status);

namespace {

using StatusArg = tGateStatusArg;

// 1.0: the package version check; a status result.
void stubCheckVersion(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t version;
  // A short request ends the call with no reply body.
  if (!r.u32(version, gs)) return;
  int32_t result = checkPackageVersion(&version);
  // A nonzero check result is the reply; a zero result is replaced by the gate status, so a gate
  // warning still reaches the caller.
  w.u32(uint32_t(result ? result : *gs), gs);
}

// 2.0: the calendar time as seconds since 1904 and a binary fraction.
void stubGetTime(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint64_t seconds, fraction;
  StatusArg st;
  // Seconds and fraction arrive as request items before the status, and the target overwrites
  // them.
  if (!r.u64(seconds, gs) || !r.u64(fraction, gs) || !st.read(r, gs)) return;
  sysInfoGetTimeMacOSX(seconds, fraction, st.element);
  if (*gs < 0) return;
  w.u64(seconds, gs);
  w.u64(fraction, gs);
  st.write(w, gs);
}

template <uint32_t (*Target)(int32_t *)>
void stubU32(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  StatusArg st;
  if (!st.read(r, gs)) return;
  int32_t local = 0;
  // A null status element is replaced by a local one, so the target always gets a writable status.
  uint32_t value = Target(st.element ? st.element : &local);
  if (*gs < 0) return;
  w.u32(value, gs);
  st.write(w, gs);
}

}  // namespace

constinit const tGateStubTable<palgate::package::kMethodCount> packageStubTable =
    gateStubTable<palgate::package::kMethodCount>({
        {palgate::package::kCheckVersion, stubCheckVersion},
    });
// Maps the system-information methods to their stubs; both 32-bit queries share stubU32.
constinit const tGateStubTable<palgate::sysinfo::kMethodCount> sysInfoStubTable =
    gateStubTable<palgate::sysinfo::kMethodCount>({
        {palgate::sysinfo::kGetTime, stubGetTime},
        {palgate::sysinfo::kGetActiveProcessors, stubU32<sysInfoGetActiveProcessorsMacOSX>},
        {palgate::sysinfo::kGetPointerSizeInBytes, stubU32<sysInfoGetPlatformPointerSizeInBytes>},
    });
