/*
 * Runs the HiSLIP front end over TCP. The accept loop hands each connection to serve(), whose
 * first message gives the connection its role. An Initialize creates a Session, adds it to
 * m_sessions and runs serveSync. An AsyncInitialize naming an existing session's ID attaches the
 * connection as that session's async channel and runs serveAsync, so a client must open the sync
 * channel first. The sync loop joins Data parts into messages, waits while another session's lock
 * keeps it out, and answers through reply(), which also applies the one-shot faults. m_mutex
 * guards sessions, locks, the message log and the bulk reply; each Session's write mutexes guard
 * its descriptors, and m_mutex is always taken before them.
 */
#include <qv/testing/sim/instrument/HislipServer.h>

#include "ServerSockets.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qv::siminstr {
namespace {

// Message types of the standard.
enum : uint8_t {
    kInitialize = 0,
    kInitializeResponse = 1,
    kAsyncLock = 4,
    kAsyncLockResponse = 5,
    kData = 6,
    kDataEnd = 7,
    kDeviceClearComplete = 8,
    kDeviceClearAcknowledge = 9,
    kAsyncRemoteLocalControl = 10,
    kAsyncRemoteLocalResponse = 11,
    kTrigger = 12,
    kInterrupted = 13,
    kAsyncInterrupted = 14,
    kAsyncMaximumMessageSize = 15,
    kAsyncMaximumMessageSizeResponse = 16,
    kAsyncInitialize = 17,
    kAsyncInitializeResponse = 18,
    kAsyncDeviceClear = 19,
    kAsyncServiceRequest = 20,
    kAsyncStatusQuery = 21,
    kAsyncStatusResponse = 22,
    kAsyncDeviceClearAcknowledge = 23,
    kAsyncLockInfo = 24,
    kAsyncLockInfoResponse = 25,
};

// Larger messages than this are taken for garbage and end the connection.
constexpr uint64_t kMaxAccepted = 64u << 20;
// Header size: the two prologue bytes, type, control, a 4-byte big-endian parameter and an 8-byte
// big-endian payload length, as makeHeader lays them out.
constexpr size_t kHeader = 16;

// Big-endian decode, most significant byte first; bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

void makeHeader(uint8_t* h, uint8_t type, uint8_t control, uint32_t param, uint64_t length) {
    h[0] = 'H';
    h[1] = 'S';
    h[2] = type;
    h[3] = control;
    // Big-endian encode; param 0x01000005 becomes bytes 01 00 00 05 at offsets 4 to 7.
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(param >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
}

// Retries after partial writes until every iovec is sent, and advances the caller's array in
// place. MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
bool sendAllV(int fd, iovec* iov, int n) {
    while (n > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t done = static_cast<size_t>(r);
        // Skips the iovecs that are fully written and trims the first partial one. For lengths 16
        // and 100 with r = 20, the header is dropped and the payload advances by 4, leaving 96
        // bytes.
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

bool sendMessage(int fd, uint8_t type, uint8_t control, uint32_t param, const void* payload = nullptr,
                 uint64_t length = 0) {
    // A channel with fd -1 (never opened or already cleared) gets nothing, so callers can send to
    // every session without checking.
    if (fd < 0) return false;
    uint8_t h[kHeader];
    makeHeader(h, type, control, param, length);
    iovec iov[2] = {{h, kHeader}, {const_cast<void*>(payload), static_cast<size_t>(length)}};
    // With length 0 only the header goes out, so a null payload is never read.
    return sendAllV(fd, iov, length > 0 ? 2 : 1);
}

}  // namespace

struct HislipServer::Session {
    uint16_t id = 0;
    std::mutex syncWrite;   // guards syncFd and writes on it
    std::mutex asyncWrite;  // guards asyncFd and writes on it
    int syncFd = -1;
    int asyncFd = -1;
    std::atomic<uint64_t> clientMax{1u << 20};
    std::atomic<bool> overlapped{false};

    // Uses shutdown rather than close: the readers blocked on these descriptors see end of stream
    // and unwind, while the descriptor numbers stay valid until the connection is closed.
    void shutdownBoth() {
        {
            std::lock_guard<std::mutex> g(syncWrite);
            if (syncFd >= 0) ::shutdown(syncFd, SHUT_RDWR);
        }
        std::lock_guard<std::mutex> g(asyncWrite);
        if (asyncFd >= 0) ::shutdown(asyncFd, SHUT_RDWR);
    }
};

HislipServer::HislipServer(InstrumentModel& model) : m_model(model), m_workers(std::make_unique<Workers>()) {}

HislipServer::~HislipServer() { stop(); }

uint16_t HislipServer::start(uint16_t port, const std::string& bindAddress) {
    // A second start first tears down the previous listener, connections and locks; m_stopping is
    // cleared only after that, so the old loops see the stop.
    stop();
    m_stopping = false;
    m_listenFd = listenOn(bindAddress, port, &m_port);
    if (m_listenFd < 0) return 0;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return m_port;
}

void HislipServer::stop() {
    m_stopping = true;
    stopListening(m_acceptThread, m_listenFd);
    closeConnections(m_mutex, m_conns, [](Conn& c) { ::close(c.fd); }, m_workers.get());
    std::lock_guard<std::mutex> g(m_mutex);
    m_sessions.clear();
    // Clears lock state with the sessions, so a restarted server begins unlocked.
    m_exclusiveHolder = 0;
    m_sharedHolders.clear();
}

void HislipServer::setBulkReply(const std::string& command, size_t size) {
    auto data = std::make_shared<std::string>(size, '\0');
    // Byte i is '0' + i % 64, so the pattern repeats every 64 bytes: index 65 holds '1', the same
    // as index 1.
    for (size_t i = 0; i < size; ++i) (*data)[i] = static_cast<char>('0' + i % 64);
    std::lock_guard<std::mutex> g(m_mutex);
    m_bulkCommand = command;
    m_bulkData = std::move(data);
}

void HislipServer::dropAsyncChannels() {
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& s : m_sessions) {
        // Lock order is m_mutex, then asyncWrite, matching sendServiceRequest.
        std::lock_guard<std::mutex> w(s->asyncWrite);
        if (s->asyncFd >= 0) ::shutdown(s->asyncFd, SHUT_RDWR);
    }
}

void HislipServer::sendServiceRequest(uint8_t stb) {
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& s : m_sessions) {
        std::lock_guard<std::mutex> w(s->asyncWrite);
        sendMessage(s->asyncFd, kAsyncServiceRequest, stb, 0);
    }
}

std::vector<HislipServer::Message> HislipServer::messages() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_messages;
}

