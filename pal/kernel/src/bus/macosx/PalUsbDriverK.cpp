// PalUsbDriver: descriptors, configuration and interfaces of a USB device,
// and its transfers (see PalUsbDriverK.h).
#include "qv/pal/kernel/PalUsbDriverK.h"

#include <string.h>

#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/usbKeldK.h"

OSDefineMetaClassAndStructors(PalUsbDriver, PalGenericDriver)

    namespace {
  // Matches every value of its field in an interface or pipe search.
  constexpr uint16_t kDontCare = kIOUSBFindInterfaceDontCare;

  // The first descriptor of that type from data, stepping by each one's
  // length while the offset is below length - 1; a zero length ends the walk.
  const uint8_t *findNextDescriptor(const uint8_t *data, uint32_t length, uint8_t type) {
    // A descriptor starts with its length byte and then its type byte, so off < length - 1 keeps
    // both readable; length > 0 stops length - 1 from wrapping. E.g. length 16 holding a 9-byte
    // type-2 descriptor, then type 4: off 0 skips 9, and off 9 returns data + 9.
    for (uint32_t off = 0; length > 0 && off < length - 1;) {
      if (data[off] == 0) return nullptr;
      if (data[off + 1] == type) return data + off;
      off += data[off];
    }
    return nullptr;
  }

  // The array is zero-filled; a count of 0 gives null, so callers that need a non-null array ask
  // for max(n, 1) and must free with that same count.
  template <class T>
  T *allocRecords(uint32_t count) {
    if (count == 0) return nullptr;
    void *p = IOMalloc(sizeof(T) * count);
    if (p) memset(p, 0, sizeof(T) * count);
    return static_cast<T *>(p);
  }

  // Matches any class, subclass, protocol and alternate setting, so FindNextInterface walks every
  // interface.
  IOUSBFindInterfaceRequest anyInterface() { return {kDontCare, kDontCare, kDontCare, kDontCare}; }

}  // namespace

// ------------------------------------------------------------ base hooks

IOService *PalUsbDriver::getProvider() const { return usbDevice_; }

uint32_t PalUsbDriver::getBusType() { return palFourCC(" usb"); }
uint32_t PalUsbDriver::getBridgeType() { return palFourCC(" usb"); }
uint32_t PalUsbDriver::getBusNumber() { return 0; }
// The socket number is the device's USB address.
uint32_t PalUsbDriver::getSocketNumber() { return usbDevice_ ? usbDevice_->GetAddress() : 0; }
// USB has no BARs: 0 with no error set.
uint64_t PalUsbDriver::mapDevicePhysicalAddress(uint64_t, int32_t *) { return 0; }
iDevice *PalUsbDriver::getDeviceObject() { return deviceObject(); }

IOReturn PalUsbDriver::setPowerState(unsigned long state, IOService *) { return sharedSetPowerState(state); }
void PalUsbDriver::deviceSpecificPowerManagementStart(int32_t *status) { sharedPowerManagementStart(status); }
void PalUsbDriver::deviceSpecificPowerManagementStop(int32_t *status) { sharedPowerManagementStop(status); }
nQVKELD100::iUSBDeviceDescriptor *PalUsbDriver::getUSBDeviceDescriptor() { return descriptor_; }

// Speeds in kbit/s: low 1500, full 12000, high 480000; any other speed, or no device (0xFF), gives
// the unknown four-character code.
uint32_t PalUsbDriver::getDeviceSpeed() {
  switch (usbDevice_ ? usbDevice_->GetSpeed() : 0xFF) {
    case kUSBDeviceSpeedLow:
      return 1500;
    case kUSBDeviceSpeedFull:
      return 12000;
    case kUSBDeviceSpeedHigh:
      return 480000;
  }
  return palFourCC("????");
}

// Shared by the device object and each interface child, so both carry the same ids and speed.
void PalUsbDriver::setUsbProperties(iDevice *device, int32_t *status) {
  device->set(kDevEnumAttrBusVariant, palFourCC("keld"), status);
  device->set(kDevU32AttrActualProduct, productId_, status);
  device->set(kDevU32AttrActualVendor, vendorId_, status);
  device->set(kDevEnumAttrTransferSpeed, getDeviceSpeed(), status);
  device->set(kDevEnumAttrMaxTransferSpeed, palFourCC("????"), status);
}

void PalUsbDriver::deviceSpecificAttributesInit(int32_t *status) {
  if (palIsError(*status)) return;
  iDevice *d = deviceObject();
  if (!d) return;
  setUsbProperties(d, status);
  d->set(kDevEnumAttrBridgeType, palFourCC(" usb"), status);
  d->set(kDevU32AttrBridgeNumber, usbDevice_->GetAddress(), status);
  // The parent holds 0xFFFFFFFF here, while each interface child holds its interface index (set in
  // configureDevice).
  d->set(kDevU32AttrStored21, 0xFFFFFFFFu, status);
  // The descriptor object was made before the device object existed.
  if (descriptor_) descriptor_->setSerialIdentifier(*status);
}

