// Native synchronisation objects and the user build's builder table.
#include "palSyncNativeUser.h"

#include <errno.h>
#include <new>
#include <time.h>

#include "qv/pal/palThread.h"

namespace {

inline uint64_t self() { return tThreadUtility::getCurrentThreadId(); }
// Relaxed order is enough for the owner word because a thread only compares it with its own id,
// and only that thread can have stored that id.
inline uint64_t loadOwner(const uint64_t &o) { return __atomic_load_n(&o, __ATOMIC_RELAXED); }
inline void storeOwner(uint64_t &o, uint64_t v) { __atomic_store_n(&o, v, __ATOMIC_RELAXED); }

// Absolute deadline on the monotonic clock (the condition variables use it),
// so a change of the time of day never stretches or cuts a wait.
struct timespec deadlineAfter(uint32_t timeoutMs) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Example: 2500 ms from tv_nsec 800000000 adds 2 s and 500000000 ns, giving 1300000000 ns, which
  // the carry turns into one more second and 300000000 ns.
  now.tv_sec += timeoutMs / 1000;
  now.tv_nsec += long(timeoutMs % 1000) * 1000000L;
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

// A normal (non-recursive) OS mutex and a condition variable on the monotonic
// clock. False (-50256) when the mutex type cannot be set.
bool initLockAndCond(pthread_mutex_t *lock, pthread_cond_t *cond, int32_t *status) {
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  if (pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_NORMAL) != 0) {
    pthread_mutexattr_destroy(&ma);
    palSetError(status, kPalErrNotSupported);
    return false;
  }
  pthread_mutex_init(lock, &ma);
  pthread_mutexattr_destroy(&ma);
  // Mutex-only objects pass a null cond and get the lock alone.
  if (cond) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // The condition variable must use the same clock as deadlineAfter, or timed waits would
    // compare against the wrong time base.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &ca);
    pthread_condattr_destroy(&ca);
  }
  return true;
}

// The acquisition attributes a class accepts behave as the plain acquire.
// Entered with lock held and nothing to take at once: one try fails, else the
// caller sleeps until a release hands it a wake-up (or the deadline passes;
// a wake-up handed out just as the time runs out still counts). Unlocks.
uint32_t sleepForWakeUp(pthread_cond_t *cond, pthread_mutex_t *lock, uint32_t &waiters, uint32_t &wakeUps,
                        uint32_t timeout, const struct timespec &deadline, int32_t *status) {
  int rc = 0;
  // A zero timeout never registers as a waiter, so release will not signal on its behalf.
  if (timeout == 0) {
    rc = ETIMEDOUT;
  } else {
    // Counting this thread as a waiter makes release hand the unit over directly instead of
    // banking it.
    ++waiters;
    if (timeout == iSync::kTimeoutInfinite) {
      while (wakeUps == 0) pthread_cond_wait(cond, lock);
    } else {
      do rc = pthread_cond_timedwait(cond, lock, &deadline);
      while (rc == 0 && wakeUps == 0);
    }
    // A wake-up is taken without decrementing waiters, because the release that produced it
    // already did.
    if (wakeUps > 0 && (rc == 0 || rc == ETIMEDOUT)) {
      --wakeUps;
      pthread_mutex_unlock(lock);
      return 1;
    }
    // On failure the registration is undone so later releases do not signal a thread that has
    // left.
    --waiters;
  }
  pthread_mutex_unlock(lock);
  // Any wait error other than a timeout is reported as not possible.
  palSetError(status, rc == ETIMEDOUT ? kPalErrTimeout : kPalErrNotPossible);
  return 0;
}

inline bool attributeIn(iSync::tAcquireAttr a, uint32_t acceptedMask) {
  // The mask bit for each attribute value says whether it is accepted; values of 32 or more are
  // rejected before the shift, which keeps the shift within the width. Example: mask 0x5 accepts 0
  // and 2 but not 1.
  return uint32_t(a) < 32 && ((acceptedMask >> uint32_t(a)) & 1);
}
constexpr uint32_t kAttr01 = 0x3, kAttr02 = 0x5, kAttr012 = 0x7;

