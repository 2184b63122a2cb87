// The session on a GPIB board itself: bus commands, ATN, REN, IFC, passing
// control, the board's own addresses and line states, and the board events,
// delivered by polling the driver (queue mechanism only).
#include "GpibDriver.h"
#include "GpibSesn.h"

#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CarriolTable.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace gpib {

using namespace gpibdrv;

// Opening a board session registers it under the board's name and finds its driver descriptor. The
// first open also seeds the shared and per-process board records, which attribute reads and writes
// then keep in step with the driver. Enabled event mechanisms are held per event type in atomic
// masks. viWaitOnEvent turns those masks into one driver wait mask, waits once, and raises an
// event for each matching status bit; pending flags stop a second raise of the same type until
// that event is closed or discarded. Event objects point back to their session, and m_eventTable,
// filled by RegisterIntfcEvents, is handed to visaSupportEvents on each open.
visaVtbl* CIntfcSession::m_eventTable = nullptr;

// The record gets the interface type and board number before the session is built and opened. The
// session object passes to rec->carriolObject only when viOpenThis succeeds; on a failure status
// the unique_ptr destroys it.
ViStatus CIntfcSession::sviOpen(const qvvisa::services::tGpibParseResult& parsed, ViPSession vi) {
    visaSessionPublic* rec = visaGetSesnImpl(*vi);
    if (rec == nullptr) return VI_ERROR_INV_OBJECT;
    // Board numbers run from 0 to kBoards-1; a higher number is reported as a missing resource,
    // not as a bad object.
    if (parsed.board >= kBoards) return VI_ERROR_RSRC_NFOUND;
    rec->intfType = parsed.intfType;
    rec->intfNum = parsed.board;
    auto s = std::make_unique<CIntfcSession>(*vi, rec);
    const ViStatus st = s->viOpenThis();
    if (st < VI_SUCCESS) return st;
    rec->carriolObject = static_cast<CCarriolSession*>(s.release());
    return st;
}

ViStatus CIntfcSession::viOpenThis() {
    // The system mutex is held across the whole open so the intfcCount checks and first-open setup
    // below cannot interleave with another open or with viClose, which takes the same mutex.
    tSemLock lock(systemMutex);
    char name[16];
    // Board 0 gives "gpib0"; 16 bytes fit any unsigned short board number.
    std::snprintf(name, sizeof name, "gpib%hu", board());
    // The session is registered first, so a failed driver lookup below can undo it with
    // RemoveSession.
    m_resource = AddSession(name, m_vi);
    if (m_resource == nullptr) return VI_ERROR_ALLOC;
    m_ud = ibfindA(name);
    const int sta = ThreadIbsta();
    // An error whose iberr is 21 is let through as if the lookup worked; any other error gets one
    // attempt to bring the board online before the open fails.
    if ((sta & ERR) && ThreadIberr() != 21) {
        const int err = ThreadIberr();
        // If bringing the board online fails, the registration is undone and m_resource is cleared
        // before the driver status and error become the returned VISA status.
        if (ToggleOnlineIfNeeded(board(), err) < VI_SUCCESS) {
            RemoveSession(m_resource, m_vi);
            m_resource = nullptr;
            return handleFailedInitialization(sta, err);
        }
        // The re-initialisation found the board again: its number is its descriptor.
        m_ud = board();
    }
    initializeBoardCodeAndTimeOut();
    static const ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_SERVICE_REQ, VI_EVENT_GPIB_CIC,
                                          VI_EVENT_GPIB_TALK,     VI_EVENT_GPIB_LISTEN, VI_EVENT_TRIG,
                                          VI_EVENT_CLEAR};
    // The count 7 must match the length of kEvents, and these are the same seven types that mechOf
    // maps.
    visaSupportEvents(m_vi, 7, kEvents, m_eventTable);
    tSharedBoard& sb = sharedBoard();
    // Post-increment means only the first interface session on this board seeds the shared record;
    // later opens only count. A failed address query leaves 0 in that field.
    if (sb.intfcCount++ == 0) {
        int v = 0;
        sb.cableLength = 0;
        sb.spollByte = 0;
        sb.primary = (ibask(m_ud, 1, &v) & ERR) ? 0 : static_cast<uint16_t>(v);
        sb.sadField = (ibask(m_ud, 2, &v) & ERR) ? 0 : static_cast<uint16_t>(v);
    }
    tProcessBoard& pb = processBoard();
    // The first session of this process pushes its termination character and send-END on to the
    // driver. The record then mirrors these values, the timeout and the termchar enable, so
    // viGetAttribute can answer without asking the driver.
    if (pb.intfcCount++ == 0) {
        ibconfig(m_ud, 0x0F, m_termChar);
        ibconfig(m_ud, 4, 1);
        pb.protocol = VI_PROT_NORMAL;
        pb.timeout = m_timeout;
        pb.sendEnd = 1;
        pb.termCharEn = static_cast<uint16_t>(m_termCharEn);
        pb.termChar = m_termChar;
    }
    visaSetSessionInfo(m_vi, m_functionTable, 0, 0, 0);
    return VI_SUCCESS;
}

