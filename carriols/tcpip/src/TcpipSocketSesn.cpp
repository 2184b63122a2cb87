/*
 * Implements the SOCKET session class, a raw TCP connection. viOpen loads MagicWaitDelayUsec once
 * and connects, possibly to an address taken from the ini. It then sets buffer sizes, timeouts and
 * socket options and fills the framework's session info. Reads pass through readLocked, into the
 * internal m_readBuf when a termination character is enabled and straight into the caller's buffer
 * otherwise. Both paths use receiveForRead, which splits long waits into 50 ms slices so that an
 * abort request from viTerminate is seen. An async read is only recorded by viReadAsync;
 * viWaitOnEvent or viTerminate drive it through runAsyncJob, which finishes in CompleteIO by
 * raising the completion event. m_ioLock serializes I/O and attribute calls, while the in-progress
 * counts and abort flags are shared with viTerminate.
 */
#include "TcpipSocketSesn.h"

#include "TcpipCarriol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace qvvisa::tcpip {

using qv::carriol::tInProgress;
using qv::dsc::osdep::CriticalSectionLock;

visaVtbl* CTcpipSocketSesn::sm_vtbl = nullptr;
// -1 means the ini value has not been read yet; the first viOpen loads it.
std::atomic<ViInt32> CTcpipSocketSesn::sm_nMagicWaitDelayUsec{-1};

namespace {

// IEEE 488.2 strings for trigger, status byte and clear; callers pass sizeof minus 1 so the
// terminating NUL is not sent.
constexpr char kTrg[] = "*TRG\n";
constexpr char kStb[] = "*STB?\n";
constexpr char kCls[] = "*CLS\n";
// The longest status-byte reply taken: "255\r\n".
constexpr ViUInt32 kStbReplyMax = 5;
// A blocked read looks for a termination this often (ms).
constexpr ViUInt32 kAbortSliceMs = 50;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up; 0 once it passed.
ViUInt32 msLeft(Clock::time_point deadline) {
    // Rounded up, so 0.3 ms left counts as 1 ms and is not taken as already passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<ViUInt32>(left) : 0;
}

// The names this class adds to find expressions, returned by attrRows.
constexpr CBaseTcpipResourceSesn::tAttrRow sm_attrs[] = {
    {"VI_ATTR_TCPIP_ADDR", VI_ATTR_TCPIP_ADDR, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_HOSTNAME", VI_ATTR_TCPIP_HOSTNAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_PORT", VI_ATTR_TCPIP_PORT, qv::carriol::kAttrTypeUInt16},
};

// Bits of viFlush/viSetBuf masks that concern the receive side.
constexpr ViUInt16 kDiscardInputMask = VI_IO_IN_BUF_DISCARD | VI_IO_IN_BUF;

}  // namespace

CTcpipSocketSesn::CTcpipSocketSesn(ViSession vi) : CBaseTcpipResourceSesn(vi) {}

CTcpipSocketSesn::~CTcpipSocketSesn() {
    // m_destroying is set before closeLocked runs from the destructor; a session already closed is
    // not closed again.
    if (m_closed == 0) {
        m_destroying = 1;
        closeLocked();
    }
}

ViStatus CTcpipSocketSesn::RegisterClass() {
    using S = qv::carriol::CCarriolSesn;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(S, Close),        QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
        QV_CARRIOL_OPER(S, Terminate),    QV_CARRIOL_OPER(S, WaitOnEvent),  QV_CARRIOL_OPER(S, Write),
        QV_CARRIOL_OPER(S, Read),         QV_CARRIOL_OPER(S, ReadAsync),    QV_CARRIOL_OPER(S, AssertTrigger),
        QV_CARRIOL_OPER(S, ReadSTB),      QV_CARRIOL_OPER(S, Clear),        QV_CARRIOL_OPER(S, SetBuf),
        QV_CARRIOL_OPER(S, Flush),
    };
    // Unlike InstrOperRows, this table adds WaitOnEvent and ReadAsync and leaves out the event
    // enabling, locking and GpibControlREN operations.
    return qv::carriol::RegisterTable("QvViEnet C++ Vector Table for SOCKET", rows, std::size(rows), &sm_vtbl);
}

