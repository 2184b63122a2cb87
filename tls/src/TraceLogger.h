// The TLS bootstrap's trace client: lines go to the trace engine (loaded by
// name; without it every call does nothing), per numbered tag enabled in
// "<logger name>.cfg" in the directory the engine names.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "qv/tls/StatusChain.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/SharedLibrary.h"
#include "qv/tls/TraceEngine.h"

namespace qv::dsc {

// Reference-counting pointer over an interface whose first two operations
// take and drop a reference.
template <class I>
class SmartPtr {
public:
    SmartPtr() = default;
    // Takes a reference of its own.
    explicit SmartPtr(I* p) : p_(p)
    {
        if (p_ != nullptr)
            p_->AddRef();
    }
    SmartPtr(const SmartPtr& o) : SmartPtr(o.p_) {}
    SmartPtr& operator=(const SmartPtr& o)
    {
        SmartPtr tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    ~SmartPtr() { release(); }
    void release()
    {
        if (p_ != nullptr)
            p_->Release();
        p_ = nullptr;
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    I* p_ = nullptr;
};

// A loaded library with an interface it handed out; the library stays loaded
// while the interface lives (the interface is dropped first).
template <class I>
struct LibraryInterface {
    std::unique_ptr<osdep::SharedLibrary> library;
    SmartPtr<I> iface;

    LibraryInterface() = default;
    LibraryInterface(const LibraryInterface& o)
        : library(o.library ? std::make_unique<osdep::SharedLibrary>(*o.library) : nullptr), iface(o.iface)
    {
    }
    LibraryInterface& operator=(const LibraryInterface& o)
    {
        LibraryInterface tmp(o);
        iface.release();
        library.swap(tmp.library);
        iface = tmp.iface;
        return *this;
    }
    ~LibraryInterface() { iface.release(); }
};

// Fetches a versioned interface through the library's interface function,
// reporting through the chain instead of throwing.
template <class I>
class GetInterfaceFuncNoThrow {
public:
    GetInterfaceFuncNoThrow(std::uint32_t version, StatusChain& status, const wchar_t* exportName)
        : version_(version), status_(&status), exportName_(exportName)
    {
        status_->reset();
    }

    SmartPtr<I> operator()(osdep::SharedLibrary& library) const
    {
        auto fn = reinterpret_cast<qv::traceengine::GetInterfaceFunction>(
            library.getFunctionPointer(exportName_, true));
        if (fn == nullptr) {
            status_->set(StatusChain::kMissingExport);
            return SmartPtr<I>();
        }
        I* p = static_cast<I*>(fn(version_, status_));
        if (status_->isError())
            return SmartPtr<I>();
        return SmartPtr<I>(p);
    }

private:
    std::uint32_t version_;
    StatusChain* status_;
    WideString exportName_;
};

} // namespace qv::dsc

namespace qv::traceengine {

class TraceTag {
public:
    TraceTag() = default;
    virtual ~TraceTag() = default;
    // -1 for a null name; a name over 127 characters is stored empty.
    int Initialize(const char* name, std::int32_t id, bool enabled);

    char name[128] = {};
    std::int32_t id = 0;
    bool enabled = false;
};

class MyTraceLogger {
public:
    MyTraceLogger(const char* name, bool loadConfiguration);
    virtual ~MyTraceLogger();
    MyTraceLogger(const MyTraceLogger&) = delete;
    MyTraceLogger& operator=(const MyTraceLogger&) = delete;

    void XTraceLog(int tag, const char* function, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void XTraceError(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool XTraceTagIsEnabled(int tag) const;
    const char* XGetTraceTagName(int tag) const;
    TraceTag* findTraceTag(int tag) const;
    void DumpTraceTagTable() const;
    void CloseTraceLogFileAfterEachWrite(bool close);
    bool isEnabled() const { return enabled; }

    enum { kTagCount = 256, kLineSize = 512 };

private:
    void Initialize();
    void applyConfigurationLine(const char* line);
    void sendLine(const char* line);
    void formatAndSend(const char* before, const char* after, const char* function, const char* format,
                       va_list args);

    TraceTag** tags = nullptr;
    qv::dsc::NarrowString name;
    qv::dsc::LibraryInterface<ITraceEngine2> engine;
    bool showTagNames = true;
    bool enabled = false;
    static const char* pUnknownTagString_;
};

// "In" when constructed and "Out" when destroyed, at the tag, on the
// bootstrap's logger.
class TraceTagEE {
public:
    TraceTagEE(int tag, const char* function);
    ~TraceTagEE();
    TraceTagEE(const TraceTagEE&) = delete;
    TraceTagEE& operator=(const TraceTagEE&) = delete;

private:
    const char* function_;
    std::int32_t tag_;
};

void LoadTraceEngine(qv::dsc::LibraryInterface<ITraceEngine2>& engine, bool loadConfiguration,
                     qv::dsc::StatusChain& status);

} // namespace qv::traceengine

namespace sslbootstrap {
// Null until the first initialiser exists; never destroyed.
extern qv::traceengine::MyTraceLogger* g_pGLogger;
} // namespace sslbootstrap

// XTraceLog and XTraceError on the bootstrap's logger; a null logger writes
// nothing.
#define QV_TRACE_LOG(tag, function, ...)                                                                  \
    do {                                                                                               \
        if (::sslbootstrap::g_pGLogger != nullptr)                                                     \
            ::sslbootstrap::g_pGLogger->XTraceLog(tag, function, __VA_ARGS__);                         \
    } while (0)
#define QV_TRACE_ERROR(function, ...)                                                                     \
    do {                                                                                               \
        if (::sslbootstrap::g_pGLogger != nullptr)                                                     \
            ::sslbootstrap::g_pGLogger->XTraceError(function, __VA_ARGS__);                            \
    } while (0)
