// User/kernel synchronisation broker.
//
// Lock order: the broker lock is taken before nothing else; blocking
// acquires run outside it on a reference the entry keeps for them, so a
// destroy or a process clean-up that runs meanwhile unlinks the entry but
// frees it (and closes its object) only when the last user is done.
#include "qv/pal/kernel/syncBrokerK.h"

#include <string.h>

#include <vector>

#include "qv/pal/kernel/palAllocK.h"
#include "palRowsK.h"
#include "palSyncK.h"
#include "qv/pal/palThread.h"

namespace {


struct tSyncBrokerEntry : tKernelObject {
  tSyncBrokerEntry *next, *prev;
  uint32_t heldCount;
  uint64_t owner;
  iSync *object;
  char *name;
  uint32_t species;
  uint32_t users;  // the list's reference plus one per operation in progress
};

struct BrokerHead : tKernelObject {
  tSyncBrokerEntry *first, *last;
  uint32_t count;
};

BrokerHead *sBrokerHead = nullptr;
iSync *sBrokerLock = nullptr;

tSyncBrokerEntry *asEntry(BrokerHead *h) { return reinterpret_cast<tSyncBrokerEntry *>(h); }

class BrokerLock {
 public:
  BrokerLock() {
    int32_t st = 0;
    sBrokerLock->acquire(iSync::kTimeoutInfinite, &st);
  }
  ~BrokerLock() {
    int32_t st = 0;
    sBrokerLock->release(&st);
  }
};

void unlinkLocked(tSyncBrokerEntry *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
  --sBrokerHead->count;
}

void freeEntry(tSyncBrokerEntry *e) {
  syncClose(e->object, nullptr);
  palkFree(e->name);
  delete e;
}

// Drops one user; the last one frees the entry. Called with the lock held.
bool dropLocked(tSyncBrokerEntry *e) {
  return --e->users == 0;
}

// The handle test: the caller's own entry of that species, with one more
// user, or null with -50004. Owner and species are checked, not the address
// alone, so that no other process, of this user or another, uses or ends an
// entry by its address: each process has its own entry per name, so none
// needs another's handle.
tSyncBrokerEntry *lookup(uint64_t handle, uint32_t species, int32_t *status) {
  if (*status < 0) return nullptr;
  if (sBrokerHead) {
    BrokerLock g;
    uint64_t me = tProcessUtility::getCurrentProcessId();
    for (tSyncBrokerEntry *e = sBrokerHead->first; e != asEntry(sBrokerHead); e = e->next) {
      if (reinterpret_cast<uint64_t>(e) != handle) continue;
      if (e->owner != me || e->species != species) break;
      ++e->users;
      return e;
    }
  }
  palSetError(status, kPalErrNullOrUnregistered);
  return nullptr;
}

void release(tSyncBrokerEntry *e) {
  bool last;
  {
    BrokerLock g;
    last = dropLocked(e);
  }
  if (last) freeEntry(e);
}

bool isKnownSpecies(uint32_t species) { return species <= iSync::kSpeciesEventGate; }

}  // namespace

// ------------------------------------------------------------------- creation

uint64_t syncUserCreateUKObject(const char *name, const iSync::tParam &param, uint32_t species, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return 0;
  if (!sBrokerHead || !isKnownSpecies(species) || param.species != species) {
    palSetError(status, sBrokerHead ? kPalErrNotSupported : kPalErrMissing);
    return 0;
  }
  size_t nameLen = name ? strlen(name) : 0;
  auto *e = new tSyncBrokerEntry{};
  char *copy = name ? static_cast<char *>(palkAlloc(nameLen + 1)) : nullptr;
  if (!e || (name && !copy)) {
    delete e;
    palkFree(copy);
    palSetError(status, kPalErrMemoryFull);
    return 0;
  }
  if (copy) memcpy(copy, name, nameLen + 1);
  // Name lookup and insertion are one critical section, so two processes
  // creating one new name at once share one object.
  BrokerLock g;
  iSync *object = nullptr;
  if (name) {
    for (tSyncBrokerEntry *o = sBrokerHead->first; o != asEntry(sBrokerHead); o = o->next) {
      if (!o->name || palStrCmp(o->name, name) != 0) continue;
      if (o->species != species) {  // the name belongs to another species:
        delete e;                     // no handle, and the status is left
        palkFree(copy);               // alone (the user side's first call
        return 0;                     // then fails with -50004)
      }
      object = syncOpen(o->object, status);
      break;
    }
  }
  if (!object) object = syncOpen(param, status);
  if (!object || *status < 0) {
    if (object) syncClose(object, nullptr);
    delete e;
    palkFree(copy);
    return 0;
  }
  e->heldCount = 0;
  e->owner = tProcessUtility::getCurrentProcessId();
  e->object = object;
  e->name = copy;
  e->species = species;
  e->users = 1;
  e->next = asEntry(sBrokerHead);
  e->prev = sBrokerHead->last;
  sBrokerHead->last->next = e;
  sBrokerHead->last = e;
  ++sBrokerHead->count;
  return reinterpret_cast<uint64_t>(e);
}

