// The resource manager: viOpenDefaultRM, viOpen, viClose, the inner open
// and close procedures, and the process-exit cleanup.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// Entries of other parts of the library, bound weakly so the core links alone.
#pragma weak viTerminate
#pragma weak viUnmapAddress
#pragma weak viGetAttribute

namespace {

// One-time setup in openDefaultRM runs again when the current process ID differs from the one
// recorded here.
bool gFirstOpenDone = false;
ViInt32 gFirstOpenPid = -1;

using SemLock = QvSemLock;

visaSemHandle *rmListSem() { return qvvisaGetObjectListMutex(kObjRsrcMgr); }

// Stopping on the first table makes qvvisaEnumVectorTables return VI_SUCCESS_NCHAIN, which
// openDefaultRM requires; any other result fails the open.
ViStatus verifyVectorTableFunc(visaVtbl *, void *) { return VI_SUCCESS_NCHAIN; }

// Only the first match is removed, by moving the last entry into its place, so order is not kept:
// [5, 9, 7] minus 5 gives [7, 9]. An absent handle changes nothing, and the array is freed once
// empty.
void removeRmSession(ViRsrcManager *rm, ViSession vi) {
  for (ViUInt16 i = 0; i < rm->sessionCount; ++i) {
    if (rm->sessions[i] != vi) continue;
    rm->sessions[i] = rm->sessions[--rm->sessionCount];
    if (rm->sessionCount == 0) {
      free(rm->sessions);
      rm->sessions = nullptr;
    }
    return;
  }
}

// The library simulates asynchronous slots a carriol leaves empty.
void fillAsyncSlots(visaVtbl *t) {
  if (!t) return;
  // A slot is filled only when the synchronous one exists and the async one is empty, so a
  // carriol's own async entry is kept.
  auto fill = [t](int sync, int async, visaProc fake) {
    if (t->oper[sync] && !t->oper[async]) t->oper[async] = fake;
  };
  fill(VISA_SLOT_Read, VISA_SLOT_ReadAsync, reinterpret_cast<visaProc>(&visaReadAsyncFake));
  fill(VISA_SLOT_Write, VISA_SLOT_WriteAsync, reinterpret_cast<visaProc>(&visaWriteAsyncFake));
  fill(VISA_SLOT_Move, VISA_SLOT_MoveAsync, reinterpret_cast<visaProc>(&visaMoveAsyncFake));
  fill(VISA_SLOT_MoveEx, VISA_SLOT_MoveAsyncEx, reinterpret_cast<visaProc>(&visaMoveAsyncExFake));
}

// Runs under the resource manager list semaphore; the do-while lets every failure break to the
// shared tail below.
ViStatus openDefaultRM(ViPSession rmSesn) {
  if (!rmSesn) return VI_ERROR_USER_BUF;
  *rmSesn = 0;
  SemLock lock(rmListSem(), visaLocalTmo);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  ViStatus status = VI_SUCCESS;
  do {
    // Framework path, trace message and cleanup timings are read once per process ID.
    if (!gFirstOpenDone || gFirstOpenPid != visaProcGetID()) {
      char root[1024];
      visaFrameworkPath(root);
      qvvisaTraceMessage("Framework path for QV-VISA 20.0.0 is \"%s\"", root);
      visaInternalTimeoutMsec = qvvisaIniU32("InternalCleanupTimeout", 15000);
      visaSleepAfterPolls = qvvisaIniU32("SleepAfterPolls", 10);
      visaSleepAfterPollsTimeoutMsec = qvvisaIniU32("SleepAfterPollsTimeout", 1);
      gFirstOpenDone = true;
      gFirstOpenPid = visaProcGetID();
    }
    // The library callbacks are registered before the carriol libraries load; viGetAttribute is
    // weak and may be absent, in which case null is passed.
    if (!qvvisaCarriolsLoaded()) {
      qvvisaSetLibraryCallbacks(&qvvisaOpenConst, viGetAttribute ? &viGetAttribute : nullptr, &viClose);
      status = qvvisaLoadCarriolLibs();
      if (status < VI_SUCCESS) break;
    }
    // Carriols are initialized only while no resource manager exists yet in this process.
    if (!qvvisaAnyRMOpen()) qvvisaInitializeCarriols();
    // The warning is kept unless a later step sets an error.
    if (!qvvisaAllCarriolsLoaded) status = VI_WARN_CONFIG_NLOADED;
    if (qvvisaEnumVectorTables(verifyVectorTableFunc, nullptr) != VI_SUCCESS_NCHAIN) {
      status = VI_ERROR_SYSTEM_ERROR;
      break;
    }
    ViUInt32 handle = 0;
    auto *rm = static_cast<ViRsrcManager *>(qvvisaCreateObject(kObjRsrcMgr, sizeof(ViRsrcManager), &handle));
    if (!rm) {
      status = VI_ERROR_ALLOC;
      break;
    }
    rm->handle = handle;
    ViInt16 show = qvvisaIniShort("VISA-CONFIG", "ShowRegisteredDevOnly", -1);
    // VISA-CONFIG wins; PXI-CONFIG is read only when the first key yields -1, with 1 as its
    // fallback.
    if (show == -1) show = qvvisaIniShort("PXI-CONFIG", "ShowRegisteredDevOnly", 1);
    rm->findMode = show != 0 ? 0 : 0x8008;
    *rmSesn = handle;
  } while (false);
  // On every path: if no resource manager ended up existing (a failed first open), the carriols
  // initialized above are finalized again.
  if (!qvvisaAnyRMOpen()) qvvisaFinalizeCarriols();
  return status;
}

}  // namespace

