// The kernel's platform bus manager: the ' pci' and ' sim' flavors, process
// and thread numbers, device-memory windows (a BAR's kernel mapping, and its
// mapping into the calling process), and the PCI flavor's configuration and
// memory accessors and interrupt groups.
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/pimmK.h"
#include "qv/pal/palThread.h"
#include "qv/pal/kernel/pciK.h"

namespace {

template <class T>
T ones() {
  return T(~T(0));
}

}  // namespace

// ------------------------------------------------------------ bus manager

tBusManager *busNewMacOSXBusManager() { return new tBusManagerMacOSX(); }

// Registers the PCI flavor, then the simulated one only if the first succeeded; the status
// returned is the first failure, and a failed second registration leaves the first in place.
int32_t tBusManagerMacOSX::_startOS() {
  int32_t status = 0;
  registerBusFlavor(palFourCC(" pci"), busNewPCIFlavor, &status);
  if (!palIsError(status)) registerBusFlavor(palFourCC(" sim"), busNewSimulatedFlavor, &status);
  return status;
}

// Unregisters in the reverse of the registration order, with no status to report.
void tBusManagerMacOSX::_stopOS() {
  unregisterBusFlavor(palFourCC(" sim"), busNewSimulatedFlavor, nullptr);
  unregisterBusFlavor(palFourCC(" pci"), busNewPCIFlavor, nullptr);
}

// Both numbers come straight from the platform's process and thread utilities, widened to 64 bits.
uint64_t tBusManagerMacOSX::_getProcessNumber() { return tProcessUtility::getCurrentProcessId(); }
uint64_t tBusManagerMacOSX::_getThreadNumber() { return tThreadUtility::getCurrentThreadId(); }

// Without a device object a simulated window cannot be told from a real one, so this form always
// reports not supported and leaves the address untouched.
int32_t tBusManagerMacOSX::mapDeviceMemory(unsigned long &, const unsigned long &, const unsigned long &, uint32_t,
                                           uint32_t) {
  return kPalErrNotSupported;
}

// Resolves a window in up to three steps: I/O space returns the port range itself; memory space
// gets a kernel view, which is the physical value on a simulated bus or the driver's mapping
// otherwise; a per-process request then maps that kernel view into the calling process. On any
// failure address is set to 0 and the status says why.
int32_t tBusManagerMacOSX::mapDeviceMemory(iDevice *device, unsigned long &address, const unsigned long &physical,
                                           const unsigned long &size, uint32_t perProcess, uint32_t memorySpace) {
  int32_t status = 0;
  uint64_t kernel = 0;
  if (!device) return kPalErrNullOrUnregistered;
  if (!memorySpace) {
    // I/O ranges are port numbers, reached through accessors only: the
    // kernel view is the range itself, and no process gets one.
    if (perProcess) return kPalErrNotSupported;
    address = physical;
    return 0;
  }
  // The bus type comes from the device object, and simulated windows skip the driver entirely.
  if (device->get(kDevEnumAttrBusType, &status) == palFourCC(" sim")) {
    // A simulated window is kernel memory: never mapped into a process.
    if (perProcess) return kPalErrOffsetOutside;
    kernel = physical;
  } else {
    PalGenericDriver *driver = palDriverOfDevice(device, &status);
    // A missing driver with no error would otherwise give kernel 0 with a success status, so it is
    // made an explicit failure.
    if (!driver && !palIsError(status)) palSetError(&status, kPalErrNotPossible);
    kernel = driver ? driver->mapDevicePhysicalAddress(physical, &status) : 0;
  }
  // The kernel view comes first, and a per-process request replaces it below.
  address = palIsError(status) ? 0 : kernel;
  if (!palIsError(status) && perProcess) {
    uint64_t user = 0;
    // Status holds no error here, so the map's result replaces it; the size is passed as its low
    // 32 bits.
    status = pimmk::memoryMap(kernel, uint32_t(size), &user);
    address = palIsError(status) ? 0 : user;
  }
  return status;
}

