/*
 * Runs a connection-oriented RPC server over TCP for tests. The constructor binds the listener and
 * starts an acceptor thread, and each accepted connection then gets its own serving thread. That
 * thread reads whole PDUs and answers bind and alter-context itself. It reassembles request
 * fragments, then sends the request to a configured opnum fault, the built-in endpoint mapper or a
 * registered handler. All shared tables (interfaces, mappings, scripts, records, connections,
 * threads) are guarded by m_mutex, and m_cv wakes waiters on connection changes, new records and
 * stop. Queued scripts change the next bind or reply, and the destructor runs stop().
 */
#include <qv/testing/fakes/remote-visa-server/RpcServer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace qv::rpcsrv {

using namespace qvrpc;

namespace {

constexpr uint32_t kNcaUnknownIf = 0x1C010003;
constexpr uint32_t kNcaProtoError = 0x1C01000B;
constexpr uint32_t kNcaFaultNdr = 0x000006F7;
constexpr uint32_t kEptNotRegistered = 0x16C9A0D6;

// Errors meaning accept failed for lack of descriptors or memory rather than because of the
// connection; acceptLoop sends these to acceptWhenShort.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

// Loops until n bytes arrive; a zero return (peer closed) or any error other than EINTR gives
// false and may leave p partly filled.
bool readExact(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the first failed send other than EINTR
// gives false.
bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

// Per-connection state, shared by m_conns and the serving thread's lambda, so it lives on after
// removal from m_conns until serve returns.
struct RpcServer::Conn {
    int fd = -1;
    unsigned number = 0;
    // Presentation contexts accepted by bind or alter-context, as (context id, abstract syntax);
    // requests find their interface here by context id.
    std::vector<std::pair<uint16_t, RPC_SYNTAX_IDENTIFIER>> contexts;
    // Largest fragment the client said it can receive, taken from its bind; sendReply caps reply
    // fragments with it.
    uint16_t clientMaxRecv = kOfferedFragSize;
    // Request being reassembled.
    bool pending = false;
    // Holds the request being reassembled across fragments; it is reset on each first fragment.
    Record rec;
    Call call;
};

RpcServer::RpcServer() : RpcServer(Options{}) {}

// m_replyFrag starts at maxXmitFrag; setReplyFragment can change it later.
RpcServer::RpcServer(Options o) : m_opt(std::move(o)), m_replyFrag(m_opt.maxXmitFrag) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_opt.port);
    ::inet_pton(AF_INET, m_opt.address.c_str(), &a.sin_addr);
    // On failure the socket is closed and construction throws before any thread starts.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0) {
        ::close(m_listen);
        throw std::runtime_error("rpcsrv: cannot listen on port " + std::to_string(m_opt.port));
    }
    // With port 0 the kernel chooses a free port, and getsockname reads it back into m_port.
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // A reserved descriptor: acceptWhenShort closes it to free one slot, accepts and drops a
    // pending connection, then reopens it.
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

RpcServer::~RpcServer() { stop(); }