void HislipServer::clearMessages() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_messages.clear();
}

unsigned HislipServer::sessionCount() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return static_cast<unsigned>(m_sessions.size());
}

void HislipServer::record(bool async, const uint8_t* h) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Logs only the header fields; the payload length is kept but the bytes are not.
    m_messages.push_back({async, h[2], h[3], be32(h + 4), be64(h + 8)});
}

void HislipServer::acceptLoop() {
    acceptConnections(m_listenFd, m_stopping, m_mutex, m_conns, nullptr, *m_workers, [this](Conn* c) { serve(c); });
}

void HislipServer::serve(Conn* conn) {
    BufferedReader in(conn->fd, m_stopping);
    uint8_t h[kHeader];
    // A connection whose first header is missing, malformed or of any other type is just marked
    // done.
    if (in.read(h, kHeader) && h[0] == 'H' && h[1] == 'S') {
        record(false, h);
        const uint64_t len = be64(h + 8);
        // The Initialize payload, limited to 256 bytes, is read past without being used.
        if (h[2] == kInitialize && len <= 256 && in.skip(len)) {
            auto s = std::make_shared<Session>();
            {
                std::lock_guard<std::mutex> g(m_mutex);
                s->id = m_nextSessionId++;
                // IDs wrap from 65535 back to 1, skipping 0, because 0 means "no exclusive holder"
                // in the lock fields.
                if (m_nextSessionId == 0) m_nextSessionId = 1;
                s->syncFd = conn->fd;
                s->overlapped = m_overlapped.load();
                m_sessions.push_back(s);
            }
            // High word: protocol version 1.0; low word: the session ID.
            bool ok;
            {
                std::lock_guard<std::mutex> w(s->syncWrite);
                ok = sendMessage(conn->fd, kInitializeResponse, s->overlapped ? 1 : 0, 0x01000000u | s->id);
            }
            // The sync loop runs only if the InitializeResponse went out; the cleanup below runs
            // either way.
            if (ok) serveSync(in, s);
            {
                // Ending the sync channel releases the session's exclusive or shared lock, so
                // sessions held in waitForAccess go on.
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_exclusiveHolder == s->id) m_exclusiveHolder = 0;
                m_sharedHolders.erase(s->id);
                std::erase(m_sessions, s);
            }
            {
                std::lock_guard<std::mutex> w(s->syncWrite);
                s->syncFd = -1;
            }
            std::lock_guard<std::mutex> w(s->asyncWrite);
            // Shutting down the paired async channel ends its serveAsync loop as well.
            if (s->asyncFd >= 0) ::shutdown(s->asyncFd, SHUT_RDWR);
        } else if (h[2] == kAsyncInitialize && len == 0) {
            std::shared_ptr<Session> s;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                // The session is found by the low 16 bits of the parameter. An unknown ID gets no
                // response and the connection ends.
                for (auto& c : m_sessions)
                    if (c->id == (be32(h + 4) & 0xFFFF)) s = c;
            }
            if (s) {
                bool ok;
                {
                    std::lock_guard<std::mutex> w(s->asyncWrite);
                    s->asyncFd = conn->fd;
                    ok = sendMessage(conn->fd, kAsyncInitializeResponse, 0, kVendorId);
                }
                if (ok) serveAsync(in, s);
                std::lock_guard<std::mutex> w(s->asyncWrite);
                // Clearing asyncFd makes later service requests and interrupt notices skip this
                // session.
                s->asyncFd = -1;
            }
        }
    }
    conn->done = true;
}

