/*
 * Implements the client side of a HiSLIP connection over two TCP sockets: a synchronous channel
 * for data, trigger and clear-complete messages, and an asynchronous channel for lock, status,
 * remote-local, clear and message-size requests. Each message starts with a 16-byte header with an
 * "HS" prologue, a big-endian 32-bit parameter in bytes 4 to 7 and a big-endian 64-bit payload
 * length in bytes 8 to 15. connect must come first: it initializes the sync channel, then the
 * async channel with the session ID the server returned, then sets timeouts and negotiates the
 * message size. Requesters read async answers themselves until startAsyncReader launches a reader
 * thread, which then hands each answer header over under m_asyncMutex and waits until finishAsync
 * releases it. Service requests are queued for a second thread that calls the notifier,
 * Interrupted notices seen on either channel are reconciled under m_intrMutex, and
 * reportDisconnection marks the connection lost and wakes every waiter.
 */
#include "TcpipHislipHost.h"

#include <cxxabi.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace qvvisa::tcpip {

using qv::net::tGatheredSendData;

// ---------------------------------------------------------------- header

hislipMessageHeader::hislipMessageHeader(ViUInt8 type, ViUInt16* rmt) {
    // Every header starts from zeroes plus the prologue; byte 2 holds the message type.
    zeroOut();
    m_bytes[2] = type;
    // The flag pointed to by rmt goes out as control code 1 and is reset, so a pending flag rides
    // on only one message.
    if (rmt != nullptr) {
        m_bytes[3] = *rmt != 0 ? 1 : 0;
        *rmt = 0;
    }
}

// Clears all 16 bytes and writes the "HS" prologue back.
void hislipMessageHeader::zeroOut() {
    for (ViUInt8& b : m_bytes) b = 0;
    m_bytes[0] = 'H';
    m_bytes[1] = 'S';
}

ViUInt32 hislipMessageHeader::getMessageParam() const {
    ViUInt32 v = 0;
    // Byte 4 is the most significant: bytes 00 00 01 02 give 0x102, that is 258.
    for (int i = 4; i < 8; ++i) v = (v << 8) | m_bytes[i];
    return v;
}

ViUInt64 hislipMessageHeader::getPayloadLength() const {
    ViUInt64 v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | m_bytes[i];
    return v;
}

void hislipMessageHeader::setMessageParam(ViUInt32 v) {
    // Fills from byte 7 upward, lowest byte first: 0x01020304 becomes bytes 01 02 03 04 in bytes 4
    // to 7.
    for (int i = 7; i >= 4; --i, v >>= 8) m_bytes[i] = static_cast<ViUInt8>(v);
}

void hislipMessageHeader::setPayloadLength(ViUInt64 v) {
    for (int i = 15; i >= 8; --i, v >>= 8) m_bytes[i] = static_cast<ViUInt8>(v);
}

// Copies the four bytes as they are, with no byte-order conversion.
void hislipMessageHeader::setRawMessageParam(const ViUInt8 (&raw)[4]) {
    for (int i = 0; i < 4; ++i) m_bytes[4 + i] = raw[i];
}

// ---------------------------------------------------------------- helpers

namespace {

// Reads exactly n bytes: VI_SUCCESS, or the failure with *got the bytes that
// did arrive.
ViStatus readExact(const SocketPtr& sock, void* buf, ViUInt32 n, ViUInt32* got = nullptr) {
    ViUInt32 g = 0;
    const ViStatus st = SocketWrapper::TcpipRead(sock, buf, n, &g, true);
    if (got != nullptr) *got = g;
    // VI_SUCCESS_MAX_CNT means all n bytes arrived; any other non-error status means fewer came
    // and is reported as a timeout.
    if (st == VI_SUCCESS_MAX_CNT) return VI_SUCCESS;
    return st < VI_SUCCESS ? st : VI_ERROR_TMO;
}

// Sends every element, going on after partial sends (a large message rarely
// fits the socket buffer at once); a send that moves nothing within the send
// timeout answers VI_ERROR_TMO.
ViStatus sendAll(const SocketPtr& sock, tGatheredSendData* d, size_t count, int flags) {
    size_t i = 0;
    while (i < count) {
        ViUInt32 sent = 0;
        // TcpipWrite is handed only the elements not yet fully sent; sent counts bytes across
        // them.
        const ViStatus st = SocketWrapper::TcpipWrite(sock, d + i, count - i, &sent, flags, false);
        if (st == VI_SUCCESS) return VI_SUCCESS;
        // Only a timeout that moved some bytes is retried; any other failure, or a timeout with
        // nothing sent, is returned as is.
        if (st != VI_ERROR_TMO || sent == 0) return st;
        ViUInt64 s = sent;
        // Drops the elements sent whole and trims the one sent in part: with a 16-byte header and
        // 100-byte payload, 20 bytes sent leaves the payload starting 4 bytes in with 96 left.
        while (s > 0 && i < count) {
            if (s >= d[i].length) {
                s -= d[i].length;
                ++i;
            } else {
                d[i].data = static_cast<const ViUInt8*>(d[i].data) + s;
                d[i].length -= static_cast<size_t>(s);
                s = 0;
            }
        }
    }
    return VI_SUCCESS;
}

bool isDataType(ViUInt8 t) { return t == kHislipData || t == kHislipDataEnd; }

}  // namespace

// ---------------------------------------------------------------- host

CTcpipHislipHost::CTcpipHislipHost(const char* host, unsigned short port, const char* subAddress)
    : m_port(port), m_host(host ? host : ""), m_subAddress(subAddress ? subAddress : "") {}

CTcpipHislipHost::~CTcpipHislipHost() {
    // The flags are set first so both workers see them when woken below.
    m_stopAsync = 1;
    m_stopSrq = 1;
    m_connected = 0;
    // Both sockets are shut down first: that wakes a reader blocked on either
    // and lets the workers end while the other channel closes. The descriptors
    // are closed only once no thread can be inside a call on them.
    if (m_asyncSock) m_asyncSock->shutdown();
    if (m_syncSock) m_syncSock->shutdown();
    {
        // m_asyncContinue is set under the mutex so a reader waiting for its requester wakes on
        // the predicate.
        std::lock_guard<std::mutex> g(m_asyncMutex);
        m_asyncContinue = true;
    }
    m_asyncCv.notify_all();
    {
        // Taking and releasing the SRQ mutex makes the SRQ thread either already wait or see
        // m_stopSrq before it waits, so the notify cannot be lost.
        std::lock_guard<std::mutex> g(m_srqMutex);
    }
    m_srqCv.notify_all();
    m_asyncThread.JoinThread(2000, true);
    m_srqThread.JoinThread(2000, true);
    // Only after both joins are the descriptors closed and released.
    for (SocketPtr* sock : {&m_asyncSock, &m_syncSock}) {
        if (!*sock) continue;
        SocketWrapper::CloseSocket(*sock);
        SocketWrapper::CleanupSocket(*sock);
    }
    m_termBuf.Free();
}

