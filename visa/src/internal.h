// Declarations private to the core in visa/src (not for src/fmt or src/io).
#pragma once

#include <string>

#include "core.h"

constexpr const char *kVisaLibraryFile = "/Library/Frameworks/VISA.framework/Versions/Current/VISA";
constexpr const char *kVisaBundleFolder = "/Library/Frameworks/VISA.framework/Frameworks/";

// Shared state set up by the service start.
extern visaRsrcRecord *visaRsrcRecords;     // visaMaxResources records
extern ViUInt16 *visaSharedUnloadCarriols;  // word in "QV-VISA Library Shared Data"
extern visaSemHandle *visaSemRsrcList;      // "QV-VISA Resource List"
extern visaSemHandle *visaSemAllRsrc;       // "QV-VISA Mutex for All Resources"
extern ViInt32 visaSvcProcId;

// Holds a service semaphore for a scope (or until release()); ok() tells
// whether it was taken within the timeout.
class QvSemLock {
 public:
  QvSemLock(visaSemHandle *sem, ViUInt32 timeout) : sem_(sem) {
    ok_ = sem_ && visaSemAcquire(sem_, timeout, &acquired_) == VI_SUCCESS;
  }
  ~QvSemLock() { release(); }
  QvSemLock(const QvSemLock &) = delete;
  QvSemLock &operator=(const QvSemLock &) = delete;
  void release() {
    if (ok_) visaSemRelease(sem_, &acquired_);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  visaSemHandle *sem_;
  ViUInt16 acquired_ = 0;
  bool ok_ = false;
};

// Object tables (objects.cpp)
int visaInitObjectLists();
void visaFreeObjectLists();
ViStatus qvvisaRsrcCreateResource(ViSessionIO *session);
ViStatus qvvisaRsrcCreateSession(ViSessionIO *session);
ViInt32 qvvisaRsrcFreeSession(ViSessionIO *session);
void qvvisaRsrcFreeResource(ViSessionIO *session);

// Configuration (config.cpp)
const char *qvvisaConfigPath();  // ".../visaconf.ini", never null
void qvvisaDropIniCache();
ViUInt32 qvvisaIniU32(const char *key, ViUInt32 def);
ViInt16 qvvisaIniShort(const char *section, const char *key, ViInt16 def);

// Carriol loading (loader.cpp, carriol.cpp)
extern int qvvisaAnyCarriolsLoaded;
extern int qvvisaCarriolCodeResident;  // unloaded carriol code that stayed mapped
ViStatus qvvisaLoadCarriolLibs();
ViStatus qvvisaInitializeCarriols();
void qvvisaFinalizeCarriols();
ViStatus qvvisaUnloadCarriolLibs();
typedef ViStatus (*qvvisaUnloadCallback)();
void qvvisaSetUnloadCallback(qvvisaUnloadCallback cb);
int qvvisaCarriolsLoaded();

// Resource manager (rm.cpp)
int qvvisaAnyRMOpen();
void qvvisaTerminateCommon();
int qvvisaTerminateServices();

// Locks (locks.cpp)
void qvvisaUnlockAllSessionLocks(ViSessionIO *session);
ViStatus qvvisaLockRecord(visaRsrcRecord *rec, ViUInt32 timeout, ViUInt16 *acquired);
void qvvisaUnlockRecord(visaRsrcRecord *rec, ViUInt16 *acquired);

// Events (events.cpp)
ViStatus qvvisaSupportEventsImpl(ViSessionIO *session, ViUInt16 count, const ViEventType *types, visaVtbl *table);
ViEventTableRec *qvvisaCreateQueue(ViSessionIO *session, int row);
void qvvisaFreeQueue(ViEventTableRec *table);
ViStatus qvvisaDeleteNode(implViEventPublic *record);
ViStatus qvvisaInvokeHandlerLoop(ViSessionIO *session, int row);
implViEventPublic *qvvisaReadNodeAtStart(ViEventTableRec *table);
void qvvisaFreeSessionEvents(ViSessionIO *session);

// Resource expressions (rsrcexpr.cpp)
int qvvisaRsrcExprMatch(const char *expression, const char *name);  // 1 match, 0 no, <0 invalid

// Message-based I/O (msgio.cpp)
int qvvisaIsAsyncFake(visaProc p);

// Strings
bool qvvisaStartsWithNoCase(const char *s, const char *prefix);
ViStatus qvvisaGetAliasItem(ViUInt16 index, char *alias, char *resource);
// Marks a session closing under the session table's semaphore; returns the previous flag.
ViUInt16 qvvisaMarkClosing(ViSessionIO *session);
ViInt32 qvvisaGetUseCount(ViSessionIO *session);
