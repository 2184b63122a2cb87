// The bus objects' plain functions: each forwards to one operation of the
// bus object it is given.
#include "qv/pal/user/palBusFlat.h"

#include "palBusUser.h"

tBusAtomicOperationForC::~tBusAtomicOperationForC() = default;

// Calls the stored callback with the stored context and passes its result back to the bus's
// runAtomicOperation.
int32_t tBusAtomicOperationForC::operateAtomically() { return callback_(context_); }

extern "C" {

// Passes no status pointer, so creation errors are not reported. busNewBusObjectWithStatusForC
// below is the same except that it reports them.
iBus *busNewBusObjectForC(uint32_t deviceHandle) { return _busNewBusObject(deviceHandle, nullptr, 1); }

iBus *busNewBusObjectWithStatusForC(uint32_t deviceHandle, int32_t *status) {
  return _busNewBusObject(deviceHandle, status, 1);
}

// Takes the address of the caller's pointer; a null address does nothing. The caller's pointer
// keeps its value afterwards.
void busDeleteBusObjectForC(iBus **bus) {
  if (bus) busDeleteBusObject(*bus);
}

uint32_t iBus_createAddressSpace(iBus *bus, tBusWindowType type, uint32_t window, uint32_t offset, int32_t *status) {
  return bus->createAddressSpace(type, window, offset, status);
}

// The method takes the space by reference, so a new value stored by destroyAddressSpace lands in
// *space; space must not be null.
void iBus_destroyAddressSpace(iBus *bus, uint32_t *space) { bus->destroyAddressSpace(*space); }

void iBus_flush(iBus *bus, int32_t *status) { bus->flush(status); }

void iBus_getFirmwareData(iBus *bus, uint32_t identifier, unsigned char *buffer, uint32_t *length, int32_t *status) {
  // The length is passed by reference: at most *length bytes come back into buffer, and *length
  // then holds the length the kernel reported.
  bus->get(identifier, buffer, *length, status);
}

uint32_t iBus_getU32(iBus *bus, tBusAttribute32Bit key, uint32_t index, int32_t *status) {
  return bus->get(key, index, status);
}

uint64_t iBus_getU64(iBus *bus, tBusAttribute64Bit key, tBusWindowType type, uint32_t window, int32_t *status) {
  return bus->get(key, type, window, status);
}

uint32_t iBus_getEnumerated(iBus *bus, tBusAttributeEnumerated key, uint32_t index, int32_t *status) {
  return bus->get(key, index, status);
}

int32_t iBus_getAndClearStatus(iBus *bus, uint32_t space) { return bus->getAndClearStatus(space); }

uint32_t iBus_getMasterObject(iBus *bus) { return bus->getMasterObject(); }

uint32_t iBus_read(iBus *bus, uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5) {
  return bus->read(word1, word2, word3, word4, word5);
}

uint8_t iBus_read8(iBus *bus, uint32_t space, uint32_t offset, tBusTransferMode mode) {
  return bus->read8(space, offset, mode);
}

uint16_t iBus_read16(iBus *bus, uint32_t space, uint32_t offset, tBusTransferMode mode) {
  return bus->read16(space, offset, mode);
}

uint32_t iBus_read32(iBus *bus, uint32_t space, uint32_t offset, tBusTransferMode mode) {
  return bus->read32(space, offset, mode);
}

void iBus_readAndWrite(iBus *bus, tBusSequence *sequence, int32_t *status) { bus->readAndWrite(sequence, status); }

// The wrapper dereferences channel and hands over the channel it points to, so channel must be
// non-null. The same holds for handle and window in the next two functions.
void iBus_relinquishDMAResources(iBus *bus, iDMAChannel **channel, int32_t *status) {
  bus->relinquishDMAResources(*channel, status);
}

void iBus_relinquishInterruptResources(iBus *bus, void **handle, int32_t *status) {
  bus->relinquishInterruptResources(*handle, status);
}

void iBus_relinquishWindowResources(iBus *bus, unsigned long **window, int32_t *status) {
  bus->relinquishWindowResources(*window, status);
}

iDMAChannel *iBus_reserveDMAResources0(iBus *bus, int32_t *status) { return bus->reserveDMAResources(status); }

iDMAChannel *iBus_reserveDMAResources1(iBus *bus, uint32_t requestLine, uint32_t channel, int32_t *status) {
  return bus->reserveDMAResources(requestLine, channel, status);
}

iDMAChannel *iBus_reserveDMAResources2(iBus *bus, uint32_t requestLine1, uint32_t channel1, uint32_t requestLine2,
                                       uint32_t channel2, uint32_t mode, int32_t *status) {
  return bus->reserveDMAResources(requestLine1, channel1, requestLine2, channel2, mode, status);
}

// The callback form is the shell's, beyond the bus interface.
void *iBus_reserveInterruptResources(iBus *bus, uint32_t priority, uint32_t line,
                                     tBusInterruptStatusCode (*primary)(void *), void *primaryContext,
                                     tBusInterruptStatusCode (*secondary)(void *), void *secondaryContext,
                                     int32_t *status) {
  // The cast is unchecked, so bus must really be a tBusShell for this call.
  return static_cast<tBusShell *>(bus)->reserveInterruptResources(priority, line, primary, primaryContext, secondary,
                                                                  secondaryContext, status);
}

unsigned long *iBus_reserveWindowResources(iBus *bus, tBusWindowType type, uint32_t window, uint32_t base,
                                           uint32_t size, int32_t *status) {
  // base and size are widened to unsigned long before they are passed on.
  return bus->reserveWindowResources(type, window, static_cast<unsigned long>(base), static_cast<unsigned long>(size),
                                     status);
}

void iBus_runAtomicOperation(iBus *bus, tBusAtomicOperationForC::tCallback callback, void *context, int32_t *status) {
  int32_t local = 0;
  // A null status is replaced by a local one, so the checks below can always read and write a
  // status.
  if (!status) status = &local;
  tBusAtomicOperationForC operation(callback, context);
  // An error already in *status returns at once and leaves the status untouched. A null callback
  // sets kPalErrNullOrUnregistered and the bus is not called.
  if (palIsError(*status)) return;
  if (!callback) return palSetError(status, kPalErrNullOrUnregistered);
  bus->runAtomicOperation(operation, status);
}

int32_t iBus_setFirmwareData(iBus *bus, uint32_t identifier, void *data, uint32_t length, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // The record carries the data address as an integer and is sent through the keyed set with its
  // own size. The function returns the resulting status, which is the local one when no status
  // pointer was given.
  tBusFirmwareData record{identifier, length, reinterpret_cast<uintptr_t>(data)};
  bus->_set(kBusSetFirmwareData, sizeof record, &record, status);
  return *status;
}

void iBus_write(iBus *bus, uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5,
                uint32_t word6, void *data) {
  bus->write(word1, word2, word3, word4, word5, word6, data);
}

void iBus_write8(iBus *bus, uint32_t space, uint32_t offset, uint32_t value, tBusTransferMode mode) {
  bus->write8(space, offset, value, mode);
}

void iBus_write16(iBus *bus, uint32_t space, uint32_t offset, uint32_t value, tBusTransferMode mode) {
  bus->write16(space, offset, value, mode);
}

void iBus_write32(iBus *bus, uint32_t space, uint32_t offset, uint32_t value, tBusTransferMode mode) {
  bus->write32(space, offset, value, mode);
}

}  // extern "C"