void CTcpipSocketSesn::computeShortWait() {
    // Microseconds become whole milliseconds, capped by the timeout: 10000 µs gives 10 ms, but
    // with a 5 ms timeout it gives 5 ms; under 1000 µs gives 0.
    const ViInt32 usec = std::max<ViInt32>(sm_nMagicWaitDelayUsec.load(), 0);
    m_shortWait = std::min<ViUInt32>(m_timeout, static_cast<ViUInt32>(usec) / 1000);
}

bool CTcpipSocketSesn::moreInputSoon() {
    // The zero-wait poll is far cheaper than a timed wait and answers most
    // calls while a message streams in.
    return m_sock->isReadReady(0) || (m_shortWait != 0 && m_sock->isReadReady(m_shortWait));
}

ViStatus CTcpipSocketSesn::viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode, ViUInt32 openTimeout,
                                  qv::carriol::tSessionInfo& info) {
    // The stored value is clamped to at least 0, so it is never -1 again and the ini is read only
    // once.
    if (sm_nMagicWaitDelayUsec.load() == -1) {
        char path[1024];
        // A missing ini path fails the open before any connection is tried.
        if (!ConfigIniPath(path)) return VI_ERROR_SYSTEM_ERROR;
        ViInt32 usec = 10000;
        visaGetIniLong(path, kIniSection, "MagicWaitDelayUsec", 10000, &usec);
        sm_nMagicWaitDelayUsec = std::max<ViInt32>(usec, 0);
    }
    computeShortWait();

    m_port = rsrc.port;
    m_hostName = rsrc.normalizedAddress;
    char alternate[256];
    // The alternate address is used only for a ".local" host with a configured IpAddress;
    // m_hostName still reports the host from the resource string.
    const std::string target = UseAlternateAddress(rsrc, alternate, sizeof alternate) ? alternate : m_hostName;

    // An open timeout of 0 is replaced by 2000 ms.
    if (SocketWrapper::ConnectSocket(target, m_port, openTimeout == 0 ? 2000 : openTimeout, m_sock, &m_peerAddress) !=
        VI_SUCCESS) {
        // Any connect failure is cleaned up and reported as VI_ERROR_RSRC_NFOUND, whatever the
        // cause.
        SocketWrapper::CleanupSocket(m_sock);
        return VI_ERROR_RSRC_NFOUND;
    }

    m_sock->receiveBufferSize(static_cast<int>(m_recvBufSize));
    m_sock->sendBufferSize(static_cast<int>(m_sendBufSize));
    SocketWrapper::SetSocketTimeouts(m_sock, m_timeout, 0);
    // m_recvWait is the wait receiveForRead uses; it follows the session timeout except while
    // runAsyncJob sets it to 0.
    m_recvWait = m_timeout;
    m_sock->setTcpNoDelay(true);
    // The recorded flags are what the socket reports back, not what was requested.
    m_noDelay = m_sock->getTcpNoDelay() ? 1 : 0;
    m_sock->setKeepAlive(true);
    m_keepAlive = m_sock->getKeepAlive() ? 1 : 0;

    static constexpr ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION};
    // The session info carries the SOCKET table, its single event type, a lock value derived from
    // the socket, and the port.
    info = {sm_vtbl, kEvents, SocketWrapper::ComputeLockValueFromSocket(m_sock), m_port};
    return VI_SUCCESS;
}

ViStatus CTcpipSocketSesn::closeLocked() {
    // Closes, then cleans up and unbinds; the close status is what is returned.
    const ViStatus st = SocketWrapper::CloseSocket(m_sock);
    SocketWrapper::CleanupSocket(m_sock);
    unbind();
    return st;
}

std::span<const qv::carriol::tAttrRow> CTcpipSocketSesn::attrRows() const { return sm_attrs; }

ViStatus CTcpipSocketSesn::viGetAttribute(ViAttr attr, void* value) {
    // A null buffer is rejected before the lock is taken.
    if (value == nullptr) return VI_ERROR_USER_BUF;
    CriticalSectionLock lock(m_ioLock);
    switch (attr) {
        case VI_ATTR_IO_PROT:
            *static_cast<ViUInt16*>(value) = m_ioProt;
            return VI_SUCCESS;
        case VI_ATTR_SUPPRESS_END_EN:
            *static_cast<ViBoolean*>(value) = m_suppressEnd;
            return VI_SUCCESS;
        case VI_ATTR_RSRC_CLASS:
            copyText(value, "SOCKET");
            return VI_SUCCESS;
        case VI_ATTR_RSRC_NAME:
            // For example port 5025 on host "scope" gives "TCPIP0::scope::5025::SOCKET".
            copyRsrcName(value, std::to_string(m_port), "SOCKET");
            return VI_SUCCESS;
        default:
            return CBaseTcpipResourceSesn::viGetAttribute(attr, value);
    }
}