void HislipServer::serveSync(BufferedReader& in, std::shared_ptr<Session> s) {
    const int fd = in.fd();
    std::string message;
    uint8_t h[kHeader];
    while (in.read(h, kHeader)) {
        if (h[0] != 'H' || h[1] != 'S') return;
        record(false, h);
        const uint8_t type = h[2];
        const uint32_t param = be32(h + 4);
        const uint64_t len = be64(h + 8);
        if (type == kData || type == kDataEnd) {
            // Guards the total of all accumulated parts, not just this one, against the 64 MiB
            // limit.
            if (message.size() + len > kMaxAccepted) return;
            const size_t at = message.size();
            message.resize(at + static_cast<size_t>(len));
            if (!in.read(message.data() + at, static_cast<size_t>(len))) return;
            // Data parts only accumulate; a message is handled only once its DataEnd arrives.
            if (type == kData) continue;
            // The lock wait comes after the whole message has been read, so a blocked session's
            // bytes are not left unread on the socket.
            if (!waitForAccess(*s)) return;
            std::string m;
            m.swap(message);
            while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();

            std::shared_ptr<const std::string> bulk;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                // The bulk command matches only as this exact string, compared after stripping;
                // the model is not consulted for it.
                if (m_bulkData && m == m_bulkCommand) bulk = m_bulkData;
            }
            if (bulk) {
                // The request's message ID is used as the reply's message ID.
                reply(*s, param, *bulk);
                continue;
            }
            const Reply r = m_model.handle(m);
            // The delay blocks this session's sync loop, and with it its later messages.
            if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
            if (r.drop) {
                s->shutdownBoth();
                return;
            }
            std::string data = r.data;
            // Chunks are appended to the data and sent as one reply; their gap is not used here.
            for (const std::string& c : r.chunks) data += c;
            // An empty answer, such as the model's for a command without a reply, sends nothing.
            if (!data.empty()) reply(*s, param, data);
        } else if (type == kTrigger) {
            if (!waitForAccess(*s)) return;
            // A Trigger message is passed to the model as "*TRG", and its reply is discarded.
            m_model.handle("*TRG");
        } else if (type == kDeviceClearComplete) {
            // Device clear discards any partial message collected from Data parts.
            message.clear();
            // The mode the client asks for is granted.
            s->overlapped = (h[3] & 1) != 0;
            std::lock_guard<std::mutex> w(s->syncWrite);
            if (!sendMessage(fd, kDeviceClearAcknowledge, h[3] & 1, 0)) return;
        } else if (!in.skip(len)) {
            return;
        }
    }
}

