// Internal interface of the VISA library core, shared by visa/src, visa/src/fmt
// and visa/src/io: object records, lookups, lock-protected operations, events,
// call tracing and the common course of an I/O entry.
//
// Lock order (outermost first): resource-manager list semaphore,
// "QV-VISA Resource List", "QV-VISA Mutex for All Resources", the object
// tables' semaphores, a session's event semaphore is never held across a
// user handler or a carriol call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qv/visa/visacarriol.h"

// ---------------------------------------------------------------- settings
// Process-wide settings; timeouts in ms, 0xFFFFFFFF without limit.  Both
// wait timeouts drop to 0 while the library or a carriol is unloading.
extern ViUInt32 visaSvcLocalTmo;          // internal service waits
extern ViUInt32 visaLocalTmo;             // resource-manager waits
extern ViUInt32 visaInternalTimeoutMsec;  // how long a close waits for running work
extern ViUInt32 visaSleepAfterPolls;
extern ViUInt32 visaSleepAfterPollsTimeoutMsec;
extern ViUInt32 visaMaxResources;
extern std::atomic<int> visaDllUnloading;
extern std::atomic<int> visaSvcDllUnloading;

constexpr ViUInt32 kVisaWaitForever = 0xFFFFFFFFu;

// ---------------------------------------------------------------- objects
enum : ViUInt16 { kObjSession = 0, kObjRsrcMgr = 1, kObjFindList = 2, kObjEventTable = 3 };

// Common head of every object record (same layout as visaSessionPublic's head).
struct visaObjHeader {
  void *mapMarker;  // sessions only (visaSessionPublic)
  ViUInt16 magic;
  ViUInt16 objectType;
  void *carriolObject;
  visaObjHeader *next;  // older neighbour
  visaObjHeader *prev;
};

struct ViRsrcManager;
struct ViEventTableRec;
struct visaRsrcRecord;

struct visaHandlerEntry {
  ViHndlr handler;
  ViAddr userHandle;
};

// State of the handler loop of one event row.
struct visaHandlerLoop {
  ViInt32 nest;
  ViHndlr running;
  ViAddr runningUser;
  ViUInt64 threadId;
};

// One I/O session.  Zero-filled at creation.
static_assert(offsetof(visaSessionPublic, magic) == offsetof(visaObjHeader, magic) &&
                  offsetof(visaSessionPublic, prev) == offsetof(visaObjHeader, prev),
              "a session record starts with the common object header");

struct ViSessionIO : visaSessionPublic {
  ViRsrcManager *rm;
  ViUInt16 closing;
  // 1 once the close is done with the session while a call still uses it:
  // that call frees the record and its event semaphore when it lets go.
  ViUInt16 retired;
  ViUInt16 windowMapped;

  // Events: row 0 is always VI_EVENT_EXCEPTION.  Guarded by eventSem.
  ViUInt16 noEventLock;
  visaVtbl *eventVtbl;
  ViUInt16 maxQueueLength;
  ViUInt16 eventCount;
  ViEventType eventTypes[VISA_MAX_EVENT_TYPES];
  ViUInt16 eventMech[VISA_MAX_EVENT_TYPES];
  ViEventTableRec *queueTable[VISA_MAX_EVENT_TYPES];
  ViEventTableRec *handlerTable[VISA_MAX_EVENT_TYPES];
  ViUInt16 handlerCount[VISA_MAX_EVENT_TYPES];
  visaHandlerEntry *handlers[VISA_MAX_EVENT_TYPES];
  visaHandlerLoop handlerLoop[VISA_MAX_EVENT_TYPES];
  visaSemHandle *eventSem;

  char rsrcName[256];  // as the application passed it to viOpen

