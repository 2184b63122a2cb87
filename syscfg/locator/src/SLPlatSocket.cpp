// The non-blocking socket under every locator request, and the stop signal
// every one of its waits watches.
#include "qv/syscfg/locator/ServiceLocator.h"

#include "Deadline.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace qv::sloc {

namespace {

// A drained reply is at most this long: a locator's replies are a few hundred
// bytes, so anything longer is not worth reading to its end.
constexpr int32_t kDrainByteCap = 64 * 1024;
// The whole drain, not each byte: a peer trickling bytes cannot hold a close.
constexpr int32_t kDrainTimeoutMs = 60000;

// The stop signal: a pipe whose write end the final stop closes, which wakes
// every wait polling the read end. A wait holds its own reference, so the
// read end stays open until the last waiter has seen the signal: closing it
// under a waiter would leave that waiter polling a number the process may
// already have reused.
struct Signaller {
    int signalleeFd = -1;  // read end
    int signallerFd = -1;  // write end, -1 once the signal fired
    ~Signaller() {
        if (signalleeFd >= 0) ::close(signalleeFd);
        if (signallerFd >= 0) ::close(signallerFd);
    }
};

std::mutex g_signalMutex;
std::shared_ptr<Signaller> g_signaller;
bool M_ApplicationInitialized = false;

// The live signaller, or null when the library is stopped or stopping.
std::shared_ptr<Signaller> liveSignaller() {
    std::lock_guard lk(g_signalMutex);
    if (!g_signaller || g_signaller->signallerFd < 0) return nullptr;
    return g_signaller;
}

}  // namespace