ViStatus CTcpipHislipHost::connect(ViUInt32 openTimeoutMs, visaLibHandle bundle, ViUInt64 maxMessageSizeIn) {
    ViUInt16 sessionId = 0;
    // The sync channel comes first because the async initialization must carry the session ID it
    // returns.
    ViStatus st = connectSync(openTimeoutMs, &sessionId);
    if (st < VI_SUCCESS) return st;
    st = connectAsync(openTimeoutMs, sessionId);
    if (st < VI_SUCCESS) return st;
    // Replaces the open timeout used during the handshake with the session's I/O timeouts.
    setTimeoutInternal();
    // Set before the size negotiation, which refuses to run on an unconnected host.
    m_connected = 1;
    m_bundle = bundle;
    // Answered on this thread: no reader runs yet. A server that does not
    // take part keeps the default sizes.
    if (maxMessageSizeIn != 0) (void)setMaxMessageSizeIn(maxMessageSizeIn);
    return VI_SUCCESS;
}

ViStatus CTcpipHislipHost::startAsyncReader() {
    // Under the async mutex: a requester reading its answer itself holds it,
    // so the reader never starts in the middle of that.
    {
        std::lock_guard<std::mutex> g(m_asyncMutex);
        // A second call does nothing once the reader runs.
        if (m_readerStarted) return VI_SUCCESS;
        if (!m_connected) return VI_ERROR_CONN_LOST;
        if (m_asyncThread.Start(&CTcpipHislipHost::ReadAsyncThreadFunc, this, m_bundle) >= VI_SUCCESS) {
            m_readerStarted = true;
            return VI_SUCCESS;
        }
    }
    // Without its reader the connection cannot follow the server.
    reportDisconnection();
    return VI_ERROR_SYSTEM_ERROR;
}