  // Formatted I/O buffers (owned by visa/src/fmt).
  ViByte *rdBuf;
  ViUInt32 rdBufSize;
  ViUInt16 rdBufOperMode;
  ViUInt32 rdCount;
  ViByte *rdCur;
  ViByte *rdEnd;
  ViUInt16 rdBufSet;
  ViUInt16 rdBufOwned;
  ViUInt16 rdFromString;
  ViUInt16 rdFresh;
  ViStatus rdStatus;
  ViByte rdHeld[10];
  ViInt16 rdHeldCount;
  ViUInt16 rdTaken;
  ViByte *wrBuf;
  ViUInt32 wrBufSize;
  ViUInt16 wrBufOperMode;
  ViByte *wrCur;
  ViByte *wrEnd;
  ViUInt16 wrBufSet;
  ViUInt16 wrBufOwned;
  ViUInt16 wrToString;

  // Attribute storage served by the library itself (visa/src/io).
  ViUInt64 userData;
  ViUInt16 fileAppend;

  // Spare per-session state of visa/src/fmt and visa/src/io; each frees its own in
  // its close hook (qvvisaKillReadBuffer / qvvisaIoSessionClosing).
  void *fmtExt;
  void *ioExt;

  visaRsrcRecord *rsrcRecord;
  ViInt32 ownerPid;
  ViInt32 sharedLockCount;
  ViInt32 exclusiveLockCount;
  ViInt32 operSlot;  // 1 + the record's operation slot this process counted in last; 0 none
  ViUInt32 pollCount;
  ViJobId asyncJobId;
  // This open's number: a later open that reuses the record and its handle
  // has another, so a handler loop can tell its session has gone.
  ViUInt64 serial;
};

struct ViRsrcManager {
  visaObjHeader hdr;
  ViUInt16 findListCount;
  ViUInt16 sessionCount;
  ViFindList *findLists;
  ViSession *sessions;
  ViUInt16 findMode;
  ViInt64 configTime;
  ViUInt16 findBusy;
  ViUInt16 unloadOnClose;
  ViSession handle;
  ViUInt64 userData;
  ViUInt16 untracedUserData;
};

struct ViFindListRec {
  visaObjHeader hdr;
  char (*names)[256];
  ViUInt32 nameCount;
  ViUInt32 nameCapacity;
  ViUInt32 nextIndex;
  ViRsrcManager *rm;
  ViUInt16 remote;
  ViFindList handle;
  ViUInt16 tableCount;
  visaVtbl **tables;
  ViUInt64 userData;
};

// Event table of one row and mechanism: records 1..capacity (index 0 = none).
struct ViEventTableRec {
  visaObjHeader hdr;
  ViSessionIO *session;
  ViEventType eventType;
  ViUInt16 row;
  ViUInt16 head;
  ViUInt16 tail;
  ViUInt16 freeHead;
  ViUInt16 used;
  ViUInt16 capacity;
  ViUInt16 raised;
  ViUInt32 handle;
  ViUInt16 overflow;
  implViEventPublic *records;  // capacity + 1 entries, [0] unused
};

// Shared resource record: an inter-process layout, 436 bytes.
struct visaRsrcRecord {
  ViInt32 lockType;
  ViInt32 sharedHolders;
  ViInt32 exclusiveNest;
  ViUInt32 exclusiveOwner;
  ViInt32 exclusiveOwnerPid;
  char accessKey[256];
  ViInt32 operPid[16];
  ViInt32 operCount[16];
  ViUInt16 inUse;
  ViUInt16 intfType;
  ViUInt16 intfNum;
  ViUInt16 reserved1;
  ViUInt32 rsrcIdent1;
  ViUInt32 rsrcIdent2;
  ViInt32 sessionCount;
  ViUInt32 waiterBeat;  // tick of the last poll by a waiter: tells a live waiter from a dead one's count
  ViInt32 waiters;
  ViInt32 index;
};
static_assert(sizeof(visaRsrcRecord) == 436, "shared resource record layout");
static_assert(offsetof(visaRsrcRecord, operPid) == 276 && offsetof(visaRsrcRecord, inUse) == 404 &&
                  offsetof(visaRsrcRecord, waiters) == 428,
              "shared resource record layout");