void HislipServer::reply(Session& s, uint32_t id, const std::string& data) {
    // A unique_lock lets the drop path release the lock before it sleeps and shuts down.
    std::unique_lock<std::mutex> w(s.syncWrite);
    const int fd = s.syncFd;
    if (m_staleNext.exchange(false)) {
        static const char kStale[] = "stale\n";
        // The stale answer carries id - 2; for id 10 that is 8. Below 2 the value wraps as
        // unsigned.
        sendMessage(fd, kDataEnd, 0, id - 2, kStale, sizeof kStale - 1);
    }
    const Interrupt order = m_interruptNext.exchange(Interrupt::None);
    if (order != Interrupt::None) {
        auto asyncNotice = [&] {
            std::lock_guard<std::mutex> a(s.asyncWrite);
            sendMessage(s.asyncFd, kAsyncInterrupted, 0, id);
        };
        if (order == Interrupt::AsyncFirst) {
            asyncNotice();
            // The 30 ms gap keeps the two notices apart, so the client sees them in the chosen
            // order.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sendMessage(fd, kInterrupted, 0, id);
        } else {
            sendMessage(fd, kInterrupted, 0, id);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            asyncNotice();
        }
    }
    if (m_dropNext.exchange(false)) {
        // The header announces the full length but only part bytes follow. A 100-byte reply with
        // dropAfter 10 sends 10 bytes, then both channels shut 20 ms later.
        const uint64_t part = std::min<uint64_t>(m_dropAfter, data.size());
        uint8_t h[kHeader];
        makeHeader(h, kDataEnd, 0, id, data.size());
        iovec iov[2] = {{h, kHeader}, {const_cast<char*>(data.data()), static_cast<size_t>(part)}};
        sendAllV(fd, iov, part > 0 ? 2 : 1);
        w.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.shutdownBoth();
        return;
    }
    // Payload room per message: the client's maximum less the header.
    uint64_t room = s.clientMax > kHeader ? s.clientMax - kHeader : (1u << 20) - kHeader;
    // The configured chunk can only shrink the room, never exceed the client's limit.
    if (m_replyChunk != 0 && m_replyChunk < room) room = m_replyChunk;
    const bool dropAsync = m_dropAsyncMid.exchange(false);
    size_t off = 0;
    // do-while, so an empty bulk reply still sends one zero-length DataEnd.
    do {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room, data.size() - off));
        // With 2500 bytes and room 1008, the reply goes out as Data 1008, Data 1008 and DataEnd
        // 484.
        const bool last = off + n == data.size();
        if (!sendMessage(fd, last ? kDataEnd : kData, 0, id, data.data() + off, n)) return;
        // The async channel drops only after the first message; the 100 ms pause lets the client
        // notice before the rest arrives.
        if (dropAsync && off == 0) {
            {
                std::lock_guard<std::mutex> a(s.asyncWrite);
                if (s.asyncFd >= 0) ::shutdown(s.asyncFd, SHUT_RDWR);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        off += n;
    } while (off < data.size());
}

// Polls every 5 ms under m_mutex. It blocks while another session holds the exclusive lock, or
// while a shared lock is held by a set that excludes s and s is not the exclusive holder.
bool HislipServer::waitForAccess(const Session& s) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            const bool exclusiveOk = m_exclusiveHolder == 0 || m_exclusiveHolder == s.id;
            const bool sharedOk =
                m_sharedHolders.empty() || m_exclusiveHolder == s.id || m_sharedHolders.count(s.id) != 0;
            if (exclusiveOk && sharedOk) return true;
        }
        if (m_stopping) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

