// The device configuration reader and the registry entry of a driver's
// provider that it visits.
#include "deviceConfigReaderK.h"

#include <qv/platform/kernel/kpi/IOService.h>
#include <string.h>

#include "qv/pal/kernel/deviceK.h"

namespace {

// Compared with the device's bus type to decide whether the PCI settings are read.
constexpr uint32_t kPciBus = palFourCC(" pci");

// The provider's properties: OSNumber values as 32-bit numbers.
class tRegistryProperties : public iOSPropertyTable {
 public:
  explicit tRegistryProperties(IORegistryEntry *entry) : entry_(entry) {}
  // A missing key, or a value that is not an OSNumber, gives kPalErrOffsetOutside and 0; other
  // values are taken as 32 bits.
  uint32_t readU32(const char *key, int32_t *status) override {
    auto *n = OSDynamicCast(OSNumber, entry_->getProperty(key));
    if (!n) {
      palSetError(status, kPalErrOffsetOutside);
      return 0;
    }
    return n->unsigned32BitValue();
  }

 private:
  IORegistryEntry *entry_;
};

// The property table is a member, so openPropertyTable hands out its address without allocating
// and closePropertyTable has nothing to free. The adapter must outlive every use of the table.
class tRegistryEntry : public iOSRegistryEntry {
 public:
  explicit tRegistryEntry(IORegistryEntry *entry) : entry_(entry), table_(entry) {}
  iOSPropertyTable *openPropertyTable(int32_t *) override { return &table_; }
  void closePropertyTable(iOSPropertyTable *) override {}
  void productName(tSSBasicString<char> &name, int32_t *status) override { text("ProductName", name, status); }
  void manufacturerName(tSSBasicString<char> &name, int32_t *status) override {
    text("ManufacturerName", name, status);
  }

 private:
  void text(const char *key, tSSBasicString<char> &out, int32_t *status) {
    auto *s = OSDynamicCast(OSString, entry_->getProperty(key));
    // A missing or non-string property gives kPalErrOffsetOutside; a failed copy gives
    // kPalErrMemoryFull.
    if (!s) return palSetError(status, kPalErrOffsetOutside);
    if (!out.assign(s->getCStringNoCopy())) palSetError(status, kPalErrMemoryFull);
  }
  IORegistryEntry *entry_;
  tRegistryProperties table_;
};

}  // namespace

iOSPropertyTable::~iOSPropertyTable() = default;
iOSRegistryEntry::~iOSRegistryEntry() = default;
tDeviceConfigurationReader::~tDeviceConfigurationReader() = default;

void tDeviceConfigurationReader::visit(iOSRegistryEntry &entry, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // Nothing is done when status already holds an error or when there is no device.
  if (palIsError(*status) || !device_) return;
  iOSPropertyTable *table = entry.openPropertyTable(status);
  if (palIsError(*status) || !table) return;
  // A property that is missing or unreadable leaves its fallback.
  auto read = [&](const char *key, uint32_t fallback, bool *found = nullptr) {
    int32_t s = 0;
    uint32_t v = table->readU32(key, &s);
    if (found) *found = !palIsError(s);
    return palIsError(s) ? fallback : v;
  };
  int32_t s = 0;
  // When ProductNumber is absent, the product keeps its current value.
  device_->set(kDevU32AttrProduct, read("ProductNumber", device_->get(kDevU32AttrProduct, &s)), &s);
  // The bus type is set only when the key is present and its translation succeeds.
  uint32_t busType = read("BusType", kDevNotSet);
  if (busType != kDevNotSet) {
    uint32_t type = tDevice::translateOldBusTypeToNewBusType(busType, &s);
    if (!palIsError(s)) device_->set(kDevEnumAttrBusType, type, &s);
  }
  device_->set(kDevEnumAttrClass, read("DeviceClass", kDevNotSet), &(s = 0));
  // A missing BridgeType is treated as 1 before translation.
  uint32_t bridge = tDevice::translateOldBusTypeToNewBusType(read("BridgeType", 1), &(s = 0));
  if (!palIsError(s)) device_->set(kDevEnumAttrBridgeType, bridge, &s);
  device_->set(kDevEnumAttrHostVariant, read("HostVariant", kDevNotSet), &(s = 0));

  struct {
    tDevAttributeString key;
    void (iOSRegistryEntry::*name)(tSSBasicString<char> &, int32_t *);
  } names[] = {{kDevStringAttrProductName, &iOSRegistryEntry::productName},
               {kDevStringAttrManufacturerName, &iOSRegistryEntry::manufacturerName}};
  for (const auto &n : names) {
    tSSBasicString<char> current, fresh;
    device_->getString(n.key, current, &(s = 0));
    if (palIsError(s) || strcmp(current.c_str(), "????") != 0) continue;
    (entry.*n.name)(fresh, &s);
    if (!palIsError(s)) device_->setString(n.key, fresh, &s);
  }

  if (device_->get(kDevEnumAttrBusType, &(s = 0)) == kPciBus) {
    auto *d = static_cast<tDevice *>(device_);
    // Settings are numbered from 1, so setting n is stored at settings[n - 1] with user origin.
    auto user = [&](uint32_t number, uint32_t value) { d->settings[number - 1] = {kSettingUser, value}; };
    bool found = false;
    uint32_t v = read("GeographicAddressInHardware", 0, &found);
    if (found) user(kSettingGeographicInHardware, v != 0);
    v = read("VORNRetry", 0xFFFFFFFF, &found);
    if (found) user(kSettingRetry, v);
    // For VORNRetrySMP only the key's presence counts: it sets the setting to 1 whatever its
    // value.
    read("VORNRetrySMP", 0, &found);
    if (found) user(kSettingRetrySMP, 1);
    v = read("VORNStopAbortTimer", 1, &found);
    if (found) user(kSettingStopAbortTimer, v != 0);
    v = read("VORNFIFONotFullTripPointBugfix", 0, &found);
    if (found) user(kSettingFifoFix, v != 0);
    v = read("VORNDMASnapshotForceDAR", 0, &found);
    if (found) user(kSettingSnapshotForceDAR, v);

    uint32_t word = kDevConfigVornChip;
    // ELCCaching is counted only when ELC is set.
    if (read("ELC", 0)) {
      word |= kDevConfigELC;
      if (read("ELCCaching", 0)) word |= kDevConfigELCCaching;
    }
    if (read("DAR", 0)) word |= kDevConfigDAR;
    // The bits the reader owns are rebuilt from the registry, and every other bit of the existing
    // word is kept.
    word |= device_->get(kDevU32AttrConfigurationWord, &(s = 0)) & ~kDevConfigReaderBits;
    device_->set(kDevU32AttrConfigurationWord, word, &(s = 0));
  }
  entry.closePropertyTable(table);
}

// Wraps the registry entry in an adapter and runs the reader over it. A null device or entry
// returns without setting status.
void deviceReadRegistryConfiguration(iDevice *device, IORegistryEntry *entry, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status) || !device || !entry) return;
  tRegistryEntry adapter(entry);
  tDeviceConfigurationReader reader(device);
  reader.visit(adapter, status);
}
