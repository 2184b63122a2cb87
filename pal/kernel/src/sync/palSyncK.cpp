// Kernel synchronisation classes and the kernel builder table.
#include "palSyncK.h"

#include "palSyncNativeKernel.h"  // the reader-writer lock shared with the user build
#include "palDebugK.h"

namespace {

// In a kernel object the broker's bit (which it adds to every object made
// for a process) makes waits abortable by default.
constexpr uint32_t kAbortableByDefault = iSync::kCapCountingObject;

// Only negative codes stop a call. A positive warning such as kPalWarnAbandoned lets it go on.
bool syncFailed(const int32_t *status) { return *status < 0; }

// Abortable for attribute 1, or attribute 0 on objects made with kAbortableByDefault.
bool isAbortable(uint32_t attribute, uint32_t flags) {
  // Attribute 2 is never abortable.
  return attribute == 1 || (attribute == 0 && (flags & kAbortableByDefault));
}

// An infinite timeout maps to deadline 0, which the kernel wait calls take as no deadline. Any
// other value is in milliseconds; for example, 250 becomes the absolute time 250 ms from now.
uint64_t deadlineFor(uint32_t timeout) {
  if (timeout == iSync::kTimeoutInfinite) return 0;
  uint64_t d;
  clock_interval_to_deadline(timeout, kMillisecondScale, &d);
  return d;
}

// Any result other than timeout, interruption or restart is reported as kPalErrNotPossible.
int32_t waitFailure(wait_result_t r) {
  if (r == THREAD_TIMED_OUT) return kPalErrTimeout;
  if (r == THREAD_INTERRUPTED || r == THREAD_RESTART) return kPalErrInterrupted;
  return kPalErrNotPossible;
}

// Only the recursive bit is dropped. The caller's other bits, such as kAbortableByDefault, pass to
// the inner semaphore and so decide whether its waits can be aborted.
iSync::tParam innerSemaphoreParam(uint32_t flags) {
  iSync::tParam p;
  p.species = iSync::kSpeciesSemaphore;
  p.capabilities = flags & ~uint32_t(iSync::kCapRecursive);
  return p;
}

}  // namespace

// ------------------------------------------------------------------ semaphore

tSyncSemaphoreKernel::tSyncSemaphoreKernel(const tParam &param, int32_t initial, int32_t maximum, int32_t *status)
    : tSyncSharableKernel(param), lock_(IOLockAlloc()), maximum_(maximum), count_(initial) {
  // The count and maximum are still stored, but acquire and release must not be used when the lock
  // could not be allocated.
  if (!lock_) palSetError(status, kPalErrMemoryFull);
}

tSyncSemaphoreKernel::~tSyncSemaphoreKernel() {
  if (lock_) IOLockFree(lock_);
}

uint32_t tSyncSemaphoreKernel::acquire(uint32_t timeout, int32_t *status) {
  return acquire(tAcquireAttr(0), timeout, status);
}

// A positive count is taken at once. A zero timeout fails with kPalErrTimeout instead of sleeping.
// Otherwise the thread sleeps on this object's address until the count turns positive or the wait
// ends early.
uint32_t tSyncSemaphoreKernel::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (syncFailed(status)) return 0;
  if (attribute > 2) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  int interruptible = isAbortable(attribute, capabilities_) ? THREAD_ABORTSAFE : THREAD_UNINT;
  IOLockLock(lock_);
  if (count_ > 0) {
    --count_;
    IOLockUnlock(lock_);
    return 1;
  }
  if (timeout == 0) {
    IOLockUnlock(lock_);
    palSetError(status, kPalErrTimeout);
    return 0;
  }
  uint64_t deadline = deadlineFor(timeout);
  // waiters_ lets release skip the wakeup call when no thread sleeps.
  ++waiters_;
  // The count is checked again after each wakeup: a thread arriving on the fast path may take the
  // count between the wakeup and this thread retaking the lock.
  while (count_ <= 0) {
    // Drops lock_ while sleeping and holds it again on return, so count_ and waiters_ are only
    // touched under the lock.
    wait_result_t r = IOLockSleepDeadline(lock_, this, deadline, interruptible);
    if (r != THREAD_AWAKENED) {
      --waiters_;
      IOLockUnlock(lock_);
      // The waiter is uncounted before returning, so later releases do not wake for a thread that
      // has left.
      palSetError(status, waitFailure(r));
      return 0;
    }
  }
  --waiters_;
  --count_;
  IOLockUnlock(lock_);
  return 1;
}