int qvvisaAnyRMOpen() { return qvvisaGetFirstObject(kObjRsrcMgr) != nullptr; }

extern "C" QV_EXPORT ViStatus viOpenDefaultRM(ViPSession vi) {
  qvvisaDetermineGlintLinkage();
  // Library services start before tracing is configured, so a failure here is returned untraced.
  if (!InitVisaLibraryAndServices()) return VI_ERROR_SYSTEM_ERROR;
  qvvisaApplyTraceEnvironment();
  QvTrace tr(VISA_OP_viOpenDefaultRM, "viOpenDefaultRM");
  tr.value("rmSesn", vi, kTrPSession);
  tr.endParams();
  ViStatus st = openDefaultRM(vi);
  if (vi) tr.retValue("*rmSesn", *vi, kTrSession);
  tr.finish(st);
  return st;
}

ViStatus qvvisaOpenConst(ViSession rmHandle, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) {
  ViRsrcManager *rm = qvvisaValidateRM(rmHandle);
  // A session handle passed where a resource manager belongs gives VI_ERROR_NSUP_OPER rather than
  // VI_ERROR_INV_OBJECT.
  if (!rm) return qvvisaObjectType(rmHandle) == kObjSession && visaGetSesnImpl(rmHandle) ? VI_ERROR_NSUP_OPER
                                                                                        : VI_ERROR_INV_OBJECT;
  if (!vi) return VI_ERROR_USER_BUF;
  *vi = 0;
  // Names are limited to 255 characters.
  if (!name || strnlen(name, 256) >= 256) return VI_ERROR_INV_RSRC_NAME;
  const char *form = name;
  if (qvvisaStartsWithNoCase(form, "visa:/") && !qvvisaStartsWithNoCase(form, "visa://")) form += 6;
  else if (form[0] == '/' && form[1] != '/') form += 1;
  // Only VI_EXCLUSIVE_LOCK and VI_LOAD_CONFIG are accepted in the mode.
  if (mode & ~ViAccessMode(VI_EXCLUSIVE_LOCK | VI_LOAD_CONFIG)) return VI_ERROR_INV_ACC_MODE;

  qvvisaLoadRsrcConfigInfo();
  // Paired with qvvisaConfigFileCheckUpdates(1) at the end, which runs on every path.
  qvvisaConfigFileCheckUpdates(0);
  ViStatus status;
  ViSessionIO *s = nullptr;
  do {
    ViUInt16 type = 0, num = 0;
    char expanded[256] = "";
    visaVtbl *table = nullptr;
    status = qvvisaParseRsrcEx(rmHandle, form, &type, &num, nullptr, expanded, nullptr, &table);
    if (status < VI_SUCCESS) break;
    if (!table || !table->oper[VISA_SLOT_Open]) {
      status = VI_ERROR_NSUP_OPER;
      break;
    }
    {
      SemLock lock(qvvisaGetObjectListMutex(kObjSession), visaLocalTmo);
      if (!lock.ok()) {
        status = VI_ERROR_SYSTEM_ERROR;
        break;
      }
      ViUInt32 handle = 0;
      s = static_cast<ViSessionIO *>(qvvisaCreateObject(kObjSession, sizeof(ViSessionIO), &handle));
      if (!s) {
        status = VI_ERROR_ALLOC;
        break;
      }
      s->handle = handle;
      char semName[80];
      snprintf(semName, sizeof semName, "Session 0x%08X Event Queue Semaphore", handle);
      // No use is held yet, so a failed semaphore frees the record directly instead of closing it.
      if (visaSemAlloc(semName, 0, 1, &s->eventSem) != VI_SUCCESS) {
        s->eventSem = nullptr;
        qvvisaFreeObject(kObjSession, s, handle);
        s = nullptr;
        status = VI_ERROR_ALLOC;
        break;
      }
      s->maxQueueLength = 50;
      s->intfType = type;
      s->intfNum = num;
      s->ownerPid = visaProcGetID();
      qvvisaInitReadBuffer(s);
      qvvisaInitWriteBuffer(s);
      const ViEventType exception = VI_EVENT_EXCEPTION;
      qvvisaSupportEventsImpl(s, 1, &exception, nullptr);
      s->vtable = table;
      qvvisaUseWord(s).fetch_add(kVisaUseOne);  // this open; a failed open closes with it
    }
    ViSession handle = s->handle;
    *vi = handle;
    // The carriol's Open never sees VI_EXCLUSIVE_LOCK; the lock is taken by viLock once the
    // session is fully registered.
    status = VISA_SLOT_FN(table, Open)(rmHandle, expanded, mode & ~ViAccessMode(VI_EXCLUSIVE_LOCK), timeout, vi);
    if (status < VI_SUCCESS) break;  // the undo below still tells the carriol (Close)
    *vi = handle;
    // The fill runs after Open, and the I/O completion event is supported only if some async slot,
    // real or simulated, is now set.
    fillAsyncSlots(s->vtable);
    if (s->vtable && (s->vtable->oper[VISA_SLOT_ReadAsync] || s->vtable->oper[VISA_SLOT_WriteAsync] ||
                      s->vtable->oper[VISA_SLOT_MoveAsync] || s->vtable->oper[VISA_SLOT_MoveAsyncEx])) {
      const ViEventType io = VI_EVENT_IO_COMPLETION;
      qvvisaEventLock(s);
      qvvisaSupportEventsImpl(s, 1, &io, nullptr);
      qvvisaEventUnlock(s);
    }
    // rsrcName keeps the caller's original name, not the stripped or expanded form.
    qvvisaCopyString(s->rsrcName, sizeof s->rsrcName, name);
    {
      // An open timeout of 0 waits forever for the resource list semaphore; failing to get it
      // reports VI_ERROR_TMO.
      SemLock lock(visaSemRsrcList, timeout == 0 ? kVisaWaitForever : timeout);
      if (!lock.ok()) {
        status = VI_ERROR_TMO;
        break;
      }
      ViStatus st = qvvisaRsrcCreateResource(s);
      if (st == VI_SUCCESS) st = qvvisaRsrcCreateSession(s);
      // Clearing rsrcRecord makes the close below skip the shared record bookkeeping for this
      // session.
      if (st != VI_SUCCESS) {
        s->rsrcRecord = nullptr;
        status = VI_ERROR_ALLOC;
        break;
      }
    }
    {
      SemLock lock(rmListSem(), kVisaWaitForever);
      auto *grown = static_cast<ViSession *>(realloc(rm->sessions, (rm->sessionCount + 1) * sizeof(ViSession)));
      if (!grown) {
        status = VI_ERROR_ALLOC;
        break;
      }
      rm->sessions = grown;
      rm->sessions[rm->sessionCount++] = handle;
      // s->rm is set only once the handle is in the list, so close calls removeRmSession only for
      // listed sessions.
      s->rm = rm;
    }
    // The open's use is given back here; from now on a failure closes through a freshly validated
    // use instead of s.
    qvvisaReleaseIoSession(s);
    if (mode & VI_EXCLUSIVE_LOCK) {
      ViStatus st = viLock(handle, VI_EXCLUSIVE_LOCK, timeout, nullptr, nullptr);
      if (st < VI_SUCCESS) {
        // A lock timeout is reported as VI_ERROR_RSRC_LOCKED; if the session no longer validates,
        // nothing is closed here.
        status = st == VI_ERROR_TMO ? VI_ERROR_RSRC_LOCKED : st;
        ViSessionIO *again = qvvisaValidateIoSession(handle, kValidateUse);
        if (again) qvvisaCloseSession(again);
        s = nullptr;
        *vi = 0;
        break;
      }
    }
    s = nullptr;  // opened
  } while (false);
  // A session still held here is half-open; closing it spends the open's use and undoes what was
  // set up.
  if (s) {
    qvvisaCloseSession(s);
    *vi = 0;
  }
  qvvisaConfigFileCheckUpdates(1);
  return status;
}