// Only the first call does anything: it marks stopping and shuts down every open connection
// socket, so their blocking reads return and the serving threads end.
void RpcServer::stop() {
    {
        std::lock_guard lk(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
        for (auto& c : m_conns) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Wakes a Delay script or an acceptWhenShort pause that is waiting on m_cv for m_stopping.
    m_cv.notify_all();
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    ::close(m_listen);
    if (m_spare >= 0) ::close(m_spare);
    m_spare = -1;
    // The threads are joined outside the lock because each serving thread takes m_mutex on its way
    // out. Once the acceptor is joined, no new thread can be added.
    std::map<unsigned, std::thread> threads;
    {
        std::lock_guard lk(m_mutex);
        threads.swap(m_threads);
        m_ended.clear();
    }
    for (auto& [number, t] : threads) t.join();
}

// When one interface is registered twice, the later handler wins, because handleRequest keeps the
// last match.
void RpcServer::addInterface(const RPC_SYNTAX_IDENTIFIER& iface, Handler h) {
    std::lock_guard lk(m_mutex);
    m_ifaces.emplace_back(iface, std::move(h));
}

// Any mapping also makes the endpoint-mapper syntax bindable; mapEndpoint uses the last port
// registered for an interface.
void RpcServer::addMapping(const RPC_SYNTAX_IDENTIFIER& iface, uint16_t port) {
    std::lock_guard lk(m_mutex);
    m_mappings.emplace_back(iface, port);
}

// Scripts are used in FIFO order. The front script blocks the queue until a PDU of its kind takes
// it: a bind for BindNak, a request reply for any other kind.
void RpcServer::script(Script s) {
    std::lock_guard lk(m_mutex);
    m_scripts.push_back(std::move(s));
}

void RpcServer::setConnectionEnded(std::function<void(unsigned)> f) {
    std::lock_guard lk(m_mutex);
    m_connectionEnded = std::move(f);
}

void RpcServer::setObserver(std::function<void(const Record&)> f) {
    std::lock_guard lk(m_mutex);
    m_observer = std::move(f);
}

// Adding the same opnum twice keeps the last status, because handleRequest takes the last match.
void RpcServer::faultOn(uint16_t opnum, uint32_t status) {
    std::lock_guard lk(m_mutex);
    m_opFaults.emplace_back(opnum, status);
}

void RpcServer::setBigEndian(bool on) {
    std::lock_guard lk(m_mutex);
    m_opt.bigEndian = on;
}

void RpcServer::setReplyFragment(uint16_t bytes) {
    std::lock_guard lk(m_mutex);
    m_replyFrag = bytes;
}

std::vector<Record> RpcServer::records() const {
    std::lock_guard lk(m_mutex);
    return m_records;
}

void RpcServer::clearRecords() {
    std::lock_guard lk(m_mutex);
    m_records.clear();
}

// Counts every connection ever accepted, refused ones included, because m_accepted is raised
// before startThread.
unsigned RpcServer::connections() const {
    std::lock_guard lk(m_mutex);
    return m_accepted;
}

unsigned RpcServer::openConnections() const {
    std::lock_guard lk(m_mutex);
    return unsigned(m_conns.size());
}

unsigned RpcServer::threads() const {
    std::lock_guard lk(m_mutex);
    return unsigned(m_threads.size());
}

// Waits until the open count equals n exactly, or the limit runs out; acceptLoop and serve notify
// m_cv on each change.
bool RpcServer::waitForOpenConnections(unsigned n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_mutex);
    return m_cv.wait_for(lk, limit, [&] { return m_conns.size() == n; });
}

// Also matches requests recorded before the wait began, until clearRecords drops them.
bool RpcServer::waitForRequest(uint16_t opnum, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_mutex);
    return m_cv.wait_for(lk, limit, [&] {
        return std::any_of(m_records.begin(), m_records.end(),
                           [&](const Record& r) { return r.ptype == kRequest && r.opnum == opnum; });
    });
}

bool RpcServer::takeScript(bool forBind, Script& out) {
    std::lock_guard lk(m_mutex);
    // A front script of the other kind stays queued.
    if (m_scripts.empty() || (m_scripts.front().kind == Script::BindNak) != forBind) return false;
    out = std::move(m_scripts.front());
    m_scripts.pop_front();
    return true;
}

void RpcServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // When resources run short, acceptWhenShort returns either a connection or -1 to retry.
        // Stopping is checked here so that a stop during a shortage ends the loop.
        if (fd < 0 && outOfResources(errno)) {
            fd = acceptWhenShort();
            if (fd < 0) {
                std::lock_guard lk(m_mutex);
                if (m_stopping) return;
                continue;
            }
        }
        if (fd < 0) {
            // ECONNABORTED means a client gave up before being accepted; any other error, such as
            // after stop shuts the listener, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Ended threads are joined before each new one starts, so m_threads holds only live
        // connections plus any that ended since.
        reapThreads();
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        std::lock_guard lk(m_mutex);
        // stop would never shut down a connection accepted after it began, so such a connection is
        // closed here.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // Numbers start at 1 and are never reused; they key m_threads and the records.
        c->number = ++m_accepted;
        m_conns.push_back(c);
        if (!startThread(c)) {
            // Refused: this connection alone; the others are served on.
            m_conns.pop_back();
            ::close(fd);
        }
        // Wakes waitForOpenConnections whether the connection was added or refused.
        m_cv.notify_all();
    }
}

