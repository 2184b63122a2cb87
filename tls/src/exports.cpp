// The library's only exports.
#include <cerrno>
#include <memory>
#include <exception>
#include <new>

#include "qv/tls/SslInitializer.h"
#include "TraceLogger.h"

using sslbootstrap::SslInitializer;
using sslbootstrap::SslInitializerImplementation;

extern "C" QV_EXPORT void* SSLBOOTSTRAP_Init()
{
    qv::traceengine::TraceTagEE ee(1, "SSLBOOTSTRAP_Init");
    try {
        auto handle = std::make_unique<SslInitializer>();
        SslInitializerImplementation::CreateSingleton(handle->status);
        if (sslbootstrap::g_pInitializerSingleton == nullptr || handle->status.isError())
            handle->status.set(-1);
        else
            handle->id = sslbootstrap::g_pInitializerSingleton->LoadLibrary(handle->status);
        // A handle whose status is an error gives nothing back.
        if (handle->status.isError())
            return nullptr;
        return handle.release();
    } catch (const std::bad_alloc&) {
        QV_TRACE_ERROR("SSLBOOTSTRAP_Init", "Caught std::bad_alloc: Failed to allocate enough memory");
        errno = 12;
    } catch (const std::exception&) {
        QV_TRACE_ERROR("SSLBOOTSTRAP_Init", "Caught unexpected std::exception");
        errno = 1;
    } catch (...) {
        QV_TRACE_ERROR("SSLBOOTSTRAP_Init", "Caught unknown exception");
        errno = 1;
    }
    return nullptr;
}

extern "C" QV_EXPORT void SSLBOOTSTRAP_Uninit(void* handle)
{
    qv::traceengine::TraceTagEE ee(1, "SSLBOOTSTRAP_Uninit");
    if (handle == nullptr)
        return;
    try {
        delete static_cast<SslInitializer*>(handle);
    } catch (const std::exception&) {
        QV_TRACE_ERROR("SSLBOOTSTRAP_Uninit", "Caught unexpected std::exception");
        errno = 1;
    } catch (...) {
        QV_TRACE_ERROR("SSLBOOTSTRAP_Uninit", "Caught unknown exception");
        errno = 1;
    }
}
