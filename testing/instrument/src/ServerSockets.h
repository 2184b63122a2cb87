// Listening sockets and the connection lists the front ends share: each
// connection runs on its own thread and marks itself done when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::siminstr {

// A non-blocking TCP listener with the system's largest backlog on the IPv4
// address and port (0: a free port); the descriptor
// with the bound port in *bound, or -1 with errno set.
int listenOn(const std::string& address, uint16_t port, uint16_t* bound);
// Joins the thread that accepts on `listenFd`, then closes the listener.
void stopListening(std::thread& acceptThread, int& listenFd);

// Joins and closes the connections whose thread has finished.
template <class Conn>
void reapFinished(std::mutex& mutex, std::list<Conn>& conns) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = conns.begin(); it != conns.end();) {
        if (it->done) {
            it->thread.join();
            ::close(it->fd);
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

// Accepts until `stopping`, reaping finished connections as it goes; each
// new connection (TCP_NODELAY on) is served on its own thread. Polls so that
// stopping needs no signal to end the wait.
template <class Conn, class Serve>
void acceptConnections(int listenFd, const std::atomic<bool>& stopping, std::mutex& mutex, std::list<Conn>& conns,
                       std::atomic<unsigned>* accepted, Serve serve) {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        reapFinished(mutex, conns);
        if (r <= 0) continue;
        // Everything that queued up meanwhile is taken in one go.
        for (;;) {
            const int cfd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd < 0) break;
            const int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (accepted) ++*accepted;
            std::lock_guard<std::mutex> lock(mutex);
            Conn& c = conns.emplace_back();
            c.fd = cfd;
            c.thread = std::thread([serve, conn = &c] { serve(conn); });
        }
    }
}

// Ends every connection: shuts its socket down, joins its thread, then hands
// it to `release` (which closes what the connection holds).
template <class Conn, class Release>
void closeConnections(std::mutex& mutex, std::list<Conn>& conns, Release release) {
    std::list<Conn> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Conn& c : conns) ::shutdown(c.fd, SHUT_RDWR);
        taken.splice(taken.end(), conns);
    }
    for (Conn& c : taken) {
        if (c.thread.joinable()) c.thread.join();
        release(c);
    }
}

}  // namespace qv::siminstr
