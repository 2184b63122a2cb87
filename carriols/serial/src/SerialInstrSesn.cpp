/*
 * Serves one serial INSTR session: RegisterClass builds the operation table, Open attaches the
 * session to the board's shared port resource through Connections(), and each operation is
 * answered from the session's own m_settings and m_job or passed on to that resource. Synchronous
 * reads and writes hand m_settings to the resource, which moves the bytes. An asynchronous
 * transfer is started under m_jobStartLock through StartJob, which takes the resource's read or
 * write permission without waiting and reserves the completion event. viWaitOnEvent then calls the
 * resource's wait routines for that job, and viTerminate passes the job to the resource's
 * Terminate. Close removes the session from the resource under the carriol semaphore and only then
 * unbinds.
 */
#include "SerialInstrSesn.h"

#include "SerialCarriol.h"
#include "SerialGlobals.h"

#include <qv/carriols/framework/CarriolImage.h>

#include <cstdio>
#include <iterator>

namespace nSerialLink {

namespace {

// RegisterClass passes this pointer's address to RegisterTable, and _viOpenImpl gives its value to
// every new session, so RegisterClass must run before any open.
visaVtbl* s_instrTable = nullptr;

// The only event type offered; viWaitOnEvent answers any other type except VI_ALL_ENABLED_EVENTS
// with VI_ERROR_TMO.
constexpr ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION};

using qv::carriol::tAttrRow;
constexpr ViUInt16 kU8 = qv::carriol::kAttrTypeUInt8, kI16 = qv::carriol::kAttrTypeInt16,
                   kU16 = qv::carriol::kAttrTypeUInt16, kU32 = qv::carriol::kAttrTypeUInt32,
                   kStr = qv::carriol::kAttrTypeString;
// Name, id and value type of each attribute viAttrMatchCallback can resolve by name; the line
// states are signed 16-bit values.
constexpr tAttrRow kAttrRows[] = {
    {"VI_ATTR_RSRC_CLASS", VI_ATTR_RSRC_CLASS, kStr},
    {"VI_ATTR_ASRL_BAUD", VI_ATTR_ASRL_BAUD, kU32},
    {"VI_ATTR_ASRL_DATA_BITS", VI_ATTR_ASRL_DATA_BITS, kU16},
    {"VI_ATTR_ASRL_PARITY", VI_ATTR_ASRL_PARITY, kU16},
    {"VI_ATTR_ASRL_STOP_BITS", VI_ATTR_ASRL_STOP_BITS, kU16},
    {"VI_ATTR_ASRL_FLOW_CNTRL", VI_ATTR_ASRL_FLOW_CNTRL, kU16},
    {"VI_ATTR_ASRL_REPLACE_CHAR", VI_ATTR_ASRL_REPLACE_CHAR, kU8},
    {"VI_ATTR_ASRL_XON_CHAR", VI_ATTR_ASRL_XON_CHAR, kU8},
    {"VI_ATTR_ASRL_XOFF_CHAR", VI_ATTR_ASRL_XOFF_CHAR, kU8},
    {"VI_ATTR_ASRL_AVAIL_NUM", VI_ATTR_ASRL_AVAIL_NUM, kU32},
    {"VI_ATTR_ASRL_RTS_STATE", VI_ATTR_ASRL_RTS_STATE, kI16},
    {"VI_ATTR_ASRL_DTR_STATE", VI_ATTR_ASRL_DTR_STATE, kI16},
    {"VI_ATTR_ASRL_CTS_STATE", VI_ATTR_ASRL_CTS_STATE, kI16},
    {"VI_ATTR_ASRL_DSR_STATE", VI_ATTR_ASRL_DSR_STATE, kI16},
    {"VI_ATTR_ASRL_DCD_STATE", VI_ATTR_ASRL_DCD_STATE, kI16},
    {"VI_ATTR_ASRL_RI_STATE", VI_ATTR_ASRL_RI_STATE, kI16},
};


}  // namespace

