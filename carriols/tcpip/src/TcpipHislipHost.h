// HiSLIP (IVI-6.1) client connection: the 16-byte message header and one
// connection made of the protocol's two TCP channels to the same server port.
//
//  - sync channel: Data/DataEnd, Trigger, DeviceClearComplete; read only by
//    the caller's thread inside readData, deviceClear and the discard steps.
//  - async channel: locks, status queries, remote/local, clear, size
//    negotiation, service requests. Until something needs watching, each
//    requester reads its own answer; from then on a reader thread owns the
//    reading and hands answers to the one requester waiting for them. It
//    starts when service requests are to be reported, when an interrupted
//    exchange waits for its notice, or when the server sends or closes on
//    that channel unasked (seen at the next operation or isConnected), so a
//    session that is only opened, used and closed never makes a thread.
//    Service requests go to a queue that a second thread delivers to the
//    notifier.
//
// Every operation is called with the I/O semaphore (m_ioSem) held by the
// session, so requests on the async channel are strictly one at a time.
// Lock order: m_ioSem, then m_asyncMutex / m_intrMutex / m_srqMutex (never two
// of the last three at once).
#pragma once

#include "TcpipSocketWrapper.h"

#include <qv/carriols/framework/CBuffer.h>
#include <qv/carriols/framework/ThreadManager.h>

#include <qv/visa/visacarriol.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace qvvisa::tcpip {

// Message types of the standard that this client sends or accepts.
enum eHislipMessageType : ViUInt8 {
    kHislipInitialize = 0,
    kHislipInitializeResponse = 1,
    kHislipFatalError = 2,
    kHislipError = 3,
    kHislipAsyncLock = 4,
    kHislipAsyncLockResponse = 5,
    kHislipData = 6,
    kHislipDataEnd = 7,
    kHislipDeviceClearComplete = 8,
    kHislipDeviceClearAcknowledge = 9,
    kHislipAsyncRemoteLocalControl = 10,
    kHislipAsyncRemoteLocalResponse = 11,
    kHislipTrigger = 12,
    kHislipInterrupted = 13,
    kHislipAsyncInterrupted = 14,
    kHislipAsyncMaximumMessageSize = 15,
    kHislipAsyncMaximumMessageSizeResponse = 16,
    kHislipAsyncInitialize = 17,
    kHislipAsyncInitializeResponse = 18,
    kHislipAsyncDeviceClear = 19,
    kHislipAsyncServiceRequest = 20,
    kHislipAsyncStatusQuery = 21,
    kHislipAsyncStatusResponse = 22,
    kHislipAsyncDeviceClearAcknowledge = 23,
    kHislipAsyncLockInfo = 24,
    kHislipAsyncLockInfoResponse = 25,
};

// The header exactly as it travels: "HS", type, control code, 32-bit
// parameter and 64-bit payload length, both big-endian.
class hislipMessageHeader {
public:
    static constexpr size_t kSize = 16;

    hislipMessageHeader() { zeroOut(); }
    // With `rmt` given, the control code carries the RMT-delivered bit and
    // the flag is consumed (cleared).
    explicit hislipMessageHeader(ViUInt8 type, ViUInt16* rmt = nullptr);

    void zeroOut();
    const ViUInt8* getHeaderAsByteArray() const { return m_bytes; }
    ViUInt8* getHeaderAsByteArray() { return m_bytes; }

    bool hasPrologue() const { return m_bytes[0] == 'H' && m_bytes[1] == 'S'; }
    ViUInt8 getType() const { return m_bytes[2]; }
    ViUInt8 getControlCode() const { return m_bytes[3]; }
    void setControlCode(ViUInt8 c) { m_bytes[3] = c; }
    ViUInt32 getMessageParam() const;
    ViUInt16 getMessageParamLowWord() const { return static_cast<ViUInt16>(getMessageParam() & 0xFFFF); }
    ViUInt64 getPayloadLength() const;
    void setMessageParam(ViUInt32 v);
    void setPayloadLength(ViUInt64 v);
    void setRawMessageParam(const ViUInt8 (&raw)[4]);

private:
    ViUInt8 m_bytes[kSize];
};

class IServiceRequestNotifier {
public:
    virtual void notifyServiceRequest(char statusByte) = 0;
    virtual ~IServiceRequestNotifier() = default;
};

class CTcpipHislipHost {
public:
    static constexpr ViUInt32 kInitialMessageId = 0xFFFFFEFE;
    static constexpr ViUInt32 kNoInterruptedId = 0xFFFFFFFF;
    static constexpr ViUInt64 kDefaultMaxMessageSize = 0x100000;
    static constexpr ViUInt64 kMinMaxMessageSize = 1024;
    static constexpr ViUInt64 kMaxMaxMessageSize = 0x40000000;
    static constexpr size_t kMaxQueuedStatusBytes = 64;
    // Async answers are awaited at least this long, whatever the I/O timeout.
    static constexpr ViUInt32 kMinAsyncWaitMs = 10000;
    // A read blocked on the sync channel looks for a termination this often (ms).
    static constexpr ViUInt32 kAbortSliceMs = 50;

