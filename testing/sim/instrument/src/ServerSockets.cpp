/*
 * Shared socket plumbing for the front ends. It covers listener setup and teardown, and a buffered
 * reader that returns exactly the bytes asked for while checking a stop flag every 50 ms. It also
 * provides a worker pool that hands new connections to idle threads before starting new ones.
 * Workers::run and loop share one mutex, job queue and idle count, and stop() lets queued jobs
 * finish before it joins the threads.
 */
#include "ServerSockets.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::siminstr {

int listenOn(const std::string& address, uint16_t port, uint16_t* bound) {
    // Non-blocking, so that an accept loop can take every queued connection
    // and stop when none is left; accepted sockets block all the same.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR lets a restart bind the same port while old connections still linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text is accepted; a host name fails with EINVAL.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    socklen_t len = sizeof addr;
    // getsockname reads back the bound port, which is the free port chosen when `port` was 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved across close, so the caller sees the error of the call that failed.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

void stopListening(std::thread& acceptThread, int& listenFd) {
    // The thread is joined before the close, so the accept loop never polls a closed descriptor.
    // The caller must set its stop flag first, or the join never returns.
    if (acceptThread.joinable()) acceptThread.join();
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
}

bool BufferedReader::read(void* dst, size_t n) {
    auto* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        if (m_len > 0) {
            const size_t take = std::min(n, m_len);
            std::memcpy(p, m_buf + m_pos, take);
            m_pos += take;
            m_len -= take;
            p += take;
            n -= take;
            continue;
        }
        // Large remainders go straight to the caller.
        const bool direct = n >= sizeof m_buf;
        const ssize_t r = receive(direct ? p : m_buf, direct ? n : sizeof m_buf);
        // Peer close, error or stop all return false, and bytes already copied into dst stay
        // there.
        if (r <= 0) return false;
        if (direct) {
            // A direct receive can return fewer bytes than asked, so the loop goes round again.
            p += r;
            n -= static_cast<size_t>(r);
        } else {
            m_pos = 0;
            m_len = static_cast<size_t>(r);
        }
    }
    return true;
}

bool BufferedReader::skip(uint64_t n) {
    while (n > 0) {
        if (m_len == 0) {
            const ssize_t r = receive(m_buf, sizeof m_buf);
            if (r <= 0) return false;
            m_pos = 0;
            m_len = static_cast<size_t>(r);
        }
        // The comparison is done in uint64_t, so a huge n is not truncated before it is limited to
        // m_len.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, m_len));
        m_pos += take;
        m_len -= take;
        n -= take;
    }
    return true;
}

ssize_t BufferedReader::receive(void* dst, size_t n) {
    for (;;) {
        if (m_stopping) return -1;
        pollfd pf{m_fd, POLLIN, 0};
        const int pr = ::poll(&pf, 1, 50);
        // Waits in 50 ms slices so m_stopping is noticed without a signal.
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        if (pr < 0) return -1;
        const ssize_t r = ::recv(m_fd, dst, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

void Workers::run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // A new thread is started unless the idle workers cover every queued job. For example, 1 idle
    // worker with 2 queued jobs starts another thread.
    if (m_idle >= m_jobs.size()) {
        m_cv.notify_one();
        return;
    }
    m_threads.emplace_back([this] { loop(); });
}

void Workers::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Setting the flag under the mutex means a worker cannot miss it between checking the
        // predicate and starting to wait.
        m_stopping = true;
    }
    m_cv.notify_all();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared again so run() can be used after stop().
    m_stopping = false;
}

void Workers::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        // m_idle counts workers waiting here, which run() compares with the queue length.
        m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        // Jobs still queued run before a stop ends the workers.
        if (m_jobs.empty()) return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        // The job and its captures are destroyed before the lock is retaken.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace qv::siminstr
