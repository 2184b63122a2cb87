// Kernel build of the layer's synchronisation objects (mutexes, a recursive
// mutex, interrupt-safe spin locks, counting semaphores, auto-reset and gate
// events) over the kernel's own primitives, and the entry points the
// user/kernel sync broker uses.
#pragma once

#include <qv/platform/kernel/kpi/kpi.h>

#include "qv/pal/palSync.h"
#include "qv/pal/kernel/palAllocK.h"

// Objects that user processes may reach through the broker carry a marker
// that token lookups check.
class tSyncSharableKernel : public tSyncBase, public tKernelObject {
 public:
  static constexpr uint32_t kMarker = 0x005A546C;
  explicit tSyncSharableKernel(const tParam &param) : tSyncBase(param) {}
  uint32_t marker_ = kMarker;
};

// Auto-reset and gate events. Their twelfth slot re-initialises an event
// that no other thread is using: a new state and a fresh spin lock.
class tSyncEventKernel : public tSyncSharableKernel {
 public:
  explicit tSyncEventKernel(const tParam &param) : tSyncSharableKernel(param) {}
  virtual void reinitialize(uint32_t state, int32_t *status) = 0;
};

class tSyncSemaphoreKernel : public tSyncSharableKernel {
 public:
  tSyncSemaphoreKernel(const tParam &param, int32_t initial, int32_t maximum, int32_t *status);
  ~tSyncSemaphoreKernel() override;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  using tSyncBase::release;

 private:
  IOLock *lock_;
  int32_t maximum_, count_;
  uint32_t waiters_ = 0;
};

class tSyncMutexFastKernel : public tSyncBase, public tKernelObject {
 public:
  tSyncMutexFastKernel(const tParam &param, int32_t *status);
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  using tSyncBase::release;
  bool letGoIfHeldOnce();

 private:
  // Contention is changed atomically by every party; the recursion count
  // only by the owner.
  uint32_t contention_ = 0;
  uint32_t recursion_ = 0;
  thread_t owner_ = nullptr;
  tSyncSemaphoreKernel semaphore_;
};

class tSyncMutexUserKernel : public tSyncSharableKernel {
 public:
  tSyncMutexUserKernel(const tParam &param, int32_t *status);
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  using tSyncBase::release;

  // Broker entry points: acquire without the attribute check (1 when taken,
  // 0xFFFFFFFF when taken back from an ended owner, 0 on failure) and
  // take-back from an owner that went away.
  uint32_t brokerAcquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status);
  void brokerReset();

 private:
  uint32_t abandoned_ = 0;
  uint64_t recursion_ = 0;
  thread_t volatile owner_ = nullptr;
  tSyncSemaphoreKernel semaphore_;
};

// For statics built in place (the GUID generator's and the memory manager's
// mutexes): construct with a parameter record, destroy with the destructor.
uint32_t syncBrokerOwnerMatches(iSync *mutex, uint32_t attribute, uint32_t timeout, int32_t *status);
void syncBrokerReset(iSync *mutex);
int32_t syncBrokerAcquire(iSync *mutex, uint32_t attribute, uint32_t timeout, int32_t *status);

// The broker's token lookup for the token-aware builders: the object of the
// broker entry the token names, or null with -50020.
iSync *syncBrokerFindByToken(uint64_t token, int32_t *status);

// Lets go of a (re-entrant) fast mutex that the calling thread holds exactly
// once (true); held more deeply, not held, or another kind: it stays as it was.
bool syncLetGoIfHeldOnce(iSync *mutex);
