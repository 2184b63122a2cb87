// Libraries by URL: kernel libraries through gate interface 3 (the proxies
// are in palLibGate.cpp) and user libraries through the dynamic loader; the
// loaded list; the "lib" row.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <qv/platform/kernel/client/ioconnect.h>

#include "palLibGate.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palLib.h"

namespace {

// The scheme, "://", "localhost" and the slash: 6 + 3 + 9 + 1 = 19 characters, the same offsets
// libQueryLoad checks one by one.
constexpr size_t kSchemeLength = 19;  // "palktp://localhost/"

// ------------------------------------------------------------- kernel side

struct tLibLoadKernelData {
  // kPalNoConnection marks a record with no open extension; name fits the 63 characters
  // validExtensionName allows plus the terminator.
  uint32_t token = kPalNoConnection;
  char name[64] = {};
};

// A zero mustBeNonZero sets kPalErrNotSupported even over an earlier error. Otherwise the
// extension is opened with flag 0; if there is no connection and no error, kextload runs and a
// second open with flag 1 must succeed. The name is kept only when the status ends non-negative.
void libKernelDriverLoad(const char *name, tLibLoadKernelData &record, uint32_t mustBeNonZero, int32_t *status) {
  if (!mustBeNonZero) {
    palSetError(status, kPalErrNotSupported);
    return;
  }
  if (*status < 0) return;
  record.token = libOpenKernelExtension(name, 0, status);
  if (record.token == kPalNoConnection && *status >= 0) {
    invokeKExtCommand("/sbin/kextload", name, status);
    if (*status < 0) return;
    record.token = libOpenKernelExtension(name, 1, status);
    if (record.token == kPalNoConnection) {
      palSetError(status, kPalErrLoaderFailed);
      return;
    }
  }
  if (*status >= 0) palStrCpy(record.name, name, sizeof record.name);
}

// The record is cleared and kextunload runs only when the close returns 1; kextunload's own status
// is dropped.
void libKernelDriverUnload(tLibLoadKernelData &record, int32_t *status) {
  if (record.token == kPalNoConnection) return;
  if (libCloseKernelExtension(record.token, status) == 1) {
    int32_t st = 0;
    invokeKExtCommand("/sbin/kextunload", record.name, &st);
    record.token = kPalNoConnection;
    record.name[0] = 0;
  }
}

class tLibTPKernel;

// Each call goes back to the owning library's _callDispatcher with the handle fixed at creation;
// attribute 0 is the only one get and set accept, and set ignores its value.
class tKernelDispatcherReference : public iLib::iDispatcherReference {
 public:
  tKernelDispatcherReference(iLib *library, uint64_t handle) : library_(library), handle_(handle) {}
  void operator()(void *data, uint32_t length, uint32_t second, int32_t *status) override {
    library_->_callDispatcher(handle_, data, length, second, status);
  }
  void flush(int32_t *status) override { library_->flush(status); }
  void set(uint32_t attribute, uint32_t, int32_t *status) override {
    if (attribute != 0) palSetError(status, kPalErrUnknownKey);
  }
  uint32_t get(uint32_t attribute, int32_t *status) override {
    if (attribute == 0) return 0x80000000;
    palSetError(status, kPalErrUnknownKey);
    return 0;
  }

 private:
  iLib *library_;
  uint64_t handle_;
};

class tLibSendSocketTPKernel : public iLibSocket {
 public:
  explicit tLibSendSocketTPKernel(uint32_t token) : token_(token) {}
  void operator()(void *input, uint32_t inputSize, void *output, uint32_t outputSize, uint32_t *used,
                  uint32_t first, uint32_t second, int32_t *status) override {
    callSocketInKernel(token_, input, inputSize, output, outputSize, used, first, second, status);
  }
  uint32_t token() const { return token_; }

 private:
  uint32_t token_;
};

// Recursive because libLoad holds it while tLibTPLibrary::load takes it again, and libCleanupU
// holds it while calling libUnload.
std::recursive_mutex gLibMutex;  // the library lock of the loaded list

// What libraries report while they load (guarded by the library lock).
struct {
  int32_t status = 0;
  // Nonzero while tLibTPLibrary::load runs; libSetSSPackageClientLoadStatus aborts the process on
  // an error status only when this is zero.
  uint32_t loading = 0;  // loads in progress
} gClientLoad;

class tLibBase : public iLib {
 public:
  void flush(int32_t *) override {}
  iDispatcherReference *getDispatcher(const char *, int32_t *status) override { return refuse(status); }
  void *getFunction(const char *, int32_t *status) override { return refuse(status); }
  void set(uint32_t, uint32_t, int32_t *status) override { palSetError(status, kPalErrUnknownKey); }
  iLibSocket *createSocketByHandle(uint32_t, void *, uint32_t, int32_t *status) override { return refuse(status); }
  iLibSocket *createSocketByName(const char *, void *, uint32_t, int32_t *status) override { return refuse(status); }
  void destroySocket(iLibSocket *&, int32_t *status) override { palSetError(status, kPalErrNotSupported); }
  void _callDispatcher(uint64_t, void *, uint32_t, uint32_t, int32_t *status) override {
    palSetError(status, kPalErrNotSupported);
  }

