// Machinery shared by the stubs and the test server: interface identities
// and the parameter descriptions generated from RemoteVisaProcs.def.
#pragma once

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/seq/size.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <cstdint>

#include "qv/platform/qvrpc/rpc.h"

namespace qvremote {

using qvr_u8 = uint8_t;
using qvr_u16 = uint16_t;
using qvr_u32 = uint32_t;
using qvr_u64 = uint64_t;
using qvr_i16 = int16_t;
using qvr_i32 = int32_t;
using qvr_i64 = int64_t;

constexpr uint32_t kRemoteProcCount = 106;
constexpr uint32_t kSecurityProcCount = 1;

// Interface descriptions (allocation through malloc/free).
extern const MIDL_STUB_DESC kRemoteStubDesc;    // qvvisaRemote 1.0
extern const MIDL_STUB_DESC kSecurityStubDesc;  // qvvisaRemoteSecurity 1.0

// Runs one call of `op` with pointers to its parameters in order (in
// integers by address). Raises as the stubs do.
void invoke(handle_t binding, const MIDL_STUB_DESC& desc, uint32_t op, void* const* args);

}  // namespace qvremote

// ---- table expansion (each parameter is (form, type, name, size kind, n))
#define QVR_FORM(p) BOOST_PP_TUPLE_ELEM(5, 0, p)
#define QVR_TYPE(p) BOOST_PP_CAT(qvr_, BOOST_PP_TUPLE_ELEM(5, 1, p))
#define QVR_NAME(p) BOOST_PP_TUPLE_ELEM(5, 2, p)

#define QVR_PT_IS(T) T
#define QVR_PT_OS(T) T*
#define QVR_PT_IA(T) const T*
#define QVR_PT_OA(T) T*
#define QVR_PARAM_DECL(r, d, i, p) , BOOST_PP_CAT(QVR_PT_, QVR_FORM(p))(QVR_TYPE(p)) QVR_NAME(p)
#define QVR_SIGNATURE(params) BOOST_PP_SEQ_FOR_EACH_I(QVR_PARAM_DECL, ~, params)

#define QVR_ARG_IS(n) const_cast<void*>(static_cast<const void*>(&n))
#define QVR_ARG_IA(n) const_cast<void*>(static_cast<const void*>(n))
#define QVR_ARG_OS(n) static_cast<void*>(n)
#define QVR_ARG_OA(n) static_cast<void*>(n)
#define QVR_ARG(r, d, i, p) BOOST_PP_COMMA_IF(i) BOOST_PP_CAT(QVR_ARG_, QVR_FORM(p))(QVR_NAME(p))

#define QVR_KIND_IS QVNDR_SCALAR, QVNDR_IN
#define QVR_KIND_OS QVNDR_SCALAR, QVNDR_OUT
#define QVR_KIND_IA QVNDR_ARRAY, QVNDR_IN
#define QVR_KIND_OA QVNDR_ARRAY, QVNDR_OUT
#define QVR_DESC(r, d, i, p)                                                                   \
    BOOST_PP_COMMA_IF(i) QvNdrParam {                                                          \
        BOOST_PP_CAT(QVR_KIND_, QVR_FORM(p)), uint8_t(sizeof(QVR_TYPE(p))),                    \
            BOOST_PP_CAT(QVNDR_SIZE_, BOOST_PP_TUPLE_ELEM(5, 3, p)), BOOST_PP_TUPLE_ELEM(5, 4, p) \
    }
