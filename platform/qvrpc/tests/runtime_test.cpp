/*
 * Exercises the RPC client runtime end to end against an in-process RpcServer fake: string
 * bindings, fragmentation in both directions, interfaces sharing a connection, faults, connect
 * failures, deadlines, many threads on one binding, endpoint mapping, hostile replies, and NDR
 * text and context handles. Most tests use the Runtime fixture's server and binding `h`. Each test
 * sets how the server answers the next request through `server.script`, then checks
 * `server.records()`, which lists each PDU the server received with its type, call id, context id,
 * fragment count and stub bytes. Calls go through the `call` helper, which turns a raised status
 * into `Result.status` instead of letting it escape.
 */
#include "qv/platform/qvrpc/rpc.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv/platform/qvrpc/pdu.h"
#include "testlib.h"

using namespace qv::rpcsrv;
using namespace qvrpc_test;
using namespace std::chrono_literals;

namespace {

// Compose takes object UUID, protocol sequence, address, endpoint and options in that order, and
// leaves out the parts that are null.
TEST(StringBinding, ComposeAndParse) {
    RPC_CSTR s = nullptr;
    ASSERT_EQ(RpcStringBindingCompose(nullptr, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "127.0.0.1",
                                      (RPC_CSTR) "4000", nullptr, &s),
              RPC_S_OK);
    EXPECT_STREQ((char*)s, "ncacn_ip_tcp:127.0.0.1[4000]");
    // RpcStringFree must also reset the caller's pointer, so a second free of the same variable
    // does nothing.
    RpcStringFree(&s);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(RpcStringBindingCompose((RPC_CSTR) "6063d211-7756-476d-a6c5-8089027e181a",
                                      (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "host", nullptr, nullptr, &s),
              RPC_S_OK);
    EXPECT_STREQ((char*)s, "6063d211-7756-476d-a6c5-8089027e181a@ncacn_ip_tcp:host");
    RpcStringFree(&s);

    RPC_UUID u;
    // Parsing accepts upper-case hex, and UuidToString writes it back in lower case, as the
    // comparison below shows.
    ASSERT_TRUE(qvrpc::parseUuid("6063D211-7756-476d-a6c5-8089027e181a", u));
    ASSERT_EQ(UuidToString(&u, &s), RPC_S_OK);
    EXPECT_STREQ((char*)s, "6063d211-7756-476d-a6c5-8089027e181a");
    RpcStringFree(&s);

    // Port 0 and an `endpoint=` option are accepted. A port above 65535, a port with trailing
    // junk, an unclosed bracket, a bad object UUID and an empty address all fail as malformed.
    // Only ncacn_ip_tcp is supported.
    const struct {
        const char* text;
        RPC_STATUS status;
    } cases[] = {
        {"ncacn_ip_tcp:127.0.0.1[135]", RPC_S_OK},
        {"ncacn_ip_tcp:localhost", RPC_S_OK},
        {"ncacn_ip_tcp:127.0.0.1[0]", RPC_S_OK},
        {"ncacn_ip_tcp:127.0.0.1[endpoint=80,opt]", RPC_S_OK},
        {"ncacn_np:host[\\pipe\\x]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"no-colon", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:h[70000]", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:h[12x]", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:h[1", RPC_S_INVALID_STRING_BINDING},
        {"not-a-uuid@ncacn_ip_tcp:h", RPC_S_INVALID_STRING_BINDING},
    };
    for (const auto& c : cases) {
        RPC_BINDING_HANDLE b = nullptr;
        EXPECT_EQ(RpcBindingFromStringBinding((RPC_CSTR)c.text, &b), c.status) << c.text;
        // A binding is freed only when parsing made one, so a failing case leaves `b` null.
        if (b) {
            EXPECT_EQ(RpcBindingFree(&b), RPC_S_OK);
        }
    }
}

TEST_F(Runtime, RequestAndReplyFragmentsBothWays) {
    // The server takes fragments of at most 1432 bytes and answers in 200.
    RpcServer small({"127.0.0.1", 0, 1432, 4280, false});
    small.addInterface(kEchoIf.InterfaceId, echo);
    small.setReplyFragment(200);
    // A private binding, because this test talks to its own server with smaller fragment limits
    // than the fixture's.
    handle_t b = bindTo(small.port());
    std::vector<uint8_t> in = bytes(20000);
    Result r = call(b, kEchoDesc, 0, in);
    ASSERT_EQ(r.status, RPC_S_OK);
    EXPECT_EQ(r.out, in);
    auto recs = small.records();
    // One bind and one request record: the 20000-byte request is reassembled by the server and
    // counted as one record. Worked example: 14 fragments of 1408 bytes carry 19712 bytes, and a
    // 15th carries the other 288.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].ptype, qvrpc::kBind);
    EXPECT_EQ(recs[1].fragments, 15u);  // 1432 - 24 header bytes, cut at 8: 1408 per fragment
    EXPECT_EQ(recs[1].stub, in);
    // An empty request is one fragment, and so is an empty reply.
    r = call(b, kEchoDesc, 0, {});
    EXPECT_EQ(r.status, RPC_S_OK);
    EXPECT_TRUE(r.out.empty());
    RpcBindingFree(&b);
    EXPECT_EQ(b, nullptr);
}

// The second interface is added by alter_context on the already bound connection, not by a second
// connection.
TEST_F(Runtime, InterfacesShareOneConnectionThroughAlterContext) {
    EXPECT_EQ(call(h, kEchoDesc, 0, {1, 2, 3}).out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(call(h, kOtherDesc, 0, {1, 2, 3}).out, (std::vector<uint8_t>{1, 2, 3, 0xEE}));
    EXPECT_EQ(call(h, kEchoDesc, 0, {4}).out, (std::vector<uint8_t>{4}));
    auto recs = server.records();
    // The five records are bind, echo request, alter_context, other request and echo request.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(recs[0].ptype, qvrpc::kBind);
    EXPECT_EQ(recs[2].ptype, qvrpc::kAlterContext);
    // Call ids rise on the connection; each interface keeps its context id.
    for (size_t i = 1; i < recs.size(); ++i) EXPECT_GT(recs[i].callId, recs[i - 1].callId);
    // Records 1 and 4 are both echo calls, so they share a context id; record 3 is the other
    // interface and gets its own.
    EXPECT_EQ(recs[1].contextId, recs[4].contextId);
    EXPECT_NE(recs[1].contextId, recs[3].contextId);
    // An interface the server lacks is refused at alter_context.
    EXPECT_EQ(call(h, kUnknownDesc, 0, {}).status, RPC_S_UNKNOWN_IF);
    // ... and at bind, on a fresh binding.
    handle_t b = bindTo(server.port());
    // A fresh binding opens a new connection, so the unknown interface now reaches the server in
    // the bind itself.
    EXPECT_EQ(call(b, kUnknownDesc, 0, {}).status, RPC_S_UNKNOWN_IF);
    RpcBindingFree(&b);
}

TEST_F(Runtime, ObjectUuidTravelsWithEveryRequest) {
    handle_t b = bindTo("6063d211-7756-476d-a6c5-8089027e181a@ncacn_ip_tcp:127.0.0.1[" +
                        std::to_string(server.port()) + "]");
    // 9000 bytes are sent so that the request needs several fragments, and the test checks that
    // the object UUID still arrives with it.
    ASSERT_EQ(call(b, kEchoDesc, 0, bytes(9000)).status, RPC_S_OK);
    auto recs = server.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(recs[1].hasObject);
    EXPECT_EQ(qvrpc::uuidText(recs[1].object), "6063d211-7756-476d-a6c5-8089027e181a");
    EXPECT_GT(recs[1].fragments, 1u);
    RpcBindingFree(&b);
}

TEST_F(Runtime, FaultsBecomeStatusesAndTheConnectionStaysUsable) {
    const struct {
        uint32_t fault;
        RPC_STATUS status;
    } cases[] = {
        {0x1C010002, RPC_S_PROCNUM_OUT_OF_RANGE},
        {0x1C010003, RPC_S_UNKNOWN_IF},
        {0x1C01000B, RPC_S_PROTOCOL_ERROR},
        {5, 5},
        {0x6F7, RPC_X_BAD_STUB_DATA},
    };
    // Each case makes the server answer one call with the given fault code. A code outside the
    // table, such as 5, comes back as the status unchanged.
    for (const auto& c : cases) {
        server.script({Script::FaultStatus, c.fault});
        EXPECT_EQ(call(h, kEchoDesc, 0, {1}).status, c.status) << std::hex << c.fault;
    }
    // After every fault the same single connection still carries a normal call.
    EXPECT_EQ(call(h, kEchoDesc, 0, {7}).out, std::vector<uint8_t>{7});
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Runtime, ConnectFailuresAndBindNak) {
    // Nothing listens on a port just released.
    uint16_t dead;
    {
        // The server is destroyed when this block ends, which frees its port, so a connect to it
        // is refused.
        RpcServer gone;
        dead = gone.port();
    }
    handle_t b = bindTo(dead);
    EXPECT_EQ(call(b, kEchoDesc, 0, {}).status, RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&b);
    // A `.invalid` name cannot resolve, so the failure is in name lookup, and it still maps to
    // server unavailable.
    b = bindTo("ncacn_ip_tcp:no-such-host.invalid[4000]");
    EXPECT_EQ(call(b, kEchoDesc, 0, {}).status, RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&b);
    // The refused bind gives server unavailable, and the call after it shows that the binding
    // recovers.
    server.script({Script::BindNak});
    EXPECT_EQ(call(h, kEchoDesc, 0, {}).status, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(call(h, kEchoDesc, 0, {3}).out, std::vector<uint8_t>{3});
}

TEST_F(Runtime, DeadlineEndsASlowCall) {
    // With a 300 ms timeout and a 3 s server delay, the call must fail near 300 ms. The bounds
    // leave room for scheduling delays, while still proving that the call did not wait for the
    // reply.
    RpcMgmtSetComTimeout(h, 300);
    server.script({Script::Delay, 0, 3000ms});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(h, kEchoDesc, 0, {1}).status, RPC_S_CALL_FAILED);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2000ms);
    // The connection was closed; the next call opens another.
    RpcMgmtSetComTimeout(h, 5000);
    EXPECT_EQ(call(h, kEchoDesc, 0, {2}).out, std::vector<uint8_t>{2});
}

// Sixteen threads each make 100 calls on the fixture binding, which tests the pool's locking and
// the matching of replies to callers.
TEST_F(Runtime, SixteenThreadsOnOneBinding) {
    server.setReplyFragment(256);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Sizes run from 1 to 3000 bytes. For example, t=1, i=2 gives (97 + 62) % 3000 + 1
                // = 160 bytes. Every third call uses the other interface.
                std::vector<uint8_t> in = bytes(size_t(1 + (t * 97 + i * 31) % 3000), uint8_t(t * 16 + i));
                const MIDL_STUB_DESC& d = (i % 3 == 0) ? kOtherDesc : kEchoDesc;
                Result r = call(h, d, 0, in);
                // The other interface appends 0xEE to its reply, so the expected output is
                // extended only after the call has used `in` as input.
                if (&d == &kOtherDesc) in.push_back(0xEE);
                if (r.status != RPC_S_OK || r.out != in) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_LE(server.connections(), 8u);  // the pool's bound per binding
}

// The hanging first call holds one pooled connection, so the next call must open or use another
// one rather than wait behind it.
TEST_F(Runtime, BlockedCallNeitherStarvesOthersNorSurvivesBindingFree) {
    server.script({Script::Hang});
    std::atomic<RPC_STATUS> blocked{0xFFFFFFFF};
    RpcMgmtSetComTimeout(h, RPC_C_BINDING_INFINITE_TIMEOUT);
    std::thread t([&] { blocked = call(h, kEchoDesc, 0, {9}).status; });
    ASSERT_TRUE(server.waitForRequest(0, 5s));
    EXPECT_EQ(call(h, kEchoDesc, 0, {5}).out, std::vector<uint8_t>{5});
    // Freeing the binding wakes the blocked caller.
    RpcBindingFree(&h);
    t.join();
    EXPECT_EQ(blocked, RPC_S_CALL_FAILED);
}

// The mapper is a second fake server on the mapper's well-known port, with one entry that points
// at `target`.
TEST(EndpointMapper, ResolvesAMissingEndpointOnce) {
    RpcServer target;
    target.addInterface(kEchoIf.InterfaceId, echo);
    RpcServer::Options o;
    o.port = qvrpc::kEpmPort;
    RpcServer epm(o);
    epm.addMapping(kEchoIf.InterfaceId, target.port());
    // All three strings have no endpoint or endpoint 0, so every binding has to ask the mapper,
    // with and without an object UUID.
    for (const char* text : {"ncacn_ip_tcp:127.0.0.1", "ncacn_ip_tcp:127.0.0.1[0]",
                             "6063d211-7756-476d-a6c5-8089027e181a@ncacn_ip_tcp:127.0.0.1"}) {
        handle_t b = bindTo(text);
        EXPECT_EQ(call(b, kEchoDesc, 0, {1, 2}).out, (std::vector<uint8_t>{1, 2})) << text;
        EXPECT_EQ(call(b, kEchoDesc, 0, {3}).out, std::vector<uint8_t>{3});
        RpcBindingFree(&b);
    }
    auto recs = epm.records();
    // Three bindings made two calls each but sent only three mapper requests, so each binding
    // looked up its port once and cached it.
    EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [](auto& r) { return r.ptype == qvrpc::kRequest; }), 3);
    // An interface the mapper does not know.
    handle_t b = bindTo("ncacn_ip_tcp:127.0.0.1");
    // Only the echo interface is mapped, so the other interface finds no entry.
    EXPECT_EQ(call(b, kOtherDesc, 0, {}).status, RPC_S_NO_MORE_BINDINGS);
    RpcBindingFree(&b);
}

