// Session base of every carriol: one virtual per VISA session operation,
// each answering VI_ERROR_NSUP_OPER until a session class overrides it, and
// one static trampoline per operation (`_viRead` ...) that a carriol puts into
// its operation table with QV_CARRIOL_OPER (CarriolTable.h). Most carriols
// derive from CCarriolResourceSesn (ResourceSesn.h), which adds the open
// sequence and what every session repeats.
//
// Contract common to every slot:
//  - Called by the VISA library's entry of the same name, on the caller's
//    thread, only for sessions this carriol's open bound (the record's
//    carriolObject is the session object). Several sessions' slots may run
//    at once, and one session's slots may overlap (viTerminate runs beside a
//    blocked viRead, a handler's viReadSTB beside the thread that raised the
//    event), so each session class serialises its own state.
//  - Locks held on entry: none of the carriol's own and no library
//    semaphore; the I/O slots run inside the library's lock-protected
//    operation, so the library's own lock of the resource was granted.
//  - Optional: every slot may stay out of the table; the library then
//    answers VI_ERROR_NSUP_OPER (or simulates the asynchronous ones). A
//    session class must provide viClose.
//  - Returns a VISA status; counts (written, read) are set to what moved even
//    when the status is an error.
//  - Trampolines find the session with visaGetSesnImpl: no object gives
//    VI_ERROR_INV_OBJECT (viClose: VI_SUCCESS, as a failed open left nothing
//    bound). No exception passes them: std::bad_alloc becomes
//    VI_ERROR_ALLOC, anything else VI_ERROR_SYSTEM_ERROR (Barrier.h).
//
// Per slot (B: may block; its limit):
//  viClose            required. B: the close handshake, bounded by the
//                     carriol's internal timeout. Releases everything,
//                     unbinds the record and deletes the object (finishClose);
//                     the trampoline touches nothing after. VI_SUCCESS,
//                     VI_ERROR_CLOSING_FAILED.
//  viGetAttribute /   no wire traffic except a brief exchange an attribute
//  viSetAttribute     needs (a lock state). VI_SUCCESS, VI_ERROR_NSUP_ATTR,
//                     VI_ERROR_ATTR_READONLY, VI_ERROR_NSUP_ATTR_STATE,
//                     VI_WARN_NSUP_ATTR_STATE; strings fill 256 bytes.
//  viRead / viWrite   B: the session timeout. Read: VI_SUCCESS (END),
//                     VI_SUCCESS_TERM_CHAR, VI_SUCCESS_MAX_CNT; write moves
//                     every byte or fails. VI_ERROR_TMO, VI_ERROR_ABORT (after
//                     viTerminate), VI_ERROR_CONN_LOST, VI_ERROR_IO,
//                     VI_ERROR_RSRC_LOCKED (an instrument's lock).
//  viReadAsync /      must not block: start the job and return VI_SUCCESS,
//  viWriteAsync       or VI_ERROR_NIMPL_OPER to let the library simulate it;
//                     VI_ERROR_IN_PROGRESS while one runs.
//  viTerminate        runs on another thread beside a blocked transfer; asks
//                     it to end (VI_ERROR_ABORT there) and may wait briefly
//                     for it to notice. VI_SUCCESS.
//  viReadSTB /        B: the session timeout. VI_ERROR_INV_SETUP when the
//  viAssertTrigger /  protocol cannot carry it, VI_ERROR_INV_PROT, and the
//  viClear            transfer statuses above.
//  viSetBuf / viFlush no blocking beyond a local discard.
//                     VI_ERROR_INV_PARAMETER for sizes over 0x7FFFFFFF.
//  viLock / viUnlock  called after the library granted its own lock, to
//                     pass it on to an instrument that keeps locks. B: the
//                     lock timeout. VI_SUCCESS, VI_ERROR_TMO,
//                     VI_ERROR_RSRC_LOCKED, VI_ERROR_SESN_NLOCKED.
//  viEnableEvent /    must not block long (may start an event source).
//  viDisableEvent /   VI_SUCCESS.
//  viDiscardEvents
//  viWaitOnEvent      called while the application waits, so a carriol can
//                     complete work then (a pending asynchronous job); no
//                     longer than its timeout. VI_ERROR_TMO: nothing done.
//  viAttrMatchCallback  no wire traffic; see visaAttrMatchCallback in
//                     visacarriol.h.
//  register, memory,  B: the session timeout; the statuses of the VISA entry
//  GPIB, VXI, USB,    of the same name.
//  PXI and trigger
//  slots
//  viPeek* / viPoke*  no status; must not block.
#pragma once

