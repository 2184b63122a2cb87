// The user bus object's own work: its factory and destructor, the
// operations a user process cannot perform (-50256), and the records of
// reserved DMA channels and mapped windows that it hands out.
#include <atomic>
#include <new>

#include "palBusUser.h"
#include "qv/pal/palMemRef.h"

namespace {

std::atomic<tBusUserAllocator> gAllocator{nullptr};

// Memory of the layer's operator new (flags as tMemAllocationFlags, or as
// tPIMMallocationFlags for a channel), or of the test's allocator.
void *allocate(size_t size, uint32_t flags, bool pimm) {
  if (tBusUserAllocator a = gAllocator.load(std::memory_order_acquire)) return a(size, flags);
  if (pimm) return operator new(size, tPIMMallocationFlags(flags));
  return operator new(size, tMemAllocationFlags(flags));
}

void release(void *p) { operator delete(p, tMemAllocationFlags(0)); }

void unsupported(int32_t *status) { palSetError(status, kPalErrNotSupported); }

}  // namespace

void busUserSetAllocator(tBusUserAllocator allocate) { gAllocator.store(allocate, std::memory_order_release); }

// ------------------------------------------------------------ DMA channels

tDMAChannel::tDMAChannel(unsigned int token, int32_t *) : token_(token) {}
tDMAChannel::~tDMAChannel() = default;
void tDMAChannel::operator delete(void *p) noexcept { release(p); }

// --------------------------------------------------------------- the object

tBus::tBus(unsigned int deviceHandle, unsigned int flags, uint32_t handle)
    : tBusShell(deviceHandle), allocationFlags(flags), kernelHandle(handle) {}

// Channels and windows handed out stay the caller's; the kernel keeps them
// until they are relinquished or the process ends.
tBus::~tBus() { busDeleteKernelBusObjectFromUser(kernelHandle); }

void tBus::operator delete(void *p) noexcept { release(p); }