ViStatus CTcpipSocketSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    CriticalSectionLock lock(m_ioLock);
    switch (attr) {
        case VI_ATTR_TCPIP_PORT:
            return VI_ERROR_ATTR_READONLY;
        case VI_ATTR_TERMCHAR_EN:
            m_termCharEn = value != 0;
            // Enabling allocates the internal read buffer at the receive buffer size, at least 1
            // byte; disabling leaves any buffered bytes, which the plain read path hands out
            // first.
            return m_termCharEn ? m_readBuf.AllocIfNeeded(std::max<ViUInt32>(m_recvBufSize, 1)) : VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: {
            // An invalid timeout leaves every setting unchanged.
            if (!validTimeout(value)) return VI_ERROR_NSUP_ATTR_STATE;
            m_timeout = static_cast<ViUInt32>(value);
            m_recvWait = m_timeout;
            // The socket is updated only while connected, and the short wait is recomputed because
            // it is capped by the timeout.
            if (m_sock) SocketWrapper::SetSocketTimeouts(m_sock, m_timeout, 0);
            computeShortWait();
            return VI_SUCCESS;
        }
        case VI_ATTR_IO_PROT:
            // Only normal and 488.2-strings protocols are accepted; 488.2 strings is what enables
            // viAssertTrigger, viReadSTB and the *CLS of viClear.
            if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
            m_ioProt = static_cast<ViUInt16>(value);
            return VI_SUCCESS;
        case VI_ATTR_DMA_ALLOW_EN:
            // Only "off" is accepted; asking for DMA gives a warning and changes nothing.
            return value == 0 ? VI_SUCCESS : VI_WARN_NSUP_ATTR_STATE;
        case VI_ATTR_SUPPRESS_END_EN:
            m_suppressEnd = value != 0;
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_NODELAY:
        case VI_ATTR_TCPIP_KEEPALIVE:
            return setSocketOption(m_sock, attr, value, m_noDelay, m_keepAlive);
        default:
            return CBaseTcpipResourceSesn::viSetAttribute(attr, value);
    }
}

ViStatus CTcpipSocketSesn::viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) {
    CriticalSectionLock lock(m_ioLock);
    // The write counts as in progress under m_writeAbort until busy is destroyed; viTerminate
    // waits on these.
    tInProgress busy(m_writesInProgress, m_writeAbort);
    ViUInt32 sent = 0;
    ViStatus st = VI_ERROR_CONN_LOST;
    // Without a socket the result is VI_ERROR_CONN_LOST; a zero count succeeds without sending.
    if (m_sock) st = count == 0 ? VI_SUCCESS : SocketWrapper::TcpipWrite(m_sock, buf, count, &sent, false);
    if (written != nullptr) *written = sent;
    return st;
}

ViStatus CTcpipSocketSesn::viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) {
    CriticalSectionLock lock(m_ioLock);
    tInProgress busy(m_readsInProgress, m_readAbort);
    ViUInt32 got = 0;
    const ViStatus st = readLocked(buf, count, &got);
    if (read != nullptr) *read = got;
    return st;
}

ViStatus CTcpipSocketSesn::readLocked(ViPBuf buf, ViUInt32 count, ViUInt32* got) {
    *got = 0;
    if (!m_sock) return VI_ERROR_CONN_LOST;
    return m_termCharEn ? ReadWithTermchar(buf, count, got) : ReadWithoutTermchar(buf, count, got);
}

