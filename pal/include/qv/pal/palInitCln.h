// The init/cleanup table walker of the layer. Each build (the user library,
// the kernel module) defines its own table and the module name its log lines
// carry; the walker is the same source in both.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

enum tInitClnEvent : uint32_t {
  kInitClnPackage = 0,
  kInitCln1stProcess = 1,
  kInitClnEveryProcess = 2,
  kInitClnEveryThread = 3,
};

typedef int32_t (*tInitClnFunction)(void *context);

// One row; a list starts with an all-null sentinel and ends with a row whose
// name is null.
struct tInitClnRow {
  const char *module;
  tInitClnFunction init;
  void *initContext;
  tInitClnFunction cleanup;
  void *cleanupContext;
};

// Defined by each build: the four lists indexed by event, and the module name
// of the walker's log lines ("paluser", "palkern").
extern const tInitClnRow *const initClnTables[4];
extern const char *const gInitClnLogModule;

QV_EXPORT int32_t initMgr(tInitClnEvent event);
QV_EXPORT int32_t cleanupMgr(tInitClnEvent event);
QV_EXPORT int32_t debugInit(void *context);
QV_EXPORT int32_t debugCleanup(void *context);
extern "C" QV_EXPORT void pkgModulePackageEventLog(void *ignored, const char *package, const char *version,
                                                   const char *caller, void *callerAddress);

// Test seam: called before every row function; a non-zero answer is taken as
// the row's status and the function is not called. Null removes it.
typedef int32_t (*tInitClnTestHook)(tInitClnEvent event, const char *module, bool init);
extern "C" QV_EXPORT void initClnSetTestHook(tInitClnTestHook hook);
