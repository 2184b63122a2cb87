// The bus objects as plain functions, for callers that do not use the
// classes: each takes the bus object first and forwards to one operation of
// it, arguments in their order. Nothing is checked here (a null bus object is
// the caller's fault); every status comes from the operation called.
#pragma once

#include <stdint.h>

#include "qv/pal/palBus.h"

// Runs a plain function as an atomic operation: operateAtomically() calls
// the callback with its context.
class QV_EXPORT tBusAtomicOperationForC : public iBusAtomicOperation {
 public:
  typedef int32_t (*tCallback)(void *context);
  tBusAtomicOperationForC(tCallback callback, void *context) : callback_(callback), context_(context) {}
  ~tBusAtomicOperationForC() override;
  int32_t operateAtomically() override;

 private:
  tCallback callback_;
  void *context_;
};

// The firmware-data record iBus_setFirmwareData hands to _set under 'sfwd'.
struct tBusFirmwareData {
  uint32_t identifier;
  uint32_t length;
  uint64_t data;
};
static_assert(sizeof(tBusFirmwareData) == 16, "firmware-data record");

constexpr uint32_t kBusSetFirmwareData = 0x73667764;  // 'sfwd'

extern "C" {
// The device's bus object made for C callers, or null; the caller deletes
// it with busDeleteBusObjectForC, which clears its pointer.
QV_EXPORT iBus *busNewBusObjectForC(uint32_t deviceHandle);
QV_EXPORT iBus *busNewBusObjectWithStatusForC(uint32_t deviceHandle, int32_t *status);
QV_EXPORT void busDeleteBusObjectForC(iBus **bus);

QV_EXPORT uint32_t iBus_createAddressSpace(iBus *bus, tBusWindowType type, uint32_t window, uint32_t offset,
                                           int32_t *status);
QV_EXPORT void iBus_destroyAddressSpace(iBus *bus, uint32_t *space);
QV_EXPORT void iBus_flush(iBus *bus, int32_t *status);
QV_EXPORT void iBus_getFirmwareData(iBus *bus, uint32_t identifier, unsigned char *buffer, uint32_t *length,
                                    int32_t *status);
QV_EXPORT uint32_t iBus_getU32(iBus *bus, tBusAttribute32Bit key, uint32_t index, int32_t *status);
QV_EXPORT uint64_t iBus_getU64(iBus *bus, tBusAttribute64Bit key, tBusWindowType type, uint32_t window,
                               int32_t *status);
QV_EXPORT uint32_t iBus_getEnumerated(iBus *bus, tBusAttributeEnumerated key, uint32_t index, int32_t *status);
QV_EXPORT int32_t iBus_getAndClearStatus(iBus *bus, uint32_t space);
QV_EXPORT uint32_t iBus_getMasterObject(iBus *bus);
QV_EXPORT uint32_t iBus_read(iBus *bus, uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5);
QV_EXPORT uint8_t iBus_read8(iBus *bus, uint32_t space, uint32_t offset, tBusTransferMode mode);
QV_EXPORT uint16_t iBus_read16(iBus *bus, uint32_t space, uint32_t offset, tBusTransferMode mode);
QV_EXPORT uint32_t iBus_read32(iBus *bus, uint32_t space, uint32_t offset, tBusTransferMode mode);
QV_EXPORT void iBus_readAndWrite(iBus *bus, tBusSequence *sequence, int32_t *status);
QV_EXPORT void iBus_relinquishDMAResources(iBus *bus, iDMAChannel **channel, int32_t *status);
QV_EXPORT void iBus_relinquishInterruptResources(iBus *bus, void **handle, int32_t *status);
QV_EXPORT void iBus_relinquishWindowResources(iBus *bus, unsigned long **window, int32_t *status);
QV_EXPORT iDMAChannel *iBus_reserveDMAResources0(iBus *bus, int32_t *status);
QV_EXPORT iDMAChannel *iBus_reserveDMAResources1(iBus *bus, uint32_t requestLine, uint32_t channel, int32_t *status);
QV_EXPORT iDMAChannel *iBus_reserveDMAResources2(iBus *bus, uint32_t requestLine1, uint32_t channel1,
                                                 uint32_t requestLine2, uint32_t channel2, uint32_t mode,
                                                 int32_t *status);
QV_EXPORT void *iBus_reserveInterruptResources(iBus *bus, uint32_t priority, uint32_t line,
                                               tBusInterruptStatusCode (*primary)(void *), void *primaryContext,
                                               tBusInterruptStatusCode (*secondary)(void *), void *secondaryContext,
                                               int32_t *status);
// base and size are zero-extended to the operation's 64-bit offset and length.
QV_EXPORT unsigned long *iBus_reserveWindowResources(iBus *bus, tBusWindowType type, uint32_t window, uint32_t base,
                                                     uint32_t size, int32_t *status);
// A null callback gives -50004 without calling the bus object.
QV_EXPORT void iBus_runAtomicOperation(iBus *bus, tBusAtomicOperationForC::tCallback callback, void *context,
                                       int32_t *status);
// Answers the status the bus object's _set left (a private one when status is null).
QV_EXPORT int32_t iBus_setFirmwareData(iBus *bus, uint32_t identifier, void *data, uint32_t length, int32_t *status);
QV_EXPORT void iBus_write(iBus *bus, uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5,
                          uint32_t word6, void *data);
QV_EXPORT void iBus_write8(iBus *bus, uint32_t space, uint32_t offset, uint32_t value, tBusTransferMode mode);
QV_EXPORT void iBus_write16(iBus *bus, uint32_t space, uint32_t offset, uint32_t value, tBusTransferMode mode);
QV_EXPORT void iBus_write32(iBus *bus, uint32_t space, uint32_t offset, uint32_t value, tBusTransferMode mode);
}
