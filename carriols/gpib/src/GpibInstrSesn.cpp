// The session on one GPIB device: open and close, its attributes, service
// requests and completion notices, status byte, trigger, clear and REN.
#include "GpibDriver.h"
#include "GpibSesn.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace gpib {

using namespace gpibdrv;

namespace {
// The two handler mechanisms, as opposed to VI_QUEUE. They decide whether ibnotify callbacks are
// armed.
constexpr ViUInt16 kHandlers = VI_HNDLR | VI_SUSPEND_HNDLR;
}

// The session object stays owned by the unique_ptr until the open succeeds. On failure it is
// destroyed and the record is left without a carriol object, although intfNum has already been
// set.
ViStatus CInstrSession::sviOpen(const qvvisa::services::tGpibParseResult& parsed, ViPSession vi) {
    visaSessionPublic* rec = visaGetSesnImpl(*vi);
    if (rec == nullptr) return VI_ERROR_INV_OBJECT;
    auto s = std::make_unique<CInstrSession>(*vi, rec);
    rec->intfNum = parsed.board;
    const ViStatus st = s->viOpenThis(parsed);
    if (st < VI_SUCCESS) return st;
    // Binding happens only after a successful open, so viClose and the trampolines never see a
    // half-opened session.
    rec->carriolObject = static_cast<CCarriolSession*>(s.release());
    return st;
}

// The secondary address is reported as 0xFFFF when none is set, matching the parser's convention
// in viOpenThis.
std::string CInstrSession::name() const {
    char text[256];
    qvvisa::services::tGpibParser::toStringInstr(board(), m_primary,
                                                 m_sadField ? static_cast<ViUInt16>(m_sadField - 0x60) : 0xFFFF, text);
    return text;
}

