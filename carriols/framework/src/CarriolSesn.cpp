/*
 * Turns each static underscore entry point, which receives only a ViSession, into a call on the
 * carriol object bound to that session. fromSession and bindSession read and write the object
 * pointer kept in the library's public session record, so an object is reachable only after it has
 * been bound there. _viClose is written out by hand. Every other entry passes a member pointer and
 * its own arguments, unchanged and in the same order, to dispatch.
 */
#include <qv/carriols/framework/CarriolSesn.h>

namespace qv::carriol {

// Returns null both when the library knows no record for vi and when the record holds no object,
// so callers cannot tell those two cases apart.
CCarriolSesn* CCarriolSesn::fromSession(ViSession vi) {
    visaSessionPublic* rec = visaGetSesnImpl(vi);
    return rec == nullptr ? nullptr : static_cast<CCarriolSesn*>(rec->carriolObject);
}

// Overwrites whatever object the record held. Passing null unbinds the session, so fromSession
// then returns null. Fails with VI_ERROR_INV_OBJECT only when the library has no record for vi.
ViStatus CCarriolSesn::bindSession(ViSession vi, CCarriolSesn* object) {
    visaSessionPublic* rec = visaGetSesnImpl(vi);
    if (rec == nullptr) return VI_ERROR_INV_OBJECT;
    rec->carriolObject = object;
    return VI_SUCCESS;
}

// A session with no bound object counts as already closed and answers VI_SUCCESS. The object is
// looked up before the call, and nothing uses s after viClose returns, so an object that ends its
// own life while closing is not touched again.
ViStatus CCarriolSesn::_viClose(ViSession vi) {
    CCarriolSesn* s = fromSession(vi);
    if (s == nullptr) return VI_SUCCESS;
    return Barrier([&] { return s->viClose(); });
}

// Static, so it can be handed to the library as a plain function pointer, as ReportMatches does.
// It forwards the attribute name and the three out pointers to the object bound to vi, and
// userData passes through as given.
ViStatus CCarriolSesn::_viAttrMatchCallback(ViSession vi, const char* name, ViUInt16* found, ViUInt16* typeCode,
                                            ViAttr* attributeId, void* userData) {
    return dispatch(vi, &CCarriolSesn::viAttrMatchCallback, name, found, typeCode, attributeId, userData);
}

// clang-format off
ViStatus CCarriolSesn::_viGetAttribute(ViSession vi, ViAttr attrName, void *attrValue) { return dispatch(vi, &CCarriolSesn::viGetAttribute, attrName, attrValue); }
// From here on each entry point differs only in the member it names and the parameters it
// forwards. All session state lives in the bound object, not in these functions.
ViStatus CCarriolSesn::_viSetAttribute(ViSession vi, ViAttr attrName, ViAttrState attrValue) { return dispatch(vi, &CCarriolSesn::viSetAttribute, attrName, attrValue); }
ViStatus CCarriolSesn::_viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism, ViEventFilter context) { return dispatch(vi, &CCarriolSesn::viEnableEvent, eventType, mechanism, context); }
ViStatus CCarriolSesn::_viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) { return dispatch(vi, &CCarriolSesn::viDisableEvent, eventType, mechanism); }
ViStatus CCarriolSesn::_viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey) { return dispatch(vi, &CCarriolSesn::viLock, lockType, timeout, requestedKey, accessKey); }
ViStatus CCarriolSesn::_viUnlock(ViSession vi) { return dispatch(vi, &CCarriolSesn::viUnlock); }
// Plain transfers: buf and cnt go through as given, and retCnt is the out pointer for the count
// the member reports.
ViStatus CCarriolSesn::_viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) { return dispatch(vi, &CCarriolSesn::viWrite, buf, cnt, retCnt); }
ViStatus CCarriolSesn::_viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) { return dispatch(vi, &CCarriolSesn::viRead, buf, cnt, retCnt); }
// The asynchronous forms take the same buffer and count, but they return a job identifier through
// jobId instead of a count. _viTerminate passes such an identifier back by value.
ViStatus CCarriolSesn::_viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) { return dispatch(vi, &CCarriolSesn::viReadAsync, buf, cnt, jobId); }
ViStatus CCarriolSesn::_viAssertTrigger(ViSession vi, ViUInt16 protocol) { return dispatch(vi, &CCarriolSesn::viAssertTrigger, protocol); }
ViStatus CCarriolSesn::_viReadSTB(ViSession vi, ViPUInt16 status) { return dispatch(vi, &CCarriolSesn::viReadSTB, status); }
ViStatus CCarriolSesn::_viClear(ViSession vi) { return dispatch(vi, &CCarriolSesn::viClear); }
ViStatus CCarriolSesn::_viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) { return dispatch(vi, &CCarriolSesn::viSetBuf, mask, size); }
ViStatus CCarriolSesn::_viFlush(ViSession vi, ViUInt16 mask) { return dispatch(vi, &CCarriolSesn::viFlush, mask); }
ViStatus CCarriolSesn::_viTerminate(ViSession vi, ViUInt16 degree, ViJobId jobId) { return dispatch(vi, &CCarriolSesn::viTerminate, degree, jobId); }
// Both event types are forwarded: the one to wait for by value, and the one that arrives through
// outEventType together with its context.
ViStatus CCarriolSesn::_viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout, ViPEventType outEventType, ViPEvent outContext) { return dispatch(vi, &CCarriolSesn::viWaitOnEvent, inEventType, timeout, outEventType, outContext); }
ViStatus CCarriolSesn::_viGpibControlREN(ViSession vi, ViUInt16 mode) { return dispatch(vi, &CCarriolSesn::viGpibControlREN, mode); }
ViStatus CCarriolSesn::_viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) { return dispatch(vi, &CCarriolSesn::viDiscardEvents, eventType, mechanism); }
ViStatus CCarriolSesn::_viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) { return dispatch(vi, &CCarriolSesn::viWriteAsync, buf, cnt, jobId); }
ViStatus CCarriolSesn::_viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViConstBuf buf) { return dispatch(vi, &CCarriolSesn::viUsbControlOut, bmRequestType, bRequest, wValue, wIndex, wLength, buf); }
ViStatus CCarriolSesn::_viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf, ViPUInt16 retCnt) { return dispatch(vi, &CCarriolSesn::viUsbControlIn, bmRequestType, bRequest, wValue, wIndex, wLength, buf, retCnt); }
// Single-register accesses take a space and a ViBusAddress offset. Reads hand over an out pointer
// of the matching width, and writes hand over the value itself.
ViStatus CCarriolSesn::_viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt8 val8) { return dispatch(vi, &CCarriolSesn::viIn8, space, offset, val8); }
ViStatus CCarriolSesn::_viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt16 val16) { return dispatch(vi, &CCarriolSesn::viIn16, space, offset, val16); }
ViStatus CCarriolSesn::_viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt32 val32) { return dispatch(vi, &CCarriolSesn::viIn32, space, offset, val32); }
ViStatus CCarriolSesn::_viIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt64 val64) { return dispatch(vi, &CCarriolSesn::viIn64, space, offset, val64); }
ViStatus CCarriolSesn::_viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 val8) { return dispatch(vi, &CCarriolSesn::viOut8, space, offset, val8); }
ViStatus CCarriolSesn::_viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 val16) { return dispatch(vi, &CCarriolSesn::viOut16, space, offset, val16); }
ViStatus CCarriolSesn::_viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 val32) { return dispatch(vi, &CCarriolSesn::viOut32, space, offset, val32); }
ViStatus CCarriolSesn::_viOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt64 val64) { return dispatch(vi, &CCarriolSesn::viOut64, space, offset, val64); }
// The Ex forms match the accesses above, except that the offset is a ViBusAddress64.
ViStatus CCarriolSesn::_viIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt8 val8) { return dispatch(vi, &CCarriolSesn::viIn8Ex, space, offset, val8); }
ViStatus CCarriolSesn::_viIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt16 val16) { return dispatch(vi, &CCarriolSesn::viIn16Ex, space, offset, val16); }
ViStatus CCarriolSesn::_viIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt32 val32) { return dispatch(vi, &CCarriolSesn::viIn32Ex, space, offset, val32); }
ViStatus CCarriolSesn::_viIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt64 val64) { return dispatch(vi, &CCarriolSesn::viIn64Ex, space, offset, val64); }
ViStatus CCarriolSesn::_viOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt8 val8) { return dispatch(vi, &CCarriolSesn::viOut8Ex, space, offset, val8); }
ViStatus CCarriolSesn::_viOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt16 val16) { return dispatch(vi, &CCarriolSesn::viOut16Ex, space, offset, val16); }
ViStatus CCarriolSesn::_viOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt32 val32) { return dispatch(vi, &CCarriolSesn::viOut32Ex, space, offset, val32); }
ViStatus CCarriolSesn::_viOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt64 val64) { return dispatch(vi, &CCarriolSesn::viOut64Ex, space, offset, val64); }
// Block moves add a ViBusSize length and an array of the element width to the space and offset.
// The Ex forms below switch only the offset to 64 bits.
ViStatus CCarriolSesn::_viMoveIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt8 buf8) { return dispatch(vi, &CCarriolSesn::viMoveIn8, space, offset, length, buf8); }
ViStatus CCarriolSesn::_viMoveIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt16 buf16) { return dispatch(vi, &CCarriolSesn::viMoveIn16, space, offset, length, buf16); }
ViStatus CCarriolSesn::_viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt32 buf32) { return dispatch(vi, &CCarriolSesn::viMoveIn32, space, offset, length, buf32); }
ViStatus CCarriolSesn::_viMoveIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt64 buf64) { return dispatch(vi, &CCarriolSesn::viMoveIn64, space, offset, length, buf64); }
ViStatus CCarriolSesn::_viMoveOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt8 buf8) { return dispatch(vi, &CCarriolSesn::viMoveOut8, space, offset, length, buf8); }
ViStatus CCarriolSesn::_viMoveOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt16 buf16) { return dispatch(vi, &CCarriolSesn::viMoveOut16, space, offset, length, buf16); }
ViStatus CCarriolSesn::_viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt32 buf32) { return dispatch(vi, &CCarriolSesn::viMoveOut32, space, offset, length, buf32); }
ViStatus CCarriolSesn::_viMoveOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length, ViAUInt64 buf64) { return dispatch(vi, &CCarriolSesn::viMoveOut64, space, offset, length, buf64); }
ViStatus CCarriolSesn::_viMoveIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf8) { return dispatch(vi, &CCarriolSesn::viMoveIn8Ex, space, offset, length, buf8); }
ViStatus CCarriolSesn::_viMoveIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt16 buf16) { return dispatch(vi, &CCarriolSesn::viMoveIn16Ex, space, offset, length, buf16); }
ViStatus CCarriolSesn::_viMoveIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt32 buf32) { return dispatch(vi, &CCarriolSesn::viMoveIn32Ex, space, offset, length, buf32); }
ViStatus CCarriolSesn::_viMoveIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt64 buf64) { return dispatch(vi, &CCarriolSesn::viMoveIn64Ex, space, offset, length, buf64); }
ViStatus CCarriolSesn::_viMoveOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf8) { return dispatch(vi, &CCarriolSesn::viMoveOut8Ex, space, offset, length, buf8); }
ViStatus CCarriolSesn::_viMoveOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt16 buf16) { return dispatch(vi, &CCarriolSesn::viMoveOut16Ex, space, offset, length, buf16); }
ViStatus CCarriolSesn::_viMoveOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt32 buf32) { return dispatch(vi, &CCarriolSesn::viMoveOut32Ex, space, offset, length, buf32); }
ViStatus CCarriolSesn::_viMoveOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length, ViAUInt64 buf64) { return dispatch(vi, &CCarriolSesn::viMoveOut64Ex, space, offset, length, buf64); }
// A bus-to-bus move names the space, offset and width of both source and destination, then the
// length. The Async forms that follow add a job identifier out pointer.
ViStatus CCarriolSesn::_viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize srcLength) { return dispatch(vi, &CCarriolSesn::viMove, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength); }
ViStatus CCarriolSesn::_viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength) { return dispatch(vi, &CCarriolSesn::viMoveEx, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength); }
ViStatus CCarriolSesn::_viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) { return dispatch(vi, &CCarriolSesn::viMoveAsync, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength, jobId); }
ViStatus CCarriolSesn::_viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) { return dispatch(vi, &CCarriolSesn::viMoveAsyncEx, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength, jobId); }
// Mapping forwards the space, offset, size, access flag and suggested address, and the mapped
// address comes back through address. The Ex form widens only mapOffset.
ViStatus CCarriolSesn::_viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset, ViBusSize mapSize, ViBoolean access, ViAddr suggested, ViPAddr address) { return dispatch(vi, &CCarriolSesn::viMapAddress, mapSpace, mapOffset, mapSize, access, suggested, address); }
ViStatus CCarriolSesn::_viMapAddressEx(ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset, ViBusSize mapSize, ViBoolean access, ViAddr suggested, ViPAddr address) { return dispatch(vi, &CCarriolSesn::viMapAddressEx, mapSpace, mapOffset, mapSize, access, suggested, address); }
ViStatus CCarriolSesn::_viUnmapAddress(ViSession vi) { return dispatch(vi, &CCarriolSesn::viUnmapAddress); }
// The peek and poke entries return void. Returning the dispatch expression therefore needs
// dispatch to yield void for these members, so no status reaches the caller.
void CCarriolSesn::_viPeek8(ViSession vi, ViAddr address, ViPUInt8 val8) { return dispatch(vi, &CCarriolSesn::viPeek8, address, val8); }
void CCarriolSesn::_viPeek16(ViSession vi, ViAddr address, ViPUInt16 val16) { return dispatch(vi, &CCarriolSesn::viPeek16, address, val16); }
void CCarriolSesn::_viPeek32(ViSession vi, ViAddr address, ViPUInt32 val32) { return dispatch(vi, &CCarriolSesn::viPeek32, address, val32); }
void CCarriolSesn::_viPeek64(ViSession vi, ViAddr address, ViPUInt64 val64) { return dispatch(vi, &CCarriolSesn::viPeek64, address, val64); }
void CCarriolSesn::_viPoke8(ViSession vi, ViAddr address, ViUInt8 val8) { return dispatch(vi, &CCarriolSesn::viPoke8, address, val8); }
void CCarriolSesn::_viPoke16(ViSession vi, ViAddr address, ViUInt16 val16) { return dispatch(vi, &CCarriolSesn::viPoke16, address, val16); }
void CCarriolSesn::_viPoke32(ViSession vi, ViAddr address, ViUInt32 val32) { return dispatch(vi, &CCarriolSesn::viPoke32, address, val32); }
void CCarriolSesn::_viPoke64(ViSession vi, ViAddr address, ViUInt64 val64) { return dispatch(vi, &CCarriolSesn::viPoke64, address, val64); }
// The allocated offset comes back through the out pointer. The Ex pair uses 64-bit offsets for
// both the allocation and the release.
ViStatus CCarriolSesn::_viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset) { return dispatch(vi, &CCarriolSesn::viMemAlloc, size, offset); }
ViStatus CCarriolSesn::_viMemFree(ViSession vi, ViBusAddress offset) { return dispatch(vi, &CCarriolSesn::viMemFree, offset); }
ViStatus CCarriolSesn::_viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset) { return dispatch(vi, &CCarriolSesn::viMemAllocEx, size, offset); }
ViStatus CCarriolSesn::_viMemFreeEx(ViSession vi, ViBusAddress64 offset) { return dispatch(vi, &CCarriolSesn::viMemFreeEx, offset); }
// Trigger lines are forwarded as signed ViInt16 values. The reserve entry passes both arrays and
// the failureIndex out pointer through untouched.
ViStatus CCarriolSesn::_viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode) { return dispatch(vi, &CCarriolSesn::viMapTrigger, trigSrc, trigDest, mode); }
ViStatus CCarriolSesn::_viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest) { return dispatch(vi, &CCarriolSesn::viUnmapTrigger, trigSrc, trigDest); }
ViStatus CCarriolSesn::_viPxiReserveTriggers(ViSession vi, ViInt16 cnt, ViAInt16 trigBuses, ViAInt16 trigLines, ViPInt16 failureIndex) { return dispatch(vi, &CCarriolSesn::viPxiReserveTriggers, cnt, trigBuses, trigLines, failureIndex); }
// Bus-control entries with a mode or an address pair. _viGpibCommand follows the same buffer,
// count and retCnt pattern as _viWrite.
ViStatus CCarriolSesn::_viGpibControlATN(ViSession vi, ViUInt16 mode) { return dispatch(vi, &CCarriolSesn::viGpibControlATN, mode); }
ViStatus CCarriolSesn::_viGpibSendIFC(ViSession vi) { return dispatch(vi, &CCarriolSesn::viGpibSendIFC); }
ViStatus CCarriolSesn::_viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt) { return dispatch(vi, &CCarriolSesn::viGpibCommand, cmd, cnt, retCnt); }
ViStatus CCarriolSesn::_viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr) { return dispatch(vi, &CCarriolSesn::viGpibPassControl, primAddr, secAddr); }
ViStatus CCarriolSesn::_viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response) { return dispatch(vi, &CCarriolSesn::viVxiCommandQuery, mode, cmd, response); }
ViStatus CCarriolSesn::_viAssertUtilSignal(ViSession vi, ViUInt16 line) { return dispatch(vi, &CCarriolSesn::viAssertUtilSignal, line); }
// Last entry point: mode and statusID go to the bound object like every other argument.
ViStatus CCarriolSesn::_viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID) { return dispatch(vi, &CCarriolSesn::viAssertIntrSignal, mode, statusID); }
// clang-format on

}  // namespace qv::carriol
