// A port resource: one serial port opened by one process, shared by all of
// the process's sessions on that board. It owns the port object, keeps the
// port's settings and line states, the read-ahead buffer and the read and
// write permissions (one read and one write at a time), and moves the bytes.
#pragma once

#include "SerialOS.h"

#include <qv/carriols/framework/CBuffer.h>

#include <qv/visa/visacarriol.h>

#include <atomic>
#include <list>
#include <memory>

namespace nSerialLink {

// One session's own settings, handed to every resource operation.
struct tSessionAttributeSettings {
    ViUInt32 timeout = 2000;
    ViUInt16 ioProtocol = VI_PROT_NORMAL;
    ViUInt16 endOut = VI_ASRL_END_NONE;
    ViUInt16 endIn = VI_ASRL_END_TERMCHAR;
    ViUInt16 termCharEnable = 0;
    ViUInt8 termChar = 0x0A;
    ViUInt16 sendEndEnable = 1;
    ViUInt16 suppressEndEnable = 0;
    ViUInt16 breakLength = 250;
};

// The pending asynchronous job of a session.
struct tAsyncInfo {
    ViJobId jobId = 0;
    implViEventPublic* queueEvent = nullptr;
    implViEventPublic* handlerEvent = nullptr;
    ViBuf buffer = nullptr;
    ViUInt32 count = 0;
    ViUInt32 done = 0;
    ViUInt16 isRead = 0;
    ViUInt32 writeState = 0;
};

// Holds a read or write permission for its scope.
class CIOPermission {
public:
    CIOPermission(CSerialInstrRsrc& rsrc, std::atomic<ViUInt16>& busy, std::atomic<ViUInt16>& abort,
                  ViUInt32 timeout);
    ~CIOPermission();
    CIOPermission(const CIOPermission&) = delete;
    CIOPermission& operator=(const CIOPermission&) = delete;
    bool acquired() const { return m_acquired; }

private:
    CSerialInstrRsrc& m_rsrc;
    std::atomic<ViUInt16>& m_busy;
    bool m_acquired;
};

class CSerialInstrRsrc {
public:
    CSerialInstrRsrc(ViUInt16 key, ViStatus& status);
    virtual ~CSerialInstrRsrc();
    CSerialInstrRsrc(const CSerialInstrRsrc&) = delete;
    CSerialInstrRsrc& operator=(const CSerialInstrRsrc&) = delete;

    ViStatus OpenPort(ViUInt16 board, ViAccessMode mode);
    ViStatus Cleanup();

    ViStatus AcquireIOPermission(std::atomic<ViUInt16>& busy, std::atomic<ViUInt16>& abort, ViUInt32 timeout);
    void ReleaseIOPermission(std::atomic<ViUInt16>& busy) { busy = 0; }

    ViStatus Write(const tSessionAttributeSettings& s, const ViUInt8* buf, ViUInt32 count, ViUInt32* retCount,
                   ViUInt16 noEnd);
    ViStatus Read(const tSessionAttributeSettings& s, ViUInt8* buf, ViUInt32 count, ViUInt32* retCount);
    ViStatus ReadStatusByte(const tSessionAttributeSettings& s, ViUInt16* stb);
    ViStatus Clear(const tSessionAttributeSettings& s);
    ViStatus Flush(ViUInt16 mask);
    ViStatus SetBuf(ViUInt16 mask, ViUInt32 size);
    ViStatus GetAttribute(ViAttr attr, void* value);
    ViStatus SetAttribute(ViSession vi, ViAttr attr, ViAttrState value);
    ViStatus GetInQueueSize(ViUInt32* count);
    ViStatus SendBreak(ViInt16 ms) { return m_port->SendBreak(ms); }
    ViUInt16 GetPortDesc(char* buffer, ViUInt32 size) { return m_port->GetPortDesc(buffer, size); }
    void Terminate(const tAsyncInfo& job);
    // Ends a transfer of any session on the port (viTerminate without a job).
    void AbortRead() { readAbort = 1; }
    void AbortWrite() { writeAbort = 1; }