ViStatus CInstrSession::viOpenThis(const qvvisa::services::tGpibParseResult& parsed) {
    m_rec->intfType = parsed.intfType;
    m_primary = parsed.primary;
    // The driver's secondary field is 0x60 plus the secondary, and 0 for none. For example,
    // secondary 3 gives 0x63, and 0xFFFF gives 0.
    m_sadField = parsed.secondary == 0xFFFF ? 0 : static_cast<ViUInt16>(parsed.secondary + 0x60);
    const ViUInt16 b = parsed.board;
    // An out-of-range board is rejected before the mutex is taken or any board record is touched.
    if (b >= kBoards) return VI_ERROR_RSRC_NFOUND;
    // The system mutex is held for the rest of the open, so the static table and the shared
    // instrCount are read and updated under it.
    tSemLock lock(systemMutex);
    if (processBoard().protocol == 0) processBoard().protocol = VI_PROT_NORMAL;
    if (sharedBoard().enabled == 0) return VI_ERROR_RSRC_NFOUND;
    // The static-device table ends at board 0xFF. An entry in state 0 for this exact board,
    // primary and secondary field hides the device.
    for (const tStaticDevice& d : pSharedData->statics) {
        if (d.board == 0xFF) break;
        if (d.board == b && d.primary == m_primary && d.sadField == m_sadField && d.state == 0)
            return VI_ERROR_RSRC_NFOUND;
    }
    short lines = 0;
    // If the first iblines fails, ToggleOnlineIfNeeded gets one chance with the driver error
    // before a second and final try.
    int sta = iblines(b, &lines);
    if (sta & ERR) {
        const int err = ThreadIberr();
        if (ToggleOnlineIfNeeded(b, err) < VI_SUCCESS) return handleFailedInitialization(sta, err);
        sta = iblines(b, &lines);
        if (sta & ERR) return handleFailedInitialization(sta, ThreadIberr());
    }
    // When the board is not controller-in-charge, ibsic is issued before any device is addressed.
    if (!(sta & CIC)) {
        const int s2 = ibsic(b);
        if (s2 & ERR) return handleFailedInitialization(s2, ThreadIberr());
    }
    if ((lines & 0x1010) != 0x1010) {
        const int s3 = ibconfig(b, 0x0B, 1);
        if (s3 & ERR) return handleFailedInitialization(s3, ThreadIberr());
    }
    // The resource is registered before ibdev and unregistered again if ibdev fails, so a failed
    // open leaves no entry.
    m_resource = AddSession(name(), m_vi);
    if (m_resource == nullptr) return VI_ERROR_ALLOC;
    // ibdev gets the timeout code converted from m_timeout and the session's EOT and termination
    // character. Its status is read through the per-thread accessors; error 21 alone is not
    // treated as failure.
    m_ud = ibdev(b, m_primary, m_sadField, convertMillisecondsToGpibTimeout(&m_timeout), m_sendEnd,
                 m_termChar | 0x1000);
    const int devSta = ThreadIbsta();
    if ((devSta & ERR) && ThreadIberr() != 21) {
        const int err = ThreadIberr();
        RemoveSession(m_resource, m_vi);
        m_resource = nullptr;
        return handleFailedInitialization(devSta, err);
    }
    initializeBoardCodeAndTimeOut();
    // Readdressing is reported as enabled only if the driver accepts option 6, the same option
    // that viSetAttribute uses for VI_ATTR_GPIB_READDR_EN.
    if (!(ibconfig(m_ud, 6, 1) & ERR)) m_readdr = 1;
    static const ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_SERVICE_REQ};
    visaSupportEvents(m_vi, 2, kEvents, nullptr);
    bool present = true;
    // With the listener check on, a device that does not answer ibln still opens, but the open
    // returns VI_SUCCESS_DEV_NPRESENT. A positive answer spares later listener checks.
    if (pSharedData->listenerCheck != 0) {
        short listen = 0;
        present = !(ibln(b, m_primary, m_sadField, &listen) & ERR) && listen > 0;
        if (present) m_listenerVerified = 1;
    }
    // Packs the secondary field above the primary, and passes it through int16 so that it is
    // sign-extended to 32 bits. For example, primary 5 with secondary 2 gives 0x6205.
    // stuckSRQCallback matches the same packing.
    const auto ident = static_cast<ViUInt32>(static_cast<int32_t>(static_cast<int16_t>(m_sadField << 8 | m_primary)));
    visaSetSessionInfo(m_vi, m_functionTable, 0, ident, 0);
    // Counted only on a successful open; viClose decrements it but not below zero.
    ++sharedBoard().instrCount;
    return present ? VI_SUCCESS : VI_SUCCESS_DEV_NPRESENT;
}

// Runs under the system mutex so the shared count stays consistent. A failed ibonl yields
// VI_ERROR_CLOSING_FAILED, but the descriptor is still dropped and forgetSession still runs.
ViStatus CInstrSession::viClose() {
    tSemLock lock(systemMutex);
    ViStatus st = VI_SUCCESS;
    if (m_ud != -1) {
        if (sharedBoard().instrCount > 0) --sharedBoard().instrCount;
        // Notification is cancelled only if handlers were ever enabled on this session.
        if (m_notifyUsed) ibnotify(m_ud, 0, nullptr, nullptr);
        if (ibonl(m_ud, 0) & ERR) st = VI_ERROR_CLOSING_FAILED;
        m_ud = -1;
    }
    forgetSession();
    return st;
}

// Nothing is checked when the shared check word is 0 or the device has already been seen
// listening.
ViStatus CInstrSession::listenerCheck() {
    if (pSharedData->listenerCheck == 0 || m_listenerVerified) return VI_SUCCESS;
    return addressListener();
}

// Asks the board whether the device listens (whatever the check word says).
ViStatus CInstrSession::addressListener() {
    // Driver error 10 maps to VI_ERROR_IN_PROGRESS, and any other failure or a non-positive answer
    // maps to VI_ERROR_NLISTENERS. Success is remembered for listenerCheck.
    short listen = 0;
    if (ibln(board(), m_primary, m_sadField, &listen) & ERR)
        return ThreadIberr() == 10 ? VI_ERROR_IN_PROGRESS : VI_ERROR_NLISTENERS;
    if (listen <= 0) return VI_ERROR_NLISTENERS;
    m_listenerVerified = 1;
    return VI_SUCCESS;
}

