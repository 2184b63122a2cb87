// The DMA channels' plain functions and the adapters that carry a plain
// callback as a DMA observer; the same in both builds.
#include "qv/pal/palDMAFlat.h"

#include <atomic>
#include <new>

#include "qv/pal/palBus.h"
#include "qv/pal/palMemRef.h"

namespace {

// Adapters come from the layer's memory with these flags (the manager's
// own heaps, page-locked).
constexpr uint32_t kDMAAdapterFlags = kPimmManagerOwn | kPimmPageLocked;

// Null means that adapters are allocated with operator new and the layer's flags. The release
// store in dmaFlatSetAllocator pairs with the acquire load below.
std::atomic<tDMAFlatAllocator> gDMAAdapterAllocator{nullptr};

template <class Adapter, class Callback>
Adapter *newAdapter(Callback callback, void *context) {
  void *memory = nullptr;
  // The allocator is loaded once per adapter, so replacing it affects only adapters made
  // afterwards.
  if (tDMAFlatAllocator a = gDMAAdapterAllocator.load(std::memory_order_acquire))
    memory = a(sizeof(Adapter), kDMAAdapterFlags);
  else
    memory = operator new(sizeof(Adapter), tMemAllocationFlags(kDMAAdapterFlags));
  // Memory that could not be had yields null; otherwise the adapter is constructed in place. Its
  // class operator delete passes the memory to _memDelete, so a later delete both destroys and
  // frees it.
  return memory ? new (memory) Adapter(callback, context) : nullptr;
}

// The sample number, period and phase are all zero; only the kind and the observer identify the
// registration.
tDMAObserverSpecification plainSpec(tDMAObserverKind kind, void *observer) { return {kind, 0, 0, 0, observer}; }

// Periodic when the record has a period (the sample number is dropped),
// else one-shot at the sample number.
tDMAObserverSpecification sampleSpec(const tDMASampleTransferredCallbackRecord &r, void *observer) {
  // Example: period 100 with phase 5 gives {kind, 0, 100, 5, observer}, whatever the sample number
  // is.
  if (r.period) return {kDMAObserverSampleTransferred, 0, r.period, r.phase, observer};
  // Example: period 0 with sample number 500 gives {kind, 500, 0, 0, observer}.
  return {kDMAObserverSampleTransferred, r.sampleNumber, 0, 0, observer};
}

// The add procedure of every kind: the caller's handle is cleared first and
// receives the adapter only once the channel took it.
template <class Adapter, class Record, class MakeRegistration>
void addAdapter(iDMAChannel *channel, const Record *record, Adapter **handle, int32_t *status,
                MakeRegistration makeRegistration) {
  // A null status is replaced by a local word so that the steps below can still test for errors.
  int32_t local = 0;
  if (!status) status = &local;
  // The handle is cleared before any check, so on each early return the caller sees null,
  // including when status was already an error on entry.
  if (handle) *handle = nullptr;
  if (palIsError(*status)) return;
  if (!record || !handle) return palSetError(status, kPalErrNullOrUnregistered);
  // The adapter keeps the record's callback and context; the record itself is read again only
  // while building the registration below.
  Adapter *adapter = newAdapter<Adapter>(record->callback, record->context);
  if (!adapter) return palSetError(status, kPalErrMemoryFull);
  // The registration lambda runs only after the null-record check above has passed.
  channel->addObserver(makeRegistration(adapter), status);
  // If the channel refused, the adapter is freed here and the caller's handle stays null, so
  // nothing is left behind.
  if (palIsError(*status))
    delete adapter;
  else
    *handle = adapter;
}

// The remove procedure: the adapter goes only once the channel no longer
// holds it: it reported success, or it answered as a channel of a removed
// device (-50300), which holds no observers. A channel that refused (one
// that is running, or an error on entry) may still call it, so it stays,
// and stays in the caller's handle for another remove.
template <class Adapter>
void removeAdapter(iDMAChannel *channel, const tDMAObserverSpecification &registration, Adapter *adapter,
                   int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // The entry status is kept so that an error already present on entry can be told apart from the
  // channel's own answer.
  const int32_t before = *status;
  channel->removeObserver(registration, status);
  // Example: entry status 0 and a channel answer of kPalErrRemoved gives gone true. An error on
  // entry gives false even when the channel leaves kPalErrRemoved.
  bool gone = !palIsError(before) && *status == kPalErrRemoved;
  // Deleting a null adapter does nothing. The caller's handle is never written here.
  if (!palIsError(*status) || gone) delete adapter;
}

template <class Adapter>
Adapter *held(Adapter **handle) {
  // A null handle pointer yields a null adapter, which then goes into the specification as the
  // observer.
  return handle ? *handle : nullptr;
}

}  // namespace