    // Transfers; the caller holds the permission.
    ViStatus UnlockedWrite(const tSessionAttributeSettings& s, const ViUInt8* buf, ViUInt32 count,
                           ViUInt32* retCount, ViUInt16 noEnd);
    ViStatus CompleteWrite(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written, CIoTimer& timer);
    ViStatus UnlockedRead(const tSessionAttributeSettings& s, ViUInt32 timeout, ViUInt8* buf, ViUInt32 count,
                          ViUInt32* retCount);
    ViUInt16 ReadFromInternalBuffer(ViUInt8* dest, ViUInt32 max, ViUInt32* got, ViUInt16 useLastBit,
                                    ViUInt16 useTermChar, ViUInt8 termChar);
    ViStatus WriteAsync(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written) {
        return m_port->WriteAsync(bytes, length, written);
    }
    ViStatus WaitOnAsyncWrite(ViUInt32* written, ViUInt32 timeout) { return m_port->WaitOnAsyncWrite(written, timeout); }
    ViStatus WaitOnReadEvent(ViSession vi, tAsyncInfo& job, const tSessionAttributeSettings& s, ViUInt32 timeout);
    ViStatus WaitOnWriteEvent(ViSession vi, tAsyncInfo& job, const tSessionAttributeSettings& s, ViUInt32 timeout);

    // Fills the job's event records, gives the permission back, clears the
    // job and raises its completion event.
    void FinishJob(ViSession vi, tAsyncInfo& job, ViStatus status, std::atomic<ViUInt16>& busy);

    // Sessions using the resource, guarded by the resource semaphore.
    std::list<ViSession> sessions;
    ViUInt16 key;

    // Settings and line states, kept by the port object.
    ViUInt16 boardNumber = 0;
    char intfDescription[256] = "";
    ViUInt16 portOpen = 0;
    ViUInt32 baudRate = 9600;
    ViUInt16 parity = 0;
    ViUInt8 dataBits = 8;
    ViUInt8 stopBits = 10;
    ViUInt16 flowControl = 0;
    ViUInt8 xonChar = 0x11;
    ViUInt8 xoffChar = 0x13;
    ViUInt8 replaceChar = 0;
    ViUInt16 rtsLevel = 0xFFFF;
    ViUInt16 dtrLevel = 0xFFFF;
    ViUInt16 breakState = 0;
    ViUInt16 allowTransmit = 1;
    ViUInt16 discardNulls = 0;
    ViUInt32 outQueueSize = 640;
    ViUInt32 inQueueSize = 640;
    ViUInt16 drainAfterWrite = 1;
    std::atomic<ViStatus> latchedError{0};
    std::atomic<ViUInt16> readAbort{0};
    std::atomic<ViUInt16> writeAbort{0};
    std::atomic<ViUInt16> readBusy{0};
    std::atomic<ViUInt16> writeBusy{0};
    ViUInt32 lastAsyncWriteCount = 0;

private:
    friend class CSerialOS;
    ViStatus WaitStateAboutToSendData(tAsyncInfo& job, ViStatus& status);
    ViStatus WaitStateSendingData(tAsyncInfo& job, ViStatus& status, CIoTimer& timer);
    ViStatus WaitStateDataSent(tAsyncInfo& job, ViStatus& status, const tSessionAttributeSettings& s);
    ViStatus WaitStateAboutToSendTermChar(tAsyncInfo& job, ViStatus& status, const tSessionAttributeSettings& s);
    ViStatus WaitStateSendingTermChar(tAsyncInfo& job, ViStatus& status, CIoTimer& timer);
    // After a step on the termination character: sent, the job is done; a
    // failure ends it with that status; else it goes on in `otherwise`.
    void TermCharOutcome(tAsyncInfo& job, ViStatus& status, ViStatus st, ViUInt32 sent, ViUInt32 otherwise);
    ViStatus WaitStateTransferDone(ViSession vi, tAsyncInfo& job, ViStatus& status,
                                   const tSessionAttributeSettings& s);
    ViStatus LineState(eComEscape query, ViInt16* value);

    std::unique_ptr<CSerialOS> m_port;
    qv::carriol::CBuffer m_readAhead;
};

}  // namespace nSerialLink