// Closing balances the two counters taken in viOpenThis; notifications are removed and the board
// taken offline only when this process's last interface session closes. Setting m_ud to -1 makes a
// second close skip the block.
ViStatus CIntfcSession::viClose() {
    tSemLock lock(systemMutex);
    ViStatus st = VI_SUCCESS;
    if (m_ud != -1) {
        if (sharedBoard().intfcCount > 0) --sharedBoard().intfcCount;
        if (processBoard().intfcCount > 0) --processBoard().intfcCount;
        if (processBoard().intfcCount == 0) {
            if (m_notifyUsed) ibnotify(m_ud, 0, nullptr, nullptr);
            // A failing offline call gives VI_ERROR_CLOSING_FAILED, but the session is still
            // forgotten below.
            if (ibonl(m_ud, 0) & ERR) st = VI_ERROR_CLOSING_FAILED;
        }
        m_ud = -1;
    }
    forgetSession();
    return st;
}

// Buffered settings come from the per-process or shared record, bus states are read from the
// driver on each call, and any other attribute goes to the generic getAttribute.
ViStatus CIntfcSession::viGetAttribute(ViAttr attr, void* value) {
    if (value == nullptr) return VI_ERROR_USER_BUF;
    const tProcessBoard& pb = processBoard();
    // state writes a 16-bit line state and returns success; the bus-state cases use it.
    auto state = [&](ViInt16 v) {
        *static_cast<ViInt16*>(value) = v;
        return VI_SUCCESS;
    };
    int v = 0;
    int sta = 0;
    short lines = 0;
    switch (attr) {
        // The caller's buffer must be large enough for this string and for the resource name
        // below.
        case VI_ATTR_RSRC_CLASS: std::strcpy(static_cast<char*>(value), "INTFC"); return VI_SUCCESS;
        case VI_ATTR_RSRC_NAME: qvvisa::services::tGpibParser::toStringIntfc(board(), static_cast<char*>(value)); return VI_SUCCESS;
        case VI_ATTR_SEND_END_EN: *static_cast<ViBoolean*>(value) = pb.sendEnd != 0; return VI_SUCCESS;
        case VI_ATTR_TERMCHAR: *static_cast<ViUInt8*>(value) = pb.termChar; return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: *static_cast<ViUInt32*>(value) = pb.timeout; return VI_SUCCESS;
        case VI_ATTR_TERMCHAR_EN: *static_cast<ViBoolean*>(value) = pb.termCharEn != 0; return VI_SUCCESS;
        case VI_ATTR_GPIB_PRIMARY_ADDR: *static_cast<ViUInt16*>(value) = sharedBoard().primary; return VI_SUCCESS;
        // The secondary field is stored as the address plus 0x60, so a stored 0x65 reads back as
        // 5, and a stored 0 reads as VI_NO_SEC_ADDR.
        case VI_ATTR_GPIB_SECONDARY_ADDR:
            *static_cast<ViUInt16*>(value) =
                sharedBoard().sadField ? static_cast<ViUInt16>(sharedBoard().sadField - 0x60) : VI_NO_SEC_ADDR;
            return VI_SUCCESS;
        case VI_ATTR_DMA_ALLOW_EN:
        case VI_ATTR_GPIB_SYS_CNTRL_STATE:
            sta = ibask(m_ud, attr == VI_ATTR_DMA_ALLOW_EN ? 0x12 : 0x0A, &v);
            if (sta & ERR) return convertGpibErrorToVisaError(sta, ThreadIberr());
            *static_cast<ViBoolean*>(value) = v != 0;
            return VI_SUCCESS;
        case VI_ATTR_GPIB_ATN_STATE:
        case VI_ATTR_GPIB_ADDR_STATE:
        case VI_ATTR_GPIB_CIC_STATE:
        case VI_ATTR_GPIB_SRQ_STATE:
            // All four states come from one status query. The address state is 1 when TACS is set,
            // 2 when only LACS is set, and 0 otherwise.
            sta = ibask(m_ud, 1, &v);
            if (sta & ERR) return convertGpibErrorToVisaError(sta, ThreadIberr());
            if (attr == VI_ATTR_GPIB_ATN_STATE) return state((sta & ATN) ? 1 : 0);
            if (attr == VI_ATTR_GPIB_ADDR_STATE) return state((sta & TACS) ? 1 : (sta & LACS) ? 2 : 0);
            if (attr == VI_ATTR_GPIB_CIC_STATE) return state((sta & CIC) ? 1 : 0);
            // SRQ reads 1 when SRQI is set, 0 when the board is controller without SRQI, and
            // unknown otherwise.
            return state((sta & SRQI) ? 1 : (sta & CIC) ? 0 : static_cast<ViInt16>(VI_STATE_UNKNOWN));
        case VI_ATTR_GPIB_NDAC_STATE:
        case VI_ATTR_GPIB_REN_STATE: {
            sta = iblines(m_ud, &lines);
            if (sta & ERR) return convertGpibErrorToVisaError(sta, ThreadIberr());
            const int valid = attr == VI_ATTR_GPIB_REN_STATE ? 0x0010 : 0x0002;
            const int bit = attr == VI_ATTR_GPIB_REN_STATE ? 0x1000 : 0x0200;
            return state((lines & valid) ? ((lines & bit) ? 1 : 0) : static_cast<ViInt16>(VI_STATE_UNKNOWN));
        }
        case VI_ATTR_DEV_STATUS_BYTE:
            *static_cast<ViUInt8*>(value) =
                (ibask(m_ud, 0x21, &v) & ERR) ? sharedBoard().spollByte : static_cast<ViUInt8>(v);
            return VI_SUCCESS;
        default: return getAttribute(attr, value);
    }
}