// --------------------------------------------------------- start and stop

void PalUsbDriver::deviceSpecificStart(IOService *provider, int32_t *status) {
  if (palIsError(*status)) return;
  // Start order matters: pipe zero goes into slot 0 of both tables, the device is opened, then the
  // device descriptor, configuration descriptors, configuration 1 and the descriptor object
  // follow; each step returns early once an error is set, so one failure skips the rest.
  usbDevice_ = OSDynamicCast(IOUSBDevice, provider);
  if (!usbDevice_) return palSetError(status, kPalErrOsCall);
  productId_ = usbDevice_->GetProductID();
  vendorId_ = usbDevice_->GetVendorID();
  interfaces_ = nullptr;
  interfaceCount_ = 0;
  activeConfig_ = 0;
  configs_ = nullptr;
  configCount_ = 0;
  descriptor_ = nullptr;
  memset(in_, 0, sizeof in_);
  memset(out_, 0, sizeof out_);
  // The control endpoint serves both directions, so both tables share it in slot 0;
  // deleteEndpoints never touches slot 0.
  in_[0].pipe = out_[0].pipe = usbDevice_->GetPipeZero();
  if (!usbDevice_->open(this)) palSetError(status, kPalErrOsCall);
  loadDeviceDesc(status);
  getConfigDescs(status);
  configureDevice(1, status);
  if (!palIsError(*status)) {
    descriptor_ = new (status) nQVKELD100::tUSBDeviceDescriptor(this, *status);
    if (!descriptor_) palSetError(status, kPalErrMemoryFull);
  }
  // deleteInterfaces returns early on an error status, so it gets a fresh one here;
  // freeDescriptors then drops whatever records were built.
  if (palIsError(*status)) {
    delete descriptor_;
    descriptor_ = nullptr;
    int32_t fresh = 0;
    deleteInterfaces(&fresh);
    freeDescriptors();
  }
}

// A status that already holds an error skips the whole teardown, closing of the device included.
void PalUsbDriver::deviceSpecificStop(int32_t *status) {
  if (palIsError(*status)) return;
  delete descriptor_;
  descriptor_ = nullptr;
  deleteInterfaces(status);
  // The records go in any case: nothing refers to them once the interfaces
  // and the descriptor object are gone.
  freeDescriptors();
  if (usbDevice_) {
    usbDevice_->close(this);
    usbDevice_ = nullptr;
  }
}

// A standard GET_DESCRIPTOR for the 18-byte device descriptor; byte 17 is the configuration count,
// zeroed first and on failure so getConfigDescs never reads stale data, and a short read counts as
// failure.
void PalUsbDriver::loadDeviceDesc(int32_t *status) {
  if (palIsError(*status)) return;
  deviceDesc_[17] = 0;
  IOUSBDevRequest r{0x80, 6, 0x0100, 0, 18, deviceDesc_, 0};
  if (usbDevice_->DeviceRequest(&r) != kIOReturnSuccess || r.wLenDone < 18) {
    deviceDesc_[17] = 0;
    palSetError(status, kPalErrTransferFailed);
  }
}

void PalUsbDriver::loadDescriptors(int32_t *status) {
  loadDeviceDesc(status);
  getConfigDescs(status);
}

const uint8_t *PalUsbDriver::getDeviceDesc(int32_t *status) { return palIsError(*status) ? nullptr : deviceDesc_; }

void PalUsbDriver::getConfigDescs(int32_t *status) {
  if (palIsError(*status)) return;
  const uint8_t n = deviceDesc_[17];
  // At least one record is allocated even when n is 0, and freeDescriptors frees with the same
  // max(n, 1).
  configs_ = allocRecords<sUsbConfigDescriptor>(n ? n : 1);
  if (!configs_) return palSetError(status, kPalErrMemoryFull);
  configCount_ = n;
  for (uint8_t i = 0; i < n; ++i) {
    if (palIsError(*status)) continue;
    const IOUSBConfigurationDescriptor *c = usbDevice_->GetFullConfigurationDescriptor(i);
    if (!c) {
      palSetError(status, kPalErrOsCall);
      continue;
    }
    // Records are indexed by bConfigurationValue - 1, not by the order returned: with n = 2, a
    // descriptor whose value is 2 lands in configs_[1], and a value of 0 wraps to 255 and fails
    // the check below.
    const uint8_t index = uint8_t(c->bConfigurationValue - 1);
    // A value out of range, no interfaces, or a value a second descriptor
    // already took.
    if (index >= n || c->bNumInterfaces == 0 || configs_[index].interfaces) {
      palSetError(status, kPalErrMalformedDescriptor);
      continue;
    }
    sUsbConfigDescriptor &record = configs_[index];
    memcpy(&record.header, c, sizeof record.header);
    record.interfaces = allocRecords<sUsbInterfaceDescriptor>(c->bNumInterfaces);
    if (!record.interfaces) {
      palSetError(status, kPalErrMemoryFull);
      continue;
    }
    // wTotalLength from the copied header bounds the walk over interfaces and endpoints.
    getInterfaceDescs(reinterpret_cast<const uint8_t *>(c), record.header.wTotalLength, &record, status);
  }
}

