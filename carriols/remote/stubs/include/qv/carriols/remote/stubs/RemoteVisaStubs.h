// Client stubs of the two remote VISA RPC interfaces, generated from the
// table in RemoteVisaProcs.def. Each stub takes the binding handle first,
// then the procedure's parameters; it returns nothing and raises a failure
// as qvrpc::RpcException (1780 for a null array or out reference, nothing
// sent; 1726 for anything unexpected; a raised 0 is swallowed). Out values
// and arrays go straight into the caller's storage; an out array never gets
// more elements than the count the call names for it (else 1783).
#pragma once

#include <cstdint>

#include <qv/carriols/remote/stubs/RemoteVisaTable.h>

namespace qvremote {

#define QVR_DECLARE(iface, op, name, params) void name(handle_t binding QVR_SIGNATURE(params));
#define QVR_PROC QVR_DECLARE
#include <qv/carriols/remote/stubs/RemoteVisaProcs.def>
#undef QVR_PROC
#undef QVR_DECLARE

// Maps a status a stub raised to the VISA status the carriol reports.
int32_t visaStatusForRpc(RPC_STATUS status);

}  // namespace qvremote
