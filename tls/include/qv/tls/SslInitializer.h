// The TLS initialiser: loads Debian's OpenSSL 3 (libcrypto.so.3, then
// libssl.so.3) by name, resolves its functions, initialises and seeds it, and
// hands out numbered handles; the last release unloads it again.
#pragma once

#include <cstdint>
#include <memory>

#include "qv/tls/OpensslFunctions.h"
#include "qv/tls/StatusChain.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/SharedLibrary.h"

namespace sslbootstrap {

// The library names bound in place of the system's own OpenSSL builds.
extern const wchar_t* const kCryptoLibraryName;
extern const wchar_t* const kTlsLibraryName;

// One per successful SSLBOOTSTRAP_Init; gives its number back on destruction
// while its status is not an error.
struct SslInitializer {
    std::int32_t id = -1;
    qv::dsc::StatusChain status;

    SslInitializer() { status.clear(); }
    ~SslInitializer();
    SslInitializer(const SslInitializer&) = delete;
    SslInitializer& operator=(const SslInitializer&) = delete;
};

class SslInitializerImplementation {
public:
    explicit SslInitializerImplementation(qv::dsc::StatusChain& status);
    SslInitializerImplementation(const SslInitializerImplementation&) = delete;
    SslInitializerImplementation& operator=(const SslInitializerImplementation&) = delete;

    static void CreateSingleton(qv::dsc::StatusChain& status);
    std::int32_t LoadLibrary(qv::dsc::StatusChain& status);
    void ReleaseLibrary(std::int32_t handle, qv::dsc::StatusChain& status);

    // Lock callbacks (OpenSSL 3 never calls them: its setters are no-ops).
    void xlock(int mode, int index, const char* file, int line);
    qv::dsc::osdep::CriticalSection* xdynlockCreate(const char* file, int line);
    void xdynlock(int mode, qv::dsc::osdep::CriticalSection* lock, const char* file, int line);
    void xdynlockDestroy(qv::dsc::osdep::CriticalSection* lock, const char* file, int line);

    // State, for tests and benchmarks.
    bool initialized() const { return initialized_; }
    std::int32_t refCount() const { return refCount_; }
    int lastSeedRounds() const { return lastSeedRounds_; }

private:
    void initialize(qv::dsc::StatusChain& status);
    std::unique_ptr<qv::dsc::osdep::SharedLibrary> loadSharedLibrary(const qv::dsc::WideString& name);
    void loadFunctionPointers(qv::dsc::StatusChain& status);
    void initializeOpenSSL(qv::dsc::StatusChain& status);
    void initLocks();
    void uninitLocks();
    void seedPRNG(qv::dsc::StatusChain& status);
    void destroyObjects();
    void createDefaultSelfSignedCertificateIfNeeded();

    bool initialized_ = false;
    std::int32_t refCount_ = 0;
    std::int32_t nextHandle_ = 1;
    qv::dsc::osdep::CriticalSection mutex_;
    std::unique_ptr<qv::dsc::osdep::SharedLibrary> cryptoLib_;
    std::unique_ptr<qv::dsc::osdep::SharedLibrary> sslLib_;
    qv::dsc::Vector<std::int32_t> handles_;
    OpensslFunctionPointers functions_{};
    std::int32_t numLocks_ = 1;
    std::unique_ptr<qv::dsc::osdep::CriticalSection[]> lockArray_;
    int lastSeedRounds_ = 0;
};

// Null until the first SSLBOOTSTRAP_Init; never destroyed.
extern SslInitializerImplementation* g_pInitializerSingleton;
extern qv::dsc::osdep::CriticalSection g_SingletonMutex;

} // namespace sslbootstrap
