// KELD classes: class identities, destructors, the unsupported stream
// factory, USB descriptor proxies and the bus-reset event (both builds).
#include "qv/pal/palKeld.h"

#include <string.h>

namespace nQVKELD100 {

// Each listed class gets its static ___classID defined and set to null; KELD_DTOR also defines a
// defaulted destructor.
#define KELD_ID(C) void *C::___classID = nullptr;
#define KELD_DTOR(C) \
  KELD_ID(C)         \
  C::~C() = default;

KELD_ID(iStream)
iStream::~iStream() = default;
KELD_ID(iAsynchronousStream)
KELD_ID(iIsochronousStream)
iStreamFactory::~iStreamFactory() = default;

// The unsupported factory makes no streams: both kinds answer null with kPalErrNotSupported.
iAsynchronousStream *tStreamFactoryUnsupported::createAsynchronousStream(const tStreamParameter &, iDevice *,
                                                                         int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
  return nullptr;
}
iIsochronousStream *tStreamFactoryUnsupported::createIsochronousStream(const tStreamParameter &, iDevice *,
                                                                       int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
  return nullptr;
}

KELD_DTOR(iObserverContext)
KELD_DTOR(iConfigurationCompleteObserver)
KELD_DTOR(iTransferCompleteObserver)
KELD_DTOR(iIsochronousBufferCompleteObserver)
KELD_DTOR(iIsochronousCommandCompleteObserver)
KELD_ID(tConfigurationCompleteObserverSimple)

void tConfigurationCompleteObserverSimple::observeConfigurationComplete(iDevice *, int32_t &given) {
  // Keeps the first error: a stored 0 takes any given status, a stored positive status is replaced
  // only by an error, and a stored error stays. Given 5, then -3, then -7, the stored status
  // becomes 5, then -3, and then stays -3.
  if (status == 0 || (status > 0 && given < 0)) status = given;
  int32_t s = 0;
  // The event is released after the status is recorded; a failure of that release is kept in a
  // local and dropped.
  if (event) event->release(&s);
}
tConfigurationCompleteObserverSimple::~tConfigurationCompleteObserverSimple() {
  // Closes the event, if there is one, when the observer is destroyed.
  int32_t s = 0;
  if (event) syncClose(event, &s);
}

KELD_DTOR(iTransferDescriptor)
KELD_DTOR(iIsochronousBufferDescriptor)
KELD_DTOR(iIsochronousCommandDescriptor)

KELD_DTOR(tStreamParameter)
KELD_DTOR(tAsynchronousStreamParameter1394)
KELD_DTOR(tIsochronousStreamParameter1394)
KELD_DTOR(tAsynchronousStreamParameterIPv4UDP)
KELD_DTOR(tAsynchronousStreamParameterIPv4TCP)
KELD_DTOR(tStreamParameterUSB)
KELD_DTOR(tBulkStreamParameterUSB)
KELD_DTOR(tControlStreamParameterUSB)
KELD_DTOR(tInterruptStreamParameterUSB)
KELD_ID(tAsynchronousStreamParameterIPv4UDPMulticast)
tAsynchronousStreamParameterIPv4UDPMulticast::~tAsynchronousStreamParameterIPv4UDPMulticast() {
  // Frees the buffer, then each group's buffer with its entry cleared, then the groups array; a
  // null groups pointer skips the loop.
  delete[] buffer;
  for (uint32_t i = 0; groups && i < groupCount; ++i) {
    delete[] groups[i].buffer;
    groups[i] = {nullptr, nullptr, nullptr};
  }
  delete[] groups;
}
KELD_DTOR(tTransferParameter)
KELD_DTOR(tTransferParameter1394)
KELD_DTOR(tTransferParameterIPv4UDPReceive)
KELD_DTOR(tTransferParameterIPv4UDPSend)
KELD_DTOR(tTransferParameterIPv4UDPEventReceive)
KELD_DTOR(tTransferParameterIPv4TCPReceive)
KELD_DTOR(tTransferParameterIPv4TCPSend)
KELD_DTOR(tTransferParameterUSB)
KELD_DTOR(tTransferParameterUSBControl)
KELD_DTOR(tTransferParameterUSBBulk)
KELD_DTOR(tTransferParameterUSBInterrupt)
KELD_DTOR(tIsochronousBufferParameter)
KELD_DTOR(tIsochronousBufferParameter1394)
KELD_DTOR(tIsochronousCommandParameter)
KELD_DTOR(tIsochronousCommandParameterAttachBuffer1394)
KELD_DTOR(tIsochronousCommandParameterDetachBuffer1394)
KELD_DTOR(tIsochronousCommandParameterStart1394)
KELD_DTOR(tIsochronousCommandParameterStop1394)
KELD_DTOR(tReserveParameter)
KELD_DTOR(tReserveParameterBandwidth1394)
KELD_DTOR(tReserveParameterChannel1394)
KELD_DTOR(tReserveParameterResources1394)
KELD_DTOR(tRelinquishParameter)
KELD_DTOR(tRelinquishParameterBandwidth1394)
KELD_DTOR(tRelinquishParameterChannel1394)
KELD_DTOR(tRelinquishParameterResources1394)

KELD_DTOR(iDescriptor)
KELD_DTOR(t1394DeviceDescriptor)
KELD_ID(iUSBDeviceDescriptor)
KELD_ID(iUSBConfigurationDescriptor)
KELD_ID(iUSBInterfaceDescriptor)
KELD_ID(iUSBEndpointDescriptor)
KELD_ID(iUSBStringDescriptor)
KELD_ID(tUSBDeviceDescriptorProxy)
KELD_ID(tUSBConfigurationDescriptorProxy)
KELD_ID(tUSBInterfaceDescriptorProxy)
KELD_ID(tUSBEndpointDescriptorProxy)
KELD_ID(tUSBStringDescriptorProxy)
iUSBData::~iUSBData() = default;

// Proxies: forward to the descriptor, or answer the failure value when there is none.
uint32_t tUSBDeviceDescriptorProxy::get(tUSBDeviceAttributes key, int32_t &status) const {
  // Each proxy method asks target for the descriptor, passing the status along, and forwards the
  // call when there is one. Otherwise getters answer a failure value and the other methods do
  // nothing.
  auto *d = target(status);
  return d ? d->get(key, status) : 0;
}
void tUSBDeviceDescriptorProxy::setActiveConfiguration(uint32_t value, int32_t &status) {
  // With no descriptor, setters and populate calls leave out and every other argument untouched.
  if (auto *d = target(status)) d->setActiveConfiguration(value, status);
}
void tUSBDeviceDescriptorProxy::populateActiveConfigurationDescriptor(iUSBConfigurationDescriptor &out,
                                                                      int32_t &status) const {
  if (auto *d = target(status)) d->populateActiveConfigurationDescriptor(out, status);
}
void tUSBDeviceDescriptorProxy::populateConfigurationDescriptor(uint32_t index, iUSBConfigurationDescriptor &out,
                                                                int32_t &status) const {
  if (auto *d = target(status)) d->populateConfigurationDescriptor(index, out, status);
}
void tUSBDeviceDescriptorProxy::populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                                         int32_t &status) const {
  if (auto *d = target(status)) d->populateStringDescriptor(index, language, out, status);
}
// The observer is handed to the descriptor only if target answers one; otherwise it is not passed
// on.
void tUSBDeviceDescriptorProxy::submitConfiguration(iConfigurationCompleteObserver *observer, int32_t &status) {
  if (auto *d = target(status)) d->submitConfiguration(observer, status);
}

