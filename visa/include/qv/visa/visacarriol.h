/*
 * Carriol interface of libVISA: the operation table a carriol registers, the
 * records it may read, and the visa* services the library exports to it.
 *
 * Contract in short:
 *  - A carriol registers its tables from its static initialisers with
 *    visaRegisterTable/visaRegisterOper while the library loads it (inside
 *    viOpenDefaultRM, under the resource-manager list semaphore).
 *  - Every slot takes exactly the parameters of the VISA function of its name
 *    (see visa.h) and returns a ViStatus (the Peek/Poke slots return void).
 *    VISA_SLOT_FN(table, Read) yields a slot typed like viRead.
 *  - Any slot may stay empty: the API entry then reports VI_ERROR_NSUP_OPER
 *    (or falls back to the library's own simulation for the async slots).
 *  - Parse slots claim a name with VI_SUCCESS or VI_WARN_EXT_FUNC_NIMPL and
 *    decline with VI_ERROR_RSRC_NFOUND, VI_ERROR_INV_RSRC_NAME,
 *    VI_ERROR_LIBRARY_NFOUND, VI_ERROR_INTF_NUM_NCONFIG or VI_ERROR_NIMPL_OPER;
 *    any other error ends the parse.  They run under the resource-manager
 *    list semaphore and may block only briefly.
 *  - Open(rm, expandedName, mode & ~VI_EXCLUSIVE_LOCK, timeout, &vi) is called
 *    with *vi already holding the new handle; it must bind the session with
 *    visaSetSessionInfo and keep its own state in carriolObject.  When Open
 *    fails the library still calls Close on the half-open session, whose
 *    carriolObject may then be null.  At process
 *    exit the library closes sessions without calling the carriol; the
 *    carriol's own static finaliser (which calls visaLibIsUnloading) cleans up.
 *  - FindRsrc reports each match with visaRsrcFound on the find list it is
 *    handed; Close is called for sessions and for find lists it reported into.
 *  - Slots that do I/O may block up to the session's timeout; they are called
 *    inside a lock-protected operation, never under a library semaphore.
 *  - Memory handed to a carriol by visaCalloc/visaRealloc is freed with
 *    visaFree; strings and records the library hands over stay its own.
 *  - Exceptions never cross this boundary.
 */
#ifndef QV_VISACARRIOL_H
#define QV_VISACARRIOL_H

#include <stddef.h>
#include "visa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VISA_CARRIOL_SPEC_VERSION (0x500800U)
#define VISA_NUM_SLOTS 90
#define VISA_MAX_EVENT_TYPES 31
#define VISA_OBJ_MAGIC 0x8930

