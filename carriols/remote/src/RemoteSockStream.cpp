/*
 * Wraps POSIX IPv4 sockets behind three types. sockinetaddr builds an AF_INET address from a
 * numeric or named host and a port or service, and `valid` records whether the lookups succeeded.
 * sockbuf lets copies share one descriptor through a counted record, and the last holder to
 * release it closes the descriptor. When a send or receive timeout is not -1, each transfer first
 * waits with poll and returns 0 if that wait runs out; calls interrupted by a signal are retried.
 * sockinetbuf adds IPv4 creation, binding and connecting by address, name or service, and reads
 * the local and peer addresses back from the kernel.
 */
#include "RemoteSockStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace remotelink {

void sock_error(const char*, const char*) {}

// Address 0 with port 0 is INADDR_ANY on port 0, so binding it lets the kernel choose both.
sockinetaddr::sockinetaddr() : sockinetaddr(0UL, 0) {}

// The host-order value goes through htonl: 0x7F000001 becomes 127.0.0.1. The port is cut to 16
// bits, so 70000 becomes 4464.
sockinetaddr::sockinetaddr(unsigned long hostOrderAddr, int port) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_addr.s_addr = htonl(static_cast<uint32_t>(hostOrderAddr));
    sin_port = htons(static_cast<uint16_t>(port));
}

// Here `valid` reflects only whether the host resolved; the port is stored directly.
sockinetaddr::sockinetaddr(const char* host, int port) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_port = htons(static_cast<uint16_t>(port));
    valid = setaddr(host);
}

// Port 0 from the delegated constructor stays in place if the service lookup fails.
sockinetaddr::sockinetaddr(unsigned long hostOrderAddr, const char* service, const char* protocol)
    : sockinetaddr(hostOrderAddr, 0) {
    valid = setport(service, protocol);
}

// Both lookups always run, even when the host fails, and `valid` is true only if both succeed.
sockinetaddr::sockinetaddr(const char* host, const char* service, const char* protocol) : sockaddr_in{} {
    sin_family = AF_INET;
    const bool found = setaddr(host);
    valid = setport(service, protocol) && found;
}

// Copies the address bytes and the `valid` flag; the sockAddr base is default-constructed.
sockinetaddr::sockinetaddr(const sockinetaddr& other)
    : sockAddr(), sockaddr_in(static_cast<const sockaddr_in&>(other)), valid(other.valid) {
    sin_family = AF_INET;
}

// Uses the reentrant lookup with a 1024-byte scratch buffer. On any failure the current port is
// left unchanged.
bool sockinetaddr::setport(const char* service, const char* protocol) {
    if (service == nullptr) return false;
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(service, protocol, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    sin_port = static_cast<in_port_t>(found->s_port);  // already in network order
    return true;
}

// A nonzero address is reverse-resolved with NI_NAMEREQD, so an address with no name gives an
// empty string rather than numeric text. Address 0 gives this machine's own name.
std::string sockinetaddr::gethostname() const {
    if (sin_addr.s_addr != 0) {
        char name[NI_MAXHOST];
        // Works on a copy with the family forced to AF_INET, whatever setaddr stored.
        sockaddr_in a = *this;
        a.sin_family = AF_INET;
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD) !=
            0)
            return {};
        return name;
    }
    // The zeroed buffer and the size minus one keep the name null-terminated even if it is
    // truncated.
    char name[64] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