void PalUsbDriver::getInterfaceDescs(const uint8_t *data, uint32_t totalLength, sUsbConfigDescriptor *config,
                                     int32_t *status) {
  // Three passes over the configuration: count the alternates per interface number, allocate them,
  // then fill them. Interface descriptors are type 4 and need 9 bytes; each search restarts after
  // the 9-byte header, so endpoint and class descriptors in between are skipped.
  if (palIsError(*status)) return;
  const uint8_t count = config->header.bNumInterfaces;
  const uint8_t *end = data + totalLength;
  auto next = [&](const uint8_t *from) -> const uint8_t * {
    if (from >= end) return nullptr;
    const uint8_t *p = findNextDescriptor(from, uint32_t(end - from), 4);
    return p && end - p >= 9 ? p : nullptr;
  };
  for (uint8_t i = 0; i < count; ++i) {
    config->interfaces[i].alternates = nullptr;
    config->interfaces[i].count = 0;
  }
  for (const uint8_t *p = next(data); p; p = next(p + 9)) {
    // An interface number of at least bNumInterfaces is malformed, and so are more than 255
    // alternates for one interface, since the count is a byte.
    if (p[2] >= count || config->interfaces[p[2]].count == 0xFF) return palSetError(status, kPalErrMalformedDescriptor);
    config->interfaces[p[2]].count++;
  }
  for (uint8_t i = 0; i < count; ++i) {
    sUsbInterfaceDescriptor &intf = config->interfaces[i];
    if (!intf.count) continue;
    intf.alternates = allocRecords<sUsbAltInterfaceDescriptor>(intf.count);
    if (!intf.alternates) {
      // The count is zeroed with the null array so the two stay consistent; arrays already made
      // are freed by freeDescriptors.
      intf.count = 0;
      return palSetError(status, kPalErrMemoryFull);
    }
  }
  for (const uint8_t *p = next(data); p && !palIsError(*status); p = next(p + 9)) {
    const uint8_t n = p[2], a = p[3];
    // Alternates are indexed by bAlternateSetting, so settings 0, 1, … fit, while a lone setting
    // numbered 3 (count 1) fails here.
    if (n >= count || a >= config->interfaces[n].count) return palSetError(status, kPalErrOsCall);
    sUsbAltInterfaceDescriptor &alt = config->interfaces[n].alternates[a];
    freeEndpoints(&alt);  // the same setting described twice: the last one stands
    memcpy(&alt.header, p, sizeof alt.header);
    getEndpointDescsFrom(p + 9, uint32_t(end - (p + 9)), &alt, status);
  }
}

// The endpoints are the first bNumEndpoints type-5 descriptors after the interface header, each
// needing 7 bytes; e.g. 2 declared with only 1 before the end leaves found = 1, and the error is
// set with that one kept.
void PalUsbDriver::getEndpointDescsFrom(const uint8_t *data, uint32_t length, sUsbAltInterfaceDescriptor *alt,
                                        int32_t *status) {
  if (palIsError(*status)) return;
  const uint8_t declared = alt->header.bNumEndpoints;
  if (!declared) return;
  alt->endpoints = allocRecords<tUsbEndpointRecord>(declared);
  if (!alt->endpoints) return palSetError(status, kPalErrMemoryFull);
  const uint8_t *from = data, *end = data + length;
  uint8_t found = 0;
  while (found < declared && from < end) {
    const uint8_t *p = findNextDescriptor(from, uint32_t(end - from), 5);
    if (!p || end - p < 7) break;
    memcpy(&alt->endpoints[found++], p, sizeof(tUsbEndpointRecord));
    // Advance by the found descriptor's own length, which is non-zero because findNextDescriptor
    // stops at a zero length.
    from = p + p[0];
  }
  if (found < declared) palSetError(status, kPalErrMalformedDescriptor);
}

// ------------------------------------------------------------- free trees

void PalUsbDriver::freeEndpoints(sUsbAltInterfaceDescriptor *alt) {
  // Freed by the header's bNumEndpoints, the count used to allocate, so this must run before the
  // header is replaced, as getInterfaceDescs does.
  if (alt->endpoints) IOFree(alt->endpoints, sizeof(tUsbEndpointRecord) * alt->header.bNumEndpoints);
  alt->endpoints = nullptr;
}

void PalUsbDriver::freeAlternates(sUsbInterfaceDescriptor *intf) {
  for (uint8_t a = 0; intf->alternates && a < intf->count; ++a) freeEndpoints(&intf->alternates[a]);
  if (intf->alternates) IOFree(intf->alternates, sizeof(sUsbAltInterfaceDescriptor) * intf->count);
  intf->alternates = nullptr;
  intf->count = 0;
}

