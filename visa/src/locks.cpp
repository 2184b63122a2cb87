// Exclusive and shared locks on resources across processes, and the
// lock-protected operations every entry runs inside.  All lock state lives
// in the shared resource record under "QV-VISA Mutex for All Resources"
// (only the end of an operation gives its count back without it); waits
// release it and poll every 1 ms.
#include <atomic>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "internal.h"

namespace {

constexpr int kOperSlots = 16;

// A session's operation depth and a process's operation count in the shared
// record are raised under the record semaphore but given back without it, so
// both change only atomically.
std::atomic_ref<ViInt32> depthOf(ViSessionIO *s) { return std::atomic_ref<ViInt32>(s->lockOperDepth); }
std::atomic_ref<ViInt32> countOf(visaRsrcRecord *r, int slot) { return std::atomic_ref<ViInt32>(r->operCount[slot]); }

bool isAlive(ViInt32 pid) {
  ViUInt16 alive = 1;
  // A process we may not probe counts as alive: its locks are not ours to drop.
  if (visaProcIsAlive(pid, &alive) != VI_SUCCESS) return true;
  return alive != 0;
}

bool holdsExclusive(const visaRsrcRecord *r, const ViSessionIO *s) {
  return r->lockType == VI_EXCLUSIVE_LOCK && r->exclusiveOwner == s->handle && r->exclusiveOwnerPid == s->ownerPid;
}

void dropExclusive(visaRsrcRecord *r) {
  r->exclusiveNest = 0;
  r->exclusiveOwner = 0;
  r->exclusiveOwnerPid = 0;
  r->lockType = r->sharedHolders ? VI_SHARED_LOCK : 0;
}

// A lock whose exclusive owner has died is dropped; true when it was.
bool recoverDeadExclusive(visaRsrcRecord *r) {
  if (r->lockType != VI_EXCLUSIVE_LOCK || r->exclusiveNest == 0) return false;
  if (r->exclusiveOwnerPid == visaProcGetID() || isAlive(r->exclusiveOwnerPid)) return false;
  dropExclusive(r);
  return true;
}

// A waiter polls every millisecond. Waiters counted in the record but
// silent this long were killed while they waited: their count is dropped so
// it does not refuse every operation on the resource for good.
constexpr ViUInt32 kStaleWaiterMs = 1000;

// Counts the caller as a waiter; called again on every poll, it restores a
// count that was dropped as stale while this waiter was descheduled.
void beginWaiting(visaRsrcRecord *r, bool first) {
  if (first || r->waiters <= 0) r->waiters = (r->waiters > 0 ? r->waiters : 0) + 1;
  r->waiterBeat = visaGetTickCount();
}

void endWaiting(visaRsrcRecord *r) {
  if (r->waiters > 0) r->waiters--;
}

// True when waiters are counted and at least one of them is alive.
bool liveWaiters(visaRsrcRecord *r) {
  if (r->waiters <= 0) return false;
  if (visaGetTickCount() - r->waiterBeat < kStaleWaiterMs) return true;
  r->waiters = 0;
  return false;
}

ViStatus timeoutStatus(const visaRsrcRecord *r) { return r->lockType ? VI_ERROR_RSRC_LOCKED : VI_ERROR_TMO; }

bool timedOut(ViUInt32 start, ViUInt32 timeout) {
  return timeout != kVisaWaitForever && visaGetTickCount() - start >= timeout;
}

// Releases the record semaphore for 1 ms.
void pause(visaRsrcRecord *r, ViUInt16 *acquired) {
  qvvisaUnlockRecord(r, acquired);
  visaSleep(1);
  qvvisaLockRecord(r, kVisaWaitForever, acquired);
}

ViStatus waitUntilResourceLockStateChanged(visaRsrcRecord *r, ViUInt32 start, ViUInt32 timeout,
                                           ViUInt16 *acquired) {
  ViStatus status = VI_SUCCESS;
  beginWaiting(r, true);
  const ViInt32 was = r->lockType;
  while (r->lockType == was) {
    beginWaiting(r, false);
    if (r->exclusiveNest != 0 && r->exclusiveOwnerPid != visaProcGetID() && !isAlive(r->exclusiveOwnerPid)) {
      dropExclusive(r);
      break;
    }
    if (timedOut(start, timeout)) {
      status = timeoutStatus(r);
      break;
    }
    pause(r, acquired);
  }
  endWaiting(r);
  return status;
}

// Waits until no other operation runs on the resource.
ViStatus operationsBarrier(ViSessionIO *s, visaRsrcRecord *r, ViUInt32 start, ViUInt32 timeout,
                           ViUInt16 *acquired) {
  const ViInt32 self = visaProcGetID();
  beginWaiting(r, true);
  for (;;) {
    beginWaiting(r, false);
    bool clear = true;
    for (int i = 0; i < kOperSlots && clear; ++i) {
      if (r->operCount[i] <= 0) continue;
      if (r->operPid[i] != self) {
        if (!isAlive(r->operPid[i])) {
          r->operCount[i] = 0;
          continue;
        }
        clear = false;
      } else if (r->operCount[i] > 1 || s->lockOperDepth == 0) {
        clear = false;
      }
    }
    if (clear) break;
    if (timedOut(start, timeout)) {
      endWaiting(r);
      return timeoutStatus(r);
    }
    pause(r, acquired);
  }
  endWaiting(r);
  return VI_SUCCESS;
}

void generateKey(char *key) {
  unsigned int rnd = 0;
  if (getrandom(&rnd, sizeof rnd, 0) != sizeof rnd) rnd = static_cast<unsigned>(time(nullptr)) ^ visaProcGetID();
  time_t now = time(nullptr);
  struct tm tmv;
  char when[64];
  localtime_r(&now, &tmv);
  asctime_r(&tmv, when);
  snprintf(key, 256, "%d_%s", static_cast<int>(rnd & 0x7FFFFFFF), when);
}

void copyKey(char *accessKey, const char *key) {
  if (accessKey && accessKey != key) qvvisaCopyString(accessKey, 256, key);
}

ViStatus qvvisaLock(ViSessionIO *s, ViAccessMode lockType, ViUInt32 timeout, const char *requestedKey,
                    char *accessKey) {
  if (lockType != VI_EXCLUSIVE_LOCK && lockType != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
  visaRsrcRecord *r = s->rsrcRecord;
  if (!r) return VI_ERROR_SYSTEM_ERROR;
  const ViUInt32 start = visaGetTickCount();
  ViUInt16 acquired = 0;
  if (qvvisaLockRecord(r, timeout, &acquired) != VI_SUCCESS) return timeoutStatus(r);
  ViStatus status = operationsBarrier(s, r, start, timeout, &acquired);
  while (status == VI_SUCCESS) {
    if (r->lockType == 0) {
      if (lockType == VI_EXCLUSIVE_LOCK) {
        r->exclusiveOwner = s->handle;
        r->exclusiveNest = 1;
        r->exclusiveOwnerPid = s->ownerPid;
        r->lockType = VI_EXCLUSIVE_LOCK;
      } else {
        if (requestedKey && strnlen(requestedKey, 256) >= 256) {
          status = VI_ERROR_INV_ACCESS_KEY;
          break;
        }
        s->sharedLockCount = 1;
        r->sharedHolders = 1;
        r->lockType = VI_SHARED_LOCK;
        if (requestedKey && *requestedKey) qvvisaCopyString(r->accessKey, sizeof r->accessKey, requestedKey);
        else generateKey(r->accessKey);
        copyKey(accessKey, r->accessKey);
      }
      break;
    }
    if (r->lockType == VI_EXCLUSIVE_LOCK) {
      if (lockType == VI_EXCLUSIVE_LOCK) {
        if (holdsExclusive(r, s)) {
          r->exclusiveNest++;
          status = VI_SUCCESS_NESTED_EXCLUSIVE;
          break;
        }
        status = waitUntilResourceLockStateChanged(r, start, timeout, &acquired);
        continue;
      }
      if (r->sharedHolders == 0) {
        status = waitUntilResourceLockStateChanged(r, start, timeout, &acquired);
        continue;
      }
      if (holdsExclusive(r, s)) {
        status = VI_ERROR_RSRC_LOCKED;
        break;
      }
      // Shared holders exist under the exclusive lock: join like a shared resource.
    }
    if (r->lockType == VI_EXCLUSIVE_LOCK || r->lockType == VI_SHARED_LOCK) {
      if (lockType == VI_EXCLUSIVE_LOCK) {
        if (s->sharedLockCount > 0 && r->lockType == VI_SHARED_LOCK) {
          r->exclusiveOwner = s->handle;
          r->exclusiveOwnerPid = s->ownerPid;
          r->exclusiveNest = 1;
          r->lockType = VI_EXCLUSIVE_LOCK;
          break;
        }
        status = waitUntilResourceLockStateChanged(r, start, timeout, &acquired);
        if (status == VI_ERROR_TMO) status = VI_ERROR_RSRC_LOCKED;
        continue;
      }
      if (s->sharedLockCount > 0) {
        if (requestedKey && *requestedKey && strncmp(requestedKey, r->accessKey, 256) != 0) {
          status = VI_ERROR_INV_ACCESS_KEY;
          break;
        }
        s->sharedLockCount++;
        copyKey(accessKey, r->accessKey);
        status = VI_SUCCESS_NESTED_SHARED;
        break;
      }
      if (!requestedKey || !*requestedKey) {
        status = VI_ERROR_INV_ACCESS_KEY;
        break;
      }
      if (strncmp(requestedKey, r->accessKey, 256) == 0) {
        s->sharedLockCount = 1;
        r->sharedHolders++;
        copyKey(accessKey, r->accessKey);
        break;
      }
      status = waitUntilResourceLockStateChanged(r, start, timeout, &acquired);
      if (status == VI_ERROR_TMO) status = VI_ERROR_RSRC_LOCKED;
      continue;
    }
    status = VI_ERROR_INV_LOCK_TYPE;
  }
  qvvisaUnlockRecord(r, &acquired);
  return status;
}

ViStatus qvvisaUnlock(ViSessionIO *s) {
  visaRsrcRecord *r = s->rsrcRecord;
  if (!r) return VI_ERROR_SESN_NLOCKED;
  ViUInt16 acquired = 0;
  if (qvvisaLockRecord(r, kVisaWaitForever, &acquired) != VI_SUCCESS) return VI_ERROR_TMO;
  ViStatus status;
  switch (r->lockType) {
    case 0: status = VI_ERROR_SESN_NLOCKED; break;
    case VI_SHARED_LOCK:
      if (s->sharedLockCount <= 0) {
        status = VI_ERROR_SESN_NLOCKED;
      } else if (--s->sharedLockCount > 0) {
        status = VI_SUCCESS_NESTED_SHARED;
      } else {
        if (--r->sharedHolders <= 0) {
          r->sharedHolders = 0;
          r->lockType = 0;
        }
        status = VI_SUCCESS;
      }
      break;
    case VI_EXCLUSIVE_LOCK:
      if (holdsExclusive(r, s)) {
        if (--r->exclusiveNest > 0) {
          status = VI_SUCCESS_NESTED_EXCLUSIVE;
        } else {
          r->exclusiveOwner = 0;
          r->exclusiveOwnerPid = 0;
          if (r->sharedHolders) {
            r->lockType = VI_SHARED_LOCK;
            status = s->sharedLockCount > 0 ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS;
          } else {
            r->lockType = 0;
            status = VI_SUCCESS;
          }
        }
      } else if (s->sharedLockCount > 0 && r->sharedHolders != 0) {
        if (--s->sharedLockCount > 0) {
          status = VI_SUCCESS_NESTED_SHARED;
        } else {
          r->sharedHolders--;
          status = VI_SUCCESS;
        }
      } else {
        status = VI_ERROR_SESN_NLOCKED;
      }
      break;
    default: status = VI_ERROR_SYSTEM_ERROR; break;
  }
  qvvisaUnlockRecord(r, &acquired);
  return status;
}

}  // namespace

ViStatus qvvisaLockRecord(visaRsrcRecord *, ViUInt32 timeout, ViUInt16 *acquired) {
  return visaSemAcquire(visaSemAllRsrc, timeout, acquired);
}

void qvvisaUnlockRecord(visaRsrcRecord *, ViUInt16 *acquired) { visaSemRelease(visaSemAllRsrc, acquired); }

ViInt32 qvvisaRsrcGetLockState(visaRsrcRecord *record) {
  if (!record || !record->inUse) return -1;
  ViUInt16 acquired = 0;
  if (qvvisaLockRecord(record, kVisaWaitForever, &acquired) != VI_SUCCESS) return -1;
  ViInt32 state = record->lockType;
  qvvisaUnlockRecord(record, &acquired);
  return state;
}

extern "C" QV_EXPORT ViStatus viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey,
                                     ViChar accessKey[]) {
  QvTrace tr(VISA_OP_viLock, "viLock");
  tr.object(vi);
  tr.value("lockType", lockType, kTrAccessMode);
  tr.value("timeout", timeout, kTrUInt32);
  tr.string("requestedKey", requestedKey);
  tr.value("accessKey", accessKey, kTrOutString);
  tr.endParams();
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing);
  ViStatus status;
  if (!s) {
    status = VI_ERROR_INV_OBJECT;
  } else if (lockType == VI_SHARED_LOCK && !accessKey) {
    status = VI_ERROR_USER_BUF;
  } else {
    status = qvvisaLock(s, lockType, timeout, requestedKey, accessKey);
    if (status == VI_SUCCESS && s->vtable && s->vtable->oper[VISA_SLOT_Lock]) {
      ViStatus st = VISA_SLOT_FN(s->vtable, Lock)(vi, lockType, timeout, accessKey, accessKey);
      if (st < VI_SUCCESS) {
        qvvisaUnlock(s);
        status = st;
      }
    }
    if (lockType == VI_EXCLUSIVE_LOCK && status >= VI_SUCCESS) s->exclusiveLockCount++;
  }
  if (s) qvvisaReleaseIoSession(s);
  if (accessKey && accessKey != requestedKey && (status < VI_SUCCESS || lockType == VI_EXCLUSIVE_LOCK))
    accessKey[0] = 0;
  if (accessKey) tr.retBuffer("accessKey", accessKey, 256);
  tr.finish(status);
  if (status < VI_SUCCESS && s) qvvisaRaiseExceptionVi(vi, status, VISA_OP_viLock);
  return status;
}

