// The PCI driver: claims the nub, publishes its ids and BARs as device
// attributes, turns BAR physical addresses into kernel ones, and carries
// the device's interrupt (a filter at interrupt level, deferred work on a
// private work loop) for the interrupt group of the bus code.
#include "qv/pal/kernel/pciK.h"

#include "qv/pal/palThread.h"

// ------------------------------------------------------------ interrupt group

tInterruptGroupMacOSX::tInterruptGroupMacOSX(iDevice *device, int32_t *status) {
  // The lock is requested as an ISR lock that disables interrupts while held; _runAtomicOperation
  // runs every atomic operation under it, and a failed open leaves lock_ null, which that method
  // reports as kPalErrMemoryFull.
  iSync::tParam p;
  p.species = iSync::kSpeciesIsrLock;
  p.capabilities = iSync::kCapIsrDisablesInterrupts;
  lock_ = syncOpen(p, status);
  // OSDynamicCast yields null when the device's driver is not a PalPciDriver; that case is
  // reported as kPalErrNotPossible and leaves driver_ null, so _registerForInterrupts refuses
  // later too.
  PalGenericDriver *d = palDriverOfDevice(device, status);
  driver_ = OSDynamicCast(PalPciDriver, d);
  if (driver_)
    driver_->retain();  // the group may outlive a hot removal's driver stop
  else
    palSetError(status, kPalErrNotPossible);
}

// The close status is dropped; the driver reference taken in the constructor is released here,
// after the lock.
tInterruptGroupMacOSX::~tInterruptGroupMacOSX() {
  int32_t s = 0;
  if (lock_) syncClose(lock_, &s);
  OSSafeReleaseNULL(driver_);
}

// Each secondary interrupt gets its own cookie, whose interrupt event source lives on the driver's
// work loop; on failure the cookie is released and null returned, so callers must treat null as
// having no deferred path.
void *tInterruptGroupMacOSX::_createSecondaryInterruptCookie() {
  auto *cookie = new tInterruptCookie;
  int32_t status = 0;
  cookie->registerSecondaryInterrupt(driver_, &status);
  if (palIsError(status)) {
    cookie->release();
    return nullptr;
  }
  return cookie;
}

// The cookie is taken by reference and nulled, so a second call returns early; its event source
// leaves the work loop before the cookie's last reference goes.
void tInterruptGroupMacOSX::_destroySecondaryInterruptCookie(void *&cookie) {
  if (!cookie) return;
  auto *c = static_cast<tInterruptCookie *>(cookie);
  c->unregisterSecondaryInterrupt();
  c->release();
  cookie = nullptr;
}

// The cookie's event source later runs PalPciDriver::handleSecondaryInterrupt on the work loop,
// which hands this same entry back to the group's _serviceSoftwareInterrupt.
void tInterruptGroupMacOSX::_postSecondaryInterrupt(tISRData *entry) {
  if (!entry) return;
  if (auto *c = static_cast<tInterruptCookie *>(entry->cookie)) c->signalInterrupt(entry);
}

// A missing driver gives kPalErrNotPossible; otherwise the driver's own status is returned, e.g.
// kPalErrOsCall when the driver is stopped or the filter is already hooked.
int32_t tInterruptGroupMacOSX::_registerForInterrupts() {
  int32_t status = 0;
  if (!driver_) return kPalErrNotPossible;
  driver_->registerForInterrupts(this, &status);
  return status;
}

// Returns 0 whether or not a filter was hooked.
int32_t tInterruptGroupMacOSX::_unregisterForInterrupts() {
  if (driver_) driver_->unregisterForInterrupts();
  return 0;
}

// _setLockState is 1 only between acquire and release; the lock's own status is ignored and the
// operation's result is returned.
int32_t tInterruptGroupMacOSX::_runAtomicOperation(iBusAtomicOperation &operation) {
  if (!lock_) return kPalErrMemoryFull;
  int32_t s = 0;
  lock_->acquire(iSync::kTimeoutInfinite, &s);
  _setLockState(1);
  int32_t r = operation.operateAtomically();
  _setLockState(0);
  lock_->release(&s);
  return r;
}

