// Kernel threads: a factory that starts kernel threads running an iThread,
// controllers to join or query them, the module-wide thread list, sleep,
// yield and the thread and process identities.
#include "qv/pal/palThread.h"

#include <qv/platform/kernel/kpi/kpi.h>

#include "qv/pal/palSync.h"
#include "qv/pal/palTimer.h"
#include "qv/pal/kernel/palAllocK.h"

iThread::~iThread() {}
iThreadController::~iThreadController() {}

namespace {

// The status is read without a null check, so callers such as create, sleep and yield swap a null
// status for a local one first.
bool threadFailed(const int32_t *status) { return *status < 0; }

// The list lock: recursive for its owner, built from a semaphore.
struct ListLock : tKernelObject {
  iSync *semaphore = nullptr;
  volatile tSyncAtomicU32 contention{0};
  volatile tSyncAtomicU32 recursion{0};
  thread_t volatile owner = nullptr;

  void take() {
    thread_t me = current_thread();
    if (owner == me) {
      ++recursion;
      return;
    }
    int32_t st = 0;
    // For example, A takes the lock (contention 1). B then increments contention to 2 and blocks.
    // When A gives, contention drops from 2, which is above 1, so the semaphore is released, B
    // wakes and becomes owner.
    if (contention++ != 0) semaphore->acquire(iSync::kTimeoutInfinite, &st);
    owner = me;
    recursion = 1;
  }
  void give() {
    if (--recursion != 0) return;
    owner = nullptr;
    int32_t st = 0;
    // A semaphore release happens only when another taker has already counted itself in, so the
    // semaphore never builds up a count with no waiter.
    if (contention-- > 1) semaphore->release(&st);
  }
};

ListLock *sListLock = nullptr;

class tThreadController;

struct tThreadInternal;
// Equality and getThreadId use only the second identity word, the kernel thread. A controller made
// by createCurrent has no record until getThread looks one up.
class tThreadController : public iThreadController, public tKernelObject {
 public:
  uint64_t identity[2] = {0, 0};  // the second word is the kernel thread
  tThreadInternal *record = nullptr;
  // Set to 1 while this controller holds one of the record's references; the destructor drops that
  // reference only then.
  uint32_t ownsReference = 0;

  ~tThreadController() override;
  bool operator==(const iThreadController &other) const override {
    return identity[1] == static_cast<const tThreadController &>(other).identity[1];
  }
  intptr_t join(int32_t *status) override;
  iThread *getThread(int32_t *status) override;
  void setPriority(tPriority, int32_t *status) override { palSetError(status, kPalErrNotSupported); }
  tPriority getPriority(int32_t *status) override {
    palSetError(status, kPalErrNotSupported);
    return tPriority(0);
  }
  uint64_t getThreadId(int32_t *) override { return identity[1]; }
};

// A record is reference-counted and linked into the list at sHead. refs and the links change only
// under the list lock.
struct tThreadInternal : tKernelObject {
  uint32_t refs = 0;
  intptr_t result = 0;
  iThread *thread = nullptr;
  tThreadController view;
  tThreadInternal *next = nullptr, *prev = nullptr;
  iSync *started = nullptr, *done = nullptr;
  bool running = false;  // until the thread has given up the list's reference
  ListLock *lock = nullptr;  // the list's lock when the thread started

