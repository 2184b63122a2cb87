// Emergency disarm programs and their owners.
#include "pciDeviceK.h"

int32_t tPciEmergencyHandler::install(tPciEmergencyHandler*&, tPciAddressSpaces*, uint64_t, const char*) {
    return kPciErrNoMemory;
}
int32_t tPciEmergencyHandler::remove(tPciEmergencyHandler*&, uint64_t) { return 0; }
void tPciEmergencyHandler::runAll(tPciEmergencyHandler*) {}
void tPciEmergencyHandler::cleanupProcess(tPciEmergencyHandler*&, uint64_t, tPciEmergencyOwner*&,
                                          tPciEmergencyHandler*&) {}
void tPciEmergencyHandler::destroyList(tPciEmergencyHandler*) {}
void tPciEmergencyHandler::freeOwners(tPciEmergencyOwner*) {}