/* Slot order of an operation table. */
enum visaSlot {
  VISA_SLOT_FindRsrc, VISA_SLOT_ParseRsrc, VISA_SLOT_ParseRsrcEx, VISA_SLOT_Open, VISA_SLOT_Close,
  VISA_SLOT_SetAttribute, VISA_SLOT_GetAttribute, VISA_SLOT_StatusDesc, VISA_SLOT_Terminate,
  VISA_SLOT_Lock, VISA_SLOT_Unlock, VISA_SLOT_EnableEvent, VISA_SLOT_DisableEvent, VISA_SLOT_DiscardEvents,
  VISA_SLOT_WaitOnEvent,
  VISA_SLOT_Read, VISA_SLOT_ReadAsync, VISA_SLOT_Write, VISA_SLOT_WriteAsync, VISA_SLOT_AssertTrigger,
  VISA_SLOT_ReadSTB, VISA_SLOT_Clear, VISA_SLOT_Yield, VISA_SLOT_SetBuf, VISA_SLOT_Flush,
  VISA_SLOT_In8, VISA_SLOT_Out8, VISA_SLOT_In16, VISA_SLOT_Out16, VISA_SLOT_In32, VISA_SLOT_Out32,
  VISA_SLOT_MoveIn8, VISA_SLOT_MoveOut8, VISA_SLOT_MoveIn16, VISA_SLOT_MoveOut16, VISA_SLOT_MoveIn32,
  VISA_SLOT_MoveOut32, VISA_SLOT_Move, VISA_SLOT_MoveAsync,
  VISA_SLOT_MapAddress, VISA_SLOT_UnmapAddress, VISA_SLOT_Peek8, VISA_SLOT_Poke8, VISA_SLOT_Peek16,
  VISA_SLOT_Poke16, VISA_SLOT_Peek32, VISA_SLOT_Poke32, VISA_SLOT_MemAlloc, VISA_SLOT_MemFree,
  VISA_SLOT_GpibControlREN, VISA_SLOT_GpibControlATN, VISA_SLOT_GpibSendIFC, VISA_SLOT_GpibCommand,
  VISA_SLOT_GpibPassControl,
  VISA_SLOT_VxiCommandQuery, VISA_SLOT_AssertUtilSignal, VISA_SLOT_AssertIntrSignal, VISA_SLOT_MapTrigger,
  VISA_SLOT_UnmapTrigger, VISA_SLOT_VxiServantResponse,
  VISA_SLOT_UsbControlOut, VISA_SLOT_UsbControlIn, VISA_SLOT_PxiReserveTriggers,
  VISA_SLOT_In64, VISA_SLOT_Out64, VISA_SLOT_MoveIn64, VISA_SLOT_MoveOut64,
  VISA_SLOT_In8Ex, VISA_SLOT_Out8Ex, VISA_SLOT_In16Ex, VISA_SLOT_Out16Ex, VISA_SLOT_In32Ex, VISA_SLOT_Out32Ex,
  VISA_SLOT_In64Ex, VISA_SLOT_Out64Ex,
  VISA_SLOT_MoveIn8Ex, VISA_SLOT_MoveOut8Ex, VISA_SLOT_MoveIn16Ex, VISA_SLOT_MoveOut16Ex, VISA_SLOT_MoveIn32Ex,
  VISA_SLOT_MoveOut32Ex, VISA_SLOT_MoveIn64Ex, VISA_SLOT_MoveOut64Ex,
  VISA_SLOT_MoveEx, VISA_SLOT_MoveAsyncEx, VISA_SLOT_MapAddressEx, VISA_SLOT_Peek64, VISA_SLOT_Poke64,
  VISA_SLOT_MemAllocEx, VISA_SLOT_MemFreeEx,
  VISA_SLOT_COUNT
};

/* Generic slot pointer; cast to the slot's own type before calling. */
typedef void (*visaProc)(void);
typedef ViStatus (*visaYieldFn)(ViSession vi);

/* One operation table. Carriols treat it as opaque and only pass it around. */
typedef struct visaVtbl {
  struct visaVtbl *next;
  struct visaVtbl *prev;
  char name[256];
  visaProc oper[VISA_NUM_SLOTS];
} visaVtbl;

#ifdef __cplusplus
/* A slot typed like the VISA function of its name, e.g. VISA_SLOT_FN(t, Read)(vi, buf, n, &ret). */
#define VISA_SLOT_FN(table, Name) reinterpret_cast<decltype(&vi##Name)>((table)->oper[VISA_SLOT_##Name])
#endif