// Out of descriptors or memory. Accepting fails at once then, whether a
// caller waits or not: wait for one, take it if a descriptor has come free,
// else refuse it (accepted on the spare descriptor and closed) so that it
// does not keep the listener ready; without a spare, pause briefly. The
// connection taken, or -1 to go on.
int RpcServer::acceptWhenShort() {
    // Blocks until a connection is pending, retrying on EINTR, then tries once more in case a
    // descriptor was freed meanwhile.
    pollfd p{m_listen, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || !outOfResources(errno)) return fd;
    // Closing the spare frees one descriptor, so the pending connection can be accepted and
    // dropped before the spare is reopened. If even that accept fails, the code falls through to
    // the pause.
    if (m_spare >= 0) {
        ::close(m_spare);
        const int refused = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (refused >= 0) return -1;
    }
    std::unique_lock lk(m_mutex);
    // The 10 ms pause, cut short by stop, stops the loop from spinning while the listener stays
    // readable.
    m_cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return m_stopping; });
    return -1;
}

// Joins the threads of connections that ended (outside the lock: an ending
// thread may still be telling its observer).
void RpcServer::reapThreads() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lk(m_mutex);
        for (unsigned number : m_ended) {
            auto it = m_threads.find(number);
            if (it == m_threads.end()) continue;
            ended.push_back(std::move(it->second));
            m_threads.erase(it);
        }
        m_ended.clear();
    }
    for (auto& t : ended) t.join();
}

// Called with the lock held.
bool RpcServer::startThread(const std::shared_ptr<Conn>& c) {
    // A maxThreads of 0 means no limit. The count includes ended threads that are not yet reaped.
    if (m_opt.maxThreads != 0 && m_threads.size() >= m_opt.maxThreads) return false;
    try {
        // The lambda copies the shared_ptr so the Conn stays alive for the whole run of its
        // thread.
        m_threads.emplace(c->number, std::thread([this, c] { serve(c); }));
    } catch (const std::system_error&) {
        return false;  // no thread to be had now (EAGAIN)
    }
    return true;
}

void RpcServer::serve(std::shared_ptr<Conn> c) {
    std::vector<uint8_t> pdu;
    for (;;) {
        pdu.resize(kHeaderSize);
        if (!readExact(c->fd, pdu.data(), kHeaderSize)) break;
        Header h;
        // A bad header, a fragment shorter than the header or longer than maxRecvFrag, or any
        // authentication length closes the connection.
        if (!decodeHeader(pdu.data(), h) || h.fragLength < kHeaderSize || h.fragLength > m_opt.maxRecvFrag ||
            h.authLength != 0)
            break;
        pdu.resize(h.fragLength);
        if (!readExact(c->fd, pdu.data() + kHeaderSize, h.fragLength - kHeaderSize)) break;
        bool go = false;
        // Any PDU type other than bind, alter-context or request leaves go false and ends the
        // connection.
        if (h.ptype == kBind || h.ptype == kAlterContext)
            go = handleBind(*c, h, pdu);
        else if (h.ptype == kRequest)
            go = handleRequest(*c, h, pdu);
        if (!go) break;
    }
    std::function<void(unsigned)> ended;
    {
        std::lock_guard lk(m_mutex);
        ::close(c->fd);
        c->fd = -1;
        m_conns.erase(std::find(m_conns.begin(), m_conns.end(), c));
        m_ended.push_back(c->number);
        m_cv.notify_all();
        // The callback is copied under the lock and called after unlocking.
        ended = m_connectionEnded;
    }
    if (ended) ended(c->number);
}