namespace {
iSync::tParam brokerParam(uint32_t species, uint32_t mask, const char *name) {
  iSync::tParam p;
  p.species = iSync::tSpecies(species);
  p.capabilities = mask | iSync::kCapCountingObject;  // only token-aware builders qualify
  p.name = name;
  p.kernelToken = 1;             // create a new object
  return p;
}
}  // namespace

uint64_t syncUserCreateUKMutex(uint32_t mask, const char *name, int32_t *status) {
  return syncUserCreateUKObject(name, brokerParam(iSync::kSpeciesMutex, mask, name), iSync::kSpeciesMutex, status);
}

uint64_t syncUserCreateUKSemaphore(uint32_t mask, const char *name, uint32_t initial, uint32_t maximum,
                                   int32_t *status) {
  iSync::tParam p = brokerParam(iSync::kSpeciesSemaphore, mask, name);
  p.initialValue = initial;
  p.maximumCount = maximum;
  return syncUserCreateUKObject(name, p, iSync::kSpeciesSemaphore, status);
}

uint64_t syncUserCreateUKEventAuto(uint32_t mask, const char *name, uint32_t initialState, int32_t *status) {
  iSync::tParam p = brokerParam(iSync::kSpeciesEventAuto, mask, name);
  p.initialValue = initialState;
  return syncUserCreateUKObject(name, p, iSync::kSpeciesEventAuto, status);
}

uint64_t syncUserCreateUKEventGate(uint32_t mask, const char *name, uint32_t initialState, int32_t *status) {
  iSync::tParam p = brokerParam(iSync::kSpeciesEventGate, mask, name);
  p.initialValue = initialState;
  return syncUserCreateUKObject(name, p, iSync::kSpeciesEventGate, status);
}

// ----------------------------------------------------------------- operations

int32_t syncUserAcquireUKObject(uint64_t handle, uint32_t species, uint32_t timeout, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  tSyncBrokerEntry *e = lookup(handle, species, status);
  if (!e) return 0;
  int32_t result;
  if (species != iSync::kSpeciesMutex) {
    result = int32_t(e->object->acquire(iSync::tAcquireAttr(1), timeout, status));
  } else {
    result = int32_t(syncBrokerOwnerMatches(e->object, 1, timeout, status));
    // Only the holding thread changes the held count.
    if (*status >= 0) ++e->heldCount;
  }
  release(e);
  return result;
}

void syncUserReleaseUKObject(uint64_t handle, uint32_t species, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  tSyncBrokerEntry *e = lookup(handle, species, status);
  if (!e) return;
  if (species == iSync::kSpeciesMutex) {
    // Only the holder releases a mutex: an entry (its process) that does not
    // hold it, as another process that opened the same name, is refused and
    // nothing changes.
    if (e->heldCount == 0) {
      palSetError(status, kPalErrNotPossible);
      release(e);
      return;
    }
    --e->heldCount;
  }
  e->object->release(status);
  release(e);
}

void syncUserSetUKObject(uint64_t handle, uint32_t species, uint32_t attribute, uint32_t value, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  tSyncBrokerEntry *e = lookup(handle, species, status);
  if (!e) return;
  e->object->set(iSync::tAttribute(attribute), value, status);
  release(e);
}

void syncUserDestroyUKObject(uint64_t handle, uint32_t species, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  tSyncBrokerEntry *e = lookup(handle, species, status);
  if (!e) return;
  bool last;
  {
    BrokerLock g;
    if (e->species == iSync::kSpeciesMutex && e->heldCount > 0) {
      // Still held through this entry: reported, and the mutex is taken back
      // so that its waiters go on (with 50551) rather than wait for ever.
      palSetError(status, kPalErrStillHeld);
      syncBrokerReset(e->object);
      e->heldCount = 0;
    }
    if (e->next != e) {
      unlinkLocked(e);
      --e->users;  // the list's reference
    }
    last = dropLocked(e);
  }
  if (last) freeEntry(e);
}

