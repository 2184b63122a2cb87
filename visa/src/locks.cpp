// Exclusive and shared locks on resources across processes, and the
// lock-protected operations every entry runs inside.  All lock state lives
// in the shared resource record under "QV-VISA Mutex for All Resources";
// waits release it and poll every 1 ms.
//
// An operation counts itself in its process's slot of the record.  When no
// lock is held and nobody waits for one, it does so without the record
// semaphore: it raises the count first and then reads the waiters and the
// lock type, while a locker raises the waiters first and then reads the
// counts (and grants only before it lowers them again), so one of the two
// always sees the other.
#include <atomic>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "internal.h"

namespace {

constexpr int kOperSlots = 16;

// What visaEnterLockOper hands back, for the matching exit: the slot the
// operation counted in, or that it counted nowhere (the session was still
// opening). 1 comes from callers that end a kept operation: the process's
// slot is looked up again.
constexpr ViUInt16 kEnteredFound = 1;
constexpr ViUInt16 kEnteredUncounted = 0x80;
constexpr ViUInt16 kEnteredSlot = 0x100;  // + the slot

// Operation counts and owners, waiters and the lock type are read by
// operations that hold no semaphore, so they change atomically.
template <class T>
std::atomic_ref<T> atomicOf(T &v) {
  return std::atomic_ref<T>(v);
}
std::atomic_ref<ViInt32> countOf(visaRsrcRecord *r, int slot) { return atomicOf(r->operCount[slot]); }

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
  if (first || r->waiters <= 0) atomicOf(r->waiters).store((r->waiters > 0 ? r->waiters : 0) + 1);
  r->waiterBeat = visaGetTickCount();
}

// Release order: a lock granted before is seen by whoever sees the waiter gone.
void endWaiting(visaRsrcRecord *r) {
  if (r->waiters > 0) atomicOf(r->waiters).store(r->waiters - 1, std::memory_order_release);
}

// True when waiters are counted and at least one of them is alive.
bool liveWaiters(visaRsrcRecord *r) {
  if (r->waiters <= 0) return false;
  if (visaGetTickCount() - r->waiterBeat < kStaleWaiterMs) return true;
  atomicOf(r->waiters).store(0);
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

// True when no operation runs on the resource but the session's own (each
// entry of it counts once in this process's slot).
bool operationsClear(ViSessionIO *s, visaRsrcRecord *r) {
  const ViInt32 self = visaProcGetID();
  // The waiter just counted must be visible before the counts are read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (int i = 0; i < kOperSlots; ++i) {
    const ViInt32 count = countOf(r, i).load();
    if (count <= 0) continue;
    const ViInt32 pid = atomicOf(r->operPid[i]).load();
    if (pid != self) {
      if (!isAlive(pid)) {
        countOf(r, i).store(0);
        continue;
      }
      return false;
    }
    if (count > qvvisaGetOperDepth(s)) return false;
  }
  return true;
}

