// Helpers of the runtime's tests: a test interface answered by RpcServer
// and a hand-written stub that sends raw stub bytes.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qv/testing/fakes/remote-visa-server/RpcServer.h>
#include "qv/platform/qvrpc/rpc.h"

namespace qvrpc_test {

using namespace qv::rpcsrv;


// Builds an interface syntax from a UUID string, with the given major version and minor version 0.
inline RPC_SYNTAX_IDENTIFIER syntax(const char* uuid, uint16_t major = 1) {
    RPC_SYNTAX_IDENTIFIER s{};
    qvrpc::parseUuid(uuid, s.SyntaxGUID);
    s.MajorVersion = major;
    return s;
}

// The three interfaces differ only in their UUID. The fixture never registers kUnknownIf, so the
// server refuses it.
inline const RPC_CLIENT_INTERFACE kEchoIf = {syntax("11111111-2222-3333-4444-555555555555"), qvrpc::kNdrSyntax};
inline const RPC_CLIENT_INTERFACE kOtherIf = {syntax("66666666-2222-3333-4444-555555555555"), qvrpc::kNdrSyntax};
inline const RPC_CLIENT_INTERFACE kUnknownIf = {syntax("99999999-2222-3333-4444-555555555555"), qvrpc::kNdrSyntax};
// The descriptors allocate with `malloc` and `free`, which is why tests release unmarshalled
// memory with `free`.
inline const MIDL_STUB_DESC kEchoDesc = {&kEchoIf, malloc, free, nullptr, 0};
inline const MIDL_STUB_DESC kOtherDesc = {&kOtherIf, malloc, free, nullptr, 0};
inline const MIDL_STUB_DESC kUnknownDesc = {&kUnknownIf, malloc, free, nullptr, 0};

// Echo interface: opnum 0 returns the request stub; opnum 1 returns as many
// bytes as the request's first u32 says; opnum 2 tags the reply "other".
inline Answer echo(const Call& c) {
    Answer a;
    if (c.opnum == 1 && c.stub.size() >= 4) {
        uint32_t n;
        // `n` is read in host byte order. A stub shorter than 4 bytes falls through to a plain
        // echo.
        std::memcpy(&n, c.stub.data(), 4);
        for (uint32_t i = 0; i < n; ++i) a.stub.push_back(uint8_t(i * 31 + 7));
    } else {
        a.stub = c.stub;
    }
    return a;
}

// A hand-written stub: sends `in`, returns the reply stub, or the raised status.
struct Result {
    RPC_STATUS status = 0;
    std::vector<uint8_t> out;
};
inline Result call(handle_t h, const MIDL_STUB_DESC& desc, uint32_t op, const std::vector<uint8_t>& in) {
    RPC_MESSAGE msg;
    MIDL_STUB_MESSAGE sm{};
    Result r;
    try {
        NdrClientInitializeNew(&msg, &sm, &desc, op);
        // The buffer is sized to the stub exactly. The end pointer given to NdrSendReceive marks
        // how many bytes are sent, which also allows an empty stub.
        NdrGetBuffer(&sm, uint32_t(in.size()), h);
        if (!in.empty()) std::memcpy(sm.Buffer, in.data(), in.size());
        NdrSendReceive(&sm, sm.Buffer + in.size());
        r.out.assign(sm.BufferStart, sm.BufferEnd);
    } catch (const qvrpc::RpcException& e) {
        r.status = e.status;
    } catch (abi::__forced_unwind&) {
        // The buffer is freed before the unwind goes on, because the normal free below is skipped
        // when a cancelled thread unwinds.
        NdrFreeBuffer(&sm);  // a cancelled caller
        throw;
    }
    NdrFreeBuffer(&sm);
    return r;
}

inline handle_t bindTo(const std::string& text, uint32_t timeoutMs = 5000) {
    RPC_BINDING_HANDLE h = nullptr;
    // Each binding gets a finite timeout by default, so a broken test fails instead of hanging.
    // Callers can still change the timeout later.
    EXPECT_EQ(RpcBindingFromStringBinding((RPC_CSTR)text.c_str(), &h), RPC_S_OK) << text;
    if (h) RpcMgmtSetComTimeout(h, timeoutMs);
    return h;
}

inline handle_t bindTo(uint16_t port, uint32_t timeoutMs = 5000) {
    return bindTo("ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]", timeoutMs);
}

inline std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    // Values wrap modulo 256. For example, seed 1 gives 1, 14, 27 and so on.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}


class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        server.addInterface(kEchoIf.InterfaceId, echo);
        // The second interface echoes and then appends 0xEE, so tests can tell which interface
        // answered.
        server.addInterface(kOtherIf.InterfaceId, [](const Call& c) {
            Answer a = echo(c);
            a.stub.push_back(0xEE);
            return a;
        });
        h = bindTo(server.port());
    }
    void TearDown() override {
        // Tests that free `h` themselves leave it null, because RpcBindingFree clears the handle.
        if (h) RpcBindingFree(&h);
    }
    RpcServer server;
    handle_t h = nullptr;
};

}  // namespace qvrpc_test
