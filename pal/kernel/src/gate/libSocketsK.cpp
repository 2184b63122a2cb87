// Lib sockets and the kernel-extension registry.
//
// Sockets act only for the process that created them: another process's
// token is as unknown as one never issued (-50503). Closes of an extension
// act only on an open of the calling process, and the open count never goes
// below 0 (a crashed client's count stays raised; its opens are closed by
// its clean-up).
#include "qv/pal/kernel/libK.h"

#include <atomic>
#include <map>
#include <new>
#include <vector>

#include "qv/pal/palSync.h"
#include "qv/pal/palThread.h"

iLibSocketListener::~iLibSocketListener() {}

namespace {

constexpr uint32_t kFirstToken = 0xC0000000u, kNoToken = 0xCFFFFFFFu;

// Tokens 0xC0000000..0xCFFFFFFE handed out in cyclic order.
class TokenManager {
 public:
  uint32_t issue(void *node, int32_t *status) {
    if (failed_) {
      palSetError(status, kPalErrMemoryFull);
      return 0;
    }
    uint32_t candidate = next_;
    int wraps = 0;
    while (map_.count(candidate)) {
      if (++candidate == kNoToken) {
        candidate = kFirstToken;
        if (++wraps == 2) {
          palSetError(status, kPalErrNotPossible);
          return 0;
        }
      }
    }
    next_ = candidate + 1 == kNoToken ? kFirstToken : candidate + 1;
    try {
      map_[candidate] = node;
      list_.push_back(candidate);
    } catch (...) {
      map_.erase(candidate);
      failed_ = true;
      palSetError(status, kPalErrMemoryFull);
      return 0;
    }
    return candidate;
  }
  void *find(uint32_t token) const {
    auto it = map_.find(token);
    return it == map_.end() ? nullptr : it->second;
  }
  void release(uint32_t token) {
    map_.erase(token);
    for (size_t i = 0; i < list_.size();)
      if (list_[i] == token) list_.erase(list_.begin() + long(i));
      else ++i;
  }
  const std::vector<uint32_t> &tokens() const { return list_; }

 private:
  std::map<uint32_t, void *> map_;
  std::vector<uint32_t> list_;
  uint32_t next_ = kFirstToken;
  bool failed_ = false;
};

struct ListenerNode {
  iLibSocketListener *listener;
  char *name;
};

struct SocketNode {
  iLibSocket *socket;
  iLibSocketListener *listener;
  uint64_t owner;
  uint32_t calls = 0, destroyers = 0, destroyed = 0;
};

iSync *sMutex = nullptr;  // guards both registries and every node
iSync *sWake = nullptr;   // gate event: a call ended or a node was destroyed
TokenManager *sListeners = nullptr, *sSockets = nullptr;

iSync *openSync(iSync::tSpecies species, uint32_t caps, int32_t *status) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = caps;
  return syncOpen(p, status);
}

void lock() {
  int32_t st = 0;
  sMutex->acquire(iSync::kTimeoutInfinite, &st);
}
void unlock() {
  int32_t st = 0;
  sMutex->release(&st);
}
// Waits for a change, the mutex released meanwhile.
void waitChange() {
  int32_t st = 0;
  unlock();
  sWake->acquire(50, &st);  // the wake-up is a hint; the state is read again
  lock();
}
void signalChange() {
  int32_t st = 0;
  sWake->set(iSync::kAttributeEventState, 1, &st);
  sWake->set(iSync::kAttributeEventState, 0, &st);
}

uint64_t me() { return tProcessUtility::getCurrentProcessId(); }

char *copyName(const char *name) {
  if (!name) return nullptr;
  uint32_t n = palStrLen(name) + 1;
  char *c = new (std::nothrow) char[n];
  if (c) palStrCpy(c, name, n);
  return c;
}

// Entered and left with the mutex held.
void destroyNode(uint32_t token, SocketNode *node) {
  if (++node->destroyers > 1) {
    while (!node->destroyed) waitChange();
    if (--node->destroyers == 0) delete node;
    return;
  }
  while (node->calls) waitChange();
  iLibSocket *socket = node->socket;
  unlock();
  int32_t st = 0;
  node->listener->destroySocket(socket, &st);
  lock();
  sSockets->release(token);
  node->destroyed = 1;
  signalChange();
  if (--node->destroyers == 0) delete node;
}

