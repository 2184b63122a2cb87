// Loading the carriols named by the descriptor files, their initialise and
// finalise calls, unloading, and the bundle services.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "internal.h"
#include "qv/platform/cf/bundle.h"

int qvvisaAnyCarriolsLoaded = 0;
int qvvisaCarriolCodeResident = 0;
int qvvisaAllCarriolsLoaded = 0;

namespace {

struct CarriolConfig {
  ViUInt16 enabled;
  std::string name;
};
struct LoadedCarriol {
  std::string libName;  // empty for a disabled or failed entry
  visaLibHandle bundle = nullptr;
};

std::vector<CarriolConfig> *gConfig = nullptr;
std::vector<LoadedCarriol> *gLoaded = nullptr;
bool gUnloadedUnexpectedly = false;
bool gCurrentlyUnloading = false;

// Descriptor names contain ".ini" and end right after its first occurrence.
bool isDescriptorName(const char *name) {
  const char *p = strstr(name, ".ini");
  return p && p[4] == 0;
}

std::string descriptorFolder() {
  char root[1024];
  visaFrameworkPath(root);
  std::string r = root;
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r + "/QVvisa/Carriol/";
}

ViStatus coreUnloadCallback() {
  if (gCurrentlyUnloading) return VI_SUCCESS_NCHAIN;
  gUnloadedUnexpectedly = true;
  visaDllUnloading = 1;
  visaLocalTmo = 0;
  return 0;
}

void freeLists() {
  delete gConfig;
  delete gLoaded;
  gConfig = nullptr;
  gLoaded = nullptr;
}

}  // namespace

// Scans the descriptor files into the configuration list; returns the number of entries.
int qvvisaConfigGetNumCarriols(std::vector<CarriolConfig> &list) try {
  const std::string folder = descriptorFolder();
  DIR *dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  try {
    while (struct dirent *ent = ::readdir(dir)) {
      if (!isDescriptorName(ent->d_name)) continue;
      const std::string file = folder + ent->d_name;
      ViInt32 count = 0;
      visaGetIniLong(file.c_str(), "CARRIOLS", "NumberOfCarriols", 0, &count);
      if (count <= 0) continue;
      if (count > 1024) count = 1024;  // a descriptor names a handful of carriols
      for (ViInt32 i = 0; i < count; ++i) {
        CarriolConfig c{0, {}};
        ViInt16 enabled = 1;
        visaGetIniIndexShort(file.c_str(), "CARRIOLS", "carriolEnabled", i, 1, &enabled);
        c.enabled = enabled != 0;
        if (c.enabled) {
          char name[1024];
          visaGetIniIndexStringIntoBuffer(file.c_str(), "CARRIOLS", "LibName", i, "", name, sizeof name);
          c.name = name;
        }
        list.push_back(std::move(c));
      }
    }
  } catch (...) {
    // keep what the scan has
  }
  ::closedir(dir);
  return static_cast<int>(list.size());
} catch (...) {
  return static_cast<int>(list.size());
}

int qvvisaCarriolsLoaded() { return qvvisaAnyCarriolsLoaded && gConfig && gLoaded; }

ViStatus qvvisaLoadCarriolLibs() {
  if (qvvisaCarriolsLoaded()) return VI_ERROR_SYSTEM_ERROR;
  qvvisaSetUnloadCallback(coreUnloadCallback);
  gUnloadedUnexpectedly = false;
  freeLists();
  try {
    gConfig = new std::vector<CarriolConfig>;
    if (qvvisaConfigGetNumCarriols(*gConfig) == 0) {
      freeLists();
      return VI_ERROR_LIBRARY_NFOUND;
    }
    gLoaded = new std::vector<LoadedCarriol>(gConfig->size());
  } catch (...) {
    freeLists();
    return VI_ERROR_ALLOC;
  }
  qvvisaLoadRsrcConfigInfo();
  qvvisaConfigFileCheckUpdates(0);
  ViStatus status = VI_SUCCESS;
  int loaded = 0;
  for (size_t i = 0; i < gConfig->size(); ++i) {
    const CarriolConfig &c = (*gConfig)[i];
    if (!c.enabled) continue;
    visaLibHandle bundle = nullptr;
    if (visaLibLoad(c.name.c_str(), &bundle) == VI_SUCCESS) {
      visaProc entry = nullptr;
      visaLibSymbol(bundle, "bundleLoad", &entry);  // loading runs the carriol's initialisers
      if (qvcfBundleIsExecutableLoaded(static_cast<qvcfBundleRef>(bundle))) {
        (*gLoaded)[i].bundle = bundle;
        (*gLoaded)[i].libName = c.name;
        ++loaded;
        continue;
      }
      // Found but not loadable (a library it links is missing); the lookup
      // above traced the loader's message.
      visaLibFree(bundle);
    } else {
      qvvisaTraceMessage("Cannot load Carriol \"%s\"", c.name.c_str());
    }
    status = VI_WARN_CONFIG_NLOADED;
  }
  qvvisaConfigFileCheckUpdates(1);
  if (loaded == 0) {
    freeLists();
    return VI_ERROR_LIBRARY_NFOUND;
  }
  qvvisaAnyCarriolsLoaded = 1;
  qvvisaAllCarriolsLoaded = status == VI_SUCCESS;
  return status;
}

