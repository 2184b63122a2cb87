// Threads started by the layer, the process-wide list of their records, and
// the flat interface.
//
// A record is referenced by the creator's controller and by the running
// thread (count 2 after creation); whichever lets go last unlinks and frees
// it. The list and the counts change only under the thread-list lock, a
// re-entrant lock over a semaphore that only contenders touch.
#include "qv/pal/palThread.h"

#include <new>
#include <sched.h>
#include <unistd.h>

#include "qv/pal/palSync.h"
#include "qv/pal/palTimer.h"

iThread::~iThread() {}
iThreadController::~iThreadController() {}
iProcess::~iProcess() {}

namespace {

// Filled in by the started thread itself, so the creator copies it only after the start event has
// been acquired.
struct tThreadInfo {
  pthread_t handle{};
  uint64_t id = 0;
};

struct tThreadInternal;

// started and joined are set only on controllers from create and join. Controllers from
// createCurrent keep both at 0, so join refuses them and destroy only deletes them.
class tThreadController : public iThreadController {
 public:
  bool operator==(const iThreadController &other) const override;
  intptr_t join(int32_t *status) override;
  iThread *getThread(int32_t *status) override;
  void setPriority(tPriority, int32_t *status) override { palSetError(status, kPalErrNotSupported); }
  tPriority getPriority(int32_t *status) override {
    palSetError(status, kPalErrNotSupported);
    return tPriority(0);
  }
  // The id is the pthread_self value taken by the thread, or by createCurrent.
  uint64_t getThreadId(int32_t *) override { return info.id; }

  tThreadInfo info;
  tThreadInternal *internal = nullptr;
  uint32_t started = 0;
  uint32_t joined = 0;
};

struct tThreadInternal {
  // Starts at 2: one reference for the creator's controller and one for the running thread.
  uint32_t refCount = 2;
  intptr_t result = 0;
  iThread *thread = nullptr;
  // This controller is the one passed to threadMain. It is a separate object from the one create
  // hands back.
  tThreadController embedded;
  tThreadInternal *next = nullptr;
  tThreadInternal *previous = nullptr;
  iSync *startEvent = nullptr;
  // Set while the thread runs its body; module cleanup keeps such records.
  bool running = false;
  // The creator's controller while it holds its reference, so that a record
  // freed by module cleanup is never reached through it afterwards.
  tThreadController *creator = nullptr;

  ~tThreadInternal() { syncClose(startEvent, nullptr); }
};

// ---------------------------------------------------------------- thread-list lock

struct tThreadListLock {
  iSync *semaphore = nullptr;
  // contenders counts threads holding or waiting for the lock. The semaphore starts at 0 with a
  // maximum of 1 and is waited on only by a thread that finds the count already nonzero.
  volatile tSyncAtomicU32 contenders{0};
  volatile tSyncAtomicU32 recursion{0};
  uint64_t owner = 0;
};

tThreadListLock *sListLock = nullptr;
tThreadInternal *sListHead = nullptr;

// Returns false when the module is not initialised or the wait fails. Example: the first thread
// raises contenders from 0 to 1 and takes the lock without waiting. A second thread raises it from
// 1 to 2 and blocks until the first one's outermost unlock sees 2 and releases the semaphore.
bool lockList() {
  tThreadListLock *l = sListLock;
  if (!l) return false;
  const uint64_t me = tThreadUtility::getCurrentThreadId();
  // The owner's own nested call only deepens recursion, which makes the lock re-entrant.
  if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me) {
    ++l->recursion;
    return true;
  }
  if (l->contenders++ != 0) {
    int32_t st = 0;
    if (!l->semaphore->acquire(iSync::kTimeoutInfinite, &st)) return false;
  }
  __atomic_store_n(&l->owner, me, __ATOMIC_RELAXED);
  l->recursion = 1;
  return true;
}

// Only the outermost unlock clears the owner. It releases the semaphore only when another thread
// had raised contenders, which matches exactly one waiter's acquire.
void unlockList() {
  tThreadListLock *l = sListLock;
  if (l->recursion-- != 1) return;
  __atomic_store_n(&l->owner, uint64_t(0), __ATOMIC_RELAXED);
  if (l->contenders-- != 1) {
    int32_t st = 0;
    l->semaphore->release(&st);
  }
}

// Works for the head and the tail as well, and leaves the record with no links.
void unlink(tThreadInternal *r) {
  if (r->previous) r->previous->next = r->next;
  else sListHead = r->next;
  if (r->next) r->next->previous = r->previous;
  r->next = r->previous = nullptr;
}

