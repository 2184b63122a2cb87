// The inert bus object both builds share, the interface destructors and
// the deleters of bus objects.
#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palDMA.h"

namespace {

// Every member that can report a failure calls this helper to put kPalErrRemoved into the caller's
// status word.
void removed(int32_t *status) { palSetError(status, kPalErrRemoved); }
}  // namespace

// Defining the interfaces' defaulted destructors out of line gives each of them a single
// definition, here in this file.
iBus::~iBus() = default;
iBusInterruptResolver::~iBusInterruptResolver() = default;
iBusAtomicOperation::~iBusAtomicOperation() = default;
iDMAChannel::~iDMAChannel() = default;
iDMAErrorObserver::~iDMAErrorObserver() = default;
iDMASampleTransferredObserver::~iDMASampleTransferredObserver() = default;
iDMAPauseObserver::~iDMAPauseObserver() = default;
iDMATransferCompleteObserver::~iDMATransferCompleteObserver() = default;
iDMAInterruptObserver::~iDMAInterruptObserver() = default;

// Only the handle is set here; every other field keeps its in-class default.
tBusShell::tBusShell(unsigned int handle) : deviceHandle(handle) {}

// Takes over the demoted bus object's handle, reference count, user flags and shell list, and
// marks itself demoted so that its destructor unregisters.
tBusShell::tBusShell(_tDemotionData &data)
    : deviceHandle(data.deviceHandle),
      referenceCount(data.referenceCount),
      userFlags(data.userFlags),
      demoted(1),
      shellCount(data.shellCount),
      shells(data.shells) {}

tBusShell::~tBusShell() {
  // A shell made by demotion took over its bus object's registration.
  if (demoted) {
    // With no bus manager present, nothing is unregistered. The manager receives this shell as the
    // registered object and nullptr as the third argument.
    if (auto *m = static_cast<tBusManager *>(iBusManager::getBusManager()))
      m->unregisterBusObject(deviceHandle, this, nullptr);
  }
}

// Zeroing the token leaves the caller holding no address space.
void tBusShell::destroyAddressSpace(unsigned int &token) { token = 0; }
void tBusShell::flush(int32_t *status) { removed(status); }
void tBusShell::get(unsigned int, unsigned char *, unsigned int &, int32_t *status) { removed(status); }

// The two builds answer differently, so a kernel caller can tell this request was never supported
// from a device that has gone.
void tBusShell::readAndWrite(tBusSequence *, int32_t *status) {
#ifdef QV_PAL_KERNEL_BUILD
  // Kernel bus objects never provide sequences, removed or not.
  palSetError(status, kPalErrNotProvided);
#else
  removed(status);
#endif
}