// The timer starts before any work, so every retry below is measured against the same start.
ViStatus CIntfcSession::viSetAttribute(ViAttr attr, ViAttrState value) {
    const tTimer t = timer();
    if (isReadOnly(attr)) return VI_ERROR_ATTR_READONLY;
    switch (attr) {
        case VI_ATTR_GPIB_ATN_STATE:
        case VI_ATTR_GPIB_ADDR_STATE:
        case VI_ATTR_GPIB_CIC_STATE:
        case VI_ATTR_GPIB_NDAC_STATE:
        // These bus states are refused even if isReadOnly lets them through; REN state is not
        // listed here and goes to setAttribute.
        case VI_ATTR_GPIB_SRQ_STATE: return VI_ERROR_ATTR_READONLY;
        // The trigger ID is read-only while any trigger mechanism is enabled. Otherwise only
        // VI_TRIG_SW is accepted, and it is not stored.
        case VI_ATTR_TRIG_ID: {
            ViUInt16 mech = 0;
            visaGetEventMech(m_vi, VI_EVENT_TRIG, &mech);
            if (mech != 0) return VI_ERROR_ATTR_READONLY;
            return static_cast<ViInt16>(value) == VI_TRIG_SW ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        }
        case VI_ATTR_SEND_END_EN:
        case VI_ATTR_TERMCHAR:
        case VI_ATTR_TMO_VALUE:
        case VI_ATTR_TERMCHAR_EN:
        case VI_ATTR_GPIB_SYS_CNTRL_STATE:
        case VI_ATTR_GPIB_PRIMARY_ADDR:
        case VI_ATTR_GPIB_SECONDARY_ADDR:
        case VI_ATTR_DEV_STATUS_BYTE: break;
        default: return setAttribute(board(), attr, value, t);
    }
    // The controller and addressing settings are changed inside the session's lock operation; the
    // buffer and timeout settings are not.
    const bool locked = attr == VI_ATTR_GPIB_SYS_CNTRL_STATE || attr == VI_ATTR_GPIB_PRIMARY_ADDR ||
                        attr == VI_ATTR_GPIB_SECONDARY_ADDR || attr == VI_ATTR_DEV_STATUS_BYTE;
    ViUInt16 entered = 0;
    if (locked) {
        const ViStatus st = visaEnterLockOper(m_vi, &entered);
        if (st < VI_SUCCESS) return st;
    }
    tProcessBoard& pb = processBoard();
    ViStatus result = VI_SUCCESS;
    // The loop exists only for retries: continue repeats the driver call while shouldRetryOnError
    // allows it, and every other path leaves after one pass.
    for (;;) {
        ViUInt32 ms = static_cast<ViUInt32>(value);
        // The secondary address is sent and stored as a field, so 5 becomes 0x65, and
        // VI_NO_SEC_ADDR becomes 0.
        const int field = value == VI_NO_SEC_ADDR ? 0 : static_cast<int>(value) + 0x60;
        int sta = 0;
        switch (attr) {
            case VI_ATTR_SEND_END_EN: sta = ibconfig(m_ud, 4, value != 0); break;
            case VI_ATTR_TERMCHAR: sta = ibconfig(m_ud, 0x0F, static_cast<int>(value & 0xFF)); break;
            case VI_ATTR_TERMCHAR_EN: sta = ibconfig(m_ud, 0x0C, value != 0); break;
            case VI_ATTR_TMO_VALUE:
                // For board types 0x73 and 0x74 the timeout is raised to at least 3000 ms. The
                // cached timeout is ms as it stands after the conversion call, not the raw value.
                if ((m_boardType == 0x73 || m_boardType == 0x74) && ms < 3000) ms = 3000;
                sta = ibconfig(m_ud, 3, convertMillisecondsToGpibTimeout(&ms));
                break;
            case VI_ATTR_GPIB_SYS_CNTRL_STATE: sta = ibconfig(m_ud, 0x0A, value != 0); break;
            case VI_ATTR_GPIB_PRIMARY_ADDR: sta = ibconfig(m_ud, 1, static_cast<int>(value)); break;
            case VI_ATTR_GPIB_SECONDARY_ADDR: sta = ibconfig(m_ud, 2, field); break;
            default: sta = ibconfig(m_ud, 0x21, static_cast<int>(value & 0xFF)); break;
        }
        // If the call fails and no retry is allowed, result holds the status from
        // shouldRetryOnError, and the cached records stay unchanged.
        if ((sta & ERR) && shouldRetryOnError(sta, &result, t)) continue;
        if (sta & ERR) break;
        // Records change only after the driver accepts the value, so viGetAttribute matches the
        // board. SYS_CNTRL_STATE has no cache because it is always read live.
        switch (attr) {
            case VI_ATTR_SEND_END_EN: pb.sendEnd = value != 0; break;
            case VI_ATTR_TERMCHAR: pb.termChar = m_termChar = static_cast<uint8_t>(value & 0xFF); break;
            case VI_ATTR_TERMCHAR_EN: pb.termCharEn = static_cast<uint16_t>(m_termCharEn = value != 0); break;
            case VI_ATTR_TMO_VALUE: pb.timeout = m_timeout = ms; break;
            case VI_ATTR_GPIB_PRIMARY_ADDR: sharedBoard().primary = static_cast<uint16_t>(value); break;
            case VI_ATTR_GPIB_SECONDARY_ADDR: sharedBoard().sadField = static_cast<uint16_t>(field); break;
            case VI_ATTR_DEV_STATUS_BYTE: sharedBoard().spollByte = static_cast<uint8_t>(value); break;
            default: break;
        }
        break;
    }
    // Every path out of the loop reaches this line, so a lock operation entered above is always
    // exited.
    if (locked) visaExitLockOper(m_vi, entered);
    return result;
}