bool RpcServer::handleBind(Conn& c, const Header& h, const std::vector<uint8_t>& pdu) {
    Reader r(pdu.data(), pdu.size(), h.bigEndian());
    r.skip(kHeaderSize);
    BindBody b;
    bool ok = decodeBind(r, b);
    {
        std::lock_guard lk(m_mutex);
        Record rec;
        rec.connection = c.number;
        rec.ptype = h.ptype;
        rec.callId = h.callId;
        m_records.push_back(rec);
    }
    if (!ok) return false;
    const bool big = m_opt.bigEndian;
    std::vector<uint8_t> out;
    Header rh;
    rh.flags = kFirstFrag | kLastFrag;
    rh.drep[0] = big ? kDrepBig : kDrepLittle;
    rh.callId = h.callId;
    Script s;
    // A BindNak script applies only to a bind, not to alter-context, and rejects it without adding
    // any context.
    if (h.ptype == kBind && takeScript(true, s)) {
        rh.ptype = kBindNak;
        encodeHeader(out, rh);
        Writer w(out, big);
        w.u16(0);  // reason not specified
        w.u8(1);
        w.u8(5);
        w.u8(0);
        patchFragLength(out, 0, big);
        return sendAll(c.fd, out.data(), out.size());
    }
    c.clientMaxRecv = b.maxRecv;
    BindAckBody ack;
    ack.maxXmit = m_opt.maxXmitFrag;
    ack.maxRecv = m_opt.maxRecvFrag;
    {
        std::lock_guard lk(m_mutex);
        // A client-supplied association group is echoed back; zero gets the next number from the
        // server-wide counter.
        ack.assocGroup = b.assocGroup ? b.assocGroup : m_nextGroup++;
        for (const PresContext& pc : b.contexts) {
            BindResult res;
            // A context is accepted when a handler exists for its abstract syntax, or when it is
            // the endpoint-mapper syntax and mappings exist, and NDR is among its transfer
            // syntaxes. Each rejected context gets result 2 with its reason.
            bool known = std::any_of(m_ifaces.begin(), m_ifaces.end(),
                                     [&](const auto& i) { return i.first == pc.abstract; }) ||
                         (!m_mappings.empty() && pc.abstract == kEpmSyntax);
            bool ndr = std::any_of(pc.transfer.begin(), pc.transfer.end(),
                                   [](const auto& t) { return t == kNdrSyntax; });
            if (!known) {
                res.result = 2, res.reason = 1;  // abstract syntax not supported
            } else if (!ndr) {
                res.result = 2, res.reason = 2;  // transfer syntaxes not supported
            } else {
                res.transfer = kNdrSyntax;
                c.contexts.emplace_back(pc.id, pc.abstract);
            }
            ack.results.push_back(res);
        }
    }
    // Only bind_ack carries the secondary address, which is the server's port as a decimal string.
    if (h.ptype == kBind) ack.secondaryAddr = std::to_string(m_port);
    rh.ptype = h.ptype == kBind ? kBindAck : kAlterContextResp;
    encodeHeader(out, rh);
    encodeBindAck(out, ack, big);
    // The fragment length is known only after encoding, so the header at offset 0 is patched last.
    patchFragLength(out, 0, big);
    return sendAll(c.fd, out.data(), out.size());
}

