// TCPIP INSTR session carried over HiSLIP: each VISA operation maps onto one
// CTcpipHislipHost. Server-side locks decide access between clients; each
// session of a process also takes a slot of the cross-process lock table, so
// that the identity it hands the VISA library differs per session and the
// library's own locking never stands in for the server's.
//
// Locks: viOpen and the slot release hold the carriol semaphore; every I/O,
// attribute and lock operation holds the connection's I/O semaphore for its
// whole duration; viTerminate sets the abort flags without it.
#pragma once

#include "TcpipSesn.h"
#include "TcpipHislipHost.h"

#include <memory>
#include <string>

namespace qvvisa::tcpip {

class CTcpipHislipSesn : public CBaseTcpipResourceSesn, public IServiceRequestNotifier {
public:
    static constexpr ViUInt16 kDefaultPort = 4880;
    static constexpr int kLockSlots = 1024;
    static constexpr const char* kLockTableName = "QvViTcpip Hislip Lock Num Table";

    explicit CTcpipHislipSesn(ViSession vi);
    ~CTcpipHislipSesn() override;

    static ViStatus RegisterClass();
    static visaVtbl* sm_vtbl;
    // 1024 process ids (0: free slot) shared by every process.
    static ViUInt32* sm_pHislipSessionLockIDTable;

    ViStatus viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 openTimeout,
                    qv::carriol::tSessionInfo& info) override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    ViStatus viEnableEvent(ViEventType type, ViUInt16 mechanism, ViEventFilter context) override;
    ViStatus viDisableEvent(ViEventType type, ViUInt16 mechanism) override;
    ViStatus viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey) override;
    ViStatus viUnlock() override;
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) override;
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) override;
    ViStatus viAssertTrigger(ViUInt16 protocol) override;
    ViStatus viReadSTB(ViPUInt16 stb) override;
    ViStatus viClear() override;
    ViStatus viSetBuf(ViUInt16 mask, ViUInt32 size) override;
    ViStatus viFlush(ViUInt16 mask) override;
    ViStatus viTerminate(ViUInt16 degree, ViJobId jobId) override;
    ViStatus viGpibControlREN(ViUInt16 mode) override;
    void notifyServiceRequest(char statusByte) override;

    // The first free slot (or one whose process is gone) claimed for this
    // process; -1 when all are taken or there is no table.
    int getHislipLockID();
    // VI_ERROR_RSRC_LOCKED instead of a time-out when the server reports a
    // lock that is not this session's.
    ViStatus checkLockState(ViStatus status);

    int lockSlot() const { return m_lockSlot; }

    // The shared lock table, created (zeroed) by the first process that asks;
    // null when the library cannot provide it.
    static ViUInt32* lockTable();

private:
    std::span<const qv::carriol::tAttrRow> attrRows() const override;
    ViStatus closeLocked() override;

    std::unique_ptr<CTcpipHislipHost> m_host;
    int m_lockSlot = -1;
    ViUInt8 m_exclusiveLock = 0;
    ViUInt8 m_sharedLock = 0;
};

}  // namespace qvvisa::tcpip
