// The device tree's configuration reader: copies the registry values of the
// INF entry that describes a device into the device's attributes.
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"

namespace {

class tConfigurationReader : public iInfDeviceVisitor {
 public:
  explicit tConfigurationReader(tDevice *device) : device_(device) {}
  void visit(iDevInfDevice *entry, int32_t *status) override {
    if (palIsError(*status)) return;
    iRegistryKey *key = entry->openRegistryKey(status);
    if (!key) return;
    // A value the entry does not set leaves the attribute as it is.
    auto value = [&](const char *name, uint32_t *out) {
      int32_t s = 0;
      if (key->getValueSize(name, &s) == 0 || palIsError(s)) return false;
      *out = key->getValueAsU32(name, &s);
      return !palIsError(s);
    };
    uint32_t v = 0;
    if (value("ProductNumber", &v)) device_->set(kDevU32AttrProduct, v, status);
    if (value("BusType", &v)) {
      int32_t s = 0;
      uint32_t type = tDevice::translateOldBusTypeToNewBusType(v, &s);
      if (!palIsError(s)) device_->set(kDevEnumAttrBusType, type, status);
    }
    if (value("DeviceClass", &v)) device_->set(kDevEnumAttrClass, v, status);
    if (value("BridgeType", &v)) device_->set(kDevEnumAttrBridgeType, v, status);
    if (value("HostVariant", &v)) device_->set(kDevEnumAttrHostVariant, v, status);
    entry->closeRegistryKey(key);
  }

 private:
  tDevice *device_;
};

}  // namespace

// Without the database: -50256; without an entry for the device: the
// database's lookup status.
void infReadConfiguration(tDevice *device, int32_t *status) {
  if (palIsError(*status)) return;
  if (!gInfCollection) return palSetError(status, kPalErrNotSupported);
  tConfigurationReader reader(device);
  gInfCollection->lookupDevice(device, &reader, status);
}