// ---- hostile replies: each case answers the first request of a fresh
// connection (call id 2, after the bind's 1).
std::vector<uint8_t> pdu(uint8_t ptype, uint8_t flags, std::vector<uint8_t> body, uint32_t callId = 2,
                         uint8_t drep0 = 0x10, uint8_t drep1 = 0, int fragLen = -1, uint16_t auth = 0,
                         uint8_t version = 5) {
    // Builds the 16-byte common header: version, minor version 0, packet type, flags, four
    // data-representation bytes, then fragment length, auth length and call id in little-endian
    // order.
    std::vector<uint8_t> p = {version, 0, ptype, flags, drep0, drep1, 0, 0};
    // By default the fragment length is the real size, 16 + body. A given `fragLen` lets cases
    // claim a length that disagrees with the bytes sent.
    uint16_t len = fragLen < 0 ? uint16_t(16 + body.size()) : uint16_t(fragLen);
    p.push_back(uint8_t(len));
    p.push_back(uint8_t(len >> 8));
    p.push_back(uint8_t(auth));
    p.push_back(uint8_t(auth >> 8));
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(callId >> (8 * i)));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
const std::vector<uint8_t> kRespHead = {4, 0, 0, 0, 0, 0, 0, 0};  // alloc_hint 4, context 0
// With the default stub, the body is 12 bytes, so `pdu` announces a fragment length of 28.
std::vector<uint8_t> respBody(std::vector<uint8_t> stub = {1, 2, 3, 4}) {
    std::vector<uint8_t> b = kRespHead;
    b.insert(b.end(), stub.begin(), stub.end());
    return b;
}

