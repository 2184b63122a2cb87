/*
 * Serves the model over a pseudo-terminal. start() creates the pty pair, keeps the slave side open
 * in raw mode, can put a symlink at a fixed path, and runs serve() on its own thread. serve()
 * records every byte read from the master in m_raw and, unless m_silent is set, turns lines into
 * model commands whose replies go back through writeAll(). An eventfd lets stop() wake both the
 * reader and a blocked writer before it joins the thread and closes the descriptors.
 */
#include <qv/testing/sim/instrument/SerialServer.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace qv::siminstr {

SerialServer::SerialServer(InstrumentModel& model) : m_model(model) {}

SerialServer::~SerialServer() { stop(); }

std::string SerialServer::start(const std::string& linkPath) {
    stop();
    m_stopping = false;
    // The master is non-blocking, so reads and writes never hang; both loops wait in poll instead.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_master < 0) return {};
    char name[128];
    // On any failure, stop() closes whatever was opened so far and an empty path is returned.
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, name, sizeof name) != 0) {
        stop();
        return {};
    }
    m_slavePath = name;
    // The raw settings below are applied through this slave descriptor, which stays open until
    // stop().
    m_slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_slaveHold < 0 || m_wake < 0) {
        stop();
        return {};
    }
    // Raw until a session sets the line up: nothing echoed or translated.
    termios t{};
    tcgetattr(m_slaveHold, &t);
    cfmakeraw(&t);
    tcsetattr(m_slaveHold, TCSANOW, &t);
    // Any existing file at the link path is unlinked first so the symlink can take its place.
    if (!linkPath.empty()) {
        ::unlink(linkPath.c_str());
        if (::symlink(name, linkPath.c_str()) != 0) {
            stop();
            return {};
        }
        m_linkPath = linkPath;
    }
    m_thread = std::thread([this] { serve(); });
    return m_slavePath;
}

void SerialServer::stop() {
    m_stopping = true;
    if (m_wake >= 0) {
        // Writing to the eventfd makes it readable, which wakes the poll in serve() and in
        // writeAll().
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    if (m_thread.joinable()) m_thread.join();
    // Each descriptor is set to -1 after closing, so a later stop() from the destructor or a
    // restart skips it.
    for (int* fd : {&m_master, &m_slaveHold, &m_wake}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!m_linkPath.empty()) ::unlink(m_linkPath.c_str());
    m_linkPath.clear();
}

std::string SerialServer::rawReceived() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_raw;
}

void SerialServer::clearRawReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raw.clear();
}

// Takes the same write lock as replies, so raw bytes never interleave with a reply being written.
bool SerialServer::sendRaw(const std::string& bytes) { return writeAll(bytes.data(), bytes.size()); }

bool SerialServer::writeAll(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    size_t off = 0;
    // Returns false if stopping cuts the write short before all n bytes are out.
    while (off < n && !m_stopping) {
        const ssize_t w = ::write(m_master, data + off, n - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        // Other errors give up at once. EAGAIN and EINTR wait below for room or a wake-up, then
        // retry.
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        // The port's input is full until the session reads.
        pollfd p[2] = {{m_master, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        ::poll(p, 2, 100);
    }
    return off == n;
}

void SerialServer::serve() {
    std::string pending;
    char buf[4096];
    while (!m_stopping) {
        pollfd p[2] = {{m_master, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // Waits without a timeout; only data on the master or a write to the eventfd wakes it.
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (m_stopping) break;
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        // EAGAIN or a read error just returns to poll.
        if (n <= 0) continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_raw.append(buf, static_cast<size_t>(n));
        }
        // In silent mode the bytes are recorded but nothing is answered, and no partial line is
        // kept for later.
        if (m_silent) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string msg = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!msg.empty() && msg.back() == '\r') msg.pop_back();
            const Reply r = m_model.handle(msg);
            if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
            // Here the drop and reset fields of a reply are not acted on, and a failed write does
            // not end the loop.
            if (!r.chunks.empty()) {
                for (size_t i = 0; i < r.chunks.size(); ++i) {
                    if (i > 0 && r.gap.count() > 0) std::this_thread::sleep_for(r.gap);
                    writeAll(r.chunks[i].data(), r.chunks[i].size());
                }
            } else if (!r.data.empty()) {
                writeAll(r.data.data(), r.data.size());
            }
        }
    }
}

}  // namespace qv::siminstr