// Only per-process memory windows hold a mapping of their own, so kernel views and I/O ranges are
// left alone, matching the choice made by perProcess and memorySpace when mapping.
void tBusManagerMacOSX::unmapDeviceMemory(const unsigned long &address, const unsigned long &, const unsigned long &,
                                          uint32_t perProcess, uint32_t memorySpace) {
  if (!perProcess || !memorySpace) return;
  uint64_t copy = address;
  pimmk::memoryUnmap(copy);
}

// ------------------------------------------------------------ PCI flavor

tBusFlavor *busNewPCIFlavor(iBus *bus, iDevice *device) { return new tBusFlavorPCIPlatform(bus, device); }

// Memory and I/O windows share one accessor built on MMIO loads and stores. A configuration window
// needs the device's PCI driver, found in the device tree by this flavor's handle. Any other type
// yields nullptr.
iBusAccessor *tBusFlavorPCIPlatform::createDeviceAccessor(iBus *onBus, tBusWindowType type) {
  if (type == kBusWindowMemory || type == kBusWindowIO) return new tBusAccessorPlatformMemorySpace(onBus);
  if (type != kBusWindowConfiguration) return nullptr;
  int32_t status = 0;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  iDevice *d = tree ? tree->retrieveDeviceObject(_getDeviceHandle(), &status) : nullptr;
  // A missing tree or device object with no error reported must still fail, else the driver lookup
  // below would run on null.
  if (!d && !palIsError(status)) palSetError(&status, kPalErrNullOrUnregistered);
  auto *accessor = new tBusAccessorPlatformConfigSpace(onBus);
  if (!accessor) return nullptr;
  // Each step runs only while status holds no error, so the first failure decides the outcome and
  // the half-built accessor is deleted below.
  if (!palIsError(status)) {
    PalGenericDriver *driver = palDriverOfDevice(d, &status);
    // The cast gives null when the device's driver is not a PalPciDriver, and that null becomes
    // not possible.
    accessor->driver = OSDynamicCast(PalPciDriver, driver);
    if (!accessor->driver) palSetError(&status, kPalErrNotPossible);
  }
  if (palIsError(status)) {
    delete accessor;
    return nullptr;
  }
  return accessor;
}

// Builds the group for the device found by this flavor's handle. The group's constructor reports
// through status, and a group built with an error is destroyed through the registered base rather
// than deleted.
tInterruptGroup *tBusFlavorPCIPlatform::createInterruptGroup(unsigned int) {
  int32_t status = 0;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  iDevice *d = tree ? tree->retrieveDeviceObject(_getDeviceHandle(), &status) : nullptr;
  if (!d) return nullptr;
  // A device without a PCI driver gets no group (its construction needs it).
  auto *group = new (0xFFFFFFFFu) tInterruptGroupMacOSX(d, &status);
  if (group && palIsError(status)) {
    tBusRegisteredBaseClass::destroy(group);
    return nullptr;
  }
  return group;
}

// ------------------------------------------------------------ accessors

IOPCIDevice *tBusAccessorPlatformConfigSpace::reach(const uint64_t &address, unsigned width, int &status) {
  // Each check sets status only when it holds no error yet, so the first failure in a run of
  // accesses is kept; a nullptr result tells the caller to skip the access.
  IOPCIDevice *nub = driver ? driver->getProvider() : nullptr;
  if (!nub) {
    if (status >= 0) status = kPalErrNullOrUnregistered;
    return nullptr;
  }
  if (!nub->isPresent()) {  // hot removal: the call ends with a status
    if (status >= 0) status = kPalErrOsCall;
    return nullptr;
  }
  // The whole offset goes up to the nub: it must lie inside the function's
  // space, else the access would land on another register.
  if (address >= nub->configSpaceSize() || width > nub->configSpaceSize() - address) {
    if (status >= 0) status = kPalErrOffsetOutside;
    return nullptr;
  }
  return nub;
}

