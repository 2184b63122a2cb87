// Timed notifier: calls an observer once a duration has passed after
// schedule, once or every period, on a thread of its own. The observer runs
// with the notifier's lock held; cancel takes the same lock, so when cancel
// returns no callback runs and none starts for the cancelled deadline.
#pragma once

#include <stdint.h>

#include "qv/pal/palSync.h"
#include "qv/pal/palThread.h"
#include "qv/pal/palTimer.h"

class tTimedNotifier;

class QV_EXPORT iTimedNotifierObserver {
 public:
  virtual int observe(tTimedNotifier *notifier) = 0;
  virtual ~iTimedNotifierObserver();
};

class tTimedNotifierThread;

class QV_EXPORT tTimedNotifier {
 public:
  tTimedNotifier(iTimedNotifierObserver *observer, uint32_t periodic, int32_t *status);
  tTimedNotifier(iTimedNotifierObserver *observer, uint32_t periodic, uint64_t duration, tTimerTimeUnit unit,
                 uint32_t scheduleNow, int32_t *status);
  // Stops and joins the thread; never call it from the observer.
  ~tTimedNotifier();
  void setDuration(uint64_t duration, tTimerTimeUnit unit, int32_t *status);
  void schedule(int32_t *status);
  void cancel(int32_t *status);
  uint32_t isScheduled(int32_t *status) const;
  uint32_t getObserveCount() const { return __atomic_load_n(&observeCount_, __ATOMIC_RELAXED); }

 private:
  friend class tTimedNotifierThread;
  void construct(int32_t *status);
  uint64_t nowNs() const;
  tTimedNotifierThread *thread(int32_t *status) const;

  uint32_t observeCount_ = 0;
  uint64_t periodStart_ = 0;
  uint64_t deadline_ = 0;
  uint64_t duration_ = 0;
  uint32_t periodic_;
  iThreadController *controller_ = nullptr;
  iSync *lock_ = nullptr;
  uint32_t cancelled_ = 0;
  tTimer<tTimerTimebasePrecise> clock_;
  iTimedNotifierObserver *observer_;
};

typedef int (*tTimedNotifierCallback)(void *handle, void *userData);

// Observer of the flat interface: calls a plain function with itself (the
// flat handle) and the user data; owns its notifier.
class QV_EXPORT tCTimedNotifierObserver : public iTimedNotifierObserver {
 public:
  tCTimedNotifierObserver(tTimedNotifierCallback callback, void *userData)
      : callback_(callback), userData_(userData) {}
  ~tCTimedNotifierObserver() override;
  int observe(tTimedNotifier *notifier) override;
  void setNotifier(tTimedNotifier *n) { notifier_ = n; }
  tTimedNotifier *getNotifier() const { return notifier_; }

 private:
  tTimedNotifierCallback callback_;
  void *userData_;
  tTimedNotifier *notifier_ = nullptr;
};

extern "C" {
QV_EXPORT tCTimedNotifierObserver *tTimedNotifier_createNotifier(tTimedNotifierCallback callback, void *userData,
                                                                 uint32_t periodic, uint64_t duration,
                                                                 tTimerTimeUnit unit, uint32_t scheduleNow,
                                                                 int32_t *status);
QV_EXPORT void tTimedNotifier_destroyNotifier(tCTimedNotifierObserver *handle);
QV_EXPORT void tTimedNotifier_setDuration(tCTimedNotifierObserver *handle, uint64_t duration, tTimerTimeUnit unit,
                                          int32_t *status);
QV_EXPORT uint32_t tTimedNotifier_getObserveCount(tCTimedNotifierObserver *handle);
QV_EXPORT void tTimedNotifier_schedule(tCTimedNotifierObserver *handle, int32_t *status);
QV_EXPORT void tTimedNotifier_cancel(tCTimedNotifierObserver *handle, int32_t *status);
}
