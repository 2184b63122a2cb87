// Module start and the provider service PalKernelService.
#include "qv/pal/kernel/PalKernelService.h"

#include <qv/platform/kernel/kpi/kmod.h>

#include "qv/pal/palInitCln.h"

namespace {

// Set by start before the package stage runs, cleared when that stage fails and at the end of
// stop; getPalProvider hands it out, so it is null whenever no started service exists.
PalKernelService *sPalProvider = nullptr;
// True only between a successful package stage and its cleanup. palkernModuleInit sets it on new
// kernels and start sets it on old ones; init checks it on new kernels.
bool sPalLoaded = false;

// New kernels run the package stage at module load, old ones (16 and below)
// at service start.
bool newKernel() { return version_major > 16; }

// Shared by both places where the package stage can fail; the location text and the negative
// status go into one warning.
void logUnableToLoad(const char *location, int32_t status) {
  _palLogEvent("palkern", location, kPalLogWarning, "", "start: unable to load QV-PAL. status=%d\n", status);
}

}  // namespace

// The IOKit macro that defines the class's metaclass, constructors and destructor, with IOService
// as its superclass.
OSDefineMetaClassAndStructors(PalKernelService, IOService)

PalKernelService *PalKernelService::getPalProvider() { return sPalProvider; }

bool PalKernelService::init(OSDictionary *dictionary) {
  bool ok = IOService::init(dictionary);
  // The lock is allocated only when none exists yet, so a repeated init keeps the same lock; a
  // failed allocation makes init fail.
  if (!dependentsLock_) dependentsLock_ = IOLockAlloc();
  ok = ok && dependentsLock_;
  // A module whose package stage failed never gets a service object.
  return newKernel() ? ok && sPalLoaded : ok;
}

void PalKernelService::free() {
  // Walks forward from the sentinel clients_ and deletes each record until next leads back to the
  // sentinel, which leaves next pointing at itself.
  while (clients_.next != &clients_) {
    ClientRecord *r = clients_.next;
    clients_.next = r->next;
    delete r;
  }
  // The loop only follows next, so prev is reset here to give an empty ring that handleOpen can
  // append to again.
  clients_.prev = &clients_;
  if (dependentsLock_) IOLockFree(dependentsLock_);
  dependentsLock_ = nullptr;
  IOService::free();
}

// Adds nothing to matching; the base class decides the score.
IOService *PalKernelService::probe(IOService *provider, int32_t *score) { return IOService::probe(provider, score); }

bool PalKernelService::start(IOService *provider) {
  if (!IOService::start(provider)) return false;
  // Published before the package stage, so the provider can be found while that stage runs.
  sPalProvider = this;
  if (!newKernel()) {
    // On kernels with version_major of 16 or less the package stage runs here; for example, 16
    // makes newKernel false. On failure the provider is withdrawn and registerService is never
    // reached.
    int32_t st = initMgr(kInitClnPackage);
    sPalLoaded = st >= 0;
    if (st < 0) {
      logUnableToLoad("./source/package/macosx/quarantine/macosxInitK:149 - ", st);
      sPalProvider = nullptr;
      return false;
    }
  }
  // Runs only after the layer is loaded, so clients matched on the registered service find it
  // ready.
  registerService();
  return true;
}

void PalKernelService::stop(IOService *provider) {
  // Tears dependents down one at a time and holds the lock only to read the first node. The driver
  // is retained so it outlives a teardown that runs without the lock.
  for (;;) {
    IOLockLock(dependentsLock_);
    tPersonalityNode *first = dependents_.next;
    IOService *driver = first != &dependents_ ? first->driver : nullptr;
    if (driver) driver->retain();
    IOLockUnlock(dependentsLock_);
    // The list is empty when the sentinel's next points back to itself.
    if (first == &dependents_) break;
    if (driver) {
      palDriverTeardown(driver);
      driver->release();
    }
    IOLockLock(dependentsLock_);
    bool forgotten = dependents_.next == first;  // a teardown that forgot it
    IOLockUnlock(dependentsLock_);
    // Without this the loop would take the same first node again on every pass and never end.
    if (forgotten) unregisterDependentPersonality(first);
  }
  // Only old kernels undo the package stage here; new kernels undo it in palkernModuleTerm.
  if (!newKernel() && sPalLoaded) {
    cleanupMgr(kInitClnPackage);
    sPalLoaded = false;
  }
  sPalProvider = nullptr;
  IOService::stop(provider);
}