void *qvvisaCreateObject(ViUInt16 type, size_t size, ViUInt32 *handle);
ViStatus qvvisaFreeObject(ViUInt16 type, void *record, ViUInt32 handle);
// kValidateUse counts the caller as a use of the session; kValidateOper
// also enters one level of its lock-protected operation.
enum : ViUInt16 { kValidateUse = 1, kValidateNotClosing = 2, kValidateSetClosing = 4, kValidateOper = 8 };
ViSessionIO *qvvisaValidateIoSession(ViUInt32 handle, ViUInt16 flags);
void qvvisaReleaseIoSession(ViSessionIO *session);

// Per session slot: the calls using the session (low half) and the depth of
// its lock-protected operation (high half), in one word so an entry takes
// both with one atomic add. It lives in the table, not in the record, and is
// only ever changed atomically, each change undone by its own caller.
constexpr ViUInt64 kVisaUseOne = 1, kVisaOperOne = ViUInt64(1) << 32;
extern std::atomic<ViUInt64> qvvisaSessionUse[];
inline std::atomic<ViUInt64> &qvvisaUseWord(const ViSessionIO *session) {
  return qvvisaSessionUse[(session->handle & 0xFFFu) - 1];
}
ViInt32 qvvisaGetOperDepth(ViSessionIO *session);
// Gives back `amount` of the session's word (one use, maybe with one level of
// its operation); the last use of a retired session frees it.
void qvvisaDropUse(ViSessionIO *session, ViUInt64 amount);
// After a call gave back the session's last use by itself.
void qvvisaFreeIfRetired(ViSessionIO *session);
// The end of a close: frees the session and its event semaphore with the
// closing call's use, or leaves that to the last call still using it.
void qvvisaRetireSession(ViSessionIO *session);
ViRsrcManager *qvvisaValidateRM(ViUInt32 handle);
ViFindListRec *qvvisaValidateFindList(ViUInt32 handle);
implViEventPublic *qvvisaValidateEvent(ViUInt32 handle);
visaSemHandle *qvvisaGetObjectListMutex(ViUInt16 type);
void *qvvisaGetFirstObject(ViUInt16 type);
inline ViEvent qvvisaCalcEventUser(ViUInt32 tableHandle, ViUInt16 index) {
  return (ViEvent(index) << 16) | (tableHandle & 0xFFFFu);
}
inline ViUInt16 qvvisaObjectType(ViUInt32 handle) { return ViUInt16((handle >> 12) & 0xFu); }

ViStatus qvvisaLookupOperName(ViUInt32 operation, char *buffer);
visaVtbl *qvvisaFirstVectorTable();
ViStatus qvvisaFreeVectorTables();
// Frees the tables whose operations are no longer mapped (their carriol was
// unloaded while another stayed resident), so a reload registers them afresh.
void qvvisaFreeUnmappedVectorTables();
typedef ViStatus (*qvvisaVtblCallback)(visaVtbl *table, void *context);
ViStatus qvvisaEnumVectorTables(qvvisaVtblCallback callback, void *context);
int qvvisaIsSlotSimulated(visaVtbl *table, int slot);

// ---------------------------------------------------------------- config
int qvvisaInitializeServicesIfNeeded();
int qvvisaInitializeLibraryIfNeeded();
int InitVisaLibraryAndServices();
ViStatus qvvisaLoadRsrcConfigInfo();
void qvvisaConfigFileCheckUpdates(int flag);
// 1 when the file's time differs from *keptTime (or the file is missing).
int qvvisaConfigFileUpdated(const char *file, int store, int honourSuspension, ViInt64 *keptTime);
ViStatus qvvisaGetRsrcFromAlias(const char *alias, char *resource);
ViStatus qvvisaGetAliasFromRsrc(const char *resource, char *alias);
ViStatus qvvisaGetNumAliases(ViUInt16 *count);
ViStatus qvvisaGetAliasIndex(ViUInt16 index, char *alias);
extern int qvvisaAllCarriolsLoaded;

