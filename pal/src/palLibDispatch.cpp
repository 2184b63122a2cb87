// Exported dispatchers: a list, newest first, under the library lock. The
// same source serves the user library and the kernel module.
#include <new>

#include "qv/pal/palInitCln.h"
#include "qv/pal/palLib.h"
#include "qv/pal/palSync.h"

namespace {

// Only the node is owned here: unexport and cleanup delete nodes, never the dispatchers they point
// at.
struct Node {
  iLib::iDispatcher *dispatcher;
  Node *next;
};

// Opened by tLib::init and closed by tLib::cleanup; while it is null every Locked reports
// kPalErrMissing, so export, unexport and lookup all fail.
iSync *sLock = nullptr;
// Head of the list; exportDispatcher pushes new nodes here, so a walk meets the newest export
// first.
Node *sExported = nullptr;

// The library lock for a scope; taken() false when it cannot be had.
class Locked {
 public:
  // A status already negative skips the lock; taken_ becomes true only when acquire returns 1 and
  // leaves the status non-negative, so the destructor releases only what was really acquired.
  explicit Locked(int32_t *status) {
    if (*status < 0) return;
    if (!sLock) {
      palSetError(status, kPalErrMissing);
      return;
    }
    taken_ = sLock->acquire(iSync::kTimeoutInfinite, status) == 1 && *status >= 0;
  }
  ~Locked() {
    int32_t st = 0;
    if (taken_) sLock->release(&st);
  }
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

}  // namespace

iLibSocket::~iLibSocket() {}
iLib::~iLib() {}
iLib::iDispatcherReference::~iDispatcherReference() {}

// Copies the name into storage this object owns and frees in its destructor; for "io", n is 3,
// counting the terminator. A null name or a status already negative makes no copy.
iLib::iDispatcher::iDispatcher(const char *name, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0 || !name) return;
  uint32_t n = palStrLen(name) + 1;
  name_ = new (std::nothrow) char[n];
  if (!name_) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  palStrCpy(name_, name, n);
}

iLib::iDispatcher::~iDispatcher() { delete[] name_; }

// Names are compared only when both sides have one, so unnamed dispatchers never count as
// duplicates; a duplicate sets kPalErrDispatcherExists, logs a warning and leaves the list
// unchanged.
void iLib::exportDispatcher(iDispatcher *dispatcher, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!dispatcher) {
    *status = kPalErrNullOrUnregistered;
    return;
  }
  Locked g(status);
  if (!g.taken()) return;
  for (Node *n = sExported; n; n = n->next) {
    const char *have = n->dispatcher->name();
    if (have && dispatcher->name() && palStrCmp(have, dispatcher->name()) == 0) {
      palSetError(status, kPalErrDispatcherExists);
      _palLogEvent(gInitClnLogModule, "./source/lib/pallib:505 - ", kPalLogWarning, "QV-PAL::Library",
                   "exportDispatcher() called to export an existing dispatcher: %s\n", dispatcher->name());
      return;
    }
  }
  Node *n = new (std::nothrow) Node{dispatcher, sExported};
  if (!n) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  sExported = n;
}

void iLib::unexportDispatcher(iDispatcher *dispatcher, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  Locked g(status);
  if (!g.taken()) return;
  // Walking a pointer to each link lets the head and inner nodes be unlinked the same way; the
  // match is by address, not by name, and a dispatcher not found sets kPalErrNullOrUnregistered.
  for (Node **at = &sExported; *at; at = &(*at)->next) {
    if ((*at)->dispatcher != dispatcher) continue;
    Node *n = *at;
    *at = n->next;
    delete n;
    return;
  }
  palSetError(status, kPalErrNullOrUnregistered);
}

bool iLib::isValidDispatcher(iDispatcher *dispatcher, int32_t &status) {
  Locked g(&status);
  if (!g.taken()) return false;  // never true without the list's word
  for (Node *n = sExported; n; n = n->next)
    if (n->dispatcher == dispatcher) return true;
  palSetError(&status, kPalErrNullOrUnregistered);
  return false;
}

iLib::iDispatcher *tLib::getExportedDispatcher(const char *name, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!name) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  Locked g(status);
  if (!g.taken()) return nullptr;
  for (Node *n = sExported; n; n = n->next)
    if (n->dispatcher->name() && palStrCmp(n->dispatcher->name(), name) == 0) return n->dispatcher;
  palSetError(status, kPalErrNullOrUnregistered);
  return nullptr;
}

int32_t tLib::init(void *) {
  iSync::tParam p;
  p.species = iSync::kSpeciesMutex;
  p.capabilities = iSync::kCapRecursive;
  int32_t st = 0;
  sLock = syncOpen(p, &st);
  if (st < 0 && sLock) {
    syncClose(sLock, nullptr);
    sLock = nullptr;
  }
  // Returns st when the lock exists; without one, an error from syncOpen is passed on, and a null
  // lock with no error becomes kPalErrMemoryFull.
  return sLock ? st : (st < 0 ? st : kPalErrMemoryFull);
}

int32_t tLib::cleanup(void *) {
  int32_t st = 0;
  {
    // The inner scope ends the guard, releasing the lock, before syncClose below destroys it.
    Locked g(&st);
    while (sExported) {
      Node *n = sExported;
      sExported = n->next;
      delete n;
    }
  }
  if (sLock) syncClose(sLock, nullptr);
  sLock = nullptr;
  return st;
}