extern "C" QV_EXPORT ViStatus viUnlock(ViSession vi) {
  QvTrace tr(VISA_OP_viUnlock, "viUnlock");
  tr.object(vi);
  tr.endParams();
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing);
  ViStatus status;
  if (!s) {
    status = VI_ERROR_INV_OBJECT;
  } else {
    ViInt32 exclusive = s->exclusiveLockCount;
    status = qvvisaUnlock(s);
    if (exclusive > 0) s->exclusiveLockCount = status < VI_SUCCESS ? 0 : exclusive - 1;
    if ((exclusive == 1 || status == VI_SUCCESS) && s->vtable && s->vtable->oper[VISA_SLOT_Unlock]) {
      ViStatus st = VISA_SLOT_FN(s->vtable, Unlock)(vi);
      if (st < VI_SUCCESS) status = st;
    }
    qvvisaReleaseIoSession(s);
  }
  tr.finish(status);
  if (status < VI_SUCCESS && s) qvvisaRaiseExceptionVi(vi, status, VISA_OP_viUnlock);
  return status;
}

ViStatus qvvisaEnterLockOperImpl(ViSession vi, ViUInt16 *entered, ViSessionIO **session) {
  if (entered) *entered = 0;
  if (session) *session = nullptr;
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing);
  if (!s) return VI_ERROR_INV_OBJECT;
  visaRsrcRecord *r = s->rsrcRecord;
  if (!r) {  // still opening: no shared state yet
    depthOf(s).fetch_add(1);
    if (entered) *entered = 1;
    if (session) *session = s;
    return VI_SUCCESS;
  }
  ViUInt16 acquired = 0;
  if (qvvisaLockRecord(r, kVisaWaitForever, &acquired) != VI_SUCCESS) {
    qvvisaReleaseIoSession(s);
    return VI_ERROR_RSRC_LOCKED;
  }
  ViStatus status = VI_SUCCESS;
  for (;;) {
    if (r->lockType == VI_EXCLUSIVE_LOCK) {
      if (holdsExclusive(r, s)) break;
      if (recoverDeadExclusive(r)) continue;
      status = VI_ERROR_RSRC_LOCKED;
    } else if (r->lockType == VI_SHARED_LOCK) {
      if (s->sharedLockCount <= 0) status = VI_ERROR_RSRC_LOCKED;
    } else if (r->lockType == 0) {
      if (liveWaiters(r)) status = VI_ERROR_RSRC_LOCKED;
    } else {
      status = VI_ERROR_SYSTEM_ERROR;
    }
    break;
  }
  if (status == VI_SUCCESS && depthOf(s).fetch_add(1) == 0) {
    const ViInt32 self = visaProcGetID();
    int slot = -1;
    for (int i = 0; i < kOperSlots && slot < 0; ++i)
      if (r->operPid[i] == self && r->operCount[i] != 0) slot = i;
    for (int i = 0; i < kOperSlots && slot < 0; ++i)
      if (r->operCount[i] == 0) slot = i;
    if (slot < 0) {
      for (int i = 0; i < kOperSlots; ++i) {
        if (!isAlive(r->operPid[i])) {
          r->operCount[i] = 0;
          if (slot < 0) slot = i;
        }
      }
    }
    if (slot < 0) {
      depthOf(s).fetch_sub(1);
      status = VI_ERROR_RSRC_BUSY;
    } else {
      r->operPid[slot] = self;
      countOf(r, slot).fetch_add(1);
    }
  }
  qvvisaUnlockRecord(r, &acquired);
  if (status != VI_SUCCESS) {
    qvvisaReleaseIoSession(s);
    return status;
  }
  if (entered) *entered = 1;
  if (session) *session = s;
  return VI_SUCCESS;
}