// bNumInterfaces sizes both the walk and the free, matching the allocation in getConfigDescs; a
// record never filled has null interfaces and is skipped.
void PalUsbDriver::freeInterfaces(sUsbConfigDescriptor *config) {
  for (uint8_t i = 0; config->interfaces && i < config->header.bNumInterfaces; ++i)
    freeAlternates(&config->interfaces[i]);
  if (config->interfaces) IOFree(config->interfaces, sizeof(sUsbInterfaceDescriptor) * config->header.bNumInterfaces);
  config->interfaces = nullptr;
}

void PalUsbDriver::freeDescriptors() {
  if (!configs_) return;
  for (uint8_t i = 0; i < configCount_; ++i) freeInterfaces(&configs_[i]);
  // The size matches the max(n, 1) allocation in getConfigDescs.
  IOFree(configs_, sizeof(sUsbConfigDescriptor) * (configCount_ ? configCount_ : 1));
  configs_ = nullptr;
  configCount_ = 0;
}

// --------------------------------------------------------------- queries

sUsbConfigDescriptor *PalUsbDriver::getConfigDesc(uint8_t configValue, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  // Values run from 1 to configCount_; 0 wraps to 255 and is out of range.
  const uint8_t index = uint8_t(configValue - 1);
  if (!configs_ || index >= configCount_) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  return &configs_[index];
}

uint8_t PalUsbDriver::getNumAlternates(uint8_t configValue, uint8_t interfaceIndex, int32_t *status) {
  sUsbConfigDescriptor *c = getConfigDesc(configValue, status);
  if (!c) return 0;
  if (!c->interfaces || interfaceIndex >= c->header.bNumInterfaces) {
    palSetError(status, kPalErrOutOfRange);
    return 0;
  }
  return c->interfaces[interfaceIndex].count;
}

sUsbAltInterfaceDescriptor *PalUsbDriver::getInterfaceDesc(uint8_t configValue, uint8_t interfaceIndex,
                                                           uint8_t alternate, int32_t *status) {
  uint8_t count = getNumAlternates(configValue, interfaceIndex, status);
  if (palIsError(*status)) return nullptr;
  if (alternate >= count) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  // All three indices were checked by getNumAlternates and the test above, so they are used
  // directly.
  return &configs_[uint8_t(configValue - 1)].interfaces[interfaceIndex].alternates[alternate];
}

tUsbEndpointRecord *PalUsbDriver::getEndpointDescs(uint8_t configValue, uint8_t interfaceIndex, uint8_t alternate,
                                                   int32_t *status) {
  sUsbAltInterfaceDescriptor *a = getInterfaceDesc(configValue, interfaceIndex, alternate, status);
  return a ? a->endpoints : nullptr;
}

// Two requests: a 3-byte probe reads the length byte, then exactly that many bytes are read into a
// block of that size.
tStandardUSBStringDescriptor *PalUsbDriver::getStringDesc(uint8_t index, uint16_t languageID, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  uint8_t probe[3] = {};
  IOUSBDevRequest r{0x80, 6, uint16_t(0x0300 | index), languageID, 3, probe, 0};
  // A length byte below 2 cannot describe even the header: refused, so the
  // text size never wraps.
  if (!usbDevice_ || usbDevice_->DeviceRequest(&r) != kIOReturnSuccess || r.wLenDone <= 2 || probe[0] < 2) {
    palSetError(status, kPalErrTransferFailed);
    return nullptr;
  }
  const uint8_t length = probe[0];
  auto *d = static_cast<tStandardUSBStringDescriptor *>(IOMalloc(length));
  if (!d) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // freeStringDesc frees by bytes[0], so the second read must report the same length: a probe of
  // 10 gives a 10-byte block, and a descriptor that now says 12 is refused.
  r = IOUSBDevRequest{0x80, 6, uint16_t(0x0300 | index), languageID, length, d, 0};
  // The whole descriptor, with the same length byte as the probe (the block
  // is freed by that byte).
  if (usbDevice_->DeviceRequest(&r) != kIOReturnSuccess || r.wLenDone < length || d->bytes[0] != length) {
    IOFree(d, length);
    palSetError(status, kPalErrTransferFailed);
    return nullptr;
  }
  return d;
}

void PalUsbDriver::freeStringDesc(tStandardUSBStringDescriptor *d) {
  // The size comes from the length byte, which getStringDesc made equal to the allocation.
  if (d) IOFree(d, d->bytes[0]);
}

// --------------------------------------------------------- configuration

