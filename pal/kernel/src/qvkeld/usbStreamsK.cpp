// USB streams of the multi-bus device library: the factory, bulk/interrupt
// and control streams, and their transfer objects over PalUsbDriver's
// transfer descriptors.
#include <new>

#include "qv/pal/kernel/usbKeldK.h"
#include "qv/pal/palSync.h"

namespace nQVKELD100 {

void *tUSBTransferDescriptor::___classID;
void *tUSBBulkTransferDescriptor::___classID;
void *tUSBControlTransferDescriptor::___classID;
void *tUSBAsynchronousStream::___classID;
void *tUSBBulkStream::___classID;
void *tUSBControlStream::___classID;

namespace {

// Error code set when keldCast finds that a descriptor or transfer is not of the class the stream
// needs.
constexpr int32_t kStreamErrWrongClass = -89000;
// getMaximumTransferSize reports this limit: 0x40000 bytes, which is 256 KiB.
constexpr uint32_t kStreamMaxTransferSize = 0x40000;
// Every control transfer gets this timeout in milliseconds. Bulk and interrupt transfers are
// submitted with a timeout of 0.
constexpr uint32_t kControlTimeoutMs = 5000;

// Pointer form of keldCast: a null object gives null. So does an object whose ___CPPKRLDynamicCast
// does not recognise T's class ID, which lets callers test the result instead of the input.
template <class T, class S>
T *keldCast(S *object) {
  return object ? static_cast<T *>(object->___CPPKRLDynamicCast(&T::___classID)) : nullptr;
}
// Reference form of keldCast: it takes no null check, and its result is null when the parameter is
// of another class.
template <class T, class S>
const T *keldCast(const S &object) {
  return static_cast<const T *>(object.___CPPKRLDynamicCast(&T::___classID));
}

// A completion's status merged into the caller's: 0 takes it, a warning
// gives way only to an error.
void mergeCompletion(int32_t &status, int32_t completion) {
  // Worked cases: status 0 with completion -5 gives -5, and status 3 with completion -5 gives -5.
  // Status 3 with completion 4 stays 3, and status -2 stays -2 whatever the completion is.
  if (status == 0 || (status > 0 && completion < 0)) status = completion;
}

}  // namespace

// -------------------------------------------------------- transfer objects

tUSBTransferDescriptor::tUSBTransferDescriptor(const tTransferParameter &parameter, int32_t &status) {
  takeParameter(parameter, status);
}

// Clears the observer and context, so a later submit without an observer does not reuse an earlier
// caller's callback. A parameter that is not USB leaves a null buffer of size 0. ready_ always
// ends at 0 here, and only bind or takeRequest raise it again.
void tUSBTransferDescriptor::takeParameter(const tTransferParameter &parameter, int32_t &status) {
  if (palIsError(status)) return;
  observer_ = nullptr;
  context_ = nullptr;
  if (const auto *usb = keldCast<tTransferParameterUSB>(parameter)) {
    buffer_ = usb->data;
    size_ = usb->length;
  } else {
    buffer_ = nullptr;
    size_ = 0;
  }
  ready_ = 0;
}

void *tUSBTransferDescriptor::getBuffer(int32_t &status) { return palIsError(status) ? nullptr : buffer_; }
uint32_t tUSBTransferDescriptor::getSize(int32_t &status) { return palIsError(status) ? 0 : size_; }

// Order matters. The base constructor copies buffer and size, then the auto-reset event is opened,
// then bind creates the driver descriptor. bind clears the event, so the event must exist first.
tUSBBulkTransferDescriptor::tUSBBulkTransferDescriptor(PalUsbDriver *driver, uint32_t address,
                                                       const tTransferParameter &parameter, int32_t &status)
    : tUSBTransferDescriptor(parameter, status), driver_(driver), address_(address) {
  if (palIsError(status)) return;
  iSync::tParam p;
  p.species = iSync::kSpeciesEventAuto;
  // An auto-reset event lets one completion release exactly one wait().
  event_ = syncOpen(p, &status);
  bind(parameter, status);
}

// Each resource is released with its own status, so a failure destroying the driver descriptor
// still lets the event close.
tUSBBulkTransferDescriptor::~tUSBBulkTransferDescriptor() {
  int32_t st = 0;
  if (transfer_) usbDriverDestroyTransferDescriptor(driver_, transfer_, &st);
  st = 0;
  if (event_) syncClose(event_, &st);
}

// The driver descriptor is created once, with completed and this as its callback. Later binds
// reset it to the new buffer instead of creating another. On any failure ready_ stays 0, so
// submitTransfer refuses the descriptor.
void tUSBBulkTransferDescriptor::bind(const tTransferParameter &parameter, int32_t &status) {
  if (palIsError(status)) return;
  const auto *usb = keldCast<tTransferParameterUSB>(parameter);
  if (!usb) {
    ready_ = 0;
    return;
  }
  if (transfer_)
    usbDriverResetTransferDescriptor(driver_, transfer_, usb->data, usb->length, &status);
  else
    transfer_ =
        usbDriverCreateTransferDescriptor(driver_, uint8_t(address_), usb->data, usb->length, completed, this, &status);
  if (palIsError(status)) {
    ready_ = 0;
    return;
  }
  // Clears a signal left by an earlier completion, so the next wait() blocks until this buffer's
  // transfer completes.
  if (event_) event_->set(iSync::kAttributeEventState, 0, &status);
  ready_ = 1;
}

void tUSBBulkTransferDescriptor::setParameter(const tTransferParameter &parameter, int32_t &status) {
  takeParameter(parameter, status);
  bind(parameter, status);
}

// Submits size_ bytes from the last parameter taken, through the driver descriptor made by bind.
void tUSBBulkTransferDescriptor::submit(int32_t &status) { usbDriverTransfer(driver_, transfer_, size_, 0, &status); }

void tUSBBulkTransferDescriptor::abort(int32_t &status) { usbDriverAbortTransfer(driver_, transfer_, &status); }

// Driver completion callback; object is the this that bind registered. Bytes and status are stored
// before anything else, so wait() can return lastStatus_. With an observer the event is not set,
// so only submits without an observer can be waited on.
void tUSBBulkTransferDescriptor::completed(void *object, uint32_t bytes, int32_t *status) {
  auto *self = static_cast<tUSBBulkTransferDescriptor *>(object);
  self->bytes_ = bytes;
  self->lastStatus_ = *status;
  if (self->observer_) {
    int32_t copy = *status;
    self->observer_->observeTransferComplete(self, bytes, self->context_, copy);
    return;
  }
  int32_t st = 0;
  if (self->event_) self->event_->set(iSync::kAttributeEventState, 1, &st);
}

// Blocks without limit until completed sets the event. A failing wait returns its own error;
// otherwise the result is the driver's completion status.
int32_t tUSBBulkTransferDescriptor::wait() {
  int32_t st = 0;
  if (event_) event_->acquire(iSync::kTimeoutInfinite, &st);
  return palIsError(st) ? st : lastStatus_;
}

tUSBControlTransferDescriptor::tUSBControlTransferDescriptor(PalUsbDriver *driver, uint32_t address,
                                                             const tTransferParameter &parameter, int32_t &status)
    : tUSBBulkTransferDescriptor(driver, address, parameter, status) {
  if (palIsError(status)) return;
  takeRequest(parameter);
}

// Copies the setup fields of a control parameter. Only the low 16 bits of length are kept: for
// example 0x10040 becomes 0x0040. Any other parameter class marks the descriptor not ready even
// when bind succeeded.
void tUSBControlTransferDescriptor::takeRequest(const tTransferParameter &parameter) {
  const auto *c = keldCast<tTransferParameterUSBControl>(parameter);
  if (!c) {
    ready_ = 0;
    return;
  }
  requestType_ = c->requestType;
  request_ = c->request;
  value_ = c->value;
  index_ = c->index;
  length_ = uint16_t(c->length);
  ready_ = 1;
}

// The bulk setParameter runs bind first and sets ready_ to 1. takeRequest runs after it, so a
// parameter that is not a control one can still clear ready_.
void tUSBControlTransferDescriptor::setParameter(const tTransferParameter &parameter, int32_t &status) {
  tUSBBulkTransferDescriptor::setParameter(parameter, status);
  if (!palIsError(status)) takeRequest(parameter);
}

void tUSBControlTransferDescriptor::submit(int32_t &status) {
  usbDriverControlTransfer(driver_, transfer_, requestType_, request_, value_, index_, length_, kControlTimeoutMs,
                           &status);
}

// ----------------------------------------------------------------- streams

void *tUSBAsynchronousStream::allocateMemory(uint32_t size, int32_t &status) {
  if (palIsError(status)) return nullptr;
  return _memNewUsingCRT(size, kPimmPageLocked, &status);
}

void tUSBAsynchronousStream::freeMemory(void *memory, int32_t &) {
  if (memory) _memDelete(memory);
}

// Stream locks are ISR-lock species, the kind built by tSyncIsrLockKernel in the sync builders.
iSync *tUSBAsynchronousStream::createLock(int32_t &status) {
  if (palIsError(status)) return nullptr;
  iSync::tParam p;
  p.species = iSync::kSpeciesIsrLock;
  return syncOpen(p, &status);
}

void tUSBAsynchronousStream::destroyLock(iSync *lock, int32_t &status) {
  if (lock) syncClose(lock, &status);
}

// Observer and context are stored on the descriptor before _submit. The completion callback reads
// them there, and with a null observer _submit waits synchronously. A descriptor whose bind or
// takeRequest failed is refused with kPalErrUnknownKey.
void tUSBAsynchronousStream::submitTransfer(iTransferDescriptor *transfer, iTransferCompleteObserver *observer,
                                            void *context, int32_t &status) {
  if (palIsError(status)) return;
  auto *t = keldCast<tUSBTransferDescriptor>(transfer);
  if (!t) return palSetError(&status, kStreamErrWrongClass);
  if (!t->ready_) return palSetError(&status, kPalErrUnknownKey);
  t->observer_ = observer;
  t->context_ = context;
  _submit(transfer, status);
}

// One-shot synchronous transfer. It creates a descriptor, submits it with no observer so _submit
// waits for completion, and then destroys it. Destruction's own status only fills status when
// status is 0, or replaces a warning with an error.
void tUSBAsynchronousStream::transfer(const tTransferParameter &parameter, int32_t &status) {
  if (palIsError(status)) return;
  iTransferDescriptor *t = createTransferDescriptor(parameter, status);
  if (palIsError(status) || !t) return;
  submitTransfer(t, nullptr, nullptr, status);
  int32_t own = 0;
  destroyTransferDescriptor(t, own);
  mergeCompletion(status, own);
}

void tUSBAsynchronousStream::abortTransfer(iTransferDescriptor *transfer, int32_t &status) {
  if (palIsError(status)) return;
  // The driver's abort result goes into a local and is not reported. status changes only when the
  // descriptor has the wrong class.
  auto *t = keldCast<tUSBBulkTransferDescriptor>(transfer);
  if (!t) return palSetError(&status, kStreamErrWrongClass);
  int32_t dropped = 0;
  t->abort(dropped);
}

void tUSBAsynchronousStream::resetTransferDescriptor(iTransferDescriptor *transfer, const tTransferParameter &parameter,
                                                     int32_t &status) {
  if (palIsError(status)) return;
  auto *t = keldCast<tUSBTransferDescriptor>(transfer);
  if (!t) return palSetError(&status, kStreamErrWrongClass);
  // setParameter dispatches through the descriptor's class, so a control descriptor also re-reads
  // its setup fields.
  t->setParameter(parameter, status);
}

void tUSBAsynchronousStream::destroyTransferDescriptor(iTransferDescriptor *transfer, int32_t &) { delete transfer; }

uint32_t tUSBAsynchronousStream::getMaximumTransferSize(int32_t &status) {
  return palIsError(status) ? 0 : kStreamMaxTransferSize;
}

uint32_t tUSBAsynchronousStream::getPendingTransferCount(int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
  return 0;
}

void tUSBAsynchronousStream::flush(int32_t &status) { palSetError(&status, kPalErrNotSupported); }

// Builds a throwaway descriptor for this stream's endpoint from an empty bulk parameter, and
// passes it to abortTransfer before destroying it. A creation failure leaves its error in status.
void tUSBAsynchronousStream::abortAll(int32_t &status) {
  if (palIsError(status)) return;
  tTransferParameterUSBBulk empty;
  iTransferDescriptor *t = createTransferDescriptor(empty, status);
  if (!t) return;
  abortTransfer(t, status);
  int32_t own = 0;
  destroyTransferDescriptor(t, own);
}

iTransferDescriptor *tUSBBulkStream::createTransferDescriptor(const tTransferParameter &parameter, int32_t &status) {
  if (palIsError(status)) return nullptr;
  // The status-taking new may give null, which becomes kPalErrMemoryFull. A constructor that
  // reported an error has its object deleted, so the caller gets either a usable descriptor or
  // null.
  auto *t = new (&status) tUSBBulkTransferDescriptor(driver_, address_, parameter, status);
  if (!t) palSetError(&status, kPalErrMemoryFull);
  if (palIsError(status)) {
    delete t;
    return nullptr;
  }
  return t;
}

// Without an observer the call becomes synchronous: it waits for the completion event and merges
// the completion status into status. With an observer it returns right after submitting.
void tUSBBulkStream::_submit(iTransferDescriptor *transfer, int32_t &status) {
  auto *t = keldCast<tUSBBulkTransferDescriptor>(transfer);
  if (!t) return palSetError(&status, kStreamErrWrongClass);
  t->submit(status);
  if (palIsError(status) || t->observer_) return;
  mergeCompletion(status, t->wait());
}

// Same create-or-delete pattern as the bulk stream, but with a control descriptor, whose submit
// sends a setup request.
iTransferDescriptor *tUSBControlStream::createTransferDescriptor(const tTransferParameter &parameter, int32_t &status) {
  if (palIsError(status)) return nullptr;
  auto *t = new (&status) tUSBControlTransferDescriptor(driver_, address_, parameter, status);
  if (!t) palSetError(&status, kPalErrMemoryFull);
  if (palIsError(status)) {
    delete t;
    return nullptr;
  }
  return t;
}

// ----------------------------------------------------------------- factory

iAsynchronousStream *tUSBStreamFactory::createAsynchronousStream(const tStreamParameter &parameter, iDevice *device,
                                                                 int32_t &status) {
  // Parameter kinds are tried in a fixed order: bulk, then control, then interrupt. A parameter of
  // none of these classes gives kPalErrNullOrUnregistered.
  if (palIsError(status)) return nullptr;
  PalUsbDriver *driver = usbDriverOfDevice(device, &status);
  if (!driver || palIsError(status)) return nullptr;
  const auto *bulk = keldCast<tBulkStreamParameterUSB>(parameter);
  const auto *control = bulk ? nullptr : keldCast<tControlStreamParameterUSB>(parameter);
  const auto *interrupt = bulk || control ? nullptr : keldCast<tInterruptStreamParameterUSB>(parameter);
  const tStreamParameterUSB *usb = bulk      ? static_cast<const tStreamParameterUSB *>(bulk)
                                   : control ? static_cast<const tStreamParameterUSB *>(control)
                                             : static_cast<const tStreamParameterUSB *>(interrupt);
  if (!usb) {
    palSetError(&status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  // The proxies are filled in a chain: active configuration, then the interface numbered by the
  // device attribute, then the endpoint. All steps share one status, so an earlier failure reaches
  // every later step and the final check.
  tUSBConfigurationDescriptorProxy config;
  tUSBInterfaceDescriptorProxy intf;
  tUSBEndpointDescriptorProxy endpoint;
  if (iUSBDeviceDescriptor *d = usbDriverGetUSBDeviceDescriptor(driver))
    d->populateActiveConfigurationDescriptor(config, status);
  else
    palSetError(&status, kPalErrMissing);
  const uint32_t number = device->get(kDevU32AttrStored21, &status);
  // An interface number of 0xFFFFFFFF is reported as out of range.
  if (!palIsError(status) && number == 0xFFFFFFFF) palSetError(&status, kPalErrOutOfRange);
  config.populateActiveInterfaceDescriptor(number, intf, status);
  // Bit 7 of the endpoint address marks an IN endpoint. For example, 0x81 is IN and 0x02 is OUT.
  const uint32_t address = usb->endpointAddress & 0xFF;
  intf.populateEndpointDescriptor(address, endpoint, status);
  const uint32_t type = endpoint.getType(status);
  // Bulk needs direction 2 on an IN address or 1 on an OUT one, and endpoint type 2. Control needs
  // direction 3 and type 1. Interrupt needs an IN address, direction 2 and type 3. Example: bulk
  // on 0x81 passes only with direction 2 and type 2.
  bool fits;
  if (bulk)
    fits = usb->direction == ((address & 0x80) ? 2u : 1u) && type == 2;
  else if (control)
    fits = usb->direction == 3 && type == 1;
  else
    fits = (address & 0x80) && usb->direction == 2 && type == 3;
  if (!fits) palSetError(&status, kPalErrOutOfRange);
  if (palIsError(status)) return nullptr;
  // Interrupt endpoints get a tUSBBulkStream too, since they share its descriptor and submit path;
  // only control gets its own stream class.
  tUSBAsynchronousStream *stream =
      control ? static_cast<tUSBAsynchronousStream *>(new (&status) tUSBControlStream(driver, address))
              : new (&status) tUSBBulkStream(driver, address);
  if (!stream) palSetError(&status, kPalErrMemoryFull);
  if (palIsError(status)) {
    delete stream;
    return nullptr;
  }
  return stream;
}

iIsochronousStream *tUSBStreamFactory::createIsochronousStream(const tStreamParameter &, iDevice *, int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
  return nullptr;
}

void tUSBStreamFactory::destroyStream(iStream *stream, int32_t &) { delete stream; }

}  // namespace nQVKELD100

// ------------------------------------------------------------------- hooks

nQVKELD100::iStreamFactory *createStreamFactoryForBus(iDevice *, uint32_t busType, int32_t *status) {
  int32_t local = 0;
  // A null status is replaced by a local, so callers may pass none.
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  nQVKELD100::iStreamFactory *f = nullptr;
  // Only the " usb" bus type gets a working factory; any other bus type gets
  // tStreamFactoryUnsupported. Both use nothrow new, so allocation failure gives null with
  // kPalErrMemoryFull.
  if (busType == palFourCC(" usb"))
    f = new (std::nothrow) nQVKELD100::tUSBStreamFactory();
  else
    f = new (std::nothrow) nQVKELD100::tStreamFactoryUnsupported();
  if (!f) palSetError(status, kPalErrMemoryFull);
  return f;
}

void fillUSBDeviceDescriptorProxy(iDevice *device, nQVKELD100::iUSBDeviceDescriptor *descriptor, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // The descriptor must be a tUSBDeviceDescriptorProxy. Null or any other class sets the same
  // error value that kStreamErrWrongClass holds.
  auto *proxy = descriptor ? nQVKELD100::keldCast<nQVKELD100::tUSBDeviceDescriptorProxy>(descriptor) : nullptr;
  if (!proxy) return palSetError(status, -89000);
  PalUsbDriver *driver = usbDriverOfDevice(device, status);
  // If the driver lookup fails or gives no driver, the proxy is left unchanged. A driver without a
  // device descriptor reports kPalErrMissing.
  if (!palIsError(*status) && driver) {
    nQVKELD100::iUSBDeviceDescriptor *d = usbDriverGetUSBDeviceDescriptor(driver);
    if (!d) return palSetError(status, kPalErrMissing);
    proxy->setDescriptor(d, *status);
  }
}