ViStatus CInstrSession::checkListenerForAsyncTransfer() { return listenerCheck(); }

ViStatus CInstrSession::viGetAttribute(ViAttr attr, void* value) {
    if (value == nullptr) return VI_ERROR_USER_BUF;
    switch (attr) {
        case VI_ATTR_RSRC_CLASS: std::strcpy(static_cast<char*>(value), "INSTR"); return VI_SUCCESS;
        case VI_ATTR_RSRC_NAME: std::strcpy(static_cast<char*>(value), name().c_str()); return VI_SUCCESS;
        case VI_ATTR_SEND_END_EN: *static_cast<ViBoolean*>(value) = m_sendEnd; return VI_SUCCESS;
        case VI_ATTR_TERMCHAR: *static_cast<ViUInt8*>(value) = m_termChar; return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: *static_cast<ViUInt32*>(value) = m_timeout; return VI_SUCCESS;
        case VI_ATTR_GPIB_READDR_EN: *static_cast<ViBoolean*>(value) = m_readdr; return VI_SUCCESS;
        case VI_ATTR_DMA_ALLOW_EN: {
            int v = 0;
            // The DMA setting is asked of the board rather than the device, through ibask option
            // 0x12.
            const int sta = ibask(board(), 0x12, &v);
            if (sta & ERR) return convertGpibErrorToVisaError(sta, ThreadIberr());
            *static_cast<ViBoolean*>(value) = v != 0;
            return VI_SUCCESS;
        }
        case VI_ATTR_TERMCHAR_EN: *static_cast<ViBoolean*>(value) = m_termCharEn != 0; return VI_SUCCESS;
        case VI_ATTR_GPIB_PRIMARY_ADDR: *static_cast<ViUInt16*>(value) = m_primary; return VI_SUCCESS;
        case VI_ATTR_GPIB_SECONDARY_ADDR:
            *static_cast<ViUInt16*>(value) = m_sadField ? static_cast<ViUInt16>(m_sadField - 0x60) : VI_NO_SEC_ADDR;
            return VI_SUCCESS;
        // Bit 0x0010 must be set for the state to be known; bit 0x1000 then gives 1 or 0. For
        // example, 0x1010 gives 1, 0x0010 gives 0, and 0x1000 gives VI_STATE_UNKNOWN.
        case VI_ATTR_GPIB_REN_STATE: {
            short lines = 0;
            const int sta = iblines(board(), &lines);
            if (sta & ERR) return convertGpibErrorToVisaError(sta, ThreadIberr());
            *static_cast<ViInt16*>(value) =
                (lines & 0x0010) ? static_cast<ViInt16>((lines & 0x1000) ? 1 : 0) : static_cast<ViInt16>(VI_STATE_UNKNOWN);
            return VI_SUCCESS;
        }
        case VI_ATTR_GPIB_UNADDR_EN: *static_cast<ViBoolean*>(value) = m_unaddr; return VI_SUCCESS;
        default: return getAttribute(attr, value);
    }
}