ViStatus CSerialInstrSesn::RegisterClass() {
    using S = qv::carriol::CCarriolSesn;
    // Each row binds one framework operation to the CCarriolSesn member of the same name.
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(S, Close),        QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
        QV_CARRIOL_OPER(S, Terminate),    QV_CARRIOL_OPER(S, WaitOnEvent),  QV_CARRIOL_OPER(S, Write),
        QV_CARRIOL_OPER(S, Read),         QV_CARRIOL_OPER(S, ReadAsync),    QV_CARRIOL_OPER(S, WriteAsync),
        QV_CARRIOL_OPER(S, AssertTrigger), QV_CARRIOL_OPER(S, ReadSTB),     QV_CARRIOL_OPER(S, Clear),
        QV_CARRIOL_OPER(S, SetBuf),       QV_CARRIOL_OPER(S, Flush),
    };
    return qv::carriol::RegisterTable("Serial C++ SerialInstrSesn Vector Table", rows, std::size(rows),
                                      &s_instrTable);
}

ViStatus CSerialInstrSesn::Open(ViSession vi, ViConstRsrc, ViAccessMode mode, ViUInt32) {
    return OpenSession(std::make_unique<CSerialInstrSesn>(vi),
                       [&](CSerialInstrSesn& s, qv::carriol::tSessionInfo& info) { return s._viOpenImpl(mode, info); });
}

ViStatus CSerialInstrSesn::_viOpenImpl(ViAccessMode mode, qv::carriol::tSessionInfo& info) {
    const visaSessionPublic* rec = visaGetSesnImpl(m_vi);
    if (rec == nullptr) return VI_ERROR_INV_OBJECT;
    const ViUInt16 board = rec->intfNum;
    // Boards run from 1 to kMaxBoard; the check comes before board is used as an index into
    // g.portTable.
    if (board < 1 || board > kMaxBoard) return VI_ERROR_RSRC_NFOUND;
    ViUInt16 isNew = 0;
    // isNew is set when this call created the board's resource, which means no port is open behind
    // it yet.
    m_rsrc = Connections().AddSession(board, m_vi, &isNew);
    if (m_rsrc == nullptr) return VI_ERROR_ALLOC;
    tPortRecord& r = g.portTable[board];
    const ViUInt32 self = static_cast<ViUInt32>(visaProcGetID());
    // A live owner in another process makes the open fail as busy, and so does a failed liveness
    // query; a dead owner is cleared, which ends the loop.
    while (r.ownerPid != 0 && r.ownerPid != self) {
        ViUInt16 alive = 1;
        if (visaProcIsAlive(static_cast<ViInt32>(r.ownerPid), &alive) < VI_SUCCESS || alive) return VI_ERROR_RSRC_BUSY;
        r.ownerPid = 0;
    }
    // A new resource always opens its port: an owner id of our own with no
    // resource behind it is left from an earlier start of the carriol in
    // this process, whose port is no longer ours to use.
    if (isNew) {
        // Only the first session on a resource opens the port; later sessions share it and skip
        // this block. The process id is recorded only after the open succeeds.
        const ViStatus st = m_rsrc->OpenPort(board, mode);
        if (st < VI_SUCCESS) return st;
        r.ownerPid = self;
        // A 240-byte description plus the "ASRLn  ()" prefix fits the 256-byte field; board 3 with
        // description D gives "ASRL3  (D)".
        char desc[240] = "";
        m_rsrc->GetPortDesc(desc, sizeof desc);
        std::snprintf(m_rsrc->intfDescription, sizeof m_rsrc->intfDescription, "ASRL%hd  (%s)",
                      static_cast<short>(board), desc);
    }
    info.table = s_instrTable;
    info.events = kEvents;
    return VI_SUCCESS;
}

ViStatus CSerialInstrSesn::_viCloseImpl() {
    ViStatus st = VI_SUCCESS;
    {
        // The session list is changed under the carriol semaphore, the same one held around Open.
        // Clearing m_rsrc keeps a second close from removing the session twice.
        qv::carriol::tCarriolSemLock lock;
        if (m_rsrc != nullptr) {
            ViUInt16 wasLast = 0;
            Connections().RemoveSession(m_rsrc, m_vi, &st, &wasLast);
            m_rsrc = nullptr;
        }
    }
    // Unbinding happens after the semaphore is released.
    unbind();
    return st;
}

