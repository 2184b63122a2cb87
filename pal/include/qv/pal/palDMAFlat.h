// DMA channels as plain functions, for callers that do not use the classes
// (both builds carry them). The forwarding functions take the channel first
// and call one operation of it; nothing is checked (a null channel is the
// caller's fault) and every status comes from the channel. Block references
// cross as their 32-bit handles.
//
// Observers: each add function wraps a plain callback and its context in an
// adapter of its kind, registers it with the channel and hands the adapter
// back through the caller's handle (null when it failed). The remove
// function of the kind unregisters the adapter in the handle and deletes it
// once the channel has forgotten it (success, or -50300 from the shell of a
// removed device's channel); while removeObserver fails otherwise (a running
// channel refuses) the adapter stays registered and the caller's to remove
// again. The handle itself is never changed by a remove.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palDMA.h"

// Callbacks, called as (channel, context, the notice's value).
typedef void (*tDMAErrorCallback)(iDMAChannel *channel, void *context, int32_t status);
typedef void (*tDMASampleTransferredCallback)(iDMAChannel *channel, void *context, uint64_t count);
typedef void (*tDMAPauseCallback)(iDMAChannel *channel, void *context, uint64_t value);
typedef void (*tDMATransferCompleteCallback)(iDMAChannel *channel, void *context);
typedef void (*tDMAInterruptCallback)(iDMAChannel *channel, void *context);

// What the caller passes to the add and remove functions.
struct tDMAErrorCallbackRecord {
  tDMAErrorCallback callback;
  void *context;
};
// A non-zero period asks for a notice at every count whose remainder modulo
// period is phase (sampleNumber is then ignored); period 0 asks for one
// notice when the count equals sampleNumber.
struct tDMASampleTransferredCallbackRecord {
  tDMASampleTransferredCallback callback;
  void *context;
  uint64_t sampleNumber;
  uint32_t period;
  uint32_t phase;
};
struct tDMAPauseCallbackRecord {
  tDMAPauseCallback callback;
  void *context;
};
struct tDMATransferCompleteCallbackRecord {
  tDMATransferCompleteCallback callback;
  void *context;
};
struct tDMAInterruptCallbackRecord {
  tDMAInterruptCallback callback;
  void *context;
};

// The adapters: each forwards its notices to its callback (a null callback
// ignores them). Made and deleted by the flat functions, from the layer's
// memory.
class QV_EXPORT tDMAErrorObserver : public iDMAErrorObserver {
 public:
  tDMAErrorObserver(tDMAErrorCallback c, void *x) : callback(c), context(x) {}
  void observeDMAError(iDMAChannel &channel, int32_t status) override;
  ~tDMAErrorObserver() override;
  static void operator delete(void *p) noexcept;
  tDMAErrorCallback callback;
  void *context;
};

class QV_EXPORT tDMASampleTransferredObserver : public iDMASampleTransferredObserver {
 public:
  tDMASampleTransferredObserver(tDMASampleTransferredCallback c, void *x) : callback(c), context(x) {}
  void observeDMASampleTransferred(iDMAChannel &channel, unsigned long count) override;
  ~tDMASampleTransferredObserver() override;
  static void operator delete(void *p) noexcept;
  tDMASampleTransferredCallback callback;
  void *context;
};

class QV_EXPORT tDMAPauseObserver : public iDMAPauseObserver {
 public:
  tDMAPauseObserver(tDMAPauseCallback c, void *x) : callback(c), context(x) {}
  void observeDMAPause(iDMAChannel &channel, unsigned long value) override;
  ~tDMAPauseObserver() override;
  static void operator delete(void *p) noexcept;
  tDMAPauseCallback callback;
  void *context;
};

class QV_EXPORT tDMATransferCompleteObserver : public iDMATransferCompleteObserver {
 public:
  tDMATransferCompleteObserver(tDMATransferCompleteCallback c, void *x) : callback(c), context(x) {}
  void observeDMATransferComplete(iDMAChannel &channel) override;
  ~tDMATransferCompleteObserver() override;
  static void operator delete(void *p) noexcept;
  tDMATransferCompleteCallback callback;
  void *context;
};