void CTcpipHislipHost::checkAsyncChannel() {
    // A cheap check without the lock; the conditions are checked again under it.
    if (m_readerStarted || !m_connected || !m_asyncSock || !m_asyncSock->isReadReady(0)) return;
    bool lost;
    {
        // A requester reading its own answer holds the mutex: what it left
        // is looked at again, and the peek never waits.
        std::lock_guard<std::mutex> g(m_asyncMutex);
        if (m_readerStarted || !m_asyncSock->isReadReady(0)) return;
        ViUInt8 b;
        // The peek leaves any byte on the socket for whoever reads next; a negative result is
        // taken as the loss.
        lost = m_asyncSock->receive(&b, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
    }
    // The end of the stream is the loss, seen at once; a message is the
    // reader's to take from here on.
    if (lost) {
        reportDisconnection();
    } else {
        (void)startAsyncReader();
    }
}

ViStatus CTcpipHislipHost::connectSync(ViUInt32 openTimeoutMs, ViUInt16* sessionId) {
    ViStatus st = SocketWrapper::ConnectSocket(m_host, m_port, openTimeoutMs, m_syncSock, nullptr);
    if (st < VI_SUCCESS) return st;
    // The handshake on this channel runs under the open timeout.
    SocketWrapper::SetSocketTimeouts(m_syncSock, openTimeoutMs, 0);

    hislipMessageHeader init(kHislipInitialize);
    // Protocol version 1.0 and our vendor ID "QV", as raw bytes.
    static const ViUInt8 kVersionVendor[4] = {0x01, 0x00, 'Q', 'V'};
    init.setRawMessageParam(kVersionVendor);
    // The sub-address goes as the payload of the Initialize message.
    st = sendHislipMessage(m_syncSock, init, m_subAddress.data(), m_subAddress.size());
    if (st < VI_SUCCESS) return st;

    st = readExact(m_syncSock, m_syncHeader.getHeaderAsByteArray(), hislipMessageHeader::kSize);
    if (st < VI_SUCCESS) return st;
    if (!m_syncHeader.hasPrologue() || m_syncHeader.getType() != kHislipInitializeResponse)
        return VI_ERROR_INP_PROT_VIOL;
    // Bit 0 of the response's control code clear gives m_syncMode 1, which turns on message-ID
    // filtering and the Interrupted handshakes before sends; set gives 0.
    m_syncMode = (m_syncHeader.getControlCode() & 1) ? 0 : 1;
    *sessionId = m_syncHeader.getMessageParamLowWord();
    // Zeroed so the response's type is not taken later as the header of a pending data message.
    m_syncHeader.zeroOut();
    return VI_SUCCESS;
}

ViStatus CTcpipHislipHost::connectAsync(ViUInt32 openTimeoutMs, ViUInt16 sessionId) {
    ViStatus st = SocketWrapper::ConnectSocket(m_host, m_port, openTimeoutMs, m_asyncSock, nullptr);
    if (st < VI_SUCCESS) return st;
    SocketWrapper::SetSocketTimeouts(m_asyncSock, openTimeoutMs, 0);

    hislipMessageHeader init(kHislipAsyncInitialize);
    // The session ID from the sync channel ties this connection to the same session.
    init.setMessageParam(sessionId);
    st = sendHislipHeader(m_asyncSock, init);
    if (st < VI_SUCCESS) return st;

    hislipMessageHeader resp;
    st = readExact(m_asyncSock, resp.getHeaderAsByteArray(), hislipMessageHeader::kSize);
    if (st < VI_SUCCESS) return st;
    if (!resp.hasPrologue() || resp.getType() != kHislipAsyncInitializeResponse) return VI_ERROR_INP_PROT_VIOL;
    m_serverVendorId = resp.getMessageParamLowWord();
    return VI_SUCCESS;
}

void CTcpipHislipHost::setTimeoutInternal() {
    const ViUInt32 t = m_ioTimeout;
    if (m_syncSock) {
        // Sends wait up to the whole I/O timeout.
        m_syncSock->sendTimeout(t);
        // One abort slice: syncRead waits in slices up to the I/O timeout.
        m_syncSock->receiveTimeout(std::min(t, kAbortSliceMs));
    }
    if (m_asyncSock) {
        m_asyncSock->sendTimeout(t);
        // The reader waits for the server without limit.
        m_asyncSock->receiveTimeout(qv::net::kNoTimeout);
    }
}

void CTcpipHislipHost::setTimeout(ViUInt32 ms) {
    // An unchanged value does not touch the sockets.
    if (ms == m_ioTimeout) return;
    m_ioTimeout = ms;
    setTimeoutInternal();
}

ViStatus CTcpipHislipHost::sendHislipMessage(const SocketPtr& sock, hislipMessageHeader& hdr, const void* payload,
                                             ViUInt64 length, int flags) {
    // The length is written into the caller's header, which is sent as is.
    hdr.setPayloadLength(length);
    tGatheredSendData parts[2] = {{hislipMessageHeader::kSize, hdr.getHeaderAsByteArray()},
                                  {static_cast<size_t>(length), payload}};
    // An empty payload sends the header alone.
    return sendAll(sock, parts, length == 0 ? 1 : 2, flags);
}

ViStatus CTcpipHislipHost::sendHislipHeader(const SocketPtr& sock, hislipMessageHeader& hdr) {
    return sendHislipMessage(sock, hdr, nullptr, 0);
}

ViStatus CTcpipHislipHost::skipPayload(const SocketPtr& sock, ViUInt64 length) {
    ViUInt8 scratch[16384];
    while (length > 0) {
        const ViUInt32 n = static_cast<ViUInt32>(std::min<ViUInt64>(length, sizeof scratch));
        // The sync socket goes through syncRead so bytes already in its read-ahead buffer are
        // consumed first; the async socket is read directly in 16 KiB pieces.
        const ViStatus st = sock == m_syncSock ? syncRead(scratch, n) : readExact(sock, scratch, n);
        if (st < VI_SUCCESS) return st;
        length -= n;
    }
    return VI_SUCCESS;
}

void CTcpipHislipHost::reportDisconnection() {
    // Safe to call again: it only sets flags and wakes waiters.
    m_stopAsync = 1;
    m_stopSrq = 1;
    m_connected = 0;
    // Wakes the SRQ thread and a requester; the async mutex may be held by
    // the caller, so that side relies on the predicate being re-checked.
    {
        std::lock_guard<std::mutex> g(m_srqMutex);
    }
    m_srqCv.notify_all();
    m_asyncCv.notify_all();
}

// ------------------------------------------------------------ sync channel

ViStatus CTcpipHislipHost::syncRead(void* buf, ViUInt32 n, ViUInt32* got, bool abortable) {
    auto* p = static_cast<ViUInt8*>(buf);
    ViUInt32 have = 0;
    const ViUInt32 timeout = m_ioTimeout;
    auto lastProgress = std::chrono::steady_clock::now();
    ViStatus st = VI_SUCCESS;
    while (have < n) {
        // The abort and loss checks apply only before the first byte, so a block already begun,
        // such as a header, is finished rather than left half read.
        if (abortable && have == 0) {
            if (m_readAbort != 0) {
                st = VI_ERROR_ABORT;
                break;
            }
            // Once the connection is lost, only what already arrived is read.
            if (!m_connected && m_syncAheadLen == 0 && !m_syncSock->isReadReady(0)) {
                st = VI_ERROR_CONN_LOST;
                break;
            }
        }
        // Bytes kept from an earlier over-read are served before the socket is touched.
        if (m_syncAheadLen != 0) {
            const ViUInt32 take = std::min(n - have, m_syncAheadLen);
            std::memcpy(p + have, m_syncAhead.get() + m_syncAheadPos, take);
            m_syncAheadPos += take;
            m_syncAheadLen -= take;
            have += take;
            st = VI_SUCCESS;
            continue;
        }
        ViUInt32 g = 0;
        // A request shorter than the read-ahead buffer reads a whole buffer and keeps the excess:
        // needing a 16-byte header when 40 bytes arrive copies 16 and keeps 24 at position 16.
        // Longer requests read straight into the caller's buffer.
        if (n - have < kSyncAheadSize) {
            m_syncAheadPos = 0;
            st = SocketWrapper::TcpipRead(m_syncSock, m_syncAhead.get(), kSyncAheadSize, &g, false);
            const ViUInt32 take = std::min(n - have, g);
            std::memcpy(p + have, m_syncAhead.get(), take);
            m_syncAheadPos = take;
            m_syncAheadLen = g - take;
            g = take;
            if (st == VI_SUCCESS_MAX_CNT) st = VI_SUCCESS;
        } else {
            st = SocketWrapper::TcpipRead(m_syncSock, p + have, n - have, &g, false);
        }
        have += g;
        // The timeout is measured from the last byte received, not from the call's start.
        if (g != 0) lastProgress = std::chrono::steady_clock::now();
        if (st == VI_ERROR_TMO && g == 0) {
            // One slice without a byte: the wait goes on up to the timeout,
            // noticing a loss the async channel shows meanwhile.
            checkAsyncChannel();
            if (timeout != VI_TMO_INFINITE &&
                std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(timeout))
                break;
            continue;
        }
        if (st < VI_SUCCESS) break;
        st = VI_SUCCESS;
    }
    if (got != nullptr) *got = have;
    // A complete read is a success whatever the last socket status was.
    return have == n ? VI_SUCCESS : st;
}

ViStatus CTcpipHislipHost::getNextSyncHislipHeader(bool abortable) {
    for (;;) {
        const ViStatus st = syncRead(m_syncHeader.getHeaderAsByteArray(), hislipMessageHeader::kSize, nullptr, abortable);
        if (st < VI_SUCCESS) return st;
        // A header without the prologue means the stream's framing is lost, so the connection is
        // declared lost.
        if (!m_syncHeader.hasPrologue()) {
            reportDisconnection();
            return VI_ERROR_SYSTEM_ERROR;
        }
        const ViUInt8 type = m_syncHeader.getType();
        // In mode 0, and for non-data types in either mode, every header is returned.
        if (m_syncMode == 0 || !isDataType(type)) return VI_SUCCESS;
        const ViUInt32 id = m_syncHeader.getMessageParam();
        // The current message ID is accepted, and the all-ones ID only with the plain data type;
        // anything else is an older exchange's answer.
        if (id == m_messageId || (id == 0xFFFFFFFF && type == kHislipData)) return VI_SUCCESS;
        // A stale answer of an earlier exchange: skipped whole.
        const ViStatus skip = skipPayload(m_syncSock, m_syncHeader.getPayloadLength());
        if (skip < VI_SUCCESS) return skip;
    }
}

void CTcpipHislipHost::clearStoredData() {
    // Skips what is left of the current payload, empties the termination buffer and zeroes the
    // header so it no longer counts as a data message.
    if (m_remainingPayload > 0 && m_syncSock) (void)skipPayload(m_syncSock, m_remainingPayload);
    m_remainingPayload = 0;
    m_termBuf.Clear();
    m_syncHeader.zeroOut();
}

void CTcpipHislipHost::noteInterrupted(ViUInt32 id, bool asyncSide) {
    std::lock_guard<std::mutex> g(m_intrMutex);
    // The first notice records its ID and side; a later one from the same side replaces the ID;
    // one from the other side with the same ID completes the pair and clears it. Example: async
    // notice 5 is stored, then a sync Interrupted 5 clears it; a sync notice 7 instead would leave
    // 5 stored.
    if (m_interruptedId == kNoInterruptedId) {
        m_interruptedId = id;
        m_asyncNoticeFirst = asyncSide;
    } else if (m_asyncNoticeFirst == asyncSide) {
        m_interruptedId = id;
    } else if (id == m_interruptedId) {
        m_interruptedId = kNoInterruptedId;
    }
}

ViStatus CTcpipHislipHost::waitForAsyncIfSyncInterrupted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMinAsyncWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_intrMutex);
            // Proceeds when nothing is pending or the async notice came first (the read path
            // discards those answers); otherwise the sync side saw Interrupted and waits for the
            // async notice, at most kMinAsyncWaitMs.
            if (m_interruptedId == kNoInterruptedId || m_asyncNoticeFirst) return VI_SUCCESS;
        }
        // The notice comes through the reader.
        if (!m_readerStarted && startAsyncReader() < VI_SUCCESS) return VI_ERROR_CONN_LOST;
        if (std::chrono::steady_clock::now() >= deadline) return VI_ERROR_TMO;
        if (!m_connected) return VI_ERROR_CONN_LOST;
        visaSleep(1);
    }
}