CSerialInstrSesn::~CSerialInstrSesn() {
    // A session already closed through viClose is left alone; otherwise the close runs here and
    // any exception is swallowed so the destructor never throws.
    if (m_closed) return;
    m_destroying = 1;
    try {
        _viCloseImpl();
    } catch (...) {
    }
}

ViStatus CSerialInstrSesn::viClose() { return finishClose(_viCloseImpl()); }

ViStatus CSerialInstrSesn::viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) {
    return matchAttrRow(kAttrRows, name, found, type, id);
}

// Session attributes come from m_settings, each written at its own width; the rest go to the
// shared resource, or fail as unsupported when none is attached.
ViStatus CSerialInstrSesn::viGetAttribute(ViAttr attr, void* value) {
    const tSessionAttributeSettings& s = m_settings;
    auto u16 = [&](ViUInt16 v) {
        *static_cast<ViUInt16*>(value) = v;
        return VI_SUCCESS;
    };
    switch (attr) {
        case VI_ATTR_SEND_END_EN: return u16(s.sendEndEnable);
        case VI_ATTR_TERMCHAR: *static_cast<ViUInt8*>(value) = s.termChar; return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: *static_cast<ViUInt32*>(value) = s.timeout; return VI_SUCCESS;
        case VI_ATTR_IO_PROT: return u16(s.ioProtocol);
        // DMA is always reported off.
        case VI_ATTR_DMA_ALLOW_EN: return u16(0);
        case VI_ATTR_SUPPRESS_END_EN: return u16(s.suppressEndEnable);
        case VI_ATTR_TERMCHAR_EN: return u16(s.termCharEnable);
        case VI_ATTR_ASRL_END_IN: return u16(s.endIn);
        case VI_ATTR_ASRL_END_OUT: return u16(s.endOut);
        // The trigger id is always the software trigger.
        case VI_ATTR_TRIG_ID: *static_cast<ViInt16*>(value) = VI_TRIG_SW; return VI_SUCCESS;
        case VI_ATTR_ASRL_BREAK_LEN: return u16(s.breakLength);
        case VI_ATTR_RSRC_MANF_NAME: case VI_ATTR_RSRC_MANF_ID: case VI_ATTR_RSRC_SPEC_VERSION:
            return commonAttribute(attr, value);
        default:
            return m_rsrc ? m_rsrc->GetAttribute(attr, value) : VI_ERROR_NSUP_ATTR;
    }
}