// ---------------------------------------------------------------- locks
// Validates vi, enters its lock-protected operation and hands back the
// session.  On failure *session is null and nothing stays held.
ViStatus qvvisaEnterLockOperImpl(ViSession vi, ViUInt16 *entered, ViSessionIO **session);
// Leaves the operation and releases the session's use (nothing when !entered).
void qvvisaExitLockOperImpl(ViSessionIO *session, ViUInt16 entered);
ViInt32 qvvisaRsrcGetLockState(visaRsrcRecord *record);
ViInt32 qvvisaRsrcGetSessionCount(visaRsrcRecord *record);

// ---------------------------------------------------------------- events
// Take/leave a session's event semaphore (no-ops with the no-event-lock flag).
ViStatus qvvisaEventLock(ViSessionIO *session);
void qvvisaEventUnlock(ViSessionIO *session);
int qvvisaFindEventRow(ViSessionIO *session, ViEventType type);  // -1 when unsupported
// viClose of an event's context from inside one of its handlers on this
// thread (called under the event semaphore, before the record is freed):
// the handler loop leaves the record alone from then on; for an exception
// event this also ends the row's turn of the loop for the handler, which may
// leave by an exception. False when the record is not being handled on this
// thread.
bool qvvisaCloseHandledEvent(ViSessionIO *session, implViEventPublic *record);
// Raises VI_EVENT_EXCEPTION with status and operation code when it is enabled.
void qvvisaRaiseException(ViSessionIO *session, ViStatus status, ViUInt16 operation);
// The same for a handle: validates it first (safe after the entry released the session).
void qvvisaRaiseExceptionVi(ViSession vi, ViStatus status, ViUInt16 operation);

// ---------------------------------------------------------------- tracing
// One call-trace record, a no-op unless the call-trace logger is linked and on.
enum : int {
  kTrUInt32 = 1, kTrPUInt32 = 2, kTrUInt16 = 5, kTrPUInt16 = 6, kTrInt16 = 7, kTrPInt16 = 8, kTrUInt8 = 9,
  kTrPUInt8 = 10, kTrOutString = 14, kTrAddr = 15, kTrPAddr = 16, kTrBoolean = 21, kTrStatus = 23,
  kTrEventType = 27, kTrPEventType = 28, kTrAttr = 29, kTrAccessMode = 31, kTrObject = 33, kTrSession = 35,
  kTrPSession = 36, kTrEvent = 37, kTrPEvent = 38, kTrFindList = 39, kTrPFindList = 40, kTrBuf = 41,
  kTrString = 45, kTrRsrc = 46, kTrJobId = 49, kTrPJobId = 50, kTrBusAddress = 51, kTrPBusAddress = 52,
  kTrBusSize = 53, kTrEventFilter = 54, kTrHndlr = 56, kTrUInt64 = 95
};

// Points at the logger's on/off word once it is linked, else at a zero:
// with tracing off an entry pays one load and a branch, and every trace
// call below is inline and does nothing without a record.
extern int *qvvisaTraceMode;

