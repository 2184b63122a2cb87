// The plug-in's device sessions: CPluginSession (one per PpiOpen) on the
// kernel side of CPciInstrRsrc, the plug-in's memory and its session list.
// A session handle handed to the carriol is a CPluginSession pointer, valid
// while it is in sSessionVec.
#pragma once

#include <qv/carriols/pxi/qvapal/Ppi.h>
#include <qv/carriols/pxi/qvapal/Status.h>
#include <qv/carriols/pxi/qvapal/Sync.h>
#include <qv/pal/user/palMsgQ.h>

#include <visa.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "PciKern.h"

// The plug-in's memory comes from paluser's array new, which answers null
// when memory runs out (the caller reports kPalErrMemoryFull). Tests may put
// another allocator in its place (null restores paluser's).
using tPluginAllocator = void* (*)(size_t size);
void pluginSetAllocator(tPluginAllocator allocate);
void* pluginAllocate(size_t size);
void pluginFree(void* memory);

class CPluginSession : public CPciInstrRsrc {
public:
    // Opens the kernel device (command 1); status receives VI_ERROR_ALLOC
    // when the session mutex cannot be made, else the translated kernel
    // result.
    CPluginSession(uint32_t bus, uint32_t device, uint32_t function, ViStatus& status);
    // Disables interrupts, waits for the operations in progress, unmaps,
    // removes the emergency handler; the base closes the device. Kernel
    // results are ignored.
    ~CPluginSession() override;

    // Space 0-6 (6: configuration space) wherever a space is taken.
    ViStatus PpiGetSpaceInfo(PpiSpace space, int16_t* type, uint64_t* base, uint64_t* size);
    ViStatus PpiGetDeviceAttribute(uint32_t attribute, void* value);
    ViStatus QvVisaSetDeviceAttribute(uint32_t attribute, uint64_t value);
    ViStatus PpiMapMemory(PpiSpace space, uint64_t offset, uint64_t size, void** address);
    ViStatus PpiUnmapMemory(void* address);
    ViStatus PpiBlockRead(PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment, void* buffer,
                          uint64_t count, uint32_t transferFlags);
    ViStatus PpiBlockWrite(PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment, const void* buffer,
                           uint64_t count, uint32_t transferFlags);
    ViStatus PpiEnableInterrupts(uint16_t queueLength);
    ViStatus PpiWaitInterrupt(uint32_t timeoutMs, int16_t* sequenceIndex, uint32_t* data);
    ViStatus PpiDisableAndAbortWaitInterrupt();

    // The transfer checks: VI_SUCCESS or the translated failure.
    ViStatus CheckMoveParams(PpiSpace space, uint32_t width, uint64_t offset, uint64_t count, uint16_t increment);
    // Under the session mutex: VI_ERROR_INV_SETUP unless interrupts are
    // enabled, else one more waiter.
    ViStatus ValidateAndIncrementWaitCount();
    ViStatus EnableEmergencyHandler();
    void DisableEmergencyHandler();

    // Counted by every export that found the handle.
    void beginOperation() { m_operationsInProgress.fetch_add(1); }
    void endOperation() { m_operationsInProgress.fetch_sub(1); }
    // Callers inside PpiWaitInterrupt.
    int32_t waiters() const { return m_waiters.load(); }

private:
    static uint32_t windowOf(PpiSpace space) { return (space + 1) % kPciWindowCount; }
    ViStatus move(uint32_t direction, PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment, void* buffer,
                  uint64_t count, uint32_t transferFlags);

    std::atomic<int32_t> m_operationsInProgress{0};
    std::atomic<int32_t> m_mapped{0};
    void* m_mappedAddress = nullptr;
    nQVAPALS100::tStatus m_status;
    nQVAPAL000::tFastMutex m_mutex{m_status};
    uint8_t m_interruptsEnabled = 0;
    std::atomic<int32_t> m_waiters{0};
    iMsgQRead* m_queue = nullptr;
    uint16_t m_emergencyDisarmRequested = 0;
    int32_t m_emergencyInstallStatus = 0;
    uint16_t m_emergencyInstalled = 0;
};

// The open sessions, in a growable array of paluser memory. Growth that
// fails leaves the list as it was.
class tSessionList {
public:
    tSessionList() = default;
    ~tSessionList();
    tSessionList(const tSessionList&) = delete;
    tSessionList& operator=(const tSessionList&) = delete;

    bool append(CPluginSession* session);
    bool contains(const void* handle) const { return indexOf(handle) >= 0; }
    // False when the handle is not listed.
    bool remove(const void* handle);
    uint32_t size() const { return m_count; }
    CPluginSession* operator[](uint32_t i) const { return m_items[i]; }
    // Empties the list and gives its memory back.
    void clear();

private:
    int64_t indexOf(const void* handle) const;

    CPluginSession** m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

// Plug-in state (PxiDevPlugin.cpp). Tests in this process mark the plug-in
// initialised over a recording socket by setting sPluginInitCount.
extern nQVAPALS100::tStatus sMutexStatus;
extern nQVAPAL000::tFastMutex sMutex;
extern std::atomic<int32_t> sPluginInitCount;
extern int32_t sPluginInitStatus;
extern tSessionList sSessionVec;
