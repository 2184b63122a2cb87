// Synchronisation objects of the layer: atomic integers, the iSync interface,
// its reference-counted base and the factory syncOpen, which builds the first
// implementation of the requested species whose capability mask holds every
// requested capability bit.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

// 32-bit atomic integers: locked read-modify-write operations, plain loads.
template <typename T>
class tSyncAtomic {
 public:
  tSyncAtomic(T v = 0) { __atomic_exchange_n(&word_, v, __ATOMIC_SEQ_CST); }
  tSyncAtomic(const volatile tSyncAtomic &o) { __atomic_exchange_n(&word_, o.word_, __ATOMIC_SEQ_CST); }
  // The references returned are non-volatile so that a statement such as
  // ++x does not read the word again.
  tSyncAtomic &operator=(T v) volatile {
    __atomic_exchange_n(&word_, v, __ATOMIC_SEQ_CST);
    return self();
  }
  tSyncAtomic &operator=(const volatile tSyncAtomic &o) volatile {
    __atomic_exchange_n(&word_, o.word_, __ATOMIC_SEQ_CST);
    return self();
  }
  tSyncAtomic &operator++() volatile {
    __atomic_add_fetch(&word_, 1, __ATOMIC_SEQ_CST);
    return self();
  }
  tSyncAtomic &operator--() volatile {
    __atomic_sub_fetch(&word_, 1, __ATOMIC_SEQ_CST);
    return self();
  }
  // The value before the change (in a new object, initialised without a
  // locked exchange since no other thread can see it yet).
  tSyncAtomic operator++(int) volatile { return tSyncAtomic(Plain{}, __atomic_fetch_add(&word_, 1, __ATOMIC_SEQ_CST)); }
  tSyncAtomic operator--(int) volatile { return tSyncAtomic(Plain{}, __atomic_fetch_sub(&word_, 1, __ATOMIC_SEQ_CST)); }
  operator T() const volatile { return __atomic_load_n(&word_, __ATOMIC_RELAXED); }
  // For words only one thread writes at a time (no locked operation).
  void storeRelaxed(T v) volatile { __atomic_store_n(&word_, v, __ATOMIC_RELAXED); }

 private:
  struct Plain {};
  tSyncAtomic(Plain, T v) : word_(v) {}
  tSyncAtomic &self() volatile { return const_cast<tSyncAtomic &>(*this); }
  T word_;
};
using tSyncAtomicI32 = tSyncAtomic<int32_t>;
using tSyncAtomicU32 = tSyncAtomic<uint32_t>;
static_assert(sizeof(tSyncAtomicU32) == 4);

class QV_EXPORT iSync {
 public:
  enum tSpecies : uint32_t {
    kSpeciesMutex = 0,
    kSpeciesSemaphore = 1,
    kSpeciesEventAuto = 2,
    kSpeciesEventGate = 3,
    kSpeciesIsrLock = 4,
    kSpeciesRWLock = 5,
  };
  enum tAcquireAttr : uint32_t {};
  enum tAttribute : uint32_t { kAttributeEventState = 0 };
  enum tAttributeKernelToken : uint32_t { kAttributeKernelToken = 0 };

  // Capability bits (see the builder table).
  enum : uint32_t {
    kCapNamed = 0x1,
    kCapKernelUsable = 0x2,
    kCapTimeoutZero = 0x4,
    kCapTimeoutFinite = 0x8,
    kCapKernelAutoEvent = 0x20,
    kCapCountingObject = 0x40,
    kCapRecursive = 0x10000,
    kCapReaderWriter = 0x20000,
    kCapIsrDisablesInterrupts = 0x100000,  // kernel ISR locks: interrupts off while held
  };
  enum : uint32_t { kTimeoutInfinite = 0xFFFFFFFF };

  struct tParam {
    uint32_t version = 1;
    tSpecies species = kSpeciesMutex;
    uint32_t capabilities = 0;
    const char *name = nullptr;
    uint64_t kernelToken = 0;
    uint32_t initialValue = 0;
    uint32_t maximumCount = 0;
  };

  virtual ~iSync();
  // 1 when taken, 0 when not; timeout in ms (0 one try, 0xFFFFFFFF no limit).
  virtual uint32_t acquire(uint32_t timeout, int32_t *status) = 0;
  virtual uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) = 0;
  virtual void release(int32_t *status) = 0;
  virtual void release(void *context, int32_t *status) = 0;
  virtual uint32_t get(tAttribute attribute, int32_t *status) = 0;
  virtual uint64_t get(tAttributeKernelToken attribute, int32_t *status) = 0;
  virtual void set(tAttribute attribute, uint32_t value, int32_t *status) = 0;
  virtual void get(tAttribute attribute, void *buffer, uint32_t *size, int32_t *status) = 0;
  virtual void set(tAttribute attribute, void *buffer, uint32_t size, int32_t *status) = 0;
};

