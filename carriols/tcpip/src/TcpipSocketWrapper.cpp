/*
 * Wraps one shared client socket with VISA statuses: connecting, send and receive time limits,
 * writes that can first discard pending input, reads that stop after one receive or collect a
 * whole count, and discarding ready input. Every send and receive clears errno first, so
 * GetTcpipErrorStatus maps only the error of that call, and a receive that returns 0 is reported
 * as VI_ERROR_TMO. The lock value is a CRC-32 of the peer's address text.
 */
#include "TcpipSocketWrapper.h"

#include <boost/crc.hpp>

#include <cerrno>

namespace qvvisa::tcpip {
namespace {

// Size of the stack scratch buffer one discarding receive fills, so a larger backlog takes several
// receives.
constexpr size_t kDiscardChunk = 4096;

// Discards ready input until none is ready, a receive fails or `limit`
// bytes went (0: no limit). Returns the status of the last receive.
ViStatus discardReady(const SocketPtr& sock, ViUInt64 limit) {
    char scratch[kDiscardChunk];
    ViUInt64 done = 0;
    // The readiness poll waits 0 ms, so the loop never blocks. Example with limit 10000: receives
    // of 4096, 4096, then 1808 bytes.
    while ((limit == 0 || done < limit) && sock->isReadReady(0)) {
        size_t want = sizeof scratch;
        if (limit != 0 && limit - done < want) want = static_cast<size_t>(limit - done);
        errno = 0;
        const long n = sock->receive(scratch, want, 0);
        // A receive of 0 bytes is taken as nothing within the limit and ends the discard.
        if (n == 0) return VI_ERROR_TMO;
        if (n < 0) return SocketWrapper::GetTcpipErrorStatus();
        done += static_cast<ViUInt64>(n);
    }
    return VI_SUCCESS;
}

}  // namespace

ViStatus SocketWrapper::GetTcpipErrorStatus() {
    switch (errno) {
        // The peer went away: the end of the stream (a failed call that left
        // errno clear), a reset, a dropped or aborted connection, a write to
        // a connection the peer already closed.
        case 0:
        case ENETDOWN:
        case ENETRESET:
        case ECONNABORTED:
        case ECONNRESET:
        case ESHUTDOWN:
        case EPIPE:
            return VI_ERROR_CONN_LOST;
        default:  // ENETUNREACH, ENOBUFS, EISCONN, ENOTCONN and the rest
            return VI_ERROR_IO;
    }
}

ViStatus SocketWrapper::ConnectSocket(const std::string& host, ViUInt16 port, ViUInt32 timeoutMs, SocketPtr& sock,
                                      std::string* peerAddress) {
    sock = std::make_shared<qv::net::ClientSocket>();
    // Any nonzero result of connect maps to VI_ERROR_RSRC_NFOUND, and sock still holds the new
    // socket.
    if (sock->connect(host, port, timeoutMs) != 0) return VI_ERROR_RSRC_NFOUND;
    if (peerAddress != nullptr) *peerAddress = sock->getRemoteEndpoint().getAddress();
    return VI_SUCCESS;
}

void SocketWrapper::SetSocketTimeouts(const SocketPtr& sock, ViUInt32 t, ViUInt32 extra) {
    sock->sendTimeout(t);
    if (t == VI_TMO_INFINITE) {
        sock->receiveTimeout(VI_TMO_INFINITE);
    } else {
        // A sum past the 32-bit range means no limit worth keeping apart.
        const ViUInt64 total = static_cast<ViUInt64>(t) + extra;
        // The sum is taken in 64 bits. Example: t = 2000 and extra = 500 give 2500, while a sum at
        // or past VI_TMO_INFINITE is clamped just below it, so a finite t never becomes an
        // infinite receive limit.
        sock->receiveTimeout(total >= VI_TMO_INFINITE ? VI_TMO_INFINITE - 1 : static_cast<ViUInt32>(total));
    }
}

ViStatus SocketWrapper::TcpipWrite(const SocketPtr& sock, const qv::net::tGatheredSendData* data, size_t count,
                                   ViUInt32* sent, int flags, bool flushInputFirst) {
    ViUInt64 total = 0;
    // Summed in 64 bits so that many segments cannot wrap before being compared with the sent
    // count.
    for (size_t i = 0; i < count; ++i) total += data[i].length;
    // The discard status is ignored; input that arrived before this write is dropped, so it is not
    // read as the answer to it.
    if (flushInputFirst) (void)discardReady(sock, 0);
    errno = 0;
    const long n = sock->send(data, count, flags);
    if (n < 0) {
        *sent = 0;
        return GetTcpipErrorStatus();
    }
    *sent = static_cast<ViUInt32>(n);
    // A partial send, e.g. 3000 of 4096 bytes, sets *sent to 3000 and returns VI_ERROR_TMO.
    return static_cast<ViUInt64>(n) == total ? VI_SUCCESS : VI_ERROR_TMO;
}

ViStatus SocketWrapper::TcpipWrite(const SocketPtr& sock, const void* buf, ViUInt32 len, ViUInt32* sent,
                                   bool flushInputFirst) {
    const qv::net::tGatheredSendData one{len, buf};
    return TcpipWrite(sock, &one, 1, sent, 0, flushInputFirst);
}

ViStatus SocketWrapper::TcpipRead(const SocketPtr& sock, void* buf, ViUInt32 len, ViUInt32* got, bool readAll) {
    auto* p = static_cast<ViUInt8*>(buf);
    ViUInt32 total = 0;
    // A zero count reports a full count without calling receive.
    if (len == 0) {
        *got = 0;
        return VI_SUCCESS_MAX_CNT;
    }
    for (;;) {
        errno = 0;
        // Each receive asks only for the space left, so total never passes len.
        const long n = sock->receive(p + total, len - total, 0);
        if (n == 0) {
            *got = total;
            return VI_ERROR_TMO;
        }
        if (n < 0) {
            *got = total;
            return GetTcpipErrorStatus();
        }
        total += static_cast<ViUInt32>(n);
        if (total == len) {
            *got = total;
            return VI_SUCCESS_MAX_CNT;
        }
        // Without readAll the first receive that brought bytes ends the read; with it the loop
        // runs until len bytes, and a 0 or failed receive still reports the partial total in *got.
        if (!readAll) {
            *got = total;
            return VI_SUCCESS;
        }
    }
}

ViStatus SocketWrapper::FlushInputQueue(const SocketPtr& sock, ViUInt64 limit) {
    if (!sock) return VI_SUCCESS;
    return discardReady(sock, limit);
}

ViStatus SocketWrapper::CloseSocket(const SocketPtr& sock) {
    if (!sock) return VI_SUCCESS;
    // Shutdown comes before close; only a failing close is reported.
    sock->shutdown();
    return sock->close() == 0 ? VI_SUCCESS : VI_ERROR_CLOSING_FAILED;
}

void SocketWrapper::CleanupSocket(SocketPtr& sock) { sock.reset(); }

ViUInt32 SocketWrapper::ComputeLockValueFromSocket(const SocketPtr& sock) {
    const std::string addr = sock ? sock->getRemoteEndpoint().getAddress() : std::string();
    boost::crc_32_type crc;
    crc.process_bytes(addr.data(), addr.size());
    return crc.checksum();
}

}  // namespace qvvisa::tcpip
