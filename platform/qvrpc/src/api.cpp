// The library's C surface: string bindings, binding handles with their
// connection pools, one call's buffers, and NDR marshalling helpers.
// Every exported function turns failures into a status here; only a
// cancelled thread's forced unwind passes through.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "runtime.h"

using namespace qvrpc;

namespace {


// Uses malloc rather than new so that qvrpc_string_free can release the string with free;
// allocation failure is reported as bad_alloc.
char* dupString(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Raises a bad-handle failure for null and for any pointer whose magic does not match a live
// binding's.
Binding* toBinding(RPC_BINDING_HANDLE h) {
    auto* b = static_cast<Binding*>(h);
    if (!b || b->magic != kBindingMagic) fail(Cond::BadHandle);
    return b;
}

// Client context handle record: the server's 20 bytes and its binding.
struct ClientContext {
    // The context handle's wire form: u32 attributes followed by the UUID, as QVNDR_CONTEXT
    // describes.
    uint8_t wire[20];
    Binding* binding;
};

}  // namespace

// fetch_sub returns the previous count, so only the caller that takes it from 1 to 0 deletes every
// connection and then the record.
void Binding::release() {
    if (refs.fetch_sub(1) != 1) return;
    for (Conn* c : all) delete c;
    magic = 0;
    delete this;
}

// ----------------------------------------------------------- the pool
// A call leases one connection for its whole exchange. Only a clean
// exchange gives it back; any failure or unwinding closes it, since its
// state on the wire is then unknown.
struct qvrpc_call {
    // Holds a reference taken in qvrpc_get_buffer and given back in qvrpc_free_buffer.
    Binding* binding = nullptr;
    std::vector<uint8_t> request;
    // Holds the reply's stub bytes; after send_receive, sm->Buffer points into them.
    Reply reply;
};

namespace {

// RAII guard over one connection slot of a binding: acquire picks or opens a connection, keep
// marks the exchange clean, and the destructor either returns the connection to the pool or closes
// it.
class Lease {
public:
    explicit Lease(Binding& b) : m_b(b) {}
    // Takes an idle connection (one that has the interface first), opens a
    // new one while the binding has fewer than its maximum, else waits.
    void acquire(const RPC_SYNTAX_IDENTIFIER& iface, const Deadline& dl) {
        std::unique_lock lk(m_b.m);
        for (;;) {
            if (m_b.freed) fail(Cond::Lost);
            auto it = std::find_if(m_b.idle.begin(), m_b.idle.end(),
                                   [&](Conn* c) { return c->contextFor(iface) != nullptr; });
            // When no idle connection has the interface, any idle one is taken; its context is
            // added through alter_context below instead of opening another connection.
            if (it == m_b.idle.end() && !m_b.idle.empty()) it = m_b.idle.begin();
            if (it != m_b.idle.end()) {
                m_c = *it;
                m_b.idle.erase(it);
                m_counted = true;
                break;
            }
            // Reserves a slot under the lock, then connects and binds with the lock released, so
            // other calls on the binding are not held up by network waits.
            if (m_b.total < kMaxConnsPerBinding) {
                ++m_b.total;
                m_counted = true;
                lk.unlock();
                open(iface, dl);
                return;
            }
            // Waits for a returned connection or a freed slot; the destructor wakes one waiter,
            // and qvrpc_binding_free wakes all, so the freed check at the top of the loop fails
            // them.
            if (!dl) {
                m_b.cv.wait(lk);
            } else if (m_b.cv.wait_until(lk, *dl) == std::cv_status::timeout) {
                fail(Cond::Timeout);
            }
        }
        lk.unlock();
        // A failure here unwinds with m_ok false, so the destructor closes this connection.
        if (!m_c->contextFor(iface)) alterContext(*m_c, iface, dl);
    }
    // A failed open leaves m_c null, so only the slot count goes back.
    ~Lease() {
        if (!m_counted) return;
        std::lock_guard lk(m_b.m);
        if (m_c && m_ok && !m_b.freed) {
            m_b.idle.push_back(m_c);
        } else {
            if (m_c) {
                // Taking the connection out of the all list keeps qvrpc_binding_free and release
                // from touching it after deletion.
                m_b.all.erase(std::find(m_b.all.begin(), m_b.all.end(), m_c));
                delete m_c;
            }
            --m_b.total;
        }
        m_b.cv.notify_one();
    }
    Conn& conn() { return *m_c; }
    void keep() { m_ok = true; }

private:
    // openConn fills group from the bind ack when it was 0; the first group learned is stored for
    // the binding's later connections.
    void open(const RPC_SYNTAX_IDENTIFIER& iface, const Deadline& dl) {
        uint16_t port;
        uint32_t group;
        {
            std::lock_guard lk(m_b.m);
            port = m_b.port;
            group = m_b.assocGroup;
        }
        // Port 0 means the string binding named no endpoint; the mapped port is cached so later
        // connections skip the mapper.
        if (port == 0) {
            port = mapEndpoint(m_b.host, iface, m_b.hasObject ? &m_b.object : nullptr, dl);
            std::lock_guard lk(m_b.m);
            m_b.port = port;
        }
        std::unique_ptr<Conn> c = openConn(m_b.host, port, iface, group, dl);
        std::lock_guard lk(m_b.m);
        // If the binding was freed while connecting, the unique_ptr drops the new connection and
        // the destructor gives back the slot.
        if (m_b.freed) fail(Cond::Lost);
        if (m_b.assocGroup == 0) m_b.assocGroup = group;
        m_c = c.release();
        m_b.all.push_back(m_c);
    }

