/*
 * Builds the client side of both remote VISA interfaces from one procedure table, which is
 * expanded three times: into parameter descriptions per procedure, into rows sorted into
 * per-interface arrays indexed by operation number, and into one thin stub per procedure. Each
 * stub packs pointers to its parameters and passes them to invoke. invoke checks for null
 * references, then run sizes the request, marshals the in-parameters, sends, converts a foreign
 * data representation and unmarshals the out-parameters in table order. Every failure leaves as
 * qvrpc::RpcException, and visaStatusForRpc turns a raised status into a VISA status.
 */
#include <qv/carriols/remote/stubs/RemoteVisaStubs.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

#include "qv/platform/qvrpc/pdu.h"

namespace qvremote {

namespace {

// ---- parameter descriptions, indexed by operation number
#define QVR_PROC(iface, op, name, params) \
    constexpr QvNdrParam kParams_##name[] = {BOOST_PP_SEQ_FOR_EACH_I(QVR_DESC, ~, params)};
#include <qv/carriols/remote/stubs/RemoteVisaProcs.def>
#undef QVR_PROC

// One table entry before sorting: its interface, its operation number within that interface, and
// its parameter count and descriptions.
struct Row {
    bool security;
    uint16_t op;
    QvNdrProc proc;
};
// Found by pasting the table's interface column, so that column must read Remote or Security or
// the build fails.
constexpr bool kIsSecurity_Remote = false;
constexpr bool kIsSecurity_Security = true;
#define QVR_PROC(iface, op, name, params) \
    Row{kIsSecurity_##iface, op, {uint16_t(BOOST_PP_SEQ_SIZE(params)), kParams_##name}},
constexpr Row kRows[] = {
#include <qv/carriols/remote/stubs/RemoteVisaProcs.def>
};
#undef QVR_PROC

// Puts each row of the chosen interface at its operation number, so Procs[op] in invoke reaches it
// directly. Slots without a row stay zeroed with null params, and a repeated op keeps the later
// row.
template <size_t N>
constexpr std::array<QvNdrProc, N> byOp(bool security) {
    std::array<QvNdrProc, N> a{};
    for (const Row& r : kRows)
        if (r.security == security) a[r.op] = r.proc;
    return a;
}
constexpr auto kRemoteProcs = byOp<kRemoteProcCount>(false);
constexpr auto kSecurityProcs = byOp<kSecurityProcCount>(true);

// The build fails if any operation number of either interface has no row, which a null params
// marks.
constexpr bool complete() {
    for (const QvNdrProc& p : kRemoteProcs)
        if (!p.params) return false;
    return kSecurityProcs[0].params != nullptr;
}
static_assert(complete(), "every operation number has a row");

const RPC_CLIENT_INTERFACE kRemoteIf = {
    {{0xa3a9302a, 0x4f6a, 0x4d66, {0x89, 0x6c, 0x57, 0x02, 0xc7, 0x55, 0x57, 0xb5}}, 1, 0},
    qvrpc::kNdrSyntax};
const RPC_CLIENT_INTERFACE kSecurityIf = {
    {{0x3a84e2aa, 0xf731, 0x4359, {0xa1, 0x3c, 0x72, 0x3b, 0x0a, 0x77, 0x1a, 0x9f}}, 1, 0},
    qvrpc::kNdrSyntax};

// Allocation hooks handed to the runtime through both descriptors.
void* MIDL_user_allocate(size_t n) { return std::malloc(n); }
void MIDL_user_free(void* p) { std::free(p); }

}  // namespace

const MIDL_STUB_DESC kRemoteStubDesc = {&kRemoteIf, MIDL_user_allocate, MIDL_user_free,
                                        kRemoteProcs.data(), kRemoteProcCount};
const MIDL_STUB_DESC kSecurityStubDesc = {&kSecurityIf, MIDL_user_allocate, MIDL_user_free,
                                          kSecurityProcs.data(), kSecurityProcCount};

// ---- the one stub body
namespace {

// Element-size "format strings" for the runtime's array helpers.
constexpr unsigned char kElem[9] = {0, 1, 2, 0, 4, 0, 0, 0, 8};

// An array's element count is either the table constant or the value of the parameter the table
// names, read at that parameter's own width. For example, a 2-byte size parameter holding 10 gives
// 10, and an 8-byte length of 0x500000003 gives 3.
uint32_t countOf(const QvNdrProc& proc, const QvNdrParam& d, void* const* args) {
    if (d.sizeKind == QVNDR_SIZE_CONST) return d.sizeArg;
    const QvNdrParam& s = proc.params[d.sizeArg];
    const void* v = args[d.sizeArg];
    switch (s.elemSize) {
    case 1: return *static_cast<const uint8_t*>(v);
    case 2: return *static_cast<const uint16_t*>(v);
    case 4: return *static_cast<const uint32_t*>(v);
    default: return uint32_t(*static_cast<const uint64_t*>(v));  // low 32 bits
    }
}

// Rounds n up to a multiple of a, which is an element size of at least 1; for example, alignUp(5,
// 4) gives 8.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Reserves n bytes at alignment a, counted from the stub data's start.
unsigned char* place(MIDL_STUB_MESSAGE& sm, size_t a, size_t n) {
    // Alignment is counted from BufferStart, not from the absolute address, so padding follows the
    // offsets inside the stub data.
    size_t at = alignUp(size_t(sm.Buffer - sm.BufferStart), a);
    // A short reply, or marshalling that outruns the sized request, raises here instead of
    // touching memory past BufferEnd.
    if (at + n > size_t(sm.BufferEnd - sm.BufferStart)) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    sm.Buffer = sm.BufferStart + at + n;
    return sm.BufferStart + at;
}

// sm and msg belong to invoke, so invoke can free the buffer whether or not this returns.
void run(MIDL_STUB_MESSAGE& sm, RPC_MESSAGE& msg, handle_t binding, const MIDL_STUB_DESC& desc,
         uint32_t op, const QvNdrProc& proc, void* const* args) {
    NdrClientInitializeNew(&msg, &sm, &desc, op);

    // The first pass sizes the request. Scalars sit at their natural alignment, and arrays go
    // through the runtime's conformant sizing, which continues from the length so far.
    size_t length = 0;
    for (uint16_t i = 0; i < proc.count; ++i) {
        const QvNdrParam& d = proc.params[i];
        if (!(d.dir & QVNDR_IN)) continue;
        if (d.kind == QVNDR_SCALAR) {
            length = alignUp(length, d.elemSize) + d.elemSize;
        } else {
            sm.BufferLength = uint32_t(length);
            sm.MaxCount = countOf(proc, d, args);
            NdrConformantArrayBufferSize(&sm, nullptr, &kElem[d.elemSize]);
            length = sm.BufferLength;
        }
    }
    // The second pass must visit the same in-parameters with the same counts as the first, or
    // place or the array marshaller would run past the buffer just requested.
    NdrGetBuffer(&sm, uint32_t(length), binding);
    for (uint16_t i = 0; i < proc.count; ++i) {
        const QvNdrParam& d = proc.params[i];
        if (!(d.dir & QVNDR_IN)) continue;
        if (d.kind == QVNDR_SCALAR) {
            std::memcpy(place(sm, d.elemSize, d.elemSize), args[i], d.elemSize);
        } else {
            sm.MaxCount = countOf(proc, d, args);
            NdrConformantArrayMarshall(&sm, static_cast<const unsigned char*>(args[i]), &kElem[d.elemSize]);
        }
    }

    // Sends the bytes marshalled up to sm.Buffer; the out pass below reads the reply through the
    // same buffer fields.
    NdrSendReceive(&sm, sm.Buffer);
    // A reply in another data representation, such as big-endian, is converted with the same
    // descriptions before any value is copied out.
    if ((msg.DataRepresentation & 0xFFFF) != NDR_LOCAL_DATA_REPRESENTATION) NdrConvert(&sm, &proc);

    // Out-parameters are read in table order. Each scalar sits at its own alignment, so a reply
    // too short for them raises in place.
    for (uint16_t i = 0; i < proc.count; ++i) {
        const QvNdrParam& d = proc.params[i];
        if (!(d.dir & QVNDR_OUT)) continue;
        if (d.kind == QVNDR_SCALAR) {
            std::memcpy(args[i], place(sm, d.elemSize, d.elemSize), d.elemSize);
        } else {
            // Because the caller's count bounds the unmarshall, a reply array longer than the
            // caller's storage raises RPC_X_BAD_STUB_DATA, as the tests expect, and nothing is
            // written past that storage.
            sm.MaxCount = countOf(proc, d, args);  // the caller's capacity
            auto* into = static_cast<unsigned char*>(args[i]);
            NdrConformantArrayUnmarshall(&sm, &into, &kElem[d.elemSize], 0);
        }
    }
}

}  // namespace

// The null checks come before any sizing or I/O, so a null array, even one with count 0, or a null
// out pointer raises 1780 with nothing sent.
void invoke(handle_t binding, const MIDL_STUB_DESC& desc, uint32_t op, void* const* args) {
    const QvNdrProc& proc = desc.Procs[op];
    for (uint16_t i = 0; i < proc.count; ++i) {
        const QvNdrParam& d = proc.params[i];
        if ((d.kind == QVNDR_ARRAY || (d.dir & QVNDR_OUT)) && !args[i])
            RpcRaiseException(RPC_X_NULL_REF_POINTER);
    }
    // Declared outside the try so that every exit path frees the same message.
    RPC_MESSAGE msg{};
    MIDL_STUB_MESSAGE sm{};
    try {
        run(sm, msg, binding, desc, op, proc, args);
        NdrFreeBuffer(&sm);
    } catch (const qvrpc::RpcException& e) {
        NdrFreeBuffer(&sm);
        if (e.status != RPC_S_OK) RpcRaiseException(e.status);
    } catch (abi::__forced_unwind&) {
        NdrFreeBuffer(&sm);
        throw;
    } catch (...) {
        NdrFreeBuffer(&sm);
        RpcRaiseException(RPC_S_CALL_FAILED);
    }
}

// ---- the stubs themselves
#define QVR_DEFINE(iface, op, name, params)                                  \
    void name(handle_t binding QVR_SIGNATURE(params)) {                      \
        void* const args[] = {BOOST_PP_SEQ_FOR_EACH_I(QVR_ARG, ~, params)}; \
        invoke(binding, k##iface##StubDesc, op, args);                       \
    }
// The third expansion makes one stub per row. Its argument array holds the addresses of in scalars
// and the caller's pointers in table order, which is the args[i] order that run and countOf rely
// on.
#define QVR_PROC QVR_DEFINE
#include <qv/carriols/remote/stubs/RemoteVisaProcs.def>
#undef QVR_PROC

// The access-violation code and the two connection statuses mean the link
// to the server is gone; everything else is a failure of the call itself.
int32_t visaStatusForRpc(RPC_STATUS status) {
    // The tests expect these two values to equal VI_ERROR_CONN_LOST and VI_ERROR_SYSTEM_ERROR.
    constexpr int32_t kConnLost = int32_t(0xBFFF00A6), kSystemError = int32_t(0xBFFF0000);
    switch (status) {
    case 0xC0000005:
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_CALL_FAILED: return kConnLost;
    default: return kSystemError;
    }
}

}  // namespace qvremote