/* Operation codes: call-trace id, exception-event operation and high half of job ids. */
enum visaOperCode {
  VISA_OP_viStatusDesc = 0x0101, VISA_OP_viGetAttribute, VISA_OP_viSetAttribute, VISA_OP_viClose,
  VISA_OP_viTerminate = 0x0201, VISA_OP_viLock, VISA_OP_viUnlock, VISA_OP_viEnableEvent, VISA_OP_viDisableEvent,
  VISA_OP_viDiscardEvents, VISA_OP_viWaitOnEvent, VISA_OP_viInstallHandler, VISA_OP_viUninstallHandler,
  VISA_OP_viOpenDefaultRM = 0x0301, VISA_OP_viFindRsrc, VISA_OP_viFindNext, VISA_OP_viOpen, VISA_OP_viParseRsrc,
  VISA_OP_viParseRsrcEx,
  VISA_OP_viRead = 0x0401, VISA_OP_viReadAsync, VISA_OP_viWrite, VISA_OP_viWriteAsync, VISA_OP_viAssertTrigger,
  VISA_OP_viReadSTB, VISA_OP_viClear, VISA_OP_viReadToFile, VISA_OP_viWriteFromFile,
  VISA_OP_viIn8 = 0x0501, VISA_OP_viOut8, VISA_OP_viIn16, VISA_OP_viOut16, VISA_OP_viIn32, VISA_OP_viOut32,
  VISA_OP_viMoveIn8, VISA_OP_viMoveOut8, VISA_OP_viMoveIn16, VISA_OP_viMoveOut16, VISA_OP_viMoveIn32,
  VISA_OP_viMoveOut32, VISA_OP_viMove, VISA_OP_viMoveAsync, VISA_OP_viIn64, VISA_OP_viOut64, VISA_OP_viMoveIn64,
  VISA_OP_viMoveOut64,
  VISA_OP_viIn8Ex, VISA_OP_viOut8Ex, VISA_OP_viIn16Ex, VISA_OP_viOut16Ex, VISA_OP_viIn32Ex, VISA_OP_viOut32Ex,
  VISA_OP_viMoveIn8Ex, VISA_OP_viMoveOut8Ex, VISA_OP_viMoveIn16Ex, VISA_OP_viMoveOut16Ex, VISA_OP_viMoveIn32Ex,
  VISA_OP_viMoveOut32Ex, VISA_OP_viMoveEx, VISA_OP_viMoveAsyncEx, VISA_OP_viIn64Ex, VISA_OP_viOut64Ex,
  VISA_OP_viMoveIn64Ex, VISA_OP_viMoveOut64Ex,
  VISA_OP_viMapAddress = 0x0601, VISA_OP_viUnmapAddress, VISA_OP_viPeek8, VISA_OP_viPoke8, VISA_OP_viPeek16,
  VISA_OP_viPoke16, VISA_OP_viPeek32, VISA_OP_viPoke32, VISA_OP_viPeek64, VISA_OP_viPoke64, VISA_OP_viMapAddressEx,
  VISA_OP_viMemAlloc = 0x0701, VISA_OP_viMemFree, VISA_OP_viMemAllocEx, VISA_OP_viMemFreeEx,
  VISA_OP_viGpibControlREN = 0x0901, VISA_OP_viGpibControlATN, VISA_OP_viGpibSendIFC, VISA_OP_viGpibCommand,
  VISA_OP_viGpibPassControl,
  VISA_OP_viVxiCommandQuery = 0x0A01, VISA_OP_viAssertUtilSignal, VISA_OP_viAssertIntrSignal, VISA_OP_viMapTrigger,
  VISA_OP_viUnmapTrigger, VISA_OP_viVxiServantResponse, VISA_OP_viPxiReserveTriggers,
  VISA_OP_viUsbControlIn = 0x0C01, VISA_OP_viUsbControlOut,
  VISA_OP_viSetBuf = 0x6301, VISA_OP_viFlush, VISA_OP_viPrintf, VISA_OP_viScanf, VISA_OP_viQueryf,
  VISA_OP_viSPrintf, VISA_OP_viSScanf, VISA_OP_viBufWrite, VISA_OP_viBufRead,
  VISA_OP_HANDLER = 0x6363
};

/* Head of the library's I/O-session record, as visaGetSesnImpl hands it out.
 * carriolObject belongs to the carriol serving the session. mapMarker, the
 * first pointer-sized field, is the address of a marker word the carriol owns
 * while the session has a window the application may dereference, else null;
 * the carriol sets and clears it. */
typedef struct visaSessionPublic {
  void *mapMarker;
  ViUInt16 magic;
  ViUInt16 objectType;
  void *carriolObject;
  void *next;
  void *prev;
  ViUInt16 intfType;
  ViUInt16 intfNum;
  ViSession handle;
  visaVtbl *vtable;
  ViUInt32 rsrcIdent1;
  ViUInt32 rsrcIdent2;
} visaSessionPublic;