// The inner semaphore serves as the hand-off between mutex holders; its maximum of 1 is stored
// only.
iSync::tParam innerSemaphore(uint32_t initial, uint32_t capabilities) {
  iSync::tParam p;
  p.species = iSync::kSpeciesSemaphore;
  p.capabilities = capabilities;
  p.initialValue = initial;
  p.maximumCount = 1;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- tSyncSemaphoreCond

tSyncSemaphoreCond::tSyncSemaphoreCond(const tParam &param, int32_t *status) : tSyncBase(param) {
  if (param.maximumCount < param.initialValue) {
    palSetError(status, kPalErrInvalidArgument);  // -50000: initial above maximum
    return;
  }
  if (!initLockAndCond(&lock_, &cond_, status)) return;
  usable_ = true;
  maximum_ = param.maximumCount;
  // Both counters start at the initial value: wakeUps_ counts units any taker may claim, while
  // count_ counts only those banked with no sleeper waiting.
  count_ = wakeUps_ = param.initialValue;
}

tSyncSemaphoreCond::~tSyncSemaphoreCond() {
  if (!usable_) return;
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&lock_);
}

uint32_t tSyncSemaphoreCond::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  if (!usable_) {
    palSetError(status, kPalErrNotPossible);
    return 0;
  }
  struct timespec deadline{};
  // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
  // against the timeout.
  if (timeout != 0 && timeout != kTimeoutInfinite) deadline = deadlineAfter(timeout);
  pthread_mutex_lock(&lock_);
  if (count_ > 0) {
    --count_;
    --wakeUps_;
    pthread_mutex_unlock(&lock_);
    return 1;
  }
  return sleepForWakeUp(&cond_, &lock_, waiters_, wakeUps_, timeout, deadline, status);
}

uint32_t tSyncSemaphoreCond::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (!attributeIn(attribute, kAttr012)) return tSyncBase::acquire(attribute, timeout, status);
  return acquire(timeout, status);
}

void tSyncSemaphoreCond::release(int32_t *status) {
  if (*status < 0 || !usable_) return;
  pthread_mutex_lock(&lock_);
  // With a sleeper present, the unit goes straight to it, and the count is left unchanged.
  if (waiters_ > 0) {
    pthread_cond_signal(&cond_);
    --waiters_;
  } else {
    ++count_;  // the maximum is stored, not enforced
  }
  // Every release adds one wake-up, whether it was handed over or banked, keeping wakeUps_ in step
  // with what acquirers may take.
  ++wakeUps_;
  pthread_mutex_unlock(&lock_);
}

uint64_t tSyncSemaphoreCond::get(tAttributeKernelToken a, int32_t *status) { return tSyncBase::get(a, status); }

// ---------------------------------------------------------------- tSyncMutexFast

tSyncMutexFast::tSyncMutexFast(const tParam &param, int32_t *status)
    : tSyncBase(param), contention_(0), recursion_(0), semaphore_(innerSemaphore(0, 0), status) {}

tSyncMutexFast::~tSyncMutexFast() {}

uint32_t tSyncMutexFast::acquire(uint32_t, int32_t *status) {
  if (*status < 0) return 0;
  const uint64_t me = self();
  // Only the owner writes the recursion count, so it needs no locked
  // operation: the uncontended path is the one atomic add on contention.
  if (loadOwner(owner_) == me) {
    recursion_.storeRelaxed(recursion_ + 1);
    return 1;
  }
  // The first acquirer sees 0 and takes the mutex without waiting. Each later one adds to the
  // count and blocks on the semaphore, which starts at 0, until a release hands it over.
  if (contention_++ != 0) semaphore_.acquire(kTimeoutInfinite, status);
  storeOwner(owner_, me);
  recursion_.storeRelaxed(1);
  return 1;
}

uint32_t tSyncMutexFast::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (!attributeIn(attribute, kAttr01)) return tSyncBase::acquire(attribute, timeout, status);
  return acquire(timeout, status);
}

void tSyncMutexFast::release(int32_t *status) {
  if (*status < 0) return;
  const uint32_t r = recursion_;
  // Example: A holds the mutex, so contention is 1; B arrives and raises it to 2, then sleeps. A's
  // release sees 2, so it posts the semaphore and B wakes. B's own release later sees 1 and
  // returns without posting.
  recursion_.storeRelaxed(r - 1);
  if (r != 1) return;
  storeOwner(owner_, 0);
  if (contention_-- == 1) return;
  semaphore_.release(status);
}