#include <qv/carriols/framework/Barrier.h>

#include <qv/visa/visacarriol.h>

#include <type_traits>

namespace qv::carriol {

class CCarriolSesn {
public:
    CCarriolSesn() = default;
    virtual ~CCarriolSesn() = default;
    CCarriolSesn(const CCarriolSesn&) = delete;
    CCarriolSesn& operator=(const CCarriolSesn&) = delete;

    // Operations, in the TCP/IP carriol's slot order first, then the rest
    // that the other carriols carry.
    virtual ViStatus viAttrMatchCallback(const char*, ViUInt16*, ViUInt16*, ViAttr*, void*) {
        return VI_ERROR_NSUP_OPER;
    }
    virtual ViStatus viClose() { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viGetAttribute(ViAttr, void*) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viSetAttribute(ViAttr, ViAttrState) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viEnableEvent(ViEventType, ViUInt16, ViEventFilter) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viDisableEvent(ViEventType, ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viLock(ViAccessMode, ViUInt32, ViConstKeyId, ViChar*) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viUnlock() { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viWrite(ViConstBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viRead(ViPBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viReadAsync(ViPBuf, ViUInt32, ViPJobId) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viAssertTrigger(ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viReadSTB(ViPUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viClear() { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viSetBuf(ViUInt16, ViUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viFlush(ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viTerminate(ViUInt16, ViJobId) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viWaitOnEvent(ViEventType, ViUInt32, ViPEventType, ViPEvent) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viGpibControlREN(ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viDiscardEvents(ViEventType, ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viWriteAsync(ViConstBuf, ViUInt32, ViPJobId) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viUsbControlOut(ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViConstBuf) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viUsbControlIn(ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViPBuf, ViPUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn8(ViUInt16, ViBusAddress, ViPUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn16(ViUInt16, ViBusAddress, ViPUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn32(ViUInt16, ViBusAddress, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn64(ViUInt16, ViBusAddress, ViPUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut8(ViUInt16, ViBusAddress, ViUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut16(ViUInt16, ViBusAddress, ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut32(ViUInt16, ViBusAddress, ViUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut64(ViUInt16, ViBusAddress, ViUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn8Ex(ViUInt16, ViBusAddress64, ViPUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn16Ex(ViUInt16, ViBusAddress64, ViPUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn32Ex(ViUInt16, ViBusAddress64, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viIn64Ex(ViUInt16, ViBusAddress64, ViPUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut8Ex(ViUInt16, ViBusAddress64, ViUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut16Ex(ViUInt16, ViBusAddress64, ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut32Ex(ViUInt16, ViBusAddress64, ViUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viOut64Ex(ViUInt16, ViBusAddress64, ViUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn8(ViUInt16, ViBusAddress, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn16(ViUInt16, ViBusAddress, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn32(ViUInt16, ViBusAddress, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn64(ViUInt16, ViBusAddress, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut8(ViUInt16, ViBusAddress, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut16(ViUInt16, ViBusAddress, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut32(ViUInt16, ViBusAddress, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut64(ViUInt16, ViBusAddress, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn8Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn16Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn32Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveIn64Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut8Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut16Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut32Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveOut64Ex(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMove(ViUInt16, ViBusAddress, ViUInt16, ViUInt16, ViBusAddress, ViUInt16, ViBusSize) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveEx(ViUInt16, ViBusAddress64, ViUInt16, ViUInt16, ViBusAddress64, ViUInt16, ViBusSize) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveAsync(ViUInt16, ViBusAddress, ViUInt16, ViUInt16, ViBusAddress, ViUInt16, ViBusSize, ViPJobId) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMoveAsyncEx(ViUInt16, ViBusAddress64, ViUInt16, ViUInt16, ViBusAddress64, ViUInt16, ViBusSize, ViPJobId) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMapAddress(ViUInt16, ViBusAddress, ViBusSize, ViBoolean, ViAddr, ViPAddr) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMapAddressEx(ViUInt16, ViBusAddress64, ViBusSize, ViBoolean, ViAddr, ViPAddr) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viUnmapAddress() { return VI_ERROR_NSUP_OPER; }
    virtual void viPeek8(ViAddr, ViPUInt8) {}
    virtual void viPeek16(ViAddr, ViPUInt16) {}
    virtual void viPeek32(ViAddr, ViPUInt32) {}
    virtual void viPeek64(ViAddr, ViPUInt64) {}
    virtual void viPoke8(ViAddr, ViUInt8) {}
    virtual void viPoke16(ViAddr, ViUInt16) {}
    virtual void viPoke32(ViAddr, ViUInt32) {}
    virtual void viPoke64(ViAddr, ViUInt64) {}
    virtual ViStatus viMemAlloc(ViBusSize, ViPBusAddress) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMemFree(ViBusAddress) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMemAllocEx(ViBusSize, ViPBusAddress64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMemFreeEx(ViBusAddress64) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viMapTrigger(ViInt16, ViInt16, ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viUnmapTrigger(ViInt16, ViInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viPxiReserveTriggers(ViInt16, ViAInt16, ViAInt16, ViPInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viGpibControlATN(ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viGpibSendIFC() { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viGpibCommand(ViConstBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viGpibPassControl(ViUInt16, ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viVxiCommandQuery(ViUInt16, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viAssertUtilSignal(ViUInt16) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus viAssertIntrSignal(ViInt16, ViUInt32) { return VI_ERROR_NSUP_OPER; }

    // Trampolines, typed exactly like the VISA API entries.
    static ViStatus _viAttrMatchCallback(ViSession vi, const char* name, ViUInt16* found, ViUInt16* typeCode,
                                         ViAttr* attributeId, void* userData);
    static ViStatus _viClose(ViSession vi);
    static ViStatus _viGetAttribute(ViSession vi, ViAttr attrName, void *attrValue);
    static ViStatus _viSetAttribute(ViSession vi, ViAttr attrName, ViAttrState attrValue);
    static ViStatus _viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism, ViEventFilter context);
    static ViStatus _viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
    static ViStatus _viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey);
    static ViStatus _viUnlock(ViSession vi);
    static ViStatus _viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
    static ViStatus _viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
    static ViStatus _viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
    static ViStatus _viAssertTrigger(ViSession vi, ViUInt16 protocol);
    static ViStatus _viReadSTB(ViSession vi, ViPUInt16 status);
    static ViStatus _viClear(ViSession vi);
    static ViStatus _viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size);
    static ViStatus _viFlush(ViSession vi, ViUInt16 mask);
    static ViStatus _viTerminate(ViSession vi, ViUInt16 degree, ViJobId jobId);
    static ViStatus _viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout, ViPEventType outEventType, ViPEvent outContext);
    static ViStatus _viGpibControlREN(ViSession vi, ViUInt16 mode);
    static ViStatus _viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
    static ViStatus _viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId);
    static ViStatus _viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViConstBuf buf);
    static ViStatus _viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf, ViPUInt16 retCnt);
    static ViStatus _viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt8 val8);
    static ViStatus _viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt16 val16);
    static ViStatus _viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt32 val32);
    static ViStatus _viIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt64 val64);
    static ViStatus _viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 val8);
    static ViStatus _viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 val16);
    static ViStatus _viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 val32);
    static ViStatus _viOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt64 val64);
    static ViStatus _viIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt8 val8);
    static ViStatus _viIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt16 val16);
    static ViStatus _viIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt32 val32);
    static ViStatus _viIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt64 val64);
    static ViStatus _viOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt8 val8);
    static ViStatus _viOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt16 val16);
    static ViStatus _viOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt32 val32);
    static ViStatus _viOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt64 val64);
    static ViStatus _viMoveIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt8 buf8);
    static ViStatus _viMoveIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt16 buf16);
    static ViStatus _viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt32 buf32);
    static ViStatus _viMoveIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt64 buf64);
    static ViStatus _viMoveOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt8 buf8);
    static ViStatus _viMoveOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt16 buf16);
    static ViStatus _viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt32 buf32);
    static ViStatus _viMoveOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt64 buf64);
    static ViStatus _viMoveIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf8);
    static ViStatus _viMoveIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt16 buf16);
    static ViStatus _viMoveIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt32 buf32);
    static ViStatus _viMoveIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt64 buf64);
    static ViStatus _viMoveOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf8);
    static ViStatus _viMoveOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt16 buf16);
    static ViStatus _viMoveOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt32 buf32);
    static ViStatus _viMoveOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt64 buf64);
    static ViStatus _viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize srcLength);
    static ViStatus _viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength);
    static ViStatus _viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId);
    static ViStatus _viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId);
    static ViStatus _viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset, ViBusSize mapSize, ViBoolean access, ViAddr suggested, ViPAddr address);
    static ViStatus _viMapAddressEx(ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset, ViBusSize mapSize, ViBoolean access, ViAddr suggested, ViPAddr address);
    static ViStatus _viUnmapAddress(ViSession vi);
    static void _viPeek8(ViSession vi, ViAddr address, ViPUInt8 val8);
    static void _viPeek16(ViSession vi, ViAddr address, ViPUInt16 val16);
    static void _viPeek32(ViSession vi, ViAddr address, ViPUInt32 val32);
    static void _viPeek64(ViSession vi, ViAddr address, ViPUInt64 val64);
    static void _viPoke8(ViSession vi, ViAddr address, ViUInt8 val8);
    static void _viPoke16(ViSession vi, ViAddr address, ViUInt16 val16);
    static void _viPoke32(ViSession vi, ViAddr address, ViUInt32 val32);
    static void _viPoke64(ViSession vi, ViAddr address, ViUInt64 val64);
    static ViStatus _viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset);
    static ViStatus _viMemFree(ViSession vi, ViBusAddress offset);
    static ViStatus _viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset);
    static ViStatus _viMemFreeEx(ViSession vi, ViBusAddress64 offset);
    static ViStatus _viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode);
    static ViStatus _viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest);
    static ViStatus _viPxiReserveTriggers(ViSession vi, ViInt16 cnt, ViAInt16 trigBuses, ViAInt16 trigLines, ViPInt16 failureIndex);
    static ViStatus _viGpibControlATN(ViSession vi, ViUInt16 mode);
    static ViStatus _viGpibSendIFC(ViSession vi);
    static ViStatus _viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt);
    static ViStatus _viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr);
    static ViStatus _viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response);
    static ViStatus _viAssertUtilSignal(ViSession vi, ViUInt16 line);
    static ViStatus _viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID);

    // The session object bound to a VISA session, or null.
    static CCarriolSesn* fromSession(ViSession vi);
    // Binds or unbinds (null) the session object of a VISA session.
    static ViStatus bindSession(ViSession vi, CCarriolSesn* object);

private:
    template <typename R, typename... P, typename... A>
    static R dispatch(ViSession vi, R (CCarriolSesn::*op)(P...), A... args) noexcept {
        CCarriolSesn* s = fromSession(vi);
        if constexpr (std::is_void_v<R>) {
            if (s == nullptr) return;
            try {
                (s->*op)(args...);
            } catch (...) {
            }
        } else {
            if (s == nullptr) return VI_ERROR_INV_OBJECT;
            return Barrier([&] { return (s->*op)(args...); });
        }
    }
};

}  // namespace qv::carriol