// The maximum is checked only at creation.
void tSyncSemaphoreKernel::release(int32_t *) {
  IOLockLock(lock_);
  ++count_;
  // The final true wakes a single sleeper, matching the single unit just added.
  if (waiters_) IOLockWakeup(lock_, this, true);
  IOLockUnlock(lock_);
}

// ----------------------------------------------------------------- fast mutex

tSyncMutexFastKernel::tSyncMutexFastKernel(const tParam &param, int32_t *status)
    : tSyncBase(param), semaphore_(innerSemaphoreParam(0), 0, 1, status) {}

// The timeout argument is not used: a contended acquire waits without limit. contention_ counts
// the holder plus every thread trying to acquire. The thread that raises it from 0 owns the mutex
// at once; every other thread sleeps until a release hands over the semaphore.
uint32_t tSyncMutexFastKernel::acquire(uint32_t, int32_t *status) {
  if (syncFailed(status)) return 0;
  thread_t me = current_thread();
  // owner_ is compared only with the calling thread, so a relaxed load is enough: only the owner
  // itself can see a match.
  if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == me) {
    ++recursion_;
    return 1;
  }
  // Uncontended: one atomic increment, no lock, no wait.
  if (__atomic_fetch_add(&contention_, 1, __ATOMIC_ACQUIRE) != 0 &&
      !semaphore_.acquire(kTimeoutInfinite, status))
    return 0;
  __atomic_store_n(&owner_, me, __ATOMIC_RELAXED);
  // Set after ownership is gained, so an owner's recursive acquire counts from 1.
  recursion_ = 1;
  return 1;
}

uint32_t tSyncMutexFastKernel::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (syncFailed(status)) return 0;
  // Attributes 0 and 2 both map to the plain acquire. Attribute 1 is refused, because the fast
  // mutex never waits abortably.
  if (attribute != 0 && attribute != 2) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  return acquire(timeout, status);
}

// Nobody checks that the caller owns it.
void tSyncMutexFastKernel::release(int32_t *status) {
  // Nested holds just count down: from 3, two releases return here and the third frees the mutex.
  if (recursion_-- > 1) return;
  __atomic_store_n(&owner_, nullptr, __ATOMIC_RELAXED);
  // A previous value above 1 means another thread has raised contention_ and waits, or is about to
  // wait, on the semaphore, so one is handed ownership. Example: with the owner plus one waiter
  // the value goes 2→1, and the waiter is released.
  if (__atomic_fetch_sub(&contention_, 1, __ATOMIC_RELEASE) > 1) semaphore_.release(status);
}

bool tSyncMutexFastKernel::letGoIfHeldOnce() {
  // Releases only when the caller holds the mutex exactly once, so nested holds and other threads'
  // holds are left alone. The release status is discarded.
  if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) != current_thread() || recursion_ != 1) return false;
  int32_t s = 0;
  release(&s);
  return true;
}

// ------------------------------------------------------------ recursive mutex

