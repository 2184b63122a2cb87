#include "RemoteSockStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace remotelink {

sockinetaddr::sockinetaddr() : sockinetaddr(0UL, 0) {}

sockinetaddr::sockinetaddr(unsigned long hostOrderAddr, int port) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_addr.s_addr = htonl(static_cast<uint32_t>(hostOrderAddr));
    sin_port = htons(static_cast<uint16_t>(port));
}

sockinetaddr::sockinetaddr(const char* host, int port) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_port = htons(static_cast<uint16_t>(port));
    valid = setaddr(host);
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
    freeaddrinfo(res);
    return true;
}

sockbuf::sockbuf(int fd) : m_rec(new Rec{fd, 1}) {}

sockbuf::sockbuf(int family, type t, int protocol)
    : sockbuf(::socket(family, static_cast<int>(t) | SOCK_CLOEXEC, protocol)) {}

sockbuf::sockbuf(const sockbuf& other)
    : m_rec(other.m_rec), m_sendSec(other.m_sendSec), m_recvSec(other.m_recvSec), m_sendUsec(other.m_sendUsec),
      m_recvUsec(other.m_recvUsec) {
    ++m_rec->holders;
}

sockbuf& sockbuf::operator=(const sockbuf& other) {
    if (m_rec == other.m_rec) return *this;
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

void sockbuf::release() {
    if (--m_rec->holders > 0) return;
    if (m_rec->fd >= 0) ::close(m_rec->fd);
    delete m_rec;
    m_rec = nullptr;
}

sockbuf* sockbuf::close() {
    if (m_rec->fd < 0) return nullptr;
    if (::close(m_rec->fd) != 0) return this;
    m_rec->fd = -1;
    return nullptr;
}

int sockbuf::bind(sockAddr& a) { return ::bind(m_rec->fd, a.addr(), a.size()) == 0 ? 0 : errno; }

int sockbuf::waitReady(bool forWrite, int seconds, int micro) const {
    // poll, not select: descriptors above 1023 work as well.
    pollfd p{m_rec->fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int ms = seconds < 0 ? -1 : seconds * 1000 + micro / 1000;
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? 1 : 0;
}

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
            if (r == 0) return EINPROGRESS;
            if (r < 0) return errno;
            fcntl(fd, F_SETFL, flags);
            int err = 0;
            socklen_t len = sizeof err;
            if ((p.revents & (POLLERR | POLLHUP)) != 0 ||
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                return ECONNREFUSED;
        } else {
            fcntl(fd, F_SETFL, flags);
        }
    } else if (::connect(fd, a.addr(), a.size()) != 0) {
        return errno;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? 0 : ECONNREFUSED;
}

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

int sockbuf::send(const void* buf, int len, int flags) {
    if (m_sendSec != -1 && waitReady(true, m_sendSec, m_sendUsec) == 0) return 0;
    if (len < 1) return 0;
    const char* p = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL: a closed peer fails the send instead of raising SIGPIPE.
        const ssize_t n = ::send(m_rec->fd, p + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

int sockbuf::recv(void* buf, int len, int flags) {
    if (m_recvSec != -1 && waitReady(false, m_recvSec, m_recvUsec) == 0) return 0;
    ssize_t n;
    do {
        n = ::recv(m_rec->fd, buf, static_cast<size_t>(len < 0 ? 0 : len), flags);
    } while (n < 0 && errno == EINTR);
    return n <= 0 ? -1 : static_cast<int>(n);
}

void sockbuf::shutdown(shuthow how) { ::shutdown(m_rec->fd, static_cast<int>(how)); }

sockinetbuf::sockinetbuf(type t, int protocol) : sockbuf(AF_INET, t, protocol) {}

int sockinetbuf::bind() {
    sockinetaddr any;
    return sockbuf::bind(any);
}

}  // namespace remotelink