// Under the lock.
void dropReference(tThreadInternal *r) {
  // Callers must hold the list lock. The record is freed only when its last reference goes, and it
  // is unlinked first so the list never points at freed memory.
  if (--r->refCount == 0) {
    unlink(r);
    delete r;
  }
}

void *threadEntry(void *arg) {
  tThreadInternal *r = static_cast<tThreadInternal *>(arg);
  // The handle and id are written before the start event is released, so create reads them
  // complete after its acquire.
  r->embedded.info.handle = pthread_self();
  r->embedded.info.id = tThreadUtility::getCurrentThreadId();
  int32_t st = 0;
  r->startEvent->release(&st);
  intptr_t result = r->thread ? r->thread->threadMain(&r->embedded) : 0;
  // The result is stored and running cleared under the lock, so cleanup either sees a running
  // record and keeps it or sees it ended.
  if (lockList()) {
    r->result = result;
    r->running = false;
    dropReference(r);
    unlockList();
  }
  // Also returned as the pthread exit value, which join reads back.
  return reinterpret_cast<void *>(result);
}

// ---------------------------------------------------------------- controller

bool tThreadController::operator==(const iThreadController &other) const {
  // Compares ids alone and assumes the other controller is a tThreadController.
  return info.id == static_cast<const tThreadController &>(other).info.id;
}

// status must not be null, since it is read before anything else.
intptr_t tThreadController::join(int32_t *status) {
  if (*status < 0) return 0;
  if (!started) {
    palSetError(status, kPalErrNotStarted);
    return 0;
  }
  // A joined thread is gone: a second join is answered here, never by a
  // second OS join on a handle that may already name another thread.
  if (joined) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  void *result = nullptr;
  if (pthread_join(info.handle, &result) != 0) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  joined = 1;
  return reinterpret_cast<intptr_t>(result);
}

// A controller without a record, such as one from createCurrent, looks its record up by thread id
// in the list. If none matches it reports kPalErrThreadUnknown.
iThread *tThreadController::getThread(int32_t *status) {
  if (!internal && *status >= 0) {
    if (lockList()) {
      for (tThreadInternal *r = sListHead; r; r = r->next)
        if (r->embedded.info.id == info.id) {
          internal = r;
          break;
        }
      unlockList();
    }
    if (!internal) palSetError(status, kPalErrThreadUnknown);
  }
  if (*status < 0 || !internal) return nullptr;
  return internal->thread;
}

}  // namespace

// ---------------------------------------------------------------- factory