    CTcpipHislipHost(const char* host, unsigned short port, const char* subAddress);
    ~CTcpipHislipHost();
    CTcpipHislipHost(const CTcpipHislipHost&) = delete;
    CTcpipHislipHost& operator=(const CTcpipHislipHost&) = delete;

    // Opens both channels and negotiates the maximum message size when one
    // is given (its outcome as for setMaxMessageSizeIn, not the connect's);
    // no thread starts here. Failure leaves the connection unconnected; the
    // destructor cleans up what was made.
    ViStatus connect(ViUInt32 openTimeoutMs, visaLibHandle bundle, ViUInt64 maxMessageSizeIn = 0);

    ViStatus writeData(const ViUInt8* buf, ViUInt32 count, ViUInt32* written);
    // Reads up to count bytes of the current message: VI_SUCCESS at END,
    // VI_SUCCESS_TERM_CHAR, VI_SUCCESS_MAX_CNT, or an error with *read the
    // bytes delivered before it.
    ViStatus readData(ViUInt8* buf, ViUInt32 count, ViUInt32* read);

    ViStatus lockInstr(ViUInt32 timeoutMs, const ViUInt8* key, ViUInt32 keyLength);
    ViStatus unlockInstr();
    // 0 no lock, 1 exclusive (held by this client), 2 shared or held elsewhere.
    ViStatus getLockState(ViUInt32* state);

    ViStatus readStatus(ViUInt16* statusByte);
    ViStatus deviceClear();
    ViStatus sendTrigger();
    ViStatus setRemoteLocal(ViUInt32 mode);

    ViStatus setMaxMessageSizeIn(ViUInt64 n);
    ViStatus setMaxMessageSizeOut(ViUInt64 n);

    ViStatus setTermcharEnabled(ViUInt16 on);
    ViUInt16 getTermcharEnabled() const { return m_termcharEnabled; }
    void setTimeout(ViUInt32 ms);
    ViUInt32 getTimeout() const { return m_ioTimeout; }

    ViStatus enableServiceReqReporting(IServiceRequestNotifier* n);
    ViStatus disableServiceReqReporting();

    // Looks at the async channel first when no reader watches it.
    bool isConnected() {
        checkAsyncChannel();
        return m_connected != 0;
    }
    // Whether the async reader thread was started.
    bool asyncReaderStarted() const { return m_readerStarted; }
    ViUInt64 maxMessageSizeForSending() const { return m_maxMsgSizeSend; }
    ViUInt32 currentMessageId() const { return m_messageId; }

    // Fields the session reads or writes directly.
    ViUInt16 m_noDelay = 1;
    ViUInt16 m_keepAlive = 0;
    std::atomic<ViUInt16> m_syncMode{1};  // 1 synchronized, 0 overlapped
    ViUInt64 m_maxMsgSizeIn = kDefaultMaxMessageSize;
    ViUInt8 m_termChar = 0x0A;
    ViUInt16 m_sendEnd = 1;
    ViUInt16 m_serverVendorId = 0;
    // Set by the session's terminate, tested between messages.
    std::atomic<ViUInt16> m_readAbort{0};
    std::atomic<ViUInt16> m_writeAbort{0};
    SocketPtr m_syncSock;
    SocketPtr m_asyncSock;
    // Serialises every session operation on this connection.
    std::recursive_mutex m_ioSem;

private:
    ViStatus connectSync(ViUInt32 openTimeoutMs, ViUInt16* sessionId);
    ViStatus connectAsync(ViUInt32 openTimeoutMs, ViUInt16 sessionId);
    void setTimeoutInternal();
    // Starts the async reader once; VI_ERROR_SYSTEM_ERROR (the connection
    // lost) when no thread could be made.
    ViStatus startAsyncReader();
    // Without a reader: a closed async channel loses the connection at
    // once; a message there starts the reader.
    void checkAsyncChannel();
    ViStatus sendHislipMessage(const SocketPtr& sock, hislipMessageHeader& hdr, const void* payload,
                               ViUInt64 length, int flags = 0);
    ViStatus sendHislipHeader(const SocketPtr& sock, hislipMessageHeader& hdr);
    // Reads the next header of the current exchange into m_syncHeader,
    // skipping stale answers; `abortable` as for syncRead.
    ViStatus getNextSyncHislipHeader(bool abortable = false);
    // Reads exactly n bytes from the sync channel. Its receive timer is one
    // abort slice, so a read waits in slices until the I/O timeout passes
    // without a byte. With `abortable`, while no byte came yet a termination
    // from another thread ends the wait (VI_ERROR_ABORT), and once the
    // connection is lost nothing is waited for: only bytes already there are
    // read, else VI_ERROR_CONN_LOST. A short read (a header) receives what
    // follows it too, kept for the next reads: a header and its payload
    // come with one receive.
    ViStatus syncRead(void* buf, ViUInt32 n, ViUInt32* got = nullptr, bool abortable = false);
    // readData without the lost-connection verdict.
    ViStatus readAvailable(ViUInt8* buf, ViUInt32 count, ViUInt32* read);
    void clearStoredData();
    ViStatus waitForAsyncIfSyncInterrupted();
    ViStatus prepareSyncSend();
    ViStatus readFromTermcharBuffer(ViUInt8* dst, ViUInt32 len, ViUInt32* n);
    ViStatus readDataFromSyncDataMessage(ViUInt32& len, ViUInt8*& dst, ViUInt32& read, bool& done);
    bool discardInterruptedResponses();
    void noteInterrupted(ViUInt32 id, bool asyncSide);
    void reportDisconnection();
    // Skips `length` payload bytes that follow a header on `sock`.
    ViStatus skipPayload(const SocketPtr& sock, ViUInt64 length);

