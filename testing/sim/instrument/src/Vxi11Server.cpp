/*
 * Serves the model as a VXI-11 device over ONC RPC on TCP. start() opens a core listener
 * (optionally registered with the portmapper) and an abort listener, each with an accept thread,
 * and every accepted connection runs serve() on its own thread. serve() reassembles record-marked
 * messages and passes each to dispatch(), which decodes the call, logs it, applies any error
 * queued by failNext(), then handles it. It creates links, feeds completed writes to the model,
 * and answers reads from a per-link output queue. Links, the lock owner, the call log and test
 * settings share m_mutex, and m_cv wakes waiting reads and locks.
 */
#include <qv/testing/sim/instrument/Vxi11Server.h>

#include "ServerSockets.h"
#include "vxi11.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

namespace qv::siminstr {
namespace {

using Clock = std::chrono::steady_clock;

// VXI-11 error words the server answers.
enum : int32_t {
    kErrNone = 0,
    kErrSyntax = 1,
    kErrNoDevice = 3,
    kErrInvalidLink = 4,
    kErrParameter = 5,
    kErrNotSupported = 8,
    kErrLocked = 11,
    kErrNoLock = 12,
    kErrTimeout = 15,
    kErrAbort = 23,
    kErrChannel = 29,
};
// Request flag bits tested here: wait for lock, end of message, termination character set.
constexpr int32_t kFlagWaitLock = 0x01;
constexpr int32_t kFlagEnd = 0x08;
constexpr int32_t kFlagTermChr = 0x80;
// Reason bits OR'd into a read reply: request count reached, termination character seen, end of
// message.
constexpr int32_t kReasonReqCnt = 1;
constexpr int32_t kReasonChr = 2;
constexpr int32_t kReasonEnd = 4;
// Caps both a reassembled RPC message and the write input buffered on one link at 1 MiB.
constexpr size_t kMaxMessage = 1u << 20;
// The high bit of a record mark flags the last fragment; the low 31 bits give the fragment length.
constexpr uint32_t kLastFragment = 0x80000000u;

bool sendAll(int fd, const char* data, size_t len) {
    size_t off = 0;
    while (off < len) {
        const ssize_t n = ::send(fd, data + off, len - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Zero-timeout poll: true only if bytes are already waiting on the socket.
bool inputPending(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Connects to the client's interrupt-channel listener within 2 s.
int connectBack(uint32_t hostAddr, uint16_t port) {
    // A non-blocking connect bounds the wait below to a 2 s poll.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(hostAddr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT with SO_ERROR 0 means the connect completed. A timeout or a refused connect closes
    // the socket and returns -1.
    if (::poll(&p, 1, 2000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Encodes an accepted reply (results through `proc`) or an error reply.
std::string encodeReply(uint32_t xid, accept_stat stat, xdrproc_t proc, void* result, size_t room) {
    // The 64 spare bytes cover the reply header and `room` covers the results, so a read reply
    // passes its data size.
    std::string buf(room + 64, '\0');
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_stat = stat;
    if (stat == SUCCESS) {
        m.acpted_rply.ar_results.where = static_cast<caddr_t>(result);
        m.acpted_rply.ar_results.proc = proc;
    } else if (stat == PROG_MISMATCH) {
        m.acpted_rply.ar_vers.low = 1;
        m.acpted_rply.ar_vers.high = 1;
    }
    const bool ok = xdr_replymsg(&x, &m);
    // An encode failure yields an empty string, which sendReply still sends as one empty last
    // fragment.
    const u_int len = ok ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    buf.resize(len);
    return buf;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Vxi11Server::Vxi11Server(InstrumentModel& model) : m_model(model) {}

Vxi11Server::~Vxi11Server() { stop(); }

uint16_t Vxi11Server::start(uint16_t port, const std::string& bindAddress, bool registerPortmapper) {
    stop();
    m_stopping = false;
    // Port 0 asks for a free port.
    m_coreFd = listenOn(bindAddress, port, &m_corePort);
    if (m_coreFd < 0) return 0;
    // The abort listener always takes a free port, which create_link reports to clients.
    m_abortFd = listenOn(bindAddress, 0, &m_abortPort);
    if (m_abortFd < 0) {
        // errno from the failed listen survives the close of the core listener.
        const int e = errno;
        ::close(m_coreFd);
        m_coreFd = -1;
        errno = e;
        return 0;
    }
    if (registerPortmapper) {
        // Any earlier registration for the program is removed first. m_registered records whether
        // pmap_set succeeded, so stop() unsets only then.
        pmap_unset(kProgCore, 1);
        m_registered = pmap_set(kProgCore, 1, IPPROTO_TCP, m_corePort);
    }
    m_coreThread = std::thread([this] { acceptLoop(m_coreFd, false); });
    m_abortThread = std::thread([this] { acceptLoop(m_abortFd, true); });
    return m_corePort;
}

void Vxi11Server::stop() {
    m_stopping = true;
    // Wakes reads and lock waits blocked on m_cv so their threads see m_stopping and can be
    // joined.
    m_cv.notify_all();
    // The listeners stop first, so no connection is added while the list is being taken apart.
    stopListening(m_coreThread, m_coreFd);
    stopListening(m_abortThread, m_abortFd);
    if (m_registered) pmap_unset(kProgCore, 1);
    m_registered = false;
    // Each connection's thread is joined before this release closes its descriptors.
    closeConnections(m_mutex, m_conns, [](Conn& c) {
        ::close(c.fd);
        if (c.intrFd >= 0) ::close(c.intrFd);
    });
    // Links and the lock owner are cleared only once every connection thread has ended.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links.clear();
    m_lockOwner = 0;
}

void Vxi11Server::acceptLoop(int listenFd, bool abortChannel) {
    while (!m_stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // The 100 ms timeout makes the loop recheck m_stopping. Finished connections are reaped
        // only after a poll that saw a new one.
        if (::poll(&p, 1, 100) <= 0) continue;
        reapFinished();
        // Everything that queued up meanwhile is taken in one go.
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The entry is built and its thread started under the lock, so reapFinished and stop()
            // never see a half-filled entry. The std::list keeps &c valid for the thread.
            std::lock_guard<std::mutex> lock(m_mutex);
            Conn& c = m_conns.emplace_back();
            c.fd = fd;
            c.id = m_nextConnId++;
            c.abortChannel = abortChannel;
            c.thread = std::thread([this, conn = &c] { serve(conn); });
        }
    }
}

void Vxi11Server::reapFinished() {
    std::list<Conn> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            auto next = std::next(it);
            // Finished entries are moved out under the lock, then joined and closed outside it.
            if (it->done) finished.splice(finished.end(), m_conns, it);
            it = next;
        }
    }
    for (Conn& c : finished) {
        if (c.thread.joinable()) c.thread.join();
        ::close(c.fd);
        if (c.intrFd >= 0) ::close(c.intrFd);
    }
}

void Vxi11Server::serve(Conn* conn) {
    // The reader shares m_stopping, so a pending read ends when the server stops.
    BufferedReader in(conn->fd, m_stopping);
    std::string message;
    for (;;) {
        char mark[4];
        if (!in.read(mark, 4)) break;
        uint32_t word;
        std::memcpy(&word, mark, 4);
        word = ntohl(word);
        // Fragments are appended to `message` until one carries the last-fragment bit. For
        // example, mark 0x80000010 is a last fragment of 16 bytes.
        const size_t len = word & ~kLastFragment;
        if (message.size() + len > kMaxMessage) break;  // refuse, drop the connection
        const size_t at = message.size();
        message.resize(at + len);
        if (!in.read(message.data() + at, len)) break;
        if ((word & kLastFragment) == 0) continue;
        // Records whether the next call is already sitting in the reader's buffer, where a poll on
        // the socket cannot see it; a stalled read checks this.
        conn->inputBuffered = in.buffered() != 0;
        // A false return from dispatch ends the connection.
        if (!dispatch(conn, message)) break;
        message.clear();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The connection's links end with it.
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (it->second.connId == conn->id) {
            // A link that held the device lock releases it as it goes.
            if (m_lockOwner == it->first) m_lockOwner = 0;
            it = m_links.erase(it);
        } else {
            ++it;
        }
    }
    // The sockets are only shut down here. The reaper or stop() closes them after joining this
    // thread.
    if (conn->intrFd >= 0) ::shutdown(conn->intrFd, SHUT_RDWR);
    ::shutdown(conn->fd, SHUT_RDWR);
    conn->done = true;
    // Wakes lock waiters on other connections, since the lock may just have been freed.
    m_cv.notify_all();
}

bool Vxi11Server::sendReply(Conn* conn, const std::string& reply) {
    uint32_t fragment;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With m_fragment 0 the reply goes whole; otherwise it is cut into pieces of at most that
        // size, each with its own mark. For example, fragment 100 and a 250-byte reply send 100,
        // 100 and 50 bytes, and only the last piece is marked.
        fragment = m_fragment;
    }
    size_t off = 0;
    do {
        const size_t n = fragment == 0 ? reply.size() - off : std::min<size_t>(fragment, reply.size() - off);
        const bool last = off + n == reply.size();
        const uint32_t mark = htonl(static_cast<uint32_t>(n) | (last ? kLastFragment : 0));
        // Each mark and its body go out in one send.
        std::string piece(reinterpret_cast<const char*>(&mark), 4);
        piece.append(reply, off, n);
        if (!sendAll(conn->fd, piece.data(), piece.size())) return false;
        off += n;
    } while (off < reply.size());
    return true;
}

void Vxi11Server::closeIntr(Conn* conn) {
    // The channel is only shut down here; its descriptor is closed when the connection is
    // released.
    if (conn->intrFd >= 0) ::shutdown(conn->intrFd, SHUT_RDWR);
}

bool Vxi11Server::dispatch(Conn* conn, const std::string& message) {
    // The RPC decoder writes the credential and verifier bodies into these buffers.
    char credBody[MAX_AUTH_BYTES], verfBody[MAX_AUTH_BYTES];
    rpc_msg call{};
    call.rm_call.cb_cred.oa_base = credBody;
    call.rm_call.cb_verf.oa_base = verfBody;
    XDR in;
    xdrmem_create(&in, const_cast<char*>(message.data()), static_cast<u_int>(message.size()), XDR_DECODE);
    // A message that does not decode as a call ends the connection without a reply.
    if (!xdr_callmsg(&in, &call) || call.rm_direction != CALL) {
        xdr_destroy(&in);
        return false;
    }
    const uint32_t xid = call.rm_xid;
    const uint32_t prog = call.rm_call.cb_prog;
    const uint32_t proc = call.rm_call.cb_proc;
    // Results get 64 bytes of room by default; only device_read passes more.
    auto reply = [&](xdrproc_t fn, void* result, size_t room = 64) {
        return sendReply(conn, encodeReply(xid, SUCCESS, fn, result, room));
    };
    auto refuse = [&](accept_stat stat) { return sendReply(conn, encodeReply(xid, stat, nullptr, nullptr, 0)); };
    auto decode = [&](auto fn, auto* args) { return fn(&in, args) != 0; };

    // Abort connections accept only the async program and core connections only the core program.
    // The right program with a wrong version gets PROG_MISMATCH; anything else gets PROG_UNAVAIL.
    const bool expected = conn->abortChannel ? prog == kProgAsync : prog == kProgCore;
    if (!expected || call.rm_call.cb_vers != 1) {
        xdr_destroy(&in);
        return refuse(expected ? PROG_MISMATCH : PROG_UNAVAIL);
    }

    Vxi11Call logged;
    logged.program = prog;
    logged.proc = proc;
    // A scripted error answers the call without doing anything.
    auto scripted = [&]() -> std::optional<int32_t> {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_failNext.find(proc);
        if (it == m_failNext.end()) return std::nullopt;
        const int32_t e = it->second;
        m_failNext.erase(it);
        return e;
    };
    auto record = [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(logged);
    };
    // Error for a link-bound call: unknown link, or the device locked by
    // another link.
    // The link if this connection created it, else end (m_mutex held).
    auto ownLink = [&](int32_t lid) {
        auto it = m_links.find(lid);
        return it != m_links.end() && it->second.connId == conn->id ? it : m_links.end();
    };
    // A link belongs only to the connection that created it. kErrLocked means another link holds
    // the device lock.
    auto linkError = [&](int32_t lid) -> int32_t {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ownLink(lid) == m_links.end()) return kErrInvalidLink;
        if (m_lockOwner != 0 && m_lockOwner != lid) return kErrLocked;
        return kErrNone;
    };

    bool keep = true;
    // Decodes the call's arguments; a failure answers GARBAGE_ARGS.
    auto arguments = [&](auto fn, auto* args) {
        if (decode(fn, args)) return true;
        keep = refuse(GARBAGE_ARGS);
        return false;
    };
    // The timing and flags a link call carries, for the call log.
    auto logLinkCall = [&](const auto& a) {
        logged.lid = static_cast<int32_t>(a.lid);
        logged.flags = static_cast<int32_t>(a.flags);
        logged.ioTimeout = static_cast<uint32_t>(a.io_timeout);
    };
    bool drop = false;  // the connection ends without an answer
    // Records a call answered by a bare error word: a scripted error, or
    // what `work` returns.
    auto answerError = [&](auto work) {
        // The call is logged before the scripted check, so a call answered with a scripted error
        // still shows in calls().
        record();
        Device_Error r{kErrNone};
        if (auto e = scripted()) r.error = *e;
        else r.error = work();
        // When work sets drop, nothing is sent and the false result ends the connection.
        return !drop && reply(reinterpret_cast<xdrproc_t>(xdr_Device_Error), &r);
    };
    // The abort channel serves only procedure 1. It flags the named link, whichever connection
    // owns it, and wakes that link's waiting read or lock, which then answers kErrAbort.
    if (conn->abortChannel) {
        Device_Link lid = 0;
        if (!decode(xdr_Device_Link, &lid) || proc != 1) {
            xdr_destroy(&in);
            // A wrong procedure is reported as PROC_UNAVAIL even when its arguments also failed to
            // decode.
            return refuse(proc != 1 ? PROC_UNAVAIL : GARBAGE_ARGS);
        }
        logged.lid = static_cast<int32_t>(lid);
        record();
        Device_Error res{kErrNone};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_links.find(static_cast<int32_t>(lid));
            if (it == m_links.end()) {
                res.error = kErrInvalidLink;
            } else {
                it->second.abort = true;
                m_cv.notify_all();
            }
        }
        // A scripted error changes only the answer; the abort flag has already been set.
        if (auto e = scripted()) res.error = *e;
        xdr_destroy(&in);
        return reply(reinterpret_cast<xdrproc_t>(xdr_Device_Error), &res);
    }

    switch (proc) {
        case 10: {  // create_link
            Create_LinkParms a{};
            if (!arguments(xdr_Create_LinkParms, &a)) break;
            // The device name lands in logged.text, which serves both the log and the name check.
            logged.text = a.device ? a.device : "";
            logged.lockTimeout = static_cast<uint32_t>(a.lock_timeout);
            record();
            Create_LinkResp r{};
            r.error = kErrNone;
            if (auto e = scripted()) {
                r.error = *e;
            } else if (upper(logged.text) != "INST0" && upper(logged.text) != "INST1") {
                r.error = kErrNoDevice;
            } else {
                std::lock_guard<std::mutex> lock(m_mutex);
                Link link;
                // The new link takes the next id from m_nextLid and belongs to this connection.
                link.lid = m_nextLid++;
                link.connId = conn->id;
                m_links[link.lid] = link;
                r.lid = link.lid;
                // The reply tells the client the abort listener's port and the largest write it
                // may send.
                r.abortPort = m_abortPort;
                r.maxRecvSize = m_maxRecvSize;
            }
            // Frees the decoder's allocations; logged.text already holds its own copy.
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_Create_LinkParms), reinterpret_cast<char*>(&a));
            keep = reply(reinterpret_cast<xdrproc_t>(xdr_Create_LinkResp), &r);
            break;
        }
        case 11: {  // device_write
            Device_WriteParms a{};
            if (!arguments(xdr_Device_WriteParms, &a)) break;
            logLinkCall(a);
            logged.size = a.data.data_len;
            // The data is copied before the arguments are freed below.
            logged.text.assign(a.data.data_val ? a.data.data_val : "", a.data.data_len);
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_WriteParms), reinterpret_cast<char*>(&a));
            record();
            Device_WriteResp r{};
            std::optional<std::string> complete;
            if (auto e = scripted()) {
                r.error = *e;
            } else if ((r.error = linkError(logged.lid)) == kErrNone) {
                std::lock_guard<std::mutex> lock(m_mutex);
                Link& link = m_links[logged.lid];
                // Overflowing kMaxMessage discards everything buffered for the link, not just this
                // write.
                if (link.input.size() + logged.text.size() > kMaxMessage) {
                    link.input.clear();
                    r.error = kErrParameter;
                } else {
                    link.input += logged.text;
                    r.size = logged.size;
                    // Without END the data only accumulates; the model sees a command once a write
                    // with END completes it. For example, "*ID" then "N?\n" with END give the
                    // model "*IDN?".
                    if (logged.flags & kFlagEnd) {
                        complete = std::move(link.input);
                        link.input.clear();
                    }
                }
            }
            if (complete) {
                // All trailing CR and LF characters are stripped before the model sees the
                // command.
                std::string msg = *complete;
                while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
                const Reply answer = m_model.handle(msg);
                // A reply asking for a drop ends the connection without answering the write.
                if (answer.drop) return false;
                std::string data = answer.data;
                // Chunks are flattened into one output entry. Only the delay is kept, as the time
                // the entry becomes readable.
                for (const std::string& c : answer.chunks) data += c;
                if (!data.empty()) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // The link is looked up again because the lock was released while the model
                    // ran, and the link may be gone.
                    if (auto it = m_links.find(logged.lid); it != m_links.end()) {
                        it->second.output.push_back({Clock::now() + answer.delay, std::move(data)});
                        m_cv.notify_all();
                    }
                }
            }
            keep = reply(reinterpret_cast<xdrproc_t>(xdr_Device_WriteResp), &r);
            break;
        }
        case 12: {  // device_read
            Device_ReadParms a{};
            if (!arguments(xdr_Device_ReadParms, &a)) break;
            logLinkCall(a);
            logged.size = static_cast<uint32_t>(a.requestSize);
            record();
            Device_ReadResp r{};
            std::string data;
            if (auto e = scripted()) {
                r.error = *e;
            } else if ((r.error = linkError(logged.lid)) == kErrNone) {
                std::unique_lock<std::mutex> lock(m_mutex);
                // m_readDelay holds the read back before it looks at the queue; only stop ends the
                // wait early.
                if (m_readDelay.count() != 0) {
                    const auto start = Clock::now() + m_readDelay;
                    m_cv.wait_until(lock, start, [&] { return m_stopping.load(); });
                }
                // An abort that arrived before this read is discarded; only one arriving during
                // the wait counts.
                m_links[logged.lid].abort = false;
                // An io_timeout of all ones waits without a deadline.
                const bool infinite = logged.ioTimeout == 0xFFFFFFFFu;
                const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : logged.ioTimeout);
                for (;;) {
                    auto it = m_links.find(logged.lid);
                    // Stop, or the link being destroyed meanwhile, ends the connection with this
                    // read unanswered.
                    if (m_stopping || it == m_links.end()) return false;
                    if (it->second.abort) {
                        it->second.abort = false;
                        r.error = kErrAbort;
                        break;
                    }
                    // With stalling on, output is never delivered; the read waits only for an
                    // abort or the arrival of the next call.
                    if (m_stallReads) {
                        // The next call on the connection drops this one unanswered.
                        if (conn->inputBuffered || inputPending(conn->fd)) {
                            xdr_destroy(&in);
                            return true;
                        }
                    } else {
                        const auto& output = it->second.output;
                        // A queued entry becomes readable only once its delay has passed.
                        if (!output.empty() && output.front().first <= Clock::now()) break;
                        if (!infinite && Clock::now() >= deadline) {
                            r.error = kErrTimeout;
                            break;
                        }
                    }
                    // Waking every 20 ms rechecks the deadline and entry delays even without a
                    // notify.
                    m_cv.wait_for(lock, std::chrono::milliseconds(20));
                }
                if (r.error == kErrNone) {
                    auto& output = m_links[logged.lid].output;
                    std::string& front = output.front().second;
                    // The read takes the smallest of what is queued, requestSize and m_readChunk
                    // (0 means no limit). A termination character within that span cuts the read
                    // just after it. For example, "1.5\n2.5\n" with requestSize 100 and termChar
                    // '\n' returns "1.5\n" with the character reason.
                    size_t n = std::min<size_t>(front.size(), logged.size);
                    if (m_readChunk != 0) n = std::min<size_t>(n, m_readChunk);
                    if (logged.flags & kFlagTermChr) {
                        const size_t pos = front.find(static_cast<char>(a.termChar));
                        if (pos != std::string::npos && pos < n) {
                            n = pos + 1;
                            r.reason |= kReasonChr;
                        }
                    }
                    data = front.substr(0, n);
                    front.erase(0, n);
                    // END is set only when a whole queued entry is used up. A read that filled
                    // requestSize and left data behind gets the request-count reason instead.
                    if (front.empty()) {
                        output.pop_front();
                        r.reason |= kReasonEnd;
                    } else if (n == logged.size) {
                        r.reason |= kReasonReqCnt;
                    }
                }
            }
            r.data.data_len = static_cast<u_int>(data.size());
            // Points into the local string, which outlives the encoding in reply() below.
            r.data.data_val = data.data();
            // The reply buffer is sized by the data length, so the whole payload fits.
            keep = reply(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), &r, data.size());
            break;
        }
        case 13:  // device_readstb
        case 14:  // device_trigger
        case 15:  // device_clear
        case 16:  // device_remote
        case 17: {  // device_local
            Device_GenericParms a{};
            if (!arguments(xdr_Device_GenericParms, &a)) break;
            logLinkCall(a);
            logged.lockTimeout = static_cast<uint32_t>(a.lock_timeout);
            record();
            int32_t error = kErrNone;
            uint8_t stb = 0;
            if (auto e = scripted()) {
                error = *e;
            } else if ((error = linkError(logged.lid)) == kErrNone) {
                if (proc == 13) {
                    // A serial poll reads the status byte and clears the request bit.
                    stb = m_model.statusByte();
                    m_model.setStatusByte(stb & ~0x40);
                } else if (proc == 14) {
                    // The trigger goes through the model like a "*TRG" line, so it counts in
                    // triggerCount() or hits a script for *TRG.
                    m_model.handle("*TRG");
                } else {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (proc == 15) {
                        // Clear empties this link's pending input and queued output; the model
                        // itself is not told.
                        Link& link = m_links[logged.lid];
                        link.output.clear();
                        link.input.clear();
                    } else {
                        // Remote and local set one server-wide flag, not a per-link one.
                        m_remote = proc == 16;
                    }
                }
            }
            if (proc == 13) {
                Device_ReadStbResp r{error, stb};
                keep = reply(reinterpret_cast<xdrproc_t>(xdr_Device_ReadStbResp), &r);
            } else {
                Device_Error r{error};
                keep = reply(reinterpret_cast<xdrproc_t>(xdr_Device_Error), &r);
            }
            break;
        }
        case 18: {  // device_lock
            Device_LockParms a{};
            if (!arguments(xdr_Device_LockParms, &a)) break;
            logged.lid = static_cast<int32_t>(a.lid);
            logged.flags = static_cast<int32_t>(a.flags);
            logged.lockTimeout = static_cast<uint32_t>(a.lock_timeout);
            // Only the link's own connection may lock. Waiting happens only when the wait-lock
            // flag is set.
            keep = answerError([&]() -> int32_t {
                std::unique_lock<std::mutex> lock(m_mutex);
                auto own = ownLink(logged.lid);
                if (own == m_links.end()) return kErrInvalidLink;
                own->second.abort = false;
                const bool infinite = logged.lockTimeout == 0xFFFFFFFFu;
                const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : logged.lockTimeout);
                for (;;) {
                    if (m_stopping) {
                        drop = true;
                        return kErrNone;
                    }
                    // Locking again by the current owner succeeds at once.
                    if (m_lockOwner == 0 || m_lockOwner == logged.lid) {
                        m_lockOwner = logged.lid;
                        return kErrNone;
                    }
                    auto it = m_links.find(logged.lid);
                    if (it != m_links.end() && it->second.abort) {
                        it->second.abort = false;
                        return kErrAbort;
                    }
                    // Without the wait flag, a held lock fails at once. With it, the wait lasts
                    // lock_timeout ms, or forever when that is all ones.
                    if (!(logged.flags & kFlagWaitLock) || (!infinite && Clock::now() >= deadline)) return kErrLocked;
                    m_cv.wait_for(lock, std::chrono::milliseconds(20));
                }
            });
            break;
        }
        case 19:    // device_unlock
        case 23: {  // destroy_link
            Device_Link lid = 0;
            if (!arguments(xdr_Device_Link, &lid)) break;
            logged.lid = static_cast<int32_t>(lid);
            // Unlock fails with kErrNoLock unless this link holds the lock. Destroying a link also
            // releases its lock.
            keep = answerError([&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                int32_t error = kErrNone;
                auto it = ownLink(logged.lid);
                if (it == m_links.end()) {
                    error = kErrInvalidLink;
                } else if (proc == 19) {
                    if (m_lockOwner != logged.lid) error = kErrNoLock;
                    else m_lockOwner = 0;
                } else {
                    if (m_lockOwner == logged.lid) m_lockOwner = 0;
                    m_links.erase(it);
                }
                // Wakes lock waiters, since the lock may now be free.
                m_cv.notify_all();
                return error;
            });
            break;
        }
        case 20: {  // device_enable_srq
            Device_EnableSrqParms a{};
            if (!arguments(xdr_Device_EnableSrqParms, &a)) break;
            logged.lid = static_cast<int32_t>(a.lid);
            // The enable state is logged in `flags` and the handle in `text`.
            logged.flags = a.enable ? 1 : 0;
            logged.text.assign(a.handle.handle_val ? a.handle.handle_val : "", a.handle.handle_len);
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_EnableSrqParms), reinterpret_cast<char*>(&a));
            keep = answerError([&]() -> int32_t {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = ownLink(logged.lid);
                if (it == m_links.end()) return kErrInvalidLink;
                // The handle is stored so requestService() can send it back in SRQ calls.
                it->second.srqEnabled = logged.flags != 0;
                it->second.srqHandle = logged.text;
                return kErrNone;
            });
            break;
        }
        case 25: {  // create_intr_chan
            Device_RemoteFunc a{};
            if (!arguments(xdr_Device_RemoteFunc, &a)) break;
            // The client's callback port is logged in `size`.
            logged.size = a.hostPort;
            keep = answerError([&]() -> int32_t {
                // Only a TCP channel for version 1 of the interrupt program is accepted.
                if (a.progNum != kProgIntr || a.progVers != 1 || a.progFamily != DEVICE_TCP) return kErrParameter;
                // The connect back runs before the lock is taken, since it can wait up to 2 s.
                const int fd = connectBack(static_cast<uint32_t>(a.hostAddr), a.hostPort);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (fd < 0) return kErrChannel;
                // A second channel on the same connection replaces the first.
                if (conn->intrFd >= 0) ::close(conn->intrFd);
                conn->intrFd = fd;
                return kErrNone;
            });
            break;
        }
        case 26:  // destroy_intr_chan
            // Shuts down any open channel. Unless an error is scripted, it answers success even
            // when none was open.
            keep = answerError([&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                closeIntr(conn);
                return kErrNone;
            });
            break;
        case 22: {  // device_docmd: no commands here
            record();
            Device_DocmdResp r{};
            r.error = kErrNotSupported;
            keep = reply(reinterpret_cast<xdrproc_t>(xdr_Device_DocmdResp), &r);
            break;
        }
        // Unknown procedures are logged before being refused.
        default:
            record();
            keep = refuse(PROC_UNAVAIL);
            break;
    }
    xdr_destroy(&in);
    return keep;
}

