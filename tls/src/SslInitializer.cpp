/*
 * Loads libcrypto and libssl at run time, fills a table of OpenSSL function pointers, starts the
 * library and seeds its random generator, all behind one process-wide singleton created under
 * g_SingletonMutex. LoadLibrary starts OpenSSL on first use and hands out integer handles counted
 * in refCount_; ReleaseLibrary drops a handle and, when the count reaches zero, clears the lock
 * callbacks and unloads both libraries. The free lock functions are the callbacks given to OpenSSL
 * and forward to the singleton's CriticalSection operations. After the first successful start,
 * CreateSingleton also tries to make the default self-signed certificate.
 */
#include "qv/tls/SslInitializer.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <new>

#include "DefaultCert.h"
#include "TraceLogger.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/foundation/osdep/Thread.h"

namespace sslbootstrap {

using qv::dsc::StatusChain;
using qv::dsc::WideString;
using qv::dsc::osdep::CriticalSection;
using qv::dsc::osdep::CriticalSectionLock;
using qv::traceengine::TraceTagEE;

const wchar_t* const kCryptoLibraryName = L"libcrypto.so.3";
const wchar_t* const kTlsLibraryName = L"libssl.so.3";

// The lock callbacks below dereference this without a check; initLocks is reached only from
// initialize, which runs after CreateSingleton has stored it.
SslInitializerImplementation* g_pInitializerSingleton = nullptr;
CriticalSection g_SingletonMutex;
qv::traceengine::MyTraceLogger* g_pGLogger = nullptr;

namespace {

// Upper bound on poll rounds in seedPRNG; each round sleeps once, so this also caps the delay.
constexpr int kSeedRounds = 1024;

void lock(int mode, int index, const char* file, int line)
{
    g_pInitializerSingleton->xlock(mode, index, file, line);
}
unsigned long threadId() { return static_cast<unsigned long>(pthread_self()); }
void* dynlockCreate(const char* file, int line) { return g_pInitializerSingleton->xdynlockCreate(file, line); }
void dynlock(int mode, void* l, const char* file, int line)
{
    g_pInitializerSingleton->xdynlock(mode, static_cast<CriticalSection*>(l), file, line);
}
void dynlockDestroy(void* l, const char* file, int line)
{
    g_pInitializerSingleton->xdynlockDestroy(static_cast<CriticalSection*>(l), file, line);
}

void logResult(const char* function, const StatusChain& status, std::int32_t handle, std::int32_t refCount)
{
    QV_TRACE_LOG(1, function, "returning status=%s, handle=%d, refCount_=%d", status.isError() ? "error" : "ok",
                 handle, refCount);
}

} // namespace

// Skips release when this object's own status already holds an error; otherwise g_SingletonMutex
// is taken before ReleaseLibrary takes mutex_, the same order CreateSingleton uses.
SslInitializer::~SslInitializer()
{
    if (status.isError())
        return;
    CriticalSectionLock guard(g_SingletonMutex);
    if (g_pInitializerSingleton != nullptr)
        g_pInitializerSingleton->ReleaseLibrary(id, status);
}

// The trace logger is shared process-wide and made at most once, on the first construction with a
// clean status.
SslInitializerImplementation::SslInitializerImplementation(StatusChain& status)
{
    if (!status.isError() && g_pGLogger == nullptr)
        g_pGLogger = new qv::traceengine::MyTraceLogger("sslbootstrap", false);
}

void SslInitializerImplementation::CreateSingleton(StatusChain& status)
{
    CriticalSectionLock guard(g_SingletonMutex);
    // The pointer stays set whatever the outcome below, so later calls return at once.
    if (g_pInitializerSingleton != nullptr)
        return;
    g_pInitializerSingleton = new SslInitializerImplementation(status);
    if (status.isError())
        return;
    g_pInitializerSingleton->initialize(status);
    // Attempted once per process, only after the very first start succeeded.
    if (!status.isError())
        g_pInitializerSingleton->createDefaultSelfSignedCertificateIfNeeded();
}

std::int32_t SslInitializerImplementation::LoadLibrary(StatusChain& status)
{
    TraceTagEE ee(4, "SslInitializerImplementation::LoadLibrary");
    if (status.isError())
        return -1;
    CriticalSectionLock guard(mutex_);
    if (!initialized_)
        initialize(status);
    // Handles come from nextHandle_, so each is distinct; -1 means OpenSSL could not be started or
    // the status already held an error. Each handle adds one to refCount_ and is meant to be
    // passed back to ReleaseLibrary once.
    std::int32_t handle = -1;
    if (initialized_) {
        handle = nextHandle_++;
        ++refCount_;
        handles_.push_back(handle);
    }
    logResult("SslInitializerImplementation::LoadLibrary", status, handle, refCount_);
    return handle;
}

void SslInitializerImplementation::ReleaseLibrary(std::int32_t handle, StatusChain& status)
{
    TraceTagEE ee(4, "SslInitializerImplementation::ReleaseLibrary");
    if (status.isError())
        return;
    CriticalSectionLock guard(mutex_);
    if (initialized_) {
        std::int32_t* found = nullptr;
        for (std::int32_t& h : handles_)
            if (h == handle) {
                found = &h;
                break;
            }
        // A handle never given out, or already released, is rejected and refCount_ is left
        // unchanged.
        if (found == nullptr) {
            QV_TRACE_ERROR("SslInitializerImplementation::ReleaseLibrary", "Release called with invalid handle '%d'",
                           handle);
            status.set(-1);
        } else {
            // Remove it, keeping the order of the others.
            qv::dsc::Vector<std::int32_t> rest;
            // Comparing element addresses drops exactly one entry, even if two values were equal.
            for (const std::int32_t& h : handles_)
                if (&h != found)
                    rest.push_back(h);
            handles_.swap(rest);
            // uninitLocks calls through functions_, so it must run before destroyObjects unloads
            // the libraries those pointers point into; initialized_ false lets the next
            // LoadLibrary start over.
            if (--refCount_ == 0) {
                uninitLocks();
                destroyObjects();
                initialized_ = false;
                QV_TRACE_LOG(1, "SslInitializerImplementation::ReleaseLibrary",
                             "refCount_ became zero, so unloading SSL libraries");
            }
        }
    } else {
        QV_TRACE_ERROR("SslInitializerImplementation::ReleaseLibrary", "SSL not initialized");
        status.set(-1);
    }
    logResult("SslInitializerImplementation::ReleaseLibrary", status, handle, refCount_);
}

void SslInitializerImplementation::initialize(StatusChain& status)
{
    TraceTagEE ee(4, "SslInitializerImplementation::initialize");
    if (status.isError())
        return;
    CriticalSectionLock guard(mutex_);
    if (initialized_)
        return;
    // When libcrypto loads by bare name, libssl is tried only by bare name; otherwise both are
    // retried through path::Join. If either is still missing, status is set to -1 and both are
    // released.
    cryptoLib_ = loadSharedLibrary(kCryptoLibraryName);
    if (cryptoLib_ != nullptr) {
        sslLib_ = loadSharedLibrary(kTlsLibraryName);
    } else {
        // Once more, each name joined to an empty directory.
        cryptoLib_ = loadSharedLibrary(qv::dsc::osdep::path::Join(WideString(), WideString(kCryptoLibraryName)));
        sslLib_ = loadSharedLibrary(qv::dsc::osdep::path::Join(WideString(), WideString(kTlsLibraryName)));
    }
    if (cryptoLib_ != nullptr && sslLib_ != nullptr) {
        // On failure the libraries are unloaded again, so initialized_ true always means both are
        // loaded and OpenSSL was started.
        initializeOpenSSL(status);
        if (!status.isError())
            initialized_ = true;
        else
            destroyObjects();
    } else {
        status.set(-1);
        destroyObjects();
    }
}

std::unique_ptr<qv::dsc::osdep::SharedLibrary> SslInitializerImplementation::loadSharedLibrary(const WideString& name)
{
    TraceTagEE ee(4, "SslInitializerImplementation::loadSharedLibrary");
    // Allocated with nothrow and built by placement new, so both a failed allocation and a
    // throwing constructor end in nullptr instead of an exception.
    auto* raw = static_cast<qv::dsc::osdep::SharedLibrary*>(
        ::operator new(sizeof(qv::dsc::osdep::SharedLibrary), std::nothrow));
    if (raw == nullptr) {
        QV_TRACE_ERROR("SslInitializerImplementation::loadSharedLibrary", "Failed to allocate SharedLibrary object");
        return nullptr;
    }
    std::unique_ptr<qv::dsc::osdep::SharedLibrary> library;
    try {
        library.reset(::new (raw) qv::dsc::osdep::SharedLibrary(name, true));
    } catch (...) {
        ::operator delete(raw);
        return nullptr;
    }
    if (!library->isLoaded()) {
        // The loader's reason is the one clue a user has to a missing or broken TLS library.
        QV_TRACE_ERROR("SslInitializerImplementation::loadSharedLibrary", "Could not load '%s': %s",
                       qv::dsc::NarrowString(name).c_str(), library->loadError().c_str());
        return nullptr;
    }
    return library;
}

void SslInitializerImplementation::loadFunctionPointers(StatusChain& status)
{
    TraceTagEE ee(4, "SslInitializerImplementation::loadFunctionPointers");
    if (status.isError())
        return;
    // Zeroed first, so a failed lookup leaves the remaining slots null.
    std::memset(&functions_, 0, sizeof functions_);
    auto* slots = reinterpret_cast<void**>(&functions_);
    const OpensslBinding* bindings = opensslBindings();
    void* initSsl = nullptr;
    void* initCrypto = nullptr;
    for (int i = 0; i < kOpensslFunctionCount + kOpensslAccessorCount; ++i) {
        const OpensslBinding& b = bindings[i];
        void* p = b.adapter;
        if (b.symbol != nullptr) {
            // Rows marked Tls resolve in libssl, all others in libcrypto.
            qv::dsc::osdep::SharedLibrary& lib = b.library == OpensslLibrary::Tls ? *sslLib_ : *cryptoLib_;
            void* sym = lib.getFunctionPointer(b.symbol, true);
            if (sym == nullptr) {
                QV_TRACE_ERROR("SslInitializerImplementation::loadFunctionPointers",
                               "Failed to load a function pointer.  One of the DLLs may be missing.");
                status.set(-1);
                return;
            }
            // E.g. the SSL_library_init row resolves OPENSSL_init_ssl into initSsl while its slot
            // gets the adapter; the RAND_status row has no adapter, so its slot gets the symbol
            // itself.
            if (b.adapter == nullptr)
                p = sym;
            else if (b.library == OpensslLibrary::Tls)
                initSsl = sym;
            else
                initCrypto = sym;
        }
        slots[i] = p;
    }
    // Must run before SSL_library_init is called, because that adapter calls the stored pointer.
    setOpensslInitFunctions(initSsl, initCrypto);
}

void SslInitializerImplementation::initializeOpenSSL(StatusChain& status)
{
    TraceTagEE ee(4, "SslInitializerImplementation::initializeOpenSSL");
    if (status.isError())
        return;
    loadFunctionPointers(status);
    if (status.isError())
        return;
    functions_.SSL_library_init();
    functions_.SSL_load_error_strings();
    // The adapter returns 1, so one CriticalSection is made.
    numLocks_ = functions_.CRYPTO_num_locks();
    if (numLocks_ > 0) {
        lockArray_.reset();
        try {
            lockArray_.reset(new CriticalSection[static_cast<std::size_t>(numLocks_)]);
        } catch (const std::exception& e) {
            QV_TRACE_ERROR("SslInitializerImplementation::initializeOpenSSL", "Failed to initialize mutex array: %s",
                           e.what());
            status.set(-1);
            numLocks_ = 0;
            return;
        }
    }
    // The callbacks are installed before algorithms are added and the generator is seeded.
    initLocks();
    functions_.OPENSSL_add_all_algorithms_noconf();
    seedPRNG(status);
    // A seeding failure removes the callbacks; initialize then unloads the libraries.
    if (status.isError())
        uninitLocks();
}

void SslInitializerImplementation::initLocks()
{
    functions_.CRYPTO_set_locking_callback(lock);
    functions_.CRYPTO_set_id_callback(threadId);
    functions_.CRYPTO_set_dynlock_create_callback(dynlockCreate);
    functions_.CRYPTO_set_dynlock_lock_callback(dynlock);
    functions_.CRYPTO_set_dynlock_destroy_callback(dynlockDestroy);
}

void SslInitializerImplementation::uninitLocks()
{
    functions_.CRYPTO_set_locking_callback(nullptr);
    functions_.CRYPTO_set_id_callback(nullptr);
    functions_.CRYPTO_set_dynlock_create_callback(nullptr);
    functions_.CRYPTO_set_dynlock_lock_callback(nullptr);
    functions_.CRYPTO_set_dynlock_destroy_callback(nullptr);
}

void SslInitializerImplementation::seedPRNG(StatusChain& status)
{
    TraceTagEE ee(6, "SslInitializerImplementation::seedPRNG");
    if (status.isError())
        return;
    // Stops at the first round in which RAND_status reports enough seed; lastSeedRounds_ keeps
    // that round, e.g. 3 when the third poll succeeds, and 1024 with an error when none does.
    for (int round = 1; round <= kSeedRounds; ++round) {
        qv::dsc::osdep::Sleep(1);
        functions_.RAND_poll();
        if (functions_.RAND_status() != 0) {
            lastSeedRounds_ = round;
            return;
        }
    }
    lastSeedRounds_ = kSeedRounds;
    QV_TRACE_ERROR("SslInitializerImplementation::seedPRNG", "Seeding loop failed");
    status.set(-1);
}

void SslInitializerImplementation::destroyObjects()
{
    TraceTagEE ee(4, "SslInitializerImplementation::destroyObjects");
    sslLib_.reset();
    cryptoLib_.reset();
    lockArray_.reset();
}

void SslInitializerImplementation::createDefaultSelfSignedCertificateIfNeeded()
{
    TraceTagEE ee(4, "SslInitializerImplementation::createDefaultSelfSignedCertificateIfNeeded");
    // A private status, so a certificate failure never reaches the caller or undoes a successful
    // start.
    StatusChain status;
    status.clear();
    DefaultCertCreator::createDefaultSelfSignedCertificateIfNeeded(functions_, status);
}

void SslInitializerImplementation::xlock(int mode, int index, const char*, int)
{
    // OpenSSL's lock flag; the index is OpenSSL's own and below numLocks_.
    if ((mode & 1) != 0)
        lockArray_[static_cast<std::size_t>(index)].enter();
    else
        lockArray_[static_cast<std::size_t>(index)].leave();
}

// Each dynamic lock is a heap CriticalSection that xdynlockDestroy deletes.
CriticalSection* SslInitializerImplementation::xdynlockCreate(const char*, int) { return new CriticalSection; }

void SslInitializerImplementation::xdynlock(int mode, CriticalSection* l, const char*, int)
{
    if ((mode & 1) != 0)
        l->enter();
    else
        l->leave();
}

void SslInitializerImplementation::xdynlockDestroy(CriticalSection* l, const char*, int) { delete l; }

} // namespace sslbootstrap