TEST_F(Runtime, MalformedRepliesGiveStatusesNeverCrashOrHang) {
    const uint8_t F = qvrpc::kFirstFrag | qvrpc::kLastFrag;
    const struct {
        const char* name;
        Script script;
        RPC_STATUS status;
    } cases[] = {
        {"version 4", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x10, 0, -1, 0, 4)}, RPC_S_PROTOCOL_ERROR},
        {"frag_length below header", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x10, 0, 8)}, RPC_S_PROTOCOL_ERROR},
        {"frag_length above maximum", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x10, 0, 60000)}, RPC_S_PROTOCOL_ERROR},
        {"frag_length below response header", {Script::Raw, 0, {}, pdu(2, F, {0, 0, 0, 0}, 2, 0x10, 0, 20)}, RPC_S_PROTOCOL_ERROR},
        {"auth_length set", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x10, 0, -1, 8)}, RPC_S_PROTOCOL_ERROR},
        {"bind_ack for a request", {Script::Raw, 0, {}, pdu(12, F, respBody())}, RPC_S_PROTOCOL_ERROR},
        {"unknown packet type", {Script::Raw, 0, {}, pdu(99, F, respBody())}, RPC_S_PROTOCOL_ERROR},
        {"other call id", {Script::Raw, 0, {}, pdu(2, F, respBody(), 77)}, RPC_S_PROTOCOL_ERROR},
        {"wrong call id from server", {Script::WrongCallId}, RPC_S_PROTOCOL_ERROR},
        {"first fragment without FIRST", {Script::Raw, 0, {}, pdu(2, qvrpc::kLastFrag, respBody())}, RPC_S_PROTOCOL_ERROR},
        {"second FIRST", {Script::Raw, 0, {}, [] {
             auto a = pdu(2, qvrpc::kFirstFrag, respBody());
             // Two fragments, both marked FIRST, are sent back to back in one write.
             auto b = pdu(2, F, respBody());
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }()}, RPC_S_PROTOCOL_ERROR},
        {"EBCDIC characters", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x11)}, RPC_X_BAD_STUB_DATA},
        {"VAX floating point", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x10, 1)}, RPC_X_BAD_STUB_DATA},
        {"fault without status", {Script::Raw, 0, {}, pdu(3, F, kRespHead)}, RPC_S_PROTOCOL_ERROR},
        {"header then close", {Script::RawThenClose, 0, {}, {5, 0, 2, 3, 0x10, 0, 0, 0, 40, 0}}, RPC_S_CALL_FAILED},
        {"body cut short then close", {Script::RawThenClose, 0, {}, [] {
             auto a = pdu(2, F, respBody(bytes(64)));
             a.resize(a.size() - 10);
             return a;
         }()}, RPC_S_CALL_FAILED},
        {"close mid reply", {Script::CloseMidReply}, RPC_S_CALL_FAILED},
        {"nothing then close", {Script::RawThenClose, 0, {}, {}}, RPC_S_CALL_FAILED},
        {"more than announced, never sent", {Script::Raw, 0, {}, pdu(2, F, respBody(), 2, 0x10, 0, 200)}, RPC_S_CALL_FAILED},
    };
    for (const auto& c : cases) {
        // Every case gets a fresh binding with a 1 s timeout. A case that announces bytes it never
        // sends therefore ends at the deadline, not at the fixture's 5 s.
        handle_t b = bindTo(server.port(), 1000);
        server.script(c.script);
        EXPECT_EQ(call(b, kEchoDesc, 0, bytes(16)).status, c.status) << c.name;
        // The binding recovers on a new connection.
        EXPECT_EQ(call(b, kEchoDesc, 0, {1}).out, std::vector<uint8_t>{1}) << c.name;
        RpcBindingFree(&b);
    }
}