  ~tThreadInternal() {
    // The embedded view's destructor runs after this body; with record cleared, it cannot call
    // drop on the record being deleted.
    view.record = nullptr;  // the view owns nothing
    if (started) syncClose(started, nullptr);
    if (done) syncClose(done, nullptr);
  }
};

tThreadInternal *sHead = nullptr;

// Under the list lock: the last reference unlinks and destroys the record.
void dropLocked(tThreadInternal *r) {
  if (--r->refs != 0) return;
  // A record with no prev that is no longer the head has already been cut from the list by
  // cleanup, so it is only deleted.
  if (r->prev) r->prev->next = r->next;
  else if (sHead == r) sHead = r->next;
  if (r->next) r->next->prev = r->prev;
  delete r;
}

void drop(tThreadInternal *r) {
  // The lock saved at start is used so that a drop still works after cleanup has let go of
  // sListLock.
  ListLock *lock = r->lock ? r->lock : sListLock;
  lock->take();
  dropLocked(r);
  lock->give();
}

iSync *newEvent(int32_t *status) {
  iSync::tParam p;
  // Auto-reset: a single release lets a single acquire through.
  p.species = iSync::kSpeciesEventAuto;
  return syncOpen(p, status);
}

struct StartRecord : tKernelObject {
  uint64_t *creatorIdentity;
  tThreadInternal *record;
};

void threadEntry(void *parameter, wait_result_t) {
  // The start record is copied and freed first; it exists only to carry these two pointers into
  // the new thread.
  StartRecord start = *static_cast<StartRecord *>(parameter);
  delete static_cast<StartRecord *>(parameter);
  tThreadInternal *r = start.record;
  uint64_t me = reinterpret_cast<uint64_t>(current_thread());
  r->view.identity[0] = r->view.identity[1] = me;
  // Both identities are written before started is released, so the controller that create returns
  // already names this thread.
  start.creatorIdentity[0] = start.creatorIdentity[1] = me;
  int32_t st = 0;
  r->started->release(&st);  // the creator may return now
  r->result = r->thread->threadMain(&r->view);
  r->done->release(&st);
  ListLock *lock = r->lock;  // outlives a clean-up that had to leave this thread
  lock->take();
  r->running = false;
  dropLocked(r);
  lock->give();
}

tThreadController::~tThreadController() {
  if (ownsReference && record) drop(record);
}

// Waits for threadEntry to signal done, then returns threadMain's result. A controller with no
// record, such as one from createCurrent that getThread has not yet filled in, gets
// kPalErrThreadUnknown.
intptr_t tThreadController::join(int32_t *status) {
  if (threadFailed(status)) return 0;
  if (!record) {
    palSetError(status, kPalErrThreadUnknown);
    return 0;
  }
  if (!record->done->acquire(iSync::kTimeoutInfinite, status)) return 0;
  return record->result;
}

iThread *tThreadController::getThread(int32_t *status) {
  if (threadFailed(status)) return nullptr;
  if (!record) {
    sListLock->take();
    // Matches by kernel thread. The reference taken here is held until the controller is
    // destroyed.
    for (tThreadInternal *r = sHead; r; r = r->next) {
      if (r->view.identity[1] == identity[1]) {
        record = r;
        ++r->refs;
        ownsReference = 1;
        break;
      }
    }
    sListLock->give();
    if (!record) {
      palSetError(status, kPalErrThreadUnknown);
      return nullptr;
    }
  }
  return record->thread;
}

}  // namespace

// ------------------------------------------------------------------- package

