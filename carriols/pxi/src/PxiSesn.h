// Sessions of the PXI carriol: the common base (canonical names, the window
// and the range checks every register access shares), the INSTR session with
// its interrupt events, the MEMACC session, and the process state.
#pragma once

#include "PxiPluginManager.h"
#include "PxiParser.h"

#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/carriols/pxi/qvapal/Sync.h>

#include <qv/visa/visacarriol.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qvvisa::pxi {

using qv::carriol::CCarriolResourceSesn;
using qvvisa::services::tPxiParseResult;

constexpr ViAttr kAttrFindRsrcMode = 0x3FFF0190;
constexpr ViUInt16 kFindAllDevices = 0x0008;
// Emulated windows hand out this base plus the offset in the space.
constexpr uint64_t kEmulatedWindowBase = 0xCF000000;
// Longest capability list the walk follows (a valid list in 4 KiB of
// configuration space cannot hold more entries in the 256-byte part).
constexpr int kMaxCapabilitySteps = 48;

// Loads or stores `width` bytes at a mapped address, in native byte order.
void DerefPeek(ViAddr address, void* value, unsigned width);
void DerefPoke(ViAddr address, const void* value, unsigned width);

class CPciCommonSesn : public CCarriolResourceSesn {
public:
    explicit CPciCommonSesn(ViSession vi) : CCarriolResourceSesn(vi) {}
    virtual ViStatus viOpen(const tPxiParseResult& parsed, ViAccessMode mode, ViUInt32 timeout) = 0;

    // Register access and Peek/Poke of every width, over the session's moves.
#define QV_PXI_REG_OPS(Bits)                                                                                     \
    ViStatus viIn##Bits##Ex(ViUInt16 space, ViBusAddress64 offset, ViPUInt##Bits value) override {               \
        return moveIn(space, offset, 1, value, Bits / 8);                                                        \
    }                                                                                                            \
    ViStatus viOut##Bits##Ex(ViUInt16 space, ViBusAddress64 offset, ViUInt##Bits value) override {               \
        return moveOut(space, offset, 1, &value, Bits / 8);                                                      \
    }                                                                                                            \
    ViStatus viMoveIn##Bits##Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, ViAUInt##Bits buf)       \
        override {                                                                                               \
        return moveIn(space, offset, count, buf, Bits / 8);                                                      \
    }                                                                                                            \
    ViStatus viMoveOut##Bits##Ex(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, ViAUInt##Bits buf)      \
        override {                                                                                               \
        return moveOut(space, offset, count, buf, Bits / 8);                                                     \
    }                                                                                                            \
    void viPeek##Bits(ViAddr address, ViPUInt##Bits value) override { peek(address, value, Bits / 8); }          \
    void viPoke##Bits(ViAddr address, ViUInt##Bits value) override { poke(address, &value, Bits / 8); }
    QV_PXI_REG_OPS(8)
    QV_PXI_REG_OPS(16)
    QV_PXI_REG_OPS(32)
    QV_PXI_REG_OPS(64)
#undef QV_PXI_REG_OPS

    ViStatus viMoveEx(ViUInt16 ss, ViBusAddress64 so, ViUInt16 sw, ViUInt16 ds, ViBusAddress64 dOff, ViUInt16 dw,
                      ViBusSize n) override;

    // Canonical INSTR name in the configured format (PXI-CONFIG
    // ResourceStringFormat, read once per process).
    static void FormatRsrcString(char* name, char* rsrcClass, ViUInt16 multiFunction, ViUInt16 intf, ViUInt16 bus,
                                 ViUInt16 device, ViUInt16 function);

protected:
    ViUInt16 recordIntfNum() const;
    // Points the session record's window marker at the carriol's marker word
    // while the window may be dereferenced, and back to null.
    void setMapMarker(bool dereferenceable) const;
    virtual ViStatus moveIn(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, void* buf, ViUInt16 width) = 0;
    virtual ViStatus moveOut(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, const void* buf,
                             ViUInt16 width) = 0;
    // Peek and Poke of `width` bytes through the window (nothing without one).
    virtual void peek(ViAddr address, void* value, unsigned width) = 0;
    virtual void poke(ViAddr address, const void* value, unsigned width) = 0;

    // Window shared attributes (VI_ATTR_WIN_*); VI_ERROR_NSUP_ATTR for others.
    ViStatus windowAttribute(ViAttr attr, void* value) const;

    ViUInt32 m_timeout = 2000;
    char m_intfInstName[80] = {};
    ViUInt16 m_winAccess = VI_NMAPPED;
    uint64_t m_winBase = 0;
    uint64_t m_winSize = 0;
    ViUInt16 m_winSpace = 0;
    void* m_mapped = nullptr;
};

// The interrupt thread's state; the thread holds a reference of its own, so
// a handler that closes its session leaves the thread a valid record.
struct tIntrState {
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{true};
    pthread_t thread{};
    bool hasThread = false;
    nQVAPALS100::tStatus semStatus;
    std::unique_ptr<nQVAPAL000::tSemaphore> sem;
    ViSession vi = 0;
    void* handle = nullptr;
    CPluginWrapper* plugin = nullptr;
    tPluginRef ref;
};

class CPciInstrSesn : public CPciCommonSesn {
public:
    static visaVtbl* sm_vtbl;
    static ViStatus RegisterClass();

    explicit CPciInstrSesn(ViSession vi) : CPciCommonSesn(vi) {}
    ~CPciInstrSesn() override;

