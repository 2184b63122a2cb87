// Stream sockets for the service-locator client: an IPv4 address, a socket
// descriptor shared by reference count with send and receive time-outs, and
// its IPv4 form that binds and connects with a time-out. Nothing raises:
// every failure is a return value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace remotelink {

class sockAddr {
public:
    virtual ~sockAddr() = default;
    virtual operator void*() const = 0;
    virtual int size() const = 0;
    virtual int family() const = 0;
    virtual sockaddr* addr() const = 0;
    // Error reports do nothing: every failure is a return value.
    void error(const char*) const {}
};

void sock_error(const char* where, const char* what);

class sockinetaddr : public sockAddr, public sockaddr_in {
public:
    sockinetaddr();
    sockinetaddr(unsigned long hostOrderAddr, int port);
    // Dotted text first, else a host-name lookup; a failed lookup clears valid.
    sockinetaddr(const char* host, int port);
    // The port from a service lookup by service and protocol name.
    sockinetaddr(unsigned long hostOrderAddr, const char* service, const char* protocol);
    sockinetaddr(const char* host, const char* service, const char* protocol);
    sockinetaddr(const sockinetaddr& other);
    sockinetaddr& operator=(const sockinetaddr& other) = default;
    operator void*() const override { return addr(); }
    int size() const override { return sizeof(sockaddr_in); }
    int family() const override { return sin_family; }
    sockaddr* addr() const override {
        return reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(static_cast<const sockaddr_in*>(this)));
    }
    bool setaddr(const char* host);
    bool setport(const char* service, const char* protocol);
    int getport() const { return ntohs(sin_port); }
    // The name of a non-zero address by reverse lookup, of address 0 this
    // host's own name (at most 63 characters); empty when none is found.
    // A text of its own rather than a shared static buffer, so threads using
    // other objects cannot overwrite it.
    std::string gethostname() const;
    bool valid = true;
};

// One element of a gathered send: its length, then its data.
struct tGatheredSendData {
    int length;
    const void* data;
};

class sockbuf {
public:
    enum type {
        sock_stream = SOCK_STREAM,
        sock_dgram = SOCK_DGRAM,
        sock_raw = SOCK_RAW,
        sock_seqpacket = SOCK_SEQPACKET
    };
    enum shuthow { shut_read = 0, shut_write = 1, shut_readwrite = 2 };
    // The system's socket-level options and level (by name: the numbers are
    // this system's, not Darwin's).
    enum option {
        so_debug = SO_DEBUG,
        so_reuseaddr = SO_REUSEADDR,
        so_keepalive = SO_KEEPALIVE,
        so_dontroute = SO_DONTROUTE,
        so_broadcast = SO_BROADCAST,
        so_linger = SO_LINGER,
        so_oobinline = SO_OOBINLINE,
        so_sndbuf = SO_SNDBUF,
        so_rcvbuf = SO_RCVBUF,
        so_error = SO_ERROR,
        so_type = SO_TYPE,
    };
    enum level { sol_socket = SOL_SOCKET };

    explicit sockbuf(int fd);
    sockbuf(int family, type t, int protocol);
    sockbuf(const sockbuf& other);
    sockbuf& operator=(const sockbuf& other);
    virtual ~sockbuf();

    // Does nothing here; the IPv4 form opens a new socket.
    virtual sockbuf* open(type t, int protocol);
    virtual sockbuf* close();
    virtual int sync() { return 0; }
    virtual int sys_read(char* buf, unsigned long len) { return read(buf, static_cast<int>(len)); }
    virtual int sys_write(const void* buf, long len) { return send(buf, static_cast<int>(len), 0); }
    virtual int bind(sockAddr& a);
    // 0 or an error number; -1 as time-out is a plain blocking connect.
    virtual int connect(sockAddr& a, int timeoutMs);
    // A new holder of the accepted descriptor (-1 on failure), without time-outs.
    virtual sockbuf accept();
    virtual sockbuf accept(sockAddr& peer);

    int flush_output() { return 0; }
    int listen(int backlog);