// Passing null brings back the operator new fallback for later adapters.
void dmaFlatSetAllocator(tDMAFlatAllocator allocate) {
  gDMAAdapterAllocator.store(allocate, std::memory_order_release);
}

// ------------------------------------------------------------- adapters

void tDMAErrorObserver::observeDMAError(iDMAChannel &channel, int32_t status) {
  // A null callback is skipped. The channel is passed on by address together with the stored
  // context.
  if (callback) callback(&channel, context, status);
}
tDMAErrorObserver::~tDMAErrorObserver() = default;
void tDMAErrorObserver::operator delete(void *p) noexcept { _memDelete(p); }

void tDMASampleTransferredObserver::observeDMASampleTransferred(iDMAChannel &channel, unsigned long count) {
  if (callback) callback(&channel, context, count);
}
tDMASampleTransferredObserver::~tDMASampleTransferredObserver() = default;
void tDMASampleTransferredObserver::operator delete(void *p) noexcept { _memDelete(p); }

void tDMAPauseObserver::observeDMAPause(iDMAChannel &channel, unsigned long value) {
  if (callback) callback(&channel, context, value);
}
tDMAPauseObserver::~tDMAPauseObserver() = default;
void tDMAPauseObserver::operator delete(void *p) noexcept { _memDelete(p); }

void tDMATransferCompleteObserver::observeDMATransferComplete(iDMAChannel &channel) {
  if (callback) callback(&channel, context);
}
tDMATransferCompleteObserver::~tDMATransferCompleteObserver() = default;
void tDMATransferCompleteObserver::operator delete(void *p) noexcept { _memDelete(p); }

void tDMAInterruptObserver::observeDMAInterrupt(iDMAChannel &channel) {
  if (callback) callback(&channel, context);
}
tDMAInterruptObserver::~tDMAInterruptObserver() = default;
void tDMAInterruptObserver::operator delete(void *p) noexcept { _memDelete(p); }