ViStatus CSerialInstrSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    tSessionAttributeSettings& s = m_settings;
    switch (attr) {
        // Boolean attributes are stored as 0 or 1, whatever nonzero value is given.
        case VI_ATTR_SEND_END_EN: s.sendEndEnable = value != 0; return VI_SUCCESS;
        case VI_ATTR_SUPPRESS_END_EN: s.suppressEndEnable = value != 0; return VI_SUCCESS;
        case VI_ATTR_TERMCHAR_EN: s.termCharEnable = value != 0; return VI_SUCCESS;
        case VI_ATTR_TERMCHAR: s.termChar = static_cast<ViUInt8>(value); return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: s.timeout = static_cast<ViUInt32>(value); return VI_SUCCESS;
        case VI_ATTR_IO_PROT:
            // Only the normal and 488.2-strings protocols are accepted; viAssertTrigger needs the
            // latter.
            if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
            s.ioProtocol = static_cast<ViUInt16>(value);
            return VI_SUCCESS;
        // DMA can only stay off: a nonzero value yields a warning and nothing is stored.
        case VI_ATTR_DMA_ALLOW_EN: return value == 0 ? VI_SUCCESS : VI_WARN_NSUP_ATTR_STATE;
        case VI_ATTR_ASRL_END_IN:
            // Values above VI_ASRL_END_TERMCHAR are rejected and the setting is left unchanged.
            if (value > VI_ASRL_END_TERMCHAR) return VI_ERROR_NSUP_ATTR_STATE;
            s.endIn = static_cast<ViUInt16>(value);
            return VI_SUCCESS;
        case VI_ATTR_ASRL_END_OUT:
            if (value > VI_ASRL_END_BREAK) return VI_ERROR_NSUP_ATTR_STATE;
            s.endOut = static_cast<ViUInt16>(value);
            return VI_SUCCESS;
        case VI_ATTR_TRIG_ID: {
            ViUInt16 mech = 0;
            // The trigger id is read-only while a trigger event mechanism is enabled; otherwise
            // only a value whose low 16 bits are all set is accepted, and nothing is stored.
            if (visaGetEventMech(m_vi, VI_EVENT_TRIG, &mech) >= VI_SUCCESS && mech != 0) return VI_ERROR_ATTR_READONLY;
            return (value & 0xFFFF) == 0xFFFF ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        }
        case VI_ATTR_ASRL_BREAK_LEN:
            // Break length must lie in 1..500; the default is 250.
            if (value < 1 || value > 500) return VI_ERROR_NSUP_ATTR_STATE;
            s.breakLength = static_cast<ViUInt16>(value);
            return VI_SUCCESS;
        default:
            return m_rsrc ? m_rsrc->SetAttribute(m_vi, attr, value) : VI_ERROR_NSUP_ATTR;
    }
}

ViStatus CSerialInstrSesn::viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) {
    ViUInt32 n = 0;
    // noEnd 0 lets the session's end settings apply; retCount may be null.
    const ViStatus st = m_rsrc->Write(m_settings, buf, count, &n, 0);
    if (retCount) *retCount = n;
    return st;
}

ViStatus CSerialInstrSesn::viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) {
    ViUInt32 n = 0;
    const ViStatus st = m_rsrc->Read(m_settings, buf, count, &n);
    if (retCount) *retCount = n;
    return st;
}

ViStatus CSerialInstrSesn::viTerminate(ViUInt16, ViJobId) {
    // degree and jobId are ignored; the resource is handed this session's current job.
    m_rsrc->Terminate(m_job);
    return VI_SUCCESS;
}

ViStatus CSerialInstrSesn::StartJob(ViUInt32 count, std::atomic<ViUInt16>& busy, std::atomic<ViUInt16>& abort) {
    // Order matters: a pending job, a missing mechanism, a non-queue mechanism and a zero count
    // are all refused before the permission is taken.
    if (m_job.jobId != 0) return VI_ERROR_IN_PROGRESS;
    ViUInt16 mech = 0;
    if (visaGetEventMech(m_vi, VI_EVENT_IO_COMPLETION, &mech) < VI_SUCCESS || mech == 0) return VI_ERROR_QUEUE_ERROR;
    if (mech != VI_QUEUE || count == 0) return VI_ERROR_NIMPL_OPER;
    // Timeout 0 means a transfer already holding the permission makes the start fail at once
    // instead of waiting.
    if (m_rsrc->AcquireIOPermission(busy, abort, 0) < VI_SUCCESS) return VI_ERROR_IN_PROGRESS;
    if (visaCreateEvent(m_vi, VI_EVENT_IO_COMPLETION, &m_job.queueEvent, &m_job.handlerEvent) < VI_SUCCESS) {
        // The permission is given back when the event cannot be created, so the failed start does
        // not block later transfers on the port.
        m_rsrc->ReleaseIOPermission(busy);
        return VI_ERROR_QUEUE_ERROR;
    }
    return VI_SUCCESS;
}