 protected:
  // std::nullptr_t converts to whichever pointer type the overriding method returns.
  static std::nullptr_t refuse(int32_t *status) {
    palSetError(status, kPalErrNotSupported);
    return nullptr;
  }
};

class tLibTPKernel : public tLibBase {
 public:
  // The cached references are deleted before the extension is closed; a record that never opened
  // returns at once.
  ~tLibTPKernel() override {
    for (auto &r : references_) delete r.second;
    int32_t st = 0;
    libKernelDriverUnload(record_, &st);
  }
  void open(const char *name, uint32_t flag, int32_t *status) { libKernelDriverLoad(name, record_, flag, status); }
  // Attribute 1 is accepted and reads as 0; any other key sets kPalErrUnknownKey.
  uint32_t get(uint32_t attribute, int32_t *status) override {
    if (attribute != 1) palSetError(status, kPalErrUnknownKey);
    return 0;
  }
  iDispatcherReference *getDispatcher(const char *name, int32_t *status) override {
    if (*status < 0) return nullptr;
    std::lock_guard<std::recursive_mutex> g(gLibMutex);
    if (!name) {
      palSetError(status, kPalErrNullOrUnregistered);
      return nullptr;
    }
    // References are cached by exact, case-sensitive name, so a repeat lookup returns the same
    // object and no kernel call is made.
    for (auto &r : references_)
      if (r.first == name) return r.second;
    uint64_t handle = getKernelDispatcher(name, status);
    if (!handle) return nullptr;
    auto *ref = new (std::nothrow) tKernelDispatcherReference(this, handle);
    if (!ref) {
      palSetError(status, kPalErrMemoryFull);
      return nullptr;
    }
    references_.insert(references_.begin(), {name, ref});
    return ref;
  }
  iLibSocket *createSocketByHandle(uint32_t listener, void *data, uint32_t length, int32_t *status) override {
    return socket(nullptr, listener, data, length, status);
  }
  iLibSocket *createSocketByName(const char *listener, void *data, uint32_t length, int32_t *status) override {
    return socket(listener, 0, data, length, status);
  }
  // The static_cast relies on s having come from this class's socket(); a null s is left alone
  // with no error.
  void destroySocket(iLibSocket *&s, int32_t *status) override {
    auto *k = static_cast<tLibSendSocketTPKernel *>(s);
    if (!k) return;
    destroySocketInKernel(k->token(), status);
    delete k;
    s = nullptr;
  }
  // The 40-byte record, in place both ways; the data is not copied into it.
  void _callDispatcher(uint64_t dispatcher, void *data, uint32_t length, uint32_t, int32_t *status) override {
    // Layout of the record: dispatcher at byte 0, status at 16, the data address at 24 and its
    // length at 32; the other bytes stay zero. The same buffer is input and output, and the status
    // the kernel writes back at byte 16 is merged into *status.
    if (*status < 0) return;
    uint8_t record[40] = {};
    memcpy(record, &dispatcher, 8);
    memcpy(record + 16, status, 4);
    uint64_t address = reinterpret_cast<uintptr_t>(data);
    memcpy(record + 24, &address, 8);
    memcpy(record + 32, &length, 4);
    int32_t local = 0;
    uint32_t connection = palGateConnection(&local);
    size_t out = sizeof record;
    // A failed connection lookup and a failed method call both end as kPalErrOsCall, and the
    // record is then not read back.
    if (local < 0 || IOConnectCallStructMethod(connection, palgate::kSelectorCallOnCopiedData, record, sizeof record,
                                               record, &out) != KERN_SUCCESS) {
      palSetError(status, kPalErrOsCall);
      return;
    }
    int32_t back;
    memcpy(&back, record + 16, 4);
    palMergeStatus(status, back);
  }

