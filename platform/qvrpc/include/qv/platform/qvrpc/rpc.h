// Stand-in for the DCE-style RPC runtime ("QV-RPC") that the remote carriol
// and the system-configuration RPC transport link. On Linux it is a real
// client runtime: connection-oriented DCE 1.1 RPC over TCP (ncacn_ip_tcp),
// NDR 2.0, no authentication, the endpoint mapper on TCP 135 when a binding
// names no endpoint. It does not serve: servers live in
// testing/fakes/remote-visa-server.
//
// The shared library exports only status-returning qvrpc_* functions; the
// Rpc*/Ndr* names the stubs call are inline wrappers below that raise a
// failed status as qvrpc::RpcException. Throw and catch therefore stay in the
// caller's own object, and no exception crosses the library's C boundary.
// (A cancelled thread's forced unwind does pass through: every resource the
// library holds during a call is released by RAII.)
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef QV_EXPORT
#define QV_EXPORT __attribute__((visibility("default")))
#endif

typedef uint32_t RPC_STATUS;
typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef unsigned char* RPC_CSTR;
typedef const unsigned char* PFORMAT_STRING;

// RPC statuses the runtime and the stubs raise.
enum : RPC_STATUS {
    RPC_S_OK = 0,
    RPC_S_OUT_OF_MEMORY = 14,
    RPC_S_INVALID_STRING_BINDING = 1700,
    RPC_S_INVALID_BINDING = 1702,
    RPC_S_PROTSEQ_NOT_SUPPORTED = 1703,
    RPC_S_UNKNOWN_IF = 1717,
    RPC_S_SERVER_UNAVAILABLE = 1722,
    RPC_S_SERVER_TOO_BUSY = 1723,
    RPC_S_CALL_FAILED = 1726,
    RPC_S_PROTOCOL_ERROR = 1728,
    RPC_S_PROCNUM_OUT_OF_RANGE = 1745,
    RPC_S_NO_MORE_BINDINGS = 1753,  // the endpoint mapper has no entry
    RPC_X_NULL_REF_POINTER = 1780,
    RPC_X_SS_IN_NULL_CONTEXT = 1775,
    RPC_X_BAD_STUB_DATA = 1783,
};

// NDR format label of this host: little-endian integers, ASCII, IEEE.
constexpr uint32_t NDR_LOCAL_DATA_REPRESENTATION = 0x10;
constexpr uint32_t RPC_C_BINDING_INFINITE_TIMEOUT = 0xFFFFFFFF;

struct RPC_UUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct RPC_SYNTAX_IDENTIFIER {
    RPC_UUID SyntaxGUID;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
};

struct RPC_CLIENT_INTERFACE {
    RPC_SYNTAX_IDENTIFIER InterfaceId;
    RPC_SYNTAX_IDENTIFIER TransferSyntax;  // NDR 2.0
};

// Parameter descriptions ("format strings") are this runtime's own byte
// code: one QvNdrParam per parameter of a procedure, in order. NdrConvert
// walks the out parameters of a description to turn a reply into the local
// representation; the stubs use the same description to size and marshal.
enum QvNdrKind : uint8_t {
    QVNDR_SCALAR = 0,  // integer of elemSize bytes
    QVNDR_ARRAY = 1,   // conformant array: u32 count, then elements of elemSize bytes
    QVNDR_TEXT = 2,    // {u32 count; unique pointer} then deferred {u32 max; count UTF-16 units}
    QVNDR_CONTEXT = 3, // context handle: u32 attributes + UUID (20 bytes)
};
enum QvNdrDir : uint8_t { QVNDR_IN = 1, QVNDR_OUT = 2, QVNDR_INOUT = 3 };
// Where an array's element count (in) or capacity (out) comes from.
enum QvNdrSize : uint8_t {
    QVNDR_SIZE_NONE = 0,
    QVNDR_SIZE_PARAM = 1,     // the value of parameter sizeArg (32-bit)
    QVNDR_SIZE_CONST = 2,     // the constant sizeArg
    QVNDR_SIZE_PARAM_LO = 3,  // the low 32 bits of 64-bit parameter sizeArg
};
struct QvNdrParam {
    uint8_t kind;
    uint8_t dir;
    uint8_t elemSize;
    uint8_t sizeKind;
    uint16_t sizeArg;
};
struct QvNdrProc {
    uint16_t count;
    const QvNdrParam* params;
};

struct MIDL_STUB_DESC {
    const RPC_CLIENT_INTERFACE* RpcInterfaceInformation;
    void* (*pfnAllocate)(size_t);
    void (*pfnFree)(void*);
    const QvNdrProc* Procs;  // indexed by operation number
    uint32_t ProcCount;
};

struct RPC_MESSAGE {
    void* Buffer;
    uint32_t BufferLength;
    uint32_t ProcNum;
    uint32_t DataRepresentation;  // the reply's drep bytes 0-1
    const RPC_CLIENT_INTERFACE* RpcInterfaceInformation;
};