// Opnum 1 makes `echo` generate the number of bytes named by the request's first u32, so a 4-byte
// request brings back a reply spread over many 4280-byte fragments.
TEST_F(Runtime, LargeRepliesAreReassembled) {
    server.setReplyFragment(4280);
    std::vector<uint8_t> in = {0, 0, 0x10, 0};  // 1 MiB
    Result r = call(h, kEchoDesc, 1, in);
    ASSERT_EQ(r.status, RPC_S_OK);
    ASSERT_EQ(r.out.size(), size_t(1) << 20);
    // Samples every 4099th byte against echo's pattern `i * 31 + 7`, truncated to a byte.
    for (size_t i = 0; i < r.out.size(); i += 4099) ASSERT_EQ(r.out[i], uint8_t(i * 31 + 7));
}

}  // namespace

// ---- the text struct and context handles of the configuration interface
namespace {

// Sends one QvRpcText through the real NDR routines. It sizes the struct, gets a buffer, marshals,
// sends, and unmarshals the echoed reply into `back`. It returns the marshalled request bytes.
std::vector<uint8_t> marshalText(handle_t h, const wchar_t* text, uint32_t count, std::vector<uint8_t>* echoed,
                                 QvRpcText* back) {
    RPC_MESSAGE msg;
    MIDL_STUB_MESSAGE sm{};
    QvRpcText t{count, const_cast<wchar_t*>(text)};
    NdrClientInitializeNew(&msg, &sm, &kEchoDesc, 0);
    sm.BufferLength = 0;
    NdrSimpleStructBufferSize(&sm, reinterpret_cast<unsigned char*>(&t), nullptr);
    NdrGetBuffer(&sm, sm.BufferLength, h);
    NdrSimpleStructMarshall(&sm, reinterpret_cast<unsigned char*>(&t), nullptr);
    // Copied before the send, because after NdrSendReceive the stub message points at the reply,
    // not the request.
    std::vector<uint8_t> wire(sm.BufferStart, sm.Buffer);
    NdrSendReceive(&sm, sm.Buffer);
    if (echoed) echoed->assign(sm.BufferStart, sm.BufferEnd);
    auto* p = reinterpret_cast<unsigned char*>(back);
    // Unmarshalling allocates `back->text` with the descriptor's allocator, `malloc`, so callers
    // release it with `free`.
    NdrSimpleStructUnmarshall(&sm, &p, nullptr, 0);
    NdrFreeBuffer(&sm);
    return wire;
}

TEST_F(Runtime, WideTextTravelsAsUtf16WithItsTerminator) {
    QvRpcText back{};
    // An empty string still travels as one UTF-16 unit, its terminator, so the count is 1.
    std::vector<uint8_t> wire = marshalText(h, L"", 1, nullptr, &back);
    EXPECT_EQ(wire, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(back.count, 1u);
    EXPECT_STREQ(back.text, L"");
    free(back.text);

    const wchar_t* text = L"caf\u00e9 \u20ac \U0001D11E";  // 9 wide characters with the NUL
    wire = marshalText(h, text, 9, nullptr, &back);
    // The wire count is 10, not 9, because the last character needs two UTF-16 units, and the
    // bytes after the header are those units in little-endian order.
    std::vector<uint8_t> want = {10, 0, 0, 0, 0, 0, 2, 0, 10, 0, 0, 0, 'c', 0, 'a', 0, 'f', 0, 0xE9, 0, ' ', 0,
                                 0xAC, 0x20, ' ', 0, 0x34, 0xD8, 0x1E, 0xDD, 0, 0};
    EXPECT_EQ(wire, want);
    EXPECT_EQ(back.count, 9u);
    EXPECT_STREQ(back.text, text);
    free(back.text);
}

TEST_F(Runtime, BigEndianTextAndContextHandleAreConverted) {
    // Reply: text "ok" and a context handle, both in big-endian order.
    RpcServer be({"127.0.0.1", 0, 4280, 4280, true});
    bool nilNext = false;
    be.addInterface(kEchoIf.InterfaceId, [&](const Call& c) {
        Answer a;
        qvrpc::Writer w(a.stub, c.replyBigEndian);
        // Writes the text struct, pads to 4, then the 20-byte context handle: attributes and a
        // UUID. The UUID is nil once `nilNext` is set.
        w.u32(3), w.u32(0x20000), w.u32(3), w.u16('o'), w.u16('k'), w.u16(0);
        w.align(4);
        w.u32(0);  // attributes
        RPC_UUID u{};
        if (!nilNext) qvrpc::parseUuid("01020304-0506-0708-090a-0b0c0d0e0f10", u);
        w.uuid(u);
        return a;
    });
    // Tells NdrConvert the reply layout, a text struct then a context handle, so it can swap both
    // to local order before unmarshalling.
    const QvNdrParam params[] = {{QVNDR_TEXT, QVNDR_OUT, 2, 0, 0}, {QVNDR_CONTEXT, QVNDR_OUT, 0, 0, 0}};
    const QvNdrProc proc = {2, params};
    handle_t b = bindTo(be.port());
    NDR_CCONTEXT ctx = nullptr;
    for (int round = 0; round < 2; ++round) {
        RPC_MESSAGE msg;
        MIDL_STUB_MESSAGE sm{};
        NdrClientInitializeNew(&msg, &sm, &kEchoDesc, 1);
        NdrGetBuffer(&sm, 20, b);
        // With flag 0 a null handle is marshalled as 20 zero bytes. The second round sends the
        // handle that the first round received.
        NdrClientContextMarshall(&sm, ctx, 0);
        NdrSendReceive(&sm, sm.Buffer);
        EXPECT_NE(msg.DataRepresentation & 0xFF, NDR_LOCAL_DATA_REPRESENTATION);
        NdrConvert(&sm, &proc);
        QvRpcText t{};
        auto* p = reinterpret_cast<unsigned char*>(&t);
        NdrSimpleStructUnmarshall(&sm, &p, nullptr, 0);
        EXPECT_STREQ(t.text, L"ok");
        free(t.text);
        NdrClientContextUnmarshall(&sm, &ctx, b);
        NdrFreeBuffer(&sm);
        if (round == 0) {
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(NDRCContextBinding(ctx), b);
            // From here on, the server's nil reply makes the client close the handle, which leaves
            // `ctx` null.
            nilNext = true;
        }
    }
    // The second request carried the handle's 20 bytes back (little-endian);
    // the nil handle in its reply closed it.
    auto recs = be.records();
    EXPECT_EQ(recs.back().stub, (std::vector<uint8_t>{0, 0, 0, 0, 4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(ctx, nullptr);
    // Waiting without a context handle raises before any traffic.
    RPC_MESSAGE msg;
    MIDL_STUB_MESSAGE sm{};
    NdrClientInitializeNew(&msg, &sm, &kEchoDesc, 3);
    RPC_STATUS s = 0;
    try {
        NDRCContextBinding(ctx);
    } catch (const qvrpc::RpcException& e) {
        s = e.status;
    }
    EXPECT_EQ(s, RPC_X_SS_IN_NULL_CONTEXT);
    NdrGetBuffer(&sm, 20, b);
    s = 0;
    try {
        // With flag 1 a null handle is not allowed, and the call raises instead of writing zeros.
        NdrClientContextMarshall(&sm, nullptr, 1);
    } catch (const qvrpc::RpcException& e) {
        s = e.status;
    }
    EXPECT_EQ(s, RPC_X_SS_IN_NULL_CONTEXT);
    NdrFreeBuffer(&sm);
    RpcBindingFree(&b);
}

}  // namespace
