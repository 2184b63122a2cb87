/*
 * Stand-in for kernel-extension loading.  A module is a shared object that
 * exports `kmod_info`: its name and version, the routines the loader runs
 * after dlopen (in place of the kext's C++ start-up), kmod start and stop,
 * its IOKit personalities and the modules it depends on.
 *
 * Load: dlopen (RTLD_NOW; RTLD_GLOBAL when asked, for modules whose exports
 * others link), the init routines, kmod start (KERN_FAILURE: terminators run
 * and the module closes), personalities into the catalogue, matching.
 * Unload: services started from its personalities terminate, kmod stop
 * (KERN_FAILURE refuses), terminators, dlclose.  ELF constructors of a
 * module may only build type records: they run under the loader lock.
 */
#ifndef QV_KERN_KMOD_H
#define QV_KERN_KMOD_H

#include "qv/platform/kernel/kpi/kpi.h"

extern "C" {

typedef struct kmod_info kmod_info_t;
typedef kern_return_t (*kmod_start_func_t)(kmod_info_t *info, void *data);
typedef kern_return_t (*kmod_stop_func_t)(kmod_info_t *info, void *data);
typedef void (*kmod_routine_t)(void);

/* One personality: alternating key and value texts, ending with null.
 * Values that are all digits become numbers. */
typedef const char *const *kmod_personality_t;

struct kmod_info {
  const char *name;           /* bundle identifier */
  const char *version;
  kmod_start_func_t start;    /* may be null */
  kmod_stop_func_t stop;      /* may be null */
  const kmod_routine_t *init_routines;  /* null-terminated, may be null */
  const kmod_routine_t *term_routines;  /* null-terminated, may be null */
  const kmod_personality_t *personalities;  /* null-terminated, may be null */
  const char *const *dependencies;  /* bundle identifiers, null-terminated */
};

}

namespace kpi {

struct LoadedModule;

// Called between dlopen and the init routines (tests hook the module here).
using PreInitHook = void (*)(void *dlHandle, void *context);

struct LoadOptions {
  bool global = false;
  PreInitHook preInit = nullptr;
  void *preInitContext = nullptr;
};

// kIOReturnSuccess and the module, or an error: kIOReturnNotFound-like
// kIOReturnError when the file does not load or lacks kmod_info, KERN_FAILURE
// when kmod start refuses, kIOReturnUnsupported when a dependency is missing.
KPI_EXPORT IOReturn kextLoad(const char *path, const LoadOptions &options, LoadedModule **module);
// kIOReturnSuccess, or KERN_FAILURE when kmod stop refuses (the module stays).
KPI_EXPORT IOReturn kextUnload(LoadedModule *module);
KPI_EXPORT LoadedModule *kextFind(const char *bundleIdentifier);
KPI_EXPORT void *kextSymbol(LoadedModule *module, const char *name);
KPI_EXPORT const kmod_info_t *kextInfo(LoadedModule *module);

}  // namespace kpi

#endif
