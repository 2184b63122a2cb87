// Stand-in bodies of the device side: every command answers "not supported".
#include "pciDeviceStubK.h"

// Keeps no state: construction and destruction do nothing, and the status pointer passed in is not
// written.
tPciDeviceManager::tPciDeviceManager(int32_t*) {}
tPciDeviceManager::~tPciDeviceManager() {}
// Reports zero matching resources with success, so a search ends with an empty result rather than
// an error.
int32_t tPciDeviceManager::findResources(uint32_t, uint32_t, tPciFindResourceData* reply) {
    reply->count = 0;
    return 0;
}
// Always refuses; the handle out-parameter is set to all ones before the refusal, and the info
// outputs are not written.
int32_t tPciDeviceManager::openDevice(uint16_t, uint16_t, uint16_t, uint64_t, uint32_t* handle, tPciDeviceInfo*,
                                      tPciDeviceAddrSpacesInfo*) {
    *handle = 0xFFFFFFFFu;
    return kPciKernErrNotSupported;
}
// No device is ever opened here, so every close names an unknown token.
int32_t tPciDeviceManager::closeDevice(uint32_t, uint64_t) { return kPciKernErrTokenUnknown; }
void tPciDeviceManager::cleanupProcess(uint64_t) {}
// Returns no instance for any handle; release accepts any pointer and does nothing.
tPciDeviceInstance* tPciDeviceManager::lookup(uint32_t) { return nullptr; }
void tPciDeviceManager::release(tPciDeviceInstance*) {}

// Each instance operation, interrupt call and emergency call from here down refuses with the same
// not-supported status and writes no output.
int32_t tPciDeviceInstance::access(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t, uint64_t, uint32_t, void*) {
    return kPciKernErrNotSupported;
}
int32_t tPciDeviceInstance::mapWindow(uint64_t, uint64_t, uint32_t, uint64_t, uint64_t, uint32_t*, uint64_t*) {
    return kPciKernErrNotSupported;
}
int32_t tPciDeviceInstance::unmapWindow(uint64_t, uint64_t) { return kPciKernErrNotSupported; }
int32_t tPciDeviceInstance::getManufacturerName(char*) { return kPciKernErrNotSupported; }
int32_t tPciDeviceInstance::getModelName(char*) { return kPciKernErrNotSupported; }

int32_t pciIntrInstall(tPciDeviceInstance*, uint64_t, uint64_t, uint32_t, const tMsgQBoundaryHandle&, uint16_t*) {
    return kPciKernErrNotSupported;
}
int32_t pciIntrAddSequences(tPciDeviceInstance*, const char*, const char*, uint32_t) { return kPciKernErrNotSupported; }
int32_t pciIntrRemove(tPciDeviceInstance*, uint64_t, uint64_t) { return kPciKernErrNotSupported; }
int32_t pciEmergencyInstall(tPciDeviceInstance*, uint64_t, const char*) { return kPciKernErrNotSupported; }
int32_t pciEmergencyRemove(tPciDeviceInstance*, uint64_t) { return kPciKernErrNotSupported; }
