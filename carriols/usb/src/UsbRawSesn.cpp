// USB RAW session: bytes on the interface's pipes.
#include "UsbSesn.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace usblink {
namespace {

// Capacity of the read-ahead buffer. open and the Bulk-IN pipe selection allocate it, and
// calculateRequest uses it as the room for a read that goes through the buffer.
constexpr ViUInt32 kRawBufSize = 8192;
// Upper bound of one transfer. write splits larger counts into pieces of this size, and
// calculateRequest never asks for more than this.
constexpr ViUInt32 kMaxRawChunk = 0x80000;

// -------------------------------------------------------------------- RAW

class CUsbRawSesn : public CUsbCommonSesn {
public:
    // Filled by RegisterClass and handed to connect in open, so RegisterClass must run before any
    // session opens.
    static visaVtbl* sm_vtbl;
    // The end-in mode starts from s_defaultEndInMode; the I/O protocol starts as VI_PROT_NORMAL.
    explicit CUsbRawSesn(ViSession vi) : CUsbCommonSesn(vi, false), m_endIn(s_defaultEndInMode) {}

    // Builds the operation table once, mapping each listed operation to the carriol session
    // dispatcher, and registers it into sm_vtbl.
    static ViStatus RegisterClass() {
        using S = qv::carriol::CCarriolSesn;
        static const qv::carriol::tOperRow rows[] = {
            QV_CARRIOL_OPER(S, Close),         QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
            QV_CARRIOL_OPER(S, Terminate),     QV_CARRIOL_OPER(S, EnableEvent),  QV_CARRIOL_OPER(S, DisableEvent),
            QV_CARRIOL_OPER(S, Write),         QV_CARRIOL_OPER(S, Read),         QV_CARRIOL_OPER(S, AssertTrigger),
            QV_CARRIOL_OPER(S, ReadSTB),       QV_CARRIOL_OPER(S, Clear),        QV_CARRIOL_OPER(S, UsbControlOut),
            QV_CARRIOL_OPER(S, UsbControlIn),  QV_CARRIOL_OPER(S, WaitOnEvent),  QV_CARRIOL_OPER(S, ReadAsync),
        };
        return qv::carriol::RegisterTable("Usb C++ UsbRawSesn Vector Table", rows, std::size(rows), &sm_vtbl);
    }

    // Connects to the shared device connection, then makes sure the read-ahead buffer exists. An
    // allocation failure is reported as VI_ERROR_ALLOC even though the connect succeeded.
    ViStatus open(const tParseArgs& key, tSessionInfo& info) {
        const ViStatus st = connect(key, info, sm_vtbl);
        if (st < VI_SUCCESS) return st;
        return m_buf.AllocIfNeeded(kRawBufSize) < VI_SUCCESS ? VI_ERROR_ALLOC : VI_SUCCESS;
    }

    // The byte count is zeroed first and set from `sent` after the transfer, so the caller sees
    // the partial count even when the status is an error.
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) override {
        if (written) *written = 0;
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        ViUInt32 sent = 0;
        const ViStatus st = m_conn->WithDevice([&] { return write(buf, count, &sent); });
        if (written) *written = sent;
        return st;
    }