// ------------------------------------------------------------ module entries

int32_t syncInitK(void *) {
  sBrokerHead = new BrokerHead;
  if (!sBrokerHead) return kPalErrMemoryFull;
  sBrokerHead->first = sBrokerHead->last = asEntry(sBrokerHead);
  sBrokerHead->count = 0;
  iSync::tParam p;
  p.species = iSync::kSpeciesMutex;
  p.capabilities = iSync::kCapRecursive | iSync::kCapTimeoutZero;  // the kernel's recursive lock
  int32_t st = 0;
  sBrokerLock = syncOpen(p, &st);
  if (!sBrokerLock) {
    const bool memory = st == kPalErrMemoryFull;
    if (memory)
      _palLogEvent("palkern", PAL_LOCATION, kPalLogWarning, "", "syncInitK: Memory full. status=%d\n", st);
    else
      _palLogEvent("palkern", PAL_LOCATION, kPalLogWarning, "",
                   "syncInitK: Failure creating broker list mutex. status=%d\n", st);
    delete sBrokerHead;
    sBrokerHead = nullptr;
    return st < 0 ? st : kPalErrMemoryFull;
  }
  return 0;
}

int32_t syncBrokerFree(void *) {
  if (sBrokerLock) syncClose(sBrokerLock, nullptr);
  sBrokerLock = nullptr;
  delete sBrokerHead;
  sBrokerHead = nullptr;
  return 0;
}

int32_t syncProcessInit(void *) { return 0; }

int32_t syncProcessCleanup(void *) {
  if (!sBrokerHead || sBrokerHead->count == 0) return 0;
  uint64_t me = tProcessUtility::getCurrentProcessId();
  std::vector<tSyncBrokerEntry *> done;
  {
    BrokerLock g;
    for (tSyncBrokerEntry *e = sBrokerHead->first; e != asEntry(sBrokerHead);) {
      tSyncBrokerEntry *next = e->next;
      if (e->owner == me) {
        if (e->species == iSync::kSpeciesMutex && e->heldCount > 0) {
          syncBrokerReset(e->object);  // waiters elsewhere go on with 50551
          e->heldCount = 0;
        }
        unlinkLocked(e);
        if (dropLocked(e)) done.push_back(e);
      }
      e = next;
    }
  }
  for (tSyncBrokerEntry *e : done) freeEntry(e);
  return 0;
}

uint32_t syncBrokerEntryCount() {
  if (!sBrokerHead) return 0;
  BrokerLock g;
  return sBrokerHead->count;
}

// Opens (one more reference) the calling process's own broker object of the
// species that the token names; -50020 for any other token. Under the
// broker lock, so the object cannot go between lookup and reference.
iSync *syncBrokerOpenOwn(uint64_t token, uint32_t species, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  if (token && sBrokerHead) {
    uint64_t me = tProcessUtility::getCurrentProcessId();
    BrokerLock g;
    for (tSyncBrokerEntry *e = sBrokerHead->first; e != asEntry(sBrokerHead); e = e->next) {
      if (reinterpret_cast<uint64_t>(e) != token) continue;
      auto *s = dynamic_cast<tSyncSharableKernel *>(e->object);
      if (s && s->marker_ == tSyncSharableKernel::kMarker && e->owner == me && e->species == species)
        return syncOpen(e->object, status);
      break;
    }
  }
  palSetError(status, kPalErrTokenUnknown);
  return nullptr;
}

// Token lookup for the token-aware builders: the entry must be in the list and
// its object sharable. The builder's caller (syncOpen) adds the reference.
iSync *syncBrokerFindByToken(uint64_t token, int32_t *status) {
  if (token && sBrokerHead) {
    BrokerLock g;
    for (tSyncBrokerEntry *e = sBrokerHead->first; e != asEntry(sBrokerHead); e = e->next) {
      if (reinterpret_cast<uint64_t>(e) != token) continue;
      auto *s = dynamic_cast<tSyncSharableKernel *>(e->object);
      if (s && s->marker_ == tSyncSharableKernel::kMarker) return e->object;
      break;
    }
  }
  palSetError(status, kPalErrTokenUnknown);
  return nullptr;
}

// The package row "sync" of the kernel table.
int32_t syncInit(void *context) { return syncInitK(context); }
int32_t syncCleanUp(void *context) { return syncBrokerFree(context); }
