// The reader-writer lock of the layer, built from the same source in the user
// and kernel builds over their own events and mutexes.
#pragma once

#include "qv/pal/palSync.h"

// Reader-preferring read/write lock (species 5, mask 0x2000C): readers share
// it, a writer holds it alone, and readers arriving while readers hold it
// enter even when a writer waits.
class QV_EXPORT tSyncRWLockReaderPreferred : public tSyncBase {
 public:
  enum : uint32_t { kExclusive = 0x20, kShared = 0x10 };
  tSyncRWLockReaderPreferred(const tParam &param, int32_t *status);
  ~tSyncRWLockReaderPreferred() override;
  using tSyncBase::acquire;
  using tSyncBase::release;
  uint32_t acquire(uint32_t timeout, int32_t *status) override;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(int32_t *status) override;
  void release(void *context, int32_t *status) override;

 private:
  uint32_t takeGate(uint32_t timeout, int32_t *status);
  iSync *exclusiveGate_ = nullptr;
  iSync *readerLock_ = nullptr;
  int32_t readers_ = 0;
  volatile tSyncAtomicI32 lockCounter_;
  uint32_t mode_ = 0;
};
