#include "ServerSockets.h"

#include <arpa/inet.h>
#include <cerrno>

namespace qv::siminstr {

int listenOn(const std::string& address, uint16_t port, uint16_t* bound) {
    // Non-blocking, so that an accept loop can take every queued connection
    // and stop when none is left; accepted sockets block all the same.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

void stopListening(std::thread& acceptThread, int& listenFd) {
    if (acceptThread.joinable()) acceptThread.join();
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
}

}  // namespace qv::siminstr
