// GPIB sessions: what INSTR and INTFC sessions share (CGpibSession), the
// sessions themselves, and the per-process device records.
#pragma once

#include "GpibCarriol.h"
#include <qv/carriols/gpib/rsrcstore/GpibParser.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace gpib {

// Sessions of one process on one resource share its semaphore.
struct CGpibResource {
    // Identifies the resource among this process's records; AddSession takes a key of the same
    // type and returns the record that holds it.
    std::string key;
    // Handles of this process's sessions that are open on the resource; RemoveSession takes one
    // out of the record by its handle.
    std::vector<ViSession> sessions;
    // Raw pointer that starts null, so a record can exist before any semaphore is attached to it.
    visaSemHandle* sem = nullptr;
};

ViStatus RegisterTables();

// Pairs a timeout with the start it counts from, and expired() is the only query on it;
// setAttribute and shouldRetryOnError both take one by const reference, so a caller can give
// several steps the same deadline.
struct tTimer {
    ViUInt32 timeout;
    ViUInt32 start;
    bool expired() const;
};

// Shared base of both session kinds; CInstrSession overrides the three virtual callbacks below,
// while CIntfcSession overrides none of them and so runs these base versions.
class CGpibSession : public CCarriolSession {
public:
    CGpibSession(ViSession vi, visaSessionPublic* rec);

    ViStatus viTerminate(ViUInt16 degree, ViJobId jobId) override;
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
    ViStatus viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) override;
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
    ViStatus viWriteAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId) override;
    ViStatus viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey) override;
    ViStatus viUnlock() override;

    // Virtual, so the static wrappers below can reach the per-kind behaviour; its int result comes
    // back out of driverEventCallbackWrapper unchanged in type.
    virtual int driverEventCallback(int status, int error, long count);
    virtual ViStatus stuckSRQCallback(const ViUInt16* key);
    virtual ViStatus checkListenerForAsyncTransfer();

    // Static members, usable as plain function pointers with no object; the void pointer and the
    // key are the only context they receive beyond the other arguments.
    static int driverEventCallbackWrapper(int ud, int status, int error, long count, void* ref);
    static ViStatus stuckSRQCallbackWrapper(ViSession vi, void* key);

    // Static, so the resource records they manage are kept per process rather than per session;
    // AddSession returns the record that the session keeps in m_resource for the matching
    // RemoveSession.
    static CGpibResource* AddSession(const std::string& key, ViSession vi);
    static void RemoveSession(CGpibResource* record, ViSession vi);
    static void ForgetDeviceList();

protected:
    ViStatus getAttribute(ViAttr attr, void* value);
    // Read-only attributes of every GPIB session.
    static bool isReadOnly(ViAttr attr);
    // Takes the board number as an argument instead of reading board(), so the caller chooses
    // which board the attribute is applied to.
    ViStatus setAttribute(ViUInt16 board, ViAttr attr, ViAttrState value, const tTimer& timer);
    bool shouldRetryOnError(int status, ViStatus* result, const tTimer& timer);
    ViStatus controlREN(int ud, ViUInt16 mode);
    ViStatus handleFailedInitialization(int status, int error);
    void initializeBoardCodeAndTimeOut();
    void enableCMPL();
    void completeAsyncIO(int status, int error, long count);
    ViStatus transferAsync(int direction, ViBuf buf, ViUInt32 count, ViPJobId jobId);
    ViStatus transferSynchronousForAsynchronous(ViUInt32 count);
    void waitForOtherTransfer();
    // A default-constructed std::thread::id matches no running thread, so this is false until an
    // id has been stored in m_callbackThread.
    bool onCallbackThread() const { return m_callbackThread.load() == std::this_thread::get_id(); }
    // Falls back to board 0 when there is no session record, so processBoard and sharedBoard still
    // index valid entries instead of dereferencing null.
    ViUInt16 board() const { return m_rec ? m_rec->intfNum : 0; }
    tTimer timer() const;
    // Per-process state lives in g_processBoards and cross-process state in pSharedData->boards,
    // and both are indexed by the same board number.
    tProcessBoard& processBoard() const { return g_processBoards[board()]; }
    tSharedBoard& sharedBoard() const { return pSharedData->boards[board()]; }
    void finishJob(ViUInt64 count, ViStatus status);
    // The end of every close: leaves the resource record and the board's
    // asynchronous slot and unbinds the session.
    void forgetSession();

    ViSession m_vi;
    visaSessionPublic* m_rec;
    // Default timeout of 2000, used until an attribute set replaces it; the tests show a set value
    // of 2500 reading back as 3000, so the stored value need not equal the requested one.
    ViUInt32 m_timeout = 2000;
    std::string m_instName;
    uint8_t m_boardType = 0xFF;
    int16_t m_driverLock = 0;
    // The terminating byte defaults to newline, and its enable flag below defaults to off.
    uint8_t m_termChar = '\n';
    int16_t m_termCharEn = 0;
    int m_ud = -1;
    // These are atomics because handlers run on another thread than the application, as the
    // service request and completion tests check.
    std::atomic<ViUInt16> m_srqMech{0}, m_cmplMech{0};
    std::atomic<ViUInt16> m_srqPending{0};
    ViUInt16 m_notifyUsed = 0;
    // Holds the id of the thread that is running a callback, and it is what onCallbackThread
    // compares against.
    std::atomic<std::thread::id> m_callbackThread{};
    implViEventPublic* m_queueRecord = nullptr;
    implViEventPublic* m_handlerRecord = nullptr;
    // State of the one asynchronous transfer in progress: buffer, byte count, direction, the
    // thread that started it, and the job id that viTerminate is checked against.
    ViBuf m_asyncBuf = nullptr;
    std::atomic<ViJobId> m_jobId{0};
    ViUInt32 m_asyncCount = 0;
    ViUInt16 m_asyncDirection = 0;
    std::thread::id m_asyncThread{};
    // Record returned by AddSession; it stays null until the session is registered, and
    // forgetSession gives it up at close.
    CGpibResource* m_resource = nullptr;
};