ViStatus CSerialInstrSesn::viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) {
    // Serializes starts so two threads cannot both see no pending job and start one each.
    qv::dsc::osdep::CriticalSectionLock lock(m_jobStartLock);
    const ViStatus st = StartJob(count, m_rsrc->readBusy, m_rsrc->readAbort);
    if (st < VI_SUCCESS) return st;
    // A nonzero jobId is what StartJob and viWaitOnEvent treat as a pending job.
    m_job.jobId = jobId ? *jobId : 0;
    m_job.buffer = buf;
    m_job.count = count;
    m_job.done = 0;
    m_job.isRead = 1;
    return VI_SUCCESS;
}

ViStatus CSerialInstrSesn::viWriteAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId) {
    qv::dsc::osdep::CriticalSectionLock lock(m_jobStartLock);
    // A write that would end with the last bit cannot run asynchronously.
    if (m_settings.sendEndEnable && m_settings.endOut == VI_ASRL_END_LAST_BIT) return VI_ERROR_NIMPL_OPER;
    const ViStatus st = StartJob(count, m_rsrc->writeBusy, m_rsrc->writeAbort);
    if (st < VI_SUCCESS) return st;
    m_job.jobId = jobId ? *jobId : 0;
    m_job.buffer = const_cast<ViBuf>(buf);
    m_job.count = count;
    m_job.done = 0;
    m_job.isRead = 0;
    ViUInt32 n = 0;
    const ViStatus w = m_rsrc->WriteAsync(buf, count, &n);
    // VI_SUCCESS_SYNC means all bytes went out at once; an error finishes the job right away,
    // giving back the permission and raising its event; any other status leaves the write pending
    // in state 1 for WaitOnWriteEvent. The start itself reports VI_SUCCESS in all three cases.
    if (w == VI_SUCCESS_SYNC) {
        m_job.done = n;
        m_job.writeState = 0;
    } else if (w < VI_SUCCESS) {
        m_job.done = n;
        m_rsrc->FinishJob(m_vi, m_job, w, m_rsrc->writeBusy);
    } else {
        m_job.writeState = 1;
    }
    return VI_SUCCESS;
}

ViStatus CSerialInstrSesn::viWaitOnEvent(ViEventType type, ViUInt32 timeout, ViPEventType, ViPEvent) {
    if (type != VI_EVENT_IO_COMPLETION && type != VI_ALL_ENABLED_EVENTS) return VI_ERROR_TMO;
    // A second thread waiting on the same session gets VI_ERROR_TMO at once instead of blocking.
    if (!m_eventWaitLock.tryEnter()) return VI_ERROR_TMO;
    ViStatus st = VI_ERROR_TMO;
    // The resource is waited on only when a job is pending with a queue event and no handler
    // event; in every other case the result is VI_ERROR_TMO.
    if (m_job.jobId != 0 && m_job.queueEvent != nullptr && m_job.handlerEvent == nullptr)
        st = m_job.isRead ? m_rsrc->WaitOnReadEvent(m_vi, m_job, m_settings, timeout)
                          : m_rsrc->WaitOnWriteEvent(m_vi, m_job, m_settings, timeout);
    m_eventWaitLock.leave();
    return st;
}

ViStatus CSerialInstrSesn::viAssertTrigger(ViUInt16 protocol) {
    if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
    if (m_settings.ioProtocol != VI_PROT_4882_STRS) return VI_ERROR_INV_SETUP;
    ViUInt32 n = 0;
    // Sends the five bytes "*TRG\n" with noEnd 1, unlike viWrite, which passes 0.
    return m_rsrc->Write(m_settings, reinterpret_cast<const ViUInt8*>("*TRG\n"), 5, &n, 1);
}

// The remaining operations go straight to the shared resource.
ViStatus CSerialInstrSesn::viReadSTB(ViPUInt16 status) { return m_rsrc->ReadStatusByte(m_settings, status); }
ViStatus CSerialInstrSesn::viClear() { return m_rsrc->Clear(m_settings); }
ViStatus CSerialInstrSesn::viSetBuf(ViUInt16 mask, ViUInt32 size) { return m_rsrc->SetBuf(mask, size); }
ViStatus CSerialInstrSesn::viFlush(ViUInt16 mask) { return m_rsrc->Flush(mask); }

}  // namespace nSerialLink