ViStatus CInstrSession::viSetAttribute(ViAttr attr, ViAttrState value) {
    // A single timer spans all the retries below, so shouldRetryOnError can bound them.
    const tTimer t = timer();
    if (isReadOnly(attr)) return VI_ERROR_ATTR_READONLY;
    switch (attr) {
        case VI_ATTR_GPIB_PRIMARY_ADDR:
        // Addresses are fixed by ibdev at open and cannot be set.
        case VI_ATTR_GPIB_SECONDARY_ADDR: return VI_ERROR_ATTR_READONLY;
        case VI_ATTR_GPIB_READDR_EN:
        case VI_ATTR_GPIB_UNADDR_EN:
            // These two go to the driver once, without retry. The cached flag changes only when
            // the driver accepts the value.
            if (ibconfig(m_ud, attr == VI_ATTR_GPIB_READDR_EN ? 6 : 0x1B, static_cast<int>(value)) & ERR)
                return VI_ERROR_NSUP_ATTR_STATE;
            (attr == VI_ATTR_GPIB_READDR_EN ? m_readdr : m_unaddr) = value != 0;
            return VI_SUCCESS;
        // Only VI_TRIG_SW is accepted, and nothing is stored.
        case VI_ATTR_TRIG_ID: return static_cast<ViInt16>(value) == VI_TRIG_SW ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        case VI_ATTR_SEND_END_EN:
        case VI_ATTR_TERMCHAR:
        case VI_ATTR_TMO_VALUE:
        case VI_ATTR_TERMCHAR_EN: break;
        default: return setAttribute(board(), attr, value, t);
    }
    // Each try reapplies the value to the driver. The cached member changes only after the driver
    // accepts it, so a failure leaves the old value in force.
    for (;;) {
        int sta = 0;
        ViUInt32 ms = static_cast<ViUInt32>(value);
        switch (attr) {
            case VI_ATTR_SEND_END_EN: sta = ibconfig(m_ud, 4, value != 0); break;
            case VI_ATTR_TERMCHAR: sta = ibconfig(m_ud, 0x0F, static_cast<int>(value & 0xFF)); break;
            case VI_ATTR_TERMCHAR_EN: sta = ibconfig(m_ud, 0x0C, value != 0); break;
            default: {
                // For board types 0x73 and 0x74, timeouts are raised to at least 3000 ms; a
                // request of 1000 becomes 3000 before conversion.
                if ((m_boardType == 0x73 || m_boardType == 0x74) && ms < 3000) ms = 3000;
                const int code = convertMillisecondsToGpibTimeout(&ms);
                // Options 3 and 0x18 get the same code, and the second is set only if the first
                // succeeds. m_timeout later takes ms as it stands after the conversion, which
                // receives it by pointer.
                sta = ibconfig(m_ud, 3, code);
                if (!(sta & ERR)) sta = ibconfig(m_ud, 0x18, code);
            }
        }
        if (sta & ERR) {
            ViStatus result = VI_SUCCESS;
            if (shouldRetryOnError(sta, &result, t)) continue;
            return result;
        }
        switch (attr) {
            case VI_ATTR_SEND_END_EN: m_sendEnd = value != 0; break;
            case VI_ATTR_TERMCHAR: m_termChar = static_cast<uint8_t>(value & 0xFF); break;
            case VI_ATTR_TERMCHAR_EN: m_termCharEn = value != 0; break;
            default: m_timeout = ms;
        }
        return VI_SUCCESS;
    }
}

// RQS is armed while SRQ handlers are installed and no service request is pending. CMPL is armed
// while completion handlers are installed and an asynchronous job is running.
int CInstrSession::srqArmMask() const {
    int mask = 0;
    if ((m_srqMech.load() & kHandlers) && !m_srqPending) mask |= RQS;
    if ((m_cmplMech.load() & kHandlers) && m_jobId != 0) mask |= CMPL;
    return mask;
}

// If event creation fails, nothing is marked pending and no event is raised.
void CInstrSession::raiseSrq() {
    implViEventPublic* q = nullptr;
    implViEventPublic* h = nullptr;
    if (visaCreateEvent(m_vi, VI_EVENT_SERVICE_REQ, &q, &h) < VI_SUCCESS) return;
    m_srqPending = 1;
    visaRaiseEvent(m_vi, q, h);
}