bool PalKernelService::handleOpen(IOService *client, IOOptionBits, void *) {
  // The first open, with openCount_ at 0, runs the first-process stage before the every-process
  // stage. Each failure below undoes the stages run so far, in reverse order.
  if (openCount_ == 0 && initMgr(kInitCln1stProcess) < 0) return false;
  int32_t st = initMgr(kInitClnEveryProcess);
  if (st < 0) {
    _palLogEvent("palkern", "./source/package/macosx/quarantine/macosxInitK:233 - ", kPalLogWarning, "",
                 "open: unable to load QV-PAL. status=%d\n", st);
    // The first-process stage is undone only when this open was the one that ran it.
    if (openCount_ == 0) cleanupMgr(kInitCln1stProcess);
    return false;
  }
  // The record starts unlinked (prev and next null) and is appended at the tail below.
  auto *record = new ClientRecord{{}, client, nullptr, nullptr};
  // A failed allocation sets the sticky flag; the delete on the next line is harmless on null.
  if (!record) clientListFailed_ = 1;
  if (clientListFailed_) {  // once set, every later open fails the same way
    delete record;
    cleanupMgr(kInitClnEveryProcess);
    if (openCount_ == 0) cleanupMgr(kInitCln1stProcess);
    return false;
  }
  // Tail insertion into the circular list: the record goes between the old last record and the
  // sentinel.
  record->prev = clients_.prev;
  record->next = &clients_;
  clients_.prev->next = record;
  clients_.prev = record;
  // openCount_ counts the linked records; handleClose lowers it once for each record it removes.
  ++openCount_;
  return true;
}

void PalKernelService::close(IOService *client, IOOptionBits options) {
  // Departs from the every-process cleanup under the open lock: it waits on the process, every open needs the lock.
  // The client's record, still counted, keeps the first-process stage away; each row guards its own state.
  cleanupMgr(kInitClnEveryProcess);
  // The base close goes on to handleClose, which drops the client's record and, once none remain,
  // cleans up the first-process stage.
  IOService::close(client, options);
}

void PalKernelService::handleClose(IOService *client, IOOptionBits) {
  // Removes only the first record for this client. A client with no record leaves the count as it
  // was.
  for (ClientRecord *r = clients_.next; r != &clients_; r = r->next) {
    if (r->client == client) {
      r->prev->next = r->next;
      r->next->prev = r->prev;
      delete r;
      --openCount_;
      break;
    }
  }
  if (openCount_ == 0) cleanupMgr(kInitCln1stProcess);
}

// A linear search of the client ring for a record of this client.
bool PalKernelService::handleIsOpen(const IOService *client) const {
  for (const ClientRecord *r = clients_.next; r != &clients_; r = r->next)
    if (r->client == client) return true;
  return false;
}

// Appends at the tail under the lock that stop also takes, so stop tears dependents down in the
// order they registered.
void PalKernelService::registerDependentPersonality(tPersonalityNode *node) {
  IOLockLock(dependentsLock_);
  node->prev = dependents_.prev;
  node->next = &dependents_;
  dependents_.prev->next = node;
  dependents_.prev = node;
  ++dependentCount_;
  IOLockUnlock(dependentsLock_);
}

tPersonalityNode *PalKernelService::unregisterDependentPersonality(tPersonalityNode *node) {
  IOLockLock(dependentsLock_);
  tPersonalityNode *next = node->next;
  // A node whose next points to itself is already out of the list. Unlinking sets both of its
  // links to itself, so a second call changes nothing and dependentCount_ is lowered only once.
  if (next != node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = node;
    --dependentCount_;
  }
  IOLockUnlock(dependentsLock_);
  // Gives back the node's next as it was before the removal, or the node itself when it was not
  // listed.
  return next;
}

// ---------------------------------------------------------------- module life

extern "C" void palkernModuleInit(void) {
  // On new kernels (version_major above 16, for example 17) the package stage runs at load. Its
  // result is kept in sPalLoaded, which init checks before any service object is accepted.
  if (!newKernel()) return;
  int32_t st = initMgr(kInitClnPackage);
  sPalLoaded = st >= 0;
  if (st < 0) logUnableToLoad("./source/package/macosx/quarantine/macosxInitK:49 - ", st);
}

extern "C" void palkernModuleTerm(void) {
  // Mirrors palkernModuleInit: cleanup happens only on new kernels and only if the stage
  // succeeded.
  if (newKernel() && sPalLoaded) {
    cleanupMgr(kInitClnPackage);
    sPalLoaded = false;
  }
}
