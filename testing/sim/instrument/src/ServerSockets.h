// Listening sockets and the connection lists the front ends share: each
// connection runs on a thread of its own and marks itself done when it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// Reads of one connection through a buffer, so that a message's header and
// the body behind it come with one receive; waits in slices so that
// `stopping` ends a read.
class BufferedReader {
public:
    BufferedReader(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // Exactly n bytes; false when the connection or the server ends first.
    bool read(void* dst, size_t n);
    bool skip(uint64_t n);
    // Bytes received and not yet read.
    size_t buffered() const { return m_len; }
    int fd() const { return m_fd; }

private:
    ssize_t receive(void* dst, size_t n);

    int m_fd;
    const std::atomic<bool>& m_stopping;
    uint8_t m_buf[16384];
    size_t m_pos = 0;
    size_t m_len = 0;
};

// Threads that serve connections. One whose connection ended waits for the
// next, so that a new connection is served without a thread start (and the
// first touches of a fresh stack) in its way.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop(); }

    // Runs `job` on an idle worker, or on a new one when none is idle.
    void run(std::function<void()> job);
    // Lets every worker finish its job (whose socket the caller shut down),
    // then joins them all; run() may be used again afterwards.
    void stop();

private:
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    size_t m_idle = 0;
    bool m_stopping = false;
    std::list<std::thread> m_threads;
};

// Joins and closes the connections whose thread has finished.
template <class Conn>
void reapFinished(std::mutex& mutex, std::list<Conn>& conns) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = conns.begin(); it != conns.end();) {
        if (it->done) {
            if constexpr (requires { it->thread; }) it->thread.join();
            ::close(it->fd);
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

// Accepts until `stopping`, reaping finished connections as it goes; each
// new connection (TCP_NODELAY on) is served by one of `workers`. Polls so
// that stopping needs no signal to end the wait.
template <class Conn, class Serve>
void acceptConnections(int listenFd, const std::atomic<bool>& stopping, std::mutex& mutex, std::list<Conn>& conns,
                       std::atomic<unsigned>* accepted, Workers& workers, Serve serve) {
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
            Conn* c;
            {
                std::lock_guard<std::mutex> lock(mutex);
                c = &conns.emplace_back();
                c->fd = cfd;
            }
            workers.run([serve, c] { serve(c); });
        }
    }
}

// Ends every connection: shuts its socket down, waits for its thread (its
// own, or the `workers` that serve it), then hands it to `release` (which
// closes what the connection holds).
template <class Conn, class Release>
void closeConnections(std::mutex& mutex, std::list<Conn>& conns, Release release, Workers* workers = nullptr) {
    std::list<Conn> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Conn& c : conns) ::shutdown(c.fd, SHUT_RDWR);
        taken.splice(taken.end(), conns);
    }
    if (workers != nullptr) workers->stop();
    for (Conn& c : taken) {
        if constexpr (requires { c.thread; }) {
            if (c.thread.joinable()) c.thread.join();
        }
        release(c);
    }
}

}  // namespace qv::siminstr