// ---------------------------------------------------------------- tSyncMutexMacOSX

tSyncMutexMacOSX::tSyncMutexMacOSX(const tParam &param, int32_t *status) : tSyncBase(param) {
  usable_ = initLockAndCond(&lock_, nullptr, status);
}

tSyncMutexMacOSX::~tSyncMutexMacOSX() {
  if (usable_) pthread_mutex_destroy(&lock_);
}

uint32_t tSyncMutexMacOSX::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  const uint64_t me = self();
  if (loadOwner(owner_) == me) {
    ++recursion_;
    return 1;
  }
  // Finite timeouts are refused because the lock offers only trylock and an unbounded wait.
  if (timeout != 0 && timeout != kTimeoutInfinite) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  // An unusable lock yields a nonzero code, which, like a failed trylock, is reported as a
  // timeout.
  int rc = !usable_ ? EINVAL : timeout == 0 ? pthread_mutex_trylock(&lock_) : pthread_mutex_lock(&lock_);
  if (rc != 0) {
    palSetError(status, kPalErrTimeout);
    return 0;
  }
  storeOwner(owner_, me);
  ++recursion_;
  return 1;
}

void tSyncMutexMacOSX::release(int32_t *status) {
  // A release by a thread that holds no recursion count is ignored.
  if (*status < 0 || recursion_ == 0) return;
  if (--recursion_ == 0) {
    storeOwner(owner_, 0);
    pthread_mutex_unlock(&lock_);
  }
}

uint64_t tSyncMutexMacOSX::get(tAttributeKernelToken a, int32_t *status) { return tSyncBase::get(a, status); }

// ---------------------------------------------------------------- tSyncMutexSemaCond

tSyncMutexSemaCond::tSyncMutexSemaCond(const tParam &param, int32_t *status)
    : tSyncBase(param), semaphore_(innerSemaphore(1, param.capabilities & ~kCapRecursive), status) {}

tSyncMutexSemaCond::~tSyncMutexSemaCond() {}

uint32_t tSyncMutexSemaCond::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  const uint64_t me = self();
  if (loadOwner(owner_) == me) {
    ++recursion_;
    return 1;
  }
  uint32_t r = semaphore_.acquire(timeout, status);
  // The owner is recorded only when the semaphore wait succeeded, so a timeout leaves the mutex
  // unowned.
  if (*status >= 0) {
    storeOwner(owner_, me);
    recursion_ = 1;
  }
  return r;
}

uint32_t tSyncMutexSemaCond::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  // The accepted attributes are 0 and 2; attribute 1 goes to the base class.
  if (!attributeIn(attribute, kAttr02)) return tSyncBase::acquire(attribute, timeout, status);
  return acquire(timeout, status);
}

void tSyncMutexSemaCond::release(int32_t *status) {
  if (*status < 0 || recursion_ == 0) return;
  if (--recursion_ == 0) {
    storeOwner(owner_, 0);
    semaphore_.release(status);
  }
}

// ---------------------------------------------------------------- tSyncSemaphoreNative

tSyncSemaphoreNative::tSyncSemaphoreNative(const tParam &param, int32_t *status) : tSyncBase(param) {
  // Creation stays serialised by the name-protection mutex as before; the
  // semaphore itself is unnamed (sem_init, not shared between processes),
  // so no other object or process can ever open it.
  tSyncAutoLock guard(gSyncSemaphoreNameMutex);
  // The second argument, 0, keeps the semaphore private to this process.
  if (sem_init(&semaphore_, 0, param.initialValue) != 0) {
    int e = errno;
    // Exhausted descriptor limits map to not-found, no space maps to no-space, and any other errno
    // maps to not-possible.
    palSetError(status, (e == EMFILE || e == ENFILE) ? kPalErrNotFound
                        : e == ENOSPC                ? kPalErrNoSpace
                                                     : kPalErrNotPossible);
    return;
  }
  usable_ = true;
  maximum_ = param.maximumCount;
}

tSyncSemaphoreNative::~tSyncSemaphoreNative() {
  if (usable_) sem_destroy(&semaphore_);
}