    // Uses the session's termination-character settings; the byte count is zeroed first and filled
    // even on failure, like viWrite.
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) override {
        if (read) *read = 0;
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        ViUInt32 got = 0;
        const ViStatus st = m_conn->WithDevice(
            [&] { return syncRead(buf, count, &got, m_termCharEn, m_termChar); });
        if (read) *read = got;
        return st;
    }

    // Asynchronous read: started here, carried on by the event waits of the
    // application (viWaitOnEvent) until it completes; no thread of its own.
    ViStatus viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId job) override {
        ViUInt16 mech = 0;
        // A mechanism of 0 means no completion event is enabled. Only the queue mechanism is
        // served; a handler alone is refused with VI_ERROR_NIMPL_OPER.
        visaGetEventMech(m_vi, VI_EVENT_IO_COMPLETION, &mech);
        if (mech == 0) return VI_ERROR_QUEUE_ERROR;
        if (mech != VI_QUEUE) return VI_ERROR_NIMPL_OPER;
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        // The read lock is held from the job check to the first pass, so neither a second
        // asynchronous read nor a synchronous one can start meanwhile.
        std::unique_lock<std::mutex> g(m_readLock);
        if (m_jobId != 0) return VI_ERROR_IN_PROGRESS;
        if (!m_conn->AttemptReconnectIfNecessary()) return VI_ERROR_CONN_LOST;
        tReadSettings set;
        // Time-out 0: the first pass in stepAsync only polls. viWaitOnEvent later replaces the
        // time-out and the start time.
        ViStatus st = setupRead(set, m_termCharEn, m_termChar, 0, true);
        if (st < VI_SUCCESS) return st;
        implViEventPublic* q = nullptr;
        implViEventPublic* h = nullptr;
        // At least one event record is needed to report the completion.
        if (visaCreateEvent(m_vi, VI_EVENT_IO_COMPLETION, &q, &h) < VI_SUCCESS || (q == nullptr && h == nullptr))
            return VI_ERROR_QUEUE_ERROR;
        // Clears an abort left by an earlier viTerminate, so it does not end this read at once.
        DevSetAbort(m_inInfo, 0);
        m_async = set;
        m_asyncState = tReadState{buf, count};
        m_asyncBuf = buf;
        // Job id 0 means "none pending", so a missing or zero id from the caller becomes 1.
        m_jobId = job && *job != 0 ? *job : 1;
        m_completion[0] = q;
        m_completion[1] = h;
        // A zero count completes at once: the state is kDone before the first pass, so stepAsync
        // only raises the completion with VI_SUCCESS_MAX_CNT.
        if (count == 0) {
            m_asyncState.status = VI_SUCCESS_MAX_CNT;
            m_asyncState.state = kDone;
        }
        // One pass without waiting: it starts the transfer, or ends at once.
        stepAsync(g);
        return VI_SUCCESS;
    }

    // The application's event wait drives the pending read for up to `tmo`.
    ViStatus viWaitOnEvent(ViEventType, ViUInt32 tmo, ViPEventType, ViPEvent) override {
        std::unique_lock<std::mutex> g(m_readLock);
        // Only a pending job with a queue record and no handler record is driven here; anything
        // else reports VI_ERROR_TMO at once.
        if (m_jobId == 0 || m_completion[0] == nullptr || m_completion[1] != nullptr) return VI_ERROR_TMO;
        // The wait's time-out is measured from now. For example, tmo 2000 gives the in-flight
        // transfer up to 2000 ms in continueRead before this returns VI_ERROR_TMO.
        m_async.tmo = tmo;
        m_async.start = std::chrono::steady_clock::now();
        return stepAsync(g) ? VI_SUCCESS : VI_ERROR_TMO;
    }

    // Ends the read or write in progress (VI_ERROR_ABORT there) and aborts
    // its transfer; an asynchronous read completes at the next event wait.
    ViStatus viTerminate(ViUInt16, ViJobId) override {
        // Flags both pipes' records as aborted. Only a selected pipe (endpoint not negative) has
        // its pending transfer aborted; the flag alone stops the read or write loops at their next
        // check.
        const std::pair<tAsyncInfo*, ViInt16> pipes[] = {{&m_inInfo, m_bulkInPipe}, {&m_outInfo, m_bulkOutPipe}};
        for (const auto& [info, ep] : pipes) {
            DevSetAbort(*info, 1);
            if (ep >= 0) DevAbortPipeIfPending(m_conn->handle(), static_cast<ViUInt8>(ep), *info);
        }
        return VI_SUCCESS;
    }

    // "*TRG\n" and "*STB?\n" for instruments that speak 488.2 strings.
    ViStatus viAssertTrigger(ViUInt16 protocol) override {
        // Sends "*TRG\n" (5 bytes) as a plain write, only when the I/O protocol is 488.2 strings.
        if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
        if (m_ioProt != VI_PROT_4882_STRS) return VI_ERROR_INV_SETUP;
        ViUInt32 n = 0;
        return m_conn->WithDevice([&] { return write(reinterpret_cast<const ViUInt8*>("*TRG\n"), 5, &n); });
    }

    ViStatus viReadSTB(ViPUInt16 status) override {
        if (status == nullptr) return VI_ERROR_USER_BUF;
        if (m_ioProt != VI_PROT_4882_STRS) return VI_ERROR_INV_SETUP;
        // Six bytes, but at most 5 are read, so the reply always keeps a terminating zero for
        // sscanf. The read ends on '\n' regardless of the session's settings.
        char reply[6] = {};
        ViUInt32 n = 0, got = 0;
        ViStatus st = m_conn->WithDevice([&] { return write(reinterpret_cast<const ViUInt8*>("*STB?\n"), 6, &n); });
        if (st < VI_SUCCESS) return st;
        st = m_conn->WithDevice([&] { return syncRead(reinterpret_cast<ViUInt8*>(reply), 5, &got, true, '\n'); });
        if (st < VI_SUCCESS) return st;
        unsigned short v = 0;
        // A reply such as "16\n" gives 16. Only the low byte is kept, so "300" would give 44.
        if (std::sscanf(reply, "%hu", &v) != 1) return VI_ERROR_INV_PROT;
        *status = v & 0xFF;
        return VI_SUCCESS;
    }

    // Interrupt events come from a poller of the selected Interrupt-IN pipe.
    // Refused while the device is away.
    ViStatus viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter) override {
        // Runs while the device is present. Event types other than USB interrupt succeed without
        // doing anything here.
        return m_conn->WithDevice([&]() -> ViStatus {
            if (type != VI_EVENT_USB_INTR) return VI_SUCCESS;
            // The carriol semaphore guards m_intr and m_intrMechs against other sessions sharing
            // the poller.
            qv::carriol::tCarriolSemLock sem;
            // An interrupt event needs a selected Interrupt-IN pipe.
            if (m_intrInPipe < 0) return VI_ERROR_INV_SETUP;
            // Gets this session's share of the interrupt poller before enabling it.
            ViStatus st = obtainIntr(false);
            if (st < VI_SUCCESS) return st;
            // One enable per session, however many mechanisms it adds.
            if (m_intrMechs == 0) st = m_intr->EnableEvent(type);
            // The mechanism bits are recorded only when the enable succeeded, or was not needed.
            if (st >= VI_SUCCESS) m_intrMechs |= mech;
            return st;
        });
    }

    // Not wrapped in WithDevice, so it also works while the device is away.
    ViStatus viDisableEvent(ViEventType type, ViUInt16 mech) override {
        if (type != VI_EVENT_USB_INTR) return VI_SUCCESS;
        qv::carriol::tCarriolSemLock sem;
        if (m_intr == nullptr) return VI_ERROR_SYSTEM_ERROR;
        if (m_intrMechs == 0) return VI_SUCCESS;
        // Removes only the given mechanisms. With queue and handler both enabled, disabling the
        // queue leaves the handler and the poller stays enabled; the poller is disabled when the
        // last bit goes.
        m_intrMechs &= static_cast<ViUInt16>(~mech);
        return m_intrMechs == 0 ? m_intr->DisableEvent(type) : VI_SUCCESS;
    }

    // Used by CUsbConnection::TakesIntr to find whether this session is served by the poller of
    // endpoint `ep`.
    bool takesIntr(ViUInt8 ep) const { return m_intrInPipe == ep; }

    ViStatus viClear() override {
        {
            // The buffer lock alone suffices, since a read on another thread takes it for every
            // buffer access.
            std::lock_guard<std::mutex> g(m_bufLock);
            m_buf.Clear();
        }
        // A halted pipe is cleared; one that is not has its transfer aborted.
        const std::pair<tAsyncInfo*, ViInt16> pipes[] = {{&m_outInfo, m_bulkOutPipe}, {&m_inInfo, m_bulkInPipe}};
        for (const auto& [info, ep] : pipes) {
            if (ep < 0) continue;
            tEPState state = tEPState::kUnknown;
            // DevResetPipeIfStalled reports the pipe's state; only a pipe found not halted gets
            // its pending transfer aborted.
            DevResetPipeIfStalled(m_conn->handle(), static_cast<ViUInt8>(ep), m_timeout, &state);
            if (state == tEPState::kNotHalted) DevAbortPipeIfPending(m_conn->handle(), static_cast<ViUInt8>(ep), *info);
        }
        return VI_SUCCESS;
    }

    // A RAW session has no END to send.
    ViStatus viGetAttribute(ViAttr attr, void* value) override {
        // Attributes other than VI_ATTR_SEND_END_EN fall to the common session.
        return attr == VI_ATTR_SEND_END_EN ? VI_ERROR_NSUP_ATTR : CUsbCommonSesn::viGetAttribute(attr, value);
    }
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override {
        return attr == VI_ATTR_SEND_END_EN ? VI_ERROR_NSUP_ATTR : CUsbCommonSesn::viSetAttribute(attr, value);
    }

