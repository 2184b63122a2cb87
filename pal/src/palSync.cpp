// iSync base, the factory over the build's species table, and the flat
// interface.
#include "qv/pal/palSync.h"

iSync::~iSync() {}
tSyncBase::~tSyncBase() {}

// Each optional operation of the base fails with kPalErrNotSupported and returns zero, so a
// species overrides only what it supports.
uint32_t tSyncBase::acquire(tAcquireAttr, uint32_t, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return 0;
}
void tSyncBase::release(void *, int32_t *status) { palSetError(status, kPalErrNotSupported); }
uint32_t tSyncBase::get(tAttribute, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return 0;
}
uint64_t tSyncBase::get(tAttributeKernelToken, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return 0;
}
void tSyncBase::set(tAttribute, uint32_t, int32_t *status) { palSetError(status, kPalErrNotSupported); }
void tSyncBase::get(tAttribute, void *, uint32_t *, int32_t *status) { palSetError(status, kPalErrNotSupported); }
void tSyncBase::set(tAttribute, void *, uint32_t, int32_t *status) { palSetError(status, kPalErrNotSupported); }

// Picks the first builder, in its species row, whose mask contains every requested capability bit.
// For example, a request of kCapTimeoutZero skips a builder whose mask lacks that bit, even if the
// builder offers other bits.
iSync *syncOpen(const iSync::tParam &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return nullptr;
  iSync *candidate = nullptr;
  for (const tSyncSpeciesRow *row = gSyncSpeciesTable; row->species != kSyncSpeciesEnd; ++row) {
    if (row->species != param.species) continue;
    for (const tSyncBuilderEntry *e = row->list; e->mask != kSyncBuilderEnd; ++e) {
      if ((e->mask & param.capabilities) == param.capabilities) {
        candidate = e->build(param, status);
        break;
      }
    }
  }
  // Reached when no row has the species or no builder covers the capabilities.
  if (!candidate) {
    palSetError(status, kPalErrNotSupported);
    return nullptr;
  }
  // A builder may return an object while reporting failure; that object is deleted rather than
  // returned.
  if (*status < 0) {  // the constructor failed
    delete candidate;
    return nullptr;
  }
  // Each successful open adds one reference, which syncClose drops.
  ++static_cast<tSyncBase *>(candidate)->refCount_;
  return candidate;
}

iSync *syncOpen(iSync *object, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (!object) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  if (*status < 0) return nullptr;
  // Shares an existing object by adding a reference; each such open needs its own syncClose.
  ++static_cast<tSyncBase *>(object)->refCount_;
  return object;
}

void syncClose(iSync *object, int32_t *) {
  if (!object) return;
  // Deletes on the last reference. Status is ignored, and null is accepted.
  if (static_cast<tSyncBase *>(object)->refCount_-- == 1) delete object;
}

// ---------------------------------------------------------------- flat interface

namespace {

iSync *openFlat(iSync::tSpecies species, uint32_t capabilities, const char *name, const uint32_t *token,
                uint32_t initial, uint32_t maximum, int32_t *status) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = capabilities;
  p.name = name;
  // The two-word token is packed low word first; a null token gives zero.
  p.kernelToken = token ? (uint64_t(token[0]) | (uint64_t(token[1]) << 32)) : 0;
  p.initialValue = initial;
  p.maximumCount = maximum;
  return syncOpen(p, status);
}

}  // namespace

// Like the other flat openers, forwards to syncOpen, which accepts a null status.
extern "C" iSync *iSync_openMutex(uint32_t capabilities, const char *name, const uint32_t *token, int32_t *status) {
  return openFlat(iSync::kSpeciesMutex, capabilities, name, token, 0, 0, status);
}
extern "C" iSync *iSync_openIsrLock(uint32_t capabilities, const char *name, const uint32_t *token,
                                    int32_t *status) {
  return openFlat(iSync::kSpeciesIsrLock, capabilities, name, token, 0, 0, status);
}
extern "C" iSync *iSync_openSemaphore(uint32_t capabilities, uint32_t initialCount, uint32_t maximumCount,
                                      const char *name, const uint32_t *token, int32_t *status) {
  return openFlat(iSync::kSpeciesSemaphore, capabilities, name, token, initialCount, maximumCount, status);
}
extern "C" iSync *iSync_openEventAuto(uint32_t capabilities, uint32_t initialState, const char *name,
                                      const uint32_t *token, int32_t *status) {
  return openFlat(iSync::kSpeciesEventAuto, capabilities, name, token, initialState, 0, status);
}
extern "C" iSync *iSync_openEventGate(uint32_t capabilities, uint32_t initialState, const char *name,
                                      const uint32_t *token, int32_t *status) {
  return openFlat(iSync::kSpeciesEventGate, capabilities, name, token, initialState, 0, status);
}
extern "C" iSync *iSync_openExisting(iSync *object, int32_t *status) { return syncOpen(object, status); }
extern "C" void iSync_close(iSync *object, int32_t *status) { syncClose(object, status); }

// A null status is replaced by a local one, so the caller simply receives no error code.
extern "C" uint32_t iSync_acquire(iSync *object, uint32_t timeout, int32_t *status) {
  int32_t local = 0;
  if (!object) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  return object->acquire(timeout, status ? status : &local);
}
extern "C" void iSync_release(iSync *object, int32_t *status) {
  int32_t local = 0;
  if (!object) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  object->release(status ? status : &local);
}
extern "C" void iSync_setEventState(iSync *object, uint32_t state, int32_t *status) {
  int32_t local = 0;
  if (!object) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  object->set(iSync::kAttributeEventState, state, status ? status : &local);
}
// Unpacks low word first, matching openFlat's packing. On a null object both words are zero. The
// token pointer is returned so the call can be used inline.
extern "C" uint32_t *iSync_getKernelToken(iSync *object, uint32_t *token, int32_t *status) {
  int32_t local = 0;
  uint64_t t = 0;
  if (!object) palSetError(status, kPalErrNullOrUnregistered);
  else t = object->get(iSync::kAttributeKernelToken, status ? status : &local);
  if (token) {
    token[0] = uint32_t(t);
    token[1] = uint32_t(t >> 32);
  }
  return token;
}