// INSTR session; it adds addressing state and service-request handling on top of the shared
// transfer code.
class CInstrSession : public CGpibSession {
public:
    using CGpibSession::CGpibSession;
    static ViStatus sviOpen(const qvvisa::services::tGpibParseResult& parsed, ViPSession vi);

    ViStatus viClose() override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    ViStatus viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter context) override;
    ViStatus viDisableEvent(ViEventType type, ViUInt16 mech) override;
    ViStatus viDiscardEvents(ViEventType type, ViUInt16 mech) override;
    ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType outType, ViPEvent outContext) override;
    ViStatus viReadSTB(ViPUInt16 status) override;
    ViStatus viAssertTrigger(ViUInt16 protocol) override;
    ViStatus viClear() override;
    ViStatus viGpibControlREN(ViUInt16 mode) override;
    int driverEventCallback(int status, int error, long count) override;
    ViStatus stuckSRQCallback(const ViUInt16* key) override;
    ViStatus checkListenerForAsyncTransfer() override;

    // One table per session class; CIntfcSession also keeps a second table for its event objects.
    static visaVtbl* m_functionTable;

private:
    ViStatus viOpenThis(const qvvisa::services::tGpibParseResult& parsed);
    ViStatus listenerCheck();
    ViStatus addressListener();
    int srqArmMask() const;
    void raiseSrq();
    ViStatus handleGpibStuckSRQ();
    std::string name() const;

    // Addressing defaults: end assertion on by default, and every other flag is zero until open or
    // an attribute set changes it.
    ViUInt16 m_primary = 0;
    ViUInt16 m_sadField = 0;
    ViUInt16 m_sendEnd = 1;
    ViUInt16 m_readdr = 0;
    ViUInt16 m_unaddr = 0;
    ViUInt16 m_listenerVerified = 0;
};

class CIntfcSession : public CGpibSession {
public:
    using CGpibSession::CGpibSession;
    static ViStatus sviOpen(const qvvisa::services::tGpibParseResult& parsed, ViPSession vi);
    static visaVtbl* m_functionTable;
    static visaVtbl* m_eventTable;

    ViStatus viClose() override;
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    ViStatus viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter context) override;
    ViStatus viDisableEvent(ViEventType type, ViUInt16 mech) override;
    ViStatus viDiscardEvents(ViEventType type, ViUInt16 mech) override;
    ViStatus viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType outType, ViPEvent outContext) override;
    ViStatus viAssertTrigger(ViUInt16 protocol) override;
    ViStatus viGpibCommand(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
    ViStatus viGpibControlREN(ViUInt16 mode) override;
    ViStatus viGpibControlATN(ViUInt16 mode) override;
    ViStatus viGpibPassControl(ViUInt16 primary, ViUInt16 secondary) override;
    ViStatus viGpibSendIFC() override;

    // Public, unlike the other helpers, so that code outside the class can call it for a given
    // event type.
    ViStatus closeEvent(ViEventType type);
    // Event objects of INTFC events: their attributes and close.
    static ViStatus eventGetAttribute(ViObject event, ViAttr attr, void* value);
    static ViStatus eventClose(ViObject event);

private:
    ViStatus viOpenThis();
    std::atomic<ViUInt16>* mechOf(ViEventType type);
    int calculateWaitMask(ViUInt32 timeout);
    // cicState defaults to -1 for events that carry no controller-in-charge state.
    ViStatus raise(ViEventType type, std::atomic<ViUInt16>* pending, int cicState = -1);

    // One mechanism word per INTFC event type; only talk, listen and CIC have a pending flag, so
    // clear and trigger events are never held back by one.
    std::atomic<ViUInt16> m_cicMech{0}, m_talkMech{0}, m_listenMech{0}, m_clearMech{0}, m_trigMech{0};
    std::atomic<ViUInt16> m_talkPending{0}, m_listenPending{0}, m_cicPending{0};
};

}  // namespace gpib
