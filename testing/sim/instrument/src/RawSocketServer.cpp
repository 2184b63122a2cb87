/*
 * Serves the model over plain TCP. start() opens a listener and an accept thread, and each
 * accepted connection is handed to the shared worker pool to run serve(). serve() splits the byte
 * stream into newline-terminated commands and writes back the model's replies. A reply can delay,
 * arrive in timed chunks, or cut the connection. dropConnections() cuts every live connection on
 * demand, and stop() ends the listener, the workers and all connections.
 */
#include <qv/testing/sim/instrument/RawSocketServer.h>

#include "ServerSockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::siminstr {
namespace {

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Called by dropConnections and by a reply that asks for a drop. With reset the peer sees a TCP
// reset, otherwise an orderly close. Either way shutdown ends the serving thread's reads, and the
// descriptor stays open until the connection is reaped or stopped.
void abortFd(int fd, bool reset) {
    if (reset) {
        // Dissolving the association (connect to AF_UNSPEC) makes Linux send
        // a reset while the descriptor stays ours, so no other thread can
        // meet a reused descriptor number.
        sockaddr sa{};
        sa.sa_family = AF_UNSPEC;
        ::connect(fd, &sa, sizeof sa);
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

RawSocketServer::RawSocketServer(InstrumentModel& model) : m_model(model), m_workers(std::make_unique<Workers>()) {}

RawSocketServer::~RawSocketServer() { stop(); }

uint16_t RawSocketServer::start(uint16_t port, const std::string& bindAddress) {
    // Restarting first tears down any previous run, so its listener, thread and connections are
    // not overwritten while still live.
    stop();
    m_stopping = false;
    m_listenFd = listenOn(bindAddress, port, &m_port);
    // Returns 0 on failure, with errno as listenOn left it.
    if (m_listenFd < 0) return 0;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return m_port;
}

void RawSocketServer::stop() {
    m_stopping = true;
    stopListening(m_acceptThread, m_listenFd);
    closeConnections(m_connMutex, m_conns, [](Conn& c) { ::close(c.fd); }, m_workers.get());
}

void RawSocketServer::dropConnections(bool reset) {
    std::lock_guard<std::mutex> lock(m_connMutex);
    // Connections whose serve() has already finished are skipped.
    for (Conn& c : m_conns)
        if (!c.done) abortFd(c.fd, reset);
}

void RawSocketServer::acceptLoop() {
    acceptConnections(m_listenFd, m_stopping, m_connMutex, m_conns, &m_accepted, *m_workers,
                      [this](Conn* c) { serve(c); });
}

void RawSocketServer::serve(Conn* conn) {
    std::string pending;
    char buf[4096];
    bool open = true;
    while (open && !m_stopping) {
        pollfd p{conn->fd, POLLIN, 0};
        // The 50 ms timeout makes an idle connection still recheck m_stopping.
        const int pr = ::poll(&p, 1, 50);
        if (pr == 0) continue;
        if (pr < 0 && errno == EINTR) continue;
        // A poll failure other than EINTR is treated like a closed connection.
        const ssize_t n = pr < 0 ? -1 : ::recv(conn->fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One recv may carry several commands or part of one, and the remainder waits in pending
        // for its newline. For example, "*IDN?\r\n*ST" handles "*IDN?" and keeps "*ST".
        while (open && (nl = pending.find('\n')) != std::string::npos) {
            std::string msg = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!msg.empty() && msg.back() == '\r') msg.pop_back();
            const Reply r = m_model.handle(msg);
            // The delay holds only this connection; other connections run on other workers.
            if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
            if (r.drop) {
                abortFd(conn->fd, r.reset);
                open = false;
                break;
            }
            if (!r.chunks.empty()) {
                for (size_t i = 0; open && i < r.chunks.size(); ++i) {
                    if (i > 0 && r.gap.count() > 0) std::this_thread::sleep_for(r.gap);
                    // A failed send ends both the chunk loop and the outer loop.
                    open = sendAll(conn->fd, r.chunks[i]);
                }
            } else if (!r.data.empty()) {
                open = sendAll(conn->fd, r.data);
            }
        }
    }
    // Marks the connection for reapFinished or stop() to close; the descriptor is never closed
    // here.
    conn->done = true;
}

}  // namespace qv::siminstr