// Destroys every socket of the listener, or (listener null) of the process.
void cleanupMatching(iLibSocketListener *listener, uint64_t process) {
  lock();
  for (bool found = true; found;) {
    found = false;
    for (uint32_t token : sSockets->tokens()) {
      auto *n = static_cast<SocketNode *>(sSockets->find(token));
      if (!n || n->destroyers) continue;
      if (listener ? n->listener == listener : n->owner == process) {
        destroyNode(token, n);
        found = true;
        break;  // the list changed: walk again
      }
    }
  }
  unlock();
}

}  // namespace

// ------------------------------------------------------------- listeners

uint32_t iLibSocketListener::registerSocketListener(const iLibSocketListener *listener, const char *name,
                                                    int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sMutex) return 0;
  if (!listener) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  lock();
  for (uint32_t t : sListeners->tokens()) {
    auto *n = static_cast<ListenerNode *>(sListeners->find(t));
    if (n->listener == listener || (name && n->name && palStrCmp(n->name, name) == 0)) {
      palSetError(status, kPalErrListenerExists);
      unlock();
      return 0;
    }
  }
  auto *node = new (std::nothrow) ListenerNode{const_cast<iLibSocketListener *>(listener), copyName(name)};
  uint32_t token = 0;
  if (!node || (name && !node->name)) palSetError(status, kPalErrMemoryFull);
  else token = sListeners->issue(node, status);
  if (!token && node) {
    delete[] node->name;
    delete node;
  }
  unlock();
  return token;
}

void iLibSocketListener::unregisterSocketListener(uint32_t token, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sMutex) return;
  if (token == 0) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  lock();
  auto *node = static_cast<ListenerNode *>(sListeners->find(token));
  if (node) sListeners->release(token);
  unlock();
  if (!node) {
    palSetError(status, kPalErrTokenUnknown);
    return;
  }
  cleanupMatching(node->listener, 0);
  delete[] node->name;
  delete node;
}

// ---------------------------------------------------------------- sockets

uint32_t createSocketInKernel(const char *name, uint32_t listenerToken, void *data, uint32_t size, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sMutex) return 0;
  lock();
  ListenerNode *listener = nullptr;
  if (listenerToken) {
    listener = static_cast<ListenerNode *>(sListeners->find(listenerToken));
  } else if (name) {
    for (uint32_t t : sListeners->tokens()) {
      auto *n = static_cast<ListenerNode *>(sListeners->find(t));
      if (n->name && palStrCmp(n->name, name) == 0) {
        listener = n;
        break;
      }
    }
  }
  if (!listener) {
    palSetError(status, kPalErrNoListener);
    unlock();
    return 0;
  }
  iLibSocket *socket = listener->listener->createSocket(data, size, status);
  uint32_t token = 0;
  if (socket) {
    auto *node = new (std::nothrow) SocketNode{socket, listener->listener, me()};
    if (!node) palSetError(status, kPalErrMemoryFull);
    else token = sSockets->issue(node, status);
    if (!token) {
      delete node;
      int32_t ignored = 0;
      listener->listener->destroySocket(socket, &ignored);
    }
  }
  unlock();
  return token;
}

void destroySocketInKernel(uint32_t token, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sMutex) return;
  lock();
  auto *node = static_cast<SocketNode *>(sSockets->find(token));
  if (!node || node->owner != me() || node->destroyers) palSetError(status, kPalErrNoSocket);
  else destroyNode(token, node);
  unlock();
}

void callSocketInKernel(uint32_t token, void *input, uint32_t inputSize, void *output, uint32_t outputSize,
                        uint32_t *outputUsed, uint32_t command, uint32_t flags, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (outputUsed) *outputUsed = 0;
  if (*status < 0 || !sMutex) return;
  lock();
  auto *node = static_cast<SocketNode *>(sSockets->find(token));
  if (!node || node->owner != me() || node->destroyers) {
    palSetError(status, kPalErrNoSocket);
    unlock();
    return;
  }
  ++node->calls;
  unlock();
  (*node->socket)(input, inputSize, output, outputSize, outputUsed, command, flags, status);
  lock();
  --node->calls;
  signalChange();
  unlock();
}