// Reference count and requested capabilities; every operation but the plain
// acquire and release answers -50256.
class QV_EXPORT tSyncBase : public iSync {
 public:
  explicit tSyncBase(const tParam &param) : refCount_(0), capabilities_(param.capabilities) {}
  ~tSyncBase() override;
  using iSync::acquire;
  using iSync::get;
  using iSync::release;
  using iSync::set;
  uint32_t acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) override;
  void release(void *context, int32_t *status) override;
  uint32_t get(tAttribute attribute, int32_t *status) override;
  uint64_t get(tAttributeKernelToken attribute, int32_t *status) override;
  void set(tAttribute attribute, uint32_t value, int32_t *status) override;
  void get(tAttribute attribute, void *buffer, uint32_t *size, int32_t *status) override;
  void set(tAttribute attribute, void *buffer, uint32_t size, int32_t *status) override;

  volatile tSyncAtomicU32 refCount_;
  uint32_t capabilities_;
};

// Builder table: rows {species, list}, ended by species 0xFFFFFFFF; each list
// holds entries {mask, builder}, ended by mask 0x80000000. Each build (user,
// kernel) defines gSyncSpeciesTable.
typedef iSync *(*tSyncBuilder)(const iSync::tParam &param, int32_t *status);
struct tSyncBuilderEntry {
  uint32_t mask;
  tSyncBuilder build;
};
struct tSyncSpeciesRow {
  uint32_t species;
  const tSyncBuilderEntry *list;
};
constexpr uint32_t kSyncSpeciesEnd = 0xFFFFFFFF;
constexpr uint32_t kSyncBuilderEnd = 0x80000000;
extern const tSyncSpeciesRow *const gSyncSpeciesTable;

QV_EXPORT iSync *syncOpen(const iSync::tParam &param, int32_t *status);
QV_EXPORT iSync *syncOpen(iSync *object, int32_t *status);
QV_EXPORT void syncClose(iSync *object, int32_t *status);
QV_EXPORT int32_t syncInit(void *context);
QV_EXPORT int32_t syncCleanUp(void *context);

extern "C" {
QV_EXPORT iSync *iSync_openMutex(uint32_t capabilities, const char *name, const uint32_t *token, int32_t *status);
QV_EXPORT iSync *iSync_openIsrLock(uint32_t capabilities, const char *name, const uint32_t *token, int32_t *status);
QV_EXPORT iSync *iSync_openSemaphore(uint32_t capabilities, uint32_t initialCount, uint32_t maximumCount,
                                     const char *name, const uint32_t *token, int32_t *status);
QV_EXPORT iSync *iSync_openEventAuto(uint32_t capabilities, uint32_t initialState, const char *name,
                                     const uint32_t *token, int32_t *status);
QV_EXPORT iSync *iSync_openEventGate(uint32_t capabilities, uint32_t initialState, const char *name,
                                     const uint32_t *token, int32_t *status);
QV_EXPORT iSync *iSync_openExisting(iSync *object, int32_t *status);
QV_EXPORT void iSync_close(iSync *object, int32_t *status);
QV_EXPORT uint32_t iSync_acquire(iSync *object, uint32_t timeout, int32_t *status);
QV_EXPORT void iSync_release(iSync *object, int32_t *status);
QV_EXPORT void iSync_setEventState(iSync *object, uint32_t state, int32_t *status);
QV_EXPORT uint32_t *iSync_getKernelToken(iSync *object, uint32_t *token, int32_t *status);
}

// Takes a synchronisation object for a scope (no limit) and gives it back.
class tSyncAutoLock {
 public:
  explicit tSyncAutoLock(iSync *sync) : sync_(sync) {
    int32_t st = 0;
    taken_ = sync_ && sync_->acquire(iSync::kTimeoutInfinite, &st) == 1;
  }
  ~tSyncAutoLock() {
    int32_t st = 0;
    if (taken_) sync_->release(&st);
  }
  tSyncAutoLock(const tSyncAutoLock &) = delete;
  tSyncAutoLock &operator=(const tSyncAutoLock &) = delete;

 private:
  iSync *sync_;
  bool taken_;
};