ViStatus CTcpipHislipHost::prepareSyncSend() {
    // Mode 0 needs neither the discard nor the wait.
    if (m_syncMode == 0) return VI_SUCCESS;
    // Unread answer bytes are thrown away, buffered ones too.
    if (isDataType(m_syncHeader.getType()) && m_syncHeader.hasPrologue()) clearStoredData();
    return waitForAsyncIfSyncInterrupted();
}

bool CTcpipHislipHost::discardInterruptedResponses() {
    for (;;) {
        ViUInt32 pending;
        {
            std::lock_guard<std::mutex> g(m_intrMutex);
            // Runs only while an async notice is pending that the sync channel has not yet
            // matched.
            if (m_interruptedId == kNoInterruptedId || !m_asyncNoticeFirst) return true;
            pending = m_interruptedId;
        }
        // Read without the lock: the reader thread must stay free to serve
        // async answers while this waits on the sync channel.
        if (getNextSyncHislipHeader() < VI_SUCCESS) return false;
        const ViUInt8 type = m_syncHeader.getType();
        const ViUInt32 id = m_syncHeader.getMessageParam();
        // An answer with the current message ID also ends the wait, and its payload becomes the
        // one readAvailable goes on reading.
        const bool answer = isDataType(type) && id == m_messageId;
        if ((type == kHislipInterrupted && id == pending) || answer) {
            {
                std::lock_guard<std::mutex> g(m_intrMutex);
                m_interruptedId = kNoInterruptedId;
            }
            if (answer) {
                m_remainingPayload = m_syncHeader.getPayloadLength();
                return true;
            }
        }
        // Every other message, including an older answer, is skipped whole.
        if (skipPayload(m_syncSock, m_syncHeader.getPayloadLength()) < VI_SUCCESS) return false;
    }
}

ViStatus CTcpipHislipHost::writeData(const ViUInt8* buf, ViUInt32 count, ViUInt32* written) {
    ViUInt32 dummy = 0;
    if (written == nullptr) written = &dummy;
    *written = 0;
    // A loss the async channel already shows is noticed before anything is sent.
    checkAsyncChannel();
    if (!m_connected) return VI_ERROR_CONN_LOST;
    ViStatus st = prepareSyncSend();
    if (st < VI_SUCCESS) return st;

    // The payload room of one message; never zero (see setMaxMessageSizeIn).
    const ViUInt64 limit = m_maxMsgSizeSend;
    // Keeps room from underflowing when the limit would not leave a byte for data.
    if (limit <= hislipMessageHeader::kSize) return VI_ERROR_INP_PROT_VIOL;
    const ViUInt64 room = limit - hislipMessageHeader::kSize;

    ViUInt32 remaining = count;
    const ViUInt8* p = buf;
    while (remaining > 0 && m_writeAbort == 0) {
        // Each message takes the next ID, two above the last; a failed send gives it back so the
        // next message reuses it.
        m_messageId += 2;
        // Example: room 1000 and count 2500 give messages of 1000, 1000 and 500 bytes, the END
        // type only on the last and only when m_sendEnd is set.
        const ViUInt32 chunk = static_cast<ViUInt32>(std::min<ViUInt64>(remaining, room));
        const bool last = chunk == remaining;
        // The header constructor consumes m_rmtPending, so the flag goes out on the first message
        // only.
        hislipMessageHeader hdr(last && m_sendEnd ? kHislipDataEnd : kHislipData, &m_rmtPending);
        hdr.setMessageParam(m_messageId);
        // MSG_MORE only while the next message of this write follows at
        // once; the last one must leave without delay.
        st = sendHislipMessage(m_syncSock, hdr, p, chunk, last ? 0 : MSG_MORE);
        if (st < VI_SUCCESS) {
            m_messageId -= 2;
            return st;
        }
        p += chunk;
        remaining -= chunk;
        *written += chunk;
    }
    // An abort between messages returns VI_ERROR_ABORT with *written counting what left before it.
    if (m_writeAbort != 0 && remaining > 0) return VI_ERROR_ABORT;
    return VI_SUCCESS;
}