uint32_t tUSBConfigurationDescriptorProxy::get(tUSBConfigurationAttributes key, int32_t &status) const {
  auto *d = target(status);
  return d ? d->get(key, status) : 0;
}
void tUSBConfigurationDescriptorProxy::setActiveInterfaceSetting(uint32_t interface, uint32_t setting,
                                                                 int32_t &status) {
  if (auto *d = target(status)) d->setActiveInterfaceSetting(interface, setting, status);
}
uint32_t tUSBConfigurationDescriptorProxy::getAlternateSettingCount(uint32_t interface, int32_t &status) const {
  auto *d = target(status);
  // The one getter whose answer without a descriptor is 0xFFFFFFFE rather than 0.
  return d ? d->getAlternateSettingCount(interface, status) : 0xFFFFFFFEu;
}
void tUSBConfigurationDescriptorProxy::populateInterfaceDescriptor(uint32_t interface, uint32_t setting,
                                                                   iUSBInterfaceDescriptor &out,
                                                                   int32_t &status) const {
  if (auto *d = target(status)) d->populateInterfaceDescriptor(interface, setting, out, status);
}
void tUSBConfigurationDescriptorProxy::populateActiveInterfaceDescriptor(uint32_t interface,
                                                                         iUSBInterfaceDescriptor &out,
                                                                         int32_t &status) const {
  if (auto *d = target(status)) d->populateActiveInterfaceDescriptor(interface, out, status);
}
void tUSBConfigurationDescriptorProxy::populateStringDescriptor(uint32_t index, uint32_t language,
                                                                iUSBStringDescriptor &out, int32_t &status) const {
  if (auto *d = target(status)) d->populateStringDescriptor(index, language, out, status);
}
// out is filled only by the descriptor; with none, it keeps what the caller put there.
void tUSBConfigurationDescriptorProxy::getInterfaceAddresses(tSSVector<uint32_t> &out, int32_t &status) const {
  if (auto *d = target(status)) d->getInterfaceAddresses(out, status);
}