// ------------------------------------------------------------ cookie

OSDefineMetaClassAndStructors(tInterruptCookie, OSObject)

    bool tInterruptCookie::init() {
  isrData_ = nullptr;
  driver_ = nullptr;
  source_ = nullptr;
  return OSObject::init();
}

// The first entry stored stays: once isrData_ is non-null, later calls leave it unchanged until
// unregisterSecondaryInterrupt clears it.
void tInterruptCookie::setISRData(void *data) {
  void *none = nullptr;
  isrData_.compare_exchange_strong(none, data);
}

// init runs again so the cookie starts empty each time; no reference is taken on the driver, and a
// null driver or a work loop that refuses the source gives kPalErrOsCall.
void tInterruptCookie::registerSecondaryInterrupt(PalPciDriver *driver, int32_t *status) {
  init();
  driver_ = driver;
  source_ = driver ? driver->addSecondaryToWorkLoop(this) : nullptr;
  if (!source_) palSetError(status, kPalErrOsCall);
}

// The source leaves the work loop, and loses its reference there, before the fields are cleared.
void tInterruptCookie::unregisterSecondaryInterrupt() {
  if (driver_ && source_) driver_->removeSecondaryFromWorkLoop(source_);
  isrData_ = nullptr;
  driver_ = nullptr;
  source_ = nullptr;
}

// The entry is stored before interruptOccurred queues the source's action, so
// handleSecondaryInterrupt finds it.
void tInterruptCookie::signalInterrupt(void *isrData) {
  setISRData(isrData);
  if (source_) source_->interruptOccurred(this, driver_ ? driver_->getProvider() : nullptr, 0);
}

// ------------------------------------------------------------ driver

OSDefineMetaClassAndStructors(PalPciDriver, PalGenericDriver)

    IOReturn PalPciDriver::setPowerState(unsigned long state, IOService *) {
  return sharedSetPowerState(state);
}
uint32_t PalPciDriver::getBusType() { return palFourCC(" pci"); }
uint32_t PalPciDriver::getBridgeType() { return palFourCC("????"); }
// Each getter returns 0 once nub_ is null; offsets 0x2C, 0x2E and 0x08 are the subsystem vendor,
// subsystem and revision fields of the standard PCI configuration header.
uint32_t PalPciDriver::getBusNumber() { return nub_ ? nub_->getBusNumber() : 0; }
uint32_t PalPciDriver::getSocketNumber() { return nub_ ? nub_->getDeviceNumber() : 0; }
uint32_t PalPciDriver::getFunctionNumber() { return nub_ ? nub_->getFunctionNumber() : 0; }
uint32_t PalPciDriver::getSubsystemVendorID() { return nub_ ? nub_->configRead16(0x2C) : 0; }
uint32_t PalPciDriver::getSubsystemID() { return nub_ ? nub_->configRead16(0x2E) : 0; }
uint32_t PalPciDriver::getRevisionID() { return nub_ ? nub_->configRead8(0x08) : 0; }

void PalPciDriver::deviceSpecificStart(IOService *provider, int32_t *status) {
  if (palIsError(*status)) return;
  // Every field is cleared before anything can fail, so stop and registerForInterrupts see null
  // for whatever was not set here.
  for (IOMemoryMap *&m : bars_) m = nullptr;
  workLoop_ = nullptr;
  filter_ = nullptr;
  group_ = nullptr;
  // A nub held from an earlier start is released before the new provider is taken.
  OSSafeReleaseNULL(nub_);
  nub_ = OSDynamicCast(IOPCIDevice, provider);
  if (!nub_) return palSetError(status, kPalErrOsCall);
  nub_->retain();
  // Memory, I/O and bus-master decoding are switched on before the ids at config offsets 0
  // (vendor) and 2 (device) are read.
  nub_->setMemoryEnable(true);
  nub_->setIOEnable(true, false);
  nub_->setBusMasterEnable(true);
  productId_ = nub_->configRead16(2);
  vendorId_ = nub_->configRead16(0);
  workLoop_ = IOWorkLoop::workLoop();
  if (!workLoop_) palSetError(status, kPalErrMemoryFull);
}