namespace {

// Mutex over the kernel recursive lock. The lock can block forever or try once, but cannot wait
// with a time limit.
class tSyncMutexRecursiveKernel : public tSyncBase, public tKernelObject {
 public:
  tSyncMutexRecursiveKernel(const tParam &param, int32_t *status) : tSyncBase(param), lock_(IORecursiveLockAlloc()) {
    if (!lock_) palSetError(status, kPalErrMemoryFull);
  }
  ~tSyncMutexRecursiveKernel() override {
    if (lock_) IORecursiveLockFree(lock_);
  }
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override {
    if (syncFailed(status)) return 0;
    // A thread that already holds the lock only nests, whatever the timeout, so re-entry never
    // fails. An infinite timeout blocks in the kernel lock.
    if (IORecursiveLockHaveLock(lock_) || timeout == kTimeoutInfinite) {
      IORecursiveLockLock(lock_);
      return 1;
    }
    if (timeout == 0) {
      if (IORecursiveLockTryLock(lock_)) return 1;
      palSetError(status, kPalErrTimeout);
      return 0;
    }
    palSetError(status, kPalErrNotSupported);  // the kernel lock cannot wait for a time
    return 0;
  }
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override {
    if (syncFailed(status)) return 0;
    if (attribute != 0 && attribute != 2) {
      palSetError(status, kPalErrNotSupported);
      return 0;
    }
    return acquire(timeout, status);
  }
  // Each successful acquire needs one release, since every acquire takes the kernel lock once.
  void release(int32_t *) override { IORecursiveLockUnlock(lock_); }

 private:
  IORecursiveLock *lock_;
};

// ------------------------------------------------------------------ ISR lock

class tSyncIsrLockKernel : public tSyncBase, public tKernelObject {
 public:
  // With kCapIsrDisablesInterrupts, every hold also disables interrupts, so the lock can be shared
  // with interrupt-level code. Without it, it is a plain spin lock.
  tSyncIsrLockKernel(const tParam &param, int32_t *status)
      : tSyncBase(param),
        mode_((param.capabilities & iSync::kCapIsrDisablesInterrupts) ? 1 : 0),
        lock_(IOSimpleLockAlloc()) {
    if (!lock_) palSetError(status, kPalErrMemoryFull);
  }
  ~tSyncIsrLockKernel() override {
    if (lock_) IOSimpleLockFree(lock_);
  }
  using tSyncBase::acquire;
  using tSyncBase::release;
  // The timeout is not used: both modes spin until the lock is free.
  uint32_t acquire(uint32_t, int32_t *status) override {
    if (syncFailed(status)) return 0;
    if (mode_) {
      IOInterruptState s = IOSimpleLockLockDisableInterrupt(lock_);
      // The interrupt state is stored in the object after the lock is held. Only the holder writes
      // it, and release restores it.
      saved_ = uint32_t(s);
      // gPalInterruptLockCount counts the interrupt-disabling locks currently held, across every
      // such lock.
      __atomic_add_fetch(&gPalInterruptLockCount, 1, __ATOMIC_SEQ_CST);
    } else {
      IOSimpleLockLock(lock_);
    }
    return 1;
  }
  void release(int32_t *) override {
    if (mode_) {
      __atomic_sub_fetch(&gPalInterruptLockCount, 1, __ATOMIC_SEQ_CST);
      IOSimpleLockUnlockEnableInterrupt(lock_, IOInterruptState(saved_));
    } else {
      IOSimpleLockUnlock(lock_);
    }
  }

 private:
  uint32_t mode_;
  IOSimpleLock *lock_;
  uint32_t saved_ = 0;
};

// -------------------------------------------------------------------- events

class tSyncEventGenericKernel : public tSyncEventKernel {
 public:
  // A waiter lives on the waiting thread's stack; its address is the wait
  // channel. A waker unlinks it before waking it.
  struct Waiter {
    // Links of the event's doubly linked waiter queue, kept under the event's spin lock.
    Waiter *next, *prev;
    // Starts at kPalErrInterrupted; wake sets it to 0 to mark a delivered signal.
    int32_t result;
    // True while the record is on the queue. unlink clears it, so the waiter knows whether a waker
    // already took it off.
    bool queued;
  };

