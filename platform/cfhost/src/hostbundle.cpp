// Bundle identifiers over the dynamic loader's list of loaded objects.
#include "qv/platform/cfhost/hostbundle.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Names looked up with dlsym: the first in each loaded object, the second in the global scope.
constexpr const char *kIdentifierSymbol = "qvcfBundleIdentifier";
constexpr const char *kSinkSymbol = "qvcfUserNotificationSink";

std::mutex gMutex;
// One bundle per object path, kept for the life of the process.
std::map<std::string, qvcfBundleRef> *gBundles = new std::map<std::string, qvcfBundleRef>;

// dl_iterate_phdr callback; returning 0 keeps the walk going over every object. Only names
// starting with '/' are kept, so the main program never becomes a bundle here.
int collect(struct dl_phdr_info *info, size_t, void *data) {
  auto *paths = static_cast<std::vector<std::string> *>(data);
  // The main program has an empty name; the vDSO a name that is no file.
  if (info->dlpi_name && info->dlpi_name[0] == '/') paths->push_back(info->dlpi_name);
  return 0;
}

std::vector<std::string> loadedObjects() {
  std::vector<std::string> paths;
  dl_iterate_phdr(collect, &paths);
  return paths;
}

// The identifier defined by the object itself (not one of its dependencies).
const char *identifierOf(const std::string &path) {
  // RTLD_NOLOAD gives a handle only for an object already loaded, so this lookup never loads a
  // path.
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  using Identifier = const char *(*)();
  auto fn = reinterpret_cast<Identifier>(dlsym(h, kIdentifierSymbol));
  Dl_info where{};
  // dlsym on a handle also searches the object's dependencies. dladdr names the file that really
  // defines the symbol, and only a match with path counts, so a library does not take on a
  // dependency's identifier.
  const bool own = fn && dladdr(reinterpret_cast<void *>(fn), &where) && where.dli_fname && path == where.dli_fname;
  // Drops the extra reference the successful dlopen took.
  dlclose(h);
  return own ? fn() : nullptr;
}

// Looks up or makes the bundle for a path under gMutex, so concurrent callers for one path share
// one bundle. A null from qvcfBundleCreate is not cached and is tried again on the next call.
qvcfBundleRef bundleFor(const std::string &path) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gBundles->find(path);
  if (it != gBundles->end()) return it->second;
  qvcfBundleRef b = qvcfBundleCreate(path.c_str());
  if (b) (*gBundles)[path] = b;
  return b;
}

}  // namespace

extern "C" {

qvcfBundleRef qvcfBundleGetBundleWithIdentifier(const char *identifier) {
  if (!identifier) return nullptr;
  for (const auto &path : loadedObjects()) {
    const char *id = identifierOf(path);
    if (id && strcmp(id, identifier) == 0) return bundleFor(path);
  }
  return nullptr;
}

// Counts every object with a bundle, even past capacity. A call with a null array or zero capacity
// therefore measures how many slots are needed.
size_t qvcfBundleGetAllBundles(qvcfBundleRef *bundles, size_t capacity) {
  size_t n = 0;
  for (const auto &path : loadedObjects()) {
    qvcfBundleRef b = bundleFor(path);
    if (!b) continue;
    if (bundles && n < capacity) bundles[n] = b;
    ++n;
  }
  return n;
}

const char *qvcfBundleGetIdentifier(qvcfBundleRef bundle) {
  if (!bundle) return nullptr;
  const char *path = qvcfBundleGetExecutablePath(bundle);
  // The identifier is not stored: each call looks it up again from the bundle's path, and an empty
  // path gives none.
  return path && *path ? identifierOf(path) : nullptr;
}

void qvcfShowBundle(qvcfBundleRef bundle) {
  if (!bundle) {
    fprintf(stderr, "(null)\n");
    return;
  }
  const char *id = qvcfBundleGetIdentifier(bundle);
  fprintf(stderr, "<qvcfBundle %p <%s>> (%s)\n", static_cast<void *>(bundle), qvcfBundleGetExecutablePath(bundle),
          id ? id : "no identifier");
}

// The timeout is ignored and the result is always 0. A null header or message prints as empty. The
// sink is looked up in the global scope on every call, so a sink the host exports is found without
// registration.
int qvcfUserNotificationDisplayAlert(double, unsigned level, const char *header, const char *message) {
  fprintf(stderr, "%s: %s\n", header ? header : "", message ? message : "");
  using Sink = void (*)(unsigned, const char *, const char *);
  if (auto sink = reinterpret_cast<Sink>(dlsym(RTLD_DEFAULT, kSinkSymbol)))
    sink(level, header ? header : "", message ? message : "");
  return 0;
}

}  // extern "C"