struct qvrpc_call;  // the runtime's state of one call

struct MIDL_STUB_MESSAGE {
    RPC_MESSAGE* RpcMsg;
    unsigned char* Buffer;       // marshalling / unmarshalling position
    unsigned char* BufferStart;  // start of the stub data (alignment origin)
    unsigned char* BufferEnd;
    uint32_t BufferLength;
    uint32_t MaxCount;  // element count to marshal, or capacity when unmarshalling
    const MIDL_STUB_DESC* StubDesc;
    qvrpc_call* Call;
};
typedef MIDL_STUB_MESSAGE* PMIDL_STUB_MESSAGE;

// Client context handle: the 20 wire bytes and the binding it came over.
typedef void* NDR_CCONTEXT;

extern "C" {
// --- exported, status-returning surface ---------------------------------
QV_EXPORT RPC_STATUS qvrpc_string_binding_compose(const char* objUuid, const char* protseq,
                                                  const char* netAddr, const char* endpoint,
                                                  const char* options, char** out);
QV_EXPORT RPC_STATUS qvrpc_string_free(char** s);
QV_EXPORT RPC_STATUS qvrpc_binding_from_string(const char* s, RPC_BINDING_HANDLE* out);
QV_EXPORT RPC_STATUS qvrpc_binding_free(RPC_BINDING_HANDLE* b);
QV_EXPORT RPC_STATUS qvrpc_set_com_timeout(RPC_BINDING_HANDLE b, uint32_t ms);
QV_EXPORT RPC_STATUS qvrpc_uuid_to_string(const RPC_UUID* u, char** out);

QV_EXPORT void qvrpc_client_initialize(RPC_MESSAGE* msg, PMIDL_STUB_MESSAGE sm,
                                       const MIDL_STUB_DESC* desc, uint32_t procNum);
QV_EXPORT RPC_STATUS qvrpc_get_buffer(PMIDL_STUB_MESSAGE sm, uint32_t length, RPC_BINDING_HANDLE b);
QV_EXPORT RPC_STATUS qvrpc_send_receive(PMIDL_STUB_MESSAGE sm, unsigned char* end);
QV_EXPORT RPC_STATUS qvrpc_convert(PMIDL_STUB_MESSAGE sm, const QvNdrProc* proc);
QV_EXPORT void qvrpc_free_buffer(PMIDL_STUB_MESSAGE sm);

QV_EXPORT RPC_STATUS qvrpc_array_buffer_size(PMIDL_STUB_MESSAGE sm, PFORMAT_STRING fmt);
QV_EXPORT RPC_STATUS qvrpc_array_marshall(PMIDL_STUB_MESSAGE sm, const unsigned char* mem,
                                          PFORMAT_STRING fmt);
QV_EXPORT RPC_STATUS qvrpc_array_unmarshall(PMIDL_STUB_MESSAGE sm, unsigned char** mem,
                                            PFORMAT_STRING fmt, unsigned char mustAlloc);
QV_EXPORT RPC_STATUS qvrpc_text_buffer_size(PMIDL_STUB_MESSAGE sm, const unsigned char* mem);
QV_EXPORT RPC_STATUS qvrpc_text_marshall(PMIDL_STUB_MESSAGE sm, const unsigned char* mem);
QV_EXPORT RPC_STATUS qvrpc_text_unmarshall(PMIDL_STUB_MESSAGE sm, unsigned char* mem);
QV_EXPORT RPC_STATUS qvrpc_context_marshall(PMIDL_STUB_MESSAGE sm, NDR_CCONTEXT ctx, int check);
QV_EXPORT RPC_STATUS qvrpc_context_unmarshall(PMIDL_STUB_MESSAGE sm, NDR_CCONTEXT* ctx,
                                              RPC_BINDING_HANDLE b);
QV_EXPORT RPC_BINDING_HANDLE qvrpc_context_binding(NDR_CCONTEXT ctx);
QV_EXPORT void qvrpc_context_free(NDR_CCONTEXT* ctx);
}

// Text struct of the system-configuration interface: count in UTF-16 units
// on the wire (terminating NUL included), wide characters in the process.
struct QvRpcText {
    uint32_t count;
    wchar_t* text;
};

namespace qvrpc {

// A raised RPC status. Defined in every object that includes this header
// (hidden visibility), and thrown and caught only there.
struct RpcException {
    RPC_STATUS status;
};

}  // namespace qvrpc

[[noreturn]] inline void RpcRaiseException(RPC_STATUS status) { throw qvrpc::RpcException{status}; }

inline void qvrpc_check(RPC_STATUS s) {
    if (s != RPC_S_OK) RpcRaiseException(s);
}