bool RpcServer::handleRequest(Conn& c, const Header& h, const std::vector<uint8_t>& pdu) {
    Reader r(pdu.data(), pdu.size(), h.bigEndian());
    r.skip(kHeaderSize);
    r.u32();  // alloc_hint
    uint16_t ctxId = r.u16();
    uint16_t opnum = r.u16();
    RPC_UUID obj{};
    if (h.flags & kObjectUuid) obj = r.uuid();
    // A truncated request header ends the connection without a reply.
    if (r.fail()) return false;
    // A first fragment starts a new record and drops any unfinished one. A later fragment must
    // belong to the pending call, or the server sends a protocol-error fault and closes.
    if (h.flags & kFirstFrag) {
        c.pending = true;
        c.rec = Record{};
        c.rec.connection = c.number;
        c.rec.ptype = kRequest;
        c.rec.callId = h.callId;
        c.rec.opnum = opnum;
        c.rec.contextId = ctxId;
        c.rec.hasObject = h.flags & kObjectUuid;
        c.rec.object = obj;
        c.rec.fragments = 0;
    } else if (!c.pending || c.rec.callId != h.callId) {
        Answer a = Answer::faulted(kNcaProtoError);
        sendReply(c, h.callId, ctxId, a);
        return false;
    }
    ++c.rec.fragments;
    // Appends the stub bytes after the request header (and object UUID); the call is held until a
    // fragment carries the last-fragment flag.
    c.rec.stub.insert(c.rec.stub.end(), pdu.begin() + long(r.pos()), pdu.end());
    if (!(h.flags & kLastFrag)) return true;
    c.pending = false;

    // The complete request is recorded and then answered in this order of precedence: an opnum
    // fault, the endpoint mapper, the unknown-interface fault, then the handler, whose exceptions
    // become the NDR fault.
    Call call;
    call.opnum = opnum;
    call.hasObject = c.rec.hasObject;
    call.object = c.rec.object;
    call.requestBigEndian = h.bigEndian();
    call.stub = c.rec.stub;
    call.connection = c.number;
    Handler handler;
    std::function<void(const Record&)> observer;
    bool epm = false;
    std::optional<uint32_t> opFault;
    {
        std::lock_guard lk(m_mutex);
        for (auto& f : m_opFaults)
            if (f.first == opnum) opFault = f.second;
        m_records.push_back(c.rec);
        observer = m_observer;
        call.replyBigEndian = m_opt.bigEndian;
        auto ctx = std::find_if(c.contexts.begin(), c.contexts.end(),
                                [&](const auto& e) { return e.first == ctxId; });
        if (ctx != c.contexts.end()) {
            call.iface = ctx->second;
            for (auto& i : m_ifaces)
                if (i.first == call.iface) handler = i.second;
            // The built-in mapper answers only when no handler is registered for the
            // endpoint-mapper syntax; an unknown context id leaves no handler at all.
            epm = !handler && call.iface == kEpmSyntax;
        }
    }
    // Wakes waitForRequest; the observer is called outside the lock.
    m_cv.notify_all();
    if (observer) observer(c.rec);
    Answer a;
    if (opFault) {
        a = Answer::faulted(*opFault);
    } else if (epm) {
        a = mapEndpoint(call);
    } else if (!handler) {
        a = Answer::faulted(kNcaUnknownIf);
    } else {
        try {
            a = handler(call);
        } catch (...) {
            a = Answer::faulted(kNcaFaultNdr);
        }
    }

    uint32_t callId = h.callId;
    Script s;
    // A queued script then changes the outcome: a new fault status, a delay (the connection closes
    // if stop comes first), a call id raised by one, raw bytes in place of the reply, or a close
    // before or partway through the reply.
    if (takeScript(false, s)) {
        switch (s.kind) {
        case Script::FaultStatus: a = Answer::faulted(s.value); break;
        case Script::Delay: {
            std::unique_lock lk(m_mutex);
            if (m_cv.wait_for(lk, s.delay, [&] { return m_stopping; })) return false;
            break;
        }
        case Script::WrongCallId: callId += 1; break;
        case Script::Raw: return sendAll(c.fd, s.raw.data(), s.raw.size());
        case Script::RawThenClose: sendAll(c.fd, s.raw.data(), s.raw.size()); return false;
        case Script::Hang: {
            // Reads and discards until the client closes or stop shuts the socket, and never
            // replies.
            uint8_t b;
            while (::recv(c.fd, &b, 1, 0) > 0) {
            }
            return false;
        }
        case Script::CloseMidReply: {
            // Half of what the answer would be, then the connection ends.
            int fds[2];
            // The full reply is rendered into a socket pair so it can be measured, and only its
            // first half reaches the client; a 64-byte reply sends 32 bytes.
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
            Conn tmp;
            tmp.fd = fds[0];
            tmp.clientMaxRecv = c.clientMaxRecv;
            sendReply(tmp, callId, ctxId, a);
            ::shutdown(fds[0], SHUT_WR);
            std::vector<uint8_t> all(1 << 20);
            ssize_t n = ::recv(fds[1], all.data(), all.size(), MSG_WAITALL);
            ::close(fds[0]);
            ::close(fds[1]);
            if (n > 1) sendAll(c.fd, all.data(), size_t(n) / 2);
            return false;
        }
        case Script::BindNak: break;
        }
    }
    return sendReply(c, callId, ctxId, a);
}

