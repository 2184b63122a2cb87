// The init/cleanup table walker, shared by the user library and the kernel
// module; each build supplies initClnTables and gInitClnLogModule.
#include "qv/pal/palInitCln.h"

namespace {

const char *const kEventNames[4] = {"kInitClnPackage", "kInitCln1stProcess", "kInitClnEveryProcess",
                                    "kInitClnEveryThread"};
const char kPlatformName[] = "MacOSX";
tInitClnTestHook sTestHook = nullptr;

// A test hook that answers nonzero replaces the row's own call with that status. The acquire load
// pairs with the release store in initClnSetTestHook.
int32_t callRow(tInitClnEvent event, const tInitClnRow &row, bool init) {
  if (tInitClnTestHook hook = __atomic_load_n(&sTestHook, __ATOMIC_ACQUIRE)) {
    if (int32_t injected = hook(event, row.module, init)) return injected;
  }
  return init ? row.init(row.initContext) : row.cleanup(row.cleanupContext);
}

void logCleanupFailure(tInitClnEvent event, const tInitClnRow &row, int32_t status) {
  _palLogEvent(gInitClnLogModule, "./source/initcln/initcln:75 - ", kPalLogWarning, "",
               "%s: Cleanup %s: %s: failed! status=%d\n", kPlatformName, kEventNames[event], row.module, status);
}

// Calls the cleanups from row `last` back to the first real row.
int32_t cleanupFrom(tInitClnEvent event, const tInitClnRow *first, const tInitClnRow *last, bool *called) {
  // Failures are logged but do not stop the walk. The result is the status of the last cleanup
  // called, which is that of the earliest row with one, and 0 when none ran.
  int32_t result = 0;
  for (const tInitClnRow *row = last; row >= first; --row) {
    if (!row->cleanup) continue;
    int32_t st = callRow(event, *row, false);
    if (st < 0) logCleanupFailure(event, *row, st);
    result = st;
    if (called) *called = true;
  }
  return result;
}

}  // namespace

int32_t initMgr(tInitClnEvent event) {
  // Events past kInitClnEveryThread give kPalErrNotSupported before any table is read.
  if (event > kInitClnEveryThread) return kPalErrNotSupported;
  if (event == kInitClnPackage) {
    char version[20];
    tSSVersion_toStringInterface(palGetCurrentVersionForC(), version);
    pkgModulePackageEventLog(nullptr, "qvpal", version, "initMgr", reinterpret_cast<void *>(&initMgr));
  }
  // Each table starts with a sentinel row and ends at a row with a null module.
  const tInitClnRow *first = initClnTables[event] + 1;  // past the sentinel
  int32_t result = 0;
  for (const tInitClnRow *row = first; row->module; ++row) {
    // Rows without init are skipped. A failing init is logged, the rows before it are cleaned up
    // in reverse and its status is returned; the failing row itself gets no cleanup.
    if (!row->init) continue;
    int32_t st = callRow(event, *row, true);
    if (st < 0) {
      _palLogEvent(gInitClnLogModule, "./source/initcln/initcln:147 - ", kPalLogWarning, "",
                   "%s: Init %s: %s: failed! status=%d\n", kPlatformName, kEventNames[event], row->module, st);
      cleanupFrom(event, first, row - 1, nullptr);
      return st;
    }
    result = st;
  }
  return result;
}

int32_t cleanupMgr(tInitClnEvent event) {
  if (event > kInitClnEveryThread) return kPalErrNotSupported;
  const tInitClnRow *first = initClnTables[event] + 1;
  const tInitClnRow *last = first;
  while (last->module) ++last;
  // Every row is cleaned up, last to first.
  return cleanupFrom(event, first, last - 1, nullptr);
}

int32_t debugInit(void *) { return 0; }
int32_t debugCleanup(void *) { return 0; }

extern "C" void pkgModulePackageEventLog(void *, const char *, const char *, const char *, void *) {}

extern "C" void initClnSetTestHook(tInitClnTestHook hook) { __atomic_store_n(&sTestHook, hook, __ATOMIC_RELEASE); }