 private:
  // Exactly one of name and listener is used: null name for the handle path, listener 0 for the
  // name path. A zero token counts as failure even when the status is fine.
  iLibSocket *socket(const char *name, uint32_t listener, void *data, uint32_t length, int32_t *status) {
    if (*status < 0) return nullptr;
    uint32_t token = createSocketInKernel(name, listener, data, length, status);
    if (*status < 0 || !token) return nullptr;
    auto *s = new (std::nothrow) tLibSendSocketTPKernel(token);
    if (!s) palSetError(status, kPalErrMemoryFull);
    return s;
  }
  tLibLoadKernelData record_;
  std::vector<std::pair<std::string, iDispatcherReference *>> references_;
};

class tLibTPLibrary : public tLibBase {
 public:
  ~tLibTPLibrary() override {
    if (handle_) dlclose(handle_);
  }
  uint32_t get(uint32_t attribute, int32_t *status) override {
    // Attribute 1 reads as 0x80000002, while the kernel kind reports 0 for it.
    if (attribute == 1) return 0x80000002;
    palSetError(status, kPalErrUnknownKey);
    return 0;
  }
  void *getFunction(const char *name, int32_t *status) override {
    void *f = handle_ && name ? dlsym(handle_, name) : nullptr;
    if (!f) palSetError(status, kPalErrFunctionUnknown);
    return f;
  }
  void load(const std::string &tail, int32_t *status) {
    std::lock_guard<std::recursive_mutex> g(gLibMutex);
    // Done's destructor decrements the counter on every return, including the early one for an
    // error status, so the count never leaks.
    ++gClientLoad.loading;
    struct Done {
      ~Done() { --gClientLoad.loading; }
    } done;
    if (*status < 0) return;
    // A tail with a slash or ".dylib" is opened as a path. Otherwise, for tail "Foo", each root in
    // turn is tried as root + "Foo.framework/Foo" and then with ".so" appended, starting with
    // $HOME/Library/Frameworks/ when HOME is set.
    if (tail.find('/') != std::string::npos || tail.find(".dylib") != std::string::npos) {
      handle_ = dlopen(tail.c_str(), RTLD_NOW | RTLD_GLOBAL);
    } else {
      std::vector<std::string> roots;
      if (const char *home = getenv("HOME")) roots.push_back(std::string(home) + "/Library/Frameworks/");
      for (const char *r : {"/Library/Frameworks/", "/Network/Library/Frameworks/", "/System/Library/Frameworks/"})
        roots.push_back(r);
      for (size_t i = 0; i < roots.size() && !handle_; ++i) {
        std::string framework = roots[i] + tail + ".framework/" + tail;
        handle_ = dlopen(framework.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle_) handle_ = dlopen((framework + ".so").c_str(), RTLD_NOW | RTLD_GLOBAL);
      }
    }
    if (!handle_) palSetError(status, kPalErrDriverMissing);
    // A library that reported a failed start-up is not kept.
    if (palIsError(gClientLoad.status)) palSetError(status, kPalErrDriverMissing);
    // On failure the handle is closed and the reported start-up status is reset, so the next load
    // does not inherit it.
    if (*status < 0) {
      if (handle_) dlclose(handle_);
      handle_ = nullptr;
      gClientLoad.status = 0;
    }
  }