int32_t destroySocketPerProcessFromUserMode() {
  if (sMutex) cleanupMatching(nullptr, me());
  return 0;
}

uint64_t getKernelDispatcher(const char *name, int32_t *status) {
  return reinterpret_cast<uintptr_t>(tLib::getExportedDispatcher(name, status));
}

int32_t libSocketInit(void *) {
  int32_t st = 0;
  sMutex = openSync(iSync::kSpeciesMutex, iSync::kCapRecursive, &st);
  sWake = openSync(iSync::kSpeciesEventGate, 0, &st);
  sListeners = new (std::nothrow) TokenManager;
  sSockets = new (std::nothrow) TokenManager;
  if (st < 0 || !sMutex || !sWake || !sListeners || !sSockets) {
    if (st >= 0) st = kPalErrMemoryFull;
    _palLogEvent("palkern", "./source/lib/pallib:181 - ", kPalLogWarning, "", "init: Library init failed. status=%d\n",
                 st);
    libSocketCleanup(nullptr);
    return st;
  }
  return 0;
}

int32_t libSocketCleanup(void *) {
  delete sListeners;
  delete sSockets;
  sListeners = sSockets = nullptr;
  if (sMutex) syncClose(sMutex, nullptr);
  if (sWake) syncClose(sWake, nullptr);
  sMutex = sWake = nullptr;
  return 0;
}

int32_t libSocketProcessInit(void *) { return 0; }
int32_t libSocketProcessCleanup(void *) { return destroySocketPerProcessFromUserMode(); }

// --------------------------------------------------------- extension registry

namespace {

struct Registration {
  tLibKernelExtensionInfo *info;
  uint32_t unload;
};

struct OpenEntry {
  tLibKernelExtensionInfo *info;
  uint32_t told;  // 0 while its open's callback runs: no close or clean-up takes it yet
};

struct ProcessRecord {
  uint64_t pid;
  uint32_t failed;               // an open entry could not be allocated: later opens fail
  uint32_t opening;              // opens whose callback runs: the record lives till they return
  uint32_t ended;                // its clean-up ran: an open that returns now is closed at once
  std::vector<OpenEntry> opens;  // one entry per open, in order
};

iSync *sRegistryMutex = nullptr;
TokenManager *sRegistrations = nullptr;
std::vector<ProcessRecord *> *sProcesses = nullptr;
// A process-list entry could not be allocated: from then on every process's
// registration fails (the list is no longer a record of every process).
uint32_t sProcessListFailed = 0;

// Test seam: allocations of open entries (site 0) and process-list entries
// (site 1) still to fail as if memory were short.
std::atomic<uint32_t> sFailAllocations[2] = {0, 0};
bool seamFails(uint32_t site) {
  uint32_t n = sFailAllocations[site].load();
  while (n && !sFailAllocations[site].compare_exchange_weak(n, n - 1)) {
  }
  return n != 0;
}

template <class T>
bool append(std::vector<T> &list, T item, uint32_t site) {
  if (seamFails(site)) return false;
  try {
    list.push_back(item);
  } catch (...) {
    return false;
  }
  return true;
}

// Held for bookkeeping only: an extension's callback runs without it, as
// it may wait on its process (an unmapping), and every process's start,
// open, close and clean-up need it.
class RegistryLock {
 public:
  RegistryLock() { lock(); }
  ~RegistryLock() {
    if (held_) unlock();
  }
  void lock() {
    int32_t st = 0;
    sRegistryMutex->acquire(iSync::kTimeoutInfinite, &st);
    held_ = true;
  }
  void unlock() {
    int32_t st = 0;
    held_ = false;
    sRegistryMutex->release(&st);
  }

 private:
  bool held_ = false;
};

ProcessRecord *recordOf(uint64_t pid) {
  for (ProcessRecord *r : *sProcesses)
    if (r->pid == pid) return r;
  return nullptr;
}

// The first entry of info whose open's callback has answered; end() if none.
std::vector<OpenEntry>::iterator firstTold(std::vector<OpenEntry> &opens, const tLibKernelExtensionInfo *info) {
  auto e = opens.begin();
  while (e != opens.end() && (e->info != info || !e->told)) ++e;
  return e;
}

}  // namespace