extern "C" QV_EXPORT ViStatus viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                                     ViPSession vi) {
  QvTrace tr(VISA_OP_viOpen, "viOpen");
  tr.object(sesn);
  // A null name is traced as an address rather than dereferenced as a string.
  if (name) tr.string("rsrcName", name, kTrRsrc);
  else tr.value("rsrcName", name, kTrAddr);
  tr.value("accessMode", mode, kTrAccessMode);
  tr.value("openTimeout", timeout, kTrUInt32);
  tr.value("vi", vi, kTrPSession);
  tr.endParams();
  ViStatus st = qvvisaOpenConst(sesn, name, mode, timeout, vi);
  if (vi) tr.retValue("*vi", *vi, kTrSession);
  tr.finish(st);
  return st;
}

// Closes a session whose use the caller holds (the use dies with it).
ViStatus qvvisaCloseSession(ViSessionIO *s) {
  const ViSession vi = s->handle;
  ViStatus status = VI_SUCCESS;
  if (!visaDllUnloading) {
    // A pending job is ended first: exception events are disabled, pending completions discarded,
    // and then, if the job is still recorded, it is terminated and its completion awaited up to
    // visaInternalTimeoutMsec.
    if (s->asyncJobId != 0) {
      ViUInt16 mech = 0;
      visaGetEventMech(vi, VI_EVENT_EXCEPTION, &mech);
      if (mech) viDisableEvent(vi, VI_EVENT_EXCEPTION, VI_ALL_MECH);
      viDiscardEvents(vi, VI_EVENT_IO_COMPLETION, VI_ALL_MECH);
      if (s->asyncJobId != 0) {
        // viTerminate is weak; without it the job is not terminated but its completion is still
        // awaited.
        if (viTerminate) viTerminate(vi, VI_NULL, s->asyncJobId);
        viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, visaInternalTimeoutMsec, nullptr, nullptr);
      }
    }
    // qvvisaMarkClosing returns the previous flag, so only the first close proceeds; a later one
    // gives back its use and reports VI_ERROR_INV_OBJECT.
    if (qvvisaMarkClosing(s)) {
      qvvisaReleaseIoSession(s);
      return VI_ERROR_INV_OBJECT;
    }
    ViUInt16 mech = 0;
    visaGetEventMech(vi, VI_ALL_ENABLED_EVENTS, &mech);
    // Failures while tearing down events or handlers set VI_ERROR_CLOSING_FAILED but the close
    // goes on.
    if (mech && visaDisableEvent(s, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH) < VI_SUCCESS) status = VI_ERROR_CLOSING_FAILED;
    for (int row = 0; row < s->eventCount; ++row) {
      if (s->handlerCount[row] && viUninstallHandler(vi, s->eventTypes[row], nullptr, nullptr) < VI_SUCCESS)
        status = VI_ERROR_CLOSING_FAILED;
    }
    if (s->windowMapped) {
      // Unmapping goes through viUnmapAddress when it is linked, otherwise straight to the
      // carriol's slot.
      ViStatus st = viUnmapAddress ? viUnmapAddress(vi)
                    : (s->vtable && s->vtable->oper[VISA_SLOT_UnmapAddress])
                        ? VISA_SLOT_FN(s->vtable, UnmapAddress)(vi)
                        : VI_ERROR_NSUP_OPER;
      if (st < VI_SUCCESS) status = VI_ERROR_CLOSING_FAILED;
    }
    // Let running calls (and a pending asynchronous operation) end first.
    for (ViUInt32 waited = 0; waited < visaInternalTimeoutMsec; waited += 5) {
      // Polls every 5 ms until no operation is running and only this close's use remains; with a
      // 15000 ms timeout that is at most 3000 sleeps.
      if (qvvisaGetOperDepth(s) == 0 && qvvisaGetUseCount(s) <= 1) break;
      visaSleep(5);
    }
    if (s->vtable) {
      // Each kind of lock held gets one Unlock call, whatever its count.
      if (s->exclusiveLockCount > 0 && s->vtable->oper[VISA_SLOT_Unlock]) VISA_SLOT_FN(s->vtable, Unlock)(vi);
      if (s->sharedLockCount > 0 && s->vtable->oper[VISA_SLOT_Unlock]) VISA_SLOT_FN(s->vtable, Unlock)(vi);
      if (s->vtable->oper[VISA_SLOT_Close]) {
        ViStatus st = VISA_SLOT_FN(s->vtable, Close)(vi);
        // A failed Close replaces any earlier status, VI_ERROR_CLOSING_FAILED included.
        if (st < VI_SUCCESS) status = st;
      }
    }
  } else if (qvvisaMarkClosing(s)) {
    // While the library unloads, carriol calls and waits are skipped; only the closing-flag check
    // still guards against a second close.
    qvvisaReleaseIoSession(s);
    return VI_ERROR_INV_OBJECT;
  }
  qvvisaKillReadBuffer(s);
  qvvisaKillWriteBuffer(s);
  qvvisaIoSessionClosing(s);
  qvvisaFreeSessionEvents(s);
  if (s->rm) {
    SemLock lock(rmListSem(), kVisaWaitForever);
    removeRmSession(s->rm, vi);
  }
  if (s->rsrcRecord) {
    qvvisaUnlockAllSessionLocks(s);
    SemLock lock(visaSemRsrcList, kVisaWaitForever);
    // The last session of a shared resource record clears that record.
    if (qvvisaRsrcFreeSession(s) == 0) qvvisaRsrcFreeResource(s);
  }
  // A call the wait above gave up on (a carriol's wait that has not
  // returned) still uses the record and its event semaphore: the last use
  // frees them.
  qvvisaRetireSession(s);
  return status;
}

