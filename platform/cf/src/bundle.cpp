// Bundles over the dynamic loader.
#include "qv/platform/cf/bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

// The state of one bundle. refs counts its owners. mutex guards handle, triedLoad and loadError.
// path is the text the caller gave, and executable is the shared object it resolved to, empty when
// none was found.
struct qvcfBundle {
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::string path;
  std::string executable;
  void *handle = nullptr;
  bool triedLoad = false;
  std::string loadError;  // the dynamic loader's message of a failed load
};

namespace {

bool isFile(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b/TcpipLink.bundle/" -> "TcpipLink"
std::string stemOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string base = path.substr(path.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  // The extension is cut only when the dot is not the first character, so a name like ".hidden" is
  // kept whole.
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string withoutExtension(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot counts as an extension only after the last slash and not as that component's first
  // character. For example "/tmp/D.bundle" becomes "/tmp/D", while "/x.d/lib" stays as it is.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) path.erase(dot);
  return path;
}

// The shared object a bundle path stands for, or "".
std::string locateExecutable(const std::string &path) {
  if (isFile(path)) return path;
  if (isDir(path)) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string stem = stemOf(dir);
    // The candidates are tried in this order and the first regular file wins. For "/t/A.framework"
    // the stem is "A", so "/t/A.framework/Versions/Current/A" is checked first.
    const std::string candidates[] = {dir + "/Versions/Current/" + stem, dir + "/" + stem,
                                      dir + "/Contents/MacOS/" + stem,   dir + "/" + stem + ".so",
                                      dir + "/lib" + stem + ".so",       dir + "/Contents/MacOS/" + stem + ".so"};
    for (const auto &c : candidates)
      if (isFile(c)) return c;
    return "";
  }
  // A path that is neither a file nor a folder maps to a sibling shared object, so "/tmp/D.bundle"
  // looks for "/tmp/D.so".
  std::string so = withoutExtension(path) + ".so";
  return isFile(so) ? so : "";
}

}  // namespace

extern "C" {

qvcfBundleRef qvcfBundleCreate(const char *posixPath) {
  if (!posixPath || !*posixPath) return nullptr;
  try {
    std::string exe = locateExecutable(posixPath);
    // CoreFoundation makes a bundle for any existing directory; the lookup
    // of a function then fails.  Keep that: an existing path gives a bundle.
    if (exe.empty() && !isDir(posixPath)) return nullptr;
    auto *b = new (std::nothrow) qvcfBundle;
    if (!b) return nullptr;
    // dlopen searches the library path for names without '/': give it the real path.
    if (!exe.empty()) {
      // realpath also resolves symbolic links. When it fails, the located path is kept as it is.
      char *real = ::realpath(exe.c_str(), nullptr);
      if (real) {
        exe = real;
        free(real);
      }
    }
    b->executable = std::move(exe);
    b->path = posixPath;
    return b;
  } catch (...) {
    return nullptr;
  }
}

qvcfBundleRef qvcfBundleRetain(qvcfBundleRef bundle) {
  if (bundle) bundle->refs.fetch_add(1);
  return bundle;
}

void qvcfBundleRelease(qvcfBundleRef bundle) {
  if (!bundle) return;
  // Only the call that takes the count from 1 to 0 unloads and frees the bundle, so function
  // pointers looked up earlier stay usable until then.
  if (bundle->refs.fetch_sub(1) != 1) return;
  if (bundle->handle) ::dlclose(bundle->handle);
  delete bundle;
}

int qvcfBundleLoadExecutable(qvcfBundleRef bundle) {
  if (!bundle) return 0;
  std::lock_guard<std::mutex> lock(bundle->mutex);
  // triedLoad limits the bundle to one load attempt. After a failure, later calls return 0 at once
  // and loadError keeps the first message.
  if (!bundle->handle && !bundle->triedLoad) {
    bundle->triedLoad = true;
    try {
      if (bundle->executable.empty()) {
        bundle->loadError = bundle->path + ": no executable in the bundle";
      } else {
        // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here
        // rather than at the first call. RTLD_LOCAL keeps the object's symbols out of the global
        // namespace.
        bundle->handle = ::dlopen(bundle->executable.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!bundle->handle) {
          const char *e = ::dlerror();
          bundle->loadError = e ? e : bundle->executable + ": not loaded";
        }
      }
    } catch (...) {
      // No memory for the message: the load still failed.
    }
  }
  return bundle->handle != nullptr;
}

int qvcfBundleIsExecutableLoaded(qvcfBundleRef bundle) {
  if (!bundle) return 0;
  std::lock_guard<std::mutex> lock(bundle->mutex);
  return bundle->handle != nullptr;
}

void *qvcfBundleGetFunctionPointerForName(qvcfBundleRef bundle, const char *name) {
  // A lookup loads the executable on first use, so callers need not load it first. A null result
  // means either the load failed or the name is absent.
  if (!bundle || !name || !qvcfBundleLoadExecutable(bundle)) return nullptr;
  return ::dlsym(bundle->handle, name);
}

const char *qvcfBundleGetExecutablePath(qvcfBundleRef bundle) {
  // Gives "" for null and for a folder bundle in which no executable was found.
  return bundle ? bundle->executable.c_str() : "";
}

const char *qvcfBundleGetLoadError(qvcfBundleRef bundle) {
  if (!bundle) return "";
  std::lock_guard<std::mutex> lock(bundle->mutex);
  return bundle->loadError.c_str();
}

}  // extern "C"

extern "C" int qvcfExecutableIsLoaded(const char *path) {
  if (!path || !*path) return 0;
  // RTLD_NOLOAD only reports whether the object is already mapped and never loads it. A successful
  // call still adds a reference, which dlclose drops again.
  void *h = ::dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return 0;
  ::dlclose(h);
  return 1;
}