void libRegisterKernelExtension(tLibKernelExtensionInfo *info, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sRegistryMutex) return;
  if (!info) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  RegistryLock g;
  auto *node = new (std::nothrow) Registration{info, 0};
  if (!node) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  if (!sRegistrations->issue(node, status)) delete node;
}

void libUnregisterKernelExtension(tLibKernelExtensionInfo *info, int32_t *status) {
  if ((status && *status < 0) || !sRegistryMutex) return;
  RegistryLock g;
  for (uint32_t t : sRegistrations->tokens()) {
    auto *node = static_cast<Registration *>(sRegistrations->find(t));
    if (node->info != info) continue;
    sRegistrations->release(t);
    delete node;
    return;
  }
}

uint32_t libOpenKernelExtension(const char *name, uint32_t mode, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sRegistryMutex || !name) return kNoToken;
  RegistryLock g;
  uint32_t token = kNoToken;
  Registration *node = nullptr;
  for (uint32_t t : sRegistrations->tokens()) {
    auto *n = static_cast<Registration *>(sRegistrations->find(t));
    if (n->info->name && palStriCmp(n->info->name, name) == 0) {
      token = t;
      node = n;
      break;
    }
  }
  if (!node) return kNoToken;
  if (mode == 1) node->unload = 1;
  tLibKernelExtensionInfo *info = node->info;
  ProcessRecord *r = recordOf(me());
  if (!r) {
    ++info->openCount;
    return token;
  }
  if (!append(r->opens, OpenEntry{info, 1}, 0)) {
    r->failed = 1;
    palSetError(status, kPalErrMemoryFull);
    return token;
  }
  if (r->failed) {
    palSetError(status, kPalErrMemoryFull);  // the entry stays; the process's clean-up closes it
    return token;
  }
  // Raised while the callback runs, so that the extension is not stopped
  // meanwhile; the record lives till the callback returns.
  r->opens.back().told = 0;
  ++r->opening;
  ++info->openCount;
  g.unlock();
  // Departs from calling the callback under the registry's mutex: it may wait on its process, others need the mutex.
  int32_t answer = info->callback ? info->callback(2) : 0;
  g.lock();
  palMergeStatus(status, answer);
  --r->opening;
  bool closeNow = false;
  if (r->ended) {
    // Its process's clean-up ran meanwhile and left this open to it: an
    // accepted open is closed at once, its count kept as the clean-up keeps
    // the others'.
    closeNow = answer >= 0;
    if (!r->opening) delete r;
  } else {
    // Its entry: untold entries of one extension are alike, so the first.
    auto e = r->opens.begin();
    while (e->info != info || e->told) ++e;
    if (answer >= 0)
      e->told = 1;
    else
      r->opens.erase(e);
  }
  if (answer < 0) --info->openCount;
  g.unlock();
  if (closeNow && info->callback) info->callback(3);
  return token;
}

uint32_t libCloseKernelExtension(uint32_t token, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !sRegistryMutex) return 0;
  RegistryLock g;
  auto *node = static_cast<Registration *>(sRegistrations->find(token));
  ProcessRecord *r = node ? recordOf(me()) : nullptr;
  auto e = r ? firstTold(r->opens, node->info) : std::vector<OpenEntry>::iterator{};
  if (!r || e == r->opens.end()) {  // never issued, or not an open of this process
    palSetError(status, kPalErrTokenUnknown);
    return 0;
  }
  // Withdrawn before the callback, so that neither another close nor the
  // clean-up tells it again; the count falls once the callback returned.
  tLibKernelExtensionInfo *info = node->info;
  r->opens.erase(e);
  g.unlock();
  // Departs from calling the callback under the registry's mutex: it may wait on its process, others need the mutex.
  if (info->callback) info->callback(3);
  g.lock();
  node = static_cast<Registration *>(sRegistrations->find(token));
  if (!node || node->info != info) return 0;  // unregistered meanwhile (its count was 0)
  if (info->openCount > 0) --info->openCount;
  return info->openCount == 0 ? node->unload : 0;
}