void PalUsbDriver::configureDevice(uint8_t configValue, int32_t *status) {
  // No-op when this configuration is already active with interfaces built; otherwise the children
  // and interfaces go before SetConfiguration, then one child device object is made per interface
  // and alternate 0 is selected on each.
  if (palIsError(*status) || (interfaces_ && configValue == activeConfig_)) return;
  if (!configs_ || uint8_t(configValue - 1) >= configCount_) return palSetError(status, kPalErrOutOfRange);
  deleteInterfaces(status);
  if (palIsError(*status)) return;
  if (usbDevice_->SetConfiguration(this, configValue, false) != kIOReturnSuccess)
    return palSetError(status, kPalErrOsCall);
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) return palSetError(status, kPalErrNotPossible);
  const uint8_t n = configs_[configValue - 1].header.bNumInterfaces;
  // At least one record, freed in deleteInterfaces with the same max(count, 1).
  interfaces_ = allocRecords<sUsbInterface>(n ? n : 1);
  if (!interfaces_) return palSetError(status, kPalErrMemoryFull);
  interfaceCount_ = n;
  activeConfig_ = configValue;
  for (uint8_t i = 0; i < n; ++i) {
    sUsbInterface &rec = interfaces_[i];
    // Every record is zeroed, even after an error, so deleteInterfaces sees null children and
    // interfaces in the records that were skipped.
    rec = sUsbInterface{};
    if (palIsError(*status)) continue;
    rec.child = tree->newDeviceObject();
    if (!rec.child) {
      palSetError(status, kPalErrMemoryFull);
      continue;
    }
    rec.child->set(kDevEnumAttrBusType, getBusType(), status);
    setUsbProperties(rec.child, status);
    int32_t fresh = 0;
    PalGenericDriver *self = this;
    auto *child = static_cast<tDevice *>(rec.child);
    // The child stores this driver's PalGenericDriver pointer as raw bytes; a separate status
    // keeps failures of these OS steps apart, and such a child is deleted and reported as
    // kPalErrNotApplicable.
    child->set(kDevOSAttrDriver, sizeof self, &self, &fresh);
    child->_readConfigurationFromOS(&fresh);
    child->_setOSDefaults(&fresh);
    if (palIsError(fresh)) {
      tree->deleteDeviceObject(rec.child);
      rec.child = nullptr;
      palSetError(status, kPalErrNotApplicable);
      continue;
    }
    rec.child->set(kDevU32AttrBusNumber, usbDevice_->GetAddress(), status);
    rec.child->set(kDevU32AttrStored21, i, status);
    setActiveAlternate(i, 0, status);
  }
}

// On any error every interface is torn down with a fresh status, because deleteInterfaces returns
// early on an error.
void PalUsbDriver::setActiveConfiguration(uint8_t configValue, int32_t *status) {
  configureDevice(configValue, status);
  deviceAddChildren(status);
  if (palIsError(*status)) {
    int32_t fresh = 0;
    deleteInterfaces(&fresh);
  }
}

uint8_t PalUsbDriver::getActiveAlternate(uint8_t interfaceIndex, int32_t *status) {
  if (palIsError(*status)) return 0;
  if (interfaceIndex >= interfaceCount_) {
    palSetError(status, kPalErrOutOfRange);
    return 0;
  }
  return interfaces_[interfaceIndex].alternate;
}

void PalUsbDriver::deleteEndpoints(sUsbInterface *owner) {
  // Slot 0 is skipped because pipe zero is shared and owned by no interface; each slot this record
  // owns loses its retained pipe.
  for (int n = 1; n < 16; ++n)
    for (sUsbPipeEntry *e : {&in_[n], &out_[n]})
      if (e->owner == owner) {
        if (e->pipe) e->pipe->release();
        e->pipe = nullptr;
        e->owner = nullptr;
      }
}

void PalUsbDriver::setActiveAlternate(uint8_t i, uint8_t alternate, int32_t *status) {
  if (palIsError(*status)) return;
  if (i >= interfaceCount_) return palSetError(status, kPalErrOutOfRange);
  sUsbInterface &rec = interfaces_[i];
  // An open interface keeps its alternate when asked for the same one; otherwise its pipes are
  // dropped first.
  if (rec.interface) {
    if (alternate == rec.alternate) return;
    deleteEndpoints(&rec);
  } else {
    IOUSBFindInterfaceRequest any = anyInterface();
    IOUSBInterface *found = nullptr;
    // Scans every interface for the one whose number equals i; rec.interface is set before open so
    // deleteInterfaces releases it even when open fails.
    for (IOUSBInterface *f = usbDevice_->FindNextInterface(nullptr, &any); f && !found;
         f = usbDevice_->FindNextInterface(f, &any))
      if (f->GetInterfaceNumber() == i) found = f;
    if (!found) return palSetError(status, kPalErrOsCall);
    found->retain();
    rec.interface = found;
    if (!found->open(this)) return palSetError(status, kPalErrOsCall);
  }
  if (rec.interface->SetAlternateInterface(this, alternate) != kIOReturnSuccess)
    return palSetError(status, kPalErrOsCall);
  // Each pipe of the new alternate is unstalled and entered in in_/out_ by endpoint number; a slot
  // another interface already holds is a clash, kPalErrNotPossible.
  IOUSBFindEndpointRequest anyPipe{kUSBAnyType, kUSBAnyDirn, 0, 0};
  for (IOUSBPipe *p = rec.interface->FindNextPipe(nullptr, &anyPipe); p && !palIsError(*status);
       p = rec.interface->FindNextPipe(p, &anyPipe)) {
    const uint8_t n = p->GetEndpointNumber();
    // Endpoint numbers index the 16-slot tables.
    if (n >= 16) {
      palSetError(status, kPalErrOsCall);
      break;
    }
    if (p->ClearPipeStall(true) != kIOReturnSuccess) palSetError(status, kPalErrTransferFailed);
    const uint8_t dir = p->GetDirection();
    bool clash = false;
    // A pipe of either direction takes both slots.
    if (dir == kUSBIn || dir == kUSBAnyDirn) {
      if (in_[n].pipe) {
        clash = true;
      } else {
        p->retain();
        in_[n] = {&rec, p};
      }
    }
    if (!clash && (dir == kUSBOut || dir == kUSBAnyDirn)) {
      if (out_[n].pipe) {
        clash = true;
      } else {
        p->retain();
        out_[n] = {&rec, p};
      }
    }
    if (clash) {
      palSetError(status, kPalErrNotPossible);
      break;
    }
  }
  // On error the endpoints entered for this interface are removed and rec.alternate keeps its old
  // value.
  if (!palIsError(*status)) {
    rec.alternate = alternate;
    return;
  }
  deleteEndpoints(&rec);
}