// Each of the seven supported event types maps to its enabled-mechanism mask; any other type gets
// nullptr, which callers check before use.
std::atomic<ViUInt16>* CIntfcSession::mechOf(ViEventType type) {
    switch (type) {
        case VI_EVENT_IO_COMPLETION: return &m_cmplMech;
        case VI_EVENT_SERVICE_REQ: return &m_srqMech;
        case VI_EVENT_GPIB_CIC: return &m_cicMech;
        case VI_EVENT_GPIB_TALK: return &m_talkMech;
        case VI_EVENT_GPIB_LISTEN: return &m_listenMech;
        case VI_EVENT_CLEAR: return &m_clearMech;
        case VI_EVENT_TRIG: return &m_trigMech;
        default: return nullptr;
    }
}

ViStatus CIntfcSession::viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter) {
    // Handler mechanisms are rejected, and other mechanism bits are ORed into the type's mask. An
    // unknown type is accepted with no effect.
    if (mech == VI_HNDLR || mech == VI_SUSPEND_HNDLR) return VI_ERROR_NSUP_MECH;
    if (auto* m = mechOf(type)) *m |= mech;
    return VI_SUCCESS;
}

ViStatus CIntfcSession::viDisableEvent(ViEventType type, ViUInt16 mech) {
    if (mech == VI_HNDLR || mech == VI_SUSPEND_HNDLR) return VI_ERROR_NSUP_MECH;
    if (auto* m = mechOf(type)) *m &= static_cast<ViUInt16>(~mech);
    return VI_SUCCESS;
}