extern "C" {

// ----------------------------------------------------------- forwarding

void iDMAChannel_control(iDMAChannel *channel, tDMAControl code, int32_t *status) { channel->control(code, status); }

// The forwarding functions do not check the channel for null.
tDMAAttrVal iDMAChannel_getDMAAttr(iDMAChannel *channel, tDMAAttr key, int32_t *status) {
  return channel->get(key, status);
}

uint32_t iDMAChannel_getU32(iDMAChannel *channel, tDMAU32Attr key, int32_t *status) {
  return channel->get(key, status);
}

uint64_t iDMAChannel_getU64(iDMAChannel *channel, tDMAU64Attr key, int32_t *status) {
  return channel->get(key, status);
}

uint32_t iDMAChannel_getBlockRef(iDMAChannel *channel, tDMABlockRefAttr key, int32_t *status) {
  // Only the reference's handle is returned to the C caller.
  return channel->get(key, status).handle;
}

void *iDMAChannel_getVoid(iDMAChannel *channel, uint32_t key, int32_t *status) { return channel->get(key, status); }

void iDMAChannel_setDMAAttr(iDMAChannel *channel, tDMAAttr key, uint32_t value, int32_t *status) {
  // Converting to the attribute's value type first makes the call use the set overload for that
  // type.
  const tDMAAttrVal copy = tDMAAttrVal(value);
  channel->set(key, copy, status);
}

void iDMAChannel_setU32(iDMAChannel *channel, tDMAU32Attr key, uint32_t value, int32_t *status) {
  // Copied into the exact parameter type the channel's set takes for this key type.
  const unsigned int copy = value;
  channel->set(key, copy, status);
}

void iDMAChannel_setU64(iDMAChannel *channel, tDMAU64Attr key, uint64_t value, int32_t *status) {
  const unsigned long copy = value;
  channel->set(key, copy, status);
}

void iDMAChannel_setBlockRef(iDMAChannel *channel, tDMABlockRefAttr key, uint32_t handle, int32_t *status) {
  // Only the handle is filled in; the reference's other members keep their defaults.
  tPIMMtemplateBlockReference<char> reference;
  reference.handle = handle;
  channel->set(key, reference, status);
}

void iDMAChannel_setVoid(iDMAChannel *channel, uint32_t key, void *value, int32_t *status) {
  void *const copy = value;
  channel->set(key, copy, status);
}

// ------------------------------------------------------------ observers

void iDMAChannel_addErrorObserver(iDMAChannel *channel, const tDMAErrorCallbackRecord *record,
                                  tDMAErrorObserver **observer, int32_t *status) {
  addAdapter(channel, record, observer, status,
             [](tDMAErrorObserver *a) { return plainSpec(kDMAObserverError, static_cast<iDMAErrorObserver *>(a)); });
}

void iDMAChannel_addSampleTransferredObserver(iDMAChannel *channel, const tDMASampleTransferredCallbackRecord *record,
                                              tDMASampleTransferredObserver **observer, int32_t *status) {
  // The record pointer is captured so that its period, phase and sample number go into the
  // registration.
  addAdapter(channel, record, observer, status, [record](tDMASampleTransferredObserver *a) {
    return sampleSpec(*record, static_cast<iDMASampleTransferredObserver *>(a));
  });
}

void iDMAChannel_addPauseObserver(iDMAChannel *channel, const tDMAPauseCallbackRecord *record,
                                  tDMAPauseObserver **observer, int32_t *status) {
  addAdapter(channel, record, observer, status,
             [](tDMAPauseObserver *a) { return plainSpec(kDMAObserverPause, static_cast<iDMAPauseObserver *>(a)); });
}

void iDMAChannel_addTransferCompleteObserver(iDMAChannel *channel, const tDMATransferCompleteCallbackRecord *record,
                                             tDMATransferCompleteObserver **observer, int32_t *status) {
  addAdapter(channel, record, observer, status, [](tDMATransferCompleteObserver *a) {
    return plainSpec(kDMAObserverTransferComplete, static_cast<iDMATransferCompleteObserver *>(a));
  });
}

void iDMAChannel_addInterruptObserver(iDMAChannel *channel, const tDMAInterruptCallbackRecord *record,
                                      tDMAInterruptObserver **observer, int32_t *status) {
  addAdapter(channel, record, observer, status, [](tDMAInterruptObserver *a) {
    return plainSpec(kDMAObserverInterrupt, static_cast<iDMAInterruptObserver *>(a));
  });
}

void iDMAChannel_removeErrorObserver(iDMAChannel *channel, const tDMAErrorCallbackRecord *,
                                     tDMAErrorObserver **observer, int32_t *status) {
  tDMAErrorObserver *a = held(observer);
  // The record is not used; the registration is rebuilt from the kind and the held adapter alone,
  // the same way the add built it.
  removeAdapter(channel, plainSpec(kDMAObserverError, static_cast<iDMAErrorObserver *>(a)), a, status);
}

void iDMAChannel_removeSampleTransferredObserver(iDMAChannel *channel,
                                                 const tDMASampleTransferredCallbackRecord *record,
                                                 tDMASampleTransferredObserver **observer, int32_t *status) {
  // This kind needs the record, since its period, phase and sample number are part of the
  // specification given to removeObserver. A null record stops here with the status set.
  if (!record) return palSetError(status, kPalErrNullOrUnregistered);
  tDMASampleTransferredObserver *a = held(observer);
  // The adapter is deleted only when removeAdapter judges the channel no longer holds it.
  removeAdapter(channel, sampleSpec(*record, static_cast<iDMASampleTransferredObserver *>(a)), a, status);
}

void iDMAChannel_removePauseObserver(iDMAChannel *channel, const tDMAPauseCallbackRecord *,
                                     tDMAPauseObserver **observer, int32_t *status) {
  tDMAPauseObserver *a = held(observer);
  // Same procedure as the error observer, with the pause kind.
  removeAdapter(channel, plainSpec(kDMAObserverPause, static_cast<iDMAPauseObserver *>(a)), a, status);
}

void iDMAChannel_removeTransferCompleteObserver(iDMAChannel *channel, const tDMATransferCompleteCallbackRecord *,
                                                tDMATransferCompleteObserver **observer, int32_t *status) {
  tDMATransferCompleteObserver *a = held(observer);
  // Same procedure as the error observer, with the transfer-complete kind.
  removeAdapter(channel, plainSpec(kDMAObserverTransferComplete, static_cast<iDMATransferCompleteObserver *>(a)), a,
                status);
}

void iDMAChannel_removeInterruptObserver(iDMAChannel *channel, const tDMAInterruptCallbackRecord *,
                                         tDMAInterruptObserver **observer, int32_t *status) {
  tDMAInterruptObserver *a = held(observer);
  // Same procedure as the error observer, with the interrupt kind.
  removeAdapter(channel, plainSpec(kDMAObserverInterrupt, static_cast<iDMAInterruptObserver *>(a)), a, status);
}

}  // extern "C"