ViStatus CInstrSession::viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter) {
    // Latched on the first handler enable and never cleared here; viClose uses it to cancel
    // ibnotify.
    if (mech & kHandlers) m_notifyUsed = 1;
    if (type == VI_EVENT_IO_COMPLETION) {
        m_cmplMech |= mech;
        return VI_SUCCESS;
    }
    if (type != VI_EVENT_SERVICE_REQ) return VI_SUCCESS;
    tSemLock lock(processMutex);
    const ViUInt16 before = m_srqMech.load();
    m_srqMech |= mech;
    // The first SRQ enabler in the process turns on board option 7. If that fails, undo restores
    // the mechanisms and the count, and driver error 21 maps to VI_ERROR_RSRC_LOCKED.
    const uint16_t previous = processBoard().srqCount++;
    const auto undo = [&](ViStatus st) {
        m_srqMech = before;
        --processBoard().srqCount;
        return st;
    };
    if (previous == 0) {
        const int sta = ibconfig(board(), 7, 1);
        if (sta & ERR) return undo(ThreadIberr() == 21 ? VI_ERROR_RSRC_LOCKED : VI_ERROR_SYSTEM_ERROR);
    }
    // On the callback thread, the callback's return mask re-arms notification, so ibnotify is not
    // called from there.
    if ((m_srqMech.load() & kHandlers) && !onCallbackThread()) {
        const int mask = RQS | (((m_cmplMech.load() & kHandlers) && m_jobId != 0) ? CMPL : 0);
        const int sta = ibnotify(m_ud, mask, &driverEventCallbackWrapper, m_rec);
        if (sta & ERR) {
            // Driver error 11 undoes the enable. For other failures with completion requested, the
            // completion is delivered at once: from the returned status if it already shows CMPL,
            // otherwise from the status of ibstop. VI_SUCCESS is returned in both cases.
            if (ThreadIberr() == 11) return undo(VI_ERROR_NSUP_MECH);
            if (mask & CMPL) {
                const int s2 = (sta & CMPL) ? sta : ibstop(m_ud);
                driverEventCallback(s2, ThreadIberr(), ThreadIbcnt());
            }
        }
    }
    return VI_SUCCESS;
}

ViStatus CInstrSession::viDisableEvent(ViEventType type, ViUInt16 mech) {
    if (type == VI_EVENT_IO_COMPLETION) {
        m_cmplMech &= static_cast<ViUInt16>(~mech);
        return VI_SUCCESS;
    }
    if (type != VI_EVENT_SERVICE_REQ) return VI_SUCCESS;
    tSemLock lock(processMutex);
    // Notification is re-armed with only the completion bit, or with nothing, before the mechanism
    // is cleared. srqCount is not decremented here.
    if (processBoard().srqCount != 0 && !onCallbackThread()) {
        const int mask = ((m_cmplMech.load() & kHandlers) && m_jobId != 0) ? CMPL : 0;
        ibnotify(m_ud, mask, &driverEventCallbackWrapper, m_rec);
    }
    m_srqMech &= static_cast<ViUInt16>(~mech);
    return VI_SUCCESS;
}

ViStatus CInstrSession::viDiscardEvents(ViEventType type, ViUInt16) {
    if (type != VI_EVENT_SERVICE_REQ) return VI_SUCCESS_QUEUE_EMPTY;
    // A zero mask only samples the status. If RQS is not seen, the status is sampled a second
    // time.
    int sta = ibwait(m_ud, 0);
    if ((sta & ERR) && !(sta & RQS)) return VI_ERROR_SYSTEM_ERROR;
    if (!(sta & RQS)) sta = ibwait(m_ud, 0);
    ViStatus result = VI_SUCCESS_QUEUE_EMPTY;
    if (sta & RQS) {
        char stb = 0;
        // Polls at most ten times while RQS stays set and no error appears, so a device that keeps
        // requesting cannot hold this loop.
        for (int i = 0; i < 10 && (sta & RQS) && !(sta & ERR); ++i) sta = ibrsp(m_ud, &stb);
        result = VI_SUCCESS;
    }
    m_srqPending = 0;
    return result;
}

