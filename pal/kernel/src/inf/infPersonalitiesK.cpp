// IOKit personalities for the PCI and USB devices of INF files: the device
// tree's INF-database listener publishes one per device entry, named
// "PalKernelService_<INF name>_<hardware ID>".
#include <qv/platform/kernel/kpi/IOService.h>

#include "qv/pal/inf/devInfUtility.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/infK.h"

namespace {

// Goes into each personality's CFBundleIdentifier through setCommon.
constexpr const char *kBundleIdentifier = "palkern";
// Four-character codes compared with what tDevInfUtility::decodeBusType returns for a hardware ID.
// A bus that matches neither gets no personality and no warning.
constexpr uint32_t kPci = palFourCC(" pci"), kUsb = palFourCC(" usb");

// Array of one dictionary; null (-50352) when a part cannot be made.
struct tPersonality {
  // Both objects are created at construction. Callers must check ok() before set or publish,
  // because set dereferences dictionary and publish dereferences array.
  OSArray *array = OSArray::withCapacity(1);
  OSDictionary *dictionary;
  explicit tPersonality(unsigned capacity) : dictionary(OSDictionary::withCapacity(capacity)) {}
  // Releases both in every case, also after publish. By then the array holds the dictionary
  // through the retain that setObject took.
  ~tPersonality() {
    OSSafeReleaseNULL(dictionary);
    OSSafeReleaseNULL(array);
  }
  bool ok() const { return array && dictionary; }
  // Sets a key to an object it then releases; false when either is missing.
  bool set(const char *key, OSObject *value) {
    // The value is consumed even when setObject fails or is never tried, so callers pass a freshly
    // created object and never release it themselves. A null value, from a failed allocation,
    // gives false.
    bool done = value && dictionary->setObject(key, value);
    OSSafeReleaseNULL(value);
    return done;
  }
  bool setString(const char *key, const char *text) { return set(key, OSString::withCString(text)); }
};

// Stops at the first key that fails and reports memory full. It does not look at status first, so
// callers test status afterwards.
void setCommon(tPersonality &p, const char *name, const char *ioClass, const char *providerClass, int32_t *status) {
  if (!p.setString("Name", name) || !p.setString("IOClass", ioClass) ||
      !p.setString("IOProviderClass", providerClass) || !p.setString("CFBundleIdentifier", kBundleIdentifier))
    palSetError(status, kPalErrMemoryFull);
}

void publish(tPersonality &p, int32_t *status) {
  if (palIsError(*status)) return;
  // The dictionary goes into the one-element array because IOCatalogue::addDrivers takes an array
  // of personalities. The false passed there is its doNubMatching argument.
  if (!p.array->setObject(p.dictionary)) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  // kPalErrOsCall marks the catalogue refusing the array, as distinct from an allocation failure.
  if (!gIOCatalogue->addDrivers(p.array, false)) palSetError(status, kPalErrOsCall);
}

}  // namespace

void addPciPersonality(const char *name, uint32_t primaryMatch, uint32_t secondaryMatch, bool tunnelCompatible,
                       int32_t *status) {
  if (palIsError(*status)) return;
  // Eleven bytes hold "0x", up to eight hex digits and the terminator. The largest value,
  // 0xFFFFFFFF, fills the buffer exactly.
  char primary[11], secondary[11];
  palSNPrintf(primary, sizeof primary, "0x%X", primaryMatch);
  palSNPrintf(secondary, sizeof secondary, "0x%X", secondaryMatch);
  tPersonality p(5);
  if (!p.ok()) return palSetError(status, kPalErrMemoryFull);
  setCommon(p, name, "PalPciDriver", "IOPCIDevice", status);
  // primaryMatch carries the device ID above the vendor ID. Device 0x1234 with vendor 0x8086
  // arrives as 0x12348086 and is stored as the string "0x12348086".
  if (!palIsError(*status) && !p.setString("IOPCIPrimaryMatch", primary)) palSetError(status, kPalErrMemoryFull);
  // 0xFFFFFFFF means no secondary match, and the key is then left out. registerInfPersonalities
  // produces this value when, for example, the subsystem device and vendor both decode as 0xFFFF.
  if (!palIsError(*status) && secondaryMatch != 0xFFFFFFFF && !p.setString("IOPCISecondaryMatch", secondary))
    palSetError(status, kPalErrMemoryFull);
  // Each step after setCommon runs only while status holds no error. The first failure is
  // therefore the one reported, and publish then does nothing.
  if (!palIsError(*status) && !p.set("IOPCITunnelCompatible", OSBoolean::withBoolean(tunnelCompatible)))
    palSetError(status, kPalErrMemoryFull);
  publish(p, status);
}

