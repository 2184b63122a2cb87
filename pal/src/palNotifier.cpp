// Timed notifier and its thread.
#include "qv/pal/palNotifier.h"

#include <new>

// Runs one worker thread per notifier that sleeps on an auto-reset event until a deadline is set,
// waits for it to pass, then calls the observer under the notifier's lock. schedule, cancel and
// the destructor change the shared deadline, period start and flags atomically and release the
// event so the thread re-reads them. A periodic notifier moves its deadline on by one duration
// from the previous deadline; a one-shot notifier clears it. A C-callable layer wraps a callback
// in an observer that owns its notifier.
iTimedNotifierObserver::~iTimedNotifierObserver() {}

class tTimedNotifierThread : public iThread {
 public:
  explicit tTimedNotifierThread(tTimedNotifier *n) : notifier(n) {}
  // The owning notifier joins the thread before deleting it, so the event is no longer waited on
  // when it is closed.
  ~tTimedNotifierThread() override { syncClose(wake, nullptr); }
  intptr_t threadMain(iThreadController *controller) override;

  iSync *wake = nullptr;
  uint32_t stop = 0;  // read and written atomically
  tTimedNotifier *notifier;
};

namespace {
// Fields that schedule, cancel and the thread share without the lock.
template <typename T>
T load(const T &v) {
  return __atomic_load_n(&v, __ATOMIC_SEQ_CST);
}
template <typename T>
void store(T &v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_SEQ_CST);
}
}  // namespace

tTimedNotifier::tTimedNotifier(iTimedNotifierObserver *observer, uint32_t periodic, int32_t *status)
    : periodic_(periodic), observer_(observer) {
  construct(status);
}

tTimedNotifier::tTimedNotifier(iTimedNotifierObserver *observer, uint32_t periodic, uint64_t duration,
                               tTimerTimeUnit unit, uint32_t scheduleNow, int32_t *status)
    : periodic_(periodic), observer_(observer) {
  int32_t local = 0;
  if (!status) status = &local;
  construct(status);
  setDuration(duration, unit, status);
  if (scheduleNow) schedule(status);
}

// Opens the lock, the thread object and its wake event, then the controller at priority 1. If
// controller creation fails the thread object is deleted, which also closes its event.
void tTimedNotifier::construct(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  iSync::tParam lock;
  lock_ = syncOpen(lock, status);
  tTimedNotifierThread *t = new (std::nothrow) tTimedNotifierThread(this);
  if (!t) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  iSync::tParam wake;
  wake.species = iSync::kSpeciesEventAuto;
  wake.capabilities = iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite;
  t->wake = syncOpen(wake, status);
  tThreadControllerFactory::tParam p;
  p.thread = t;
  p.priority = iThreadController::tPriority(1);
  controller_ = tThreadControllerFactory::create(p, status);
  if (!controller_) delete t;
}

// Stop and cancel are set before the wake so the thread returns; joining before the delete keeps
// the thread object alive while it runs.
tTimedNotifier::~tTimedNotifier() {
  if (controller_) {
    int32_t st = 0;
    tTimedNotifierThread *t = thread(&st);
    if (t) {
      store(t->stop, 1u);
      store(cancelled_, 1u);
      t->wake->release(&st);
      controller_->join(&st);
      delete t;
    }
    tThreadControllerFactory::destroy(controller_, &st);
  }
  syncClose(lock_, nullptr);
}

tTimedNotifierThread *tTimedNotifier::thread(int32_t *status) const {
  return static_cast<tTimedNotifierThread *>(controller_->getThread(status));
}

uint64_t tTimedNotifier::nowNs() const {
  int32_t st = 0;
  return tTimerUtility::convert(clock_.timebase.now(&st), clock_.timebase.getResolutionTimeUnit(&st),
                                kTimerNanosecond, &st);
}

// Stored in nanoseconds; it takes effect at the next schedule or the next period.
void tTimedNotifier::setDuration(uint64_t duration, tTimerTimeUnit unit, int32_t *status) {
  int32_t local = 0;
  uint64_t ns = tTimerUtility::convert(duration, unit, kTimerNanosecond, status ? status : &local);
  store(duration_, ns);
}

// The deadline counts from now: now 5,000,000 ns with a 2 ms duration gives 7,000,000. The wake
// makes an idle or waiting thread pick up the new deadline.
void tTimedNotifier::schedule(int32_t *status) {
  if (!controller_) {
    palSetError(status, kPalErrNotPossible);
    return;
  }
  int32_t st = 0;
  tTimedNotifierThread *t = thread(&st);
  uint64_t now = nowNs();
  store(periodStart_, now);
  store(deadline_, now + load(duration_));
  store(cancelled_, 0u);
  if (t) t->wake->release(&st);
}