void PalUsbDriver::deleteInterfaces(int32_t *status) {
  if (palIsError(*status)) return;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) return palSetError(status, kPalErrNotPossible);
  // The children leave the tree before their objects are deleted; each interface's pipes are
  // dropped before it is closed and released.
  deviceRemoveChildren(status);
  for (uint8_t i = 0; interfaces_ && i < interfaceCount_; ++i) {
    sUsbInterface &rec = interfaces_[i];
    if (rec.child) tree->deleteDeviceObject(rec.child);
    rec.child = nullptr;
    if (rec.interface) {
      // The table never keeps a pipe whose owner record is gone.
      deleteEndpoints(&rec);
      rec.interface->close(this);
      rec.interface->release();
      rec.interface = nullptr;
    }
  }
  if (interfaces_) IOFree(interfaces_, sizeof(sUsbInterface) * (interfaceCount_ ? interfaceCount_ : 1));
  interfaces_ = nullptr;
  interfaceCount_ = 0;
}

// The added flag makes repeated calls insert each child once; the loop stops at the first error.
void PalUsbDriver::deviceAddChildren(int32_t *status) {
  if (palIsError(*status)) return;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) return palSetError(status, kPalErrNotPossible);
  for (uint8_t i = 0; interfaces_ && i < interfaceCount_ && !palIsError(*status); ++i) {
    sUsbInterface &rec = interfaces_[i];
    if (!rec.child || rec.added) continue;
    tree->insertDeviceObject(rec.child, deviceObject(), status);
    if (!palIsError(*status)) rec.added = 1;
  }
}

void PalUsbDriver::deviceRemoveChildren(int32_t *status) {
  if (palIsError(*status)) return;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) return palSetError(status, kPalErrNotPossible);
  for (uint8_t i = 0; interfaces_ && i < interfaceCount_; ++i) {
    sUsbInterface &rec = interfaces_[i];
    // added is cleared even when removal fails, so the child is not removed twice.
    if (!rec.added) continue;
    tree->removeDeviceObject(rec.child, status);
    rec.added = 0;
  }
}

IOUSBPipe *PalUsbDriver::findPipe(uint8_t endpointAddress) {
  // Bit 7 of the endpoint address selects IN and the low 4 bits the number: 0x81 gives in_[1],
  // 0x02 gives out_[2], and 0x00 or 0x80 gives pipe zero.
  return (endpointAddress & 0x80) ? in_[endpointAddress & 0xF].pipe : out_[endpointAddress & 0xF].pipe;
}

// -------------------------------------------------------------- transfers

sUsbTransferDescriptor *PalUsbDriver::createTransferDescriptor(uint8_t address, void *buffer, uint32_t length,
                                                               tUsbTransferCallback callback, void *userData,
                                                               int32_t *status) {
  if (palIsError(*status)) return nullptr;
  auto *d = static_cast<sUsbTransferDescriptor *>(IOMalloc(sizeof(sUsbTransferDescriptor)));
  if (!d) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  memset(static_cast<void *>(d), 0, sizeof *d);
  // The memory descriptor covers the caller's buffer, which must stay valid while the descriptor
  // lives; a zero length makes none.
  if (length) {
    d->buffer = IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(buffer), length, kIODirectionInOut,
                                                     kernel_task);
    if (!d->buffer) {
      IOFree(d, sizeof *d);
      palSetError(status, kPalErrMemoryFull);
      return nullptr;
    }
  }
  // The pipe is fixed now; a later change of alternate does not move it.
  d->pipe = findPipe(address);
  if (!d->pipe) {
    OSSafeReleaseNULL(d->buffer);
    IOFree(d, sizeof *d);
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  // The completion carries the descriptor itself as its parameter, which transferCompletion
  // recovers.
  d->completion = IOUSBCompletion{this, transferCompletion, d};
  d->callback = callback;
  d->userData = userData;
  return d;
}