ViStatus qvvisaCloseEvent(ViEvent event) {
  implViEventPublic *rec = qvvisaValidateEvent(event);
  // A record in VISA_EVENT_FREE state counts as an invalid handle.
  if (!rec || rec->state == VISA_EVENT_FREE) return VI_ERROR_INV_OBJECT;
  ViSessionIO *s = static_cast<ViEventTableRec *>(rec->owner)->session;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  // An exception event's buffer holds a trace record, ended only after the event lock is released.
  void *openTrace = rec->eventType == VI_EVENT_EXCEPTION ? rec->buffer : nullptr;
  // A handler closing its own context: the loop leaves the record alone (an
  // exception's close also ends the loop's turn here).
  qvvisaCloseHandledEvent(s, rec);
  ViStatus st = qvvisaDeleteNode(rec);
  qvvisaEventUnlock(s);
  qvvisaEndTraceRecord(openTrace);
  // VI_ERROR_INV_CONTEXT from the delete reaches the caller as VI_ERROR_INV_OBJECT.
  return st == VI_ERROR_INV_CONTEXT ? VI_ERROR_INV_OBJECT : st;
}

// The first error wins; without one, the first warning (an OR of statuses would make up codes no call returned).
static void keepFirst(ViStatus &status, ViStatus st) {
  // Status SUCCESS then warning W gives W; a later error E gives E; errors or warnings after E
  // leave it.
  if (st < VI_SUCCESS) {
    if (status >= VI_SUCCESS) status = st;
  } else if (st > VI_SUCCESS && status == VI_SUCCESS) {
    status = st;
  }
}