uint32_t SLPlatSocket::Millisecs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void SLPlatSocket::Sleep(int32_t ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool SLPlatSocket::ApplicationInit() {
    std::lock_guard lk(g_signalMutex);
    M_ApplicationInitialized = true;
    return true;
}

void SLPlatSocket::ApplicationUninit() {
    std::lock_guard lk(g_signalMutex);
    if (g_signaller && g_signaller->signallerFd >= 0) {
        ::close(g_signaller->signallerFd);
        g_signaller->signallerFd = -1;
    }
    // Waiters still holding it close the read end when they let go.
    g_signaller.reset();
    M_ApplicationInitialized = false;
}

bool SLPlatSocket::SignallerPrepare() {
    std::lock_guard lk(g_signalMutex);
    if (g_signaller) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    try {
        auto s = std::make_shared<Signaller>();
        s->signalleeFd = fds[0];
        s->signallerFd = fds[1];
        g_signaller = std::move(s);
        return true;
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
}

bool SLPlatSocket::SignallerSignalExit() {
    std::lock_guard lk(g_signalMutex);
    if (!g_signaller || g_signaller->signallerFd < 0) return false;
    ::close(g_signaller->signallerFd);
    g_signaller->signallerFd = -1;
    return true;
}

SLPlatSocket::SLPlatSocket() {
    if (!_OpenSocket() || !_SetNonBlocking()) _CloseSocket();
}

SLPlatSocket::SLPlatSocket(int descriptor, uint16_t localPort, uint32_t peerAddress, uint16_t peerPort)
    : m_socket(descriptor), m_localPort(localPort), m_peerAddress(peerAddress), m_peerPort(peerPort),
      m_writeSideOpen(true), m_readSideOpen(true) {
    if (!_SetNonBlocking()) _CloseSocket();
}

SLPlatSocket::~SLPlatSocket() { _CloseSocket(); }

bool SLPlatSocket::_OpenSocket() {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_socket >= 0;
}

bool SLPlatSocket::_SetNonBlocking() {
    if (m_socket < 0) return false;
    const int flags = ::fcntl(m_socket, F_GETFL);
    return flags >= 0 && ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SLPlatSocket::_CloseSocket() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    m_writeSideOpen = m_readSideOpen = false;
}

SLPlatSocket::WaitResult SLPlatSocket::_DoubleSocketSelect(int32_t timeoutMs, bool wantRead, bool wantWrite,
                                                           bool wantError) {
    WaitResult r;
    if (m_socket < 0) {
        r.error = true;
        return r;
    }
    // Before the first start or after the last stop there is nothing to watch
    // for the stop: the wait fails at once, as a stopped request should.
    const std::shared_ptr<Signaller> sig = liveSignaller();
    if (!sig) {
        r.signalled = true;
        r.error = wantError;
        return r;
    }
    pollfd fds[2] = {{m_socket, short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
                     {sig->signalleeFd, POLLIN, 0}};
    const uint32_t start = Millisecs();
    int n;
    for (;;) {
        n = ::poll(fds, 2, remainingMs(start, timeoutMs));
        if (n >= 0 || errno != EINTR) break;
    }
    if (n == 0) {
        r.timedOut = true;
    } else if (n < 0) {
        r.error = r.signalled = wantError;
    } else if (fds[1].revents != 0) {
        r.signalled = true;
    } else {
        const short ev = fds[0].revents;
        // As with select, a socket in error or hung up counts as ready so the
        // next call sees why.
        r.readable = wantRead && (ev & (POLLIN | POLLHUP | POLLERR));
        r.writable = wantWrite && (ev & (POLLOUT | POLLHUP | POLLERR));
        r.error = wantError && (ev & (POLLERR | POLLNVAL));
    }
    return r;
}

bool SLPlatSocket::_WaitForReadable(int32_t timeoutMs) {
    return _DoubleSocketSelect(timeoutMs, true, false, false).readable;
}

bool SLPlatSocket::_WaitForWriteable(int32_t timeoutMs) {
    return _DoubleSocketSelect(timeoutMs, false, true, false).writable;
}

bool SLPlatSocket::Connect(uint32_t address, uint16_t port, int32_t timeoutMs) {
    if (m_socket < 0 || address == 0) return false;
    m_peerAddress = address;
    m_peerPort = port;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (::connect(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!_DoubleSocketSelect(timeoutMs, false, true, true).writable) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        _CloseSocket();
        return false;
    }
    return true;
}

int32_t SLPlatSocket::Send(const void* bytes, int32_t count, int32_t timeoutMs) {
    if (m_socket < 0 || bytes == nullptr || count <= 0) return 0;
    const auto* p = static_cast<const char*>(bytes);
    const uint32_t start = Millisecs();
    int32_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(m_socket, p + sent, size_t(count - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += int32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const int32_t rest = remainingMs(start, timeoutMs);
        if (rest == 0 || !_WaitForWriteable(rest)) break;
    }
    return sent;
}

int32_t SLPlatSocket::Recv(void* buffer, int32_t count, int32_t timeoutMs) {
    if (m_socket < 0 || buffer == nullptr || count <= 0) return 0;
    auto* p = static_cast<char*>(buffer);
    const uint32_t start = Millisecs();
    int32_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(m_socket, p + got, size_t(count - got), 0);
        if (n > 0) {
            got += int32_t(n);
            continue;
        }
        if (n == 0) break;  // the peer closed
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        const int32_t rest = remainingMs(start, timeoutMs);
        if (rest == 0 || !_WaitForReadable(rest)) break;
    }
    return got;
}

// The time-out bounds the whole line, not each byte: a peer sending a byte
// just inside every time-out could otherwise hold a reader for hours.
bool SLPlatSocket::ReadLine(char* buffer, int32_t size, int32_t timeoutMs) {
    if (buffer == nullptr || size < 2) return false;
    const uint32_t start = Millisecs();
    int32_t n = 0;
    for (;;) {
        if (n >= size - 1) break;
        char ch = 0;
        if (Recv(&ch, 1, remainingMs(start, timeoutMs)) != 1) break;
        if (ch == '\r') continue;
        if (ch == '\n') {
            buffer[n] = '\0';
            return true;
        }
        buffer[n++] = ch;
    }
    buffer[n] = '\0';
    return false;
}

bool SLPlatSocket::SendString(const char* text, int32_t timeoutMs) {
    if (text == nullptr) return false;
    const size_t len = std::strlen(text);
    if (len > size_t(INT32_MAX)) return false;
    return Send(text, int32_t(len), timeoutMs) == int32_t(len);
}

void SLPlatSocket::Close(bool drain) {
    if (m_socket < 0) return;
    ShutdownWriteSide();
    if (drain) {
        const uint32_t start = Millisecs();
        char sink[512];
        int32_t total = 0;
        while (total < kDrainByteCap) {
            const int32_t rest = remainingMs(start, kDrainTimeoutMs);
            if (rest == 0 || !_WaitForReadable(rest)) break;
            const ssize_t n = ::recv(m_socket, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
            if (n > 0) total += int32_t(n);
        }
    }
    _CloseSocket();
}

void SLPlatSocket::ShutdownWriteSide() {
    if (m_socket >= 0 && m_writeSideOpen) ::shutdown(m_socket, SHUT_WR);
    m_writeSideOpen = false;
}

void SLPlatSocket::ShutdownReadSide() {
    if (m_socket >= 0 && m_readSideOpen) ::shutdown(m_socket, SHUT_RD);
    m_readSideOpen = false;
}

bool SLPlatSocket::Bind(uint16_t port) {
    if (m_socket < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("qvsvcloc: bind()");
        return false;
    }
    m_localPort = port;
    if (port == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0) m_localPort = ntohs(a.sin_port);
    }
    return true;
}

bool SLPlatSocket::Listen(int backlog) { return m_socket >= 0 && ::listen(m_socket, backlog) == 0; }

SLPlatSocket* SLPlatSocket::Accept(int32_t timeoutMs) {
    if (!_WaitForReadable(timeoutMs)) return nullptr;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* s = new (std::nothrow) SLPlatSocket(fd, m_localPort, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
    if (s == nullptr) {
        ::close(fd);
        return nullptr;
    }
    if (!s->_IsSocketValid()) {
        delete s;
        return nullptr;
    }
    return s;
}

bool SLPlatSocket::IsLocalConnection() const {
    if (m_peerAddress == GetLocalhostAddress()) return true;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
    bool local = false;
    for (addrinfo* ai = list; ai != nullptr && !local; ai = ai->ai_next)
        local = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) == m_peerAddress;
    ::freeaddrinfo(list);
    return local;
}

uint32_t SLPlatSocket::GetLocalhostAddress() { return INADDR_LOOPBACK; }

namespace {

// Four decimal numbers 0-255 separated by dots, nothing else.
bool parseDottedQuad(const char* s, uint32_t* out) {
    uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *s++ != '.') return false;
        if (*s < '0' || *s > '9') return false;
        uint32_t v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + uint32_t(*s++ - '0');
            if (++digits > 3 || v > 255) return false;
        }
        addr = (addr << 8) | v;
    }
    if (*s != '\0') return false;
    *out = addr;
    return true;
}

}  // namespace

uint32_t SLPlatSocket::ResolveHostname(const char* name) {
    if (name == nullptr || *name == '\0') return GetLocalhostAddress();
    uint32_t addr = 0;
    if (parseDottedQuad(name, &addr)) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return INADDR_NONE;
    addr = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return addr;
}

}  // namespace qv::sloc
