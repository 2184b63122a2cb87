// Transport of the client runtime: connect, bind, send a request in
// fragments, reassemble a reply, all under one monotonic deadline per call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "runtime.h"

namespace qvrpc {

RPC_STATUS statusFor(Cond c) {
    switch (c) {
    case Cond::Resolve:
    case Cond::Connect:
    case Cond::BindNak: return RPC_S_SERVER_UNAVAILABLE;
    case Cond::Lost:
    case Cond::Timeout: return RPC_S_CALL_FAILED;
    case Cond::IfRejected: return RPC_S_UNKNOWN_IF;
    case Cond::Malformed: return RPC_S_PROTOCOL_ERROR;
    case Cond::BadStubData: return RPC_X_BAD_STUB_DATA;
    case Cond::NoMemory: return RPC_S_OUT_OF_MEMORY;
    case Cond::NoMapping: return RPC_S_NO_MORE_BINDINGS;
    case Cond::BadString: return RPC_S_INVALID_STRING_BINDING;
    case Cond::BadProtseq: return RPC_S_PROTSEQ_NOT_SUPPORTED;
    case Cond::BadHandle: return RPC_S_INVALID_BINDING;
    }
    return RPC_S_CALL_FAILED;
}

// NCA status codes a server may put in a fault; anything else (such as a
// Win32-style RPC status) is passed on as it stands.
RPC_STATUS statusForFault(uint32_t nca) {
    static const struct {
        uint32_t nca;
        RPC_STATUS status;
    } table[] = {
        {0x1C010002, RPC_S_PROCNUM_OUT_OF_RANGE},  // nca_s_op_rng_error
        {0x1C010003, RPC_S_UNKNOWN_IF},            // nca_s_unk_if
        {0x1C01000B, RPC_S_PROTOCOL_ERROR},        // nca_s_proto_error
        {0x1C010014, RPC_S_SERVER_TOO_BUSY},       // nca_s_server_too_busy
        {0x1C00001B, RPC_S_OUT_OF_MEMORY},         // nca_s_fault_remote_no_memory
        {0x1C000012, RPC_X_BAD_STUB_DATA},         // nca_s_fault_ndr (DCE form)
    };
    for (const auto& e : table)
        if (e.nca == nca) return e.status;
    return nca;
}

Conn::~Conn() {
    if (fd >= 0) ::close(fd);
}

const uint16_t* Conn::contextFor(const RPC_SYNTAX_IDENTIFIER& iface) const {
    for (const auto& c : contexts)
        if (c.first == iface) return &c.second;
    return nullptr;
}

// ---------------------------------------------------------------- waiting
// poll and recv are cancellation points: a cancelled caller unwinds from
// here, and its lease closes the connection.
static void waitFor(int fd, short events, const Deadline& dl, Cond onTimeout) {
    for (;;) {
        int ms = -1;
        if (dl) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
            if (left <= 0) fail(onTimeout);
            ms = left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return;  // ready, or an error the next I/O call reports
        if (r < 0 && errno != EINTR) fail(Cond::Lost);
    }
}

static void sendAll(Conn& c, iovec* iov, int n, const Deadline& dl) {
    while (n > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = size_t(n);
        ssize_t r = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitFor(c.fd, POLLOUT, dl, Cond::Timeout);
                continue;
            }
            fail(Cond::Lost);
        }
        size_t done = size_t(r);
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
}

// Reads exactly n bytes, first from what an earlier receive left over.
static void readExact(Conn& c, uint8_t* dst, size_t n, const Deadline& dl) {
    size_t take = std::min(c.rlen - c.rpos, n);
    if (take) std::memcpy(dst, c.rbuf.get() + c.rpos, take);
    c.rpos += take;
    dst += take;
    n -= take;
    while (n > 0) {
        // Large remainders go straight to their place; small ones through
        // the buffer, so one receive can carry the next header too.
        bool direct = n >= Conn::kBufSize;
        if (!direct && !c.rbuf) c.rbuf.reset(new uint8_t[Conn::kBufSize]);
        ssize_t r = ::recv(c.fd, direct ? dst : c.rbuf.get(), direct ? n : Conn::kBufSize, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waitFor(c.fd, POLLIN, dl, Cond::Timeout);
            continue;
        }
        if (r <= 0) fail(Cond::Lost);
        size_t got = size_t(r);
        if (direct) {
            dst += got;
            n -= got;
            continue;
        }
        size_t t = std::min(got, n);
        std::memcpy(dst, c.rbuf.get(), t);
        c.rpos = t;
        c.rlen = got;
        dst += t;
        n -= t;
    }
}