uint32_t tSyncSemaphoreNative::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  // Only polling and infinite waits are offered; a finite timeout fails with not-supported.
  if (timeout != 0 && timeout != kTimeoutInfinite) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  if (!usable_) {
    palSetError(status, kPalErrNotPossible);
    return 0;
  }
  if (timeout == 0) {
    if (sem_trywait(&semaphore_) == 0) return 1;
    palSetError(status, kPalErrTimeout);
    return 0;
  }
  // Waits that sem_wait reports as failed, such as interruptions, are retried until one succeeds.
  while (sem_wait(&semaphore_) != 0) {
  }
  return 1;
}

uint32_t tSyncSemaphoreNative::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (!attributeIn(attribute, kAttr012)) return tSyncBase::acquire(attribute, timeout, status);
  return acquire(timeout, status);
}

void tSyncSemaphoreNative::release(int32_t *status) {
  if (*status < 0 || !usable_) return;
  sem_post(&semaphore_);
}

uint64_t tSyncSemaphoreNative::get(tAttributeKernelToken a, int32_t *status) { return tSyncBase::get(a, status); }

// ---------------------------------------------------------------- events

tSyncEventGenericNative::tSyncEventGenericNative(const tParam &param, int32_t *status)
    : tSyncBase(param), state_(param.initialValue ? 1 : 0) {
  // The event is marked usable only if its lock and condition variable were set up.
  usable_ = initLockAndCond(&lock_, &cond_, status);
}

tSyncEventGenericNative::~tSyncEventGenericNative() {
  if (!usable_) return;
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&lock_);
}

uint64_t tSyncEventGenericNative::get(tAttributeKernelToken a, int32_t *status) {
  return tSyncBase::get(a, status);
}

// A non-zero state signals (auto-reset) or opens (gate); 0 clears the state.
// Clearing a gate leaves its waiters' predicates set: the threads that the
// opening released still leave.
void tSyncEventGenericNative::set(tAttribute attribute, uint32_t value, int32_t *status) {
  if (*status < 0) return;
  if (attribute != kAttributeEventState) {
    palSetError(status, kPalErrNotSupported);
    return;
  }
  if (value) {
    release(status);
    return;
  }
  // Clearing the state of an unusable event does nothing and reports no error.
  if (!usable_) return;
  pthread_mutex_lock(&lock_);
  state_ = 0;
  pthread_mutex_unlock(&lock_);
}

tSyncEventAutoNative::tSyncEventAutoNative(const tParam &param, int32_t *status)
    : tSyncEventGenericNative(param, status) {}

uint32_t tSyncEventAutoNative::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  if (!usable_) {
    palSetError(status, kPalErrNotPossible);
    return 0;
  }
  struct timespec deadline{};
  if (timeout != 0 && timeout != kTimeoutInfinite) deadline = deadlineAfter(timeout);
  pthread_mutex_lock(&lock_);
  // An auto-reset event lets one acquirer through per signal: the acquirer clears the state as it
  // passes.
  if (state_) {
    state_ = 0;
    pthread_mutex_unlock(&lock_);
    return 1;
  }
  return sleepForWakeUp(&cond_, &lock_, waiters_, wakeUps_, timeout, deadline, status);
}

uint32_t tSyncEventAutoNative::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (!attributeIn(attribute, kAttr012)) return tSyncBase::acquire(attribute, timeout, status);
  return acquire(timeout, status);
}

void tSyncEventAutoNative::release(int32_t *status) {
  if (*status < 0 || !usable_) return;
  pthread_mutex_lock(&lock_);
  state_ = 1;
  // Several releases with nobody waiting collapse into a single set state; they do not accumulate.
  if (waiters_ > 0) {  // the signal goes to one sleeper and leaves the state clear
    pthread_cond_signal(&cond_);
    --waiters_;
    state_ = 0;
    ++wakeUps_;
  }
  pthread_mutex_unlock(&lock_);
}

// The list is circular around the sentinel head, so inserting before head appends at the tail.
void tSyncGatePredicateList::pushBack(tSyncGatePredicate *node) {
  node->previous = head.previous;
  node->next = &head;
  head.previous->next = node;
  head.previous = node;
  ++count;
}

void tSyncGatePredicateList::remove(tSyncGatePredicate *node) {
  node->previous->next = node->next;
  node->next->previous = node->previous;
  // The removed node is made to point at itself, leaving no dangling links into the list.
  node->next = node->previous = node;
  --count;
}

