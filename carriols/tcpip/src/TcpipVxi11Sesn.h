// VXI-11 INSTR session: a VISA INSTR session on a network instrument over
// the TCP/IP Instrument Protocol (ONC RPC programs DEVICE_CORE, DEVICE_ASYNC
// and DEVICE_INTR).
//
// The core channel is found through the host's portmapper unless the
// resource string names a port; open creates a link to the named device and
// each VISA operation becomes one or more core-channel calls. The abort
// channel is connected on demand (first I/O-completion enable or first
// termination); service requests arrive on an interrupt channel, a
// connection the instrument opens back to this process, served by a thread
// of the session's CTcpipInstrInterruptChannel that raises
// VI_EVENT_SERVICE_REQ.
//
// Locks: the carriol semaphore (open, close, event enabling, connecting the
// abort channel) before the session's I/O lock (every core-channel call).
// viTerminate runs beside a read or write that holds the I/O lock: it uses
// only the abort channel (under its own small lock) and the abort flags.
#pragma once

#include "TcpipSesn.h"
#include "TcpipSocketWrapper.h"
#include "TcpipVxi11Packet.h"

#include <qv/carriols/framework/ThreadManager.h>
#include <qv/foundation/osdep/CriticalSection.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qv::net {
class ServerSocket;
}

namespace qvvisa::tcpip {

// The state of a core connection its session and interrupt channel share.
struct tCoreState {
    // A call found the connection lost: later calls answer at once instead
    // of after their timeout.
    std::atomic<bool> lost{false};
    // Every reply so far was read whole and nothing past one: no stale
    // input can wait, so a call sends without flushing first.
    std::atomic<bool> inStep{false};
    // Records how reading a reply (or a piece of it) ended.
    void noteReply(const CVxi11Packet& packet, ViStatus st);
};

class CTcpipInstrInterruptChannel {
public:
    // The session's core connection, its VISA handle and link id (an
    // interrupt call must name both).
    CTcpipInstrInterruptChannel(SocketPtr core, std::shared_ptr<tCoreState> coreState, ViSession vi,
                                ViInt32 linkId);
    ~CTcpipInstrInterruptChannel();
    CTcpipInstrInterruptChannel(const CTcpipInstrInterruptChannel&) = delete;
    CTcpipInstrInterruptChannel& operator=(const CTcpipInstrInterruptChannel&) = delete;

    // Starts the channel thread (once) and asks the instrument on the core
    // connection to open the interrupt channel to this process.
    ViStatus CreateThreadIfNeeded();
    // Asks the thread to end and waits for it (at most 2000 ms, then it is
    // cancelled).
    ViStatus StopThread();
    // Stops the thread, tells the instrument to drop the channel, releases
    // the connection. VI_ERROR_CLOSING_FAILED on any failure.
    ViStatus CleanupContents();

    static void IntrThreadFunc(CTcpipInstrInterruptChannel* self);
    ViStatus IntrThreadFuncActual();
    ViStatus IntrThreadLoop();

    // Closes the process's listening socket (carriol teardown).
    static void CloseListener();

    // Interrupt-channel read failures tolerated before the channel counts as
    // lost (TCPIP-RSRCS MaxReadFailuresOnSRQ).
    static std::atomic<ViUInt32> sm_nMaxReadFailuresOnSRQ;

    bool threadRunning() const { return m_started.load() != 0; }

private:
    qv::carriol::tThreadManager<CTcpipInstrInterruptChannel> m_thread;
    // Written by one side, polled by the other.
    std::atomic<ViUInt16> m_started{0};
    std::atomic<ViUInt16> m_stopRequest{0};
    std::atomic<ViUInt16> m_accepting{0};
    SocketPtr m_core;
    std::shared_ptr<tCoreState> m_coreState;
    ViUInt32 m_peerIpv4 = 0;  // the instrument: the only peer accepted
    ViSession m_vi;
    ViInt32 m_linkId;
    // Set by the thread once accepted; read by the owner only after the
    // thread ended (or never started).
    SocketPtr m_connection;
    std::atomic<bool> m_hasConnection{false};
};

class CTcpipInstrSesn : public CBaseTcpipResourceSesn {
public:
    explicit CTcpipInstrSesn(ViSession vi);
    ~CTcpipInstrSesn() override;