class QvTrace {
 public:
  QvTrace(ViUInt16 id, const char *name) {
    if (__builtin_expect(*qvvisaTraceMode != 0, 0)) start(id, name);
  }
  ~QvTrace() {
    if (__builtin_expect(cookie_ != nullptr, 0) && !finished_) finishNoStatusOn(0);
  }
  QvTrace(const QvTrace &) = delete;
  QvTrace &operator=(const QvTrace &) = delete;
  bool on() const { return cookie_ != nullptr; }
  // Parameters, in order; then endParams().
  void object(ViObject vi, int code = kTrSession) {
    if (on()) objectOn(vi, code);
  }
  void param(const char *name, const void *value, ViUInt32 elemSize, ViUInt32 byteLen, int code) {
    if (on()) paramOn(name, value, elemSize, byteLen, code);
  }
  template <class T>
  void value(const char *name, const T &v, int code) {
    param(name, &v, sizeof(T), sizeof(T), code);
  }
  void string(const char *name, const char *s, int code = kTrString) {
    if (on()) stringOn(name, s, code);
  }
  void endParams() {
    if (on()) endParamsOn();
  }
  // Results, in order; then finish(status) (or finishNoStatus()).
  void ret(const char *name, const void *value, ViUInt32 elemSize, ViUInt32 byteLen, int code) {
    if (on()) retOn(name, value, elemSize, byteLen, code);
  }
  template <class T>
  void retValue(const char *name, const T &v, int code) {
    ret(name, &v, sizeof(T), sizeof(T), code);
  }
  void retString(const char *name, const char *s, int code = kTrString) {
    if (on()) retStringOn(name, s, code);
  }
  // A string in a caller's buffer of `size` bytes: an early error may leave
  // it as the caller passed it, so nothing past the buffer is read.
  void retBuffer(const char *name, const char *s, ViUInt32 size, int code = kTrString) {
    if (on()) retBufferOn(name, s, size, code);
  }
  void finish(ViStatus status) {
    if (on()) finishOn(status);
  }
  void finishNoStatus(int done) {
    if (on()) finishNoStatusOn(done);
  }
  // Hands the open record over (viClose of an exception event ends it) and
  // takes it back when nobody did; a detached record is not ended here.
  void *detach();
  void attach(void *record);

 private:
  void start(ViUInt16 id, const char *name);
  void objectOn(ViObject vi, int code);
  void paramOn(const char *name, const void *value, ViUInt32 elemSize, ViUInt32 byteLen, int code);
  void stringOn(const char *name, const char *s, int code);
  void endParamsOn();
  void retOn(const char *name, const void *value, ViUInt32 elemSize, ViUInt32 byteLen, int code);
  void retStringOn(const char *name, const char *s, int code);
  void retBufferOn(const char *name, const char *s, ViUInt32 size, int code);
  void finishOn(ViStatus status);
  void finishNoStatusOn(int done);

  void *cookie_ = nullptr;
  int params_ = 0;
  int returns_ = 0;
  bool finished_ = false;
};
bool qvvisaTracing();
void qvvisaTraceMessage(const char *format, const char *arg);
void qvvisaTraceOff();
void qvvisaDetermineGlintLinkage();
void qvvisaApplyTraceEnvironment();
void qvvisaEndTraceRecord(void *record);
// What an I/O completion reports: its job id, buffer, count and status.
struct QvCompletion {
  ViJobId job = 0;
  void *buffer = nullptr;
  ViUInt64 count = 0;
  ViStatus status = VI_SUCCESS;
};
// Reads them as the event's attributes (for a job the carriol runs itself,
// the carriol answers: the record's fields are then its own), while the
// record is still held; only the job id when the trace leaves the job out.
QvCompletion qvvisaReadCompletion(ViEvent context);
// Traces a finished asynchronous read or write (a job of viReadAsync or
// viWriteAsync; others are left out) as "Completing viReadAsync" or
// "Completing viWriteAsync" under `traceId`: the job id, the buffer and the
// count under `names`, the bytes moved, and the job's status.
void qvGlintLogSession(ViUInt16 traceId, const char *const (&names)[3], const QvCompletion &done);

// ---------------------------------------------------------------- I/O entries
// Enters vi's lock-protected operation for an entry that holds it on its own
// course; on failure the status is traced as the entry's result (no
// exception event: there is no valid object to raise it on).
inline ViStatus qvvisaEnterEntry(ViSession vi, QvTrace &trace, ViUInt16 *entered, ViSessionIO **session) {
  const ViStatus status = qvvisaEnterLockOperImpl(vi, entered, session);
  if (status < VI_SUCCESS) trace.finish(status);
  return status;
}