    int sendtimeout(int seconds, int micro = 0);
    int recvtimeout(int seconds, int micro = 0);
    // All bytes, or 0 when the send time-out passed first, -1 on an error.
    int send(const void* buf, int len, int flags = 0);
    int write(const void* buf, int len) { return send(buf, len, 0); }
    int sendto(sockAddr& to, const void* buf, int len, int flags = 0);
    int sendmsg(msghdr* msg, int flags = 0);
    // Each element in turn: -1 as soon as one fails, else the bytes sent.
    int send(tGatheredSendData* parts, int count, int flags = 0);
    // One receive: its count, 0 when the receive time-out passed, -1 at end
    // of stream or on an error.
    int recv(void* buf, int len, int flags = 0);
    int read(void* buf, int len) { return recv(buf, len, 0); }
    int recvfrom(sockAddr& from, void* buf, int len, int flags = 0);
    int recvmsg(msghdr* msg, int flags = 0);
    void shutdown(shuthow how);

    // Ready descriptors (0 or 1) within the wait; seconds -1: without limit.
    int is_readready(int seconds, int micro = 0) const;
    int is_writeready(int seconds, int micro = 0) const;
    int is_exceptionpending(int seconds, int micro = 0) const;

    // The length read, or -1.
    int getopt(option op, void* buf, int len, level lv = sol_socket) const;
    bool setopt(option op, void* buf, int len, level lv = sol_socket) const;
    int gettype() const;
    // The pending socket error, which reading clears; 0 when it cannot be read.
    int clearerror() const;
    // Boolean options: the old value (0 when it cannot be read); set unless -1.
    int debug(int on = -1) const { return boolOption(so_debug, on); }
    int reuseaddr(int on = -1) const { return boolOption(so_reuseaddr, on); }
    int keepalive(int on = -1) const { return boolOption(so_keepalive, on); }
    int dontroute(int on = -1) const { return boolOption(so_dontroute, on); }
    int broadcast(int on = -1) const { return boolOption(so_broadcast, on); }
    int oobinline(int on = -1) const { return boolOption(so_oobinline, on); }
    // The old buffer size; set when the size is 0 or more.
    int sendbufsz(int size = -1) const { return sizeOption(so_sndbuf, size); }
    int recvbufsz(int size = -1) const { return sizeOption(so_rcvbuf, size); }
    // Above 0: linger that many seconds; 0: off, keeping the time; below 0:
    // only read. The old time when lingering was on, else -1.
    int linger(int seconds = -1) const;

    int descriptor() const { return m_rec->fd; }
    void error(const char*) const {}

protected:
    struct Rec {
        int fd;
        int holders;
    };
    void release();
    // Waits for `events` (poll bits); seconds -1: without limit. 1 ready, 0 not.
    int waitFor(short events, int seconds, int micro) const;
    int waitReady(bool forWrite, int seconds, int micro) const;
    int boolOption(option op, int on) const;
    int sizeOption(option op, int size) const;

    Rec* m_rec;
    int m_sendSec = -1, m_recvSec = -1, m_sendUsec = 0, m_recvUsec = 0;
};

class sockinetbuf : public sockbuf {
public:
    sockinetbuf(type t, int protocol);
    sockinetbuf& operator=(const sockbuf& other);
    sockinetbuf& operator=(const sockinetbuf& other);

    sockbuf* open(type t, int protocol) override;
    int bind();
    int bind(sockAddr& a) override;
    // Build the address and bind, whether or not a lookup failed.
    int bind(unsigned long hostOrderAddr, int port);
    int bind(const char* host, int port);
    int bind(unsigned long hostOrderAddr, const char* service, const char* protocol);
    int bind(const char* host, const char* service, const char* protocol);
    // Any address at `port`, then the next port while the address is in use.
    int bind_until_success(int port);

    int connect(sockAddr& a, int timeoutMs) override;
    // Build the address and connect, whether or not a lookup failed.
    int connect(unsigned long hostOrderAddr, int port, int timeoutMs);
    int connect(const char* host, int port, int timeoutMs);
    int connect(unsigned long hostOrderAddr, const char* service, const char* protocol, int timeoutMs);
    int connect(const char* host, const char* service, const char* protocol, int timeoutMs);

    sockinetaddr localaddr() const;
    sockinetaddr peeraddr() const;
    // Ports in host order; -1 when the address is not IPv4.
    int localport() const;
    int peerport() const;
    // As sockinetaddr::gethostname; empty when the address is not IPv4.
    std::string localhost() const;
    std::string peerhost() const;
};

}  // namespace remotelink
