// The device configuration reader: copies a device's configuration
// properties from the operating system's registry into the kernel device
// (identity attributes, product and manufacturer names, and for PCI devices
// the VORN settings and the VORN configuration word, 32-bit attribute
// 0x10000).
#pragma once

#include <stdint.h>

#include "qv/pal/palContainers.h"
#include "qv/pal/palDevice.h"

class IORegistryEntry;

// A registry entry's property table.
class QV_EXPORT iOSPropertyTable {
 public:
  virtual ~iOSPropertyTable();
  // An unsigned 32-bit property; a missing or unreadable one sets a
  // negative status.
  virtual uint32_t readU32(const char *key, int32_t *status) = 0;
};

// A device's entry in the operating system's registry.
class QV_EXPORT iOSRegistryEntry {
 public:
  virtual ~iOSRegistryEntry();
  virtual iOSPropertyTable *openPropertyTable(int32_t *status) = 0;
  virtual void closePropertyTable(iOSPropertyTable *table) = 0;
  virtual void productName(tSSBasicString<char> &name, int32_t *status) = 0;
  virtual void manufacturerName(tSSBasicString<char> &name, int32_t *status) = 0;
};

class QV_EXPORT tDeviceConfigurationReader {
 public:
  explicit tDeviceConfigurationReader(iDevice *device) : device_(device) {}
  virtual ~tDeviceConfigurationReader();
  virtual void visit(iOSRegistryEntry &entry, int32_t *status);

 private:
  iDevice *device_;
};

// Reads the properties of a driver's registry entry (its provider) into
// its device: numbers are 32-bit properties, "ProductName" and
// "ManufacturerName" text properties.
QV_EXPORT void deviceReadRegistryConfiguration(iDevice *device, IORegistryEntry *entry, int32_t *status);