iThreadController *tThreadControllerFactory::create(const tParam &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return nullptr;
  if (!param.thread) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  // Creating the record, its start event and the link into the list all happen under the lock. The
  // lock is released before the thread is started.
  if (!lockList()) {
    palSetError(status, kPalErrNullOrUnregistered);  // module not initialised
    return nullptr;
  }
  tThreadInternal *r = new (std::nothrow) tThreadInternal;
  if (!r) {
    unlockList();
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  r->thread = param.thread;
  iSync::tParam ev;
  ev.species = iSync::kSpeciesEventAuto;
  ev.capabilities = iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite;
  // On failure syncOpen sets status itself, so no error is set here.
  r->startEvent = syncOpen(ev, status);
  if (!r->startEvent) {
    delete r;
    unlockList();
    return nullptr;
  }
  r->embedded.internal = r;
  r->next = sListHead;
  if (sListHead) sListHead->previous = r;
  sListHead = r;
  unlockList();

  tThreadController *c = new (std::nothrow) tThreadController;
  if (!c) palSetError(status, kPalErrMemoryFull);
  else if (param.multitask == iThreadController::kMultitaskRefused) palSetError(status, kPalErrMultitaskMode);
  else {
    r->running = true;
    pthread_t h;
    if (pthread_create(&h, nullptr, threadEntry, r) != 0) {
      r->running = false;
      palSetError(status, kPalErrOsCall);
    } else {
      int32_t st = 0;
      // Blocks until threadEntry has filled in the handle and id.
      r->startEvent->acquire(iSync::kTimeoutInfinite, &st);
      c->info = r->embedded.info;
      c->internal = r;
      c->started = 1;
      r->creator = c;
    }
  }
  // On any error the thread never ran, so only the creator's reference exists. The count is forced
  // to 1, and dropping it unlinks and frees the record.
  if (*status < 0) {
    delete c;
    if (lockList()) {
      r->refCount = 1;
      dropReference(r);
      unlockList();
    }
    return nullptr;
  }
  return c;
}

iThreadController *tThreadControllerFactory::createCurrent(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return nullptr;
  tThreadController *c = new (std::nothrow) tThreadController;
  if (!c) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  c->info.handle = pthread_self();
  c->info.id = tThreadUtility::getCurrentThreadId();
  return c;
}

// A controller that was never joined is detached so the OS reclaims the thread when it ends. The
// creator's reference is dropped only if the record still names this controller, because cleanup
// may already have freed the record and cleared internal.
void tThreadControllerFactory::destroy(iThreadController *controller, int32_t *) {
  if (!controller) return;
  tThreadController *c = static_cast<tThreadController *>(controller);
  if (c->started) {
    if (!c->joined) pthread_detach(c->info.handle);
    if (lockList()) {
      if (c->internal && c->internal->creator == c) {
        c->internal->creator = nullptr;
        dropReference(c->internal);
      }
      unlockList();
    }
  }
  delete c;
}

// ---------------------------------------------------------------- module row "thread"

int32_t tThreadFactoryInternal::init(void *) {
  int32_t status = 0;
  sListHead = nullptr;
  tThreadListLock *l = new (std::nothrow) tThreadListLock;
  if (l) {
    iSync::tParam p;
    p.species = iSync::kSpeciesSemaphore;
    p.initialValue = 0;
    // A binary semaphore starting empty, used only as the waiting place of lockList.
    p.maximumCount = 1;
    l->semaphore = syncOpen(p, &status);
  }
  if (!l || !l->semaphore) {
    // syncOpen can return null without setting an error, and that case is reported as memory full.
    if (status >= 0) status = kPalErrMemoryFull;
    delete l;
    PAL_LOG_FAILURE("init: Failure creating thread list mutex. status=%d\n", status);
    return status;
  }
  sListLock = l;
  return status;
}

int32_t tThreadFactoryInternal::cleanup(void *) {
  if (!sListLock) return 0;
  if (!lockList()) return kPalErrNotPossible;
  // Records of threads still running stay: their threads drop them (under
  // this lock) when they end. Only ended threads' records go.
  bool keep = false;
  for (tThreadInternal *r = sListHead, *next; r; r = next) {
    next = r->next;
    if (r->running) {
      keep = true;
      continue;
    }
    // Clears the creator's record pointer so that a later destroy or getThread never reaches the
    // freed record.
    if (r->creator) r->creator->internal = nullptr;
    unlink(r);
    delete r;
  }
  unlockList();
  // While any thread still runs, the lock is kept so that thread can drop its reference when it
  // ends.
  if (keep) return 0;  // the lock lives on for the threads still running
  syncClose(sListLock->semaphore, nullptr);
  delete sListLock;
  sListLock = nullptr;
  return 0;
}

// Gives 0 when the lock cannot be taken.
uint32_t tThreadFactoryInternal::recordCount() {
  uint32_t n = 0;
  if (lockList()) {
    for (tThreadInternal *r = sListHead; r; r = r->next) ++n;
    unlockList();
  }
  return n;
}

// ---------------------------------------------------------------- utilities

void tThreadUtility::sleep(uint32_t milliseconds, int32_t *status) {
  if (status && *status < 0) return;
  int32_t own = 0;
  tTimerTimebasePrecise tb;
  // One tick of the precise timebase, in milliseconds, is added to the request so the wait lasts
  // at least as long as asked. Errors go to a local status and never reach the caller.
  uint64_t tickMs = tTimerUtility::convert(tb.getResolutionValue(&own), tb.getResolutionTimeUnit(&own),
                                           kTimerMillisecond, &own);
  tTimerTimeout<tTimerTimeWasterSleep, tTimerTimebasePrecise> t(uint64_t(milliseconds) + tickMs,
                                                                kTimerMillisecond, 1, &own);
  if (t.armed) t.waitForTimeout(&own);
}

// The controller argument is ignored; the calling thread yields.
void tThreadUtility::yield(iThreadController *, int32_t *status) {
  if (status && *status < 0) return;
  sched_yield();
}

uint64_t tProcessUtility::getCurrentProcessId() { return uint64_t(getpid()); }
extern "C" uint64_t processGetID(int32_t *) { return uint64_t(getpid()); }

// ---------------------------------------------------------------- flat interface

uint64_t tThreadUtility::getCurrentThreadId() { return uint64_t(pthread_self()); }
