/*
 * Tests the generated stubs over loopback TCP against in-process fake servers and two separate
 * server processes. Fixed-reply servers pin exact request bytes and decoded replies. An echo
 * server drives every table row through its named stub, with little-endian, big-endian and
 * fragmented big-endian replies. The failure tests cover null references, oversized or short
 * replies, raised faults and the VISA mapping. An instrument-mode server runs a VISA session that
 * includes an event wait, and spawned peers cover a server killed mid-call and an independent RPC
 * implementation.
 */
#include <qv/carriols/remote/stubs/RemoteVisaStubs.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qv/testing/fakes/remote-visa-server/RemoteVisaServer.h>
#include "visa.h"

using namespace qv::rpcsrv;
using namespace qvremote;
using namespace std::chrono_literals;

namespace {

// Interface identities are taken from the stub descriptors, so the fake servers register exactly
// what the stubs call.
const RPC_SYNTAX_IDENTIFIER& remoteIf() { return kRemoteStubDesc.RpcInterfaceInformation->InterfaceId; }
const RPC_SYNTAX_IDENTIFIER& securityIf() { return kSecurityStubDesc.RpcInterfaceInformation->InterfaceId; }

// Binds to loopback at port. Tests whose calls block until the server acts pass the infinite
// timeout instead of the 5000 default.
handle_t bindTo(uint16_t port, uint32_t timeoutMs = 5000) {
    std::string s = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]";
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBinding((RPC_CSTR)s.c_str(), &h), RPC_S_OK);
    RpcMgmtSetComTimeout(h, timeoutMs);
    return h;
}

// Runs f and returns the RPC status it raised (0 when none).
RPC_STATUS raised(const std::function<void()>& f) {
    // An exception of any other type passes through and fails the test.
    try {
        f();
    } catch (const qvrpc::RpcException& e) {
        return e.status;
    }
    return 0;
}

// A 32-bit word in little-endian order, the order of the stub data the fixed servers record and
// return.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

// A server whose remote VISA interfaces answer with fixed bytes.
struct FixedServer {
    RpcServer server;
    std::vector<uint8_t> reply;
    FixedServer() {
        // Both interfaces answer any operation with whatever reply holds when the call arrives, so
        // a test can change reply between calls on one binding.
        server.addInterface(remoteIf(), [this](const Call&) { return Answer{reply}; });
        server.addInterface(securityIf(), [this](const Call&) { return Answer{reply}; });
    }
    // Only the stub data of the latest call, which is why expected requests start with the first
    // parameter.
    std::vector<uint8_t> lastRequest() const { return server.records().back().stub; }
};

// ---- the worked examples, byte for byte
TEST(WorkedExamples, OpenRequestAndReply) {
    FixedServer fx;
    std::vector<uint8_t>& r = fx.reply;
    // The reply holds the out count, the conformant events array (count 32, then 32 words), the
    // session and the status: 4 + 4 + 128 + 4 + 4 = 144 bytes.
    append(r, le32(2));   // number of supported event types
    append(r, le32(32));  // array count
    for (uint32_t i = 0; i < 32; ++i) append(r, le32(i < 2 ? 0x3FFF2000 + i : 0));
    append(r, le32(0x1234));  // remote session
    append(r, le32(0));       // status
    ASSERT_EQ(r.size(), 144u);

    handle_t h = bindTo(fx.server.port());
    const char name[] = "GPIB0::5::INSTR";
    uint32_t n = 0, events[32] = {}, rsession = 0;
    int32_t status = -1;
    // The name goes out as a conformant array whose count of 16 includes the terminator. Three
    // 32-bit in-values follow, and the out parameters add nothing to the request.
    Remote_viOpen(h, reinterpret_cast<const uint8_t*>(name), 16, 4, 2000, &n, events, &rsession, &status);

    std::vector<uint8_t> want = le32(16);
    want.insert(want.end(), name, name + 16);
    append(want, le32(16));
    append(want, le32(4));
    append(want, le32(2000));
    EXPECT_EQ(fx.lastRequest(), want);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(events[0], 0x3FFF2000u);
    EXPECT_EQ(events[1], 0x3FFF2001u);
    EXPECT_EQ(rsession, 0x1234u);
    EXPECT_EQ(status, 0);
    RpcBindingFree(&h);
}

