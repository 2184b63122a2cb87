// Stand-in declarations of the device side (devices, interrupt programs,
// emergency disarm) that the command switch routes to, until that side
// lands; its bodies answer "not supported".
#pragma once

#include <stdint.h>

#include "qv/kernel/visapci/pciKernCommands.h"

class tPciDeviceInstance;

class tPciDeviceManager {
public:
    explicit tPciDeviceManager(int32_t* status);
    ~tPciDeviceManager();
    // Command 0: the count and, when 1 <= count <= maximum, the codes after
    // the head (the reply holds room for maximum codes).
    int32_t findResources(uint32_t maximum, uint32_t userClassOnly, tPciFindResourceData* reply);
    int32_t openDevice(uint16_t bus, uint16_t device, uint16_t function, uint64_t pid, uint32_t* handle,
                       tPciDeviceInfo* info, tPciDeviceAddrSpacesInfo* spaces);
    int32_t closeDevice(uint32_t handle, uint64_t pid);
    void cleanupProcess(uint64_t pid);
    // The open instance of a handle with its busy count raised (null:
    // unknown), and its release.
    tPciDeviceInstance* lookup(uint32_t handle);
    void release(tPciDeviceInstance* instance);
};

class tPciDeviceInstance {
public:
    int32_t access(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                   uint64_t count, uint32_t unused, void* buffer);
    int32_t mapWindow(uint64_t pid, uint64_t cookie, uint32_t window, uint64_t offset, uint64_t length,
                      uint32_t* byteSwap, uint64_t* userAddress);
    int32_t unmapWindow(uint64_t pid, uint64_t cookie);
    int32_t getManufacturerName(char* text);  // 256 bytes
    int32_t getModelName(char* text);
};

// Interrupt handler (commands 50, 24, 51).
int32_t pciIntrInstall(tPciDeviceInstance* instance, uint64_t pid, uint64_t cookie, uint32_t pairCount,
                       const tMsgQBoundaryHandle& queue, uint16_t* existed);
int32_t pciIntrAddSequences(tPciDeviceInstance* instance, const char* isThisMine, const char* howToSquelch,
                            uint32_t pairIndex);
int32_t pciIntrRemove(tPciDeviceInstance* instance, uint64_t pid, uint64_t cookie);
// Emergency disarm (commands 26, 27).
int32_t pciEmergencyInstall(tPciDeviceInstance* instance, uint64_t pid, const char* text);
int32_t pciEmergencyRemove(tPciDeviceInstance* instance, uint64_t pid);