ViStatus qvvisaInitializeCarriols() {
  ViStatus result = VI_SUCCESS;
  if (!gLoaded) return result;
  for (auto &c : *gLoaded) {
    if (!c.bundle) continue;
    visaProc fn = nullptr;
    if (visaLibSymbol(c.bundle, "InitializeCarriol", &fn) != VI_SUCCESS || !fn) continue;
    ViStatus st = reinterpret_cast<visaInitializeCarriolFn>(fn)(c.bundle);
    if (st < VI_SUCCESS) result = st;
  }
  if (result < VI_SUCCESS) qvvisaAllCarriolsLoaded = 0;
  return result;
}

void qvvisaFinalizeCarriols() {
  if (!gLoaded) return;
  for (auto &c : *gLoaded) {
    if (!c.bundle) continue;
    visaProc fn = nullptr;
    if (visaLibSymbol(c.bundle, "FinalizeCarriol", &fn) == VI_SUCCESS && fn)
      reinterpret_cast<visaFinalizeCarriolFn>(fn)();
  }
}

ViStatus qvvisaUnloadCarriolLibs() {
  if (!qvvisaAnyCarriolsLoaded || !gLoaded || !gConfig) return VI_WARN_NULL_OBJECT;
  // After an unexpected unload (the process is exiting and the carriols'
  // finalisers already ran) nothing calls into them any more; the bundle
  // references are still dropped so nothing is left behind.
  gCurrentlyUnloading = !gUnloadedUnexpectedly;
  qvvisaCarriolCodeResident = 0;
  for (auto &c : *gLoaded) {
    if (!c.bundle) continue;
    char exe[4096];
    qvvisaCopyString(exe, sizeof exe, qvcfBundleGetExecutablePath(static_cast<qvcfBundleRef>(c.bundle)));
    visaLibFree(c.bundle);
    c.bundle = nullptr;
    // Code the dynamic loader keeps (not unloadable) keeps its registered tables valid.
    if (qvcfExecutableIsLoaded(exe)) qvvisaCarriolCodeResident = 1;
  }
  gCurrentlyUnloading = false;
  freeLists();
  qvvisaAnyCarriolsLoaded = 0;
  qvvisaAllCarriolsLoaded = 0;
  qvvisaSetUnloadCallback(nullptr);
  return VI_SUCCESS;
}

// ---------------------------------------------------------------- bundle services

extern "C" QV_EXPORT ViStatus visaLibLoad(const char *name, visaLibHandle *result) {
  if (!result) return VI_ERROR_USER_BUF;
  *result = nullptr;
  if (!name || !*name) return VI_ERROR_LIBRARY_NFOUND;
  // A bare name is looked up in the library's bundle folder only, never
  // relative to the working directory, so no stray file there gets loaded.
  qvcfBundleRef b = nullptr;
  if (strchr(name, '/')) {
    b = qvcfBundleCreate(name);
  } else {
    char path[2048];
    snprintf(path, sizeof path, "%s%s", kVisaBundleFolder, name);
    b = qvcfBundleCreate(path);
  }
  if (!b) return VI_ERROR_LIBRARY_NFOUND;
  *result = b;
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaLibSymbol(visaLibHandle bundle, const char *name, visaProc *result) {
  if (result) *result = nullptr;
  if (!bundle || !name || !result) return VI_ERROR_LIBRARY_NFOUND;
  const auto b = static_cast<qvcfBundleRef>(bundle);
  const bool untried = !qvcfBundleIsExecutableLoaded(b) && !*qvcfBundleGetLoadError(b);
  void *p = qvcfBundleGetFunctionPointerForName(b, name);
  if (!p && untried && *qvcfBundleGetLoadError(b)) {
    // The first lookup loads the library (a carriol, a device plug-in); when
    // that fails, the dynamic loader's message says why, once.
    qvvisaTraceMessage("Cannot load library: %s", qvcfBundleGetLoadError(b));
  }
  if (!p) return VI_ERROR_LIBRARY_NFOUND;
  *result = reinterpret_cast<visaProc>(p);
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaLibFree(visaLibHandle bundle) {
  if (!bundle) return VI_ERROR_CLOSING_FAILED;
  qvcfBundleRelease(static_cast<qvcfBundleRef>(bundle));
  return VI_SUCCESS;
}