ViStatus CTcpipSocketSesn::ReadFromInternalBuf(ViPBuf buf, ViUInt32 len, ViUInt32* count, bool useTermChar) {
    *count = 0;
    // VI_ERROR_TMO here means "nothing buffered" to the read loops, which then go to the socket.
    if (m_readBuf.empty()) return VI_ERROR_TMO;
    // A zero count is satisfied at once with VI_SUCCESS_MAX_CNT.
    if (len == 0) return VI_SUCCESS_MAX_CNT;
    ViUInt32 pos = 0;
    // FindChar looks only at the first len bytes: buffer "AB\nCD" with len 10 finds pos 2, returns
    // 3 bytes, and "CD" stays buffered.
    if (useTermChar && m_readBuf.FindChar(m_termChar, &pos, len)) {
        // The limit keeps the hit inside the caller's count.
        m_readBuf.Read(buf, pos + 1);
        *count = pos + 1;
        return VI_SUCCESS_TERM_CHAR;
    }
    const ViUInt32 take = std::min(m_readBuf.count(), len);
    m_readBuf.Read(buf, take);
    *count = take;
    // Fewer bytes than asked gives VI_ERROR_TMO, meaning more is needed: 3 buffered with len 10
    // copies 3 and asks for more; exactly len gives VI_SUCCESS_MAX_CNT.
    return take < len ? VI_ERROR_TMO : VI_SUCCESS_MAX_CNT;
}

ViStatus CTcpipSocketSesn::ReadWithTermchar(ViPBuf buf, ViUInt32 len, ViUInt32* count) {
    ViUInt32 got = 0;
    ViStatus st = ReadFromInternalBuf(buf, len, &got, true);
    *count = got;
    // A read fully served from the buffer does not touch the socket.
    if (st >= VI_SUCCESS) return st;
    // An unallocated buffer (size 0) is allocated before the first receive.
    if (m_readBuf.size() == 0) {
        st = m_readBuf.AllocIfNeeded(std::max<ViUInt32>(m_recvBufSize, 1));
        if (st < VI_SUCCESS) return st;
    }
    for (bool streaming = false;; streaming = true) {
        // buf and len advance past what the last call delivered, while *count accumulates the
        // total.
        buf += got;
        len -= got;
        bool ready = false;
        // Once bytes were delivered and END is not suppressed, a pause longer than the short wait
        // ends the read with VI_SUCCESS; if more input is coming, the receive is known not to
        // block.
        if (m_suppressEnd == 0 && *count != 0) {
            if (!moreInputSoon()) return VI_SUCCESS;
            ready = true;
        } else if (streaming) {
            // From the second round on, a zero-wait poll lets data that is already waiting be
            // taken by a plain receive.
            ready = m_sock->isReadReady(0);
        }
        // Everything buffered was handed out above, so the whole buffer is free.
        ViUInt32 received = 0;
        st = receiveForRead(m_readBuf.writePtr(), m_readBuf.room(), &received, ready);
        if (st < VI_SUCCESS) return st;
        m_readBuf.IncSize(received);
        st = ReadFromInternalBuf(buf, len, &got, true);
        *count += got;
        if (st >= VI_SUCCESS) return st;
    }
}

ViStatus CTcpipSocketSesn::ReadWithoutTermchar(ViPBuf buf, ViUInt32 len, ViUInt32* count) {
    // Bytes left in m_readBuf by earlier terminated reads are handed out before the socket is
    // read.
    ViUInt32 total = std::min(m_readBuf.count(), len);
    m_readBuf.Read(buf, total);
    *count = total;
    if (total == len) return VI_SUCCESS_MAX_CNT;
    for (bool streaming = false;; streaming = true) {
        const ViUInt32 rest = len - total;
        bool ready = false;
        if (m_suppressEnd == 0 && total != 0) {
            if (!moreInputSoon()) return VI_SUCCESS;
            ready = true;
        } else if (streaming) {
            ready = m_sock->isReadReady(0);
        }
        ViUInt32 got = 0;
        // Received straight into the caller's buffer, after what is already there.
        const ViStatus st = receiveForRead(buf + total, rest, &got, ready);
        total += got;
        *count = total;
        if (st < VI_SUCCESS) return st;
        if (got == rest) {
            // With the full count received, VI_SUCCESS_MAX_CNT is returned unless an abort is
            // pending and no more input waits. Example: rest 100, got 100, abort set, socket empty
            // gives VI_ERROR_ABORT with *count still 100, and the flag is cleared.
            if (m_readAbort == 0 || m_sock->isReadReady(0)) return VI_SUCCESS_MAX_CNT;
            m_readAbort = 0;
            return VI_ERROR_ABORT;
        }
    }
}

