#include "qv/syscfg/rpc/SyscfgRpc.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cwchar>

namespace {

constexpr RPC_CLIENT_INTERFACE kInterface = {
    {{0x6063d211, 0x7756, 0x476d, {0xa6, 0xc5, 0x80, 0x89, 0x02, 0x7e, 0x18, 0x1a}}, 1, 0},
    {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0}};

// A request whose count does not end exactly at the text's NUL would make
// the marshaller read past the caller's text.
constexpr RPC_STATUS kInvalidBound = 1734;
// Wire size of a context handle: u32 attributes + UUID.
constexpr uint32_t kContextWireSize = 20;
void sizeContext(MIDL_STUB_MESSAGE& sm) { sm.BufferLength = kContextWireSize; }

enum Op : uint32_t { kGeneral = 0, kRegister = 1, kUnregister = 2, kWait = 3 };

// Parameter descriptions; the runtime walks the out parameters to convert
// a reply from another byte order, in the order they are unmarshalled.
constexpr QvNdrParam kGeneralParams[] = {{QVNDR_TEXT, QVNDR_IN, 2, 0, 0}, {QVNDR_TEXT, QVNDR_OUT, 2, 0, 0}};
constexpr QvNdrParam kRegisterParams[] = {{QVNDR_TEXT, QVNDR_OUT, 2, 0, 0},
                                          {QVNDR_CONTEXT, QVNDR_OUT, 0, 0, 0}};
constexpr QvNdrParam kUnregisterParams[] = {{QVNDR_CONTEXT, QVNDR_INOUT, 0, 0, 0},
                                            {QVNDR_TEXT, QVNDR_OUT, 2, 0, 0}};
constexpr QvNdrParam kWaitParams[] = {{QVNDR_CONTEXT, QVNDR_IN, 0, 0, 0}, {QVNDR_TEXT, QVNDR_OUT, 2, 0, 0}};
constexpr QvNdrProc kProcs[] = {
    {2, kGeneralParams}, {2, kRegisterParams}, {2, kUnregisterParams}, {2, kWaitParams}};

const MIDL_STUB_DESC kStubDesc = {&kInterface, MIDL_user_allocate, MIDL_user_free, kProcs, 4};

unsigned char* bytes(__MIDL_syscfgcore_rpcsvr_0002* t) { return reinterpret_cast<unsigned char*>(t); }

void unmarshalText(MIDL_STUB_MESSAGE& sm, __MIDL_syscfgcore_rpcsvr_0002* result) {
    unsigned char* p = bytes(result);
    NdrSimpleStructUnmarshall(&sm, &p, nullptr, 0);
}

// Runs one call: `size` sets the request's length in sm.BufferLength,
// `marshal` fills the request, `unmarshal` reads the reply. The buffer is
// freed in every case; an RPC status is raised again (0 is swallowed),
// anything else becomes 1726. A failed call frees the result text it may
// already have received.
template <typename Size, typename Marshal, typename Unmarshal>
void call(handle_t binding, uint32_t op, __MIDL_syscfgcore_rpcsvr_0002* result, Size&& size, Marshal&& marshal,
          Unmarshal&& unmarshal) {
    RPC_MESSAGE msg{};
    MIDL_STUB_MESSAGE sm{};
    *result = {};
    RPC_STATUS status = RPC_S_OK;
    try {
        NdrClientInitializeNew(&msg, &sm, &kStubDesc, op);
        sm.BufferLength = 0;
        size(sm);
        NdrGetBuffer(&sm, sm.BufferLength, binding);
        marshal(sm);
        NdrSendReceive(&sm, sm.Buffer);
        if ((msg.DataRepresentation & 0xFFFF) != NDR_LOCAL_DATA_REPRESENTATION) NdrConvert(&sm, &kProcs[op]);
        unmarshal(sm);
        NdrFreeBuffer(&sm);
        return;
    } catch (const qvrpc::RpcException& e) {
        status = e.status;
    } catch (abi::__forced_unwind&) {
        NdrFreeBuffer(&sm);
        MIDL_user_free(result->text);
        *result = {};
        throw;
    } catch (...) {
        status = RPC_S_CALL_FAILED;
    }
    NdrFreeBuffer(&sm);
    MIDL_user_free(result->text);
    *result = {};
    if (status != RPC_S_OK) RpcRaiseException(status);
}

}  // namespace

const RPC_CLIENT_INTERFACE* const syscfgcore_rpcsvr_v1_0_c_ifspec = &kInterface;

void* MIDL_user_allocate(size_t size) { return std::malloc(size); }

void MIDL_user_free(void* p) { std::free(p); }

void SysapiGeneral(handle_t binding, __MIDL_syscfgcore_rpcsvr_0002 request,
                   __MIDL_syscfgcore_rpcsvr_0002* result) {
    if (!result) RpcRaiseException(RPC_X_NULL_REF_POINTER);
    if (request.text && (request.count == 0 || wcsnlen(request.text, request.count) != request.count - 1))
        RpcRaiseException(kInvalidBound);
    call(
        binding, kGeneral, result,
        [&](MIDL_STUB_MESSAGE& sm) { NdrSimpleStructBufferSize(&sm, bytes(&request), nullptr); },
        [&](MIDL_STUB_MESSAGE& sm) { NdrSimpleStructMarshall(&sm, bytes(&request), nullptr); },
        [&](MIDL_STUB_MESSAGE& sm) { unmarshalText(sm, result); });
}

void SysapiRegisterNotifications(handle_t binding, __MIDL_syscfgcore_rpcsvr_0002* result,
                                 NDR_CCONTEXT* context) {
    if (!result || !context) RpcRaiseException(RPC_X_NULL_REF_POINTER);
    call(
        binding, kRegister, result, [](MIDL_STUB_MESSAGE&) {}, [](MIDL_STUB_MESSAGE&) {},
        [&](MIDL_STUB_MESSAGE& sm) {
            unmarshalText(sm, result);
            *context = nullptr;
            NdrClientContextUnmarshall(&sm, context, binding);
        });
}

void SysapiUnregisterNotifications(handle_t binding, NDR_CCONTEXT* context,
                                   __MIDL_syscfgcore_rpcsvr_0002* result) {
    if (!result || !context) RpcRaiseException(RPC_X_NULL_REF_POINTER);
    call(
        binding, kUnregister, result, sizeContext,
        [&](MIDL_STUB_MESSAGE& sm) { NdrClientContextMarshall(&sm, *context, 0); },
        [&](MIDL_STUB_MESSAGE& sm) {
            NdrClientContextUnmarshall(&sm, context, binding);
            unmarshalText(sm, result);
        });
}

void SysapiWaitForNotification(NDR_CCONTEXT context, __MIDL_syscfgcore_rpcsvr_0002* result) {
    if (!result) RpcRaiseException(RPC_X_NULL_REF_POINTER);
    if (!context) RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
    call(
        NDRCContextBinding(context), kWait, result, sizeContext,
        [&](MIDL_STUB_MESSAGE& sm) { NdrClientContextMarshall(&sm, context, 1); },
        [&](MIDL_STUB_MESSAGE& sm) { unmarshalText(sm, result); });
}