// When the requested timeout is shorter than the session's, the mask stays 0 and ibwait only
// samples the status. Otherwise CMPL is waited for only on the thread that started the I/O, and
// RQS only when queueing is enabled and no request is pending.
ViStatus CInstrSession::viWaitOnEvent(ViEventType, ViUInt32 timeout, ViPEventType, ViPEvent) {
    int mask = 0;
    if (timeout >= m_timeout) {
        if (m_cmplMech.load() == VI_QUEUE && m_jobId != 0) mask |= CMPL;
        if (m_srqMech.load() == VI_QUEUE && !m_srqPending) mask |= RQS;
        if ((mask & CMPL) && m_asyncThread != std::this_thread::get_id()) mask = 0;
        if (mask == 0) return VI_ERROR_TMO;
        mask |= TIMO;
    }
    // The resource semaphore serializes the wait with other users of this session; with no
    // resource, nullptr is handed to tSemLock.
    tSemLock lock(m_resource ? m_resource->sem : nullptr);
    const int sta = ibwait(m_ud, mask);
    ViStatus result = VI_ERROR_TMO;
    // Completion is checked before a service request, so one call reports at most one event.
    if ((sta & CMPL) && m_cmplMech.load() == VI_QUEUE && m_jobId != 0) {
        completeAsyncIO(sta, ThreadIberr(), ThreadIbcnt());
        result = VI_SUCCESS;
    } else if ((sta & RQS) && m_srqMech.load() == VI_QUEUE && !m_srqPending) {
        implViEventPublic* q = nullptr;
        implViEventPublic* h = nullptr;
        result = visaCreateEvent(m_vi, VI_EVENT_SERVICE_REQ, &q, &h);
        if (result >= VI_SUCCESS) {
            m_srqPending = 1;
            visaRaiseEvent(m_vi, q, h);
        }
    }
    return result;
}

ViStatus CInstrSession::viReadSTB(ViPUInt16 status) {
    if (status == nullptr) return VI_ERROR_USER_BUF;
    const tTimer t = timer();
    char stb = 0;
    int sta;
    ViStatus result = VI_SUCCESS;
    // Retries run within the timer. If the serial poll is finally aborted, an unverified device
    // gets a listener check so that a missing listener is reported as that failure.
    while ((sta = ibrsp(m_ud, &stb)) & ERR) {
        if (shouldRetryOnError(sta, &result, t)) continue;
        if (result == VI_ERROR_ABORT && pSharedData->listenerCheck != 0 && !m_listenerVerified) {
            const ViStatus l = addressListener();
            if (l < VI_SUCCESS) return l;
        }
        return result;
    }
    *status = static_cast<ViUInt8>(stb);
    m_srqPending = 0;
    // A status still showing RQS raises a new service-request event at once. Otherwise handlers
    // are re-armed with the current mask, except on the callback thread.
    if (m_srqMech.load() != 0) {
        if (sta & RQS)
            raiseSrq();
        else if ((m_srqMech.load() & kHandlers) && !onCallbackThread())
            ibnotify(m_ud, srqArmMask(), &driverEventCallbackWrapper, m_rec);
    }
    return VI_SUCCESS;
}

ViStatus CInstrSession::viAssertTrigger(ViUInt16 protocol) {
    if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
    const tTimer t = timer();
    int sta;
    ViStatus result = VI_SUCCESS;
    // Trigger and clear retry within the timer, then report a missing listener if the check is on.
    while ((sta = ibtrg(m_ud)) & ERR)
        if (!shouldRetryOnError(sta, &result, t)) return result;
    return listenerCheck();
}

ViStatus CInstrSession::viClear() {
    const tTimer t = timer();
    int sta;
    ViStatus result = VI_SUCCESS;
    while ((sta = ibclr(m_ud)) & ERR)
        if (!shouldRetryOnError(sta, &result, t)) return result;
    return listenerCheck();
}

