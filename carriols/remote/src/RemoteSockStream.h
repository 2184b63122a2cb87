// Stream sockets for the service-locator client: an IPv4 address, a socket
// descriptor shared by reference count with send and receive time-outs, and
// its IPv4 form that binds and connects with a time-out. Nothing raises:
// every failure is a return value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace remotelink {

class sockAddr {
public:
    virtual ~sockAddr() = default;
    virtual operator void*() const = 0;
    virtual int size() const = 0;
    virtual int family() const = 0;
    virtual sockaddr* addr() const = 0;
};

class sockinetaddr : public sockAddr, public sockaddr_in {
public:
    sockinetaddr();
    sockinetaddr(unsigned long hostOrderAddr, int port);
    // Dotted text first, else a host-name lookup; a failed lookup clears valid.
    sockinetaddr(const char* host, int port);
    operator void*() const override { return addr(); }
    int size() const override { return sizeof(sockaddr_in); }
    int family() const override { return sin_family; }
    sockaddr* addr() const override {
        return reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(static_cast<const sockaddr_in*>(this)));
    }
    bool setaddr(const char* host);
    int getport() const { return ntohs(sin_port); }
    bool valid = true;
};

class sockbuf {
public:
    enum type { sock_stream = SOCK_STREAM, sock_dgram = SOCK_DGRAM };
    enum shuthow { shut_read = 0, shut_write = 1, shut_readwrite = 2 };

    explicit sockbuf(int fd);
    sockbuf(int family, type t, int protocol);
    sockbuf(const sockbuf& other);
    sockbuf& operator=(const sockbuf& other);
    virtual ~sockbuf();

    virtual sockbuf* close();
    virtual int bind(sockAddr& a);
    // 0 or an error number; -1 as time-out is a plain blocking connect.
    virtual int connect(sockAddr& a, int timeoutMs);

    int sendtimeout(int seconds, int micro = 0);
    int recvtimeout(int seconds, int micro = 0);
    // All bytes, or 0 when the send time-out passed first, -1 on an error.
    int send(const void* buf, int len, int flags = 0);
    // One receive: its count, 0 when the receive time-out passed, -1 at end
    // of stream or on an error.
    int recv(void* buf, int len, int flags = 0);
    int read(void* buf, int len) { return recv(buf, len, 0); }
    void shutdown(shuthow how);
    int descriptor() const { return m_rec->fd; }

protected:
    struct Rec {
        int fd;
        int holders;
    };
    void release();
    // Waits for readiness; seconds -1: without limit. 1 ready, 0 not.
    int waitReady(bool forWrite, int seconds, int micro) const;

    Rec* m_rec;
    int m_sendSec = -1, m_recvSec = -1, m_sendUsec = 0, m_recvUsec = 0;
};

class sockinetbuf : public sockbuf {
public:
    sockinetbuf(type t, int protocol);
    int bind();
    using sockbuf::bind;
};

}  // namespace remotelink