    Binding& m_b;
    Conn* m_c = nullptr;
    bool m_ok = false;
    bool m_counted = false;  // holds one of the binding's connection slots
};

// ------------------------------------------------------- string bindings
// [object-uuid@]ncacn_ip_tcp:host[[endpoint[,options]]]
void parseStringBinding(const std::string& s, Binding& b) {
    // Strips the optional object UUID, then the protocol sequence, then the bracketed endpoint,
    // leaving the host; for example "ncacn_ip_tcp:srv[4000,opt]" gives the endpoint text
    // "4000,opt", which is cut to "4000", so the host is srv and the port 4000.
    std::string rest = s;
    if (auto at = rest.find('@'); at != std::string::npos) {
        if (!parseUuid(rest.substr(0, at), b.object)) fail(Cond::BadString);
        b.hasObject = true;
        rest = rest.substr(at + 1);
    }
    auto colon = rest.find(':');
    if (colon == std::string::npos) fail(Cond::BadString);
    if (rest.substr(0, colon) != "ncacn_ip_tcp") fail(Cond::BadProtseq);
    rest = rest.substr(colon + 1);
    std::string endpoint;
    if (auto lb = rest.find('['); lb != std::string::npos) {
        if (rest.back() != ']') fail(Cond::BadString);
        endpoint = rest.substr(lb + 1, rest.size() - lb - 2);
        rest = rest.substr(0, lb);
        endpoint = endpoint.substr(0, endpoint.find(','));
        // An "endpoint=" prefix is dropped, so "[endpoint=135]" and "[135]" name the same port.
        if (endpoint.rfind("endpoint=", 0) == 0) endpoint = endpoint.substr(9);
    }
    if (rest.empty() || rest.find_first_of("[]@ ") != std::string::npos) fail(Cond::BadString);
    b.host = rest;
    unsigned long port = 0;
    if (!endpoint.empty()) {
        // Allowing at most five digits keeps stoul within range; "99999" passes here and is then
        // refused by the 65535 check.
        if (endpoint.size() > 5 || endpoint.find_first_not_of("0123456789") != std::string::npos)
            fail(Cond::BadString);
        port = std::stoul(endpoint);
        if (port > 65535) fail(Cond::BadString);
    }
    b.port = uint16_t(port);  // none or "0": the endpoint mapper names it
}

}  // namespace

extern "C" {

// Builds the form parseStringBinding reads; brackets appear only when an endpoint or options are
// non-empty, for example protseq "ncacn_ip_tcp", address "h" and endpoint "135" give
// "ncacn_ip_tcp:h[135]". The result is malloc'ed, to be released with qvrpc_string_free.
RPC_STATUS qvrpc_string_binding_compose(const char* obj, const char* protseq, const char* addr,
                                        const char* endpoint, const char* options, char** out) {
    return guarded([&] {
        if (!out || !protseq || !addr) fail(Cond::BadString);
        std::string s;
        if (obj && *obj) s += std::string(obj) + "@";
        s += std::string(protseq) + ":" + addr;
        if ((endpoint && *endpoint) || (options && *options)) {
            s += "[";
            if (endpoint) s += endpoint;
            if (options && *options) s += std::string(",") + options;
            s += "]";
        }
        *out = dupString(s);
    });
}

// A null argument or a null *s is accepted, and the pointer is cleared, so freeing twice does
// nothing more.
RPC_STATUS qvrpc_string_free(char** s) {
    if (s) {
        std::free(*s);
        *s = nullptr;
    }
    return RPC_S_OK;
}

RPC_STATUS qvrpc_uuid_to_string(const RPC_UUID* u, char** out) {
    return guarded([&] {
        if (!u || !out) fail(Cond::BadString);
        *out = dupString(uuidText(*u));
    });
}

RPC_STATUS qvrpc_binding_from_string(const char* s, RPC_BINDING_HANDLE* out) {
    return guarded([&] {
        if (!s || !out) fail(Cond::BadString);
        // When parsing throws, the unique_ptr deletes the half-built binding; only a fully parsed
        // one reaches *out.
        auto b = std::make_unique<Binding>();
        parseStringBinding(s, *b);
        *out = b.release();
    });
}

// Shuts the binding's connections down, which wakes calls blocked on them
// with a lost connection; the record itself lives until its last call ends.
RPC_STATUS qvrpc_binding_free(RPC_BINDING_HANDLE* h) {
    return guarded([&] {
        if (!h) fail(Cond::BadHandle);
        Binding* b = toBinding(*h);
        {
            std::lock_guard lk(b->m);
            // A second free of a record that is still alive is refused as a bad handle.
            if (b->freed) fail(Cond::BadHandle);
            b->freed = true;
            // Uses shutdown, not close, so the descriptors stay valid for calls still using them,
            // which then see the connection as lost; each Conn closes its own descriptor when it
            // is deleted.
            for (Conn* c : b->all) ::shutdown(c->fd, SHUT_RDWR);
            b->cv.notify_all();
        }
        *h = nullptr;
        // Drops only the handle's own reference; calls in flight hold theirs, so the record
        // outlives them.
        b->release();
    });
}

RPC_STATUS qvrpc_set_com_timeout(RPC_BINDING_HANDLE h, uint32_t ms) {
    return guarded([&] { toBinding(h)->timeoutMs = ms; });
}

// ----------------------------------------------------------- one call
void qvrpc_client_initialize(RPC_MESSAGE* msg, PMIDL_STUB_MESSAGE sm, const MIDL_STUB_DESC* desc,
                             uint32_t procNum) {
    *msg = RPC_MESSAGE{};
    msg->ProcNum = procNum;
    msg->RpcInterfaceInformation = desc->RpcInterfaceInformation;
    // The local format applies until qvrpc_send_receive replaces it with the reply's drep bytes.
    msg->DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    *sm = MIDL_STUB_MESSAGE{};
    sm->RpcMsg = msg;
    sm->StubDesc = desc;
}

RPC_STATUS qvrpc_get_buffer(PMIDL_STUB_MESSAGE sm, uint32_t length, RPC_BINDING_HANDLE h) {
    return guarded([&] {
        Binding* b = toBinding(h);
        // A stub message reused without a free first drops its earlier call, and that call's
        // binding reference, before starting the new one.
        if (sm->Call) qvrpc_free_buffer(sm);
        auto call = std::make_unique<qvrpc_call>();
        call->request.resize(length);
        // The call keeps the binding alive until qvrpc_free_buffer, even if the binding is freed
        // meanwhile.
        b->addRef();
        call->binding = b;
        sm->Call = call.release();
        sm->BufferStart = sm->Buffer = sm->Call->request.data();
        sm->BufferEnd = sm->BufferStart + length;
        sm->BufferLength = length;
        sm->RpcMsg->Buffer = sm->BufferStart;
        sm->RpcMsg->BufferLength = length;
    });
}

RPC_STATUS qvrpc_send_receive(PMIDL_STUB_MESSAGE sm, unsigned char* end) {
    return guarded([&] {
        qvrpc_call* call = sm->Call;
        // end marks how far marshalling got; it must lie within the request buffer, and only end -
        // BufferStart bytes are sent.
        if (!call || end < sm->BufferStart || end > sm->BufferEnd) fail(Cond::BadStubData);
        Binding& b = *call->binding;
        Deadline dl;
        // One deadline covers leasing, any connect or bind, and the whole exchange; the infinite
        // value leaves it unset, so waits block.
        if (uint32_t ms = b.timeoutMs; ms != RPC_C_BINDING_INFINITE_TIMEOUT)
            dl = Clock::now() + std::chrono::milliseconds(ms);
        const RPC_SYNTAX_IDENTIFIER& iface = sm->RpcMsg->RpcInterfaceInformation->InterfaceId;
        // The request header carries the opnum in 16 bits.
        if (sm->RpcMsg->ProcNum > 0xFFFF) fail(Cond::BadStubData);
        {
            // The lease is scoped so the connection is back in the pool, or closed, before the
            // reply reaches the stub.
            Lease lease(b);
            lease.acquire(iface, dl);
            Conn& c = lease.conn();
            exchange(c, *c.contextFor(iface), uint16_t(sm->RpcMsg->ProcNum),
                     b.hasObject ? &b.object : nullptr, sm->BufferStart, size_t(end - sm->BufferStart),
                     dl, call->reply);
            // This is reached only when exchange returns normally, fault replies included; any
            // throw leaves the lease unkept and the connection closed.
            lease.keep();
        }
        Reply& r = call->reply;
        if (r.fault) {
            // A fault of status 0 still ends the call: no reply buffer.
            sm->RpcMsg->Buffer = nullptr;
            throw Failure{r.faultStatus};
        }
        // An empty reply still gets a non-null buffer, so the null check in NdrSendReceive picks
        // out only the fault case.
        static unsigned char empty[8];
        sm->BufferStart = sm->Buffer = r.stub.empty() ? empty : r.stub.data();
        sm->BufferEnd = sm->BufferStart + r.stub.size();
        sm->BufferLength = uint32_t(r.stub.size());
        sm->RpcMsg->Buffer = sm->BufferStart;
        sm->RpcMsg->BufferLength = sm->BufferLength;
        // Packs drep bytes 0 and 1 into the low 16 bits; little-endian ASCII (0x10, 0x00) gives
        // 0x10, which equals NDR_LOCAL_DATA_REPRESENTATION.
        sm->RpcMsg->DataRepresentation = uint32_t(r.drep[0]) | uint32_t(r.drep[1]) << 8;
    });
}

void qvrpc_free_buffer(PMIDL_STUB_MESSAGE sm) {
    // Does nothing for a null message or one without a call, so a repeated free is a no-op.
    if (!sm || !sm->Call) return;
    Binding* b = sm->Call->binding;
    // The reply bytes live in the call, so the buffer pointers are cleared along with it.
    delete sm->Call;
    sm->Call = nullptr;
    sm->Buffer = sm->BufferStart = sm->BufferEnd = nullptr;
    // Releasing last matters because the binding may be deleted here if it was freed while this
    // call held it.
    b->release();
}

}  // extern "C"