// Clearing the flag lets viWaitOnEvent raise this type again; clear, trigger and completion events
// have no flag.
ViStatus CIntfcSession::closeEvent(ViEventType type) {
    switch (type) {
        case VI_EVENT_SERVICE_REQ: m_srqPending = 0; break;
        case VI_EVENT_GPIB_CIC: m_cicPending = 0; break;
        case VI_EVENT_GPIB_TALK: m_talkPending = 0; break;
        case VI_EVENT_GPIB_LISTEN: m_listenPending = 0; break;
        default: break;
    }
    return VI_SUCCESS;
}

// For the four flagged types, discarding clears the flag and reports whether one was set. For
// clear and trigger with queueing as the only mechanism, a zero-mask wait polls the status, and a
// set bit is followed by a wait on that bit alone.
ViStatus CIntfcSession::viDiscardEvents(ViEventType type, ViUInt16) {
    std::atomic<ViUInt16>* pending = type == VI_EVENT_SERVICE_REQ  ? &m_srqPending
                                     : type == VI_EVENT_GPIB_CIC    ? &m_cicPending
                                     : type == VI_EVENT_GPIB_TALK   ? &m_talkPending
                                     : type == VI_EVENT_GPIB_LISTEN ? &m_listenPending
                                                                    : nullptr;
    if (pending != nullptr) return pending->exchange(0) ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
    const int bit = type == VI_EVENT_CLEAR ? DCAS : type == VI_EVENT_TRIG ? DTAS : 0;
    auto* mech = mechOf(type);
    if (bit != 0 && mech->load() == VI_QUEUE && (ibwait(m_ud, 0) & bit)) {
        ibwait(m_ud, bit);
        return VI_SUCCESS;
    }
    return VI_SUCCESS_QUEUE_EMPTY;
}