ViStatus CTcpipHislipHost::readFromTermcharBuffer(ViUInt8* dst, ViUInt32 len, ViUInt32* n) {
    *n = 0;
    // A zero-length request counts as having filled the caller's buffer.
    if (len == 0) return VI_SUCCESS_MAX_CNT;
    const ViUInt32 buffered = m_termBuf.count();
    ViUInt32 pos = 0;
    // The search covers only what fits the caller's room: with "12\r34" buffered and room 256, pos
    // is 2, three bytes are taken with VI_SUCCESS_TERM_CHAR and "34" stays.
    if (m_termcharEnabled && m_termBuf.FindChar(m_termChar, &pos, std::min(len, buffered))) {
        *n = pos + 1;
        m_termBuf.Read(dst, *n);
        return VI_SUCCESS_TERM_CHAR;
    }
    // Fewer bytes than requested and no termination character: all are delivered with plain
    // success.
    if (buffered < len) {
        *n = buffered;
        if (buffered > 0) m_termBuf.Read(dst, buffered);
        return VI_SUCCESS;
    }
    *n = len;
    m_termBuf.Read(dst, len);
    return VI_SUCCESS_MAX_CNT;
}

ViStatus CTcpipHislipHost::readDataFromSyncDataMessage(ViUInt32& len, ViUInt8*& dst, ViUInt32& read, bool& done) {
    done = false;
    const bool dataEnd = m_syncHeader.getType() == kHislipDataEnd;
    // Records the ID of the message just finished; only a DataEnd message sets the RMT flag and
    // ends the read.
    auto finished = [&]() {
        m_lastReceivedId = m_syncHeader.getMessageParam();
        if (dataEnd) {
            m_rmtPending = 1;
            done = true;
        }
    };

    if (m_termcharEnabled) {
        ViStatus last = VI_SUCCESS;
        while (m_remainingPayload > 0 && m_readAbort == 0) {
            // Each refill is bounded by the buffer's free room, the caller's remaining length and
            // the payload left.
            const ViUInt32 n = static_cast<ViUInt32>(
                std::min<ViUInt64>({m_termBuf.room(), static_cast<ViUInt64>(len), m_remainingPayload}));
            if (n > 0) {
                ViUInt32 got = 0;
                if (syncRead(m_termBuf.writePtr(), n, &got) < VI_SUCCESS) {
                    reportDisconnection();
                    return VI_ERROR_CONN_LOST;
                }
                m_termBuf.IncSize(n);
                m_remainingPayload -= n;
            }
            ViUInt32 taken = 0;
            last = readFromTermcharBuffer(dst, len, &taken);
            dst += taken;
            len -= taken;
            read += taken;
            if (m_remainingPayload == 0 && m_termBuf.empty()) {
                finished();
                if (done) return VI_SUCCESS;
            }
            // A termination character or a full caller buffer ends the read, with the status
            // telling which.
            if (last > VI_SUCCESS) return last;
        }
        if (m_remainingPayload == 0 && m_termBuf.empty()) {
            finished();
            if (done) return VI_SUCCESS;
        }
        return last;
    }

    // Without termination character detection the payload is read straight into the caller's
    // buffer.
    const ViUInt32 n = static_cast<ViUInt32>(std::min<ViUInt64>(m_remainingPayload, len));
    ViUInt32 got = 0;
    const ViStatus st = syncRead(dst, n, &got);
    dst += got;
    len -= got;
    read += got;
    m_remainingPayload -= got;
    if (st < VI_SUCCESS) {
        reportDisconnection();
        return VI_ERROR_CONN_LOST;
    }
    if (m_remainingPayload == 0) {
        finished();
        if (done) return VI_SUCCESS;
    }
    // VI_SUCCESS here means the message ended without END and more data messages may follow.
    return len == 0 ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
}

ViStatus CTcpipHislipHost::readData(ViUInt8* buf, ViUInt32 count, ViUInt32* read) {
    ViUInt32 dummy = 0;
    if (read == nullptr) read = &dummy;
    *read = 0;
    // The loss may be seen first by the async reader, while bytes of the reply
    // already wait on the sync channel: those are still delivered, but a read
    // under a lost connection never passes for a complete answer, nor its
    // end of stream for a timeout. A more telling failure stands.
    checkAsyncChannel();
    const ViStatus st = readAvailable(buf, count, read);
    // While connected the status passes unchanged; after a loss only a failure other than timeout
    // or I/O error is kept, everything else becomes VI_ERROR_CONN_LOST.
    if (m_connected || (st < VI_SUCCESS && st != VI_ERROR_TMO && st != VI_ERROR_IO)) return st;
    return VI_ERROR_CONN_LOST;
}

ViStatus CTcpipHislipHost::readAvailable(ViUInt8* buf, ViUInt32 count, ViUInt32* read) {
    ViUInt32 len = count;
    ViUInt8* dst = buf;
    ViUInt32 got = 0;
    bool done = false;
    ViStatus st;

    // Bytes left in the termination buffer by the previous read are served first.
    if (!m_termBuf.empty()) {
        ViUInt32 n = 0;
        st = readFromTermcharBuffer(dst, len, &n);
        dst += n;
        len -= n;
        got += n;
        *read = got;
        if (m_remainingPayload == 0 && m_termBuf.empty()) {
            m_lastReceivedId = m_syncHeader.getMessageParam();
            if (m_syncHeader.getType() == kHislipDataEnd) {
                m_rmtPending = 1;
                return VI_SUCCESS;
            }
        }
        if (st > VI_SUCCESS) return st;
    }

    // The first pass goes on with a payload already begun; after discardInterruptedResponses, the
    // second reads the answer it may have found.
    for (int pass = 0; pass < 2; ++pass) {
        if (m_remainingPayload > 0) {
            st = readDataFromSyncDataMessage(len, dst, got, done);
            *read = got;
            if (st != VI_SUCCESS) return st;
            if (done) return VI_SUCCESS;
        }
        // Failing to get past interrupted answers is reported as a timeout.
        if (pass == 0 && !discardInterruptedResponses()) return VI_ERROR_TMO;
    }

    // New headers are read until a data message ends the read or an abort arrives.
    while (m_readAbort == 0) {
        st = getNextSyncHislipHeader(true);
        if (st == VI_ERROR_ABORT) break;
        if (st < VI_SUCCESS) return st;
        const ViUInt8 type = m_syncHeader.getType();
        if (isDataType(type)) {
            m_remainingPayload = m_syncHeader.getPayloadLength();
            st = readDataFromSyncDataMessage(len, dst, got, done);
            *read = got;
            if (st != VI_SUCCESS) return st;
            if (done) return VI_SUCCESS;
            continue;
        }
        // An Interrupted message on the sync channel is recorded and, like any other non-data
        // message, its payload skipped.
        if (type == kHislipInterrupted) noteInterrupted(m_syncHeader.getMessageParam(), false);
        st = skipPayload(m_syncSock, m_syncHeader.getPayloadLength());
        if (st < VI_SUCCESS) return st;
    }
    *read = got;
    return len != 0 ? VI_ERROR_ABORT : VI_SUCCESS;
}