tBus *_busNewBusObject(unsigned int deviceHandle, int32_t *status, unsigned int flags) {
  if (status && palIsError(*status)) return nullptr;
  uint32_t userFlags = flags;
  uint32_t handle = busNewBusObjectFromUser(deviceHandle, status, userFlags);
  if (!handle) return nullptr;
  void *memory = allocate(sizeof(tBus), flags ? kPimmManagerOwn | kPimmZeroFill : kPimmZeroFill, false);
  if (!memory) {
    // The kernel's object is given back; the caller learns why (-50352, where
    // a null without a status would read as success to a status checker).
    busDeleteKernelBusObjectFromUser(handle);
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  return new (memory) tBus(deviceHandle, flags, handle);
}

tBus *busNewBusObject(unsigned int deviceHandle) { return _busNewBusObject(deviceHandle, nullptr, 0); }
tBus *busNewBusObject(unsigned int deviceHandle, int32_t *status) { return _busNewBusObject(deviceHandle, status, 0); }

// ------------------------------------------------------ answered locally

void tBus::relinquishInterruptResources(void *&, int32_t *status) { unsupported(status); }

void tBus::runAtomicOperation(iBusAtomicOperation &, int32_t *status) { unsupported(status); }

void *tBus::reserveInterruptResources(unsigned int, unsigned int, iBusInterruptResolver &, int32_t *status) {
  unsupported(status);
  return nullptr;
}

void *tBus::reserveInterruptResources(unsigned int, unsigned int, iBusInterruptResolver &, iBusInterruptResolver &,
                                      int32_t *status) {
  unsupported(status);
  return nullptr;
}

void *tBus::reserveInterruptResources(unsigned int, unsigned int, tBusInterruptStatusCode (*)(void *), void *,
                                      tBusInterruptStatusCode (*)(void *), void *, int32_t *status) {
  unsupported(status);
  return nullptr;
}

void tBus::copyMemory(const tBusMemoryReference *, unsigned long, const tBusMemoryReference *, unsigned long,
                      const unsigned int *, unsigned int, int32_t *status) {
  unsupported(status);
}

void tBus::translateAddress(const tBusMemoryReference *, unsigned long, unsigned long, unsigned int &,
                            tBusMemoryTranslation *, int32_t *status) {
  unsupported(status);
}

void tBus::unmapMemory(tBusMemoryReference *&, int32_t *status) { unsupported(status); }

tBusMemoryReference *tBus::mapMemory(unsigned int, unsigned int, const tSSVector<tDevAddress> &, int32_t *status) {
  unsupported(status);
  return nullptr;
}

// ------------------------------------------------------------ DMA channels

// The channel object for a token the kernel granted; when it cannot be
// made the token goes back at once and the caller sees -50352 rather than a
// null with its status untouched, which would pass for success.
iDMAChannel *tBus::channelFor(uint32_t token, int32_t *status) {
  if (!token) return nullptr;
  void *memory = allocate(sizeof(tDMAChannel), allocationFlags ? uint32_t(kPimmManagerOwn) : 0, true);
  if (!memory) {
    int32_t own = 0;
    relinquishDMAResourcesFromUser(token, &own);
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  auto *channel = new (memory) tDMAChannel(token, status);
  if (status && palIsError(*status)) {
    int32_t own = 0;
    relinquishDMAResourcesFromUser(token, &own);
    delete channel;
    return nullptr;
  }
  return channel;
}

iDMAChannel *tBus::reserveDMAResources(int32_t *status) {
  return channelFor(reserveDMAResourcesFromUser(status), status);
}

iDMAChannel *tBus::reserveDMAResources(unsigned int requestLine, unsigned int channel, int32_t *status) {
  return channelFor(reserveDMAResourcesFromUser(requestLine, channel, status), status);
}

iDMAChannel *tBus::reserveDMAResources(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                       unsigned int channel2, unsigned int mode, int32_t *status) {
  return channelFor(reserveDMAResourcesFromUser(requestLine1, channel1, requestLine2, channel2, mode, status), status);
}

void tBus::relinquishDMAResources(iDMAChannel *&channel, int32_t *status) {
  if (!channel) return;
  relinquishDMAResourcesFromUser(channel->getMasterObject(), status);
  delete channel;
  channel = nullptr;
}

// ----------------------------------------------------------------- windows

unsigned long *tBus::reserveWindowResources(tBusWindowType type, unsigned int window, unsigned long offset,
                                            unsigned long length, int32_t *status) {
  if (type & 0x40000000u) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  return _reserveWindowResources(1, 0, tBusWindowType(type & kBusWindowTypeMask), window, offset, length, status);
}

unsigned long *tBus::_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                             unsigned int window, unsigned long offset, unsigned long length,
                                             int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  void *memory = allocate(sizeof(tBusWindowRecord), allocationFlags ? uint32_t(kPimmManagerOwn) : 0, false);
  if (!memory) {
    palSetError(status, kPalErrMemoryFull);  // the allocator's status, as for every allocation failure here
    return nullptr;
  }
  unsigned long address = 0;
  unsigned int token = 0;
  reserveWindowResourcesFromUser(toProcess, kernelOnly, type, window, offset, length, address, token, status);
  // The kernel issues no token 0: without a status pointer that is how a
  // failure shows.
  if ((status && palIsError(*status)) || !token) {
    release(memory);
    return nullptr;
  }
  auto *record = new (memory) tBusWindowRecord;
  record->address = address;
  record->self = record;
  record->token = token;
  return &record->address;
}

void tBus::relinquishWindowResources(unsigned long *&window, int32_t *status) {
  if (!window) return;
  auto *record = reinterpret_cast<tBusWindowRecord *>(window);
  if (record->self != record) return palSetError(status, kPalErrNullOrUnregistered);
  relinquishWindowResourcesFromUser(record->token, status);
  record->self = nullptr;  // the mark goes with the record
  release(record);
}