ViStatus CTcpipSocketSesn::receiveForRead(void* dst, ViUInt32 len, ViUInt32* got, bool ready) {
    if (ready) {
        // Input (or the end of the stream) is there and only this thread
        // reads the socket: a plain receive cannot block, and skips the
        // timer that a timed receive arms and cancels.
        m_sock->receiveTimeout(qv::net::kNoTimeout);
        return SocketWrapper::TcpipRead(m_sock, dst, len, got, false);
    }
    const ViUInt32 wait = m_recvWait;
    // Waits of up to 50 ms are done in a single receive.
    if (wait <= kAbortSliceMs) {
        m_sock->receiveTimeout(wait);
        return SocketWrapper::TcpipRead(m_sock, dst, len, got, false);
    }
    // The socket belongs to the reading thread, so a termination cannot
    // wake the receive: it is cut into slices and the abort request is
    // looked at between them.
    const bool endless = wait == VI_TMO_INFINITE;
    // For an infinite wait the deadline is set but never read.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(endless ? 0 : wait);
    for (;;) {
        ViUInt32 slice = kAbortSliceMs;
        if (!endless) {
            // Example: a 120 ms wait runs slices of 50, 50 and 20 ms, then finds 0 left and
            // reports VI_ERROR_TMO.
            const ViUInt32 left = msLeft(deadline);
            if (left == 0) {
                *got = 0;
                return VI_ERROR_TMO;
            }
            slice = std::min(slice, left);
        }
        m_sock->receiveTimeout(slice);
        const ViStatus st = SocketWrapper::TcpipRead(m_sock, dst, len, got, false);
        // Without read-all, VI_ERROR_TMO means this slice brought nothing.
        if (st != VI_ERROR_TMO) return st;
        // The abort request is checked after each empty slice and cleared once it is honoured.
        if (m_readAbort != 0) {
            m_readAbort = 0;
            return VI_ERROR_ABORT;
        }
    }
}

ViStatus CTcpipSocketSesn::viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) {
    // The carriol semaphore is taken before the I/O lock.
    tCarriolSemLock sem;
    CriticalSectionLock lock(m_ioLock);
    // Only one async job at a time.
    if (m_async.active) return VI_ERROR_IN_PROGRESS;
    ViUInt16 mech = 0;
    // Without any mechanism enabled for I/O completion the call fails with VI_ERROR_QUEUE_ERROR; a
    // handler mechanism or a zero count gives VI_ERROR_NIMPL_OPER.
    if (visaGetEventMech(m_vi, VI_EVENT_IO_COMPLETION, &mech) < VI_SUCCESS || mech == 0) return VI_ERROR_QUEUE_ERROR;
    if (mech != VI_QUEUE || count == 0) return VI_ERROR_NIMPL_OPER;
    implViEventPublic* queueRecord = nullptr;
    implViEventPublic* handlerRecord = nullptr;
    if (visaCreateEvent(m_vi, VI_EVENT_IO_COMPLETION, &queueRecord, &handlerRecord) < VI_SUCCESS)
        return VI_ERROR_QUEUE_ERROR;
    // The job id is read from *jobId when given, otherwise 0.
    m_async.jobId = jobId != nullptr ? *jobId : 0;
    m_async.queueRecord = queueRecord;
    m_async.handlerRecord = handlerRecord;
    m_async.buffer = buf;
    m_async.count = count;
    m_async.transferred = 0;
    m_async.active = 1;
    // The job counts as a read in progress until CompleteIO.
    ++m_readsInProgress;
    return VI_SUCCESS;
}