// The driver mask to wait on: 0 polls the status once, -1 leaves nothing to wait for.
int CIntfcSession::calculateWaitMask(ViUInt32 timeout) {
    // A caller timeout shorter than the session timeout turns the wait into a single status poll.
    if (timeout < m_timeout) return 0;
    int mask = 0;
    // Completion is waited for only when queueing alone is enabled and a job is active; a flagged
    // type is left out while its last event is still pending.
    if (m_cmplMech.load() == VI_QUEUE && m_jobId != 0) mask |= CMPL;
    if ((m_srqMech.load() & VI_QUEUE) && !m_srqPending) mask |= SRQI;
    if ((m_cicMech.load() & VI_QUEUE) && !m_cicPending) mask |= CIC;
    if ((m_listenMech.load() & VI_QUEUE) && !m_listenPending) mask |= LACS;
    if ((m_talkMech.load() & VI_QUEUE) && !m_talkPending) mask |= TACS;
    if (m_clearMech.load() & VI_QUEUE) mask |= DCAS;
    if (m_trigMech.load() & VI_QUEUE) mask |= DTAS;
    // A wait that includes completion from a thread other than the async thread falls back to a
    // poll.
    if ((mask & CMPL) && m_asyncThread != std::this_thread::get_id()) return 0;
    // TIMO bounds the wait by the board timeout; when nothing is enabled, -1 makes viWaitOnEvent
    // time out at once.
    return mask == 0 ? -1 : mask | TIMO;
}

// Creates and raises a board event carrying this session (and the CIC state).
ViStatus CIntfcSession::raise(ViEventType type, std::atomic<ViUInt16>* pending, int cicState) {
    implViEventPublic* q = nullptr;
    implViEventPublic* h = nullptr;
    const ViStatus st = visaCreateEvent(m_vi, type, &q, &h);
    if (st < VI_SUCCESS) return st;
    // Each created record, queue or handler, points back to this session so eventClose can find
    // it; a cicState below 0 leaves the data length untouched.
    for (implViEventPublic* r : {q, h}) {
        if (r == nullptr) continue;
        r->buffer = this;
        if (cicState >= 0) r->count.u.dataLength = static_cast<ViUInt32>(cicState);
    }
    // The flag is set before raising, so a later wait skips this type until the event is closed or
    // discarded.
    if (pending != nullptr) *pending = 1;
    return visaRaiseEvent(m_vi, q, h);
}

// One wait is followed by a raise for each status bit that matches a queued type that is not
// pending. With several bits set, the last raise's status is returned; with none, VI_ERROR_TMO is
// returned.
ViStatus CIntfcSession::viWaitOnEvent(ViEventType, ViUInt32 timeout, ViPEventType, ViPEvent) {
    const int mask = calculateWaitMask(timeout);
    if (mask < 0) return VI_ERROR_TMO;
    // The wait runs under the resource's semaphore when a resource is registered.
    tSemLock lock(m_resource ? m_resource->sem : nullptr);
    const int sta = ibwait(m_ud, mask);
    ViStatus result = VI_ERROR_TMO;
    const auto queued = [](const std::atomic<ViUInt16>& m) { return (m.load() & VI_QUEUE) != 0; };
    if ((sta & CMPL) && m_cmplMech.load() == VI_QUEUE && m_jobId != 0) {
        completeAsyncIO(sta, ThreadIberr(), ThreadIbcnt());
        result = VI_SUCCESS;
    }
    if ((sta & SRQI) && queued(m_srqMech) && !m_srqPending) result = raise(VI_EVENT_SERVICE_REQ, &m_srqPending);
    if ((sta & TACS) && queued(m_talkMech) && !m_talkPending) result = raise(VI_EVENT_GPIB_TALK, &m_talkPending);
    if ((sta & LACS) && queued(m_listenMech) && !m_listenPending)
        result = raise(VI_EVENT_GPIB_LISTEN, &m_listenPending);
    if ((sta & CIC) && queued(m_cicMech) && !m_cicPending) result = raise(VI_EVENT_GPIB_CIC, &m_cicPending, 1);
    if ((sta & DCAS) && queued(m_clearMech)) {
        // When the wait was only a poll, a further wait on the clear bit alone follows before
        // raising.
        if (mask == 0) ibwait(m_ud, DCAS);
        result = raise(VI_EVENT_CLEAR, nullptr);
    }
    if ((sta & DTAS) && queued(m_trigMech)) {
        if (mask == 0) ibwait(m_ud, DTAS);
        result = raise(VI_EVENT_TRIG, nullptr);
    }
    return result;
}