uint8_t HislipServer::lockRequest(Session& s, uint8_t control, uint32_t timeoutMs, const std::string& key) {
    // Control 0 releases: the return is 1 if the exclusive lock was released, 2 if a shared one
    // was, and 3 if s held neither.
    if (control == 0) {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_exclusiveHolder == s.id) {
            m_exclusiveHolder = 0;
            return 1;
        }
        if (m_sharedHolders.erase(s.id) > 0) return 2;
        return 3;
    }
    // A timeout of 0 still makes one attempt before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            const bool exclusiveFree = m_exclusiveHolder == 0 || m_exclusiveHolder == s.id;
            // An empty key asks for the exclusive lock: granted when no other session holds it and
            // no session but s holds a shared one.
            if (key.empty()) {
                const bool sharedFree =
                    m_sharedHolders.empty() || (m_sharedHolders.size() == 1 && m_sharedHolders.count(s.id));
                if (exclusiveFree && sharedFree) {
                    m_exclusiveHolder = s.id;
                    return 1;
                }
            } else if (exclusiveFree && (m_sharedHolders.empty() || key == m_sharedKey)) {
                m_sharedHolders.insert(s.id);
                m_sharedKey = key;
                return 2;
            }
        }
        // Returns 0 on timeout, or when the server stops.
        if (m_stopping || std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void HislipServer::serveAsync(BufferedReader& in, std::shared_ptr<Session> s) {
    uint8_t h[kHeader];
    while (in.read(h, kHeader)) {
        if (h[0] != 'H' || h[1] != 'S') return;
        record(true, h);
        const uint8_t type = h[2];
        const uint64_t len = be64(h + 8);
        uint8_t rtype = 0, rcontrol = 0;
        uint32_t rparam = 0;
        uint8_t payload[8];
        uint64_t plen = 0;
        switch (type) {
            case kAsyncLock: {
                if (len > 256) return;
                std::string key(static_cast<size_t>(len), '\0');
                if (!in.read(key.data(), key.size())) return;
                while (!key.empty() && key.back() == '\0') key.pop_back();
                rtype = kAsyncLockResponse;
                // The parameter carries the lock timeout in milliseconds.
                rcontrol = lockRequest(*s, h[3], be32(h + 4), key);
                break;
            }
            case kAsyncLockInfo: {
                std::lock_guard<std::mutex> g(m_mutex);
                rtype = kAsyncLockInfoResponse;
                rcontrol = m_exclusiveHolder == s->id ? 1 : 0;
                // The holder count is 1 for an exclusive lock plus one for each shared holder.
                rparam = (m_exclusiveHolder != 0 ? 1u : 0u) + static_cast<uint32_t>(m_sharedHolders.size());
                break;
            }
            case kAsyncStatusQuery:
                rtype = kAsyncStatusResponse;
                rcontrol = m_model.statusByte();
                break;
            case kAsyncRemoteLocalControl:
                rtype = kAsyncRemoteLocalResponse;
                break;
            case kAsyncMaximumMessageSize: {
                if (len != 8 || !in.read(payload, 8)) return;
                s->clientMax = be64(payload);
                // The most recently negotiated client maximum, from any session, is what
                // clientMaxMessageSize() reports.
                m_clientMax = s->clientMax.load();
                const uint64_t mine = m_maxMessageSize;
                // The answer payload is the server's own maximum, big-endian.
                for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(mine >> (56 - 8 * i));
                rtype = kAsyncMaximumMessageSizeResponse;
                plen = 8;
                break;
            }
            case kAsyncDeviceClear:
                // The mode reported is the session's current one, as last set by
                // DeviceClearComplete or at Initialize.
                ++m_deviceClears;
                rtype = kAsyncDeviceClearAcknowledge;
                rcontrol = s->overlapped ? 1 : 0;
                break;
            default:
                if (!in.skip(len)) return;
                continue;
        }
        // Lock and maximum-size requests already consumed their payloads; for the others, any
        // payload is skipped here.
        if (type != kAsyncLock && type != kAsyncMaximumMessageSize && !in.skip(len)) return;
        std::lock_guard<std::mutex> w(s->asyncWrite);
        // A failed send, including one after the async channel has been cleared, ends the loop.
        if (!sendMessage(s->asyncFd, rtype, rcontrol, rparam, payload, plen)) return;
    }
}

}  // namespace qv::siminstr