/* Event record states. */
enum { VISA_EVENT_FREE = 21, VISA_EVENT_RESERVED = 22, VISA_EVENT_RAISED = 23, VISA_EVENT_DELIVERED = 24 };

/* One event occurrence. Between visaCreateEvent and visaRaiseEvent the carriol
 * fills buffer, retCount (or dataLength), jobId and status. */
typedef struct implViEventPublic {
  void *owner;
  ViUInt16 magic;
  ViUInt16 state;
  void *buffer;
  ViUInt16 next;
  ViUInt16 previous;
  ViEventType eventType;
  union {
    ViUInt64 retCount;
    struct {
      ViUInt32 dataLength; /* low half on this little-endian build */
      ViUInt32 retCountHigh;
    } u;
  } count;
  ViJobId jobId;
  ViStatus status;
  ViEvent context;
} implViEventPublic;

typedef struct visaSemHandle visaSemHandle;
typedef void *visaLibHandle;
typedef struct ViFindListRec ViFindListRec;

typedef ViStatus (*visaEnumSessionsCallback)(ViSession vi, void *userData);
/* Resolves an attribute name of a find expression that the library does not
 * know: on a match sets *found to 1, *attributeId, and *typeCode to the value's
 * type: 1 ViInt8, 2 ViUInt8, 3 ViInt16, 4 ViUInt16, 5 ViInt32, 6 ViUInt32,
 * 11 string (256-byte buffer); returns VI_SUCCESS. An unknown name:
 * VI_ERROR_NSUP_ATTR. */
typedef ViStatus (*visaAttrMatchCallback)(ViSession vi, const char *name, ViUInt16 *found, ViUInt16 *typeCode,
                                          ViAttr *attributeId, void *userData);
typedef ViStatus (*visaInitializeCarriolFn)(visaLibHandle bundle);
typedef void (*visaFinalizeCarriolFn)(void);

/* Registration.
 * visaRegisterTable: creates the table `name` or finds the one already
 *   registered under it (*table); VI_ERROR_USER_BUF for null arguments,
 *   VI_ERROR_INV_PARAMETER below spec version 0x200001 or for a name over
 *   255 characters.
 * visaRegisterOper: binds `function` to the slot "vi<Name>" (exact case).
 *   VI_SUCCESS also when the slot already holds that function;
 *   VI_ERROR_ALLOC when it holds another (the slot keeps it);
 *   VI_ERROR_NSUP_OPER for an unknown name; VI_ERROR_INV_PARAMETER for nulls.
 * visaSetSessionInfo: binds an open session to its table and its two lock
 *   identities (sessions with equal identities are one resource to the
 *   library's locks); VI_ERROR_INV_OBJECT for an unknown session or no table.
 * visaLibIsUnloading: called by a carriol's static finaliser; always
 *   VI_SUCCESS. */
VI_API ViStatus visaRegisterTable(const char *name, ViUInt32 specVersion, ViUInt32 reserved, visaVtbl **table);
VI_API ViStatus visaRegisterOper(visaVtbl *table, const char *name, visaProc function);
VI_API ViStatus visaSetSessionInfo(ViSession vi, visaVtbl *table, ViUInt32 reserved, ViUInt32 ident1,
                                   ViUInt32 ident2);
VI_API ViStatus visaSetFindInfo(void);
VI_API ViStatus visaLibIsUnloading(visaLibHandle bundle);

/* Memory and strings.
 * visaStricmp / visaStrnicmp (first n characters; n <= 0 compares whole)
 * compare ignoring case and answer 1 when the strings are EQUAL, 0 when they
 * differ (unlike strcasecmp); two null pointers are equal. */
VI_API void *visaCalloc(size_t count, size_t size);
VI_API void *visaCallocDbg(size_t count, size_t size);
VI_API void *visaRealloc(void *pointer, size_t size);
VI_API void *visaReallocDbg(void *pointer, size_t size);
VI_API void visaFree(void *pointer);
VI_API int visaStricmp(const char *a, const char *b);
VI_API int visaStrnicmp(const char *a, const char *b, int n);