ViStatus CIntfcSession::viGpibCommand(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) {
    ViUInt32 local = 0;
    // retCount may be null, and it is zeroed first so it reads 0 on the early returns.
    if (retCount == nullptr) retCount = &local;
    *retCount = 0;
    if (count == 0) return VI_SUCCESS;
    if (buf == nullptr) return VI_ERROR_USER_BUF;
    const tTimer t = timer();
    ViStatus result = VI_SUCCESS;
    int sta;
    // The command is retried under one timer until it succeeds or shouldRetryOnError refuses
    // another attempt.
    while (((sta = ibcmd(m_ud, buf, static_cast<long>(count))) & ERR) && shouldRetryOnError(sta, &result, t)) {
    }
    *retCount = std::min<ViUInt32>(static_cast<ViUInt32>(std::max(ThreadIbcnt(), 0)), count);
    return (sta & ERR) ? result : VI_SUCCESS;
}

ViStatus CIntfcSession::viAssertTrigger(ViUInt16 protocol) {
    if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
    // A trigger is one command byte sent through viGpibCommand, so it gets the same retries and
    // count clamping.
    static const ViByte get = 0x08;
    return viGpibCommand(&get, 1, nullptr);
}

ViStatus CIntfcSession::viGpibControlREN(ViUInt16 mode) { return controlREN(m_ud, mode); }

// ATN changes are not retried; the first failure is converted and returned.
ViStatus CIntfcSession::viGpibControlATN(ViUInt16 mode) {
    int sta;
    switch (mode) {
        case VI_GPIB_ATN_DEASSERT: sta = ibgts(m_ud, 0); break;
        case VI_GPIB_ATN_ASSERT: sta = ibcac(m_ud, 1); break;
        case VI_GPIB_ATN_DEASSERT_HANDSHAKE: sta = ibgts(m_ud, 1); break;
        case VI_GPIB_ATN_ASSERT_IMMEDIATE: sta = ibcac(m_ud, 0); break;
        default: return VI_ERROR_INV_MODE;
    }
    return (sta & ERR) ? convertGpibErrorToVisaError(sta, ThreadIberr()) : VI_SUCCESS;
}

// IFC is retried under one timer, and if it still fails, the status set by shouldRetryOnError is
// returned.
ViStatus CIntfcSession::viGpibSendIFC() {
    const tTimer t = timer();
    ViStatus result = VI_SUCCESS;
    int sta;
    while (((sta = ibsic(m_ud)) & ERR) && shouldRetryOnError(sta, &result, t)) {
    }
    return (sta & ERR) ? result : VI_SUCCESS;
}