// Taking the lock keeps the clearing from interleaving with an observer call and its rescheduling
// in the thread.
void tTimedNotifier::cancel(int32_t *) {
  if (!controller_) return;
  int32_t st = 0;
  tTimedNotifierThread *t = thread(&st);
  int32_t own = 0;
  uint32_t taken = lock_ ? lock_->acquire(iSync::kTimeoutInfinite, &own) : 0;
  store(cancelled_, 1u);
  store(deadline_, uint64_t(0));
  store(periodStart_, uint64_t(0));
  if (taken) lock_->release(&own);
  if (t) t->wake->release(&st);
}

// Scheduled means both the period start and the deadline are nonzero.
uint32_t tTimedNotifier::isScheduled(int32_t *) const {
  return (load(periodStart_) != 0 && load(deadline_) != 0) ? 1 : 0;
}

intptr_t tTimedNotifierThread::threadMain(iThreadController *) {
  tTimedNotifier *n = notifier;
  for (;;) {
    int32_t st = 0;
    // 1. Idle until scheduled (or stopped).
    while (load(n->deadline_) == 0) {
      wake->acquire(iSync::kTimeoutInfinite, &st);
      st = 0;
      if (load(stop)) return 0;
    }
    if (load(stop)) return 0;
    // 2.
    if (load(n->cancelled_) || load(n->deadline_) == 0) continue;
    // 3. Wait for the deadline; any wake-up means it or the flags changed.
    uint64_t now = n->nowNs(), deadline = load(n->deadline_);
    if (deadline > now) {
      // Remaining time in whole milliseconds, capped just below the infinite timeout. A wake-up
      // other than a timeout restarts the loop so new deadlines and flags are re-read.
      uint64_t ms = (deadline - now) / 1000000u;
      wake->acquire(ms >= iSync::kTimeoutInfinite ? iSync::kTimeoutInfinite - 1 : uint32_t(ms), &st);
      if (st != kPalErrTimeout) continue;
      st = 0;
    }
    // 4. The deadline has passed.
    if (load(stop)) return 0;
    if (load(n->cancelled_)) continue;
    // 5.-8.
    __atomic_add_fetch(&n->observeCount_, 1, __ATOMIC_SEQ_CST);
    uint32_t taken = n->lock_ ? n->lock_->acquire(iSync::kTimeoutInfinite, &st) : 0;
    if (load(n->deadline_) != 0 && !load(stop) && !load(n->cancelled_) && n->observer_) n->observer_->observe(n);
    // The next deadline is the old deadline plus the duration, so observer time adds no drift:
    // deadline 7 ms with duration 2 ms gives 9 ms.
    if (load(n->periodic_) && !load(stop) && !load(n->cancelled_)) {
      uint64_t d = load(n->deadline_);
      store(n->periodStart_, d);
      store(n->deadline_, d + load(n->duration_));
    } else {
      store(n->deadline_, uint64_t(0));
      store(n->periodStart_, uint64_t(0));
    }
    if (taken) n->lock_->release(&st);
    if (load(stop)) return 0;
  }
}

// ---------------------------------------------------------------- flat interface

tCTimedNotifierObserver::~tCTimedNotifierObserver() { delete notifier_; }

int tCTimedNotifierObserver::observe(tTimedNotifier *) { return callback_ ? callback_(this, userData_) : 0; }

extern "C" tCTimedNotifierObserver *tTimedNotifier_createNotifier(tTimedNotifierCallback callback, void *userData,
                                                                  uint32_t periodic, uint64_t duration,
                                                                  tTimerTimeUnit unit, uint32_t scheduleNow,
                                                                  int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // The observer is made first because the notifier needs it. If the notifier cannot be allocated,
  // the observer is still returned with a null notifier and kPalErrMemoryFull, which the flat
  // calls check for.
  tCTimedNotifierObserver *o = new (std::nothrow) tCTimedNotifierObserver(callback, userData);
  if (!o) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  tTimedNotifier *n = new (std::nothrow) tTimedNotifier(o, periodic, duration, unit, scheduleNow, status);
  if (!n) palSetError(status, kPalErrMemoryFull);
  o->setNotifier(n);
  return o;
}

// Deleting the observer also deletes its notifier.
extern "C" void tTimedNotifier_destroyNotifier(tCTimedNotifierObserver *h) { delete h; }

extern "C" void tTimedNotifier_setDuration(tCTimedNotifierObserver *h, uint64_t duration, tTimerTimeUnit unit,
                                           int32_t *status) {
  if (h && h->getNotifier()) h->getNotifier()->setDuration(duration, unit, status);
}
extern "C" uint32_t tTimedNotifier_getObserveCount(tCTimedNotifierObserver *h) {
  return (h && h->getNotifier()) ? h->getNotifier()->getObserveCount() : 0;
}
extern "C" void tTimedNotifier_schedule(tCTimedNotifierObserver *h, int32_t *status) {
  if (h && h->getNotifier()) h->getNotifier()->schedule(status);
  else palSetError(status, kPalErrNullOrUnregistered);
}
// A null handle or notifier is ignored here, while schedule reports kPalErrNullOrUnregistered.
extern "C" void tTimedNotifier_cancel(tCTimedNotifierObserver *h, int32_t *status) {
  if (h && h->getNotifier()) h->getNotifier()->cancel(status);
}