// The relinquish calls only clear the caller's handle and leave status untouched, so releasing
// resources after removal does not report an error.
void tBusShell::relinquishDMAResources(iDMAChannel *&channel, int32_t *) { channel = nullptr; }
void tBusShell::relinquishInterruptResources(void *&handle, int32_t *) { handle = nullptr; }
void tBusShell::relinquishWindowResources(unsigned long *&window, int32_t *) { window = nullptr; }
void tBusShell::runAtomicOperation(iBusAtomicOperation &, int32_t *status) { removed(status); }
// Writes take no status word and are dropped silently.
void tBusShell::write(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, void *) {}
void tBusShell::write8(unsigned int, unsigned int, unsigned int, tBusTransferMode) {}
void tBusShell::write8(unsigned int, unsigned long, unsigned int, tBusTransferMode) {}
void tBusShell::write16(unsigned int, unsigned int, unsigned int, tBusTransferMode) {}
void tBusShell::write16(unsigned int, unsigned long, unsigned int, tBusTransferMode) {}
void tBusShell::write32(unsigned int, unsigned int, unsigned int, tBusTransferMode) {}
void tBusShell::write32(unsigned int, unsigned long, unsigned int, tBusTransferMode) {}
void tBusShell::write64(unsigned int, unsigned long, unsigned long, tBusTransferMode) {}
// Reads report no error and return zero; only getAndClearStatus below reveals the removal.
uint8_t tBusShell::read8(unsigned int, unsigned int, tBusTransferMode) { return 0; }
uint8_t tBusShell::read8(unsigned int, unsigned long, tBusTransferMode) { return 0; }
uint16_t tBusShell::read16(unsigned int, unsigned int, tBusTransferMode) { return 0; }
uint16_t tBusShell::read16(unsigned int, unsigned long, tBusTransferMode) { return 0; }
// The one-key form forwards with a zero second argument, so both forms fail the same way.
uint32_t tBusShell::get(tBusAttribute32Bit key, int32_t *status) { return get(key, 0u, status); }
uint32_t tBusShell::get(tBusAttribute32Bit, unsigned int, int32_t *status) {
  removed(status);
  return 0;
}
uint32_t tBusShell::read(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int) { return 0; }
uint32_t tBusShell::read32(unsigned int, unsigned int, tBusTransferMode) { return 0; }
uint32_t tBusShell::read32(unsigned int, unsigned long, tBusTransferMode) { return 0; }
uint64_t tBusShell::get(tBusAttribute64Bit, tBusWindowType, unsigned int, int32_t *status) {
  removed(status);
  return 0;
}
uint64_t tBusShell::read64(unsigned int, unsigned long, tBusTransferMode) { return 0; }
// Returns kPalErrRemoved on every call, whatever was asked, so polling the status after a read or
// write always shows the removal.
int32_t tBusShell::getAndClearStatus(unsigned int) { return kPalErrRemoved; }
uint32_t tBusShell::get(tBusAttributeEnumerated, unsigned int, int32_t *status) {
  removed(status);
  // The enumerated attribute answers kDevNotSet rather than zero.
  return kDevNotSet;
}
unsigned int tBusShell::createAddressSpace(tBusWindowType, unsigned int, unsigned int, int32_t *status) {
  removed(status);
  return 0;
}
unsigned int tBusShell::createAddressSpace(tBusWindowType, unsigned int, unsigned long, int32_t *status) {
  removed(status);
  return 0;
}
unsigned long *tBusShell::reserveWindowResources(tBusWindowType, unsigned int, unsigned long, unsigned long,
                                                 int32_t *status) {
  removed(status);
  return nullptr;
}
void *tBusShell::reserveInterruptResources(unsigned int, unsigned int, iBusInterruptResolver &, int32_t *status) {
  removed(status);
  return nullptr;
}
void *tBusShell::reserveInterruptResources(unsigned int, unsigned int, iBusInterruptResolver &, iBusInterruptResolver &,
                                           int32_t *status) {
  removed(status);
  return nullptr;
}
// All three DMA reservation forms fail, returning null with the removed status.
iDMAChannel *tBusShell::reserveDMAResources(int32_t *status) {
  removed(status);
  return nullptr;
}
iDMAChannel *tBusShell::reserveDMAResources(unsigned int, unsigned int, int32_t *status) {
  removed(status);
  return nullptr;
}
iDMAChannel *tBusShell::reserveDMAResources(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                                            int32_t *status) {
  removed(status);
  return nullptr;
}
uint32_t tBusShell::getMasterObject() { return 0; }
void tBusShell::_get(unsigned int, unsigned int &, void *, int32_t *status) { removed(status); }
void tBusShell::_set(unsigned int, unsigned int, void *, int32_t *status) { removed(status); }
void tBusShell::copyMemory(const tBusMemoryReference *, unsigned long, const tBusMemoryReference *, unsigned long,
                           const unsigned int *, unsigned int, int32_t *status) {
  removed(status);
}
void tBusShell::translateAddress(const tBusMemoryReference *, unsigned long, unsigned long, unsigned int &count,
                                 tBusMemoryTranslation *, int32_t *status) {
  // The count is cleared before the status is set, so a caller walking the translations finds
  // none.
  count = 0;
  removed(status);
}
void tBusShell::unmapMemory(tBusMemoryReference *&, int32_t *status) { removed(status); }
tBusMemoryReference *tBusShell::mapMemory(unsigned int, unsigned int, const tSSVector<tDevAddress> &, int32_t *status) {
  removed(status);
  return nullptr;
}
void *tBusShell::reserveInterruptResources(unsigned int, unsigned int, tBusInterruptStatusCode (*)(void *), void *,
                                           tBusInterruptStatusCode (*)(void *), void *, int32_t *status) {
  removed(status);
  return nullptr;
}
// Returns a value-initialized record, so none of the shell's own state is handed on.
tBusShell::_tDemotionData tBusShell::_prepareForDemotion() { return _tDemotionData{}; }
unsigned long *tBusShell::_reserveWindowResources(unsigned int, unsigned int, tBusWindowType, unsigned int,
                                                  unsigned long, unsigned long, int32_t *status) {
  removed(status);
  return nullptr;
}

// Drops one holder's reference and deletes the shell when the last one goes.
void busReleaseBusReference(tBusShell *bus) {
  // A null bus is ignored.
  if (!bus) return;
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  // The count is changed under the manager's lock when there is a manager. Without one, the
  // decrement runs unlocked.
  if (m) m->lock();
  // Example: a count of 2 becomes 1 and the shell stays; a count of 1 becomes 0 and the shell is
  // deleted while the lock is still held. A count that is already 0 is left alone and nothing is
  // deleted.
  if (bus->referenceCount && --bus->referenceCount == 0) delete bus;
  if (m) m->unlock();
}

// Takes the pointer by reference so the caller's copy can be nulled at the end.
void busDeleteBusObject(iBus *&bus) {
  if (!bus) return;
#ifdef QV_PAL_KERNEL_BUILD
  // Every kernel bus object is a shell underneath; its holders share it.
  busReleaseBusReference(static_cast<tBusShell *>(bus));
#else
  // Outside the kernel build, the object is deleted directly, without any reference counting.
  delete bus;
#endif
  // Cleared after either path, so the caller cannot reach the object again through this pointer.
  bus = nullptr;
}
