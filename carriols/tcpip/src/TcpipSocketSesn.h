// TCPIP SOCKET session: VISA message rules over one plain TCP connection.
// Reads end at the termination character (bytes behind it wait in the read
// buffer), at the count, or, with END not suppressed, when the peer pauses
// for the short wait. Trigger, status byte and clear are emulated with
// IEEE 488.2 strings when VI_ATTR_IO_PROT is VI_PROT_4882_STRS.
// Asynchronous reads are carried out when the application waits for their
// completion event.
//
// Locks: the carriol semaphore (close, asynchronous read) before the I/O
// lock; termination takes no lock of its own. A read blocked on a silent
// peer waits in slices of kAbortSliceMs, so a termination from another
// thread ends it with VI_ERROR_ABORT.
#pragma once

#include "TcpipSesn.h"
#include "TcpipSocketWrapper.h"

#include <qv/carriols/framework/CBuffer.h>
#include <qv/foundation/osdep/CriticalSection.h>

namespace qvvisa::tcpip {

class CTcpipSocketSesn : public CBaseTcpipResourceSesn {
public:
    explicit CTcpipSocketSesn(ViSession vi);
    ~CTcpipSocketSesn() override;

    static ViStatus RegisterClass();
    static visaVtbl* sm_vtbl;
    // MagicWaitDelayUsec of the configuration, read by the first open.
    static std::atomic<ViInt32> sm_nMagicWaitDelayUsec;

    ViStatus viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 openTimeout,
                    qv::carriol::tSessionInfo& info) override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) override;
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) override;
    ViStatus viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) override;
    ViStatus viAssertTrigger(ViUInt16 protocol) override;
    ViStatus viReadSTB(ViPUInt16 stb) override;
    ViStatus viClear() override;
    ViStatus viSetBuf(ViUInt16 mask, ViUInt32 size) override;
    ViStatus viFlush(ViUInt16 mask) override;
    ViStatus viTerminate(ViUInt16 degree, ViJobId jobId) override;
    ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType outType, ViPEvent outEvent) override;

private:
    std::span<const qv::carriol::tAttrRow> attrRows() const override;
    struct tAsyncInfo {
        ViJobId jobId = 0;  // 0: no job
        implViEventPublic* queueRecord = nullptr;
        implViEventPublic* handlerRecord = nullptr;
        ViPBuf buffer = nullptr;
        ViUInt32 count = 0;
        ViUInt32 transferred = 0;
        ViUInt16 active = 0;
    };

    ViStatus closeLocked() override;
    ViStatus readLocked(ViPBuf buf, ViUInt32 count, ViUInt32* read);
    ViStatus ReadFromInternalBuf(ViPBuf buf, ViUInt32 len, ViUInt32* count, bool useTermChar);
    ViStatus ReadWithTermchar(ViPBuf buf, ViUInt32 len, ViUInt32* count);
    ViStatus ReadWithoutTermchar(ViPBuf buf, ViUInt32 len, ViUInt32* count);
    // One receive of a read, waiting up to m_recvWait; VI_ERROR_ABORT when a
    // termination arrived while nothing came. `ready`: input is known to be
    // there (a streaming read polled for it), so no wait is armed.
    ViStatus receiveForRead(void* dst, ViUInt32 len, ViUInt32* got, bool ready);
    // One step of the pending job: VI_SUCCESS when it completed, else VI_ERROR_TMO.
    ViStatus runAsyncJob();
    ViStatus CompleteIO(ViStatus status);
    ViStatus flushLocked(ViUInt16 mask);
    void computeShortWait();
    // END detection: false when the peer stayed silent for the short wait.
    bool moreInputSoon();

    qv::dsc::osdep::CriticalSection m_ioLock;
    SocketPtr m_sock;
    ViUInt16 m_ioProt = VI_PROT_NORMAL;
    ViUInt16 m_suppressEnd = 1;
    tAsyncInfo m_async;
    qv::carriol::CBuffer m_readBuf;
    ViUInt32 m_shortWait = 10;
    // How long one receive of a read waits: the timeout, 0 while an
    // asynchronous job takes only what has come.
    ViUInt32 m_recvWait = 2000;
};

}  // namespace qvvisa::tcpip