/* Objects.
 * visaGetSesnImpl / visaGetEventImpl / visaGetFindImpl: the record of a
 *   handle, or null when the handle is not one of that kind.
 * visaRsrcFound: adds a name to a find list (the table, if given, is closed
 *   with the list); VI_ERROR_INV_RSRC_NAME for a name over 255 characters. */
VI_API visaSessionPublic *visaGetSesnImpl(ViSession vi);
VI_API implViEventPublic *visaGetEventImpl(ViEvent event);
VI_API ViFindListRec *visaGetFindImpl(ViFindList findList);
VI_API ViStatus visaEnumSessions(visaEnumSessionsCallback callback, visaVtbl *table, void *userData);
VI_API ViStatus visaRsrcFound(ViFindList findList, const char *name, visaVtbl *table);

/* Shared memory, semaphores, process services.
 * visaAllocShared: the named block of the library's shared segment, made on
 *   first use (*created 1: the caller zeroes it) and found afterwards.
 * visaSemAlloc: a named semaphore, machine-wide when `global` (names up to
 *   79 characters); one whose holder died is taken over by the next waiter.
 * visaSemAcquire: *acquired is 1 only when this call took it (pass it back
 *   to visaSemRelease, which does nothing for 0); VI_ERROR_TMO after
 *   `timeout` ms (VI_TMO_INFINITE: no limit); VI_ERROR_INV_OBJECT before the
 *   library started.
 * visaProcIsAlive: *alive 0 for a process that is gone (a zombie counts as
 *   gone); a process the library may not probe counts as alive.
 * visaProcIsSame: 1 when the two ids are one process, else 0.
 * visaGetTickCount: milliseconds on the monotonic clock (wraps at 2^32). */
VI_API ViStatus visaAllocShared(const char *name, ViInt32 size, void **data, ViUInt16 *created);
VI_API ViStatus visaSemAlloc(const char *name, ViUInt16 global, ViUInt16 recursive, visaSemHandle **sem);
VI_API ViStatus visaSemAcquire(visaSemHandle *sem, ViUInt32 timeout, ViUInt16 *acquired);
VI_API ViStatus visaSemRelease(visaSemHandle *sem, ViUInt16 *acquired);
VI_API ViStatus visaSemFree(visaSemHandle *sem);
VI_API ViInt32 visaProcGetID(void);
VI_API ViUInt32 visaGetTickCount(void);
VI_API void visaSleep(ViUInt32 ms);
VI_API ViUInt64 visaThreadGetID(void);
VI_API ViUInt16 visaProcIsSame(ViInt32 pid1, ViInt32 pid2);
VI_API ViStatus visaProcIsAlive(ViInt32 pid, ViUInt16 *alive);

/* Configuration files (buffers of at least 1024 characters for paths, 256 for the string getters).
 * The getters answer the default when the file, section or key is missing
 * and still return VI_SUCCESS; VI_ERROR_USER_BUF for a null destination.
 * visaGetIniTimestamp: VI_ERROR_FILE_ACCESS when the file cannot be read. */
VI_API ViStatus visaFrameworkPath(char *buffer);
VI_API ViStatus visaConfigIniPath(char *buffer);
VI_API ViStatus visaResourceIdPath(char *buffer);
VI_API ViStatus visaGetIniStringIntoBuffer(const char *file, const char *section, const char *key,
                                           const char *defaultValue, char *buffer, ViUInt32 size);
VI_API ViStatus visaGetIniString(const char *file, const char *section, const char *key, const char *defaultValue,
                                 char *destination);
VI_API ViStatus visaGetIniLong(const char *file, const char *section, const char *key, ViInt32 defaultValue,
                               ViInt32 *value);
VI_API ViStatus visaGetIniShort(const char *file, const char *section, const char *key, ViInt16 defaultValue,
                                ViInt16 *value);
VI_API ViStatus visaGetIniIndexLong(const char *file, const char *section, const char *prefix, ViInt32 index,
                                    ViInt32 defaultValue, ViInt32 *value);