void PalPciDriver::deviceSpecificAttributesInit(int32_t *status) {
  if (palIsError(*status) || !device_) return;
  device_->set(kDevU32AttrSubsystemVendor, getSubsystemVendorID(), status);
  device_->set(kDevU32AttrSubsystemProduct, getSubsystemID(), status);
  device_->set(kDevU32AttrBusNumber, getBusNumber(), status);
  device_->set(kDevU32AttrActualProduct, productId_, status);
  device_->set(kDevU32AttrSocket, getSocketNumber(), status);
  device_->set(kDevU32AttrFunction, getFunctionNumber(), status);
  device_->set(kDevU32AttrRevision, getRevisionID(), status);
  device_->set(kDevU32AttrActualVendor, vendorId_, status);
  // Offset 0x3D is the PCI interrupt pin; when it is non-zero, one interrupt signal (type 1,
  // number 0) is published.
  if (nub_->configRead8(0x3D) != 0) {
    tDevSignal interrupt;
    interrupt.type = 1;
    interrupt.number = 0;
    setSignalAttribute(device_, 0, 1, &interrupt, status);
  }
  if (palIsError(*status)) return;
  tDevAddress io[6], memory[6];
  uint32_t ioCount = 0, memoryCount = 0;
  // The six BARs sit at 0x10, 0x14 … 0x24, e.g. i = 2 reads 0x18; the maps stay in bars_ for
  // mapDevicePhysicalAddress and are released at stop.
  for (unsigned i = 0; i < 6; ++i) {
    uint8_t reg = uint8_t(0x10 + 4 * i);
    bars_[i] = nub_->mapDeviceMemoryWithRegister(reg);
    if (!bars_[i]) continue;
    IOByteCount run = 0;
    IOMemoryDescriptor *md = bars_[i]->getMemoryDescriptor();
    uint64_t physical = md->getPhysicalSegment(0, &run);
    if (!physical) physical = md->getAddress();  // an I/O window: its port base
    tDevAddress record;
    record.space = 0;
    record.occurrence = 0;
    record.offset = physical;
    record.count = bars_[i]->getLength();
    // Bit 0 of a raw BAR set marks I/O space, so that record goes to io; otherwise it goes to
    // memory.
    if (nub_->configRead32(reg) & 1)
      io[ioCount++] = record;
    else
      memory[memoryCount++] = record;
  }
  // Memory windows are published with space 1 and I/O windows with space 0, each only when at
  // least one was found.
  if (memoryCount) setAddressAttribute(device_, 1, memoryCount, memory, status);
  if (ioCount) setAddressAttribute(device_, 0, ioCount, io, status);
}

// Only an exact match with a BAR's first physical segment counts: with a BAR at 0xF0000000, that
// address returns its kernel base, but 0xF0000010 or 0 gives kPalErrNullOrUnregistered.
uint64_t PalPciDriver::mapDevicePhysicalAddress(uint64_t physicalAddress, int32_t *status) {
  if (palIsError(*status)) return 0;
  for (IOMemoryMap *m : bars_) {
    if (!m) continue;
    IOByteCount run = 0;
    if (m->getMemoryDescriptor()->getPhysicalSegment(0, &run) == physicalAddress && physicalAddress)
      return m->getVirtualAddress();
  }
  palSetError(status, kPalErrNullOrUnregistered);
  return 0;
}

void PalPciDriver::deviceSpecificStop(int32_t *) {
  // The filter leaves the work loop while the loop still exists; clearing group_ afterwards makes
  // a late filter call find no group.
  if (filter_) {
    workLoop_->disableAllInterrupts();
    workLoop_->removeEventSource(filter_);
    OSSafeReleaseNULL(filter_);
  }
  group_ = nullptr;
  OSSafeReleaseNULL(workLoop_);
  // Decoding is switched off before the BAR maps are released; nub_ itself is kept until free().
  if (nub_) {
    nub_->setMemoryEnable(false);
    nub_->setIOEnable(false);
    nub_->setBusMasterEnable(false);
  }
  for (IOMemoryMap *&m : bars_) OSSafeReleaseNULL(m);
}

