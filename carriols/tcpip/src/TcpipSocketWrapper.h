// The carriol's only way onto the network: connect, time limits, writes,
// reads that may collect a whole count, input flushing, the mapping of socket
// errors to VISA statuses and the lock identity of a connection.
// No locking here: each session serialises the use of its socket.
#pragma once

#include <visa.h>

#include <qv/shared/net/socket.h>

#include <memory>
#include <string>

namespace qvvisa::tcpip {

using SocketPtr = std::shared_ptr<qv::net::ClientSocket>;

class SocketWrapper {
public:
    // VI_SUCCESS, or VI_ERROR_RSRC_NFOUND when no connection could be made.
    static ViStatus ConnectSocket(const std::string& host, ViUInt16 port, ViUInt32 timeoutMs, SocketPtr& sock,
                                  std::string* peerAddress);
    // Send limit t; receive limit t + extra (no limit when t is infinite).
    static void SetSocketTimeouts(const SocketPtr& sock, ViUInt32 t, ViUInt32 extra);
    // VI_SUCCESS when all was sent, VI_ERROR_TMO when less, else the mapped error.
    static ViStatus TcpipWrite(const SocketPtr& sock, const qv::net::tGatheredSendData* data, size_t count,
                               ViUInt32* sent, int flags, bool flushInputFirst);
    static ViStatus TcpipWrite(const SocketPtr& sock, const void* buf, ViUInt32 len, ViUInt32* sent,
                               bool flushInputFirst);
    // One receive (readAll: until len bytes or a failure). VI_SUCCESS,
    // VI_SUCCESS_MAX_CNT (len bytes), VI_ERROR_TMO (nothing within the
    // limit), or the mapped error.
    static ViStatus TcpipRead(const SocketPtr& sock, void* buf, ViUInt32 len, ViUInt32* got, bool readAll);
    // Discards ready input (limit 0: all of it).
    static ViStatus FlushInputQueue(const SocketPtr& sock, ViUInt64 limit);
    // The status of the error the last socket call left in errno.
    static ViStatus GetTcpipErrorStatus();
    static ViStatus CloseSocket(const SocketPtr& sock);
    static void CleanupSocket(SocketPtr& sock);
    // CRC-32 of the peer's address text: equal for every session on one
    // instrument address, in every process.
    static ViUInt32 ComputeLockValueFromSocket(const SocketPtr& sock);
};

}  // namespace qvvisa::tcpip
