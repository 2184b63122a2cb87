// In-process implementations of iSync on the threads library: mutexes,
// counting semaphores, auto-reset and gate events; and the reader-preferring
// read/write lock. Normally built by syncOpen; owners may also construct them
// in place (reference count 0) and destroy them directly.
//
// Timeouts: 0 one try, 0xFFFFFFFF no limit, else at most that many ms; which
// a class honours is what its capability mask says. Finite waits run on the
// monotonic clock.
//
// The user build's side of the build seam pal/src/palSyncNative.h, through
// which the shared sources (pal/src) get these classes; the kernel build's
// side is pal/kernel/src/palSyncNativeKernel.h.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "qv/pal/palSync.h"
#include "qv/pal/palSyncRW.h"

// Counting semaphore on a condition variable (mask 0x4C). count: units for a
// caller that arrives without waiting; wakeUps: units handed out and not yet
// consumed (count plus signals given to sleepers).
class QV_EXPORT tSyncSemaphoreCond : public tSyncBase {
 public:
  tSyncSemaphoreCond(const tParam &param, int32_t *status);
  ~tSyncSemaphoreCond() override;
  using tSyncBase::acquire;
  using tSyncBase::get;
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  uint64_t get(tAttributeKernelToken attribute, int32_t *status) override;

 private:
  pthread_cond_t cond_;
  pthread_mutex_t lock_;
  uint32_t maximum_ = 0;
  uint32_t count_ = 0;
  uint32_t waiters_ = 0;
  uint32_t wakeUps_ = 0;
  bool usable_ = false;
};

// Default mutex (mask 0x10000): an uncontended acquire or release is one
// atomic add; contenders sleep on the embedded semaphore. Timeouts are not
// read: every acquire waits without limit.
class QV_EXPORT tSyncMutexFast : public tSyncBase {
 public:
  tSyncMutexFast(const tParam &param, int32_t *status);
  ~tSyncMutexFast() override;
  using tSyncBase::acquire;
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;

 private:
  volatile tSyncAtomicU32 contention_;
  volatile tSyncAtomicU32 recursion_;
  uint64_t owner_ = 0;
  tSyncSemaphoreCond semaphore_;
};

// Normal OS mutex made recursive by hand (mask 0x10004): one try or no limit.
class QV_EXPORT tSyncMutexMacOSX : public tSyncBase {
 public:
  tSyncMutexMacOSX(const tParam &param, int32_t *status);
  ~tSyncMutexMacOSX() override;
  using tSyncBase::acquire;
  using tSyncBase::get;
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  uint64_t get(tAttributeKernelToken attribute, int32_t *status) override;

 private:
  pthread_mutex_t lock_;
  bool usable_ = false;
  uint64_t owner_ = 0;
  uint32_t recursion_ = 0;
};

// Recursive mutex over a semaphore of maximum 1, with timeouts (mask 0x1000C).
class QV_EXPORT tSyncMutexSemaCond : public tSyncBase {
 public:
  tSyncMutexSemaCond(const tParam &param, int32_t *status);
  ~tSyncMutexSemaCond() override;
  using tSyncBase::acquire;
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;

 private:
  uint64_t recursion_ = 0;
  uint64_t owner_ = 0;
  tSyncSemaphoreCond semaphore_;
};

// OS counting semaphore (mask 0x44): one try or no limit. Unnamed and
// process-private, so no two objects, in one process or two, ever share one.
class QV_EXPORT tSyncSemaphoreNative : public tSyncBase {
 public:
  tSyncSemaphoreNative(const tParam &param, int32_t *status);
  ~tSyncSemaphoreNative() override;
  using tSyncBase::acquire;
  using tSyncBase::get;
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  uint64_t get(tAttributeKernelToken attribute, int32_t *status) override;

 private:
  sem_t semaphore_;
  bool usable_ = false;
  uint32_t maximum_ = 0;
};

class QV_EXPORT tSyncEventGenericNative : public tSyncBase {
 public:
  tSyncEventGenericNative(const tParam &param, int32_t *status);
  ~tSyncEventGenericNative() override;
  using tSyncBase::get;
  using tSyncBase::set;
  uint64_t get(tAttributeKernelToken attribute, int32_t *status) override;
  void set(tAttribute attribute, uint32_t value, int32_t *status) override;

 protected:
  pthread_cond_t cond_;
  pthread_mutex_t lock_;
  bool usable_ = false;
  uint32_t state_;  // 1 signalled (auto-reset) or open (gate)
};

// Auto-reset event (mask 0x4C): a signal wakes one waiter, or stays until the
// next acquire consumes it.
class QV_EXPORT tSyncEventAutoNative : public tSyncEventGenericNative {
 public:
  tSyncEventAutoNative(const tParam &param, int32_t *status);
  using tSyncBase::acquire;
  using tSyncBase::release;
  using tSyncEventGenericNative::set;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;

 private:
  uint32_t waiters_ = 0;
  uint32_t wakeUps_ = 0;
};

// One waiter of a gate event, on the waiting thread's stack.
struct tSyncGatePredicate {
  explicit tSyncGatePredicate(uint32_t predicate) : next(this), previous(this), predicate_(predicate) {}
  uint32_t getPredicate() const { return predicate_; }
  void setPredicate(uint32_t p) { predicate_ = p; }
  tSyncGatePredicate *next;
  tSyncGatePredicate *previous;
  uint32_t predicate_;
};

struct tSyncGatePredicateList {
  tSyncGatePredicateList() : head(0) {}
  void pushBack(tSyncGatePredicate *node);
  void remove(tSyncGatePredicate *node);
  void signalAllPredicates();
  tSyncGatePredicate head;  // sentinel of the circular list
  uint32_t count = 0;
};

// Gate (manual-reset) event (mask 0x4C): opening releases every thread that
// was waiting, even if the gate closes again before they run.
class QV_EXPORT tSyncEventGateNative : public tSyncEventGenericNative {
 public:
  tSyncEventGateNative(const tParam &param, int32_t *status);
  using tSyncBase::acquire;
  using tSyncBase::release;
  using tSyncEventGenericNative::set;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;

 private:
  tSyncGatePredicateList waiters_;
};

// Builders of the table.
iSync *syncBuilderFtSyncMutexFast(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncMutexMacOSX(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncMutexSemaCond(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncSemaphoreNative(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncSemaphoreCond(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncEventAutoNative(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncEventGateNative(const iSync::tParam &param, int32_t *status);
iSync *syncBuilderFtSyncRWLockReaderPreferred(const iSync::tParam &param, int32_t *status);
// A kernel object over the call gate (interface 5): named objects are shared
// by every process that opens the name; the kernel can signal them. The
// handle is this process's reference in the kernel's list (0: none, and
// every call then fails there with -50004).
class QV_EXPORT tSyncUserKernel : public tSyncBase {
 public:
  tSyncUserKernel(const tParam &param, int32_t *status);
  ~tSyncUserKernel() override;
  using iSync::acquire;
  using iSync::get;
  using iSync::release;
  using iSync::set;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  uint64_t get(tAttributeKernelToken attribute, int32_t *status) override;
  void set(tAttribute attribute, uint32_t value, int32_t *status) override;
  uint64_t handle() const { return handle_; }

 private:
  uint64_t handle_ = 0;
  uint32_t species_ = 0;
};

iSync *syncBuilderFtSyncUserKernel(const iSync::tParam &param, int32_t *status);
iSync *autoEventBuilder(const iSync::tParam &param, int32_t *status);

// The process's name-protection mutex (exists between syncInit and syncCleanUp).
extern iSync *gSyncSemaphoreNameMutex;
