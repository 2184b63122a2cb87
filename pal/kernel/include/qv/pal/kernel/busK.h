// The kernel's bus package: the bus manager's life in the init/cleanup
// table and the platform pieces the bus code asks for. The platform bus
// manager and the host-bus list are hooks, so that a test platform can
// stand in for the PCI flavor and bridges.
#pragma once

#include "qv/pal/palBusManager.h"

// Makes the platform bus manager (null: the built-in one, which registers
// no flavors).
typedef tBusManager *(*tBusManagerFactory)();
QV_EXPORT void busSetManagerFactory(tBusManagerFactory factory);

// The host-bus kinds the platform supports, in order (four-character
// codes); false when the list cannot be made.
typedef bool (*tHostBusLister)(tSSVector<uint32_t> &kinds, int32_t *status);
QV_EXPORT void busSetHostBusLister(tHostBusLister lister);
bool getSupportedHostBuses(tSSVector<uint32_t> &kinds, int32_t *status);

// Inserts the devices the kernel found before the bus manager started.
QV_EXPORT void locateAndInsertSSMDevices(iDeviceTree *tree, int32_t *status);
