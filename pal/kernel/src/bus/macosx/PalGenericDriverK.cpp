// The device-driver base: start's hook order, the device object, the
// registration with PalKernelService, a teardown that runs once, and the
// power pattern the concrete drivers share.
#include "qv/pal/kernel/PalGenericDriver.h"
#include "deviceConfigReaderK.h"

#include <string.h>

#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/pimmPackageK.h"

#include "bus/busCommonPrivK.h"

namespace {

// Carries a kernel driver from start to teardown: start runs the device-specific hooks in a fixed
// order with one shared status, building a device object in the kernel tree with its OS attributes
// and configuration, and stops again on any error. A successful start registers the driver's node
// with PalKernelService. stop, terminate and palDriverTeardown all go through teardown, whose lock
// and flag make tearDownOnce run at most once per started driver. A shared three-state power
// scheme maps power states onto suspending and restoring the device object, and palDriverOfDevice
// recovers the driver from the pointer bytes stored on its device.
void deleteThroughTree(iDevice *&device) {
  if (tDeviceTree *tree = kernelTree()) tree->deleteDeviceObject(device);
  device = nullptr;
}

template <class T, class Key>
void setVectorAttribute(iDevice *device, Key key, uint32_t count, const T *records, int32_t *status) {
  // Does nothing after an earlier error; a failed append reports memory full and sets no
  // attribute.
  if (palIsError(*status)) return;
  tSSVector<T> v;
  bool ok = true;
  for (uint32_t i = 0; ok && i < count; ++i) ok = v.append(records[i]);
  if (!ok) return palSetError(status, kPalErrMemoryFull);
  device->set(key, v, status);
}

}  // namespace

OSDefineMetaClassAndAbstractStructors(PalGenericDriver, IOService)

    bool PalGenericDriver::init(OSDictionary *dictionary) {
  bool ok = IOService::init(dictionary);
  driverStarted_ = false;
  tornDown_ = false;
  // The lock is allocated once and kept across repeated init calls; init fails if it could not be
  // allocated.
  if (!teardownLock_) teardownLock_ = IORecursiveLockAlloc();
  return ok && teardownLock_;
}

void PalGenericDriver::free() {
  if (teardownLock_) IORecursiveLockFree(teardownLock_);
  teardownLock_ = nullptr;
  IOService::free();
}

IOService *PalGenericDriver::probe(IOService *provider, int32_t *score) { return IOService::probe(provider, score); }

uint32_t PalGenericDriver::getBridgeType() { return palFourCC("????"); }
void PalGenericDriver::deviceAddChildren(int32_t *) {}
void PalGenericDriver::deviceRemoveChildren(int32_t *) {}
void PalGenericDriver::deviceSpecificPowerManagementStart(int32_t *) {}
void PalGenericDriver::deviceSpecificPowerManagementStop(int32_t *) {}

bool PalGenericDriver::start(IOService *provider) {
  // A second start returns success without running any hook again.
  if (driverStarted_.exchange(true)) return true;
  int32_t status = 0;
  productId_ = vendorId_ = 0;
  device_ = nullptr;
  if (!IOService::start(provider)) return false;
  deviceSpecificStart(provider, &status);
  insertSelfIntoDeviceTree(&status);
  deviceAddChildren(&status);
  deviceSpecificPowerManagementStart(&status);
  // Each hook receives the status earlier hooks left; one error anywhere tears down everything
  // through stop, which reaches teardown because driverStarted_ is already set.
  if (palIsError(status)) {
    stop(provider);
    return false;
  }
  // Set only on success, so a failed start never calls the power-management stop hook.
  pmStarted_ = true;
  if (PalKernelService *service = PalKernelService::getPalProvider()) {
    node_.driver = this;
    service->registerDependentPersonality(&node_);
  }
  return true;
}

void PalGenericDriver::insertSelfIntoDeviceTree(int32_t *status) {
  // Without gInfCollection no device object is made and no error is reported.
  if (palIsError(*status) || !gInfCollection) return;
  tDeviceTree *tree = kernelTree();
  device_ = tree ? tree->newDeviceObject() : nullptr;
  if (!device_) return palSetError(status, kPalErrMemoryFull);
  device_->set(kDevEnumAttrBusType, getBusType(), status);
  device_->set(kDevEnumAttrEnumerator, palFourCC("  os"), status);
  // A placeholder bridge type until the configuration has been read; the real one from
  // getBridgeType is set just before insertion.
  device_->set(kDevEnumAttrBridgeType, palFourCC("????"), status);
  uint32_t handle = device_->get(kDevU32AttrHandle, status);
  device_->set(kDevOSAttrHandle, sizeof handle, &handle, status);
  deviceSpecificAttributesInit(status);
  if (palIsError(*status)) return deleteThroughTree(device_);

  // The configuration steps use their own status; any failure deletes the object and becomes not
  // applicable for the caller.
  int32_t fresh = 0;
  PalGenericDriver *self = this;
  // The driver pointer is stored as its raw bytes, which palDriverOfDevice copies back.
  device_->set(kDevOSAttrDriver, sizeof self, &self, &fresh);
  auto *d = static_cast<tDevice *>(device_);
  // The provider's registry properties first; the INF entry's values win.
  deviceReadRegistryConfiguration(d, getProvider(), &fresh);
  d->_readConfigurationFromOS(&fresh);
  d->_setOSDefaults(&fresh);
  if (palIsError(fresh)) {
    deleteThroughTree(device_);
    return palSetError(status, kPalErrNotApplicable);
  }
  device_->set(kDevEnumAttrBridgeType, getBridgeType(), status);
  tree->insertDeviceObject(device_, nullptr, status);
  if (palIsError(*status)) deleteThroughTree(device_);
}