ViStatus CTcpipSocketSesn::runAsyncJob() {
    CriticalSectionLock lock(m_ioLock);
    // With no active job, no queue record, or a handler record present, nothing is done and
    // VI_ERROR_TMO is returned.
    if (!m_async.active || m_async.queueRecord == nullptr || m_async.handlerRecord != nullptr) return VI_ERROR_TMO;
    if (!m_sock) return CompleteIO(VI_ERROR_CONN_LOST);
    for (;;) {
        // With nothing buffered or waiting, an abort request completes the job with
        // VI_ERROR_ABORT; otherwise the job stays pending.
        if (m_readBuf.empty() && !m_sock->isReadReady(0)) {
            if (m_readAbort != 0) {
                m_readAbort = 0;
                return CompleteIO(VI_ERROR_ABORT);
            }
            return VI_ERROR_TMO;
        }
        // Input is there: take what has come without waiting for more.
        m_recvWait = 0;
        ViUInt32 got = 0;
        const ViStatus st =
            readLocked(m_async.buffer + m_async.transferred, m_async.count - m_async.transferred, &got);
        m_recvWait = m_timeout;
        SocketWrapper::SetSocketTimeouts(m_sock, m_timeout, 0);
        m_async.transferred += got;
        // A partly filled job stays pending and reports VI_ERROR_TMO; with an abort pending the
        // loop runs again and completes the job with VI_ERROR_ABORT once nothing more is waiting.
        if ((st == VI_ERROR_TMO || st == VI_SUCCESS_MAX_CNT) && m_async.transferred < m_async.count) {
            if (m_readAbort != 0) continue;
            return VI_ERROR_TMO;
        }
        return CompleteIO(st);
    }
}

ViStatus CTcpipSocketSesn::CompleteIO(ViStatus status) {
    // Each record that exists gets the same count, buffer, job id and status.
    for (implViEventPublic* rec : {m_async.queueRecord, m_async.handlerRecord}) {
        if (rec == nullptr) continue;
        rec->count.retCount = m_async.transferred;
        rec->buffer = m_async.buffer;
        rec->jobId = m_async.jobId;
        rec->status = status;
        rec->eventType = VI_EVENT_IO_COMPLETION;
    }
    implViEventPublic* queueRecord = m_async.queueRecord;
    implViEventPublic* handlerRecord = m_async.handlerRecord;
    // The job state is cleared and the in-progress count dropped before the event is raised, so
    // the session shows no active job by then.
    m_async = tAsyncInfo{};
    --m_readsInProgress;
    visaRaiseEvent(m_vi, queueRecord, handlerRecord);
    return VI_SUCCESS;
}

// The arguments are ignored: each call advances the pending async job, returning VI_ERROR_TMO
// while it is still open and VI_SUCCESS once CompleteIO ran.
ViStatus CTcpipSocketSesn::viWaitOnEvent(ViEventType, ViUInt32, ViPEventType, ViPEvent) { return runAsyncJob(); }

ViStatus CTcpipSocketSesn::viTerminate(ViUInt16, ViJobId) {
    requestAbort();
    bool pending;
    {
        CriticalSectionLock lock(m_ioLock);
        pending = m_async.active != 0;
    }
    // After requestAbort, a pending async job gets one run, so it can complete with VI_ERROR_ABORT
    // when no input waits.
    if (pending) runAsyncJob();

    const ViUInt32 limit = m_timeout;
    const ViUInt32 start = visaGetTickCount();
    // Waits in 1 ms sleeps, up to the session timeout, while a busy read or write still holds its
    // abort flag; the unsigned tick difference stays right across a counter wrap.
    while ((m_readsInProgress != 0 && m_readAbort != 0) || (m_writesInProgress != 0 && m_writeAbort != 0)) {
        if (limit != VI_TMO_INFINITE && visaGetTickCount() - start >= limit) break;
        visaSleep(1);
    }
    // Abort flags are cleared only where no operation is left to clear them.
    if (m_readsInProgress == 0) m_readAbort = 0;
    if (m_writesInProgress == 0) m_writeAbort = 0;
    return VI_SUCCESS;
}

ViStatus CTcpipSocketSesn::viAssertTrigger(ViUInt16 protocol) {
    // Only the default trigger protocol is accepted.
    if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
    CriticalSectionLock lock(m_ioLock);
    if (m_ioProt != VI_PROT_4882_STRS) return VI_ERROR_INV_SETUP;
    if (!m_sock) return VI_ERROR_CONN_LOST;
    ViUInt32 sent = 0;
    return SocketWrapper::TcpipWrite(m_sock, kTrg, sizeof kTrg - 1, &sent, false);
}