ViStatus CInstrSession::viGpibControlREN(ViUInt16 mode) {
    int sta = 0;
    switch (mode) {
        // Go-to-local comes first, and REN is released with board option 0x0B only if that
        // succeeds.
        case VI_GPIB_REN_DEASSERT_GTL:
            sta = ibloc(m_ud);
            if (!(sta & ERR)) sta = ibconfig(board(), 0x0B, 0);
            break;
        case VI_GPIB_REN_ASSERT_ADDRESS:
        case VI_GPIB_REN_ASSERT_ADDRESS_LLO: {
            sta = ibconfig(board(), 0x0B, 1);
            if (sta & ERR) break;
            const ViStatus l = addressListener();
            // ASSERT_ADDRESS ends with the listener result. The LLO mode goes on, after a
            // successful check, to send the one byte in llo through ibcmd on the board.
            if (l < VI_SUCCESS || mode == VI_GPIB_REN_ASSERT_ADDRESS) return l;
            static const unsigned char llo = 0x11;
            sta = ibcmd(board(), &llo, 1);
            break;
        }
        case VI_GPIB_REN_ADDRESS_GTL: sta = ibloc(m_ud); break;
        // Other modes are left to the shared controlREN.
        default: return controlREN(board(), mode);
    }
    return (sta & ERR) ? convertGpibErrorToVisaError(sta, ThreadIberr()) : VI_SUCCESS;
}

// Marks this thread as the callback thread so that re-arming code skips ibnotify. The return value
// is the mask the driver re-arms with.
int CInstrSession::driverEventCallback(int status, int error, long count) {
    m_callbackThread = std::this_thread::get_id();
    int mask = 0;
    if (status & CMPL) {
        if (m_jobId != 0) completeAsyncIO(status, error, count);
        mask = srqArmMask();
    }
    if (status & RQS) {
        // Without SRQ handlers, RQS is removed from the mask, so the driver stops reporting
        // service requests to this session.
        if (!(m_srqMech.load() & kHandlers)) {
            mask &= ~RQS;
        } else {
            if (!m_srqPending) raiseSrq();
            mask = srqArmMask();
        }
    } else if ((status & ERR) && error == 16) {
        if (handleGpibStuckSRQ() >= VI_SUCCESS)
            mask |= RQS;
        else
            mask &= ~RQS;
        if ((m_cmplMech.load() & kHandlers) && m_jobId != 0) mask |= CMPL;
    }
    m_callbackThread = std::thread::id{};
    return mask;
}

ViStatus CInstrSession::handleGpibStuckSRQ() {
    const ViUInt16 b = board();
    int own = 0;
    if (ibask(b, 1, &own) & ERR) own = 0;
    short list[32];
    int n = 0;
    // Every address from 0 to 30 except the board's own, ending with 0xFFFF. When own is 0,
    // addresses 1 to 30 fill list[0] to list[29] and the mark lands in list[30].
    for (short a = 0; a <= 30; ++a)
        if (a != own) list[n++] = a;
    list[n] = static_cast<short>(0xFFFF);
    // Room for every listener the driver may report, plus the end mark.
    short found[kFindResults + 1];
    FindLstn(b, list, found, kFindResults);
    int count = ThreadIbcnt();
    if ((ThreadIbsta() & ERR) || count <= 0) return VI_ERROR_SRQ_NOCCURRED;
    // The count is clamped so that `found` is never indexed past the listeners it holds.
    count = std::min(count, kFindResults);
    // Listeners matched to an open session here are removed by moving the last entry into their
    // place, so order is not kept and i is not advanced after a removal.
    for (int i = 0; i < count;) {
        ViUInt16 key[2] = {b, static_cast<ViUInt16>(found[i])};
        if (visaEnumSessions(&stuckSRQCallbackWrapper, m_functionTable, key) == VI_SUCCESS_NCHAIN)
            found[i] = found[--count];
        else
            ++i;
    }
    if (count == 0) return VI_ERROR_SRQ_NOCCURRED;
    // The surviving listeners are terminated and serial-polled together; the poll results are not
    // examined.
    found[count] = static_cast<short>(0xFFFF);
    short results[kFindResults + 1];
    AllSpoll(b, found, results);
    return VI_SUCCESS;
}

// Answers VI_SUCCESS_NCHAIN only for the session whose board and packed address match the key.
ViStatus CInstrSession::stuckSRQCallback(const ViUInt16* key) {
    return key[0] == board() && key[1] == static_cast<ViUInt16>(m_sadField << 8 | m_primary) ? VI_SUCCESS_NCHAIN
                                                                                              : VI_SUCCESS;
}

}  // namespace gpib