// Reads one PDU header and checks what every PDU must satisfy.
static Header readHeader(Conn& c, const Deadline& dl) {
    uint8_t hb[kHeaderSize];
    readExact(c, hb, sizeof hb, dl);
    Header h;
    if (!decodeHeader(hb, h)) fail(Cond::Malformed);
    // Only ASCII characters and IEEE floating point are converted.
    if ((h.drep[0] & 0x0F) != 0 || h.drep[1] != 0) fail(Cond::BadStubData);
    if (h.authLength != 0 || h.fragLength < kHeaderSize || h.fragLength > c.maxRecv)
        fail(Cond::Malformed);
    return h;
}

static std::vector<uint8_t> readBody(Conn& c, const Header& h, const Deadline& dl) {
    std::vector<uint8_t> body(h.fragLength - kHeaderSize);
    readExact(c, body.data(), body.size(), dl);
    return body;
}

// ---------------------------------------------------------------- connect
static int connectTo(const std::string& host, uint16_t port, const Deadline& dl) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) fail(Cond::Resolve);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        std::unique_ptr<int, void (*)(int*)> fdGuard(&fd, [](int* f) {
            if (*f >= 0) ::close(*f);
        });
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            waitFor(fd, POLLOUT, dl, Cond::Connect);
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int out = fd;
        fd = -1;
        return out;
    }
    fail(Cond::Connect);
}

// Sends bind or alter_context offering `iface` as context `ctxId` and reads
// the answer; returns the accepted ack.
static BindAckBody negotiate(Conn& c, uint8_t ptype, const RPC_SYNTAX_IDENTIFIER& iface,
                             uint16_t ctxId, uint32_t assocGroup, const Deadline& dl) {
    std::vector<uint8_t> pdu;
    Header h;
    h.ptype = ptype;
    h.flags = kFirstFrag | kLastFrag;
    h.callId = c.nextCallId++;
    encodeHeader(pdu, h);
    BindBody b;
    b.assocGroup = assocGroup;
    b.contexts.push_back(PresContext{ctxId, iface, {kNdrSyntax}});
    encodeBind(pdu, b);
    patchFragLength(pdu, 0, false);
    iovec iov{pdu.data(), pdu.size()};
    sendAll(c, &iov, 1, dl);

    Header rh = readHeader(c, dl);
    std::vector<uint8_t> body = readBody(c, rh, dl);
    if (rh.callId != h.callId) fail(Cond::Malformed);
    if (rh.ptype == kBindNak) fail(Cond::BindNak);
    if (rh.ptype == kFault) fail(Cond::IfRejected);
    uint8_t want = ptype == kBind ? kBindAck : kAlterContextResp;
    if (rh.ptype != want) fail(Cond::Malformed);
    // The ack's alignment counts from the start of the PDU.
    std::vector<uint8_t> whole(kHeaderSize);
    whole.insert(whole.end(), body.begin(), body.end());
    Reader r(whole.data(), whole.size(), rh.bigEndian());
    r.skip(kHeaderSize);
    BindAckBody ack;
    if (!decodeBindAck(r, ack) || ack.results.empty()) fail(Cond::Malformed);
    if (ack.results[0].result != 0) fail(Cond::IfRejected);
    c.contexts.emplace_back(iface, ctxId);
    return ack;
}

std::unique_ptr<Conn> openConn(const std::string& host, uint16_t port,
                               const RPC_SYNTAX_IDENTIFIER& iface, uint32_t& assocGroup,
                               const Deadline& dl) {
    auto c = std::make_unique<Conn>();
    c->fd = connectTo(host, port, dl);
    // Until the ack we accept only fragments of the size we offer.
    BindAckBody ack = negotiate(*c, kBind, iface, c->nextCtxId++, assocGroup, dl);
    // Fragments we send fit the server's receive size; below the minimum
    // fragment size of the protocol no request could be cut sensibly.
    if (ack.maxRecv < 1432) fail(Cond::Malformed);
    c->maxXmit = std::min<uint16_t>(kOfferedFragSize, ack.maxRecv);
    if (assocGroup == 0) assocGroup = ack.assocGroup;
    return c;
}

void alterContext(Conn& c, const RPC_SYNTAX_IDENTIFIER& iface, const Deadline& dl) {
    negotiate(c, kAlterContext, iface, c.nextCtxId++, 0, dl);
}