class QV_EXPORT tDMAInterruptObserver : public iDMAInterruptObserver {
 public:
  tDMAInterruptObserver(tDMAInterruptCallback c, void *x) : callback(c), context(x) {}
  void observeDMAInterrupt(iDMAChannel &channel) override;
  ~tDMAInterruptObserver() override;
  static void operator delete(void *p) noexcept;
  tDMAInterruptCallback callback;
  void *context;
};

// Test seam: where adapters take their memory (size, allocation flags);
// null restores the layer's operator new.
typedef void *(*tDMAFlatAllocator)(size_t size, uint32_t flags);
QV_EXPORT void dmaFlatSetAllocator(tDMAFlatAllocator allocate);

extern "C" {
QV_EXPORT void iDMAChannel_control(iDMAChannel *channel, tDMAControl code, int32_t *status);
QV_EXPORT tDMAAttrVal iDMAChannel_getDMAAttr(iDMAChannel *channel, tDMAAttr key, int32_t *status);
QV_EXPORT uint32_t iDMAChannel_getU32(iDMAChannel *channel, tDMAU32Attr key, int32_t *status);
QV_EXPORT uint64_t iDMAChannel_getU64(iDMAChannel *channel, tDMAU64Attr key, int32_t *status);
// The handle of the block reference the channel returns (0: none).
QV_EXPORT uint32_t iDMAChannel_getBlockRef(iDMAChannel *channel, tDMABlockRefAttr key, int32_t *status);
QV_EXPORT void *iDMAChannel_getVoid(iDMAChannel *channel, uint32_t key, int32_t *status);
QV_EXPORT void iDMAChannel_setDMAAttr(iDMAChannel *channel, tDMAAttr key, uint32_t value, int32_t *status);
QV_EXPORT void iDMAChannel_setU32(iDMAChannel *channel, tDMAU32Attr key, uint32_t value, int32_t *status);
QV_EXPORT void iDMAChannel_setU64(iDMAChannel *channel, tDMAU64Attr key, uint64_t value, int32_t *status);
// Passes a block reference holding handle.
QV_EXPORT void iDMAChannel_setBlockRef(iDMAChannel *channel, tDMABlockRefAttr key, uint32_t handle, int32_t *status);
QV_EXPORT void iDMAChannel_setVoid(iDMAChannel *channel, uint32_t key, void *value, int32_t *status);

// Add: *observer receives the registered adapter, or null (an error on
// entry, -50352 when no adapter can be made, the channel's refusal). A
// null record or handle pointer gives -50004 and registers nothing.
// Remove: unregisters *observer (a null one, or a null handle pointer, too:
// the channel is still asked) and deletes it when the channel no longer
// holds it. Only the sample-transferred kind reads the record, to rebuild
// the registration it added with; without one it gives -50004.
QV_EXPORT void iDMAChannel_addErrorObserver(iDMAChannel *channel, const tDMAErrorCallbackRecord *record,
                                            tDMAErrorObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_addSampleTransferredObserver(iDMAChannel *channel,
                                                        const tDMASampleTransferredCallbackRecord *record,
                                                        tDMASampleTransferredObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_addPauseObserver(iDMAChannel *channel, const tDMAPauseCallbackRecord *record,
                                            tDMAPauseObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_addTransferCompleteObserver(iDMAChannel *channel,
                                                       const tDMATransferCompleteCallbackRecord *record,
                                                       tDMATransferCompleteObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_addInterruptObserver(iDMAChannel *channel, const tDMAInterruptCallbackRecord *record,
                                                tDMAInterruptObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_removeErrorObserver(iDMAChannel *channel, const tDMAErrorCallbackRecord *record,
                                               tDMAErrorObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_removeSampleTransferredObserver(iDMAChannel *channel,
                                                           const tDMASampleTransferredCallbackRecord *record,
                                                           tDMASampleTransferredObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_removePauseObserver(iDMAChannel *channel, const tDMAPauseCallbackRecord *record,
                                               tDMAPauseObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_removeTransferCompleteObserver(iDMAChannel *channel,
                                                          const tDMATransferCompleteCallbackRecord *record,
                                                          tDMATransferCompleteObserver **observer, int32_t *status);
QV_EXPORT void iDMAChannel_removeInterruptObserver(iDMAChannel *channel, const tDMAInterruptCallbackRecord *record,
                                                   tDMAInterruptObserver **observer, int32_t *status);
}