protected:
    // The RAW-only readable attributes; the rest are left to the common session.
    ViStatus classAttribute(ViAttr attr, void* value) override {
        switch (attr) {
            case VI_ATTR_IO_PROT: put<ViUInt16>(value, m_ioProt); return VI_SUCCESS;
            case VI_ATTR_USB_END_IN:
                put<ViUInt16>(value, m_endIn);
                return VI_SUCCESS;
            default: return VI_ERROR_NSUP_ATTR;
        }
    }

    ViStatus setClassAttribute(ViAttr attr, ViAttrState value) override {
        switch (attr) {
            case VI_ATTR_IO_PROT:
                // Only normal and 488.2-strings protocols are accepted; the latter enables
                // viAssertTrigger and viReadSTB.
                if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
                m_ioProt = static_cast<ViUInt16>(value);
                return VI_SUCCESS;
            case VI_ATTR_USB_END_IN:
                // Modes accepted: none, short, and short-or-count. setupRead turns them into
                // endOnShort and endOnShortOnly.
                if (value != VI_USB_END_NONE && value != VI_USB_END_SHORT && value != VI_USB_END_SHORT_OR_COUNT)
                    return VI_ERROR_NSUP_ATTR_STATE;
                m_endIn = static_cast<ViUInt16>(value);
                return VI_SUCCESS;
            case VI_ATTR_USB_ALT_SETTING:
                return setAlternate(value);
            case VI_ATTR_USB_BULK_OUT_PIPE:
            case VI_ATTR_USB_BULK_IN_PIPE:
            case VI_ATTR_USB_INTR_IN_PIPE:
            case VI_ATTR_USB_CTRL_PIPE: return selectPipe(attr, value);
            default: return VI_ERROR_NSUP_ATTR;
        }
    }

    // A read still pending at close: its transfer is aborted and collected
    // and the job ends with VI_ERROR_ABORT.
    void stopAsync() override {
        // Same lock as the reads, so the state cannot change while it is forced to done.
        std::unique_lock<std::mutex> g(m_readLock);
        if (m_jobId == 0) return;
        // A transfer still in flight is aborted and then collected without waiting, so it no
        // longer targets the caller's buffer.
        if (m_asyncState.state == kInFlight || m_asyncState.state == kClosingInFlight) {
            DevSetAbort(m_inInfo, 1);
            ViUInt32 n = 0;
            DevWaitOnIo(m_conn->handle(), &n, true, m_inInfo, 0);
        }
        // Forcing kDone makes stepAsync skip runRead and go straight to filling and raising the
        // completion.
        m_asyncState.state = kDone;
        m_asyncState.status = VI_ERROR_ABORT;
        stepAsync(g);
    }