    static ViStatus RegisterClass();
    static visaVtbl* sm_vtbl;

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

    // One device_write of `length` bytes (at most one packet's room).
    virtual ViStatus viWrite(CVxi11Packet& packet, const ViUInt8* data, ViUInt32 length, ViUInt32* written);
    // Reads the next piece of a reply into the packet: what follows of the
    // reply, up to one packet, across fragment boundaries. The cursor is at
    // the start of the bytes read.
    virtual ViStatus TcpipReadPacket(CVxi11Packet& packet, bool* lastFragment, ViUInt32* fragmentLength);

    // The device name's lock identity: byte i added to lane i mod 4, lane 0
    // the most significant byte.
    static ViUInt32 ComputeLockValueFromName(const std::string& name);
    // Sends the packet as one last fragment and reads the reply's first
    // fragment; the cursor is at the procedure's results. Unless `keepRest`,
    // what is left of the reply is read and dropped.
    // With `core`: nothing is sent once a call found the connection lost
    // (a dead connection answers at once instead of after its timeout), a
    // lost connection is recorded there, and `flush` only flushes when the
    // stream is out of step.
    static ViStatus Exchange(const SocketPtr& sock, CVxi11Packet& packet, bool flush, bool keepRest = false,
                             tCoreState* core = nullptr);
    // Reads the start of a reply into the packet (as much as fits, across
    // record-mark fragments, so a header cut by a fragment boundary still
    // parses); a read that times out is tried again while less than
    // retryForMs passed.
    static ViStatus ReadFirstFragment(const SocketPtr& sock, CVxi11Packet& packet, ViUInt32 retryForMs);
    // Reads the next piece of a reply (see TcpipReadPacket).
    static ViStatus ReadNextPiece(const SocketPtr& sock, CVxi11Packet& packet);
    // Reads and drops what is left of the reply the packet holds.
    static ViStatus DrainReply(const SocketPtr& sock, CVxi11Packet& packet);
    // VXI-11 error word to VISA status.
    static ViStatus ConvertStatus(ViUInt32 error);
    static ViStatus GetCorePortVxi11(const std::string& host, ViUInt32 timeout, ViUInt16* port);
    // Sends the packet as one last fragment and reads the reply's first
    // fragment; the cursor is at the procedure's results.
    ViStatus QueryDevice(const SocketPtr& sock, CVxi11Packet& packet, bool flush);

private:
    std::span<const qv::carriol::tAttrRow> attrRows() const override;
    ViStatus ConnectCoreChannel(const std::string& host, ViUInt16 port, ViUInt32 timeout);
    ViStatus ConnectAbortChannelIfNeeded(ViUInt16 abortPort, ViUInt32 timeout);
    // device_abort on the abort channel (connected): its status.
    ViStatus sendAbort();
    ViStatus CreateLink();
    ViStatus DestroyLink();
    ViStatus closeLocked() override;
    // One call whose reply carries only the error word.
    ViStatus simpleCall(eProcedureNumber proc, bool withFlags);
    ViStatus enableSrq(bool enable);
    ViStatus readLocked(ViPBuf buf, ViUInt32 count, ViUInt32* total);
    ViStatus writeLocked(ViConstBuf buf, ViUInt32 count, ViUInt32* written);
    // Discards waiting input unless the core stream is in step.
    void flushIfOutOfStep();
    void buildSrqHandle(ViUInt8 (&handle)[40]) const;
    void setCoreTimeouts(ViUInt32 t);

    qv::dsc::osdep::CriticalSection m_ioLock;
    ViUInt16 m_deviceLocked = 0;
    ViInt32 m_linkId = 0;
    ViUInt16 m_linked = 0;
    ViUInt32 m_recvSize = 1024;
    ViStatus coreExchange(CVxi11Packet& packet, bool flush, bool keepRest = false);
    static ViStatus exchangeOnce(const SocketPtr& sock, CVxi11Packet& packet, bool flush, bool keepRest);

    SocketPtr m_core;
    std::shared_ptr<tCoreState> m_coreState = std::make_shared<tCoreState>();
    SocketPtr m_abort;
    std::mutex m_abortLock;  // connecting and using the abort channel
    ViUInt16 m_abortPort = 0;
    std::shared_ptr<CTcpipInstrInterruptChannel> m_intr;
};

}  // namespace qvvisa::tcpip