// Waits until no other operation runs on the resource.
ViStatus operationsBarrier(ViSessionIO *s, visaRsrcRecord *r, ViUInt32 start, ViUInt32 timeout,
                           ViUInt16 *acquired) {
  beginWaiting(r, true);
  for (;;) {
    beginWaiting(r, false);
    if (operationsClear(s, r)) break;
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
  // Counted as a waiter until the lock is granted or refused: operations
  // that take no semaphore see it and take the slow way.
  beginWaiting(r, true);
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
  endWaiting(r);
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

namespace {

// Whether an operation may start as the record stands: no lock and nobody
// waiting for one, or this session's exclusive lock. Waiters are read first
// (see the head of this file).
bool admittedAsIs(ViSessionIO *s, visaRsrcRecord *r) {
  const ViInt32 waiters = atomicOf(r->waiters).load(std::memory_order_acquire);
  const ViInt32 type = atomicOf(r->lockType).load(std::memory_order_acquire);
  if (type == 0) return waiters <= 0;
  return type == VI_EXCLUSIVE_LOCK && holdsExclusive(r, s);
}

// The way without the record semaphore: counts the operation in the slot
// this process used last and keeps it when the slot is still this process's
// and the record admits the operation; the slot, or -1.
int enterAsIs(ViSessionIO *s, visaRsrcRecord *r) {
  const int slot = atomicOf(s->operSlot).load(std::memory_order_relaxed) - 1;
  if (slot < 0) return -1;
  auto count = countOf(r, slot);
  count.fetch_add(1);
  if (atomicOf(r->operPid[slot]).load() == visaProcGetID() && admittedAsIs(s, r)) return slot;
  count.fetch_sub(1);
  return -1;
}

// Takes slot i, which holds no operation, from the process that used it
// last; refuses when that process counted in it meanwhile (it then sees the
// slot taken and takes the slow way, or keeps the slot it counted in).
bool takeSlot(visaRsrcRecord *r, int i, ViInt32 self) {
  auto pid = atomicOf(r->operPid[i]);
  const ViInt32 was = pid.load();
  if (was == self) return true;
  pid.store(self);
  if (countOf(r, i).load() == 0) return true;
  pid.store(was);
  return false;
}

// This process's slot in the record, under the record semaphore: the one it
// has, else one nobody uses, one whose process died, one that holds no
// operation now; -1 when all hold operations of live processes.
int claimSlot(visaRsrcRecord *r) {
  const ViInt32 self = visaProcGetID();
  for (int i = 0; i < kOperSlots; ++i)
    if (atomicOf(r->operPid[i]).load() == self) return i;
  for (int i = 0; i < kOperSlots; ++i)
    if (r->operPid[i] == 0 && countOf(r, i).load() == 0 && takeSlot(r, i, self)) return i;
  for (int i = 0; i < kOperSlots; ++i)
    if (countOf(r, i).load() == 0 && takeSlot(r, i, self)) return i;
  int slot = -1;
  for (int i = 0; i < kOperSlots; ++i) {
    if (!isAlive(r->operPid[i])) {
      countOf(r, i).store(0);
      if (slot < 0) slot = i;
    }
  }
  if (slot >= 0) atomicOf(r->operPid[slot]).store(self);
  return slot;
}

// The way under the record semaphore; the slot counted in, or an error.
ViStatus enterLocked(ViSessionIO *s, visaRsrcRecord *r, int *slot) {
  ViUInt16 acquired = 0;
  if (qvvisaLockRecord(r, kVisaWaitForever, &acquired) != VI_SUCCESS) return VI_ERROR_RSRC_LOCKED;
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
  if (status == VI_SUCCESS) {
    *slot = claimSlot(r);
    if (*slot < 0) {
      status = VI_ERROR_RSRC_BUSY;
    } else {
      countOf(r, *slot).fetch_add(1);
      atomicOf(s->operSlot).store(*slot + 1, std::memory_order_relaxed);
    }
  }
  qvvisaUnlockRecord(r, &acquired);
  return status;
}

// Gives back an operation's count (never below zero: a record freed by the
// last close starts again at zero).
void leaveSlot(visaRsrcRecord *r, int slot) {
  auto count = countOf(r, slot);
  ViInt32 c = count.load();
  while (c > 0 && !count.compare_exchange_weak(c, c - 1)) {
  }
}

// Leaves one level of the session's operation with its use; an exit without
// its entry changes nothing.
void leaveOperation(ViSessionIO *s) {
  std::atomic<ViUInt64> &word = qvvisaUseWord(s);
  ViUInt64 w = word.load(std::memory_order_relaxed);
  while ((w >> 32) != 0 && (w & 0xFFFFFFFFu) != 0) {
    if (word.compare_exchange_weak(w, w - kVisaUseOne - kVisaOperOne)) {
      if ((w & 0xFFFFFFFFu) == 1) qvvisaFreeIfRetired(s);  // that was the last use
      return;
    }
  }
}

}  // namespace

ViStatus qvvisaEnterLockOperImpl(ViSession vi, ViUInt16 *entered, ViSessionIO **session) {
  if (entered) *entered = 0;
  if (session) *session = nullptr;
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateOper | kValidateUse | kValidateNotClosing);
  if (!s) return VI_ERROR_INV_OBJECT;
  ViUInt16 how = kEnteredUncounted;
  if (visaRsrcRecord *r = s->rsrcRecord) {  // none yet while opening
    int slot = enterAsIs(s, r);
    if (slot < 0) {
      const ViStatus status = enterLocked(s, r, &slot);
      if (status != VI_SUCCESS) {
        qvvisaDropUse(s, kVisaUseOne + kVisaOperOne);
        return status;
      }
    }
    how = static_cast<ViUInt16>(kEnteredSlot + slot);
  }
  if (entered) *entered = how;
  if (session) *session = s;
  return VI_SUCCESS;
}

void qvvisaExitLockOperImpl(ViSessionIO *s, ViUInt16 entered) {
  if (!s || !entered) return;
  // No record semaphore: the count only goes down here, atomically, and its
  // slot stays this process's while the count is above zero.
  if (visaRsrcRecord *r = s->rsrcRecord) {
    if (entered >= kEnteredSlot && entered < kEnteredSlot + kOperSlots) {
      leaveSlot(r, entered - kEnteredSlot);
    } else if (entered == kEnteredFound) {
      const ViInt32 self = visaProcGetID();
      for (int i = 0; i < kOperSlots; ++i) {
        if (atomicOf(r->operPid[i]).load() == self && countOf(r, i).load() > 0) {
          leaveSlot(r, i);
          break;
        }
      }
    }
  }
  leaveOperation(s);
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