void tSyncGatePredicateList::signalAllPredicates() {
  // Each waiter is marked as released, so a later clear of the state cannot stop threads that this
  // opening already let through.
  for (tSyncGatePredicate *n = head.next; n != &head; n = n->next) n->setPredicate(1);
}

tSyncEventGateNative::tSyncEventGateNative(const tParam &param, int32_t *status)
    : tSyncEventGenericNative(param, status) {}

uint32_t tSyncEventGateNative::acquire(uint32_t timeout, int32_t *status) {
  if (*status < 0) return 0;
  if (!usable_) {
    palSetError(status, kPalErrNotPossible);
    return 0;
  }
  struct timespec deadline{};
  if (timeout != 0 && timeout != kTimeoutInfinite) deadline = deadlineAfter(timeout);
  pthread_mutex_lock(&lock_);
  // An open gate lets the caller through and leaves the state set for everyone else.
  if (state_) {
    pthread_mutex_unlock(&lock_);
    return 1;
  }
  if (timeout == 0) {
    pthread_mutex_unlock(&lock_);
    palSetError(status, kPalErrTimeout);
    return 0;
  }
  // The predicate lives on this stack frame, so it must be unlinked, under the lock, before the
  // function returns.
  tSyncGatePredicate me(0);
  waiters_.pushBack(&me);
  int32_t failure = 0;
  while (!me.getPredicate()) {
    if (timeout == kTimeoutInfinite) {
      pthread_cond_wait(&cond_, &lock_);
      continue;
    }
    int rc = pthread_cond_timedwait(&cond_, &lock_, &deadline);
    // A wait that failed after the gate already marked this thread is still treated as a pass, so
    // an opening that races the deadline is not lost.
    if (rc == 0 || me.getPredicate()) continue;
    failure = rc == ETIMEDOUT ? kPalErrTimeout : kPalErrNotPossible;
    break;
  }
  waiters_.remove(&me);
  pthread_mutex_unlock(&lock_);
  if (failure) {
    palSetError(status, failure);
    return 0;
  }
  return 1;
}

uint32_t tSyncEventGateNative::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (!attributeIn(attribute, kAttr012)) return tSyncBase::acquire(attribute, timeout, status);
  return acquire(timeout, status);
}

void tSyncEventGateNative::release(int32_t *status) {
  if (*status < 0 || !usable_) return;
  pthread_mutex_lock(&lock_);
  state_ = 1;
  waiters_.signalAllPredicates();
  // A broadcast wakes every sleeper, and each one leaves on its own predicate.
  pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&lock_);
}

// ---------------------------------------------------------------- builders

namespace {
template <typename T>
iSync *build(const iSync::tParam &param, int32_t *status) {
  // Allocation failure returns null and leaves status untouched; constructor errors come back
  // through status on a returned object.
  return new (std::nothrow) T(param, status);
}
}  // namespace

iSync *syncBuilderFtSyncMutexFast(const iSync::tParam &p, int32_t *s) { return build<tSyncMutexFast>(p, s); }
iSync *syncBuilderFtSyncMutexMacOSX(const iSync::tParam &p, int32_t *s) { return build<tSyncMutexMacOSX>(p, s); }
iSync *syncBuilderFtSyncMutexSemaCond(const iSync::tParam &p, int32_t *s) {
  return build<tSyncMutexSemaCond>(p, s);
}
iSync *syncBuilderFtSyncSemaphoreNative(const iSync::tParam &p, int32_t *s) {
  return build<tSyncSemaphoreNative>(p, s);
}
iSync *syncBuilderFtSyncSemaphoreCond(const iSync::tParam &p, int32_t *s) {
  return build<tSyncSemaphoreCond>(p, s);
}
iSync *syncBuilderFtSyncEventAutoNative(const iSync::tParam &p, int32_t *s) {
  return build<tSyncEventAutoNative>(p, s);
}
iSync *syncBuilderFtSyncEventGateNative(const iSync::tParam &p, int32_t *s) {
  return build<tSyncEventGateNative>(p, s);
}
iSync *syncBuilderFtSyncRWLockReaderPreferred(const iSync::tParam &p, int32_t *s) {
  return build<tSyncRWLockReaderPreferred>(p, s);
}

// The process's name-protection mutex, made by the "sync" init row.
iSync *gSyncSemaphoreNameMutex = nullptr;