private:
    // Drops the session's share of the interrupt poller; refused while it
    // has interrupt events enabled. Under the carriol semaphore.
    ViStatus releaseIntr() {
        // No share held: nothing to release.
        if (m_intr == nullptr) return VI_SUCCESS;
        if (m_intrMechs != 0) return VI_ERROR_ATTR_READONLY;
        // m_intr is cleared before the release call, so the session never keeps a pointer to a
        // share it gave up, even if the release fails.
        CUsbIntr* intr = std::exchange(m_intr, nullptr);
        return m_conn->ReleaseUsbIntr(intr);
    }

    void disableIntrEvents() override {
        // Disables the poller only if this session had enabled it; the mechanism bits are dropped
        // either way.
        if (m_intrMechs != 0 && m_intr) m_intr->DisableEvent(VI_EVENT_USB_INTR);
        m_intrMechs = 0;
    }

    // Selects another endpoint of the interface for a pipe; -1 (0 for the
    // control pipe) selects none.
    ViStatus selectPipe(ViAttr attr, ViAttrState value) {
        // Only the low 16 bits count. "None" is 0 for the control pipe and 0xFFFF (-1 as 16 bits)
        // for the others.
        const ViUInt16 v = static_cast<ViUInt16>(value & 0xFFFF);
        const bool none = attr == VI_ATTR_USB_CTRL_PIPE ? v == 0 : v == 0xFFFF;
        // Deselecting the Interrupt-IN pipe first drops the poller share, which fails while
        // interrupt events are enabled.
        if (none && attr == VI_ATTR_USB_INTR_IN_PIPE) {
            qv::carriol::tCarriolSemLock sem;
            const ViStatus st = releaseIntr();
            if (st < VI_SUCCESS) return st;
            m_intrInPipe = -1;
            return VI_SUCCESS;
        }
        // The chosen field is set to 0 for the control pipe, -1 for the others.
        if (none) {
            (attr == VI_ATTR_USB_BULK_OUT_PIPE ? m_bulkOutPipe
             : attr == VI_ATTR_USB_BULK_IN_PIPE ? m_bulkInPipe
                                                : m_ctrlPipe) = attr == VI_ATTR_USB_CTRL_PIPE ? 0 : -1;
            return VI_SUCCESS;
        }
        // The endpoint is looked up by full address among the current interface setting's
        // endpoints; the last match wins.
        const tEndpoint* e = nullptr;
        for (const tEndpoint& x : m_conn->desc().endpoints)
            if (value == x.address) e = &x;
        if (e == nullptr) return VI_ERROR_INV_SETUP;
        const ViInt16 ep = e->address;
        // Bit 0x80 of the address marks an IN endpoint.
        const bool in = (ep & 0x80) != 0;
        const bool bulkOrIntr = e->type == kUSBBulk || e->type == kUSBInterrupt;
        switch (attr) {
            case VI_ATTR_USB_BULK_OUT_PIPE:
                // Re-selecting the current pipe succeeds before the direction and type checks.
                if (ep == m_bulkOutPipe) return VI_SUCCESS;
                if (in || !bulkOrIntr) return VI_ERROR_NSUP_ATTR_STATE;
                m_bulkOutPipe = ep;  // the Bulk-OUT record serves it
                return VI_SUCCESS;
            case VI_ATTR_USB_BULK_IN_PIPE: {
                if (!in || !bulkOrIntr) return VI_ERROR_NSUP_ATTR_STATE;
                if (ep == m_bulkInPipe) return VI_SUCCESS;
                // The Bulk-IN and Interrupt-IN pipes may not share an endpoint.
                if (ep == m_intrInPipe) return VI_ERROR_INV_SETUP;
                // Read lock before buffer lock, the same order runRead keeps, and refused while an
                // asynchronous read is pending.
                std::lock_guard<std::mutex> g(m_readLock);
                if (m_jobId != 0) return VI_ERROR_IN_PROGRESS;
                std::lock_guard<std::mutex> b(m_bufLock);
                if (m_buf.AllocIfNeeded(kRawBufSize) < VI_SUCCESS) return VI_ERROR_ALLOC;
                // A full last packet from the old pipe must not make the next read on the new pipe
                // continue.
                m_lastFull = false;
                m_bulkInPipe = ep;  // the Bulk-IN record serves it
                return VI_SUCCESS;
            }
            case VI_ATTR_USB_INTR_IN_PIPE: {
                if (!in || e->type != kUSBInterrupt) return VI_ERROR_NSUP_ATTR_STATE;
                if (ep == m_intrInPipe) return VI_SUCCESS;
                ViUInt16 entered = 0;
                // Every successful enter is paired with the exit below, whatever the outcome
                // inside.
                ViStatus st = visaEnterLockOper(m_vi, &entered);
                if (st < VI_SUCCESS) return st;
                {
                    qv::carriol::tCarriolSemLock sem;
                    if (ep == m_bulkInPipe) {
                        st = VI_ERROR_INV_SETUP;
                    } else if ((st = releaseIntr()) >= VI_SUCCESS) {
                        m_intrInPipe = ep;
                        attachIntr();  // a poller that already serves the endpoint serves this session too
                    }
                }
                visaExitLockOper(m_vi, entered);
                return st;
            }
            default:
                // Any endpoint of control type may be chosen as the control pipe.
                if (ep == m_ctrlPipe) return VI_SUCCESS;
                if (e->type != kUSBControl) return VI_ERROR_NSUP_ATTR_STATE;
                m_ctrlPipe = ep;
                return VI_SUCCESS;
        }
    }

    // Values above 255 are refused, since the setting is passed on as an 8-bit number.
    ViStatus setAlternate(ViAttrState value) {
        if (value > 255) return VI_ERROR_NSUP_ATTR_STATE;
        tInterfaceDesc& desc = m_conn->desc();
        if (value == desc.alternate) return VI_SUCCESS;
        {
            std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
            // An alternate setting changes the interface for every session on the connection, so
            // it is refused while others share it.
            if (m_conn->sessions.size() > 1) return VI_ERROR_INV_SETUP;
        }
        ViUInt16 entered = 0;
        const ViStatus lst = visaEnterLockOper(m_vi, &entered);
        if (lst < VI_SUCCESS) return lst;
        const ViStatus st = changeAlternate(static_cast<ViUInt8>(value));
        visaExitLockOper(m_vi, entered);
        return st;
    }

    // Under the carriol semaphore: the new setting has other endpoints, so the poller share is
    // given up first, and refused while any events are enabled on it.
    ViStatus changeAlternate(ViUInt8 value) {
        qv::carriol::tCarriolSemLock sem;
        // The setting's endpoints replace the poller's and the pipes.
        if (m_intr && m_intr->AnyEventsEnabled()) return VI_ERROR_ATTR_READONLY;
        if (m_intr) {
            disableIntrEvents();
            const ViStatus rst = m_conn->ReleaseUsbIntr(std::exchange(m_intr, nullptr));
            if (rst < VI_SUCCESS) return rst;
        }
        // On success the pipes return to the new setting's defaults. The read-ahead buffer and
        // m_lastFull are reset so no data of the old setting remains.
        return m_conn->WithDevice([&] {
            ViStatus st = DevSetAlternate(m_conn->handle(), static_cast<ViUInt8>(value));
            if (st >= VI_SUCCESS) st = m_conn->UpdateRsrcInfo(static_cast<ViUInt8>(value));
            if (st < VI_SUCCESS) return st;
            SetDefaultBulkPipes(true);
            SetDefaultIntrInPipe();
            std::lock_guard<std::mutex> g(m_bufLock);
            m_buf.Clear();
            m_lastFull = false;
            return VI_SUCCESS;
        });
    }

    // Sends in pieces of at most kMaxRawChunk, each waited for with the session time-out. For
    // example, 0x100000 bytes go as two pieces of 0x80000. A zero count sends nothing and
    // succeeds.
    ViStatus write(const ViUInt8* buf, ViUInt32 count, ViUInt32* sent) {
        *sent = 0;
        const ViInt16 ep = m_bulkOutPipe;
        if (ep < 0) return VI_ERROR_INV_SETUP;
        // Clears an earlier abort so this write is not ended by it.
        DevSetAbort(m_outInfo, 0);
        ViStatus st = VI_SUCCESS;
        while (*sent < count) {
            const ViUInt32 chunk = std::min(count - *sent, kMaxRawChunk);
            ViUInt32 n = 0;
            st = DevOutAsync(m_conn->handle(), static_cast<ViUInt8>(ep), buf + *sent, chunk, m_outInfo);
            if (st >= VI_SUCCESS) st = DevWaitOnIo(m_conn->handle(), &n, true, m_outInfo, m_timeout);
            *sent += n;
            if (st < VI_SUCCESS) {
                // Connection loss, time-out and abort do not reset the pipe; other errors clear a
                // possible stall.
                if (st != VI_ERROR_CONN_LOST && st != VI_ERROR_TMO && st != VI_ERROR_ABORT)
                    DevResetPipeIfStalled(m_conn->handle(), static_cast<ViUInt8>(ep), kPipeStatusTmo);
                return st;
            }
            // A piece the device took only in part ends the write with success and a smaller
            // count.
            if (n < chunk) break;
        }
        return st;
    }

    // The read state machine, shared by synchronous and asynchronous reads.
    enum tReadStep : ViUInt32 {
        kStart = 0,
        kIssue = 1,
        kInFlight = 2,
        kCheckEnd = 3,
        kIssueClosing = 4,
        kClosingInFlight = 5,
        kFinish = 6,
        kDone = 7,
    };
    struct tReadSettings {
        ViUInt32 tmo = 0;
        std::chrono::steady_clock::time_point start;
        // Set when short packets end a read.
        bool endOnShort = false;      // suppress-END off and end-in mode not 0
        bool endOnShortOnly = false;  // ... and end-in mode 4
        bool termEn = false;
        // Replaced by the endpoint's packet size in setupRead.
        ViUInt16 maxPacket = 64;
        ViUInt8 ep = 0;
        ViUInt8 termChar = '\n';
        bool async = false;
    };
    struct tReadState {
        ViUInt8* dest = nullptr;
        // Bytes still wanted, bytes given to the caller, and the byte count of the transfer being
        // issued.
        ViUInt32 remaining = 0;
        ViUInt32 returned = 0;
        ViUInt32 state = kStart;
        ViUInt32 request = 0;
        bool direct = false;  // the transfer in flight goes straight to dest
        ViStatus status = VI_SUCCESS;
    };

    // Needs a selected Bulk-IN pipe. The packet size stays 64 if the endpoint is not in the
    // descriptor, and a size of 0 is refused.
    ViStatus setupRead(tReadSettings& set, bool termEn, ViUInt8 termChar, ViUInt32 tmo, bool async) {
        const ViInt16 ep = m_bulkInPipe;
        if (ep < 0) return VI_ERROR_INV_SETUP;
        set = tReadSettings{};
        set.tmo = tmo;
        set.start = std::chrono::steady_clock::now();
        set.endOnShort = !m_suppressEnd && m_endIn != VI_USB_END_NONE;
        // Example: END not suppressed and mode VI_USB_END_SHORT gives both flags; mode
        // short-or-count sets only endOnShort.
        set.endOnShortOnly = set.endOnShort && m_endIn == VI_USB_END_SHORT;
        set.termEn = termEn;
        set.termChar = termChar;
        set.ep = static_cast<ViUInt8>(ep);
        set.async = async;
        for (const tEndpoint& e : m_conn->desc().endpoints)
            if (e.address == set.ep) set.maxPacket = e.maxPacket;
        if (set.maxPacket == 0) return VI_ERROR_INV_SETUP;
        return VI_SUCCESS;
    }

    ViStatus syncRead(ViUInt8* dest, ViUInt32 count, ViUInt32* got, bool termEn, ViUInt8 termChar) {
        *got = 0;
        std::unique_lock<std::mutex> g(m_readLock);
        // A synchronous read is refused while an asynchronous one is pending, as they share the IN
        // record and the buffer.
        if (m_jobId != 0) return VI_ERROR_IN_PROGRESS;
        tReadSettings set;
        const ViStatus st = setupRead(set, termEn, termChar, m_timeout, false);
        if (st < VI_SUCCESS) return st;
        // A zero count still needs a valid pipe but starts no transfer.
        if (count == 0) return VI_SUCCESS_MAX_CNT;
        DevSetAbort(m_inInfo, 0);
        tReadState rs{dest, count};
        runRead(set, rs);
        *got = rs.returned;
        return rs.status;
    }

    // One pass of the asynchronous read; on its end fills and raises the
    // completion. True when it completed.
    bool stepAsync(std::unique_lock<std::mutex>& g) {
        if (m_asyncState.state != kDone) runRead(m_async, m_asyncState);
        if (m_asyncState.state != kDone) return false;
        if (m_asyncState.status == VI_ERROR_CONN_LOST) m_conn->ReportConnectionLost();
        implViEventPublic* records[2] = {m_completion[0], m_completion[1]};
        for (implViEventPublic* e : records) {
            if (e == nullptr) continue;
            e->eventType = VI_EVENT_IO_COMPLETION;
            e->status = m_asyncState.status;
            e->buffer = m_asyncBuf;
            e->count.retCount = m_asyncState.returned;
            e->jobId = m_jobId;
        }
        m_jobId = 0;
        m_completion[0] = m_completion[1] = nullptr;
        g.unlock();
        visaRaiseEvent(m_vi, records[0], records[1]);
        g.lock();
        return true;
    }

    // Runs the read until it is done or, asynchronous, its transfer is
    // still in flight.
    void runRead(tReadSettings& set, tReadState& rs) {
        for (;;) {
            switch (rs.state) {
                case kStart:
                    // Buffered bytes come first. Another transfer starts only if bytes remain and
                    // either short packets do not end reads, nothing has been returned yet, or the
                    // last transfer was full. For example, with end-on-short on, 10 bytes handed
                    // over after a short packet go straight to kCheckEnd.
                    if (handOver(set, rs, rs.remaining)) break;
                    rs.state = rs.remaining > 0 && (!set.endOnShort || rs.returned == 0 || m_lastFull) ? kIssue
                                                                                                      : kCheckEnd;
                    rs.status = VI_SUCCESS;
                    break;
                case kIssue:
                    // Clearing here drops leftovers that were not handed over.
                    clearBuffer();
                    calculateRequest(set, rs);
                    startRead(set, rs, kInFlight);
                    break;
                case kInFlight:
                case kClosingInFlight:
                    // Only an asynchronous read returns here, with its transfer still pending and
                    // the state unchanged.
                    if (!continueRead(set, rs)) return;  // still pending
                    break;
                case kCheckEnd: {
                    bool buffered;
                    {
                        std::lock_guard<std::mutex> b(m_bufLock);
                        // Bytes left in the buffer show the device's transfer did not end on the
                        // count.
                        buffered = !m_buf.empty();
                    }
                    // Full packets met the count: a short packet must still
                    // close the device's transfer.
                    rs.state = rs.status == VI_SUCCESS && set.endOnShortOnly && m_lastFull && !buffered &&
                                       rs.remaining == 0
                                   ? kIssueClosing
                                   : kDone;
                    break;
                }
                case kIssueClosing:
                    // A one-packet read that goes through the buffer; its bytes are handed over
                    // only if they fit the count.
                    clearBuffer();
                    rs.direct = false;
                    rs.request = set.maxPacket;
                    startRead(set, rs, kClosingInFlight);
                    break;
                case kFinish: rs.state = kDone; break;
                // kDone: the read is finished.
                default: return;
            }
        }
    }

    void clearBuffer() {
        std::lock_guard<std::mutex> g(m_bufLock);
        m_buf.Clear();
    }

    // Hands buffered bytes over: up to the termination character, the count
    // or all of them. True when that decided the read (state and status set).
    bool handOver(const tReadSettings& set, tReadState& rs, ViUInt32 r0) {
        std::lock_guard<std::mutex> g(m_bufLock);
        if (m_buf.empty()) return false;
        const ViUInt32 buffered = m_buf.count();
        const ViUInt32 limit = std::min(rs.remaining, buffered);
        ViUInt32 pos = 0;
        ViUInt32 k = buffered;
        bool decided = false;
        // Example: 5 bytes wanted and the buffer holds "ab\ncd…". The character is at 2, so 3
        // bytes go out with VI_SUCCESS_TERM_CHAR; had 3 been wanted, the status would be
        // VI_SUCCESS.
        if (set.termEn && limit > 0 && m_buf.FindChar(set.termChar, &pos, limit)) {
            k = pos + 1;
            rs.state = kCheckEnd;
            rs.status = k == rs.remaining ? VI_SUCCESS : VI_SUCCESS_TERM_CHAR;
            decided = true;
        } else if (rs.remaining < buffered) {
            k = rs.remaining;
            rs.state = rs.state == kStart || r0 != 0 ? kCheckEnd : kFinish;
            rs.status = VI_SUCCESS_MAX_CNT;
            decided = true;
        }
        m_buf.Read(rs.dest, k);
        // The buffer is cleared once drained.
        if (m_buf.empty()) m_buf.Clear();
        rs.dest += k;
        rs.remaining -= k;
        rs.returned += k;
        return decided;
    }

    // Straight into the caller's buffer when that cannot overrun it or skip
    // the termination character; else through the read-ahead buffer.
    void calculateRequest(const tReadSettings& set, tReadState& rs) {
        const ViUInt32 mps = set.maxPacket;
        ViUInt32 room = kRawBufSize;
        // Example with 64-byte packets and no termination character: 100 bytes wanted is not a
        // multiple, so the read goes via the buffer and requests 128. 256 bytes wanted goes direct
        // and requests 256. With endOnShortOnly, 256 goes via the buffer and requests 320 so the
        // closing packet fits.
        const bool viaBuffer = set.termEn || (rs.remaining < room && (set.endOnShortOnly || rs.remaining % mps != 0));
        rs.direct = !viaBuffer;
        if (rs.direct) room = rs.remaining;
        ViUInt32 n;
        if (rs.remaining > room) {
            // More wanted than the buffer holds: as many whole packets as fit.
            n = room / mps * mps;
        } else if (rs.remaining % mps != 0) {
            n = (rs.remaining / mps + 1) * mps;
            // Example, direct read of 20000: rounding up gives 20032, more than the caller's room,
            // so one packet less, 19968, is requested.
            if (n > room) n -= mps;
        } else {
            n = rs.remaining;
            if (set.endOnShortOnly && n + mps <= room) n += mps;
        }
        // At least one packet (or the room, if smaller) and at most kMaxRawChunk.
        rs.request = std::max(std::min(n, kMaxRawChunk), std::min<ViUInt32>(mps, room));
    }

    // Into a buffer of the read's own when not direct: a clear may empty the
    // read-ahead buffer meanwhile.
    void startRead(const tReadSettings& set, tReadState& rs, ViUInt32 next) {
        // m_chunk only grows, so its data pointer stays valid for the transfer until the next
        // growth.
        if (!rs.direct && m_chunk.size() < rs.request) m_chunk.resize(rs.request);
        void* dest = rs.direct ? static_cast<void*>(rs.dest) : m_chunk.data();
        const ViStatus st = DevInAsync(m_conn->handle(), set.ep, dest, rs.request, m_inInfo);
        // A transfer that cannot start is treated as one that returned no bytes with status st.
        if (st < VI_SUCCESS) {
            m_lastFull = false;
            processData(set, rs, 0, st);
            return;
        }
        rs.state = next;
    }

    // Time left of the read's time-out.
    static ViUInt32 timeLeft(const tReadSettings& set) {
        // Example: tmo 2000 with 500 ms spent leaves 1500; past the time-out this gives 0.
        if (set.tmo == VI_TMO_INFINITE) return VI_TMO_INFINITE;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set.start).count();
        return spent >= set.tmo ? 0 : set.tmo - static_cast<ViUInt32>(spent);
    }

    // Collects the transfer in flight; false when an asynchronous read finds
    // it still pending (it stays in flight).
    bool continueRead(const tReadSettings& set, tReadState& rs) {
        ViStatus st = DevCheckOnIo(m_inInfo, true, timeLeft(set));
        // An asynchronous read whose wait ran out, and that no one aborted, stays in flight for
        // the next event wait.
        if ((st == VI_ERROR_TMO || st == VI_ERROR_ABORT) && set.async && !m_inInfo.abortRequest) return false;
        ViUInt32 n = 0;
        // The transfer has ended or been given up; it is collected without further waiting.
        st = DevWaitOnIo(m_conn->handle(), &n, true, m_inInfo, 0);
        if (st < VI_SUCCESS && st != VI_ERROR_TMO && st != VI_ERROR_ABORT) {
            m_lastFull = false;
            if (st != VI_ERROR_CONN_LOST) DevResetPipeIfStalled(m_conn->handle(), set.ep, kPipeStatusTmo);
        } else {
            // A transfer that filled its request ended on a full packet, so more data may follow.
            m_lastFull = n == rs.request;
        }
        processData(set, rs, n, st);
        return true;
    }

    void processData(const tReadSettings& set, tReadState& rs, ViUInt32 n, ViStatus st) {
        // The count wanted before this transfer, used to choose the next state.
        const ViUInt32 r0 = rs.remaining;
        // A direct transfer already wrote into the caller's buffer; reaching the count ends the
        // main read.
        if (n > 0 && rs.direct) {
            rs.returned += n;
            rs.remaining -= n;
            rs.dest += n;
            if (rs.remaining == 0) {
                rs.state = kCheckEnd;
                rs.status = VI_SUCCESS;
                return;
            }
        } else if (n > 0) {
            {
                // Data in the read's own chunk replaces the buffer's contents before being handed
                // over, under the buffer lock.
                std::lock_guard<std::mutex> g(m_bufLock);
                m_buf.Clear();
                if (m_buf.AllocIfNeeded(n) < VI_SUCCESS) {
                    rs.state = kDone;
                    rs.status = VI_ERROR_ALLOC;
                    return;
                }
                std::memcpy(m_buf.writePtr(), m_chunk.data(), n);
                m_buf.IncSize(n);
            }
            if (handOver(set, rs, r0)) return;
            if (rs.remaining == 0) {
                // All wanted bytes were given with data left over; a transfer issued with nothing
                // wanted goes to kFinish.
                rs.state = r0 == 0 ? kFinish : kCheckEnd;
                rs.status = VI_SUCCESS;
                return;
            }
        }
        // Any other error ends the read with that status; a time-out or abort falls through to the
        // checks below.
        if (st < VI_SUCCESS && st != VI_ERROR_TMO && st != VI_ERROR_ABORT) {
            rs.state = kDone;
            rs.status = st;
        } else if (!set.endOnShort || m_lastFull) {
            // More data may follow, so an abort request, a spent synchronous time-out, or else a
            // further transfer decides the next step. The abort flag is cleared once it has ended
            // a read.
            if (m_inInfo.abortRequest) {
                DevSetAbort(m_inInfo, 0);
                rs.state = kDone;
                rs.status = VI_ERROR_ABORT;
            } else if (!set.async && timeLeft(set) == 0) {
                rs.state = kDone;
                rs.status = VI_ERROR_TMO;
            } else {
                rs.state = r0 == 0 ? kFinish : kIssue;
                rs.status = st;
            }
        } else {
            // A short packet ended the read.
            rs.state = kDone;
            // A positive completion status becomes VI_SUCCESS; errors pass through unchanged.
            rs.status = st > VI_SUCCESS ? VI_SUCCESS : st;
        }
    }

    ViUInt16 m_endIn;
    ViUInt16 m_ioProt = VI_PROT_NORMAL;
    // Bitwise or of the mechanism values passed to viEnableEvent.
    ViUInt16 m_intrMechs = 0;  // the interrupt-event mechanisms enabled (non-zero: one enable on the poller)
    std::mutex m_bufLock;  // the read-ahead buffer (a clear may come from another thread)
    qv::carriol::CBuffer m_buf;
    // True when the last transfer filled its request; used to decide on further or closing reads.
    bool m_lastFull = false;
    std::vector<ViUInt8> m_chunk;  // what the reading transfer receives
    // Transfer records of the Bulk-IN and Bulk-OUT pipes, used for their transfers and aborts.
    tAsyncInfo m_inInfo, m_outInfo;
    std::mutex m_readLock;  // the read state (an event wait may run on another thread)
    // The asynchronous read; job id 0 when none is pending.
    ViJobId m_jobId = 0;
    // Filled by viReadAsync, cleared when the completion is raised.
    implViEventPublic* m_completion[2] = {nullptr, nullptr};  // queue and handler records
    ViUInt8* m_asyncBuf = nullptr;
    tReadSettings m_async;
    // Settings and state of the pending asynchronous read, advanced by stepAsync under m_readLock.
    tReadState m_asyncState;
};
// Null until RegisterRawSesn runs.
visaVtbl* CUsbRawSesn::sm_vtbl = nullptr;

}  // namespace

// Must succeed before OpenRawSesn opens sessions, since open hands sm_vtbl to connect.
ViStatus RegisterRawSesn() { return CUsbRawSesn::RegisterClass(); }

ViStatus OpenRawSesn(ViSession vi, const tParseArgs& args) {
    // The parsed arguments are captured by reference and used only during this call.
    return CCarriolResourceSesn::OpenSession(std::make_unique<CUsbRawSesn>(vi),
                                             [&](CUsbRawSesn& s, tSessionInfo& i) { return s.open(args, i); });
}

// False for a session that is not a RAW session, as the dynamic_cast then yields null.
bool CUsbConnection::TakesIntr(ViSession vi, ViUInt8 ep) {
    auto* s = dynamic_cast<CUsbRawSesn*>(qv::carriol::CCarriolSesn::fromSession(vi));
    return s && s->takesIntr(ep);
}

}  // namespace usblink