ViStatus CTcpipHislipHost::sendTrigger() {
    checkAsyncChannel();
    if (!m_connected) return VI_ERROR_CONN_LOST;
    ViStatus st = prepareSyncSend();
    if (st < VI_SUCCESS) return st;
    // A trigger consumes a message ID like a data message and carries the pending RMT flag.
    m_messageId += 2;
    hislipMessageHeader hdr(kHislipTrigger, &m_rmtPending);
    hdr.setMessageParam(m_messageId);
    st = sendHislipHeader(m_syncSock, hdr);
    if (st < VI_SUCCESS) m_messageId -= 2;
    return st;
}

// ------------------------------------------------------------ async channel

bool CTcpipHislipHost::waitForAsyncMessageAvailable(std::unique_lock<std::mutex>& lk) {
    const ViUInt32 io = m_ioTimeout;
    // Waits at least kMinAsyncWaitMs even when the I/O timeout is shorter; only an infinite I/O
    // timeout waits without limit.
    const ViUInt32 waitMs = std::max(io, kMinAsyncWaitMs);
    auto ready = [this] { return m_asyncAvailable || !m_connected; };
    if (waitMs == VI_TMO_INFINITE) m_asyncCv.wait(lk, ready);
    else m_asyncCv.wait_for(lk, std::chrono::milliseconds(waitMs), ready);
    return m_asyncAvailable;
}

void CTcpipHislipHost::finishAsync(std::unique_lock<std::mutex>& lk, bool payloadRead) {
    // A payload the requester did not take would be read as the next header.
    if (!payloadRead && m_asyncHeader.getPayloadLength() > 0) {
        m_asyncSock->receiveTimeout(std::max<ViUInt32>(m_ioTimeout, kMinAsyncWaitMs));
        if (skipPayload(m_asyncSock, m_asyncHeader.getPayloadLength()) < VI_SUCCESS) reportDisconnection();
        m_asyncSock->receiveTimeout(qv::net::kNoTimeout);
    }
    // Frees the reader to read the next header; the lock is released before the notify.
    m_asyncAvailable = false;
    m_asyncContinue = true;
    lk.unlock();
    m_asyncCv.notify_all();
}

ViStatus CTcpipHislipHost::asyncRequest(hislipMessageHeader& hdr, const void* payload, ViUInt64 length,
                                        std::unique_lock<std::mutex>& lk) {
    // On success returns with lk holding m_asyncMutex and m_asyncHeader set to the answer, and the
    // caller must end with finishAsync; on failure lk is not held.
    if (!m_connected) return VI_ERROR_CONN_LOST;
    const ViStatus st = sendHislipMessage(m_asyncSock, hdr, payload, length);
    if (st < VI_SUCCESS) return st;
    // The lock is taken only after the send, and the reader cannot hand over an answer until the
    // lock is free.
    lk = std::unique_lock<std::mutex>(m_asyncMutex);
    if (!m_readerStarted) {
        // While no reader runs, the answer is read here, awaited as long as
        // the reader's would be.
        m_asyncSock->receiveTimeout(std::max<ViUInt32>(m_ioTimeout, kMinAsyncWaitMs));
        for (;;) {
            hislipMessageHeader answer;
            const ViStatus got = readExact(m_asyncSock, answer.getHeaderAsByteArray(), hislipMessageHeader::kSize);
            if (got == VI_ERROR_TMO) {
                m_asyncSock->receiveTimeout(qv::net::kNoTimeout);
                lk.unlock();
                return VI_ERROR_TMO;
            }
            // Notices arriving before the answer are taken here as the reader would take them; a
            // bad or failed read ends the connection.
            if (got < VI_SUCCESS || !answer.hasPrologue() || !takeAsyncNotice(answer)) {
                m_asyncSock->receiveTimeout(qv::net::kNoTimeout);
                lk.unlock();
                reportDisconnection();
                return VI_ERROR_CONN_LOST;
            }
            if (answer.getType() != kHislipAsyncInterrupted && answer.getType() != kHislipAsyncServiceRequest) {
                m_asyncHeader = answer;
                m_asyncAvailable = true;
                return st;
            }
        }
    }
    if (!waitForAsyncMessageAvailable(lk)) {
        lk.unlock();
        return m_connected ? VI_ERROR_TMO : VI_ERROR_CONN_LOST;
    }
    return st;
}

// Nothing may leave a worker: a failure there ends the connection.
void CTcpipHislipHost::ReadAsyncThreadFunc(CTcpipHislipHost* self) {
    try {
        self->ReadAsyncThreadFuncActual();
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled worker must unwind
    } catch (...) {
        self->reportDisconnection();
    }
}

void CTcpipHislipHost::ReadAsyncThreadFuncActual() {
    while (m_stopAsync == 0) {
        hislipMessageHeader hdr;
        // Any failure to read a framed header ends both this thread and the connection.
        if (readExact(m_asyncSock, hdr.getHeaderAsByteArray(), hislipMessageHeader::kSize) < VI_SUCCESS ||
            !hdr.hasPrologue()) {
            reportDisconnection();
            break;
        }
        switch (hdr.getType()) {
            case kHislipAsyncInterrupted:
            case kHislipAsyncServiceRequest:
                if (!takeAsyncNotice(hdr)) {
                    reportDisconnection();
                    return;
                }
                break;
            default: {
                // An answer for the requester; its payload stays on the socket
                // for it, and reading goes on once it is done.
                std::unique_lock<std::mutex> lk(m_asyncMutex);
                m_asyncHeader = hdr;
                m_asyncAvailable = true;
                // The reader then waits until finishAsync, or a stop, lets it read the next
                // header.
                m_asyncContinue = false;
                m_asyncCv.notify_all();
                m_asyncCv.wait(lk, [this] { return m_asyncContinue || m_stopAsync != 0; });
                break;
            }
        }
    }
}