void PalPciDriver::registerForInterrupts(void *group, int32_t *status) {
  if (palIsError(*status)) return;
  // Filter on nub interrupt 0: filterInterrupt decides at interrupt level, and the dummy action is
  // never queued because the filter returns false.
  if (!workLoop_ || !nub_ || filter_) return palSetError(status, kPalErrOsCall);  // stopped, or hooked already
  filter_ = IOFilterInterruptEventSource::filterInterruptEventSource(
      this, reinterpret_cast<IOInterruptEventSource::Action>(dummySecondaryInterrupt), filterInterrupt, nub_, 0);
  if (!filter_) return palSetError(status, kPalErrOsCall);
  // group_ is set before the source joins the work loop, so the first interrupt already finds it.
  group_ = static_cast<tInterruptGroup *>(group);
  workLoop_->disableAllInterrupts();
  IOReturn r = workLoop_->addEventSource(filter_);
  workLoop_->enableAllInterrupts();
  if (r != kIOReturnSuccess) {
    OSSafeReleaseNULL(filter_);
    group_ = nullptr;
    palSetError(status, kPalErrOsCall);
  }
}

// group_ is cleared even when no filter was hooked.
void PalPciDriver::unregisterForInterrupts() {
  if (filter_) {
    workLoop_->disableAllInterrupts();
    workLoop_->removeEventSource(filter_);
    OSSafeReleaseNULL(filter_);  // its last release unhooks it from the nub
  }
  group_ = nullptr;
}

// Each cookie gets a providerless interrupt event source, so it fires only through
// interruptOccurred in signalInterrupt; the creation reference goes to the caller and is dropped
// in removeSecondaryFromWorkLoop.
IOInterruptEventSource *PalPciDriver::addSecondaryToWorkLoop(OSObject *owner) {
  if (!workLoop_) return nullptr;
  IOInterruptEventSource *s = IOInterruptEventSource::interruptEventSource(owner, handleSecondaryInterrupt, nullptr, 0);
  if (!s) return nullptr;
  workLoop_->disableAllInterrupts();
  IOReturn r = workLoop_->addEventSource(s);
  workLoop_->enableAllInterrupts();
  if (r != kIOReturnSuccess) {
    s->release();
    return nullptr;
  }
  return s;
}

// After stop the work loop is gone, so the source is just released.
void PalPciDriver::removeSecondaryFromWorkLoop(IOInterruptEventSource *source) {
  if (!source) return;
  if (workLoop_) {
    workLoop_->disableAllInterrupts();
    workLoop_->removeEventSource(source);
    workLoop_->enableAllInterrupts();
  }
  source->release();
}

// group_ is read atomically; the group services level 0 here, and returning false keeps the filter
// source from queuing its action.
bool PalPciDriver::filterInterrupt(OSObject *owner, IOFilterInterruptEventSource *) {
  auto *d = static_cast<PalPciDriver *>(owner);
  if (tInterruptGroup *g = d->group_.load())
    g->_serviceHardwareInterrupt(tInterruptGroup::tInterruptGroupServiceLevel(0));
  return false;
}

// Runs on the work loop thread with the cookie as owner; the entry names its own group, so no
// driver state is needed.
void PalPciDriver::handleSecondaryInterrupt(OSObject *owner, IOInterruptEventSource *, int) {
  auto *cookie = static_cast<tInterruptCookie *>(owner);
  auto *entry = static_cast<tInterruptGroup::tISRData *>(cookie->getISRData());
  if (entry && entry->group) entry->group->_serviceSoftwareInterrupt(entry);
}

void PalPciDriver::dummySecondaryInterrupt(OSObject *, IOInterruptEventSource *, int) {}

// The nub reference taken at start is dropped only here, so the id getters still work between stop
// and free.
void PalPciDriver::free() {
  OSSafeReleaseNULL(nub_);
  PalGenericDriver::free();
}