void qvvisaExitLockOperImpl(ViSessionIO *s, ViUInt16 entered) {
  if (!s || !entered) return;
  // No record semaphore: the depth and this process's operation count only
  // go down here, atomically. The count's slot stays this process's while
  // the count is above zero (only a dead owner's slot is taken over), and
  // whoever waits for operations to end looks at the counts again.
  auto depth = depthOf(s);
  ViInt32 d = depth.load();
  while (d > 0 && !depth.compare_exchange_weak(d, d - 1)) {
  }
  visaRsrcRecord *r = s->rsrcRecord;
  if (r && d == 1) {
    const ViInt32 self = visaProcGetID();
    for (int i = 0; i < kOperSlots; ++i) {
      if (r->operPid[i] != self) continue;
      auto count = countOf(r, i);
      ViInt32 c = count.load();
      while (c > 0 && !count.compare_exchange_weak(c, c - 1)) {
      }
      if (c > 0) break;
    }
  }
  qvvisaReleaseIoSession(s);
}

extern "C" QV_EXPORT ViStatus visaEnterLockOper(ViSession vi, ViUInt16 *entered) {
  ViUInt16 local = 0;
  return qvvisaEnterLockOperImpl(vi, entered ? entered : &local, nullptr);
}

extern "C" QV_EXPORT void visaExitLockOper(ViSession vi, ViUInt16 entered) {
  if (!entered) return;
  ViSessionIO *s = qvvisaValidateIoSession(vi, 0);
  qvvisaExitLockOperImpl(s, entered);
}

void qvvisaUnlockAllSessionLocks(ViSessionIO *s) {
  visaRsrcRecord *r = s->rsrcRecord;
  if (!r) return;
  ViUInt16 acquired = 0;
  qvvisaLockRecord(r, kVisaWaitForever, &acquired);
  if (r->lockType == VI_EXCLUSIVE_LOCK && holdsExclusive(r, s)) dropExclusive(r);
  if (s->sharedLockCount > 0 && r->sharedHolders > 0) {
    if (--r->sharedHolders == 0 && r->lockType == VI_SHARED_LOCK) r->lockType = 0;
    s->sharedLockCount = 0;
  }
  qvvisaUnlockRecord(r, &acquired);
}