bool CTcpipHislipHost::takeAsyncNotice(const hislipMessageHeader& hdr) {
    const ViUInt8 type = hdr.getType();
    // Other types are left to the caller with their payload still on the socket.
    if (type != kHislipAsyncInterrupted && type != kHislipAsyncServiceRequest) return true;
    // A notice's payload is always read off so the stream stays framed.
    if (skipPayload(m_asyncSock, hdr.getPayloadLength()) < VI_SUCCESS) return false;
    if (type == kHislipAsyncInterrupted) {
        noteInterrupted(hdr.getMessageParam(), true);
    } else if (m_notifier.load() != nullptr) {
        std::lock_guard<std::mutex> g(m_srqMutex);
        // Beyond the queue's bound a request is dropped.
        if (m_srqQueue.size() < kMaxQueuedStatusBytes) {
            m_srqQueue.push_back(hdr.getControlCode());
            m_srqCv.notify_all();
        }
    }
    return true;
}

void CTcpipHislipHost::ReadSRQThreadFunc(CTcpipHislipHost* self) {
    try {
        self->ReadSRQThreadFuncActual();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        self->reportDisconnection();
    }
}

bool CTcpipHislipHost::getSRQStatusCode(ViUInt8* stb) {
    std::unique_lock<std::mutex> lk(m_srqMutex);
    // Blocks until a status byte is queued or a stop is flagged; a stop ends the thread even with
    // bytes still queued.
    m_srqCv.wait(lk, [this] { return m_stopSrq != 0 || !m_srqQueue.empty(); });
    if (m_stopSrq != 0) return false;
    *stb = m_srqQueue.front();
    m_srqQueue.pop_front();
    return true;
}

void CTcpipHislipHost::ReadSRQThreadFuncActual() {
    ViUInt8 stb = 0;
    while (getSRQStatusCode(&stb)) {
        // Called on this thread, so the reader keeps serving async answers.
        if (IServiceRequestNotifier* n = m_notifier.load()) n->notifyServiceRequest(static_cast<char>(stb));
    }
}

ViStatus CTcpipHislipHost::enableServiceReqReporting(IServiceRequestNotifier* n) {
    // Requests are queued only while a notifier is set, so the thread that
    // delivers them has nothing to do before the first one is. They come
    // unasked: the reader must watch for them from now on.
    if (n != nullptr) {
        if (startAsyncReader() < VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
        std::lock_guard<std::mutex> g(m_srqMutex);
        // The SRQ thread starts at most once and only while connected.
        if (!m_srqThread.m_hasThread && m_connected &&
            m_srqThread.Start(&CTcpipHislipHost::ReadSRQThreadFunc, this, m_bundle) < VI_SUCCESS)
            return VI_ERROR_SYSTEM_ERROR;
    }
    // Set last, so takeAsyncNotice queues requests only once the delivering thread exists; passing
    // null has the same effect as disableServiceReqReporting.
    m_notifier = n;
    return VI_SUCCESS;
}

ViStatus CTcpipHislipHost::disableServiceReqReporting() {
    m_notifier = nullptr;
    return VI_SUCCESS;
}

ViStatus CTcpipHislipHost::lockInstr(ViUInt32 timeoutMs, const ViUInt8* key, ViUInt32 keyLength) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    hislipMessageHeader hdr(kHislipAsyncLock);
    // Control code 1 with the timeout as parameter and the key as payload.
    hdr.setControlCode(1);
    hdr.setMessageParam(timeoutMs);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(hdr, key, key != nullptr ? keyLength : 0, lk);
    if (st < VI_SUCCESS) return st;
    if (m_asyncHeader.getType() != kHislipAsyncLockResponse) {
        st = VI_ERROR_INP_PROT_VIOL;
    } else {
        switch (m_asyncHeader.getControlCode()) {
            case 1: st = VI_SUCCESS; break;
            case 0: st = VI_ERROR_TMO; break;
            case 3: st = VI_ERROR_INV_DEGREE; break;
            default: break;  // 2 (shared lock granted) and others: the send's status
        }
    }
    finishAsync(lk, false);
    return st;
}

ViStatus CTcpipHislipHost::unlockInstr() {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    hislipMessageHeader hdr(kHislipAsyncLock);
    // The control code stays 0 and the parameter is the current message ID; control code 3 in the
    // answer reports VI_ERROR_SESN_NLOCKED.
    hdr.setMessageParam(m_messageId);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(hdr, nullptr, 0, lk);
    if (st < VI_SUCCESS) return st;
    if (m_asyncHeader.getType() != kHislipAsyncLockResponse) st = VI_ERROR_INP_PROT_VIOL;
    else if (m_asyncHeader.getControlCode() == 3) st = VI_ERROR_SESN_NLOCKED;
    finishAsync(lk, false);
    return st;
}

ViStatus CTcpipHislipHost::getLockState(ViUInt32* state) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    hislipMessageHeader hdr(kHislipAsyncLockInfo);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(hdr, nullptr, 0, lk);
    if (st < VI_SUCCESS) return st;
    if (m_asyncHeader.getType() != kHislipAsyncLockInfoResponse) {
        st = VI_ERROR_INP_PROT_VIOL;
    } else if (state != nullptr) {
        *state = m_asyncHeader.getMessageParam() == 0 ? 0 : (m_asyncHeader.getControlCode() == 1 ? 1 : 2);
    }
    finishAsync(lk, false);
    return st;
}

ViStatus CTcpipHislipHost::readStatus(ViUInt16* statusByte) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    hislipMessageHeader hdr(kHislipAsyncStatusQuery, &m_rmtPending);
    // Mode 1 sends the current message ID, mode 0 the ID of the last message received; the header
    // also consumes the RMT flag.
    hdr.setMessageParam(m_syncMode != 0 ? m_messageId : m_lastReceivedId);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(hdr, nullptr, 0, lk);
    if (st < VI_SUCCESS) return st;
    if (m_asyncHeader.getType() != kHislipAsyncStatusResponse) st = VI_ERROR_INP_PROT_VIOL;
    else if (statusByte != nullptr) *statusByte = m_asyncHeader.getControlCode();
    finishAsync(lk, false);
    return st;
}