ViStatus qvvisaCloseRM(ViRsrcManager *rm) {
  ViStatus status = VI_SUCCESS;
  // Find lists close before sessions; if a close did not shrink the count, the entry is dropped
  // here by swapping in the last, so each loop ends.
  while (rm->findListCount > 0) {
    ViUInt16 before = rm->findListCount;
    keepFirst(status, viClose(rm->findLists[0]));
    if (rm->findListCount == before) rm->findLists[0] = rm->findLists[--rm->findListCount];
  }
  while (rm->sessionCount > 0) {
    ViUInt16 before = rm->sessionCount;
    keepFirst(status, viClose(rm->sessions[0]));
    if (rm->sessionCount == before) rm->sessions[0] = rm->sessions[--rm->sessionCount];
  }
  free(rm->findLists);
  free(rm->sessions);
  // The flag is read before the record is freed.
  const bool unloadOnClose = rm->unloadOnClose != 0;
  qvvisaFreeObject(kObjRsrcMgr, rm, rm->handle);
  qvvisaLoadRsrcConfigInfo();
  SemLock lock(rmListSem(), visaLocalTmo);
  // Only the last resource manager, outside library unload, finalizes carriols and may unload
  // their libraries.
  if (!qvvisaAnyRMOpen() && !visaDllUnloading) {
    qvvisaFinalizeCarriols();
    if (unloadOnClose || (visaSharedUnloadCarriols && *visaSharedUnloadCarriols)) {
      qvvisaUnloadCarriolLibs();
      // Tables of code that stayed mapped are not registered again on reload;
      // those of carriols that were unmapped go, or they would keep their old addresses.
      if (!qvvisaCarriolCodeResident)
        qvvisaFreeVectorTables();
      else
        qvvisaFreeUnmappedVectorTables();
    }
  }
  return status;
}