// Sets the service-request bit in the model's status byte, then sends an SRQ call (procedure 30 of
// the interrupt program) for each SRQ-enabled link over its connection's interrupt channel. It
// returns how many calls were sent, so a connection with two enabled links gets two.
unsigned Vxi11Server::requestService(uint8_t stb) {
    m_model.setStatusByte(static_cast<uint8_t>(stb | 0x40));
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned sent = 0;
    for (auto& [lid, link] : m_links) {
        if (!link.srqEnabled) continue;
        for (Conn& c : m_conns) {
            if (c.id != link.connId || c.intrFd < 0) continue;
            Device_SrqParms args{};
            args.handle.handle_len = static_cast<u_int>(link.srqHandle.size());
            args.handle.handle_val = link.srqHandle.data();
            rpc_msg m{};
            // The transaction id is random, and no reply is read back.
            m.rm_xid = static_cast<uint32_t>(std::rand());
            m.rm_direction = CALL;
            m.rm_call.cb_rpcvers = 2;
            m.rm_call.cb_prog = kProgIntr;
            m.rm_call.cb_vers = 1;
            m.rm_call.cb_proc = 30;
            m.rm_call.cb_cred = _null_auth;
            m.rm_call.cb_verf = _null_auth;
            char buf[512];
            XDR x;
            // Encoding starts 4 bytes in, leaving room for the record mark that is filled in once
            // the length is known.
            xdrmem_create(&x, buf + 4, sizeof buf - 4, XDR_ENCODE);
            if (xdr_callmsg(&x, &m) && xdr_Device_SrqParms(&x, &args)) {
                const uint32_t len = xdr_getpos(&x);
                const uint32_t mark = htonl(len | kLastFragment);
                std::memcpy(buf, &mark, 4);
                // The send happens under m_mutex, so it cannot overlap create_intr_chan replacing
                // the channel.
                if (sendAll(c.intrFd, buf, len + 4)) ++sent;
            }
            xdr_destroy(&x);
        }
    }
    return sent;
}

void Vxi11Server::dropLinks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Conn& c : m_conns) {
        // Abort-channel connections survive. Core connections and their interrupt channels are
        // shut down, and their serve() threads then end and drop their links.
        if (c.abortChannel) continue;
        ::shutdown(c.fd, SHUT_RDWR);
        closeIntr(&c);
    }
}

void Vxi11Server::setMaxRecvSize(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxRecvSize = bytes;
}
void Vxi11Server::setReadChunk(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readChunk = bytes;
}
// 0 sends every reply as a single fragment again.
void Vxi11Server::setReplyFragment(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fragment = bytes;
}
void Vxi11Server::failNext(uint32_t proc, int32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNext[proc] = error;
}
void Vxi11Server::setReadDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readDelay = delay;
}
void Vxi11Server::setStallReads(bool stall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stallReads = stall;
    // Wakes stalled reads so they recheck the flag at once instead of after their 20 ms wait.
    m_cv.notify_all();
}
std::vector<Vxi11Call> Vxi11Server::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}
void Vxi11Server::clearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}
bool Vxi11Server::remote() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_remote;
}
// Counts the links of every connection together.
unsigned Vxi11Server::linkCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(m_links.size());
}

}  // namespace qv::siminstr
