// The command client of the VISA PCI kernel extension and the part of every
// plug-in session that talks to it: the kernel library and its command
// socket, one function per command, and CPciInstrRsrc with the device's
// kernel handle and records and its interrupt and emergency handlers (their
// sequences from the INF cache).
//
// Every client function answers a platform-abstraction status: the socket's
// transport status when it is negative (the command did not run), else the
// reply's status word. Callers translate non-zero values with
// palStatusMapLookup.
#pragma once

#include <qv/kernel/visapci/pciKernCommands.h>
#include <qv/pal/palLib.h>
#include <qv/pal/palMsgQWire.h>

#include <visa.h>

#include <cstdint>

// The kernel library and the command socket on it (null while not loaded).
extern iLib* s_hPciKernel;
extern iLibSocket* g_pPciSocket;

// Command 0: reply holds the 8-byte head and room for `capacity` locations.
int32_t kernelInstrFindResources(uint32_t capacity, uint32_t userOnly, tPciFindResourceData* reply);
int32_t kernelInstrOpenDevice(uint16_t bus, uint16_t device, uint16_t function, uint32_t* handle, tPciDeviceInfo* info,
                              tPciDeviceAddrSpacesInfo* spaces);
int32_t kernelInstrCloseDevice(uint32_t handle);
// `name` receives at most 256 bytes with the NUL.
int32_t kernelInstrGetManfName(uint32_t handle, char* name);
int32_t kernelInstrGetModelName(uint32_t handle, char* name);
int32_t kernelAddSequencesToInterruptHandler(uint32_t handle, const char* isThisMine, uint32_t isThisMineLength,
                                             const char* howToSquelch, uint32_t howToSquelchLength, uint32_t pairIndex);
int32_t kernelInstallEmergencyHandler(uint32_t handle, const char* text, uint32_t length);
int32_t kernelRemoveEmergencyHandler(uint32_t handle);
int32_t kernelMemaccMemFree(uint64_t busAddress);
int32_t kernelMemaccMapAddress(uint64_t busAddress, uint64_t size, void** userAddress);
int32_t kernelMemaccUnmapAddress(void* userAddress);
int32_t kernelMemaccGetPreallocSetting(uint16_t* setting);
int32_t kernelMemaccMemAlloc(uint64_t size, uint32_t below4GB, uint32_t usePreallocated, uint64_t* busAddress);
// callback, context and eventType are not sent.
int32_t kernelInstallInterruptHandler(uint64_t owner, uint32_t handle, const tMsgQBoundaryHandle& queue,
                                      uint32_t pairCount, void* callback, void* context, uint32_t eventType,
                                      uint16_t* handlerExisted);
int32_t kernelRemoveInterruptHandler(uint64_t owner, uint32_t handle);
int32_t kernelInstrMapAddress(uint32_t handle, uint64_t owner, uint32_t window, uint64_t offset, uint64_t size,
                              uint32_t* kernelWord, void** userAddress);
int32_t kernelInstrUnmapAddress(uint32_t handle, uint64_t owner);
// direction kPciMoveToBuffer: device to buffer, kPciMoveFromBuffer: buffer to device.
int32_t kernelInstrMoveData(uint32_t handle, uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                            uint32_t width, uint64_t count, uint32_t transferFlags, void* buffer);
// direction kPciMoveToBuffer: block to buffer, kPciMoveFromBuffer: buffer to block.
int32_t kernelMemaccMoveData(uint64_t busAddress, uint32_t direction, uint64_t length, void* buffer);
// width x count (or length) at most 8 bytes.
int32_t kernelInstrRead(uint32_t handle, uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                        uint64_t count, uint32_t transferFlags, void* data);
int32_t kernelInstrWrite(uint32_t handle, uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                         uint64_t count, uint32_t transferFlags, const void* data);
int32_t kernelMemaccRead(uint64_t busAddress, uint64_t length, void* data);
int32_t kernelMemaccWrite(uint64_t busAddress, uint64_t length, const void* data);

// The kernel side of one device session. Window indexes: 0 configuration
// space, 1-6 BAR0-BAR5.
class CPciInstrRsrc {
public:
    CPciInstrRsrc();
    // Closes the kernel device (command 2) when one is open.
    virtual ~CPciInstrRsrc();
    CPciInstrRsrc(const CPciInstrRsrc&) = delete;
    CPciInstrRsrc& operator=(const CPciInstrRsrc&) = delete;

    // VISA statuses: VI_ERROR_LIBRARY_NFOUND when the extension cannot be
    // loaded or its socket made (nothing is left behind).
    static ViStatus LoadPciKernel();
    static ViStatus UnloadPciKernel();
    static bool IsPciKernelLoaded();
    // Empties the INF cache.
    static void cleanup();

    ViStatus getManfName(char* name);
    ViStatus getModelName(char* name);
    // With the device's four ids, then (vendor, device, 0, 0) where allowed.
    ViStatus installInterruptHandler(void* owner, const tMsgQBoundaryHandle& queue, void* callback, void* context);
    ViStatus installInterruptHandler(void* owner, const tMsgQBoundaryHandle& queue, void* callback, void* context,
                                     uint16_t vendor, uint16_t device, uint16_t subsystemVendor,
                                     uint16_t subsystemDevice);
    ViStatus removeInterruptHandler(void* owner);
    ViStatus installEmergencyHandler(void* owner, uint16_t& installed);
    ViStatus removeEmergencyHandler(void* owner);
    bool shouldTryPrimarySystemIds();

    uint32_t deviceHandle() const { return m_handle; }
    const tPciDeviceInfo& deviceInfo() const { return m_info; }
    const tPciDeviceAddrSpacesInfo& addrSpaces() const { return m_spaces; }

protected:
    uint32_t m_handle = 0xFFFFFFFFu;
    tPciDeviceInfo m_info{};
    tPciDeviceAddrSpacesInfo m_spaces{};
};
