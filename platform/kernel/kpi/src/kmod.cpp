// Module loader: dlopen, init routines, kmod start/stop, personalities.
#include "internal.h"
#include "qv/platform/kernel/kpi/IOService.h"
#include "qv/platform/kernel/kpi/kmod.h"

#include <ctype.h>
#include <dlfcn.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace kpi {

// One record per module whose start succeeded. The handle keeps the shared object open, and info
// points into that object, so info is valid only until kextUnload calls dlclose. The name is a
// copy taken from info->name.
struct LoadedModule {
  void *handle = nullptr;
  kmod_info_t *info = nullptr;
  std::string name;
};

namespace {

// Guards only the gModules list. Load and unload take it just around list reads and edits, so
// module start, stop and catalogue calls run without it held.
std::mutex gModulesMutex;
std::vector<LoadedModule *> gModules;

// Runs a null-terminated array of function pointers in order. A null array runs nothing.
void runRoutines(const kmod_routine_t *routines) {
  for (; routines && *routines; ++routines) (*routines)();
}

// Each personality is a null-terminated run of alternating key and value strings. A value made
// only of decimal digits becomes a 32-bit OSNumber, and anything else, including an empty value,
// becomes an OSString. For example, {"IOProbeScore","1000","IOClass","Foo"} yields the number 1000
// and the string "Foo". Every dictionary also gets CFBundleIdentifier set to the module name,
// which bundleMatch later matches on. The caller owns the returned array.
OSArray *buildPersonalities(const kmod_info_t *info) {
  OSArray *all = OSArray::withCapacity(2);
  for (const kmod_personality_t *p = info->personalities; p && *p; ++p) {
    OSDictionary *d = OSDictionary::withCapacity(8);
    // Stops at the first pair whose key or value is null, so an odd trailing key is ignored.
    for (const char *const *kv = *p; kv[0] && kv[1]; kv += 2) {
      const char *v = kv[1];
      bool digits = *v != 0;
      for (const char *c = v; *c; ++c) digits = digits && isdigit(static_cast<unsigned char>(*c));
      OSObject *o = digits ? static_cast<OSObject *>(OSNumber::withNumber(strtoull(v, nullptr, 10), 32))
                           : static_cast<OSObject *>(OSString::withCString(v));
      d->setObject(kv[0], o);
      // setObject retains, so this drops the creation reference and leaves the dictionary as sole
      // owner.
      o->release();
    }
    OSString *id = OSString::withCString(info->name);
    d->setObject("CFBundleIdentifier", id);
    id->release();
    all->setObject(d);
    d->release();
  }
  return all;
}

// Matches on CFBundleIdentifier alone, so removeDrivers takes out every personality that
// buildPersonalities tagged with this module's name.
OSDictionary *bundleMatch(const char *name) {
  OSDictionary *d = OSDictionary::withCapacity(1);
  OSString *id = OSString::withCString(name);
  d->setObject("CFBundleIdentifier", id);
  id->release();
  return d;
}

}  // namespace

LoadedModule *kextFind(const char *bundleIdentifier) {
  std::lock_guard<std::mutex> g(gModulesMutex);
  for (LoadedModule *m : gModules)
    if (m->name == bundleIdentifier) return m;
  return nullptr;
}

// The order is: open, require kmod_info, refuse a duplicate name, require every dependency to be
// loaded already, then preInit, init routines and start. Only after start succeeds is the module
// listed and are its personalities added. A start failure runs the term routines before closing,
// so init and term stay paired.
IOReturn kextLoad(const char *path, const LoadOptions &options, LoadedModule **module) {
  void *h = dlopen(path, RTLD_NOW | (options.global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!h) {
    IOLog("kextload: %s\n", dlerror());
    return kIOReturnError;
  }
  auto *info = static_cast<kmod_info_t *>(dlsym(h, "kmod_info"));
  if (!info || !info->name) {
    IOLog("kextload: %s has no kmod_info\n", path);
    dlclose(h);
    return kIOReturnError;
  }
  // A module with the same name is already loaded, so the newly opened handle is closed and the
  // existing one is left alone.
  if (kextFind(info->name)) {
    dlclose(h);
    return kIOReturnExclusiveAccess;
  }
  for (const char *const *d = info->dependencies; d && *d; ++d) {
    if (!kextFind(*d)) {
      IOLog("kextload: %s needs %s\n", info->name, *d);
      dlclose(h);
      return kIOReturnUnsupported;
    }
  }
  // preInit sees the handle before any of the module's own routines run.
  if (options.preInit) options.preInit(h, options.preInitContext);
  runRoutines(info->init_routines);
  if (info->start && info->start(info, nullptr) != KERN_SUCCESS) {
    runRoutines(info->term_routines);
    dlclose(h);
    return KERN_FAILURE;
  }
  // Listed only after start, so kextFind cannot find a module whose start is still running or has
  // failed.
  auto *m = new LoadedModule{h, info, info->name};
  {
    std::lock_guard<std::mutex> g(gModulesMutex);
    gModules.push_back(m);
  }
  OSArray *personalities = buildPersonalities(info);
  gIOCatalogue->addDrivers(personalities, true);
  personalities->release();
  if (module) *module = m;
  return kIOReturnSuccess;
}

// Refused while any loaded module names this one as a dependency. Otherwise personalities are
// removed before stop, and the record is unlisted and m deleted only after the term routines. The
// caller must not use m after a success.
IOReturn kextUnload(LoadedModule *m) {
  {
    std::lock_guard<std::mutex> g(gModulesMutex);
    for (LoadedModule *other : gModules)
      for (const char *const *d = other->info->dependencies; d && *d; ++d)
        if (m->name == *d) return kIOReturnExclusiveAccess;
  }
  OSDictionary *match = bundleMatch(m->info->name);
  gIOCatalogue->removeDrivers(match, true);
  match->release();
  // When stop refuses, the module stays listed and the personalities removed just above are added
  // back.
  if (m->info->stop && m->info->stop(m->info, nullptr) != KERN_SUCCESS) {
    // Refused: the module stays, with its personalities matched again.
    OSArray *personalities = buildPersonalities(m->info);
    gIOCatalogue->addDrivers(personalities, true);
    personalities->release();
    return KERN_FAILURE;
  }
  runRoutines(m->info->term_routines);
  {
    std::lock_guard<std::mutex> g(gModulesMutex);
    for (size_t i = 0; i < gModules.size(); ++i)
      if (gModules[i] == m) gModules.erase(gModules.begin() + long(i));
  }
  // The handle is closed last, because the term routines and info live inside the loaded object.
  dlclose(m->handle);
  delete m;
  return kIOReturnSuccess;
}

void *kextSymbol(LoadedModule *module, const char *name) { return dlsym(module->handle, name); }
const kmod_info_t *kextInfo(LoadedModule *module) { return module->info; }

}  // namespace kpi