TEST(WorkedExamples, Addr64FamilyAndSecurity) {
    FixedServer fx;
    // The two skipped bytes are padding that brings the 32-bit status to offset 4 after the 16-bit
    // value; the value reads as 0xBEEF and the status as 0xBFFF0011.
    fx.reply = {0xEF, 0xBE, 0x77, 0x77, 0x11, 0x00, 0xFF, 0xBF};  // value, 2 skipped, status
    handle_t h = bindTo(fx.server.port());
    uint16_t value = 0;
    int32_t status = 0;
    Remote_viIn16_Addr64(h, 10, 0x55, 3, 0x0102030405060708ull, &value, &status);
    // The 64-bit address starts at offset 16, its 8-byte alignment, after zero padding, and is
    // little-endian.
    EXPECT_EQ(fx.lastRequest(), (std::vector<uint8_t>{10, 0, 0, 0, 0x55, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                                                       8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(status, int32_t(0xBFFF0011));

    fx.reply = le32(0x4001);
    uint8_t addr[256] = "127.0.0.1", host[256] = "bench-pc";
    uint32_t access = 0;
    Remote_getAccessPriviledges(h, addr, host, &access);
    // Both 256-byte arrays have a constant count, each sent as a count word and then all 256
    // bytes: 4 + 256 + 4 + 256 = 520.
    std::vector<uint8_t> want = le32(256);
    want.insert(want.end(), addr, addr + 256);
    append(want, le32(256));
    want.insert(want.end(), host, host + 256);
    EXPECT_EQ(fx.lastRequest().size(), 520u);
    EXPECT_EQ(fx.lastRequest(), want);
    EXPECT_EQ(access, 0x4001u);
    // The low 32 bits of a 64-bit length are the array count.
    fx.reply = le32(0);
    uint8_t data[3] = {7, 8, 9};
    Remote_viMoveOut8_Addr64(h, 2, 1, 1, 0x40, 0x500000003ull, data, &status);
    std::vector<uint8_t> req = fx.lastRequest();
    // length at 24 (eight bytes), count at 32, elements at 36.
    EXPECT_EQ(req.size(), 39u);
    // Compared only when the size matched, so the slice cannot reach past a shorter request.
    if (req.size() == 39) {
        EXPECT_EQ(std::vector<uint8_t>(req.begin() + 24, req.end()),
                  (std::vector<uint8_t>{3, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 7, 8, 9}));
    }
    RpcBindingFree(&h);
}

// ---- every procedure through its named stub, against the echo server
struct Slots {
    std::vector<std::vector<uint64_t>> s;
    void* at(unsigned i) { return s[i].data(); }
};
// Reads each slot as its table type: in scalars by value, and out scalars and all arrays as
// pointers into the slot.
#define T_ARG_IS(T, i) *reinterpret_cast<const T*>(sl.at(i))
#define T_ARG_IA(T, i) reinterpret_cast<const T*>(sl.at(i))
#define T_ARG_OS(T, i) reinterpret_cast<T*>(sl.at(i))
#define T_ARG_OA(T, i) reinterpret_cast<T*>(sl.at(i))
#define T_ARG(r, d, i, p) , BOOST_PP_CAT(T_ARG_, QVR_FORM(p))(QVR_TYPE(p), i)

// A table row paired with a captureless lambda that calls the row's named stub, so every stub is
// compiled against the header's signature and called by name.
struct Stub {
    bool security;
    uint32_t op;
    void (*call)(handle_t, Slots&);
};
constexpr bool kSec_Remote = false, kSec_Security = true;
#define QVR_PROC(iface, op, name, params) \
    Stub{kSec_##iface, op, [](handle_t h, Slots& sl) { name(h BOOST_PP_SEQ_FOR_EACH_I(T_ARG, ~, params)); }},
const Stub kStubs[] = {
#include <qv/carriols/remote/stubs/RemoteVisaProcs.def>
};
#undef QVR_PROC

enum class Wire { Little, Big, BigInSmallFragments };

class EveryOperation : public ::testing::TestWithParam<Wire> {};

TEST_P(EveryOperation, RoundTripsThroughItsStub) {
    RpcServer server;
    RemoteVisaServer rvs(server, RemoteVisaServer::Mode::Echo);
    // Every mode except Little makes the server answer big-endian, which takes the NdrConvert
    // branch in run. The fragmented mode also sets a reply fragment size of 64.
    server.setBigEndian(GetParam() != Wire::Little);
    if (GetParam() == Wire::BigInSmallFragments) server.setReplyFragment(64);
    handle_t h = bindTo(server.port());
    // 106 remote rows plus 1 security row.
    ASSERT_EQ(std::size(kStubs), 107u);
    for (const Stub& stub : kStubs) {
        const MIDL_STUB_DESC& desc = stub.security ? kSecurityStubDesc : kRemoteStubDesc;
        const QvNdrProc& proc = desc.Procs[stub.op];
        SCOPED_TRACE("op " + std::to_string(stub.op) + (stub.security ? " (security)" : ""));
        Slots sl;
        sl.s.resize(proc.count);
        std::vector<uint64_t> value(proc.count, 0);
        std::vector<size_t> bytes(proc.count, 0);
        for (unsigned i = 0; i < proc.count; ++i) {
            // In scalars get 3 to 7 depending on op and position (for example op 10, position 2
            // gives 3 + 12 % 5 = 5), so a swapped parameter shows. These values also serve as
            // array counts, which keeps the buffers small.
            if (proc.params[i].kind == QVNDR_SCALAR && (proc.params[i].dir & QVNDR_IN)) value[i] = 3 + (stub.op + i) % 5;
            sl.s[i].assign(1, value[i]);
        }
        for (unsigned i = 0; i < proc.count; ++i) {
            const QvNdrParam& d = proc.params[i];
            if (d.kind != QVNDR_ARRAY) continue;
            // Derives the count the way countOf does: from the table constant, or from the
            // in-value of the parameter the table names.
            uint32_t n = d.sizeKind == QVNDR_SIZE_CONST ? d.sizeArg : uint32_t(value[d.sizeArg]);
            bytes[i] = size_t(n) * d.elemSize;
            // bytes / 8 + 2 words leaves at least eight zero bytes after the elements; for
            // example, 8 bytes get 3 words, and p[8] is the guard checked below.
            sl.s[i].assign(bytes[i] / 8 + 2, 0);  // zero guard behind the elements
            if (d.dir & QVNDR_IN)
                for (size_t k = 0; k < bytes[i]; ++k) static_cast<uint8_t*>(sl.at(i))[k] = uint8_t(k * 3 + i);
        }
        stub.call(h, sl);
        // The echo server's record of what it decoded for this interface and operation, one entry
        // per parameter.
        Params seen = rvs.lastCall(stub.security, stub.op);
        ASSERT_EQ(seen.value.size(), proc.count);
        for (unsigned i = 0; i < proc.count; ++i) {
            const QvNdrParam& d = proc.params[i];
            auto* p = static_cast<const uint8_t*>(sl.at(i));
            if (d.dir & QVNDR_IN) {
                if (d.kind == QVNDR_SCALAR) {
                    EXPECT_EQ(seen.value[i], value[i]) << "param " << i;
                } else {
                    EXPECT_EQ(seen.array[i], std::vector<uint8_t>(p, p + bytes[i])) << "param " << i;
                }
            } else if (d.kind == QVNDR_SCALAR) {
                uint64_t got = 0;
                std::memcpy(&got, p, d.elemSize);
                // An out scalar must equal the echo server's value for this interface, op and
                // position at this width, which checks both the copy and any byte-order
                // conversion.
                EXPECT_EQ(got, RemoteVisaServer::echoValue(stub.security, stub.op, i, d.elemSize)) << "param " << i;
            } else {
                for (size_t k = 0; k < bytes[i]; ++k)
                    ASSERT_EQ(p[k], RemoteVisaServer::echoByte(stub.op, i, k)) << "param " << i << " byte " << k;
                // The byte just past the array must still be zero, proving the unmarshall stopped
                // at the caller's count.
                EXPECT_EQ(p[bytes[i]], 0) << "param " << i << ": written past the array";
            }
        }
    }
    RpcBindingFree(&h);
}

// Each wire mode runs all 107 rows.
INSTANTIATE_TEST_SUITE_P(Wires, EveryOperation,
                         ::testing::Values(Wire::Little, Wire::Big, Wire::BigInSmallFragments));

// ---- failures
TEST(Failures, NullReferencesRaise1780BeforeAnythingIsSent) {
    FixedServer fx;
    handle_t h = bindTo(fx.server.port());
    uint32_t u = 0;
    int32_t st = 0;
    uint8_t buf[16] = {};
    // The first three calls pass a null in-array, a null out scalar and a null status in turn.
    EXPECT_EQ(raised([&] { Remote_viRead(h, 1, nullptr, 16, &u, &st); }), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(raised([&] { Remote_viRead(h, 1, buf, 16, nullptr, &st); }), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(raised([&] { Remote_viClose(h, 1, nullptr); }), RPC_X_NULL_REF_POINTER);
    // A count of 0 still needs the reference.
    EXPECT_EQ(raised([&] { Remote_viWrite(h, 1, nullptr, 0, &u, &st); }), RPC_X_NULL_REF_POINTER);
    // None of the four calls reached the server, so every check ran before any connection.
    EXPECT_EQ(fx.server.connections(), 0u);
    // ... and sends the count word alone.
    fx.reply = {0, 0, 0, 0, 0, 0, 0, 0};
    Remote_viWrite(h, 1, buf, 0, &u, &st);
    // The request holds session 1, the array's count word 0 with no elements, and the count
    // parameter 0.
    EXPECT_EQ(fx.lastRequest(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    RpcBindingFree(&h);
}

TEST(Failures, OversizedOutArraysAreRefusedNotWrittenPast) {
    FixedServer fx;
    handle_t h = bindTo(fx.server.port());
    // Builds a reply whose array has count elements of 0x41, more than the call's own count
    // allows, followed by zero words for the two remaining outs.
    auto oversized = [&](uint32_t count, size_t elem) {
        fx.reply = le32(count);
        fx.reply.resize(4 + count * elem, 0x41);
        append(fx.reply, le32(0));
        append(fx.reply, le32(0));
    };
    struct Case {
        const char* name;
        uint32_t count;
        size_t elem;
        std::function<void(uint8_t*)> call;
        size_t capacity;  // bytes
    };
    uint32_t u;
    int32_t st;
    const Case cases[] = {
        {"read 16 gets 64", 64, 1, [&](uint8_t* b) { Remote_viRead(h, 1, b, 16, &u, &st); }, 16},
        {"lock key 256 gets 300", 300, 1,
         [&](uint8_t* b) {
             uint8_t key[256] = {};
             Remote_viLock(h, 1, 1, 0, key, b, &st);
         },
         256},
        {"move-in 64-bit length 10 gets 11", 11, 2,
         [&](uint8_t* b) { Remote_viMoveIn16_Addr64(h, 2, 1, 1, 0, 10, reinterpret_cast<uint16_t*>(b), &st); }, 20},
    };
    for (const Case& c : cases) {
        oversized(c.count, c.elem);
        // The 64 spare zero bytes after the capacity show any write past it.
        std::vector<uint8_t> buf(c.capacity + 64, 0);
        RPC_STATUS s = raised([&] { c.call(buf.data()); });
        EXPECT_EQ(s, RPC_X_BAD_STUB_DATA) << c.name;
        // A refused reply is a failure of the call, not a lost link.
        EXPECT_EQ(visaStatusForRpc(s), VI_ERROR_SYSTEM_ERROR) << c.name;
        for (size_t k = c.capacity; k < buf.size(); ++k) ASSERT_EQ(buf[k], 0) << c.name << " byte " << k;
    }
    // A reply shorter than its out parameters.
    fx.reply = {1, 0};
    uint16_t stb;
    // Two bytes hold the 16-bit STB, but the status needs bytes 4 to 7 after alignment, so place
    // raises.
    EXPECT_EQ(raised([&] { Remote_viReadSTB(h, 1, &stb, &st); }), RPC_X_BAD_STUB_DATA);
    RpcBindingFree(&h);
}

TEST(Failures, RaisedStatusesAndTheirVisaMapping) {
    RpcServer server;
    RemoteVisaServer rvs(server, RemoteVisaServer::Mode::Echo);
    handle_t h = bindTo(server.port());
    int32_t st = 7;
    uint8_t v = 0;
    // A fault of 0 is swallowed; the outs stay as they were.
    server.script({Script::FaultStatus, 0});
    EXPECT_EQ(raised([&] { Remote_viClose(h, 1, &st); }), 0u);
    EXPECT_EQ(st, 7);
    // A failing peek reports only the raised status.
    server.script({Script::FaultStatus, 1745});
    EXPECT_EQ(raised([&] { Remote_viPeek8(h, 1, 0x100, &v); }), 1745u);
    EXPECT_EQ(v, 0);
    // A poke waits for its empty reply.
    EXPECT_EQ(raised([&] { Remote_viPoke8(h, 1, 0x100, 5); }), 0u);
    // The echo server recorded the poke's value as the third parameter of the call.
    EXPECT_EQ(rvs.lastCall(false, 46).value[2], 5u);

    const struct {
        RPC_STATUS rpc;
        ViStatus visa;
    } map[] = {{0xC0000005, VI_ERROR_CONN_LOST}, {1722, VI_ERROR_CONN_LOST}, {1726, VI_ERROR_CONN_LOST},
               {1783, VI_ERROR_SYSTEM_ERROR}, {1717, VI_ERROR_SYSTEM_ERROR}, {5, VI_ERROR_SYSTEM_ERROR}};
    // Only the access-violation code and the two connection statuses 1722 and 1726 map to a lost
    // connection; every other value, including 1783, maps to a system error.
    for (const auto& m : map) EXPECT_EQ(visaStatusForRpc(m.rpc), m.visa) << m.rpc;
    RpcBindingFree(&h);
}

// ---- instrument mode: a VISA conversation over RPC
TEST(Instruments, SessionOnASimulatedInstrument) {
    RpcServer server;
    RemoteVisaServer rvs(server, RemoteVisaServer::Mode::Instruments);
    qv::siminstr::InstrumentModel model("Corvane,SIM-1000,SN42,1.0");
    model.setStatusByte(0x42);
    rvs.addInstrument("TCPIP0::10.0.0.5::inst0::INSTR", &model);
    // An access word that getAccessPriviledges must return unchanged.
    rvs.setAccessWord((48u << 8) | 1);
    handle_t h = bindTo(server.port());

    uint8_t addr[256] = "127.0.0.1", host[256] = "client";
    uint32_t access = 0;
    Remote_getAccessPriviledges(h, addr, host, &access);
    EXPECT_EQ(access, (48u << 8) | 1);

    const char expr[] = "?*INSTR";
    uint32_t matches = 0, list = 0;
    uint8_t first[256] = {};
    int32_t st = -1;
    // The expression is sent with its terminator (sizeof), and the first match returns in a
    // 256-byte out array whose count the call names.
    Remote_viFindFirstRsrc(h, reinterpret_cast<const uint8_t*>(expr), sizeof expr, &matches, first, 256, &list, &st);
    ASSERT_EQ(st, VI_SUCCESS);
    EXPECT_EQ(matches, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(first), "TCPIP0::10.0.0.5::inst0::INSTR");

    uint32_t nEvents = 0, events[32], rs = 0;
    // The length includes the terminator, as in the worked example.
    Remote_viOpen(h, first, uint32_t(std::strlen((char*)first) + 1), 0, 2000, &nEvents, events, &rs, &st);
    ASSERT_EQ(st, VI_SUCCESS);
    uint32_t n = 0;
    const char cmd[] = "*IDN?\n";
    Remote_viWrite(h, rs, reinterpret_cast<const uint8_t*>(cmd), 6, &n, &st);
    EXPECT_EQ(st, VI_SUCCESS);
    EXPECT_EQ(n, 6u);
    uint8_t buf[100] = {};
    Remote_viRead(h, rs, buf, sizeof buf, &n, &st);
    EXPECT_EQ(st, VI_SUCCESS);
    // rfind at 0 only requires the read to start with the identity, so any bytes after it are
    // allowed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n).rfind("Corvane,SIM-1000,SN42,1.0", 0), 0u);
    uint16_t stb = 0;
    Remote_viReadSTB(h, rs, &stb, &st);
    EXPECT_EQ(stb, 0x42);
    Remote_viAssertTrigger(h, rs, 0, &st);
    EXPECT_EQ(model.triggerCount(), 1u);

    // An event pushed at the server reaches the handler-event wait, which
    // runs on a binding of its own as the event thread's does.
    Remote_viEnableEventForProcess(h, 0x7F000001, rs, 77, 1234, VI_EVENT_SERVICE_REQ, 2, 0, &st);
    EXPECT_EQ(st, VI_SUCCESS);
    // A second binding with no timeout, since this wait blocks until an event is pushed.
    handle_t ev = bindTo(server.port(), RPC_C_BINDING_INFINITE_TIMEOUT);
    std::thread waiter([&] {
        uint32_t client = 0;
        uint8_t attrs[256], op[256];
        int32_t s = -1;
        Remote_viWaitOnHandlerEventForProcess(ev, 0x7F000001, 1234, rs, &client, attrs, op, &s);
        EXPECT_EQ(s, VI_SUCCESS);
        EXPECT_EQ(client, 77u);
        EXPECT_STREQ(reinterpret_cast<char*>(attrs), "3FFF4010=3FFF200B");
    });
    // Waits until the server reports request 67 before pushing, so the event cannot arrive before
    // the wait is in place.
    ASSERT_TRUE(server.waitForRequest(67, 5s));
    Remote_viReadSTB(h, rs, &stb, &st);  // the main binding is not held up
    EXPECT_EQ(st, VI_SUCCESS);
    rvs.pushEvent(rs, "3FFF4010=3FFF200B");
    waiter.join();

    Remote_viClose(h, rs, &st);
    EXPECT_EQ(st, VI_SUCCESS);
    // A second close of the same session finds it gone.
    Remote_viClose(h, rs, &st);
    EXPECT_EQ(st, VI_ERROR_INV_OBJECT);
    uint32_t v;
    // An unknown session id is refused the same way.
    Remote_viGetAttrUInt32(h, 0x999, VI_ATTR_TMO_VALUE, &v, &st);
    EXPECT_EQ(st, VI_ERROR_INV_OBJECT);
    RpcBindingFree(&ev);
    RpcBindingFree(&h);
}

// ---- a server process killed mid-call, then gone
// A server in a process of its own that prints "port N" when it listens.
struct Peer {
    pid_t pid = -1;
    int out = -1;  // its standard output
    uint16_t port = 0;
    // Reads one byte at a time up to a newline or the end of the pipe, so later lines stay in the
    // pipe for the next call.
    std::string line() {
        std::string l;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') l += c;
        return l;
    }
    explicit Peer(std::vector<const char*> argv) {
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out = fds[0];
        std::string l = line();
        if (l.rfind("port ", 0) == 0) port = uint16_t(std::atoi(l.c_str() + 5));
    }
    ~Peer() {
        // Kills and reaps a child that is still running.
        if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        ::close(out);
    }
};

TEST(Server, KilledMidCallThenRefused) {
    Peer srv({RVSD_PATH, "--instrument", "GPIB0::5::INSTR"});
    ASSERT_NE(srv.port, 0);
    handle_t h = bindTo(srv.port, RPC_C_BINDING_INFINITE_TIMEOUT);
    const char name[] = "GPIB0::5::INSTR";
    uint32_t n, events[32], rs = 0;
    int32_t st = -1;
    Remote_viOpen(h, reinterpret_cast<const uint8_t*>(name), sizeof name, 0, 0, &n, events, &rs, &st);
    ASSERT_EQ(st, VI_SUCCESS);
    std::atomic<RPC_STATUS> blocked{0};
    std::thread t([&] {
        uint32_t client;
        uint8_t a[256], b[256];
        int32_t s;
        blocked = raised([&] { Remote_viWaitOnHandlerEventForProcess(h, 0, 0, rs, &client, a, b, &s); });
    });
    // The server logs each request it receives, so the kill follows the blocking call's request 67
    // and the call is mid-flight.
    while (srv.line() != "request 67") {
    }
    ::kill(srv.pid, SIGKILL);
    ::waitpid(srv.pid, nullptr, 0);
    // Cleared so that the destructor does not kill or reap again.
    srv.pid = -1;
    t.join();
    // The interrupted call raises RPC_S_CALL_FAILED, and the next call on the same binding raises
    // RPC_S_SERVER_UNAVAILABLE; both map to a lost connection.
    EXPECT_EQ(blocked, RPC_S_CALL_FAILED);
    EXPECT_EQ(visaStatusForRpc(blocked), VI_ERROR_CONN_LOST);
    uint16_t stb;
    RPC_STATUS next = raised([&] { Remote_viReadSTB(h, rs, &stb, &st); });
    EXPECT_EQ(next, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(visaStatusForRpc(next), VI_ERROR_CONN_LOST);
    RpcBindingFree(&h);
}

// impacket's DCERPCServer as the peer: single-fragment, little-endian calls.
TEST(IndependentPeer, ImpacketServerAnswersOurStubs) {
    Peer py({"/usr/bin/python3", IMPACKET_PEER, "server"});
    ASSERT_NE(py.port, 0);
    handle_t h = bindTo(py.port);
    const char name[] = "GPIB0::5::INSTR";
    uint32_t n = 0, events[32], rs = 0;
    int32_t st = -1;
    Remote_viOpen(h, reinterpret_cast<const uint8_t*>(name), sizeof name, 4, 2000, &n, events, &rs, &st);
    EXPECT_EQ(st, VI_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(events[0], uint32_t(VI_EVENT_SERVICE_REQ));
    EXPECT_EQ(rs, 0x4242u);
    uint16_t stb = 0;
    Remote_viReadSTB(h, 2, &stb, &st);
    EXPECT_EQ(stb, 0x42);
    uint8_t buf[64] = {};
    // A read of 10 into a zeroed 64-byte buffer leaves a terminator for the string compare.
    Remote_viRead(h, rs, buf, 10, &n, &st);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Corvane,SI");
    // An operation it does not serve: its fault 0x6E4 is raised verbatim.
    RPC_STATUS s = raised([&] { Remote_viClose(h, rs, &st); });
    EXPECT_EQ(s, 0x6E4u);
    // 0x6E4 is not one of the link statuses, so it maps to a system error.
    EXPECT_EQ(visaStatusForRpc(s), VI_ERROR_SYSTEM_ERROR);
    RpcBindingFree(&h);
}

}  // namespace
