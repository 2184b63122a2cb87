// Reader-preferring read/write lock over an auto-reset event (the exclusive
// gate, held by whoever holds the lock) and a mutex guarding the reader count.
// The lock counter is -1 when free, else the number of parties (writers, and
// the reader group as one) holding or waiting for the gate, minus 1.
#include "qv/pal/palSyncRW.h"

tSyncRWLockReaderPreferred::tSyncRWLockReaderPreferred(const tParam &param, int32_t *status)
    : tSyncBase(param), lockCounter_(-1) {
  tParam gate;
  gate.species = kSpeciesEventAuto;
  gate.capabilities = param.capabilities & (kCapTimeoutZero | kCapTimeoutFinite);
  gate.initialValue = 0;
  exclusiveGate_ = syncOpen(gate, status);
  tParam lock;
  lock.species = kSpeciesMutex;
  lock.capabilities = param.capabilities & (kCapTimeoutZero | kCapTimeoutFinite);
  readerLock_ = syncOpen(lock, status);
}

tSyncRWLockReaderPreferred::~tSyncRWLockReaderPreferred() {
  if (exclusiveGate_) syncClose(exclusiveGate_, nullptr);
  if (readerLock_) syncClose(readerLock_, nullptr);
}

// A timed take that gives up leaves its increment in the counter; the
// holder's release then signals the gate with nobody waiting, the event
// keeps the signal and the next party consumes it.
uint32_t tSyncRWLockReaderPreferred::takeGate(uint32_t timeout, int32_t *status) {
  if (lockCounter_++ >= 0) return exclusiveGate_->acquire(timeout, status);
  return 1;
}

uint32_t tSyncRWLockReaderPreferred::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  uint32_t r = takeGate(timeout, status);
  if (*status >= 0) mode_ = 0;
  return r;
}

uint32_t tSyncRWLockReaderPreferred::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (uint32_t(attribute) == 0 || uint32_t(attribute) == kExclusive) return acquire(timeout, status);
  if (uint32_t(attribute) != kShared) return tSyncBase::acquire(attribute, timeout, status);
  if (*status < 0) return 0;
  uint32_t r = readerLock_->acquire(timeout, status);
  if (r != 1) return r;
  if (readers_++ == 0) {  // the first reader takes the gate for the group
    r = takeGate(timeout, status);
    if (*status < 0) --readers_;
    else mode_ = 1;
  }
  int32_t own = 0;
  readerLock_->release(&own);
  return r;
}

void tSyncRWLockReaderPreferred::release(int32_t *status) {
  int32_t own = 0;
  if (mode_ == 0) {
    if (lockCounter_-- > 0) exclusiveGate_->release(&own);
  } else if (mode_ == 1) {
    readerLock_->acquire(kTimeoutInfinite, &own);
    if (--readers_ == 0 && lockCounter_-- > 0) exclusiveGate_->release(&own);
    readerLock_->release(&own);
  } else {
    palSetError(status, kPalErrNotSupported);
  }
}

void tSyncRWLockReaderPreferred::release(void *, int32_t *status) { palSetError(status, kPalErrNotSupported); }
