// The kernel's INF database and the INF dump of the user client.
#include <qv/platform/kernel/kpi/kpi.h>

#include <new>

#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "bus/macosx/deviceTreeHooksK.h"
#include "qv/pal/kernel/pimmK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/kernel/usbKeldK.h"
#include "qv/pal/inf/devInfUtility.h"

// Logs a warning under "palkern" with the source location.
#define INF_LOG(...) _palLogEvent("palkern", PAL_LOCATION, kPalLogWarning, "", __VA_ARGS__)

tInfCollection *gInfCollection = nullptr;

namespace {
// The layer's merge: the first error wins, then the first warning.
int32_t merge(int32_t a, int32_t b) {
  // Examples: merge(5, -2) = -2, merge(0, 3) = 3, merge(3, 7) = 3.
  if (a < 0) return a;
  if (b < 0) return b;
  return a ? a : b;
}

// Raw aligned storage for the single collection. infCreateCollection builds it with placement new,
// and infDestroyCollection ends it with an explicit destructor call.
alignas(tInfCollection) unsigned char sStorage[sizeof(tInfCollection)];
}  // namespace

// ---------------------------------------------------------------------- dump

void tDevInfDump::feed(const char *text, uint32_t length, int32_t *s) {
  // The dump's status first absorbs the caller's, the tokenizer runs on the dump's status, and the
  // result flows back into the caller's.
  status = merge(status, *s);
  parser.tokenizer.parse(text, length, &status);
  *s = merge(*s, status);
}

// ---------------------------------------------------------------- collection

tInfCollection::tInfCollection(int32_t *status) {
  // Both locks come from one default parameter set and share one status, so a failure opening the
  // first is already in the status when the second is opened. The destructor closes only the
  // non-null ones.
  iSync::tParam mutex;
  listenerLock_ = syncOpen(mutex, status);
  infLock_ = syncOpen(mutex, status);
}

tInfCollection::~tInfCollection() {
  // The collection owns every INF it holds.
  for (uint32_t i = 0; i < infs_.size(); ++i) delete infs_[i];
  int32_t st = 0;
  if (listenerLock_) syncClose(listenerLock_, &st);
  if (infLock_) syncClose(infLock_, &st);
}

// A lock that cannot be taken fails the operation: it never goes on
// unprotected, and releases only what it took.
bool tInfCollection::_lock(iSync *lock, int32_t *status) {
  int32_t st = 0;
  // Success needs both a return of 1 and a non-error status. A null lock fails with
  // kPalErrNotPossible.
  if (lock && lock->acquire(iSync::kTimeoutInfinite, &st) == 1 && !palIsError(st)) return true;
  palSetError(status, palIsError(st) ? st : kPalErrNotPossible);
  return false;
}

void tInfCollection::_unlock(iSync *lock) {
  int32_t st = 0;
  lock->release(&st);
}

// Takes out the first case-insensitive name match and moves later entries down one to keep their
// order. Its index goes to place, which is left untouched when nothing matches. Callers hold
// infLock_.
tDevInfInfo *tInfCollection::_takeOut(const char *name, uint32_t *place) {
  for (uint32_t i = 0; i < infs_.size(); ++i) {
    if (palStriCmp(infs_[i]->name(), name) != 0) continue;
    tDevInfInfo *found = infs_[i];
    for (uint32_t k = i + 1; k < infs_.size(); ++k) infs_[k - 1] = infs_[k];
    infs_.resize(infs_.size() - 1);
    *place = i;
    return found;
  }
  return nullptr;
}

tDevInfDump *tInfCollection::newInfDump(const char *name, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  int32_t st = 0;
  auto *dump = new (std::nothrow) tDevInfDump(&st);
  if (!dump) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // A name that cannot be stored fails the dump as out of memory.
  if (!dump->name.assign(name)) palSetError(&st, kPalErrMemoryFull);
  dump->status = st;
  palMergeStatus(status, st);
  if (palIsError(st)) {
    delete dump;
    return nullptr;
  }
  return dump;
}

void tInfCollection::deleteInfDump(tDevInfDump *dump) { delete dump; }