int32_t tThreadFactoryInternal::init(void *) {
  auto *lock = new ListLock;
  if (!lock) {
    _palLogEvent("palkern", "./source/thread/palThread:209 - ", kPalLogWarning, "", "init: Memory full. status=%d\n",
                 kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  iSync::tParam p;
  // The semaphore starts at 0 with a maximum of 1, because it only hands the lock from a giver to
  // one waiter.
  p.species = iSync::kSpeciesSemaphore;
  p.initialValue = 0;
  p.maximumCount = 1;
  int32_t st = 0;
  lock->semaphore = syncOpen(p, &st);
  if (!lock->semaphore) {
    _palLogEvent("palkern", "./source/thread/palThread:202 - ", kPalLogWarning, "",
                 "init: Failure creating thread list mutex. status=%d\n", st);
    delete lock;
    // Passes on syncOpen's error, or reports memory full when syncOpen failed without setting one.
    return st < 0 ? st : kPalErrMemoryFull;
  }
  sListLock = lock;
  sHead = nullptr;
  return 0;
}

namespace {
// Callers hold the list lock; running is cleared under it in threadEntry.
bool anyRunning() {
  for (tThreadInternal *r = sHead; r; r = r->next)
    if (r->running) return true;
  return false;
}
}  // namespace

// A record whose thread still runs is in use by that thread: freeing it (or
// the list lock) would pull memory from under it. Threads get a while to end
// (their owners stop them before the package goes); one that does not is
// reported and its record and the lock are left to it.
int32_t tThreadFactoryInternal::cleanup(void *) {
  // No lock means init never ran or cleanup already finished.
  if (!sListLock) return 0;
  constexpr int kWaitMs = 5000;
  sListLock->take();
  // The lock is given up for each 1 ms sleep so ending threads can take it, clear running and drop
  // their reference. There are at most 5000 rounds.
  for (int waited = 0; anyRunning() && waited < kWaitMs; ++waited) {
    sListLock->give();
    IOSleep(1);
    sListLock->take();
  }
  if (anyRunning()) {
    sListLock->give();
    _palLogEvent("palkern", PAL_LOCATION, kPalLogWarning, "", "cleanup: threads still running; their records stay\n");
    // The list and lock are abandoned to the running threads, which reach the lock through their
    // record's lock field.
    sHead = nullptr;
    sListLock = nullptr;
    return 0;
  }
  // No thread runs at this point, so each remaining record is unlinked from the head and deleted.
  while (sHead) {
    tThreadInternal *r = sHead;
    sHead = r->next;
    delete r;
  }
  sListLock->give();
  syncClose(sListLock->semaphore, nullptr);
  delete sListLock;
  sListLock = nullptr;
  return 0;
}

uint32_t tThreadFactoryInternal::recordCount() {
  // Returns 0 before init and after cleanup.
  if (!sListLock) return 0;
  uint32_t n = 0;
  sListLock->take();
  for (tThreadInternal *r = sHead; r; r = r->next) ++n;
  sListLock->give();
  return n;
}

// ------------------------------------------------------------------- factory

iThreadController *tThreadControllerFactory::create(const tParam &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (threadFailed(status)) return nullptr;
  if (!param.thread) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  if (!sListLock) {
    palSetError(status, kPalErrNotStarted);
    return nullptr;
  }
  // The lock is held while the record is built and linked, so a getThread search never sees a
  // half-made entry.
  sListLock->take();
  auto *r = new tThreadInternal;
  if (!r) {
    sListLock->give();
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  r->thread = param.thread;
  r->view.record = r;
  r->started = newEvent(status);
  r->done = newEvent(status);
  // Both events are created before status is checked once. A failure in either deletes the record,
  // and its destructor closes whichever event did open.
  if (threadFailed(status)) {
    delete r;
    sListLock->give();
    return nullptr;
  }
  r->next = sHead;
  if (sHead) sHead->prev = r;
  sHead = r;
  r->refs = 2;  // the list entry (until the thread ends) and the controller
  r->running = true;
  r->lock = sListLock;
  auto *c = new tThreadController;
  if (!c) {
    // With the reference count at 1, dropLocked unlinks and deletes the record.
    r->refs = 1;
    dropLocked(r);
    sListLock->give();
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  c->record = r;
  sListLock->give();
  thread_t kthread = nullptr;
  // The start record points into the controller's identity words, which threadEntry fills in.
  auto *start = new StartRecord{{}, c->identity, r};
  if (!start || kernel_thread_start(threadEntry, start, &kthread) != KERN_SUCCESS) {
    delete start;
    palSetError(status, kPalErrThreadStartFailed);
    sListLock->take();
    // The thread never ran, so running is cleared and a single drop removes the record.
    // ownsReference is still 0, so deleting c does not drop it a second time.
    r->running = false;
    r->refs = 1;
    dropLocked(r);
    sListLock->give();
    delete c;
    return nullptr;
  }
  // This releases the reference that kernel_thread_start returned; the thread keeps running.
  thread_deallocate(kthread);
  c->ownsReference = 1;
  int32_t st = 0;
  // Waits for threadEntry to store the identity, so getThreadId is valid once create returns.
  r->started->acquire(iSync::kTimeoutInfinite, &st);
  return c;
}

iThreadController *tThreadControllerFactory::createCurrent(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (threadFailed(status)) return nullptr;
  auto *c = new tThreadController;
  if (!c) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // Both identity words hold the calling kernel thread. record stays null until getThread finds it
  // in the list.
  c->identity[0] = c->identity[1] = reinterpret_cast<uint64_t>(current_thread());
  return c;
}

void tThreadControllerFactory::destroy(iThreadController *controller, int32_t *) { delete controller; }

// ----------------------------------------------------------------- utilities

uint64_t tThreadUtility::getCurrentThreadId() { return reinterpret_cast<uint64_t>(current_thread()); }
// The process identity is the current task's pointer.
uint64_t tProcessUtility::getCurrentProcessId() { return reinterpret_cast<uint64_t>(current_task()); }

// The shared timeout logic on the precise timebase with the sleeping waster.
void tThreadUtility::sleep(uint32_t milliseconds, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (threadFailed(status)) return;
  tTimerTimebasePrecise tb;
  tTimerTimeWasterSleep waster;
  uint64_t step = tTimerUtility::convert(tb.getResolutionValue(status), tb.getResolutionTimeUnit(status),
                                         kTimerMillisecond, status);
  // One resolution step is added in milliseconds and another in timebase units, so the wait never
  // ends early. With a 1 ms resolution, 10 ms gives a duration of 11 and a deadline of 12.
  uint64_t duration = uint64_t(milliseconds) + step;
  tTimerTimeUnit unit = tb.getResolutionTimeUnit(status);
  uint64_t res = tb.getResolutionValue(status);
  uint64_t deadline = tTimerUtility::convert(duration, kTimerMillisecond, unit, status) + res;
  uint64_t start = tb.getCounterValue(status) * res;
  while (!threadFailed(status)) {
    uint64_t now = tb.getCounterValue(status) * res;
    uint64_t elapsed = 0;
    // If the clock goes backwards, elapsed stays 0 and the warning is set only when no other
    // status is already present.
    if (now >= start) elapsed = now - start;
    else if (*status == 0)
      *status = kPalWarnClockBackwards;
    if (elapsed >= deadline) return;
    if (!waster.canSleepNow(status)) {
      palSetError(status, kPalErrWrongState);
      return;
    }
    // Each round sleeps the time left, converted to milliseconds, then measures again.
    waster.sleep(tTimerUtility::convert(deadline - elapsed, unit, kTimerMillisecond, status), kTimerMillisecond,
                 status);
  }
}

// The controller is ignored; yielding is a 1 ms sleep.
void tThreadUtility::yield(iThreadController *, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (threadFailed(status)) return;
  tTimerTimeWasterSleep::sleep(1, kTimerMillisecond, status);
}