VI_API ViStatus visaGetIniIndexShort(const char *file, const char *section, const char *prefix, ViInt32 index,
                                     ViInt16 defaultValue, ViInt16 *value);
VI_API ViStatus visaGetIniIndexString(const char *file, const char *section, const char *prefix, ViInt32 index,
                                      const char *defaultValue, char *destination);
VI_API ViStatus visaGetIniIndexStringIntoBuffer(const char *file, const char *section, const char *prefix,
                                                ViInt32 index, const char *defaultValue, char *buffer,
                                                ViUInt32 size);
VI_API ViStatus visaRefreshIniFiles(void);
VI_API ViStatus visaGetIniTimestamp(const char *file, ViInt64 *value);

/* Bundles */
VI_API ViStatus visaLibLoad(const char *name, visaLibHandle *result);
VI_API ViStatus visaLibSymbol(visaLibHandle bundle, const char *name, visaProc *result);
VI_API ViStatus visaLibFree(visaLibHandle bundle);

/* Lock-protected operations: visaEnterLockOper waits as the API entries do
 * for another session's lock (VI_ERROR_RSRC_LOCKED after the session's
 * timeout); *entered goes back to visaExitLockOper. */
VI_API ViStatus visaEnterLockOper(ViSession vi, ViUInt16 *entered);
VI_API void visaExitLockOper(ViSession vi, ViUInt16 entered);

/* The library's simulation of asynchronous slots */
VI_API ViStatus visaReadAsyncFake(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
VI_API ViStatus visaWriteAsyncFake(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId);
VI_API ViStatus visaMoveAsyncFake(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                                  ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth,
                                  ViBusSize srcLength, ViPJobId jobId);
VI_API ViStatus visaMoveAsyncExFake(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                                    ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                                    ViBusSize srcLength, ViPJobId jobId);

/* Events.
 * visaSupportEvents: declares the event types a session can raise
 *   (eventTypes must not be null, even for count 0).
 * visaGetEventMech: the mechanisms enabled for a type (0: none).
 * visaCreateEvent: reserves a record per enabled mechanism (queue, handler);
 *   a mechanism not enabled leaves its record null. Fill what the event
 *   carries, then visaRaiseEvent delivers both. */
VI_API ViStatus visaSupportEvents(ViSession vi, ViUInt16 count, const ViEventType *eventTypes, visaVtbl *eventTable);
VI_API ViStatus visaGetEventMech(ViSession vi, ViEventType eventType, ViUInt16 *mech);
VI_API ViStatus visaGetEventHandlers(ViSession vi, ViEventType eventType, ViUInt16 capacity, ViUInt16 *count,
                                     ViHndlr *handlers, ViAddr *userHandles);
VI_API ViStatus visaCreateEvent(ViSession vi, ViEventType eventType, implViEventPublic **queueRecord,
                                implViEventPublic **handlerRecord);
VI_API ViStatus visaRaiseEvent(ViSession vi, implViEventPublic *queueRecord, implViEventPublic *handlerRecord);

/* Expressions.
 * visaMatchRsrcExpr: VI_SUCCESS when the name matches the resource part
 *   (*hasAttrExpr 1 when an attribute part follows), VI_ERROR_RSRC_NFOUND
 *   when not, VI_ERROR_INV_EXPR for a malformed expression.
 * visaMatchAttrExpr: evaluates the attribute part, asking the callback for
 *   names the library does not know; VI_SUCCESS or VI_ERROR_RSRC_NFOUND.
 * visaIsRsrcExprRemote: 1 when the expression names a remote host (copied
 *   to host, at most 255 characters; *rest points behind it), else 0. */
VI_API ViStatus visaMatchRsrcExpr(ViSession rm, const char *expression, const char *rsrcName, ViUInt16 *hasAttrExpr);
VI_API int visaIsRsrcExprRemote(const char *expression, char *host, const char **rest);
VI_API ViStatus visaMatchAttrExpr(ViSession rm, const char *expression, const char *rsrcName,
                                  visaAttrMatchCallback callback, void *userData);

#ifdef __cplusplus
}
#endif

#endif