  // A nonzero initialValue creates the event already set.
  tSyncEventGenericKernel(const tParam &param, uint32_t kind, int32_t *status)
      : tSyncEventKernel(param), kind_(kind), lock_(IOSimpleLockAlloc()), state_(param.initialValue ? 1 : 0) {
    if (!lock_) palSetError(status, kPalErrMemoryFull);
  }
  ~tSyncEventGenericKernel() override {
    if (!lock_) return;
    // A setter that still holds the lock finishes first.
    IOInterruptState s = IOSimpleLockLockDisableInterrupt(lock_);
    IOSimpleLockUnlockEnableInterrupt(lock_, s);
    IOSimpleLockFree(lock_);
  }
  using tSyncBase::get;
  using tSyncBase::release;
  using tSyncBase::set;

  // release signals the event as set(kAttributeEventState, 1) does.
  void release(int32_t *) override {
    IOInterruptState s = IOSimpleLockLockDisableInterrupt(lock_);
    signalLocked();
    IOSimpleLockUnlockEnableInterrupt(lock_, s);
  }

  void set(tAttribute attribute, uint32_t value, int32_t *status) override {
    if (syncFailed(status)) return;
    if (attribute != kAttributeEventState) {
      palSetError(status, kPalErrNotSupported);
      return;
    }
    IOInterruptState s = IOSimpleLockLockDisableInterrupt(lock_);
    // Setting a value of 0 only clears the state: no waiter is woken or removed.
    if (value) signalLocked();
    else state_ = 0;
    IOSimpleLockUnlockEnableInterrupt(lock_, s);
  }

  // The new lock is allocated first, so failure changes nothing. The swap happens while holding
  // the old lock with interrupts disabled, so a concurrent setter finishes under the old lock
  // before it is freed. The waiter queue is kept as it is.
  void reinitialize(uint32_t state, int32_t *status) override {
    if (syncFailed(status)) return;
    IOSimpleLock *fresh = IOSimpleLockAlloc();
    if (!fresh) {
      palSetError(status, kPalErrMemoryFull);  // the event keeps its lock and state
      return;
    }
    IOSimpleLock *old = lock_;
    if (!old) {
      state_ = state ? 1 : 0;
      lock_ = fresh;
      return;
    }
    IOInterruptState s = IOSimpleLockLockDisableInterrupt(old);
    state_ = state ? 1 : 0;
    lock_ = fresh;
    IOSimpleLockUnlockEnableInterrupt(old, s);
    IOSimpleLockFree(old);
  }

  uint32_t acquire(uint32_t timeout, int32_t *status) override { return acquire(tAcquireAttr(0), timeout, status); }

  // A set event satisfies the wait at once, and an auto-reset event (kind 0) is consumed by it.
  // Otherwise the caller queues a stack record, sleeps on that record's address, and learns from
  // result whether a setter chose it.
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override {
    if (syncFailed(status)) return 0;
    if (attribute > 2) {
      palSetError(status, kPalErrNotSupported);
      return 0;
    }
    bool abortable = isAbortable(attribute, capabilities_);
    IOInterruptState s = IOSimpleLockLockDisableInterrupt(lock_);
    if (state_) {
      if (kind_ == 0) state_ = 0;
      IOSimpleLockUnlockEnableInterrupt(lock_, s);
      return 1;
    }
    if (timeout == 0) {
      IOSimpleLockUnlockEnableInterrupt(lock_, s);
      palSetError(status, kPalErrTimeout);
      return 0;
    }
    // Appended at the tail, so auto-reset signals go to waiters in arrival order.
    Waiter w{nullptr, tail_, kPalErrInterrupted, true};
    if (tail_) tail_->next = &w;
    else head_ = &w;
    tail_ = &w;
    ++waiterCount_;
    // The wait is declared before the spin lock is dropped, so a wake that comes between unlocking
    // and thread_block still ends the block.
    assert_wait_deadline(&w, abortable ? THREAD_ABORTSAFE : THREAD_UNINT, deadlineFor(timeout));
    IOSimpleLockUnlockEnableInterrupt(lock_, s);
    wait_result_t r = thread_block(THREAD_CONTINUE_NULL);
    if (r == THREAD_AWAKENED) {
      if (abortable || timeout == kTimeoutInfinite || w.result == 0) return 1;
      palSetError(status, kPalErrInterrupted);
      return 0;
    }
    // Deadline or interruption: take the record out unless a setter did.
    s = IOSimpleLockLockDisableInterrupt(lock_);
    // The record lives on this stack frame, so it must leave the queue before returning. A setter
    // that already took it cleared queued.
    if (w.queued) unlink(&w);
    IOSimpleLockUnlockEnableInterrupt(lock_, s);
    // A setter picked this waiter after the wait ended but before the relock. For an auto-reset
    // event that signal was already consumed, so it is reported as success rather than lost.
    if (w.result == 0) return 1;  // set just as the wait ended
    // An interruption of an abortable wait reports kPalErrInterrupted; every other early end
    // reports kPalErrTimeout.
    palSetError(status, abortable && r != THREAD_TIMED_OUT ? kPalErrInterrupted : kPalErrTimeout);
    return 0;
  }