extern "C" QV_EXPORT ViStatus viClose(ViObject vi) {
  QvTrace tr(VISA_OP_viClose, "viClose");
  tr.object(vi, kTrObject);
  tr.endParams();
  ViStatus st;
  const ViUInt16 type = qvvisaObjectType(vi);
  // Event handles are tested before the 0xFFFF bound because they carry a record index in bits 16
  // and up.
  if (vi == VI_NULL) {
    st = VI_WARN_NULL_OBJECT;
  } else if (type == kObjEventTable) {
    st = qvvisaCloseEvent(vi);
  } else if (vi > 0xFFFF) {
    st = VI_ERROR_INV_OBJECT;  // not an event, so high bits name no object (never the one of the low half)
  } else if (type == kObjSession) {
    // The use taken here passes into qvvisaCloseSession, which ends it; a session already closing
    // is rejected.
    ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing);
    st = s ? qvvisaCloseSession(s) : VI_ERROR_INV_OBJECT;
  } else if (type == kObjFindList) {
    ViFindListRec *list = qvvisaValidateFindList(vi);
    st = list && list->hdr.magic == VISA_OBJ_MAGIC ? qvvisaCloseFindList(list) : VI_ERROR_INV_OBJECT;
  } else if (type == kObjRsrcMgr) {
    ViRsrcManager *rm = qvvisaValidateRM(vi);
    st = rm && rm->hdr.magic == VISA_OBJ_MAGIC ? qvvisaCloseRM(rm) : VI_ERROR_INV_OBJECT;
  } else {
    st = VI_ERROR_INV_OBJECT;
  }
  tr.finish(st);
  return st;
}

void qvvisaTerminateCommon() {
  // Marking the library as unloading makes each close skip carriol calls and waits.
  visaDllUnloading = 1;
  visaLocalTmo = 0;
  if (qvvisaAnyRMOpen()) {
    qvvisaTraceMessage("%s", "Process cleanup of open sessions...");
    void *last = nullptr;
    // Each viClose removes the first manager, so the loop walks the list until it is empty.
    while (auto *rm = static_cast<ViRsrcManager *>(qvvisaGetFirstObject(kObjRsrcMgr))) {
      if (rm == last) break;  // a close that could not free it must not spin
      last = rm;
      viClose(rm->handle);
    }
  }
  // Libraries and vector tables are released even when no manager was open.
  qvvisaUnloadCarriolLibs();
  qvvisaFreeVectorTables();
}