    // Requester side of the async hand-off: sends nothing, waits for the
    // reader's next answer. On true the answer is in m_asyncHeader and the
    // caller must call finishAsync; the lock stays held meanwhile.
    bool waitForAsyncMessageAvailable(std::unique_lock<std::mutex>& lk);
    void finishAsync(std::unique_lock<std::mutex>& lk, bool payloadRead);
    // Sends a request on the async channel and waits for its answer.
    ViStatus asyncRequest(hislipMessageHeader& hdr, const void* payload, ViUInt64 length,
                          std::unique_lock<std::mutex>& lk);

    // An AsyncInterrupted or AsyncServiceRequest notice (payload skipped) is
    // taken note of; other messages are left alone. False when the payload
    // could not be read.
    bool takeAsyncNotice(const hislipMessageHeader& hdr);
    static void ReadAsyncThreadFunc(CTcpipHislipHost* self);
    void ReadAsyncThreadFuncActual();
    static void ReadSRQThreadFunc(CTcpipHislipHost* self);
    void ReadSRQThreadFuncActual();
    bool getSRQStatusCode(ViUInt8* stb);

    qv::carriol::CBuffer m_termBuf;
    qv::carriol::tThreadManager<CTcpipHislipHost> m_asyncThread;
    qv::carriol::tThreadManager<CTcpipHislipHost> m_srqThread;

    // Async hand-off between the reader thread and one requester.
    std::mutex m_asyncMutex;
    std::condition_variable m_asyncCv;
    bool m_asyncAvailable = false;
    bool m_asyncContinue = false;
    hislipMessageHeader m_asyncHeader;

    // Status bytes of service requests not yet delivered.
    std::mutex m_srqMutex;
    std::condition_variable m_srqCv;
    std::deque<ViUInt8> m_srqQueue;
    std::atomic<IServiceRequestNotifier*> m_notifier{nullptr};

    // Interrupted-exchange state, shared with the reader thread.
    std::mutex m_intrMutex;
    ViUInt32 m_interruptedId = kNoInterruptedId;
    bool m_asyncNoticeFirst = false;

    std::atomic<ViUInt32> m_ioTimeout{2000};
    ViUInt16 m_port;
    std::string m_host;
    std::string m_subAddress;
    ViUInt64 m_maxMsgSizeSend = kDefaultMaxMessageSize;
    ViUInt64 m_maxMsgSizeOut = kDefaultMaxMessageSize;
    std::atomic<ViUInt16> m_connected{0};
    hislipMessageHeader m_syncHeader;
    ViUInt16 m_rmtPending = 0;
    ViUInt16 m_termcharEnabled = 0;
    ViUInt32 m_messageId = kInitialMessageId;
    ViUInt32 m_lastReceivedId = kInitialMessageId;
    ViUInt64 m_remainingPayload = 0;
    // Sync-channel bytes received ahead of the reads that take them.
    static constexpr ViUInt32 kSyncAheadSize = 4096;
    std::unique_ptr<ViUInt8[]> m_syncAhead = std::make_unique<ViUInt8[]>(kSyncAheadSize);
    ViUInt32 m_syncAheadPos = 0;
    ViUInt32 m_syncAheadLen = 0;
    std::atomic<bool> m_readerStarted{false};
    std::atomic<ViUInt16> m_stopAsync{0};
    std::atomic<ViUInt16> m_stopSrq{0};
    visaLibHandle m_bundle = nullptr;
};

}  // namespace qvvisa::tcpip