// ---------------------------------------------------------------- calls
void exchange(Conn& c, uint16_t ctxId, uint16_t opnum, const RPC_UUID* object, const uint8_t* stub,
              size_t n, const Deadline& dl, Reply& out) {
    const uint32_t callId = c.nextCallId++;
    const size_t head = kRequestHeaderSize + (object ? 16 : 0);
    // Stub data of every fragment but the last is a multiple of 8 bytes.
    const size_t room = (c.maxXmit - head) & ~size_t(7);
    size_t off = 0;
    std::vector<uint8_t> hdr;
    do {
        size_t chunk = std::min(room, n - off);
        hdr.clear();
        Header h;
        h.ptype = kRequest;
        h.flags = uint8_t((off == 0 ? kFirstFrag : 0) | (off + chunk == n ? kLastFrag : 0) |
                          (object ? kObjectUuid : 0));
        h.fragLength = uint16_t(head + chunk);
        h.callId = callId;
        encodeHeader(hdr, h);
        Writer w(hdr);
        w.u32(uint32_t(n - off));  // alloc_hint: stub bytes still to come
        w.u16(ctxId);
        w.u16(opnum);
        if (object) w.uuid(*object);
        iovec iov[2] = {{hdr.data(), hdr.size()}, {const_cast<uint8_t*>(stub + off), chunk}};
        sendAll(c, iov, chunk ? 2 : 1, dl);
        off += chunk;
    } while (off < n);

    out.stub.clear();
    out.fault = false;
    for (bool first = true;; first = false) {
        Header h = readHeader(c, dl);
        if (h.callId != callId) fail(Cond::Malformed);
        if (h.fragLength < kResponseHeaderSize) fail(Cond::Malformed);
        uint8_t rest[8];
        readExact(c, rest, sizeof rest, dl);
        size_t len = h.fragLength - kResponseHeaderSize;
        if (h.ptype == kFault) {
            std::vector<uint8_t> body(len);
            readExact(c, body.data(), len, dl);
            Reader r(body.data(), body.size(), h.bigEndian());
            uint32_t st = r.u32();
            if (r.fail() || !(h.flags & kLastFrag)) fail(Cond::Malformed);
            out.fault = true;
            out.faultStatus = statusForFault(st);
            return;
        }
        if (h.ptype != kResponse) fail(Cond::Malformed);
        if (bool(h.flags & kFirstFrag) != first) fail(Cond::Malformed);
        if (first) std::memcpy(out.drep, h.drep, 4);
        if (out.stub.size() + len > kMaxReplyBytes) fail(Cond::Malformed);
        size_t at = out.stub.size();
        // Grows stepwise with what arrives; the alloc_hint is not trusted.
        out.stub.resize(at + len);
        readExact(c, out.stub.data() + at, len, dl);
        if (h.flags & kLastFrag) return;
    }
}

// ---------------------------------------------------------------- mapper
uint16_t mapEndpoint(const std::string& host, const RPC_SYNTAX_IDENTIFIER& iface,
                     const RPC_UUID* object, const Deadline& dl) {
    uint32_t group = 0;
    std::unique_ptr<Conn> c = openConn(host, kEpmPort, kEpmSyntax, group, dl);
    // ept_map(object, map_tower, entry_handle, max_towers): unique pointers
    // carry a referent id, the tower is a conformant struct.
    std::vector<uint8_t> req;
    Writer w(req);
    if (object) {
        w.u32(1);
        w.uuid(*object);
    } else {
        w.u32(0);
    }
    std::vector<uint8_t> tower = buildTower(iface, 0, 0);
    w.u32(2);
    w.u32(uint32_t(tower.size()));
    w.u32(uint32_t(tower.size()));
    w.bytes(tower.data(), tower.size());
    w.align(4);
    for (int i = 0; i < 20; ++i) w.u8(0);  // entry handle: none
    w.u32(1);                                // max_towers
    Reply rep;
    exchange(*c, c->contexts.front().second, kEptMapOpnum, nullptr, req.data(), req.size(), dl, rep);
    if (rep.fault) fail(Cond::NoMapping);
    Reader r(rep.stub.data(), rep.stub.size(), (rep.drep[0] & 0xF0) == 0);
    r.skip(20);                   // entry handle
    uint32_t num = r.u32();       // num_towers
    r.u32();                      // max_count
    r.u32();                      // offset
    uint32_t actual = r.u32();    // actual_count
    if (r.fail() || num == 0 || actual == 0) fail(Cond::NoMapping);
    if (actual > r.left() / 4) fail(Cond::Malformed);
    std::vector<uint32_t> refs;
    for (uint32_t i = 0; i < actual; ++i) refs.push_back(r.u32());
    for (uint32_t ref : refs) {
        if (!ref) continue;
        r.u32();  // max_count
        uint32_t len = r.u32();
        const uint8_t* p = r.bytes(len);
        if (!p) fail(Cond::Malformed);
        RPC_SYNTAX_IDENTIFIER got{};
        uint16_t port = 0;
        if (parseTower(p, len, got, port) && port != 0) return port;
        r.align(4);
    }
    fail(Cond::NoMapping);
}

}  // namespace qvrpc