ViStatus CIntfcSession::viGpibPassControl(ViUInt16 primary, ViUInt16 secondary) {
    // Addresses from 0 to 30 are valid, and secondary may also be VI_NO_SEC_ADDR.
    if (primary >= 31 || (secondary >= 31 && secondary != VI_NO_SEC_ADDR)) return VI_ERROR_INV_PARAMETER;
    ViUInt16 cicMech = 0;
    visaGetEventMech(m_vi, VI_EVENT_GPIB_CIC, &cicMech);
    ViByte bytes[6];
    int n = 0;
    bytes[n++] = 0x3F;  // UNL
    // With board primary 0, target 5 and no secondary addresses, the bytes sent are 0x3F 0x20 0x45
    // 0x09.
    bytes[n++] = static_cast<ViByte>(0x20 + sharedBoard().primary);
    if (sharedBoard().sadField != 0) bytes[n++] = static_cast<ViByte>(sharedBoard().sadField);
    bytes[n++] = static_cast<ViByte>(primary + 0x40);
    if (secondary != VI_NO_SEC_ADDR) bytes[n++] = static_cast<ViByte>(secondary + 0x60);
    bytes[n++] = 0x09;  // TCT
    const int sta = ibcmd(m_ud, bytes, n);
    const ViStatus result = (sta & ERR) ? convertGpibErrorToVisaError(sta, ThreadIberr()) : VI_SUCCESS;
    // Giving up control is an event whether or not the command went out;
    // without an event record the command's own result stands.
    if (cicMech != 0) {
        implViEventPublic* q = nullptr;
        implViEventPublic* h = nullptr;
        // When a record is created, the raise status replaces the command's status.
        if (visaCreateEvent(m_vi, VI_EVENT_GPIB_CIC, &q, &h) >= VI_SUCCESS) {
            for (implViEventPublic* r : {q, h}) {
                if (r == nullptr) continue;
                r->buffer = this;
                // A CIC state of 0 is what eventGetAttribute reports as
                // VI_ATTR_GPIB_RECV_CIC_STATE for this event.
                r->count.u.dataLength = 0;
            }
            return visaRaiseEvent(m_vi, q, h);
        }
    }
    return result;
}

// ---- event objects -------------------------------------------------------

ViStatus CIntfcSession::eventGetAttribute(ViObject event, ViAttr attr, void* value) {
    // The handle must resolve to an event record and value must be non-null. The CIC state is the
    // number stored by raise or viGpibPassControl, and trigger events always report VI_TRIG_SW.
    return qv::carriol::Barrier([&]() -> ViStatus {
        implViEventPublic* r = visaGetEventImpl(event);
        if (r == nullptr) return VI_ERROR_INV_OBJECT;
        if (value == nullptr) return VI_ERROR_USER_BUF;
        switch (attr) {
            case VI_ATTR_EVENT_TYPE: *static_cast<ViEventType*>(value) = r->eventType; return VI_SUCCESS;
            case VI_ATTR_GPIB_RECV_CIC_STATE:
                if (r->eventType != VI_EVENT_GPIB_CIC) return VI_ERROR_NSUP_ATTR;
                *static_cast<ViBoolean*>(value) = static_cast<ViBoolean>(r->count.u.dataLength);
                return VI_SUCCESS;
            case VI_ATTR_RECV_TRIG_ID:
                if (r->eventType != VI_EVENT_TRIG) return VI_ERROR_NSUP_ATTR;
                *static_cast<ViInt16*>(value) = VI_TRIG_SW;
                return VI_SUCCESS;
            default: return VI_ERROR_NSUP_ATTR;
        }
    });
}

ViStatus CIntfcSession::eventClose(ViObject event) {
    return qv::carriol::Barrier([&]() -> ViStatus {
        implViEventPublic* r = visaGetEventImpl(event);
        if (r == nullptr) return VI_ERROR_INV_OBJECT;
        // Completion events and events without a session pointer need no bookkeeping; others go
        // back to the session that raised them so its pending flag is cleared.
        if (r->eventType == VI_EVENT_IO_COMPLETION || r->buffer == nullptr) return VI_SUCCESS;
        return static_cast<CIntfcSession*>(r->buffer)->closeEvent(r->eventType);
    });
}

// The two event-object operations are registered, and the resulting table is stored in
// m_eventTable, which each later viOpenThis passes to visaSupportEvents.
ViStatus RegisterIntfcEvents() {
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_SLOT(GetAttribute, &CIntfcSession::eventGetAttribute),
        QV_CARRIOL_SLOT(Close, &CIntfcSession::eventClose),
    };
    return qv::carriol::RegisterTable("QV-VISA Carriol for GPIB INTFC Events", rows, std::size(rows),
                                      &CIntfcSession::m_eventTable);
}

}  // namespace gpib