ViStatus CTcpipSocketSesn::viReadSTB(ViPUInt16 stb) {
    CriticalSectionLock lock(m_ioLock);
    if (m_ioProt != VI_PROT_4882_STRS) return VI_ERROR_INV_SETUP;
    if (!m_sock) return VI_ERROR_CONN_LOST;
    ViUInt32 sent = 0;
    // The query is sent before any reply is gathered.
    ViStatus st = SocketWrapper::TcpipWrite(m_sock, kStb, sizeof kStb - 1, &sent, true);
    if (st < VI_SUCCESS) return st;
    // The reply may come in several segments: gather it up to its line feed
    // (or kStbReplyMax bytes), all within the session's timeout. A reply cut
    // short by the timeout is a timeout, not a smaller number.
    char reply[kStbReplyMax + 1] = {};
    ViUInt32 have = 0;
    const bool endless = m_timeout == VI_TMO_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(endless ? 0 : m_timeout);
    while (have < kStbReplyMax && std::memchr(reply, '\n', have) == nullptr) {
        const ViUInt32 wait = endless ? VI_TMO_INFINITE : msLeft(deadline);
        // Once some bytes arrived and the deadline has passed, the partial reply is a timeout.
        if (have != 0 && wait == 0) {
            st = VI_ERROR_TMO;
            break;
        }
        m_sock->receiveTimeout(wait);
        ViUInt32 got = 0;
        st = SocketWrapper::TcpipRead(m_sock, reply + have, kStbReplyMax - have, &got, false);
        have += got;
        if (st < VI_SUCCESS) break;
    }
    // Restores the session timeout that the loop changed.
    m_sock->receiveTimeout(m_timeout);
    if (st < VI_SUCCESS) return st;
    unsigned short value = 0;
    // "255\r\n" parses as 255, a non-numeric reply gives VI_ERROR_INV_PROT, and only the low byte
    // is kept: "300" gives 44.
    if (std::sscanf(reply, "%hu", &value) != 1) return VI_ERROR_INV_PROT;
    if (stb != nullptr) *stb = value & 0xFF;
    return VI_SUCCESS;
}

ViStatus CTcpipSocketSesn::flushLocked(ViUInt16 mask) {
    // Only the input-side bits act; output discard bits alone do nothing.
    if ((mask & kDiscardInputMask) == 0) return VI_SUCCESS;
    m_readBuf.Clear();
    // Both the internal buffer and the socket's pending input are discarded.
    return SocketWrapper::FlushInputQueue(m_sock, 0);
}

ViStatus CTcpipSocketSesn::viFlush(ViUInt16 mask) {
    CriticalSectionLock lock(m_ioLock);
    return flushLocked(mask);
}

ViStatus CTcpipSocketSesn::viClear() {
    CriticalSectionLock lock(m_ioLock);
    const ViStatus flushed = flushLocked(VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD);
    // Input is always discarded; *CLS is sent only in 488.2-strings mode with ClearSendsCLS
    // nonzero, and then the flush status is not returned.
    if (m_ioProt != VI_PROT_4882_STRS) return flushed;
    char path[1024];
    if (!ConfigIniPath(path)) return VI_ERROR_SYSTEM_ERROR;
    ViInt16 sendCls = 0;
    visaGetIniShort(path, kIniSection, "ClearSendsCLS", 0, &sendCls);
    if (sendCls == 0) return flushed;
    if (!m_sock) return VI_ERROR_CONN_LOST;
    ViUInt32 sent = 0;
    return SocketWrapper::TcpipWrite(m_sock, kCls, sizeof kCls - 1, &sent, false);
}

ViStatus CTcpipSocketSesn::viSetBuf(ViUInt16 mask, ViUInt32 size) {
    // The limit keeps the size within the int that the socket buffer setters take.
    if (size > 0x7FFFFFFF) return VI_ERROR_INV_PARAMETER;
    CriticalSectionLock lock(m_ioLock);
    // A mask with VI_IO_IN_BUF also discards buffered input before the size changes.
    ViStatus st = flushLocked(mask);
    if (st < VI_SUCCESS) return st;
    if (mask & VI_IO_IN_BUF) {
        if (m_sock) m_sock->receiveBufferSize(static_cast<int>(size));
        // Stored even without a socket, so later buffer allocations use the new size.
        m_recvBufSize = size;
        // A read buffer of 0 bytes could never take a byte in: 1 at least.
        if (m_termCharEn) st = m_readBuf.AllocIfNeeded(std::max<ViUInt32>(size, 1));
    }
    if (mask & VI_IO_OUT_BUF) {
        if (m_sock) m_sock->sendBufferSize(static_cast<int>(size));
        m_sendBufSize = size;
    }
    return st;
}

}  // namespace qvvisa::tcpip