void addUsbPersonality(const char *name, uint32_t vendorId, uint32_t productId, int32_t *status) {
  if (palIsError(*status)) return;
  tPersonality p(5);
  if (!p.ok()) return palSetError(status, kPalErrMemoryFull);
  setCommon(p, name, "PalUsbDriver", "IOUSBDevice", status);
  // Both IDs are masked to their low 16 bits and stored as 16-bit OSNumbers.
  if (!palIsError(*status) && (!p.set("idVendor", OSNumber::withNumber(vendorId & 0xFFFF, 16)) ||
                               !p.set("idProduct", OSNumber::withNumber(productId & 0xFFFF, 16))))
    palSetError(status, kPalErrMemoryFull);
  publish(p, status);
}

void removePersonality(const char *name, int32_t *status) {
  if (palIsError(*status)) return;
  // Builds a match dictionary that holds only the Name key, so removeDrivers drops every
  // catalogued personality with that name. If either allocation fails, no removal is tried.
  OSDictionary *d = OSDictionary::withCapacity(1);
  OSString *s = OSString::withCString(name);
  if (!d || !s || !d->setObject("Name", s))
    palSetError(status, kPalErrMemoryFull);
  else if (!gIOCatalogue->removeDrivers(d, false))
    palSetError(status, kPalErrOsCall);
  OSSafeReleaseNULL(s);
  OSSafeReleaseNULL(d);
}

// Publishes a personality per PCI and USB device of the file. An entry whose
// ID does not decode is skipped with a warning (+50020); the others still
// get theirs, so that one malformed entry does not leave the file's other
// devices without a driver.
uint64_t registerInfPersonalities(tDevInfInfo *inf, int32_t *status) {
  if (palIsError(*status)) return 0;
  // The prefix is "<class name>_<INF name>_"; each device's ID is appended to a copy of it in the
  // loop.
  tSSBasicString<char> prefix;
  if (!prefix.assign(PalKernelService::metaClass->getClassName()) || !prefix.append("_") ||
      !prefix.append(inf->name()) || !prefix.append("_")) {
    palSetError(status, kPalErrMemoryFull);
    return 0;
  }
  tSSBasicString<char> name;
  // The loop ends on the first error in status. A warning such as kPalWarnInfIgnored lets it go
  // on.
  for (uint32_t i = 0; i < inf->deviceCount() && !palIsError(*status); ++i) {
    tDevInfDevice *device = inf->device(i);
    const char *id = device->getDeviceID(status);
    if (!name.assign(prefix.c_str()) || !name.append(id)) {
      palSetError(status, kPalErrMemoryFull);
      break;
    }
    int32_t own = 0;
    // Any personality with the same name is removed first, so reloading the same INF replaces its
    // earlier personalities rather than adding duplicates.
    removePersonality(name.c_str(), &own);
    uint32_t bus = tDevInfUtility::decodeBusType(id, &own);
    // An ID whose bus type does not decode is skipped without setting the warning.
    if (palIsError(own)) continue;
    if (bus == kUsb) {
      uint32_t vendor, product;
      tDevInfUtility::decodeUSBDeviceID(id, &vendor, &product, &own);
      if (palIsError(own)) {
        // The warning is set only over a zero status, so an earlier warning or error is not
        // overwritten.
        if (*status == 0) *status = kPalWarnInfIgnored;
        continue;
      }
      addUsbPersonality(name.c_str(), vendor, product, status);
    } else if (bus == kPci) {
      uint32_t vendor, dev, subVendor, subDevice, revision;
      tDevInfUtility::decodePCIDeviceID(id, &vendor, &dev, &subVendor, &subDevice, &revision, &own);
      if (palIsError(own)) {
        if (*status == 0) *status = kPalWarnInfIgnored;
        continue;
      }
      // third is used only for the registry read. A missing key or a failed read turns tunnelling
      // off without touching status.
      int32_t third = 0;
      iRegistryKey *key = device->openRegistryKey(&third);
      uint32_t tunnel = key ? key->getValueAsU32("PCIBusTunneling", &third) : 0;
      if (key) device->closeRegistryKey(key);
      addPciPersonality(name.c_str(), (dev << 16) | (vendor & 0xFFFF), (subDevice << 16) | (subVendor & 0xFFFF),
                        !palIsError(third) && tunnel != 0, status);
    }
  }
  // Always returns 0. infAdded passes this value back, and infRemoved receives it and ignores it.
  return 0;
}

namespace {
class tDeviceTreeInfListener : public iInfCollectionListener {
 public:
  uint64_t infAdded(tDevInfInfo *inf, int32_t *status) override { return registerInfPersonalities(inf, status); }
  // Nothing is withdrawn when an INF goes away. Published personalities stay until a later
  // infAdded replaces them by name.
  void infRemoved(tDevInfInfo *, uint64_t) override {}
};
// One static listener; infPersonalityListener hands out its address, so every caller shares it.
tDeviceTreeInfListener sListener;
}  // namespace

iInfCollectionListener *infPersonalityListener() { return &sListener; }