void PalGenericDriver::teardown() {
  // A driver that never started, or whose init left no lock, has nothing to tear down.
  if (!driverStarted_ || !teardownLock_) return;
  IORecursiveLockLock(teardownLock_);
  if (!tornDown_.exchange(true)) tearDownOnce();
  IORecursiveLockUnlock(teardownLock_);
}

void PalGenericDriver::tearDownOnce() {
  int32_t status = 0;
  // Unregistering comes first, so PalKernelService no longer reaches this driver while it is
  // dismantled.
  if (PalKernelService *service = PalKernelService::getPalProvider()) service->unregisterDependentPersonality(&node_);
  node_.driver = nullptr;
  if (pmStarted_) deviceSpecificPowerManagementStop(&status);
  tDeviceTree *tree = kernelTree();
  // The device object is removed from the tree and deleted only when the bus manager, object and
  // tree all exist; deviceSpecificStop runs in every case.
  if (iBusManager::getBusManager() && device_ && tree) {
    int32_t status2 = 0;
    deviceRemoveChildren(&status2);
    tree->removeDeviceObject(device_, &status2);
    tree->deleteDeviceObject(device_);
    device_ = nullptr;
  }
  deviceSpecificStop(&status);
}

void PalGenericDriver::stop(IOService *provider) {
  teardown();
  IOService::stop(provider);
}

bool PalGenericDriver::terminate(IOOptionBits options) {
  teardown();
  return IOService::terminate(options);
}

void PalGenericDriver::sharedPowerManagementStart(int32_t *status) {
  if (palIsError(*status)) return;
  // Index 0 is off, 1 doze and 2 on; sharedSetPowerState uses the same numbers.
  static IOPMPowerState states[3] = {
      {kIOPMPowerStateVersion1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {kIOPMPowerStateVersion1, 0, kIOPMDoze, kIOPMDoze, 0, 0, 0, 0, 0, 0, 0, 0},
      {kIOPMPowerStateVersion1, 0, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  PMinit();
  registerPowerDriver(this, states, 3);
  if (IOService *nub = getProvider()) nub->joinPMtree(this);
}

void PalGenericDriver::sharedPowerManagementStop(int32_t *) { PMstop(); }

IOReturn PalGenericDriver::sharedSetPowerState(unsigned long state) {
  int32_t status = 0;
  tDeviceTree *tree = kernelTree();
  // Always acknowledges at once; a state outside 0 to 2 changes nothing, and status errors are not
  // reported.
  if (!tree || !device_) return kIOPMAckImplied;
  if (state == 2)
    tree->restoreDeviceObject(device_, &status);
  else if (state == 1)
    tree->suspendDeviceObject(device_, 10, &status);
  else if (state == 0)
    tree->suspendDeviceObject(device_, 0, &status);
  return kIOPMAckImplied;
}

void PalGenericDriver::setSignalAttribute(iDevice *device, uint32_t key, uint32_t count, const tDevSignal *records,
                                          int32_t *status) {
  setVectorAttribute(device, tDevAttributeSignal(key), count, records, status);
}

void PalGenericDriver::setAddressAttribute(iDevice *device, uint32_t key, uint32_t count, const tDevAddress *records,
                                           int32_t *status) {
  setVectorAttribute(device, tDevAttributeAddress(key), count, records, status);
}

PalGenericDriver *palDriverOfDevice(iDevice *device, int32_t *status) {
  if (!device || palIsError(*status)) return nullptr;
  int32_t local = 0;
  // The get returns an allocated copy of the stored bytes, which every path frees with _memDelete.
  void *copy = device->get(kDevOSAttrDriver, &local);
  if (!copy || palIsError(local)) {
    if (copy) _memDelete(copy);
    palSetError(status, kPalErrNotPossible);
    return nullptr;
  }
  OSObject *object = nullptr;
  memcpy(&object, copy, sizeof object);
  _memDelete(copy);
  // Yields null when the stored object is not a PalGenericDriver.
  return OSDynamicCast(PalGenericDriver, object);
}

// PalKernelService's stop tears every registered driver down through this.
void palDriverTeardown(IOService *driver) {
  // Other drivers are asked to terminate instead.
  if (auto *d = OSDynamicCast(PalGenericDriver, driver))
    d->teardown();
  else
    driver->terminate();
}