void PalUsbDriver::resetTransferDescriptor(sUsbTransferDescriptor *d, void *buffer, uint32_t length, int32_t *status) {
  if (palIsError(*status)) return;
  // An existing memory descriptor is pointed at the new range; a zero length drops it; the pipe is
  // unchanged.
  if (d->buffer) {
    if (!length) {
      OSSafeReleaseNULL(d->buffer);
      return;
    }
    IOVirtualRange range{reinterpret_cast<uintptr_t>(buffer), length};
    if (!d->buffer->initWithOptions(&range, 1, 0, kernel_task, kIODirectionInOut))
      palSetError(status, kPalErrMemoryFull);
    return;
  }
  if (!length) return;
  d->buffer =
      IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(buffer), length, kIODirectionInOut, kernel_task);
  if (!d->buffer) palSetError(status, kPalErrMemoryFull);
}

void PalUsbDriver::destroyTransferDescriptor(sUsbTransferDescriptor *d, int32_t *status) {
  if (palIsError(*status) || !d) return;
  OSSafeReleaseNULL(d->buffer);
  IOFree(d, sizeof *d);
}

void PalUsbDriver::transfer(sUsbTransferDescriptor *d, uint32_t length, uint32_t timeoutMs, int32_t *status) {
  if (palIsError(*status)) return;
  if (!d || !d->buffer || length == 0) return palSetError(status, kPalErrOutOfRange);
  if (d->pipe->GetType() == kUSBControl) return palSetError(status, kPalErrNotPossible);
  const uint8_t dir = d->pipe->GetDirection();
  // Each prepare is paired with one complete, done in transferCompletion or here when submission
  // fails; submitted is what the residual is counted against.
  if (d->buffer->prepare(dir == kUSBIn ? kIODirectionIn : kIODirectionOut) != kIOReturnSuccess)
    return palSetError(status, kPalErrOsCall);
  d->submitted = length;
  IOReturn r;
  if (dir == kUSBIn) {
    r = d->pipe->Read(d->buffer, timeoutMs, 0, length, &d->completion);
  } else if (dir == kUSBOut) {
    r = d->pipe->Write(d->buffer, timeoutMs, 0, length, &d->completion);
  } else {
    // A pipe of both directions takes neither a read nor a write: nothing
    // would ever complete, so the call fails rather than succeed idle.
    d->buffer->complete();
    return palSetError(status, kPalErrNotPossible);
  }
  if (r != kIOReturnSuccess) {
    d->buffer->complete();
    palSetError(status, kPalErrTransferFailed);
  }
}

void PalUsbDriver::controlTransfer(sUsbTransferDescriptor *d, uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, uint16_t length, uint32_t timeoutMs, int32_t *status) {
  if (palIsError(*status)) return;
  if (!d || d->pipe->GetType() != kUSBControl) return palSetError(status, kPalErrNotPossible);
  // Request type 2, request 1, value 0 is the standard CLEAR_FEATURE(ENDPOINT_HALT), with the
  // endpoint address in index; the host-side stall on that pipe is cleared before the request goes
  // out.
  if (requestType == 2 && request == 1 && value == 0) {
    IOUSBPipe *halted = findPipe(uint8_t(index));
    if (!halted) return palSetError(status, kPalErrOutOfRange);
    if (halted->ClearPipeStall(false) != kIOReturnSuccess) return palSetError(status, kPalErrOsCall);
  }
  // The buffer may be null for a request with no data stage; bit 7 of requestType selects the
  // direction it is prepared for.
  d->request = IOUSBDevRequestDesc{requestType, request, value, index, length, d->buffer, length};
  if (d->buffer && d->buffer->prepare((requestType & 0x80) ? kIODirectionIn : kIODirectionOut) != kIOReturnSuccess)
    return palSetError(status, kPalErrOsCall);
  d->submitted = length;
  if (d->pipe->ControlRequest(&d->request, timeoutMs, 0, &d->completion) != kIOReturnSuccess) {
    if (d->buffer) d->buffer->complete();
    palSetError(status, kPalErrTransferFailed);
  }
}

void PalUsbDriver::abortTransfer(sUsbTransferDescriptor *d, int32_t *status) {
  if (palIsError(*status) || !d) return;
  // Completions that report kIOReturnAborted reach the callback as kPalErrTransferAborted.
  d->pipe->Abort();
}