void tInfCollection::addInfToDatabase(tDevInfDump *dump, int32_t *status) {
  *status = merge(*status, dump->status);
  // The dump's status is already merged into the caller's. Flushing and string translation run
  // next, and any error stops before a tDevInfInfo is built.
  dump->parser.tokenizer.flush(status);
  dump->file.translateStrings(status);
  if (palIsError(*status)) return;
  auto *inf = new (std::nothrow) tDevInfInfo(dump->name.c_str(), &dump->file, status, true);
  if (!inf) palSetError(status, kPalErrMemoryFull);
  if (palIsError(*status)) {
    delete inf;
    return;
  }
  // The lock order is listenerLock_ then infLock_, as in removeInfFromDatabase. listenerLock_ is
  // held across all listener calls, infLock_ only while the list changes.
  if (!_lock(listenerLock_, status)) {
    delete inf;
    return;
  }
  if (!_lock(infLock_, status)) {
    _unlock(listenerLock_);
    delete inf;
    return;
  }
  uint32_t oldPlace = 0;
  // A same-named file is replaced, and the new one goes at the end. Example: [a, b, c] plus B
  // gives [a, c, B] with oldPlace 1.
  tDevInfInfo *old = _takeOut(inf->name(), &oldPlace);
  bool appended = infs_.append(inf);
  // infLock_ is freed before the listeners run, so lookupDevice can proceed meanwhile.
  _unlock(infLock_);
  if (old)
    for (uint32_t i = 0; i < listeners_.size(); ++i) listeners_[i]->infRemoved(old, old->getPrivateData(listeners_[i]));
  if (!appended) palSetError(status, kPalErrMemoryFull);
  // Stops at the first error, so any later listeners are not told of the new file.
  for (uint32_t i = 0; i < listeners_.size() && !palIsError(*status); ++i) {
    uint64_t value = listeners_[i]->infAdded(inf, status);
    inf->setPrivateData(value, listeners_[i], status);
  }
  if (!palIsError(*status)) {
    IOLog("palkern: INF file %s added with %u devices\n", inf->name(), inf->deviceCount());
    _unlock(listenerLock_);
    // The replaced file is deleted only after every listener has seen its removal.
    delete old;
    return;
  }
  // Refused: the new file goes, and an older file of that name comes back
  // to its place, announced again to the listeners.
  int32_t st = 0;
  // A local status keeps the caller's error as it is.
  bool locked = _lock(infLock_, &st);
  if (appended) infs_.resize(infs_.size() - 1);
  if (old) {
    bool back = infs_.append(old);
    // Reinserts old at oldPlace. Example: [a, c] with oldPlace 1 grows to [a, c, b]; then k = 2
    // copies c up, giving [a, c, c]; k = 1 stops the loop, and the slot gets b, giving [a, b, c].
    for (uint32_t k = infs_.size(); back && --k > oldPlace;) infs_[k] = infs_[k - 1];
    if (back) infs_[oldPlace] = old;
    if (locked) _unlock(infLock_);
    if (back) {
      for (uint32_t i = 0; i < listeners_.size(); ++i) {
        int32_t own = 0;
        // Each listener gets its own status, so its failure neither stops the others nor
        // overwrites the caller's error.
        uint64_t value = listeners_[i]->infAdded(old, &own);
        old->setPrivateData(value, listeners_[i], &own);
      }
    } else {
      delete old;
    }
  } else if (locked) {
    _unlock(infLock_);
  }
  _unlock(listenerLock_);
  delete inf;
}

void tInfCollection::removeInfFromDatabase(const char *name) {
  int32_t st = 0;
  if (!_lock(listenerLock_, &st)) return;
  if (!_lock(infLock_, &st)) {
    _unlock(listenerLock_);
    return;
  }
  uint32_t place;
  tDevInfInfo *old = _takeOut(name, &place);
  _unlock(infLock_);
  if (old) {
    for (uint32_t i = 0; i < listeners_.size(); ++i) listeners_[i]->infRemoved(old, old->getPrivateData(listeners_[i]));
    delete old;
  }
  _unlock(listenerLock_);
}

void tInfCollection::addListener(iInfCollectionListener *listener, int32_t *status) {
  // listenerLock_ alone is enough to walk infs_ here, because addInfToDatabase and
  // removeInfFromDatabase change the list only while holding it. A failed append sets an error, so
  // no file is replayed.
  if (palIsError(*status) || !_lock(listenerLock_, status)) return;
  if (!listeners_.append(listener)) palSetError(status, kPalErrMemoryFull);
  for (uint32_t i = 0; i < infs_.size() && !palIsError(*status); ++i) {
    uint64_t value = listener->infAdded(infs_[i], status);
    infs_[i]->setPrivateData(value, listener, status);
  }
  _unlock(listenerLock_);
}

void tInfCollection::removeListener(iInfCollectionListener *listener) {
  int32_t st = 0;
  if (!_lock(listenerLock_, &st)) return;
  // The listener is told of every file's removal, last to first, before it is dropped. A listener
  // that is not registered is still told.
  for (uint32_t i = infs_.size(); i-- > 0;) listener->infRemoved(infs_[i], infs_[i]->getPrivateData(listener));
  for (uint32_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i] != listener) continue;
    for (uint32_t k = i + 1; k < listeners_.size(); ++k) listeners_[k - 1] = listeners_[k];
    listeners_.resize(listeners_.size() - 1);
    break;
  }
  _unlock(listenerLock_);
}