uint32_t tUSBInterfaceDescriptorProxy::get(tUSBInterfaceAttributes key, int32_t &status) const {
  auto *d = target(status);
  return d ? d->get(key, status) : 0;
}
void tUSBInterfaceDescriptorProxy::populateEndpointDescriptor(uint32_t address, iUSBEndpointDescriptor &out,
                                                              int32_t &status) const {
  if (auto *d = target(status)) d->populateEndpointDescriptor(address, out, status);
}
void tUSBInterfaceDescriptorProxy::populateEndpointAddresses(tSSVector<uint32_t> &out, int32_t &status) const {
  if (auto *d = target(status)) d->populateEndpointAddresses(out, status);
}
void tUSBInterfaceDescriptorProxy::populateStringDescriptor(uint32_t index, uint32_t language,
                                                            iUSBStringDescriptor &out, int32_t &status) const {
  if (auto *d = target(status)) d->populateStringDescriptor(index, language, out, status);
}

uint32_t tUSBEndpointDescriptorProxy::get(tUSBEndpointAttributes key, int32_t &status) const {
  auto *d = target(status);
  return d ? d->get(key, status) : 0;
}
uint32_t tUSBEndpointDescriptorProxy::getType(int32_t &status) const {
  auto *d = target(status);
  return d ? d->getType(status) : 0;
}

// The string descriptor's index, language and size all answer 0 without a descriptor.
uint32_t tUSBStringDescriptorProxy::getIndex(int32_t &status) const {
  auto *d = target(status);
  return d ? d->getIndex(status) : 0;
}
uint32_t tUSBStringDescriptorProxy::getLanguageID(int32_t &status) const {
  auto *d = target(status);
  return d ? d->getLanguageID(status) : 0;
}
uint32_t tUSBStringDescriptorProxy::getSizeInBytes(int32_t &status) const {
  auto *d = target(status);
  return d ? d->getSizeInBytes(status) : 0;
}
// Without a descriptor the text is null, so callers must check it before reading.
const char *tUSBStringDescriptorProxy::getText(int32_t &status) const {
  auto *d = target(status);
  return d ? d->getText(status) : nullptr;
}

namespace nDeviceEvents {

// Stores the device and value; the status argument is not read.
tBusResetMemento::tBusResetMemento(iDevice *device, uint32_t value, int32_t *) : value(value), device(device) {}
tBusResetMemento::~tBusResetMemento() = default;

void tBusResetMemento::serialize(uint8_t *buffer, uint32_t, int32_t *status) {
  if ((status && palIsError(*status)) || !buffer) return;
  // Writes two 32-bit words in host order, eventType then value. The buffer must hold 8 bytes,
  // since the size argument is not checked.
  uint32_t w[2] = {eventType, value};
  memcpy(buffer, w, 8);
}
void tBusResetMemento::reconstruct(uint8_t *buffer, uint32_t, int32_t *status) {
  if ((status && palIsError(*status)) || !buffer) return;
  uint32_t w[2];
  // Restores only eventType and value; the device pointer is not part of the bytes and keeps
  // whatever the memento held.
  memcpy(w, buffer, 8);
  eventType = w[0];
  value = w[1];
}

iObserverBusReset::~iObserverBusReset() = default;

// Neither constructor reads its status, and the copy constructor takes nothing from the original.
tBusResetVisitor::tBusResetVisitor(int32_t *) {}
tBusResetVisitor::tBusResetVisitor(const tBusResetVisitor &, int32_t *) {}
tBusResetVisitor::~tBusResetVisitor() = default;

void tBusResetVisitor::visit(void *observer, int32_t *status) {
  // Delivery stops on an earlier error, a null observer or no memento. Otherwise the memento is
  // taken as a bus-reset memento, and its device and value go to observeBusReset.
  if ((status && palIsError(*status)) || !observer || !memento) return;
  auto *m = static_cast<tBusResetMemento *>(memento);
  static_cast<iObserverBusReset *>(observer)->observeBusReset(m->device, m->value, status);
}

}  // namespace nDeviceEvents
}  // namespace nQVKELD100