// --- the names the stubs and binding code call ------------------------------
inline RPC_STATUS RpcStringBindingCompose(RPC_CSTR obj, RPC_CSTR protseq, RPC_CSTR addr,
                                          RPC_CSTR endpoint, RPC_CSTR options, RPC_CSTR* out) {
    return qvrpc_string_binding_compose(reinterpret_cast<const char*>(obj),
                                        reinterpret_cast<const char*>(protseq),
                                        reinterpret_cast<const char*>(addr),
                                        reinterpret_cast<const char*>(endpoint),
                                        reinterpret_cast<const char*>(options),
                                        reinterpret_cast<char**>(out));
}
inline RPC_STATUS RpcStringFree(RPC_CSTR* s) { return qvrpc_string_free(reinterpret_cast<char**>(s)); }
inline RPC_STATUS RpcBindingFromStringBinding(RPC_CSTR s, RPC_BINDING_HANDLE* out) {
    return qvrpc_binding_from_string(reinterpret_cast<const char*>(s), out);
}
inline RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* b) { return qvrpc_binding_free(b); }
inline RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE b, uint32_t ms) {
    return qvrpc_set_com_timeout(b, ms);
}
inline RPC_STATUS UuidToString(const RPC_UUID* u, RPC_CSTR* out) {
    return qvrpc_uuid_to_string(u, reinterpret_cast<char**>(out));
}

inline void NdrClientInitializeNew(RPC_MESSAGE* msg, PMIDL_STUB_MESSAGE sm,
                                   const MIDL_STUB_DESC* desc, uint32_t procNum) {
    qvrpc_client_initialize(msg, sm, desc, procNum);
}
inline unsigned char* NdrGetBuffer(PMIDL_STUB_MESSAGE sm, uint32_t length, RPC_BINDING_HANDLE b) {
    qvrpc_check(qvrpc_get_buffer(sm, length, b));
    return sm->Buffer;
}
// A fault carrying status 0 returns 0 with no reply buffer: it is raised
// as 0 all the same, for the stub to swallow.
inline unsigned char* NdrSendReceive(PMIDL_STUB_MESSAGE sm, unsigned char* end) {
    RPC_STATUS s = qvrpc_send_receive(sm, end);
    if (s != RPC_S_OK || !sm->RpcMsg->Buffer) RpcRaiseException(s);
    return sm->Buffer;
}
inline void NdrConvert(PMIDL_STUB_MESSAGE sm, const QvNdrProc* proc) { qvrpc_check(qvrpc_convert(sm, proc)); }
inline void NdrFreeBuffer(PMIDL_STUB_MESSAGE sm) { qvrpc_free_buffer(sm); }

inline void NdrConformantArrayBufferSize(PMIDL_STUB_MESSAGE sm, unsigned char*, PFORMAT_STRING fmt) {
    qvrpc_check(qvrpc_array_buffer_size(sm, fmt));
}
inline unsigned char* NdrConformantArrayMarshall(PMIDL_STUB_MESSAGE sm, const unsigned char* mem,
                                                 PFORMAT_STRING fmt) {
    qvrpc_check(qvrpc_array_marshall(sm, mem, fmt));
    return nullptr;
}
inline unsigned char* NdrConformantArrayUnmarshall(PMIDL_STUB_MESSAGE sm, unsigned char** mem,
                                                   PFORMAT_STRING fmt, unsigned char mustAlloc) {
    qvrpc_check(qvrpc_array_unmarshall(sm, mem, fmt, mustAlloc));
    return nullptr;
}
inline void NdrSimpleStructBufferSize(PMIDL_STUB_MESSAGE sm, unsigned char* mem, PFORMAT_STRING) {
    qvrpc_check(qvrpc_text_buffer_size(sm, mem));
}
inline unsigned char* NdrSimpleStructMarshall(PMIDL_STUB_MESSAGE sm, unsigned char* mem, PFORMAT_STRING) {
    qvrpc_check(qvrpc_text_marshall(sm, mem));
    return nullptr;
}
inline unsigned char* NdrSimpleStructUnmarshall(PMIDL_STUB_MESSAGE sm, unsigned char** mem,
                                                PFORMAT_STRING, unsigned char) {
    qvrpc_check(qvrpc_text_unmarshall(sm, *mem));
    return nullptr;
}
inline void NdrClientContextMarshall(PMIDL_STUB_MESSAGE sm, NDR_CCONTEXT ctx, int check) {
    qvrpc_check(qvrpc_context_marshall(sm, ctx, check));
}
inline void NdrClientContextUnmarshall(PMIDL_STUB_MESSAGE sm, NDR_CCONTEXT* ctx, RPC_BINDING_HANDLE b) {
    qvrpc_check(qvrpc_context_unmarshall(sm, ctx, b));
}
inline RPC_BINDING_HANDLE NDRCContextBinding(NDR_CCONTEXT ctx) {
    RPC_BINDING_HANDLE b = qvrpc_context_binding(ctx);
    if (!b) RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
    return b;
}