void tInfCollection::lookupDevice(iDevice *device, iInfDeviceVisitor *visitor, int32_t *status) {
  if (palIsError(*status)) return;
  tSSBasicString<char> id;
  tDevInfUtility::constructDeviceID(device, &id, status);
  if (palIsError(*status) || !_lock(infLock_, status)) return;
  tDevInfDevice *best = nullptr;
  // The longest match wins, and ties keep the earlier file. Example: for an id of 20 characters,
  // file 1 matching 12 and file 2 matching 20 picks file 2 and stops, since a full-length match
  // cannot be beaten.
  uint32_t bestLength = 0, idLength = uint32_t(id.size());
  for (uint32_t i = 0; i < infs_.size() && !palIsError(*status); ++i) {
    tDevInfDevice *found = nullptr;
    uint32_t n = infs_[i]->findBestDeviceMatch(id.c_str(), &found, status);
    if (n > bestLength) {
      bestLength = n;
      best = found;
      if (n == idLength) break;
    }
  }
  if (!palIsError(*status)) {
    if (best)
      visitor->visit(best, status);
    else
      palSetError(status, kPalErrOutOfRange);
  }
  _unlock(infLock_);
}

uint32_t tInfCollection::infCount() {
  int32_t st = 0;
  if (!_lock(infLock_, &st)) return 0;
  uint32_t n = infs_.size();
  _unlock(infLock_);
  return n;
}

void tInfCollection::infName(uint32_t i, tSSBasicString<char> *name) {
  int32_t st = 0;
  // Cleared first, so a lock failure or an index out of range yields an empty name.
  name->assign("");
  if (!_lock(infLock_, &st)) return;
  if (i < infs_.size()) name->assign(infs_[i]->name());
  _unlock(infLock_);
}

// ---------------------------------------------------------------- user text

int32_t infDumpCopyFromUser(uint64_t userAddress, uint32_t length, const char *name, uint32_t, int32_t *status) {
  // The status gets kPalErrMissing while the return value is kPalErrMemoryFull.
  if (!gInfCollection) {
    palSetError(status, kPalErrMissing);
    return kPalErrMemoryFull;
  }
  if (length > tInfCollection::kMaxText) {
    INF_LOG("infDumpCopyFromUser: INF text of %u bytes refused. status=%d\n", length, kPalErrMemoryFull);
    palSetError(status, kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  tMemBlockReferenceBase block;
  const char *text = nullptr;
  // A length of 0 maps nothing, so feed gets a null text of length 0.
  if (length && !palIsError(*status)) {
    // The user buffer is mapped and page-locked so the parser reads it in place.
    block.assignExternalPointerNonShared(length, reinterpret_cast<void *>(uintptr_t(userAddress)), kAddrProcessShared,
                                         status, 0);
    block.lockBlock(status);
    text = static_cast<const char *>(block.getPageLockedPointer(status));
    if (!text) palSetError(status, kPalErrNotLocked);
  }
  // The result becomes 0 whenever a dump was made, even if adding it failed; that failure is
  // reported in the status.
  int32_t result = kPalErrMemoryFull;
  if (!palIsError(*status)) {
    tDevInfDump *dump = gInfCollection->newInfDump(name, status);
    if (dump) {
      dump->feed(text, length, status);
      gInfCollection->addInfToDatabase(dump, status);
      gInfCollection->deleteInfDump(dump);
      result = 0;
    }
  }
  int32_t st = 0;
  // Clean-up uses a local status and undoes only the steps that took effect.
  if (text) block.unlockBlock(&st);
  if (block.handle) block.unassignExternalPointer(&st);
  return result;
}

// ---------------------------------------------------------------- lifecycle

void infCreateCollection(int32_t *status) {
  if (palIsError(*status) || gInfCollection) return;
  // While a collection exists, a second create does nothing.
  auto *c = new (sStorage) tInfCollection(status);
  gInfCollection = c;  // the tree's start registers the personality listener
  // A failed construction is torn down at once, leaving gInfCollection null.
  if (palIsError(*status)) infDestroyCollection();
}

void infDestroyCollection() {
  if (!gInfCollection) return;
  // The storage is static, so the collection is ended by calling its destructor rather than by
  // delete.
  gInfCollection->~tInfCollection();
  gInfCollection = nullptr;
}

int32_t infLoad(void *) {
  // The platform callbacks the device tree uses, including the collection's create and destroy.
  tDeviceTreePlatform hooks;
  hooks.createStreamFactory = createStreamFactoryForBus;
  hooks.fillUSBDeviceDescriptor = fillUSBDeviceDescriptorProxy;
  hooks.createInfCollection = infCreateCollection;
  hooks.destroyInfCollection = infDestroyCollection;
  hooks.readConfiguration = infReadConfiguration;
  hooks.locateAndInsertPCIBridges = palLocateAndInsertPCIBridges;
  hooks.startOS = palStartOS;
  hooks.stopOS = palStopOS;
  deviceTreeSetPlatform(hooks);
  return 0;
}

int32_t infUnload(void *) {
  // The hooks are cleared before the collection goes, so they can no longer reach it.
  deviceTreeSetPlatform(tDeviceTreePlatform());
  infDestroyCollection();
  return 0;
}