int32_t initKernelExtensionLoader(void *) {
  int32_t st = 0;
  sRegistryMutex = openSync(iSync::kSpeciesMutex, 0, &st);  // a fast mutex
  sProcessListFailed = 0;
  sRegistrations = new (std::nothrow) TokenManager;
  sProcesses = new (std::nothrow) std::vector<ProcessRecord *>;
  if (st < 0 || !sRegistryMutex || !sRegistrations || !sProcesses) {
    _palLogEvent("palkern", "./source/lib/macosx/kernelExtensionLoaderMacOSX:169 - ", kPalLogWarning, "",
                 "initKernelExtensionLoaderPackage: Memory full. status=%d\n", kPalErrMemoryFull);
    cleanupKernelExtensionLoader(nullptr);
    return kPalErrMemoryFull;
  }
  return 0;
}

int32_t cleanupKernelExtensionLoader(void *) {
  delete sRegistrations;
  sRegistrations = nullptr;
  if (sProcesses)
    for (ProcessRecord *r : *sProcesses) delete r;
  delete sProcesses;
  sProcesses = nullptr;
  if (sRegistryMutex) syncClose(sRegistryMutex, nullptr);
  sRegistryMutex = nullptr;
  return 0;
}

int32_t initKernelExtensionLoaderPackage(void *) {
  if (!sRegistryMutex) return kPalErrMissing;
  auto *r = new (std::nothrow) ProcessRecord{me(), 0, 0, 0, {}};
  if (!r) {
    _palLogEvent("palkern", "./source/lib/macosx/kernelExtensionLoaderMacOSX:226 - ", kPalLogWarning, "",
                 "initKernelExtensionLoaderPackage: Failure creating process node. status=%d\n", kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  RegistryLock g;
  if (!append(*sProcesses, r, 1)) sProcessListFailed = 1;
  if (!sProcessListFailed) return 0;
  for (size_t i = 0; i < sProcesses->size(); ++i)
    if ((*sProcesses)[i] == r) {
      sProcesses->erase(sProcesses->begin() + long(i));
      break;
    }
  delete r;
  _palLogEvent("palkern", "./source/lib/macosx/kernelExtensionLoaderMacOSX:217 - ", kPalLogWarning, "",
               "initKernelExtensionLoaderPackage: Memory full. status=%d\n", kPalErrMemoryFull);
  return kPalErrMemoryFull;
}

extern "C" QV_EXPORT void libKernelExtensionFailAllocations(uint32_t site, uint32_t count) {
  if (site < 2) sFailAllocations[site].store(count);
}

// The most recently opened extension is told first, once per open: each
// round takes the last entry's extension and closes its first open entry
// (opens A, B, A close A, A, B); the counts stay. The record is withdrawn
// with its entries first; opens whose callback still runs close themselves.
int32_t cleanupKernelExtensionLoaderProcess(void *) {
  if (!sRegistryMutex) return 0;
  RegistryLock g;
  ProcessRecord *r = nullptr;
  for (size_t i = 0; i < sProcesses->size() && !r; ++i) {
    if ((*sProcesses)[i]->pid != me()) continue;
    r = (*sProcesses)[i];
    sProcesses->erase(sProcesses->begin() + long(i));
  }
  if (!r) return 0;
  std::vector<OpenEntry> opens;
  opens.swap(r->opens);
  if (r->opening)
    r->ended = 1;
  else
    delete r;
  g.unlock();
  // Departs from calling the callbacks under the registry's mutex: they may wait on the process, others need it.
  for (auto last = opens.end(); last != opens.begin();) {
    if (!(--last)->told) continue;  // its open's own
    tLibKernelExtensionInfo *info = last->info;
    auto first = firstTold(opens, info);
    if (info->callback) info->callback(3);
    opens.erase(first);
    last = opens.end();
  }
  return 0;
}

// The kernel loads no libraries by URL.
iLib *libLoad(const iLib::tParamLoad &, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return nullptr;
}
uint32_t libQueryLoad(const iLib::tParamLoad &, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return 0;
}
void libUnload(iLib *, int32_t *) {}