// The end of an entry: traces the result and raises VI_EVENT_EXCEPTION on an
// error (on vi's session, when the handle still names one).
inline ViStatus qvvisaFinishEntry(ViSession vi, ViUInt16 operation, QvTrace &trace, ViStatus status) {
  trace.finish(status);
  if (status < VI_SUCCESS) qvvisaRaiseExceptionVi(vi, status, operation);
  return status;
}

// The common course of an I/O entry: enter the lock-protected operation,
// run body(session) (argument checks, the slot call), leave, trace the
// result and raise VI_EVENT_EXCEPTION on an error.  The caller has traced
// the parameters and cleared its outputs before.
template <class Body>
ViStatus qvvisaIoEntry(ViSession vi, ViUInt16 operation, QvTrace &trace, Body &&body) {
  ViSessionIO *session = nullptr;
  ViUInt16 entered = 0;
  ViStatus status = qvvisaEnterLockOperImpl(vi, &entered, &session);
  bool known = status >= VI_SUCCESS;
  if (known) {
    status = body(session);
    qvvisaExitLockOperImpl(session, entered);
  }
  trace.finish(status);
  if (status < VI_SUCCESS && known) qvvisaRaiseExceptionVi(vi, status, operation);
  return status;
}

// The slot of the session's table, typed like vi<Name>, or null.
#define QV_SLOT(session, Name) \
  ((session)->vtable ? VISA_SLOT_FN((session)->vtable, Name) : static_cast<decltype(&vi##Name)>(nullptr))

// ---------------------------------------------------------------- hooks
// Provided by visa/src/fmt and visa/src/io; the core carries weak fallbacks so it
// links on its own.
void qvvisaInitReadBuffer(ViSessionIO *session);
void qvvisaInitWriteBuffer(ViSessionIO *session);
void qvvisaKillReadBuffer(ViSessionIO *session);
void qvvisaKillWriteBuffer(ViSessionIO *session);
ViStatus qvvisaFlush(ViSessionIO *session, ViUInt16 mask, ViUInt16 sendEnd);
ViJobId qvvisaGenJobId(ViUInt32 operation);
void qvvisaIoSessionClosing(ViSessionIO *session);
// An event context's attribute as viGetAttribute reads it (the carriol's
// event table first).
ViStatus qvvisaGetEventAttr(ViObject context, ViAttr attribute, void *value);
typedef ViStatus (*qvvisaOpenFn)(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                                 ViPSession vi);
typedef ViStatus (*qvvisaGetAttrFn)(ViObject vi, ViAttr attribute, void *value);
typedef ViStatus (*qvvisaCloseFn)(ViObject vi);
void qvvisaSetLibraryCallbacks(qvvisaOpenFn open, qvvisaGetAttrFn getAttribute, qvvisaCloseFn close);

// Untraced open used by viOpen and by attribute matching.
ViStatus qvvisaOpenConst(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);
// Body of viDisableEvent (also used by uninstalling and closing).
ViStatus visaDisableEvent(ViSessionIO *session, ViEventType eventType, ViUInt16 mechanism);

// ---------------------------------------------------------------- helpers
ViStatus qvvisaCloseSession(ViSessionIO *session);
ViStatus qvvisaCloseFindList(ViFindListRec *list);
ViStatus qvvisaCloseRM(ViRsrcManager *rm);
ViStatus qvvisaCloseEvent(ViEvent event);
ViStatus qvvisaParseRsrcEx(ViSession rm, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum, char *rsrcClass,
                           char *expanded, char *alias, visaVtbl **table);
void qvvisaCopyString(char *dest, size_t destSize, const char *src);  // always terminated
