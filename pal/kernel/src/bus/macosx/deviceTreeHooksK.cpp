// The device tree's platform hooks in the kernel: the host buses, PCI-to-PCI
// bridges found in the registry, the link to the INF database (its
// personality listener), and the per-device store this platform lacks.
#include "deviceTreeHooksK.h"

#include <qv/platform/kernel/kpi/IOPCIDevice.h>

#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"

namespace {

// Non-null only between a successful palStartOS and the next palStopOS, so stopping without a
// registered listener does nothing.
iInfCollectionListener *gDeviceTreeInfListener = nullptr;

// Every registered entry below start in the service plane, depth first.
template <class F>
void walkServicePlane(IORegistryEntry *start, const F &visit) {
  // Visits each child before that child's own children, depth first. A null iterator means nothing
  // below start is visited, and each level's iterator is released once its children are done.
  OSIterator *it = start->getChildIterator(gIOServicePlane);
  if (!it) return;
  while (auto *child = OSDynamicCast(IORegistryEntry, it->getNextObject())) {
    visit(child);
    walkServicePlane(child, visit);
  }
  it->release();
}

}  // namespace

bool palGetSupportedHostBuses(tSSVector<uint32_t> &buses, int32_t *status) {
  // Appends ' pci' then ' usb'. On a failed append the status becomes memory full and the event is
  // logged, and any code already appended stays in buses.
  for (uint32_t code : {palFourCC(" pci"), palFourCC(" usb")}) {
    if (!buses.append(code)) {
      palSetError(status, kPalErrMemoryFull);
      _palLogEvent("palkern", "./source/bus/macosx/pddevMacOSXK:280 - ", kPalLogWarning, "",
                   "getSupportedHostBuses: Memory full. status=%d\n", *status);
      return false;
    }
  }
  return true;
}

void palStartOS(tDeviceTree *, int32_t *status) {
  // Does nothing when an earlier step already failed or there is no INF database to listen to.
  if (palIsError(*status) || !gInfCollection) return;
  gDeviceTreeInfListener = infPersonalityListener();
  gInfCollection->addListener(gDeviceTreeInfListener, status);
  // A failed addListener clears the pointer, so palStopOS will not remove a listener that was
  // never added.
  if (palIsError(*status)) gDeviceTreeInfListener = nullptr;
}

void palStopOS(tDeviceTree *) {
  if (!gInfCollection || !gDeviceTreeInfListener) return;
  gInfCollection->removeListener(gDeviceTreeInfListener);
  gDeviceTreeInfListener = nullptr;
}

void palLocateAndInsertPCIBridges(tDeviceTree *tree, int32_t *status) {
  // Walks the whole service plane from the registry root. Every IOPCIBridge has its configuration
  // read, but only a PCI-to-PCI bridge whose primary and secondary bus numbers differ becomes a
  // device object.
  if (palIsError(*status)) return;
  IORegistryEntry *root = IORegistryEntry::getRegistryRoot();
  if (!root) return palSetError(status, kPalErrOsCall);
  // Set after a failed allocation or insert. The walk itself cannot be cut short, so every later
  // visit returns at once.
  bool stop = false;
  walkServicePlane(root, [&](IORegistryEntry *entry) {
    auto *bridge = OSDynamicCast(IOPCIBridge, entry);
    if (stop || !bridge) return;
    uint16_t vendor = bridge->configRead16(bridge->getBridgeSpace(), 0x00);
    uint16_t device = bridge->configRead16(bridge->getBridgeSpace(), 0x02);
    uint16_t subVendor = bridge->configRead16(bridge->getBridgeSpace(), 0x2C);
    uint16_t sub = bridge->configRead16(bridge->getBridgeSpace(), 0x2E);
    uint8_t primary = bridge->configRead8(bridge->getBridgeSpace(), 0x18);
    uint8_t secondary = bridge->configRead8(bridge->getBridgeSpace(), 0x19);
    // Host bridges, and bridges that report the same bus on both sides, return here after their
    // reads with nothing inserted.
    if (!OSDynamicCast(IOPCI2PCIBridge, entry) || primary == secondary) return;
    iDevice *d = tree->newDeviceObject();
    if (!d) {
      palSetError(status, kPalErrMemoryFull);
      stop = true;
      return;
    }
    IOPCIAddressSpace space = bridge->getBridgeSpace();
    d->set(kDevEnumAttrBusType, palFourCC(" pci"), status);
    d->set(kDevU32AttrBusNumber, uint32_t(primary), status);
    d->set(kDevEnumAttrEnumerator, palFourCC("  os"), status);
    // The bridge's address-space bits carry the device number in bits 11 to 15 and the function in
    // bits 8 to 10; bits 0x1A00 give socket 3 and function 2.
    d->set(kDevU32AttrSocket, uint32_t((space.bits >> 11) & 0x1F), status);
    d->set(kDevU32AttrFunction, uint32_t((space.bits >> 8) & 0x7), status);
    d->set(kDevEnumAttrBridgeType, palFourCC(" pci"), status);
    d->set(kDevU32AttrBridgeNumber, uint32_t(secondary), status);
    d->set(kDevEnumAttrChildEnumerator, palFourCC("  os"), status);
    d->set(kDevU32AttrActualVendor, uint32_t(vendor), status);
    d->set(kDevU32AttrActualProduct, uint32_t(device), status);
    d->set(kDevU32AttrSubsystemVendor, uint32_t(subVendor), status);
    d->set(kDevU32AttrSubsystemProduct, uint32_t(sub), status);
    // A status error left by any of the shared set calls or by the insert deletes the object and
    // stops further insertions.
    tree->insertDeviceObject(d, nullptr, status);
    if (palIsError(*status)) {
      tree->deleteDeviceObject(d);
      stop = true;
    }
  });
}

// ------------------------------------------------------------ per-device store

tUnsupportedDeviceAccessor::~tUnsupportedDeviceAccessor() = default;
// Each operation only reports not supported and touches neither the device nor any out-parameter.
void tUnsupportedDeviceAccessor::open(iDevice *, int32_t *status) { palSetError(status, kPalErrNotSupported); }
void tUnsupportedDeviceAccessor::setValue(iDevice *, uint32_t, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
void tUnsupportedDeviceAccessor::store(iDevice *, uint32_t, const tDevUserData *, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
tDevUserData *tUnsupportedDeviceAccessor::entryAt(iDevice *, uint32_t, tDevUserData *, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return nullptr;
}

// A null status is replaced by a local one so callers may pass none. A status that has already
// failed returns nullptr without allocating.
tUnsupportedDeviceAccessor *newUnsupportedDeviceAccessor(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  auto *a = new tUnsupportedDeviceAccessor;
  if (!a) *status = kPalErrMemoryFull;
  return a;
}