bool RpcServer::sendReply(Conn& c, uint32_t callId, uint16_t ctxId, const Answer& a) {
    bool big;
    size_t frag;
    {
        std::lock_guard lk(m_mutex);
        big = m_opt.bigEndian;
        // The fragment size is the smallest of the reply-fragment setting, maxXmitFrag and the
        // client's max receive.
        frag = std::min<size_t>({m_replyFrag, m_opt.maxXmitFrag, c.clientMaxRecv});
    }
    std::vector<uint8_t> out;
    Header h;
    h.drep[0] = big ? kDrepBig : kDrepLittle;
    h.callId = callId;
    // A fault is a single fragment: alloc hint 0, context id, two zero bytes, the status, then a
    // reserved zero word.
    if (a.fault) {
        h.ptype = kFault;
        h.flags = kFirstFrag | kLastFrag;
        encodeHeader(out, h);
        Writer w(out, big);
        w.u32(0);
        w.u16(ctxId);
        w.u8(0);
        w.u8(0);
        w.u32(a.faultStatus);
        w.u32(0);
        patchFragLength(out, 0, big);
        return sendAll(c.fd, out.data(), out.size());
    }
    // The stub room per fragment is what is left after the response header, rounded down to a
    // multiple of 8 and at least 8. If frag were 100 and kResponseHeaderSize 24, then 76 rounds
    // down to 72.
    const size_t room = std::max<size_t>(8, (frag - kResponseHeaderSize) & ~size_t(7));
    size_t off = 0;
    const size_t n = a.stub.size();
    // Being a do-while, the loop gives an empty stub one fragment flagged both first and last.
    // Each alloc hint counts the bytes still to send: a 150-byte stub with room 72 gives chunks
    // 72, 72, 6 with hints 150, 78, 6.
    do {
        size_t chunk = std::min(room, n - off);
        size_t start = out.size();
        h.ptype = kResponse;
        h.flags = uint8_t((off == 0 ? kFirstFrag : 0) | (off + chunk == n ? kLastFrag : 0));
        encodeHeader(out, h);
        Writer w(out, big);
        w.u32(uint32_t(n - off));
        w.u16(ctxId);
        w.u8(0);
        w.u8(0);
        w.bytes(a.stub.data() + off, chunk);
        patchFragLength(out, start, big);
        off += chunk;
    } while (off < n);
    return sendAll(c.fd, out.data(), out.size());
}

// ept_map: the first tower names the interface; the answer is one tower
// with the registered port, or none with ept_s_not_registered.
Answer RpcServer::mapEndpoint(const Call& call) {
    Reader r(call.stub.data(), call.stub.size(), call.requestBigEndian);
    // The object UUID is read only when its pointer is non-null. A non-null tower pointer is
    // followed by two words, and the second gives the octet count that is parsed.
    if (r.u32()) r.uuid();
    RPC_SYNTAX_IDENTIFIER iface{};
    uint16_t ignored = 0;
    bool parsed = false;
    if (r.u32()) {
        r.u32();
        uint32_t len = r.u32();
        if (const uint8_t* t = r.bytes(len)) parsed = parseTower(t, len, iface, ignored);
    }
    // A truncated stub gets the NDR fault, while a tower that will not parse just yields no port.
    if (r.fail()) return Answer::faulted(kNcaFaultNdr);
    uint16_t port = 0;
    {
        std::lock_guard lk(m_mutex);
        for (auto& m : m_mappings)
            if (parsed && m.first == iface) port = m.second;
    }
    Answer a;
    Writer w(a.stub, call.replyBigEndian);
    // A zeroed 20-byte handle comes first, then the tower count and the array's max count, offset
    // and actual count.
    for (int i = 0; i < 20; ++i) w.u8(0);
    w.u32(port ? 1 : 0);
    w.u32(1);
    w.u32(0);
    w.u32(port ? 1 : 0);
    if (port) {
        std::vector<uint8_t> tower = buildTower(iface, port, 0x7F000001);
        w.u32(3);
        w.u32(uint32_t(tower.size()));
        w.u32(uint32_t(tower.size()));
        w.bytes(tower.data(), tower.size());
        w.align(4);
    }
    // Status 0 follows one tower when a mapping matched; otherwise there are no towers and
    // kEptNotRegistered.
    w.u32(port ? 0 : kEptNotRegistered);
    return a;
}

}  // namespace qv::rpcsrv