void PalUsbDriver::transferCompletion(void *, void *parameter, IOReturn platformStatus, uint32_t residual) {
  auto *d = static_cast<sUsbTransferDescriptor *>(parameter);
  int32_t status = 0;
  // Aborts and timeouts keep their own codes; every other platform failure becomes
  // kPalErrTransferFailed.
  if (platformStatus == kIOReturnAborted)
    status = kPalErrTransferAborted;
  else if (platformStatus == kIOUSBTransactionTimeout)
    status = kPalErrTransferTimeout;
  else if (platformStatus != kIOReturnSuccess)
    status = kPalErrTransferFailed;
  uint32_t bytes = 0;
  if (d->buffer) {
    d->buffer->complete();
    // Counted against the length submitted (the buffer may be longer).
    bytes = residual <= d->submitted ? d->submitted - residual : 0;
  }
  // The callback runs for every completion, with the mapped status, success included.
  d->callback(d->userData, bytes, &status);
}

// --------------------------------------------------------------- glue

PalUsbDriver *usbDriverOfDevice(iDevice *device, int32_t *status) {
  // A null device, or a driver that is not a PalUsbDriver, gives kPalErrNullOrUnregistered.
  if (palIsError(*status)) return nullptr;
  if (!device) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  auto *driver = OSDynamicCast(PalUsbDriver, palDriverOfDevice(device, status));
  if (!driver) palSetError(status, kPalErrNullOrUnregistered);
  return driver;
}

// These wrappers forward to the driver without checking it for null.
const uint8_t *usbDriverGetDeviceDesc(PalUsbDriver *d, int32_t *s) { return d->getDeviceDesc(s); }
sUsbConfigDescriptor *usbDriverGetConfigDesc(PalUsbDriver *d, uint8_t v, int32_t *s) { return d->getConfigDesc(v, s); }
uint8_t usbDriverGetNumAlternates(PalUsbDriver *d, uint8_t v, uint8_t i, int32_t *s) {
  return d->getNumAlternates(v, i, s);
}
sUsbAltInterfaceDescriptor *usbDriverGetInterfaceDesc(PalUsbDriver *d, uint8_t v, uint8_t i, uint8_t a, int32_t *s) {
  return d->getInterfaceDesc(v, i, a, s);
}
tUsbEndpointRecord *usbDriverGetEndpointDescs(PalUsbDriver *d, uint8_t v, uint8_t i, uint8_t a, int32_t *s) {
  return d->getEndpointDescs(v, i, a, s);
}
tStandardUSBStringDescriptor *usbDriverGetStringDesc(PalUsbDriver *d, uint8_t index, uint16_t lang, int32_t *s) {
  return d->getStringDesc(index, lang, s);
}
void usbDriverFreeStringDesc(PalUsbDriver *d, tStandardUSBStringDescriptor *sd) { d->freeStringDesc(sd); }
uint8_t usbDriverGetActiveConfiguration(PalUsbDriver *d) { return d->getActiveConfiguration(); }
void usbDriverSetActiveConfiguration(PalUsbDriver *d, uint8_t v, int32_t *s) { d->setActiveConfiguration(v, s); }
uint8_t usbDriverGetActiveAlternate(PalUsbDriver *d, uint8_t i, int32_t *s) { return d->getActiveAlternate(i, s); }
void usbDriverSetActiveAlternate(PalUsbDriver *d, uint8_t i, uint8_t a, int32_t *s) { d->setActiveAlternate(i, a, s); }
iDevice *usbDriverGetDeviceObject(PalUsbDriver *d) { return d->getDeviceObject(); }
nQVKELD100::iUSBDeviceDescriptor *usbDriverGetUSBDeviceDescriptor(PalUsbDriver *d) {
  return d->getUSBDeviceDescriptor();
}
sUsbTransferDescriptor *usbDriverCreateTransferDescriptor(PalUsbDriver *d, uint8_t address, void *buffer,
                                                          uint32_t length, tUsbTransferCallback callback,
                                                          void *userData, int32_t *s) {
  return d->createTransferDescriptor(address, buffer, length, callback, userData, s);
}
void usbDriverResetTransferDescriptor(PalUsbDriver *d, sUsbTransferDescriptor *t, void *buffer, uint32_t length,
                                      int32_t *s) {
  d->resetTransferDescriptor(t, buffer, length, s);
}
void usbDriverDestroyTransferDescriptor(PalUsbDriver *d, sUsbTransferDescriptor *t, int32_t *s) {
  d->destroyTransferDescriptor(t, s);
}
void usbDriverTransfer(PalUsbDriver *d, sUsbTransferDescriptor *t, uint32_t length, uint32_t timeoutMs, int32_t *s) {
  d->transfer(t, length, timeoutMs, s);
}
void usbDriverControlTransfer(PalUsbDriver *d, sUsbTransferDescriptor *t, uint8_t requestType, uint8_t request,
                              uint16_t value, uint16_t index, uint16_t length, uint32_t timeoutMs, int32_t *s) {
  d->controlTransfer(t, requestType, request, value, index, length, timeoutMs, s);
}
void usbDriverAbortTransfer(PalUsbDriver *d, sUsbTransferDescriptor *t, int32_t *s) { d->abortTransfer(t, s); }
