/*
 * Provides the GPIB carriol's process and machine-wide state, its loading of configuration into
 * shared memory, and its conversions of driver codes and timeouts into VISA terms. It also defines
 * the session base class, whose static svi* entry points find the per-session object from the
 * framework's session record and call its virtual method behind the exception barrier.
 * visaCarriolLoad_488 maps the shared block and allocates both semaphores before the configuration
 * is read. visaCarriolUnload_488 forgets the device list, releases the driver and clears the
 * globals.
 */
#include "GpibCarriol.h"

#include "GpibDriver.h"
#include <qv/carriols/gpib/rsrcstore/GpibParser.h>
#include "GpibSesn.h"

#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CarriolImage.h>
#include <qv/pal/user/qvsdbg.h>

#include <cstdio>
#include <cstring>

QVSDBG_DEFINE_COMPONENT("GpibLink");

namespace gpib {

// Null before load and after unload; visaLoadGpibConfigInfo and visaCarriolUnload_488 both check
// it.
tSharedData* pSharedData = nullptr;
tProcessBoard g_processBoards[kBoards] = {};
visaSemHandle* systemMutex = nullptr;
visaSemHandle* processMutex = nullptr;

// A null semaphore makes the lock a no-op; otherwise it waits without a timeout and releases in
// the destructor.
tSemLock::tSemLock(visaSemHandle* sem) : m_sem(sem) {
    if (m_sem != nullptr) visaSemAcquire(m_sem, VI_TMO_INFINITE, &m_acquired);
}
tSemLock::~tSemLock() {
    if (m_sem != nullptr) visaSemRelease(m_sem, &m_acquired);
}

void visaLoadGpibConfigInfo() {
    if (pSharedData == nullptr) return;
    char ini[1024] = {};
    visaConfigIniPath(ini);
    // The new configuration is built aside and copied in under the
    // machine-wide mutex, so other processes never see a half-made table.
    tSharedData next;
    ViInt16 v = 0;
    visaGetIniShort(ini, "GPIB-CONFIG", "DisableIbListen", 0, &v);
    // Listener checking is on unless DisableIbListen is set to a nonzero value.
    next.listenerCheck = v == 0 ? 1 : 0;
    visaGetIniShort(ini, "GPIB-CONFIG", "AlwaysAssertRenAfterFindRsrc", 0, &v);
    next.alwaysAssertRen = static_cast<uint16_t>(v);
    // Every static slot starts from the same default, and every board starts with the same enabled
    // value, before the configuration overrides them.
    for (auto& s : next.statics) s = {0, 0, 0, 2};
    uint16_t enabled[kBoards];
    for (auto& e : enabled) e = 2;
    ViInt16 count = 0;
    visaGetIniShort(ini, "GPIB-RSRC-ALIAS", "NumOfResources", 0, &count);
    int filled = 0;
    // A zero or negative NumOfResources reads no aliases.
    for (int i = 0; i < count; ++i) {
        char name[256] = {};
        visaGetIniIndexStringIntoBuffer(ini, "GPIB-RSRC-ALIAS", "Name", i, "", name, sizeof name);
        if (name[0] == '\0') continue;
        ViInt16 isStatic = 1, isEnabled = 1;
        visaGetIniIndexShort(ini, "GPIB-RSRC-ALIAS", "Static", i, 1, &isStatic);
        visaGetIniIndexShort(ini, "GPIB-RSRC-ALIAS", "Enabled", i, 1, &isEnabled);
        // Only static aliases and disabled ones are kept; an enabled non-static alias is skipped.
        if (isStatic == 0 && isEnabled != 0) continue;
        qvvisa::services::tGpibParseResult r;
        // Unparsable names, interface names and anything beyond kStaticDevices entries are
        // dropped. A board of 100 or more fails tryParse, so the board fits in a byte.
        if (qvvisa::services::tGpibParser::tryParse(name, &r) != VI_SUCCESS || r.intfc || filled >= kStaticDevices)
            continue;
        // A secondary address is stored as 0x60 plus its value and none as 0; for example
        // "GPIB0::5::3::INSTR" enabled gives {0, 5, 0x63, 1}.
        next.statics[filled++] = {static_cast<uint8_t>(r.board), static_cast<uint8_t>(r.primary),
                                  static_cast<uint8_t>(r.secondary == 0xFFFF ? 0 : 0x60 + r.secondary),
                                  static_cast<uint8_t>(isEnabled == 0 ? 0 : 1)};
    }
    // A board of 0xFF marks the end of a list that is not full.
    if (filled < kStaticDevices) next.statics[filled].board = 0xFF;
    ViInt16 all = 1;
    visaGetIniShort(ini, "GPIB-CONFIG", "AllBoardsEnabled", 1, &all);
    // Per-board Board entries are read only when AllBoardsEnabled is 0.
    if (all == 0) {
        for (int b = 0; b < kBoards; ++b) {
            ViInt16 e = 1;
            visaGetIniIndexShort(ini, "GPIB-CONFIG", "Board", b, 1, &e);
            enabled[b] = static_cast<uint16_t>(e);
        }
    }
    // The mutex is held only for the copy into shared memory.
    tSemLock lock(systemMutex);
    std::memcpy(pSharedData->statics, next.statics, sizeof next.statics);
    for (int b = 0; b < kBoards; ++b) pSharedData->boards[b].enabled = enabled[b];
    pSharedData->listenerCheck = next.listenerCheck;
    pSharedData->alwaysAssertRen = next.alwaysAssertRen;
}

ViStatus convertEDVRToVisaError() {
    // The driver's per-thread count is read as a code here; any value not listed maps to
    // VI_ERROR_INV_RSRC_NAME.
    switch (static_cast<uint32_t>(gpibdrv::ThreadIbcnt())) {
        case 2:
        case 0xE0140004:
        case 0xE0320029:
        case 0xE100004E:
        case 0xE1000054:
        case 0xE1050029: return VI_ERROR_INV_SETUP;
        case 0xE00A0038:
        case 0xE028002C: return VI_ERROR_INTF_NUM_NCONFIG;
        case 0xE1062746: return VI_ERROR_CONN_LOST;
        default: return VI_ERROR_INV_RSRC_NAME;
    }
}

ViStatus convertGpibErrorToVisaError(int ibsta, int iberr) {
    // The timeout bit takes precedence over iberr. A whole range of iberr values maps to one
    // status, and iberr 0 defers to the per-thread code.
    if (ibsta & gpibdrv::TIMO) return VI_ERROR_TMO;
    if (iberr >= -37155 && iberr <= -37056) return static_cast<ViStatus>(0xBFFF00AA);
    switch (iberr) {
        case 0: return convertEDVRToVisaError();
        case 1: return VI_ERROR_NCIC;
        case 2: return VI_ERROR_NLISTENERS;
        case 3: return VI_ERROR_INV_SETUP;
        case 4: return VI_ERROR_INV_PARAMETER;
        case 5: return VI_ERROR_NSYS_CNTLR;
        case 6: return VI_ERROR_ABORT;
        case 10: return VI_ERROR_IN_PROGRESS;
        case 11: return VI_WARN_NSUP_ATTR_STATE;
        case 14: return VI_ERROR_BERR;
        case 15: return VI_ERROR_QUEUE_OVERFLOW;
        case 21: return VI_ERROR_RSRC_LOCKED;
        case 28: return VI_ERROR_CONN_LOST;
        default: return VI_ERROR_IO;
    }
}

int16_t convertMillisecondsToGpibTimeout(ViUInt32* ms) {
    static const ViUInt32 kTable[] = {1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};
    // An infinite timeout maps to 0. Otherwise *ms is rounded up to the next table entry and 5
    // plus its index is returned: 250 becomes 300 and returns 10. Anything over 1000000 is clamped
    // to 1000000 and returns 17.
    if (*ms == VI_TMO_INFINITE) return 0;
    for (int i = 0; i < 13; ++i) {
        if (kTable[i] >= *ms) {
            *ms = kTable[i];
            return static_cast<int16_t>(5 + i);
        }
    }
    *ms = 1000000;
    return 17;
}

ViStatus ToggleOnlineIfNeeded(ViUInt16 board, int iberr) {
    // Acts only for iberr 0, 7 or 28, and only on a board in range that this process uses.
    if ((iberr != 0 && iberr != 7 && iberr != 28) || board >= kBoards || !g_processBoards[board].used)
        return VI_ERROR_RSRC_NFOUND;
    char name[16];
    std::snprintf(name, sizeof name, "gpib%d", board);
    // The board is taken offline and looked up again by its "gpibN" name; the ERR bit of the
    // following ibwait decides the result.
    gpibdrv::ibonl(board, 0);
    gpibdrv::ibfindA(name);
    return (gpibdrv::ibwait(board, 0) & gpibdrv::ERR) ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
}

// ---- session base --------------------------------------------------------

CCarriolSession::~CCarriolSession() = default;
// Each operation a session class does not override reports VI_ERROR_NSUP_OPER.
ViStatus CCarriolSession::viTerminate(ViUInt16, ViJobId) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viRead(ViPBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viReadAsync(ViPBuf, ViUInt32, ViPJobId) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viWrite(ViConstBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viWriteAsync(ViConstBuf, ViUInt32, ViPJobId) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viLock(ViAccessMode, ViUInt32, ViConstKeyId, ViChar*) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viUnlock() { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viClose() { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viGetAttribute(ViAttr, void*) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viSetAttribute(ViAttr, ViAttrState) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viEnableEvent(ViEventType, ViUInt16, ViEventFilter) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viDisableEvent(ViEventType, ViUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viDiscardEvents(ViEventType, ViUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viWaitOnEvent(ViEventType, ViUInt32, ViPEventType, ViPEvent) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viReadSTB(ViPUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viAssertTrigger(ViUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viClear() { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viGpibCommand(ViConstBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viGpibControlREN(ViUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viGpibControlATN(ViUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viGpibPassControl(ViUInt16, ViUInt16) { return VI_ERROR_NSUP_OPER; }
ViStatus CCarriolSession::viGpibSendIFC() { return VI_ERROR_NSUP_OPER; }

namespace {

// Null when the framework has no record for vi, or the record carries no carriol object.
CCarriolSession* objectOf(ViSession vi) {
    visaSessionPublic* rec = visaGetSesnImpl(vi);
    return rec ? static_cast<CCarriolSession*>(rec->carriolObject) : nullptr;
}

// Calls the operation on the session's object behind the exception barrier.
template <typename F>
ViStatus dispatch(ViSession vi, F f) {
    // The barrier runs the call, so an exception from the session object becomes a status instead
    // of crossing the VISA boundary; an unknown session gives VI_ERROR_INV_OBJECT.
    return qv::carriol::Barrier([&]() -> ViStatus {
        CCarriolSession* s = objectOf(vi);
        return s ? f(*s) : VI_ERROR_INV_OBJECT;
    });
}

}  // namespace

// Defines each static sviName entry point forwarding to the virtual viName. The session parameter
// must be named vi because dispatch is called with it.
#define QV_GPIB_TRAMPOLINE(Name, params, args) \
    ViStatus CCarriolSession::svi##Name params { return dispatch(vi, [&](CCarriolSession& s) { return s.vi##Name args; }); }

QV_GPIB_TRAMPOLINE(Terminate, (ViSession vi, ViUInt16 degree, ViJobId jobId), (degree, jobId))
QV_GPIB_TRAMPOLINE(Read, (ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 ret), (buf, count, ret))
QV_GPIB_TRAMPOLINE(ReadAsync, (ViSession vi, ViPBuf buf, ViUInt32 count, ViPJobId job), (buf, count, job))
QV_GPIB_TRAMPOLINE(Write, (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 ret), (buf, count, ret))
QV_GPIB_TRAMPOLINE(WriteAsync, (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPJobId job), (buf, count, job))
QV_GPIB_TRAMPOLINE(Lock, (ViSession vi, ViAccessMode t, ViUInt32 tmo, ViConstKeyId rk, ViChar* ak), (t, tmo, rk, ak))
QV_GPIB_TRAMPOLINE(Unlock, (ViSession vi), ())
QV_GPIB_TRAMPOLINE(GetAttribute, (ViObject vi, ViAttr attr, void* value), (attr, value))
QV_GPIB_TRAMPOLINE(SetAttribute, (ViObject vi, ViAttr attr, ViAttrState value), (attr, value))
QV_GPIB_TRAMPOLINE(EnableEvent, (ViSession vi, ViEventType t, ViUInt16 m, ViEventFilter c), (t, m, c))
QV_GPIB_TRAMPOLINE(DisableEvent, (ViSession vi, ViEventType t, ViUInt16 m), (t, m))
QV_GPIB_TRAMPOLINE(DiscardEvents, (ViSession vi, ViEventType t, ViUInt16 m), (t, m))
QV_GPIB_TRAMPOLINE(WaitOnEvent, (ViSession vi, ViEventType t, ViUInt32 tmo, ViPEventType ot, ViPEvent oc),
                   (t, tmo, ot, oc))
QV_GPIB_TRAMPOLINE(ReadSTB, (ViSession vi, ViPUInt16 status), (status))
QV_GPIB_TRAMPOLINE(AssertTrigger, (ViSession vi, ViUInt16 protocol), (protocol))
QV_GPIB_TRAMPOLINE(Clear, (ViSession vi), ())
QV_GPIB_TRAMPOLINE(GpibCommand, (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 ret), (buf, count, ret))
QV_GPIB_TRAMPOLINE(GpibControlREN, (ViSession vi, ViUInt16 mode), (mode))
QV_GPIB_TRAMPOLINE(GpibControlATN, (ViSession vi, ViUInt16 mode), (mode))
QV_GPIB_TRAMPOLINE(GpibPassControl, (ViSession vi, ViUInt16 primary, ViUInt16 secondary), (primary, secondary))
QV_GPIB_TRAMPOLINE(GpibSendIFC, (ViSession vi), ())

ViStatus CCarriolSession::sviClose(ViObject vi) {
    // Unlike the other entry points, close deletes the object even when its viClose fails, and
    // clears the pointer so a second close reports VI_WARN_NULL_OBJECT.
    return qv::carriol::Barrier([&]() -> ViStatus {
        visaSessionPublic* rec = visaGetSesnImpl(vi);
        if (rec == nullptr || rec->carriolObject == nullptr) return VI_WARN_NULL_OBJECT;
        auto* s = static_cast<CCarriolSession*>(rec->carriolObject);
        const ViStatus st = s->viClose();
        delete s;
        rec->carriolObject = nullptr;
        return st;
    });
}

// ---- load and unload -----------------------------------------------------

namespace {

visaLibHandle viioLibHandle_488 = nullptr;

}  // namespace

ViStatus visaCarriolLoad_488(visaLibHandle bundle) {
    void* data = nullptr;
    ViUInt16 created = 0;
    // The named block is shared across processes; any allocation failure ends the load early with
    // that status.
    ViStatus st = visaAllocShared("QV-VISA GPIB Carriol Shared Data", sizeof(tSharedData), &data, &created);
    if (st < VI_SUCCESS) return st;
    pSharedData = static_cast<tSharedData*>(data);
    if ((st = visaSemAlloc("QV-VISA GPIB System Mutex", 1, 1, &systemMutex)) < VI_SUCCESS) return st;
    if ((st = visaSemAlloc("QV-VISA GPIB Process Mutex", 0, 1, &processMutex)) < VI_SUCCESS) return st;
    if ((st = RegisterTables()) < VI_SUCCESS) return st;
    // Configuration is read only after pSharedData is set, because visaLoadGpibConfigInfo returns
    // early without it.
    visaLoadGpibConfigInfo();
    viioLibHandle_488 = bundle;
    return VI_SUCCESS;
}

void visaCarriolUnload_488() {
    // Nothing is done when the load never mapped the shared data.
    if (pSharedData == nullptr) return;
    CGpibSession::ForgetDeviceList();
    // The image really unloads here: the driver goes too, so its thread never calls back into unmapped code.
    gpibdrv::ReleaseDriver();
    viioLibHandle_488 = nullptr;
    // Clearing pSharedData turns any later visaLoadGpibConfigInfo into a no-op.
    pSharedData = nullptr;
}

}  // namespace gpib

// Registers the load and unload functions for this carriol image.
QV_CARRIOL_IMAGE(&gpib::visaCarriolLoad_488, &gpib::visaCarriolUnload_488)
