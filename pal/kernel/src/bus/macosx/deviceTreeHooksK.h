// The device tree's platform hooks in the kernel (installed with the INF
// database's, see infLoad) and the per-device store this platform lacks.
#pragma once

#include "qv/pal/kernel/deviceK.h"

// ' pci', then ' usb'; memory full: -50352, logged.
bool palGetSupportedHostBuses(tSSVector<uint32_t> &buses, int32_t *status);
// Registers the INF database's personality listener (which publishes the
// personalities of files already there) and removes it again.
void palStartOS(tDeviceTree *tree, int32_t *status);
void palStopOS(tDeviceTree *tree);
// Inserts a device object for every PCI-to-PCI bridge whose primary and
// secondary bus differ; host bridges are read but not inserted.
void palLocateAndInsertPCIBridges(tDeviceTree *tree, int32_t *status);

// The device tree's per-device store: every operation fails with -50256.
class tUnsupportedDeviceAccessor : public tBusUnregisteredBaseClass {
 public:
  ~tUnsupportedDeviceAccessor() override;
  virtual void open(iDevice *device, int32_t *status);
  virtual void setValue(iDevice *device, uint32_t value, int32_t *status);
  virtual void store(iDevice *device, uint32_t key, const tDevUserData *data, int32_t *status);
  virtual tDevUserData *entryAt(iDevice *device, uint32_t index, tDevUserData *out, int32_t *status);
};
tUnsupportedDeviceAccessor *newUnsupportedDeviceAccessor(int32_t *status);