 private:
  void *handle_ = nullptr;
};

// count is how many libLoad calls share the entry; libUnload deletes the library when it reaches
// zero.
struct Loaded {
  std::string url;
  iLib *library;
  uint32_t count;
};
// New entries go in at the front, so libCleanupU unloads the newest library first.
std::vector<Loaded> *gLoaded = new std::vector<Loaded>;  // newest first

// Case-insensitive, so URLs that differ only in case share one entry.
bool sameText(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// The library name of a URL: everything after its first 19 characters, which
// must exist, and a plain name for a kernel extension.
bool tailOf(const char *url, std::string &tail) {
  if (!url || strlen(url) < kSchemeLength) return false;
  tail = url + kSchemeLength;
  return true;
}

// Between 1 and 63 characters from letters, digits, '.', '_' and '-', and not "." or ".."; a slash
// is never accepted, so the name stays a plain name.
bool validExtensionName(const std::string &n) {
  if (n.empty() || n.size() > 63 || n == "." || n == "..") return false;
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

iLib *libLoad(const iLib::tParamLoad &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return nullptr;
  std::lock_guard<std::recursive_mutex> g(gLibMutex);
  // both is true only when bits 31 and 16 are both set; it bypasses the loaded list.
  bool both = (param.flags & 0x80010000u) == 0x80010000u;
  std::string tail;
  if (!tailOf(param.url, tail)) {  // checked before anything reads the tail
    palSetError(status, kPalErrBadLibraryUrl);
    return nullptr;
  }
  // A match returns the shared object with its count raised; the flags of this call are not looked
  // at again.
  if (!both)
    for (Loaded &l : *gLoaded)
      if (sameText(l.url, param.url)) {
        ++l.count;
        return l.library;
      }
  iLib *library = nullptr;
  // Only the first six characters pick the kind, compared without case; the rest of the URL is not
  // parsed here.
  if (strncasecmp(param.url, "palktp", 6) == 0) {
    tLibLoadKernelData none;
    if (both) {
      // With mustBeNonZero 0 this always reports kPalErrNotSupported, so a kernel URL with both
      // bits set never loads.
      libKernelDriverLoad(tail.c_str(), none, 0, status);
      return nullptr;
    }
    if (!validExtensionName(tail)) {
      palSetError(status, kPalErrBadLibraryUrl);
      return nullptr;
    }
    auto *k = new (std::nothrow) tLibTPKernel;
    // Flag 1 passes libKernelDriverLoad's nonzero check.
    if (k) k->open(tail.c_str(), 1, status);
    library = k;
  } else if (strncasecmp(param.url, "palltp", 6) == 0) {
    auto *u = new (std::nothrow) tLibTPLibrary;
    if (u) u->load(tail, status);
    library = u;
  } else {
    palSetError(status, kPalErrNotPossible);  // -50150: a scheme that cannot load
    return nullptr;
  }
  if (!library) palSetError(status, kPalErrMemoryFull);
  // A failed load deletes the half-built library; for the kernel kind its destructor closes only
  // what was opened.
  if (*status < 0) {
    delete library;
    return nullptr;
  }
  // The URL is stored as given, and matched later without regard to case.
  gLoaded->insert(gLoaded->begin(), Loaded{param.url, library, 1});
  return library;
}

uint32_t libQueryLoad(const iLib::tParamLoad &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return 0;
  const char *u = param.url;
  if (!u) {
    palSetError(status, kPalErrBadLibraryUrl);
    return 0;
  }
  if (strncasecmp(u, "palptp", 6) == 0) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  if (strncasecmp(u, "palktp", 6) != 0 && strncasecmp(u, "palltp", 6) != 0) {
    palSetError(status, kPalErrBadLibraryUrl);
    return 0;
  }
  if (strncmp(u + 6, "://", 3) != 0) {
    palSetError(status, kPalErrBadLibraryUrl);
    return 0;
  }
  if (strncmp(u + 9, "localhost", 9) != 0) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  // u[19] == 0 means an empty tail; the tail "PALUSER" is refused by exact, case-sensitive match.
  if (u[18] != '/' || u[19] == 0 || strcmp(u + 19, "PALUSER") == 0) {
    palSetError(status, kPalErrBadLibraryUrl);
    return 0;
  }
  return (param.flags & 0x80000000u) ? 0 : 2;
}

void libUnload(iLib *library, int32_t *status) {
  // Stays kPalErrNullOrUnregistered when the library is not in the list, including null.
  int32_t result = kPalErrNullOrUnregistered;
  {
    std::lock_guard<std::recursive_mutex> g(gLibMutex);
    for (size_t i = 0; i < gLoaded->size(); ++i) {
      Loaded &l = (*gLoaded)[i];
      if (l.library != library) continue;
      result = 0;
      // Only the last matching unload removes the entry and deletes the library.
      if (--l.count == 0) {
        gLoaded->erase(gLoaded->begin() + long(i));
        delete library;
      }
      break;
    }
  }
  // The result replaces a non-negative status, success included, but never an error already
  // present; it is written after the lock is released.
  if (status && *status >= 0) *status = result;
}

void libSetSSPackageClientLoadStatus(int32_t status) {
  std::lock_guard<std::recursive_mutex> g(gLibMutex);
  // An error reported while a load runs is kept for tLibTPLibrary::load to fail on; outside a load
  // it ends the process.
  palMergeStatus(&gClientLoad.status, status);
  if (!gClientLoad.loading && palIsError(gClientLoad.status)) abort();
}

// The "socket" row: nothing to set up; at cleanup the kernel destroys every
// socket of this process. A process that never opened the gate has none,
// and asking would start the kernel host for nothing.
int32_t socketInitU(void *) { return 0; }
// The kernel call is made only when palGateIsOpen reports the gate open; otherwise 0 is returned.
int32_t socketCleanupU(void *) { return palGateIsOpen() ? destroySocketPerProcessFromUserMode() : 0; }

// The "lib" row of the user library: dispatchers, and at cleanup every
// library still loaded.
int32_t libInitU(void *context) { return tLib::init(context); }
int32_t libCleanupU(void *context) {
  {
    std::lock_guard<std::recursive_mutex> g(gLibMutex);
    // Null when start-up fails before this file's statics are made.
    while (gLoaded && !gLoaded->empty()) {
      int32_t st = 0;
      iLib *head = gLoaded->front().library;
      // Forcing the count to 1 makes each libUnload delete the head whatever its remaining users,
      // so the loop shrinks the list every pass.
      gLoaded->front().count = 1;
      libUnload(head, &st);
    }
  }
  return tLib::cleanup(context);
}


// ---------------------------------------------------------- flat interface

namespace {
// A dispatcher exported by this process that calls a plain function.
class tLibDispatcherForC : public iLib::iDispatcher {
 public:
  tLibDispatcherForC(const char *name, void (*function)(void *), int32_t *status)
      : iDispatcher(name, status), function_(function) {}
  // A null function makes dispatch do nothing.
  void libDispatch(void *data) override {
    if (function_) function_(data);
  }

 private:
  void (*function_)(void *);
};
}  // namespace

extern "C" {

// Plain C mirror of iLib::tParamLoad's url and flags.
struct iLib_tParamLoad {
  const char *url;
  uint32_t flags;
};

// A null record becomes a null URL, which libLoad rejects with kPalErrBadLibraryUrl.
QV_EXPORT iLib *iLib_load(const iLib_tParamLoad *record, int32_t *status) {
  iLib::tParamLoad p;
  p.url = record ? record->url : nullptr;
  p.flags = record ? record->flags : 0;
  return libLoad(p, status);
}

QV_EXPORT uint32_t iLib_queryLoad(const iLib_tParamLoad *record, int32_t *status) {
  iLib::tParamLoad p;
  p.url = record ? record->url : nullptr;
  p.flags = record ? record->flags : 0;
  return libQueryLoad(p, status);
}

QV_EXPORT void iLib_unload(iLib *library, int32_t *status) { libUnload(library, status); }

QV_EXPORT iLib::iDispatcher *iLib_exportDispatcher(const char *name, void (*function)(void *), int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // A null status is replaced by a local one, so the failure test after exporting always has a
  // status to read.
  auto *d = new (std::nothrow) tLibDispatcherForC(name, function, status);
  if (!d) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  iLib::exportDispatcher(d, status);
  // If export fails the dispatcher is deleted here, and the caller gets nullptr and owns nothing.
  if (*status < 0) {
    delete d;
    return nullptr;
  }
  return d;
}

// The dispatcher is deleted whatever the unexport reports, so the pointer is invalid afterwards.
QV_EXPORT void iLib_unexportDispatcher(iLib::iDispatcher *dispatcher, int32_t *status) {
  iLib::unexportDispatcher(dispatcher, status);
  delete dispatcher;
}

QV_EXPORT void iLib_flush(iLib *library, int32_t *status) {
  if (library) library->flush(status);
  else palSetError(status, kPalErrNullOrUnregistered);
}

QV_EXPORT iLib::iDispatcherReference *iLib_getDispatcher(iLib *library, const char *name, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!library) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  return library->getDispatcher(name, status);
}

QV_EXPORT void *iLib_getFunction(iLib *library, const char *name, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!library) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  return library->getFunction(name, status);
}

QV_EXPORT uint32_t iLib_get(iLib *library, uint32_t attribute, int32_t *status) {
  if (!library) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  return library->get(attribute, status);
}

QV_EXPORT void iLib_set(iLib *library, uint32_t attribute, uint32_t value, int32_t *status) {
  if (library) library->set(attribute, value, status);
  else palSetError(status, kPalErrNullOrUnregistered);
}

QV_EXPORT void iLibDispatcherReference_call(iLib::iDispatcherReference *reference, void *data, uint32_t length,
                                            int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // The second argument is always 0; kernel references pass it to _callDispatcher, which ignores
  // it.
  if (reference) (*reference)(data, length, 0, status);
  else palSetError(status, kPalErrNullOrUnregistered);
}

QV_EXPORT void iLibDispatcherReference_flush(iLib::iDispatcherReference *reference, int32_t *status) {
  if (reference) reference->flush(status);
  else palSetError(status, kPalErrNullOrUnregistered);
}

QV_EXPORT uint32_t iLibDispatcherReference_get(iLib::iDispatcherReference *reference, uint32_t attribute,
                                               int32_t *status) {
  if (!reference) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  return reference->get(attribute, status);
}

QV_EXPORT void iLibDispatcherReference_set(iLib::iDispatcherReference *reference, uint32_t attribute,
                                           uint32_t value, int32_t *status) {
  if (reference) reference->set(attribute, value, status);
  else palSetError(status, kPalErrNullOrUnregistered);
}

}  // extern "C"
