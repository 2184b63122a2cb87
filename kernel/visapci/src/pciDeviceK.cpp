// The PCI device manager and its device instances.
#include "pciDeviceK.h"

tPciFastLock::tPciFastLock(int32_t*) {}
tPciFastLock::~tPciFastLock() {}
void tPciFastLock::enter() {}
void tPciFastLock::leave() {}

int32_t tPciAddressSpaces::probe(iDevice*) { return kPciErrNoFunction; }
int32_t tPciAddressSpaces::open(iBus*, iDevice*) { return kPciErrNoFunction; }
void tPciAddressSpaces::close() {}

int32_t tPciDeviceInstance::getManufacturerName(char* field) { return getName(7, field); }
int32_t tPciDeviceInstance::getModelName(char* field) { return getName(6, field); }
int32_t tPciDeviceInstance::getName(uint32_t, char*) { return kPciErrNoFunction; }
int32_t tPciDeviceInstance::mapWindow(uint64_t, uint64_t, uint32_t, uint64_t, uint64_t, uint32_t*, uint64_t*) {
    return kPciErrNoWindow;
}
int32_t tPciDeviceInstance::unmapWindow(uint64_t, uint64_t) { return kPciErrNotHeld; }
int32_t tPciDeviceInstance::access(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t, uint64_t, uint32_t, void*) {
    return kPciErrNoWindow;
}
int32_t tPciDeviceInstance::pciKernAccessU8(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, void*) {
    return kPciErrNoWindow;
}
int32_t tPciDeviceInstance::pciKernAccessU16(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, void*) {
    return kPciErrNoWindow;
}
int32_t tPciDeviceInstance::pciKernAccessU32(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, void*) {
    return kPciErrNoWindow;
}
int32_t tPciDeviceInstance::pciKernAccessU64(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, void*) {
    return kPciErrNoWindow;
}

tPciDeviceManager::tPciDeviceManager(int32_t*) {}
tPciDeviceManager::~tPciDeviceManager() {}
int32_t tPciDeviceManager::findResources(uint32_t, uint32_t, uint8_t*) { return kPciErrNoDevice; }
int32_t tPciDeviceManager::openDevice(uint16_t, uint16_t, uint16_t, uint64_t, uint32_t* handle, tPciDeviceInfo*,
                                      tPciDeviceAddrSpacesInfo*) {
    *handle = 0xFFFFFFFF;
    return kPciErrNoFunction;
}
int32_t tPciDeviceManager::findDeviceNode(uint16_t, uint16_t, uint16_t, iDevice**, uint32_t*) {
    return kPciErrNoFunction;
}
int32_t tPciDeviceManager::closeDevice(uint32_t, uint64_t) { return kPciErrNotHeld; }
void tPciDeviceManager::removeDevice(uint32_t, uint32_t) {}
void tPciDeviceManager::cleanupProcess(uint64_t) {}
tPciDeviceInstance* tPciDeviceManager::lookup(uint32_t) { return nullptr; }
void tPciDeviceManager::release(tPciDeviceInstance*) {}
tPciDeviceInstance* tPciDeviceManager::findLocked(uint32_t) { return nullptr; }
void tPciDeviceManager::unlinkLocked(tPciDeviceInstance*) {}
void tPciDeviceManager::destroyInstance(tPciDeviceInstance*) {}