ViStatus CTcpipHislipHost::setRemoteLocal(ViUInt32 mode) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    hislipMessageHeader hdr(kHislipAsyncRemoteLocalControl);
    // Only the low byte of mode is sent.
    hdr.setControlCode(static_cast<ViUInt8>(mode & 0xFF));
    hdr.setMessageParam(m_messageId);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(hdr, nullptr, 0, lk);
    if (st < VI_SUCCESS) return st;
    // A wrong answer type here reports VI_ERROR_CONN_LOST, not a protocol violation.
    if (m_asyncHeader.getType() != kHislipAsyncRemoteLocalResponse) st = VI_ERROR_CONN_LOST;
    finishAsync(lk, false);
    return st;
}

ViStatus CTcpipHislipHost::deviceClear() {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    hislipMessageHeader req(kHislipAsyncDeviceClear);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(req, nullptr, 0, lk);
    if (st < VI_SUCCESS) return st;
    if (m_asyncHeader.getType() != kHislipAsyncDeviceClearAcknowledge) {
        // Any answer other than the clear acknowledgement ends the connection.
        finishAsync(lk, false);
        reportDisconnection();
        return VI_ERROR_CONN_LOST;
    }
    finishAsync(lk, false);

    // IDs, the pending Interrupted notice and stored data are reset before Clear Complete goes out
    // on the sync channel.
    m_messageId = kInitialMessageId;
    m_lastReceivedId = kInitialMessageId;
    {
        std::lock_guard<std::mutex> g(m_intrMutex);
        m_interruptedId = kNoInterruptedId;
    }
    clearStoredData();

    // Ask to keep the current mode; the server's acknowledgement decides.
    hislipMessageHeader complete(kHislipDeviceClearComplete);
    // Control code 0 asks for m_syncMode 1, code 1 for mode 0.
    complete.setControlCode(m_syncMode != 0 ? 0 : 1);
    st = sendHislipHeader(m_syncSock, complete);
    if (st < VI_SUCCESS) return st;

    for (;;) {
        st = getNextSyncHislipHeader();
        if (st < VI_SUCCESS) {
            // When no acknowledgement can be read, one more async clear is sent before the
            // connection is declared lost.
            hislipMessageHeader again(kHislipAsyncDeviceClear);
            (void)sendHislipHeader(m_asyncSock, again);
            reportDisconnection();
            return VI_ERROR_CONN_LOST;
        }
        if (m_syncHeader.getType() == kHislipDeviceClearAcknowledge) {
            // The mode the server acknowledged is decoded as in connectSync.
            m_syncMode = (m_syncHeader.getControlCode() & 1) ? 0 : 1;
            m_rmtPending = 0;
            m_messageId = kInitialMessageId;
            (void)skipPayload(m_syncSock, m_syncHeader.getPayloadLength());
            m_syncHeader.zeroOut();
            return VI_SUCCESS;
        }
        if (skipPayload(m_syncSock, m_syncHeader.getPayloadLength()) < VI_SUCCESS) {
            reportDisconnection();
            return VI_ERROR_CONN_LOST;
        }
    }
}

ViStatus CTcpipHislipHost::setMaxMessageSizeIn(ViUInt64 n) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    // The request is clamped to the supported range before being stored and sent.
    n = std::clamp(n, kMinMaxMessageSize, kMaxMaxMessageSize);
    m_maxMsgSizeIn = n;
    ViUInt8 payload[8];
    // Big-endian, most significant byte first: 0x10000 becomes 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) payload[i] = static_cast<ViUInt8>(n >> (8 * (7 - i)));
    hislipMessageHeader hdr(kHislipAsyncMaximumMessageSize);
    std::unique_lock<std::mutex> lk;
    ViStatus st = asyncRequest(hdr, payload, sizeof payload, lk);
    if (st < VI_SUCCESS) return st;
    bool payloadRead = false;
    if (m_asyncHeader.getType() != kHislipAsyncMaximumMessageSizeResponse ||
        m_asyncHeader.getPayloadLength() != 8) {
        st = VI_ERROR_INP_PROT_VIOL;
    } else {
        ViUInt8 answer[8];
        // The answer's payload is read here, so finishAsync is told it was taken.
        m_asyncSock->receiveTimeout(std::max<ViUInt32>(m_ioTimeout, kMinAsyncWaitMs));
        st = readExact(m_asyncSock, answer, sizeof answer);
        m_asyncSock->receiveTimeout(qv::net::kNoTimeout);
        payloadRead = true;
        if (st >= VI_SUCCESS) {
            ViUInt64 server = 0;
            for (ViUInt8 b : answer) server = (server << 8) | b;
            // Sends use the smaller of the server's limit and our own outgoing limit.
            m_maxMsgSizeSend = std::min(server, m_maxMsgSizeOut);
            // A limit that leaves no room for data behind the header.
            if (m_maxMsgSizeSend <= hislipMessageHeader::kSize) st = VI_ERROR_INP_PROT_VIOL;
        } else {
            reportDisconnection();
        }
    }
    finishAsync(lk, payloadRead);
    // The receive buffer follows the new size, capped at INT_MAX.
    if (st >= VI_SUCCESS) m_syncSock->receiveBufferSize(static_cast<int>(std::min<ViUInt64>(n, INT_MAX)));
    return st;
}

ViStatus CTcpipHislipHost::setMaxMessageSizeOut(ViUInt64 n) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    n = std::clamp(n, kMinMaxMessageSize, kMaxMaxMessageSize);
    m_maxMsgSizeOut = n;
    m_syncSock->sendBufferSize(static_cast<int>(std::min<ViUInt64>(n, INT_MAX)));
    // Negotiates again with the current incoming size so m_maxMsgSizeSend picks up the new
    // outgoing limit.
    return setMaxMessageSizeIn(m_maxMsgSizeIn);
}

ViStatus CTcpipHislipHost::setTermcharEnabled(ViUInt16 on) {
    if (!m_connected) return VI_ERROR_CONN_LOST;
    const ViUInt16 v = on != 0 ? 1 : 0;
    if (v == m_termcharEnabled) return VI_SUCCESS;
    if (v != 0) {
        // The buffer, sized to m_maxMsgSizeIn, is allocated before the mode turns on; turning it
        // off keeps the buffer.
        const ViStatus st = m_termBuf.AllocIfNeeded(static_cast<ViUInt32>(m_maxMsgSizeIn));
        if (st < VI_SUCCESS) return st;
    }
    m_termcharEnabled = v;
    return VI_SUCCESS;
}

}  // namespace qvvisa::tcpip