    ViStatus viOpen(const tPxiParseResult& parsed, ViAccessMode mode, ViUInt32 timeout) override;
    ViStatus viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) override;
    ViStatus viClose() override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    ViStatus viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter context) override;
    ViStatus viDisableEvent(ViEventType type, ViUInt16 mech) override;
    ViStatus viDiscardEvents(ViEventType type, ViUInt16 mech) override;
    ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType outType, ViPEvent outContext) override;

    ViStatus viMapAddressEx(ViUInt16 space, ViBusAddress64 offset, ViBusSize size, ViBoolean access, ViAddr suggested,
                            ViPAddr address) override;
    ViStatus viUnmapAddress() override;

    // VI_ATTR_PXI_RECV_INTR_* and the other attributes of an interrupt event.
    static ViStatus _viEventGetAttribute(ViEvent event, ViAttr attr, void* value);
    static ViStatus RegisterEventClass();
    static visaVtbl* sm_eventVtbl;

private:
    ViStatus moveIn(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, void* buf, ViUInt16 width) override {
        return read(space, offset, buf, count, width);
    }
    ViStatus moveOut(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, const void* buf,
                     ViUInt16 width) override {
        return write(space, offset, buf, count, width);
    }
    ViStatus checkRange(ViUInt16 space, uint64_t offset, uint64_t count, unsigned width, ViUInt16 increment) const;
    ViStatus read(ViUInt16 space, uint64_t offset, void* buf, uint64_t count, unsigned width);
    ViStatus write(ViUInt16 space, uint64_t offset, const void* buf, uint64_t count, unsigned width);
    void peek(ViAddr address, void* value, unsigned width) override;
    void poke(ViAddr address, const void* value, unsigned width) override;
    bool readConfig(uint64_t offset, void* value, unsigned width);
    bool FindPCIeCapabilityLocation(uint16_t& location);
    bool ReadPCIeCapability();

    // Interrupts.
    static void* ThreadStub(void* state);
    static void RaiseInterrupt(ViSession vi, int16_t sequence, uint32_t data);
    // Ends the interrupt thread: joins it, or (under the library's event
    // lock, which the thread may be waiting for) stops it and keeps it for a
    // later join.
    void CleanupInterruptThreadIfNecessary(bool underEventLock = false);
    std::shared_ptr<tIntrState> intrState();

    tDevicePluginHandle m_plugin;
    ViUInt16 m_srcIncrement = 1;
    ViUInt16 m_destIncrement = 1;
    ViUInt16 m_dmaAllowed = 0;
    ViUInt16 m_writeCombineAllowed = 0;
    tDeviceId m_id;
    ViUInt16 m_registered = 0;
    ViUInt16 m_multiFunction = 0;
    ViInt16 m_linkWidth = -1;
    ViInt16 m_maxLinkWidth = -1;
    ViUInt16 m_dmaCapable = 0;
    ViUInt16 m_writeCombineCapable = 0;
    uint64_t m_spaceBase[7] = {};
    uint64_t m_spaceSize[7] = {};
    ViUInt16 m_spaceType[7] = {};

    std::mutex m_intrLock;  // guards m_intr and m_stoppedIntr (swapped by enable and close)
    std::shared_ptr<tIntrState> m_intr;
    std::vector<std::shared_ptr<tIntrState>> m_stoppedIntr;  // stopped threads not yet joined
    bool m_threadMode = false;
    ViUInt16 m_enabledMech = 0;
};

struct CPxiAddrBlock {
    uint64_t busAddress;
    uint64_t size;
};

class CPciMemaccSesn : public CPciCommonSesn {
public:
    static visaVtbl* sm_vtbl;
    static ViStatus RegisterClass();

    explicit CPciMemaccSesn(ViSession vi) : CPciCommonSesn(vi) {}
    ~CPciMemaccSesn() override;

    ViStatus viOpen(const tPxiParseResult& parsed, ViAccessMode mode, ViUInt32 timeout) override;
    ViStatus viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) override;
    ViStatus viClose() override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;

    ViStatus viMapAddressEx(ViUInt16 space, ViBusAddress64 offset, ViBusSize size, ViBoolean access, ViAddr suggested,
                            ViPAddr address) override;
    ViStatus viUnmapAddress() override;
    ViStatus viMemAlloc(ViBusSize size, ViPBusAddress offset) override;
    ViStatus viMemAllocEx(ViBusSize size, ViPBusAddress64 offset) override;
    ViStatus viMemFreeEx(ViBusAddress64 offset) override;

private:
    ViStatus moveIn(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, void* buf, ViUInt16 width) override {
        return transfer(space, offset, buf, count, width, false);
    }
    ViStatus moveOut(ViUInt16 space, ViBusAddress64 offset, ViBusSize count, const void* buf,
                     ViUInt16 width) override {
        return transfer(space, offset, const_cast<void*>(buf), count, width, true);
    }
    void peek(ViAddr address, void* value, unsigned width) override;
    void poke(ViAddr address, const void* value, unsigned width) override;
    const CPxiAddrBlock* findBlock(uint64_t address) const;
    ViStatus transfer(ViUInt16 space, uint64_t offset, void* buf, uint64_t count, unsigned width, bool out);
    ViStatus alloc(ViBusSize size, uint32_t below4GB, ViUInt64* offset);

    ViUInt16 m_usePreallocPool = 0;
    std::vector<CPxiAddrBlock> m_blocks;
    CPluginWrapper* m_plugin = nullptr;
    tPluginRef m_ref;

    static ViUInt16 sm_bPreallocPoolSettingInit;
    static ViStatus sm_preallocPoolStatus;
    static ViUInt16 sm_bPreallocPoolIsDefault;
};

}  // namespace qvvisa::pxi