bool sockinetaddr::setaddr(const char* host) {
    if (host == nullptr) return false;
    const in_addr_t a = inet_addr(host);
    if (a != INADDR_NONE) {
        sin_addr.s_addr = a;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    sin_family = static_cast<sa_family_t>(res->ai_family);
    // The result list is freed only after its address has been copied out.
    freeaddrinfo(res);
    return true;
}

// Starts the shared record with one holder. fd may be -1 if socket creation failed, and release
// then skips close.
sockbuf::sockbuf(int fd) : m_rec(new Rec{fd, 1}) {}

// SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
sockbuf::sockbuf(int family, type t, int protocol)
    : sockbuf(::socket(family, static_cast<int>(t) | SOCK_CLOEXEC, protocol)) {}

// Shares the record and counts one more holder; the timeouts are per object and are copied.
sockbuf::sockbuf(const sockbuf& other)
    : m_rec(other.m_rec), m_sendSec(other.m_sendSec), m_recvSec(other.m_recvSec), m_sendUsec(other.m_sendUsec),
      m_recvUsec(other.m_recvUsec) {
    ++m_rec->holders;
}

sockbuf& sockbuf::operator=(const sockbuf& other) {
    // Self-assignment or the same descriptor returns early, and the timeouts are then not copied
    // either.
    if (m_rec == other.m_rec || m_rec->fd == other.m_rec->fd) return *this;
    // Dropping the old record first may close its descriptor if this was its last holder.
    release();
    m_rec = other.m_rec;
    ++m_rec->holders;
    m_sendSec = other.m_sendSec;
    m_recvSec = other.m_recvSec;
    m_sendUsec = other.m_sendUsec;
    m_recvUsec = other.m_recvUsec;
    return *this;
}

sockbuf::~sockbuf() { release(); }

// Only the last holder closes the descriptor and frees the record; earlier holders just decrement.
void sockbuf::release() {
    if (--m_rec->holders > 0) return;
    if (m_rec->fd >= 0) ::close(m_rec->fd);
    delete m_rec;
    m_rec = nullptr;
}

sockbuf* sockbuf::open(type, int) { return nullptr; }

// The descriptor lives in the shared record, so closing here closes it for every copy, and -1
// stops release from closing it again. It returns nullptr on success or when already closed, and
// this when close fails.
sockbuf* sockbuf::close() {
    if (m_rec->fd < 0) return nullptr;
    if (::close(m_rec->fd) != 0) return this;
    m_rec->fd = -1;
    return nullptr;
}

int sockbuf::bind(sockAddr& a) { return ::bind(m_rec->fd, a.addr(), a.size()) == 0 ? 0 : errno; }

int sockbuf::waitFor(short events, int seconds, int micro) const {
    // poll, not select: descriptors above 1023 work as well.
    pollfd p{m_rec->fd, events, 0};
    // Negative seconds wait forever. Otherwise 2 s and 500000 µs give 2500 ms, while 999 µs alone
    // gives 0, a check with no wait.
    const int ms = seconds < 0 ? -1 : seconds * 1000 + micro / 1000;
    int r;
    // A signal does not end the wait early, as it must not fail a transfer.
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    // Errors and hang-ups also count as ready, so the caller's next call reports the error instead
    // of a timeout. A timeout or poll failure gives 0.
    return r > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

int sockbuf::waitReady(bool forWrite, int seconds, int micro) const {
    return waitFor(forWrite ? POLLOUT : POLLIN, seconds, micro);
}

int sockbuf::is_readready(int seconds, int micro) const { return waitFor(POLLIN, seconds, micro); }
int sockbuf::is_writeready(int seconds, int micro) const { return waitFor(POLLOUT, seconds, micro); }
int sockbuf::is_exceptionpending(int seconds, int micro) const {
    // Only urgent data counts: poll reports errors and hang-ups whatever is asked.
    pollfd p{m_rec->fd, POLLPRI, 0};
    const int ms = seconds < 0 ? -1 : seconds * 1000 + micro / 1000;
    int r;
    // A signal does not end the wait early, as it must not fail a transfer.
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLPRI) != 0 ? 1 : 0;
}

// timeoutMs -1 does a plain blocking connect. Any other value connects in non-blocking mode and
// polls for writability up to that many milliseconds.
int sockbuf::connect(sockAddr& a, int timeoutMs) {
    const int fd = m_rec->fd;
    if (timeoutMs != -1) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
        if (::connect(fd, a.addr(), a.size()) != 0) {
            if (errno != EINPROGRESS) return errno;
            pollfd p{fd, POLLOUT, 0};
            int r;
            do {
                r = ::poll(&p, 1, timeoutMs);
            } while (r < 0 && errno == EINTR);
            // A timed-out attempt is reported as EINPROGRESS.
            if (r == 0) return EINPROGRESS;
            if (r < 0) return errno;
            fcntl(fd, F_SETFL, flags);
            int err = 0;
            socklen_t len = sizeof err;
            // An error, a hang-up or a pending SO_ERROR is reported as ECONNREFUSED, whatever the
            // underlying cause.
            if ((p.revents & (POLLERR | POLLHUP)) != 0 ||
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                return ECONNREFUSED;
        } else {
            fcntl(fd, F_SETFL, flags);
        }
    } else if (::connect(fd, a.addr(), a.size()) != 0) {
        return errno;
    }
    // getpeername confirms that a peer is attached; a failure maps to ECONNREFUSED.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? 0 : ECONNREFUSED;
}

// Values below -1 clamp to -1, meaning no wait: -5 becomes -1. Only the old seconds are returned,
// not the microseconds.
int sockbuf::sendtimeout(int seconds, int micro) {
    const int old = m_sendSec;
    m_sendSec = seconds < -1 ? -1 : seconds;
    m_sendUsec = micro;
    return old;
}

int sockbuf::recvtimeout(int seconds, int micro) {
    const int old = m_recvSec;
    m_recvSec = seconds < -1 ? -1 : seconds;
    m_recvUsec = micro;
    return old;
}

// The wait comes before the length check, so a timeout and a zero length both return 0. Partial
// sends continue from where they stopped, and an error returns -1 even if some bytes already went
// out.
int sockbuf::send(const void* buf, int len, int flags) {
    if (m_sendSec != -1 && waitReady(true, m_sendSec, m_sendUsec) == 0) return 0;
    if (len < 1) return 0;
    const char* p = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL: a closed peer fails the send instead of raising SIGPIPE.
        const ssize_t n = ::send(m_rec->fd, p + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal must not fail a transfer: the send is retried
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

// A closed peer (0 bytes) and an error both give -1, leaving 0 to mean a timeout. A negative len
// is read as 0.
int sockbuf::recv(void* buf, int len, int flags) {
    if (m_recvSec != -1 && waitReady(false, m_recvSec, m_recvUsec) == 0) return 0;
    ssize_t n;
    // Retried when a signal interrupts it: a signal must not fail a transfer.
    do {
        n = ::recv(m_rec->fd, buf, static_cast<size_t>(len < 0 ? 0 : len), flags);
    } while (n < 0 && errno == EINTR);
    return n <= 0 ? -1 : static_cast<int>(n);
}

void sockbuf::shutdown(shuthow how) { ::shutdown(m_rec->fd, static_cast<int>(how)); }

int sockbuf::sendto(sockAddr& to, const void* buf, int len, int flags) {
    if (m_sendSec != -1 && waitReady(true, m_sendSec, m_sendUsec) == 0) return 0;
    if (len < 1) return 0;
    const char* p = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL as in send: no SIGPIPE from a closed peer.
        const ssize_t n =
            ::sendto(m_rec->fd, p + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL, to.addr(), to.size());
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal must not fail a transfer: the send is retried
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

// One call, with no wait on EINTR: the kernel's byte count or -1 comes back as it is.
int sockbuf::sendmsg(msghdr* msg, int flags) {
    if (m_sendSec != -1 && waitReady(true, m_sendSec, m_sendUsec) == 0) return 0;
    return static_cast<int>(::sendmsg(m_rec->fd, msg, flags | MSG_NOSIGNAL));  // no SIGPIPE, as in send
}

// Waits once here, and each part's send may wait again. A part that times out adds 0 and the loop
// goes on; a failed part returns -1. A null array gives 0.
int sockbuf::send(tGatheredSendData* parts, int count, int flags) {
    if (m_sendSec != -1 && waitReady(true, m_sendSec, m_sendUsec) == 0) return 0;
    int total = 0;
    for (int i = 0; parts != nullptr && i < count; ++i) {
        const int n = send(parts[i].data, parts[i].length, flags);
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

int sockbuf::recvfrom(sockAddr& from, void* buf, int len, int flags) {
    if (m_recvSec != -1 && waitReady(false, m_recvSec, m_recvUsec) == 0) return 0;
    // size goes in as the buffer length and the kernel writes the sender's address into from.
    socklen_t size = static_cast<socklen_t>(from.size());
    ssize_t n;
    // Retried when a signal interrupts it: a signal must not fail a transfer.
    do {
        n = ::recvfrom(m_rec->fd, buf, static_cast<size_t>(len < 0 ? 0 : len), flags, from.addr(), &size);
    } while (n < 0 && errno == EINTR);
    return n <= 0 ? -1 : static_cast<int>(n);
}

int sockbuf::recvmsg(msghdr* msg, int flags) {
    if (m_recvSec != -1 && waitReady(false, m_recvSec, m_recvUsec) == 0) return 0;
    ssize_t n;
    // Retried when a signal interrupts it: a signal must not fail a transfer.
    do {
        n = ::recvmsg(m_rec->fd, msg, flags);
    } while (n < 0 && errno == EINTR);
    return n <= 0 ? -1 : static_cast<int>(n);
}

int sockbuf::listen(int backlog) { return ::listen(m_rec->fd, backlog); }

// On failure the result holds fd -1, so callers must check its descriptor.
sockbuf sockbuf::accept() {
    int fd;
    do {
        fd = ::accept4(m_rec->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return sockbuf(fd);
}

sockbuf sockbuf::accept(sockAddr& peer) {
    socklen_t size = static_cast<socklen_t>(peer.size());
    int fd;
    do {
        fd = ::accept4(m_rec->fd, peer.addr(), &size, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return sockbuf(fd);
}

// Returns the number of option bytes the kernel wrote, or -1.
int sockbuf::getopt(option op, void* buf, int len, level lv) const {
    socklen_t size = static_cast<socklen_t>(len < 0 ? 0 : len);
    if (getsockopt(m_rec->fd, lv, op, buf, &size) != 0) return -1;
    return static_cast<int>(size);
}

bool sockbuf::setopt(option op, void* buf, int len, level lv) const {
    return setsockopt(m_rec->fd, lv, op, buf, static_cast<socklen_t>(len < 0 ? 0 : len)) == 0;
}

int sockbuf::gettype() const {
    int t = 0;
    return getopt(so_type, &t, sizeof t) == -1 ? -1 : t;
}

// Reading SO_ERROR also clears the pending error. A failed read returns 0, the same as no error.
int sockbuf::clearerror() const {
    int e = 0;
    return getopt(so_error, &e, sizeof e) == -1 ? 0 : e;
}

// Returns the previous value, or 0 if it can't be read. on = -1 only queries.
int sockbuf::boolOption(option op, int on) const {
    int old = 0;
    if (getopt(op, &old, sizeof old) == -1) old = 0;
    if (on != -1) setopt(op, &on, sizeof on);
    return old;
}

// A negative size only queries; any other value is set after the old one is read.
int sockbuf::sizeOption(option op, int size) const {
    int old = 0;
    if (getopt(op, &old, sizeof old) == -1) old = 0;
    if (size >= 0) setopt(op, &size, sizeof size);
    return old;
}

// A negative value only queries. 0 turns lingering off but keeps the old time, and a positive
// value turns it on. Example: while off, linger(5) sets {1,5} and returns -1; linger(0) then sets
// {0,5} and returns 5.
int sockbuf::linger(int seconds) const {
    ::linger old{};
    if (getopt(so_linger, &old, sizeof old) == -1) old = ::linger{};
    if (seconds >= 0) {
        ::linger now{seconds > 0 ? 1 : 0, seconds > 0 ? seconds : old.l_linger};
        setopt(so_linger, &now, sizeof now);
    }
    return old.l_onoff ? old.l_linger : -1;
}

sockinetbuf::sockinetbuf(type t, int protocol) : sockbuf(AF_INET, t, protocol) {}

sockinetbuf& sockinetbuf::operator=(const sockbuf& other) {
    sockbuf::operator=(other);
    return *this;
}

sockinetbuf& sockinetbuf::operator=(const sockinetbuf& other) {
    sockbuf::operator=(other);
    return *this;
}

// The new socket is made first, so a failed creation leaves the current descriptor untouched.
sockbuf* sockinetbuf::open(type t, int protocol) {
    sockbuf fresh(AF_INET, t, protocol);
    if (fresh.descriptor() < 0) return nullptr;
    sockbuf::operator=(fresh);
    return this;
}

// Binds INADDR_ANY on port 0, so the kernel picks the port.
int sockinetbuf::bind() {
    sockinetaddr any;
    return sockbuf::bind(any);
}

int sockinetbuf::bind(sockAddr& a) { return sockbuf::bind(a); }

int sockinetbuf::bind(unsigned long hostOrderAddr, int port) {
    sockinetaddr a(hostOrderAddr, port);
    return bind(a);
}

int sockinetbuf::bind(const char* host, int port) {
    sockinetaddr a(host, port);
    return bind(a);
}

int sockinetbuf::bind(unsigned long hostOrderAddr, const char* service, const char* protocol) {
    sockinetaddr a(hostOrderAddr, service, protocol);
    return bind(a);
}

int sockinetbuf::bind(const char* host, const char* service, const char* protocol) {
    sockinetaddr a(host, service, protocol);
    return bind(a);
}

// Tries successive ports on INADDR_ANY while each is in use. With 8000 busy and 8001 free it binds
// 8001 and returns 0. Any other error stops at once.
int sockinetbuf::bind_until_success(int port) {
    int r;
    // Stops past the last port rather than wrapping to port 0 (any port).
    while ((r = bind(0UL, port)) == EADDRINUSE && port < 65535) ++port;
    return r;
}

int sockinetbuf::connect(sockAddr& a, int timeoutMs) { return sockbuf::connect(a, timeoutMs); }

int sockinetbuf::connect(unsigned long hostOrderAddr, int port, int timeoutMs) {
    sockinetaddr a(hostOrderAddr, port);
    return connect(a, timeoutMs);
}

int sockinetbuf::connect(const char* host, int port, int timeoutMs) {
    sockinetaddr a(host, port);
    return connect(a, timeoutMs);
}

int sockinetbuf::connect(unsigned long hostOrderAddr, const char* service, const char* protocol, int timeoutMs) {
    sockinetaddr a(hostOrderAddr, service, protocol);
    return connect(a, timeoutMs);
}

int sockinetbuf::connect(const char* host, const char* service, const char* protocol, int timeoutMs) {
    sockinetaddr a(host, service, protocol);
    return connect(a, timeoutMs);
}

namespace {

// The socket's own or its peer's address; false unless it is IPv4.
bool socketAddress(int fd, bool peer, sockaddr_in* out) {
    // sockaddr_storage holds any family's address. Only IPv4 results are copied, and only their
    // sockaddr_in bytes.
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    if (r != 0 || a.ss_family != AF_INET) return false;
    std::memcpy(out, &a, sizeof *out);
    return true;
}

}  // namespace

// If the lookup fails, the default address 0 with port 0 is returned.
sockinetaddr sockinetbuf::localaddr() const {
    sockinetaddr a;
    socketAddress(m_rec->fd, false, &a);
    return a;
}

sockinetaddr sockinetbuf::peeraddr() const {
    sockinetaddr a;
    socketAddress(m_rec->fd, true, &a);
    return a;
}

// -1 means the socket's address could not be read as IPv4.
int sockinetbuf::localport() const {
    sockinetaddr a;
    return socketAddress(m_rec->fd, false, &a) ? a.getport() : -1;
}

int sockinetbuf::peerport() const {
    sockinetaddr a;
    return socketAddress(m_rec->fd, true, &a) ? a.getport() : -1;
}

// An unbound socket's local address is 0, so this yields the machine's own name through
// gethostname.
std::string sockinetbuf::localhost() const {
    sockinetaddr a;
    return socketAddress(m_rec->fd, false, &a) ? a.gethostname() : std::string();
}

std::string sockinetbuf::peerhost() const {
    sockinetaddr a;
    return socketAddress(m_rec->fd, true, &a) ? a.gethostname() : std::string();
}

}  // namespace remotelink