 private:
  // Removes the record in constant time and keeps head_, tail_ and waiterCount_ in step. The spin
  // lock must be held.
  void unlink(Waiter *w) {
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->queued = false;
    --waiterCount_;
  }
  // result and the unlink are done under the lock before the thread is woken, so the woken thread
  // finds result 0 and queued false.
  void wake(Waiter *w) {
    w->result = 0;
    unlink(w);
    thread_wakeup(w);
  }
  // With the spin lock held: a gate wakes everyone and stays set; an
  // auto-reset event hands the signal to its first waiter, if any.
  void signalLocked() {
    // Example: an auto-reset event with waiters A and B wakes A, and its state returns to 0 while
    // B stays queued. With no waiters the state stays 1 until the next acquire consumes it.
    state_ = 1;
    if (kind_ == 1) {
      while (head_) wake(head_);
    } else if (head_) {
      wake(head_);
      state_ = 0;
    }
  }

  uint32_t kind_;  // 0 auto-reset, 1 gate
  // reinitialize may replace this lock. Every access takes it again from this field.
  IOSimpleLock *lock_;
  uint32_t state_;
  Waiter *head_ = nullptr, *tail_ = nullptr;
  uint32_t waiterCount_ = 0;
};

// ------------------------------------------------------------------- builders

template <class T, class... A>
iSync *make(int32_t *status, A &&...args) {
  if (syncFailed(status)) return nullptr;
  T *o = new T(args..., status);  // the kernel allocator: null when short
  if (!o) palSetError(status, kPalErrMemoryFull);
  return o;
}

iSync *buildFast(const iSync::tParam &p, int32_t *s) { return make<tSyncMutexFastKernel>(s, p); }
iSync *buildRecursive(const iSync::tParam &p, int32_t *s) { return make<tSyncMutexRecursiveKernel>(s, p); }
iSync *buildUserKernel(const iSync::tParam &p, int32_t *s) { return make<tSyncMutexUserKernel>(s, p); }
iSync *buildIsr(const iSync::tParam &p, int32_t *s) { return make<tSyncIsrLockKernel>(s, p); }
// Example: initialValue 2 with maximumCount 1 sets kPalErrInvalidArgument and still returns the
// object.
iSync *buildSemaphore(const iSync::tParam &p, int32_t *s) {
  iSync *o = make<tSyncSemaphoreKernel>(s, p, int32_t(p.initialValue), int32_t(p.maximumCount));
  // Refused, but returned: syncOpen destroys it.
  if (o && int32_t(p.maximumCount) < int32_t(p.initialValue)) palSetError(s, kPalErrInvalidArgument);
  return o;
}
iSync *buildEventAuto(const iSync::tParam &p, int32_t *s) { return make<tSyncEventGenericKernel>(s, p, 0u); }
iSync *buildEventGate(const iSync::tParam &p, int32_t *s) { return make<tSyncEventGenericKernel>(s, p, 1u); }
iSync *buildRW(const iSync::tParam &p, int32_t *s) { return make<tSyncRWLockReaderPreferred>(s, p); }

// A token whose first (high) word is 1 asks for a new object; any other
// token names a broker entry.
bool asksForNew(const iSync::tParam &p) { return p.kernelToken == 1; }

// Token 1 builds a new object with create. Any other token is looked up through the broker, and no
// new object is built.
iSync *byToken(const iSync::tParam &p, int32_t *s, iSync *(*create)(const iSync::tParam &, int32_t *)) {
  if (syncFailed(s)) return nullptr;
  return asksForNew(p) ? create(p, s) : syncBrokerFindByToken(p.kernelToken, s);
}
iSync *buildUserKernelByToken(const iSync::tParam &p, int32_t *s) {
  // Looking up an existing user/kernel mutex is refused when the capabilities carry the
  // kAbortableByDefault bit. Creating a new one with that bit is allowed.
  if (!syncFailed(s) && !asksForNew(p) && (p.capabilities & kAbortableByDefault)) {
    palSetError(s, kPalErrNotSupported);
    return nullptr;
  }
  return byToken(p, s, buildUserKernel);
}
iSync *buildSemaphoreByToken(const iSync::tParam &p, int32_t *s) { return byToken(p, s, buildSemaphore); }
iSync *buildEventAutoByToken(const iSync::tParam &p, int32_t *s) { return byToken(p, s, buildEventAuto); }
iSync *buildEventGateByToken(const iSync::tParam &p, int32_t *s) { return byToken(p, s, buildEventGate); }

// Masks from the capability bits: both timeout kinds; only the token-aware
// builders offer kCapKernelUsable.
constexpr uint32_t kSyncTimeouts = iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite;
// Includes kCapCountingObject, so the token-aware entries also cover the counting bit.
constexpr uint32_t kSyncByToken = iSync::kCapCountingObject | iSync::kCapKernelUsable;

// Each table pairs a capability mask with the builder that provides it, and ends at the
// kSyncBuilderEnd sentinel. In every table each entry's mask contains the previous entry's mask.
const tSyncBuilderEntry kMutexTable[] = {
    {iSync::kCapRecursive, buildFast},
    {iSync::kCapRecursive | iSync::kCapTimeoutZero, buildRecursive},
    {iSync::kCapRecursive | kSyncTimeouts | iSync::kCapNamed, buildUserKernel},
    {iSync::kCapRecursive | kSyncTimeouts | iSync::kCapNamed | kSyncByToken, buildUserKernelByToken},
    {kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kIsrLockTable[] = {{iSync::kCapIsrDisablesInterrupts, buildIsr}, {kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kSemaphoreTable[] = {
    {iSync::kCapCountingObject | kSyncTimeouts | iSync::kCapNamed, buildSemaphore},
    {kSyncTimeouts | iSync::kCapNamed | kSyncByToken, buildSemaphoreByToken},
    {kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kEventAutoTable[] = {
    {iSync::kCapCountingObject | iSync::kCapKernelAutoEvent | kSyncTimeouts | iSync::kCapNamed, buildEventAuto},
    {iSync::kCapKernelAutoEvent | kSyncTimeouts | iSync::kCapNamed | kSyncByToken, buildEventAutoByToken},
    {kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kEventGateTable[] = {
    {iSync::kCapCountingObject | kSyncTimeouts | iSync::kCapNamed, buildEventGate},
    {kSyncTimeouts | iSync::kCapNamed | kSyncByToken, buildEventGateByToken},
    {kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kLockRWTable[] = {{iSync::kCapReaderWriter | kSyncTimeouts, buildRW},
                                          {kSyncBuilderEnd, nullptr}};

// Maps each species to its builder table; kSyncSpeciesEnd ends the list.
const tSyncSpeciesRow kSpeciesTable[] = {{iSync::kSpeciesMutex, kMutexTable},
                                         {iSync::kSpeciesIsrLock, kIsrLockTable},
                                         {iSync::kSpeciesSemaphore, kSemaphoreTable},
                                         {iSync::kSpeciesEventAuto, kEventAutoTable},
                                         {iSync::kSpeciesEventGate, kEventGateTable},
                                         {iSync::kSpeciesRWLock, kLockRWTable},
                                         {kSyncSpeciesEnd, nullptr}};

}  // namespace

// Exported pointer to the species table; the pointer itself cannot be changed.
const tSyncSpeciesRow *const gSyncSpeciesTable = kSpeciesTable;

// ---------------------------------------------------------- user/kernel mutex

tSyncMutexUserKernel::tSyncMutexUserKernel(const tParam &param, int32_t *status)
    : tSyncSharableKernel(param), semaphore_(innerSemaphoreParam(param.capabilities), 1, 1, status) {}

uint32_t tSyncMutexUserKernel::acquire(uint32_t timeout, int32_t *status) {
  return acquire(tAcquireAttr(0), timeout, status);
}

// Attributes 0 and 2 are accepted. The abandoned result 0xFFFFFFFF is returned as 1, and its
// warning stays in status.
uint32_t tSyncMutexUserKernel::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (syncFailed(status)) return 0;
  if (attribute != 0 && attribute != 2) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  return brokerAcquire(attribute, timeout, status) ? 1 : 0;
}

// The owner only nests. Other threads wait on the semaphore under the given attribute and timeout.
// The first owner after a brokerReset gets 0xFFFFFFFF. kPalWarnAbandoned is stored only when
// status held 0, so an earlier warning is kept.
uint32_t tSyncMutexUserKernel::brokerAcquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  if (syncFailed(status)) return 0;
  thread_t me = current_thread();
  if (owner_ == me) {
    ++recursion_;
    return 1;
  }
  if (!semaphore_.acquire(attribute, timeout, status)) return 0;
  owner_ = me;
  recursion_ = 1;
  if (abandoned_) {
    abandoned_ = 0;
    if (*status == 0) *status = kPalWarnAbandoned;
    return 0xFFFFFFFF;
  }
  return 1;
}

void tSyncMutexUserKernel::release(int32_t *status) {
  // While abandoned_ is set, a release frees the mutex at once, whatever the nesting count.
  if (!abandoned_ && --recursion_ > 0) return;
  owner_ = nullptr;
  recursion_ = 0;
  semaphore_.release(status);
}

// Releases the mutex for an owner that is no longer there. Example: an owner holding it 3 deep
// disappears, and after brokerReset the next acquirer gets in at once with kPalWarnAbandoned and
// 0xFFFFFFFF.
void tSyncMutexUserKernel::brokerReset() {
  abandoned_ = 1;
  owner_ = nullptr;
  recursion_ = 0;
  int32_t st = 0;
  semaphore_.release(&st);
}

// Only user/kernel mutexes are accepted. The raw result of brokerAcquire is returned, including
// 0xFFFFFFFF for an abandoned mutex.
uint32_t syncBrokerOwnerMatches(iSync *mutex, uint32_t attribute, uint32_t timeout, int32_t *status) {
  auto *m = dynamic_cast<tSyncMutexUserKernel *>(mutex);
  if (!m) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  return m->brokerAcquire(iSync::tAcquireAttr(attribute), timeout, status);
}

int32_t syncBrokerAcquire(iSync *mutex, uint32_t attribute, uint32_t timeout, int32_t *status) {
  // Folds both 1 and 0xFFFFFFFF to 1, so callers see only success or failure; the abandon warning
  // stays in status.
  return int32_t(syncBrokerOwnerMatches(mutex, attribute, timeout, status) ? 1 : 0);
}

void syncBrokerReset(iSync *mutex) {
  // Objects of any other class are left untouched.
  if (auto *m = dynamic_cast<tSyncMutexUserKernel *>(mutex)) m->brokerReset();
}

bool syncLetGoIfHeldOnce(iSync *mutex) {
  // Only fast mutexes qualify; any other object, or null, gives false.
  auto *m = dynamic_cast<tSyncMutexFastKernel *>(mutex);
  return m && m->letGoIfHeldOnce();
}