// The value is cut to the access width, and the last argument is not read.
void tBusAccessorPlatformConfigSpace::write8(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  if (IOPCIDevice *n = reach(a, 1, s)) n->extendedConfigWrite8(a, uint8_t(v));
}
void tBusAccessorPlatformConfigSpace::write16(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  if (IOPCIDevice *n = reach(a, 2, s)) n->extendedConfigWrite16(a, uint16_t(v));
}
void tBusAccessorPlatformConfigSpace::write32(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  if (IOPCIDevice *n = reach(a, 4, s)) n->extendedConfigWrite32(a, v);
}
// 64-bit configuration accesses are refused rather than split into two 32-bit ones, and an earlier
// error in s is kept.
void tBusAccessorPlatformConfigSpace::write64(const uint64_t &, uint64_t, uint32_t, int &s) {
  if (s >= 0) s = kPalErrNotSupported;
}
uint8_t tBusAccessorPlatformConfigSpace::read8(const uint64_t &a, uint32_t, int &s) {
  IOPCIDevice *n = reach(a, 1, s);
  // A failed reach yields all ones with the status already set, so only the status tells it apart
  // from a register that really reads all ones.
  return n ? n->extendedConfigRead8(a) : ones<uint8_t>();
}
uint16_t tBusAccessorPlatformConfigSpace::read16(const uint64_t &a, uint32_t, int &s) {
  IOPCIDevice *n = reach(a, 2, s);
  return n ? n->extendedConfigRead16(a) : ones<uint16_t>();
}
uint32_t tBusAccessorPlatformConfigSpace::read32(const uint64_t &a, uint32_t, int &s) {
  IOPCIDevice *n = reach(a, 4, s);
  return n ? n->extendedConfigRead32(a) : ones<uint32_t>();
}
uint64_t tBusAccessorPlatformConfigSpace::read64(const uint64_t &, uint32_t, int &s) {
  if (s >= 0) s = kPalErrNotSupported;
  return 0;
}

namespace {
// Loads sizeof(T) bytes at the given address. A refused load reports offset outside, keeping any
// earlier error, and returns all ones like the configuration reads.
template <class T>
T memoryLoad(const uint64_t &address, int &status) {
  uint64_t v = 0;
  if (!IOPCIDevice::mmioLoad(address, sizeof(T), &v)) {
    if (status >= 0) status = kPalErrOffsetOutside;
    return ones<T>();
  }
  return T(v);
}
// Stores the low width bytes of value; a refused store leaves an earlier error in status
// untouched.
void memoryStore(const uint64_t &address, unsigned width, uint64_t value, int &status) {
  if (!IOPCIDevice::mmioStore(address, width, value) && status >= 0) status = kPalErrOffsetOutside;
}
}  // namespace

// The address goes to the MMIO store unchanged, with the value cut to the access width.
void tBusAccessorPlatformMemorySpace::write8(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  memoryStore(a, 1, uint8_t(v), s);
}
void tBusAccessorPlatformMemorySpace::write16(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  memoryStore(a, 2, uint16_t(v), s);
}
void tBusAccessorPlatformMemorySpace::write32(const uint64_t &a, uint32_t v, uint32_t, int &s) {
  memoryStore(a, 4, v, s);
}
// As in configuration space, 64-bit accesses are not supported in either direction.
void tBusAccessorPlatformMemorySpace::write64(const uint64_t &, uint64_t, uint32_t, int &s) {
  if (s >= 0) s = kPalErrNotSupported;
}
uint8_t tBusAccessorPlatformMemorySpace::read8(const uint64_t &a, uint32_t, int &s) {
  return memoryLoad<uint8_t>(a, s);
}
uint16_t tBusAccessorPlatformMemorySpace::read16(const uint64_t &a, uint32_t, int &s) {
  return memoryLoad<uint16_t>(a, s);
}
uint32_t tBusAccessorPlatformMemorySpace::read32(const uint64_t &a, uint32_t, int &s) {
  return memoryLoad<uint32_t>(a, s);
}
uint64_t tBusAccessorPlatformMemorySpace::read64(const uint64_t &, uint32_t, int &s) {
  if (s >= 0) s = kPalErrNotSupported;
  return 0;
}
