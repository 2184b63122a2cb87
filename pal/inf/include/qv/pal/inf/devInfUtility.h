// Hardware-ID strings of INF files: built from bus numbers or a device's
// attributes, taken apart again, and the bus kind told by the prefix.
// Codes: -50003 the string is not of the expected form, -50352 memory full.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/palContainers.h"
#include "qv/pal/palDevice.h"

struct tDecodedDeviceID {
  uint32_t busType = palFourCC("????");
  uint32_t vendor = 0xFFFFFFFF;  // 1394: the unit's Unit_Spec_ID
  uint32_t device = 0xFFFFFFFF;  // or product; 1394: version
  uint32_t subsystemVendor = 0xFFFFFFFF;
  uint32_t subsystemDevice = 0xFFFFFFFF;
  uint32_t revision = 0xFFFFFFFF;
};

// The last bufferSize - 1 hexadecimal digits of value (at most 8), upper
// case; with skipLeadingZeros the zeros before the first other digit are
// left out (0 gives ""). Always terminated.
void convertU32Base16ToASCII(uint32_t value, char *buffer, uint32_t bufferSize, uint32_t skipLeadingZeros);

class tDevInfUtility {
 public:
  static constexpr const char *kTrayPrefix = "{5e9419d9-6dde-45bd-81e3-03eb116c8ad5}\\";
  static constexpr const char *kSyncPrefix = "{BC2EF927-9185-431E-9D89-D7930FF1E60F}\\";

  static void constructPCIDeviceID(uint32_t vendor, uint32_t device, uint32_t subsystemVendor, uint32_t subsystemDevice,
                                   uint32_t revision, tSSBasicString<char> *id, int32_t *status);
  static void decodePCIDeviceID(const char *id, uint32_t *vendor, uint32_t *device, uint32_t *subsystemVendor,
                                uint32_t *subsystemDevice, uint32_t *revision, int32_t *status);
  static void constructUSBDeviceID(uint32_t vendor, uint32_t product, tSSBasicString<char> *id, int32_t *status);
  static void decodeUSBDeviceID(const char *id, uint32_t *vendor, uint32_t *product, int32_t *status);
  static void constructTRAYDeviceID(uint32_t vendor, uint32_t product, tSSBasicString<char> *id, int32_t *status);
  static void decodeTRAYDeviceID(const char *id, uint32_t *vendor, uint32_t *product, int32_t *status);
  static void constructFWDeviceID(uint32_t specId, uint32_t version, tSSBasicString<char> *id, int32_t *status);
  static void decodeFWDeviceID(const char *id, uint32_t *specId, uint32_t *version, int32_t *status);
  static void constructSyncDeviceID(uint32_t vendor, uint32_t device, tSSBasicString<char> *id, int32_t *status);
  // ' pci', '1394', ' usb', 'tray' by prefix; '????' otherwise and on a
  // negative status.
  static uint32_t decodeBusType(const char *id, int32_t *status);
  static tDecodedDeviceID decodeDeviceID(const char *id, int32_t *status);
  // The hardware ID of a device of the device model, from its attributes; the
  // empty string for a bus kind without a form. The kernel reads the bridge
  // type without a status (a device without one is no bridge); the tools'
  // readers pass readBridgeWithStatus, so that a failed read stops there.
  static void constructDeviceID(iDevice *device, tSSBasicString<char> *id, int32_t *status,
                                bool readBridgeWithStatus = false);
};
