// Client side of the configuration framework's RPC interface
// `syscfgcore_rpcsvr` 1.0 (ncacn_ip_tcp, NDR 2.0): four procedures over the
// RPC runtime's NDR engine. The stubs keep no state. Each returns nothing
// and raises an RPC status (qvrpc::RpcException, see qvrpc/rpc.h) when the
// call fails; a raised status leaves no text allocated in the result.
//
// Texts are counted wide characters; a request counts its terminating NUL
// (length + 1). Result texts are allocated with MIDL_user_allocate and the
// caller frees them with MIDL_user_free.
#pragma once

#include <cstddef>

#include "qv/platform/qvrpc/rpc.h"

// The counted text of every procedure: {u32 count; unique pointer to count
// wide characters}. The runtime marshals it as UTF-16.
typedef QvRpcText __MIDL_syscfgcore_rpcsvr_0002;

// Interface 6063d211-7756-476d-a6c5-8089027e181a v1.0; its UUID is also the
// object UUID of every binding to a configuration server.
extern const RPC_CLIENT_INTERFACE* const syscfgcore_rpcsvr_v1_0_c_ifspec;

// Operation 0: one framework call; `request` is the call's form.
void SysapiGeneral(handle_t binding, __MIDL_syscfgcore_rpcsvr_0002 request,
                   __MIDL_syscfgcore_rpcsvr_0002* result);
// Operation 1: registers for notifications; the server's new context
// handle replaces *context (the old value is not freed).
void SysapiRegisterNotifications(handle_t binding, __MIDL_syscfgcore_rpcsvr_0002* result,
                                 NDR_CCONTEXT* context);
// Operation 2: ends a registration; the server normally clears *context.
void SysapiUnregisterNotifications(handle_t binding, NDR_CCONTEXT* context,
                                   __MIDL_syscfgcore_rpcsvr_0002* result);
// Operation 3: waits for the next notification over the handle's binding;
// a null handle raises 1775 before any traffic.
void SysapiWaitForNotification(NDR_CCONTEXT context, __MIDL_syscfgcore_rpcsvr_0002* result);

void* MIDL_user_allocate(size_t size);
void MIDL_user_free(void* p);  // ignores a null pointer
