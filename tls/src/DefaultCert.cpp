/*
 * Creates the default self-signed server certificate and its private key in the certificate store
 * when the certificate file is missing, calling OpenSSL only through a table of resolved function
 * pointers. DefaultCertCreator's constructor does all the work: it takes an inter-process lock,
 * makes sure the store's directories exist, checks for the certificate and, if it is absent,
 * generates an RSA key, writes it, builds and signs an X509 certificate and writes that too. Each
 * file is written under a fresh temporary name, flushed and fsynced on close, and then renamed
 * into place. The temporary paths are kept as members so that leftovers are removed at the end of
 * createSelfSignedCertificate and again in the destructor. A StatusChain carries the outcome, and
 * every step handed an error returns early.
 */
#include "DefaultCert.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "TraceLogger.h"
#include "qv/foundation/osdep/HostLookup.h"
#include "qv/foundation/osdep/Mutex.h"
#include "qv/foundation/osdep/Path.h"

namespace qv::dsc::osdep {

// Every certificate path in this file is derived from this folder, "certstore" under the common
// application-data directory.
WideString GetCertStoreDir() { return path::Join(GetCommonAppDataDirectory(), WideString(L"certstore")); }

} // namespace qv::dsc::osdep

namespace qv::ssl::cert_utils {

// On success, returns a stream for writing and records the temporary name in temporaryPath so that
// the caller can rename or remove it. On failure, returns null and sets the status to -1. If the
// status already holds an error, it returns null and creates nothing.
std::FILE* openCertificateOrKeyFile(const char* path, qv::dsc::StatusChain& status,
                                    qv::dsc::NarrowString& temporaryPath)
{
    qv::traceengine::TraceTagEE ee(10, "qv::ssl::cert_utils::openCertificateOrKeyFile");
    if (status.isError())
        return nullptr;
    // A fresh name, created exclusively: nothing planted at it is followed,
    // and a half-written file never carries the final name.
    std::string name = std::string(path) + ".XXXXXX";
    // mkostemp rewrites the six X characters of name in place and creates the file with mode 0600.
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        // Only when fdopen is what failed does a file of ours exist, so only then is anything
        // closed and unlinked.
        if (fd >= 0) {
            ::close(fd);
            ::unlink(name.c_str());
        }
        QV_TRACE_ERROR("qv::ssl::cert_utils::openCertificateOrKeyFile", "Could not open '%s'.", path);
        status.set(-1);
        return nullptr;
    }
    // temporaryPath is set only after a successful open, so removeIfSet never unlinks a file that
    // this process did not create.
    temporaryPath = qv::dsc::NarrowString(name.c_str());
    return f;
}

// A null file counts as success. Otherwise the result is true only when the flush, the fsync and
// the fclose all succeed. fclose runs even after a failed sync, so the FILE is always released.
bool closeCertificateOrKeyFile(std::FILE* file)
{
    qv::traceengine::TraceTagEE ee(10, "qv::ssl::cert_utils::closeCertificateOrKeyFile");
    if (file == nullptr)
        return true;
    const bool synced = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    if (std::fclose(file) != 0) {
        QV_TRACE_ERROR("qv::ssl::cert_utils::closeCertificateOrKeyFile", "Failed to close a non-NULL FILE*.");
        return false;
    }
    return synced;
}

} // namespace qv::ssl::cert_utils

namespace sslbootstrap {

using qv::dsc::NarrowString;
using qv::dsc::StatusChain;
using qv::dsc::WideString;
using qv::traceengine::TraceTagEE;
namespace path = qv::dsc::osdep::path;

namespace {

const char kKeyFile[] = "server_0.key";
const char kCertFile[] = "server_0.cer";
// Used to turn days into seconds: the default 3650 days gives an offset of 315,360,000 seconds,
// which still fits a 32-bit long.
constexpr long kSecondsPerDay = 86400;
// Serialises first-time creation between processes; a dead holder's file
// lock goes with it.
const wchar_t kCertLockName[] = L"sslbootstrap-defaultcert";

// The recorded name is cleared after the unlink, so a second call on the same member (from the
// destructor, after createSelfSignedCertificate) does nothing.
void removeIfSet(NarrowString& temporary)
{
    if (temporary.length() != 0)
        ::unlink(temporary.c_str());
    temporary = NarrowString();
}

} // namespace

// The creator lives only for this call: its constructor does the work and its destructor removes
// any temporary file still recorded.
void DefaultCertCreator::createDefaultSelfSignedCertificateIfNeeded(const OpensslFunctionPointers& functions,
                                                                    StatusChain& status)
{
    if (status.isError())
        return;
    DefaultCertCreator creator(functions, status);
}

DefaultCertCreator::DefaultCertCreator(const OpensslFunctionPointers& functions, StatusChain& status) : f_(functions)
{
    TraceTagEE ee(6, "DefaultCertCreator::DefaultCertCreator");
    std::unique_ptr<qv::dsc::osdep::Mutex> lock;
    try {
        // The named lock is shared between processes. If making or taking it throws, creation goes
        // ahead unlocked.
        lock = std::make_unique<qv::dsc::osdep::Mutex>(WideString(kCertLockName));
        lock->lock();
    } catch (const std::exception& e) {
        // Without the lock the files are still written whole (renamed into
        // place); only two first starts at once could then pair them wrongly.
        QV_TRACE_ERROR("DefaultCertCreator::DefaultCertCreator", "Could not take the certificate lock: %s", e.what());
        lock.reset();
    }
    // The directories must exist before mkostemp can create temporary files inside server_certs.
    createCertificateDirectoriesIfNeeded();
    // The check is made while the lock is held, so a second process sees the certificate that the
    // first one renamed into place and does not create another.
    if (defaultCertificateExists()) {
        QV_TRACE_LOG(5, "DefaultCertCreator::DefaultCertCreator", "Default certificate already existed");
    } else {
        NarrowString detailedErrorInfo;
        // The subject fields are fixed and the common name is the host name. The empty
        // subjectAltName means no such extension is added. The certificate is valid for 3650 days
        // and has serial number 0.
        createSelfSignedCertificate(L"US", L"QD", L"Harrowgate", L"Corvane", L"Questra Web Server",
                                    qv::dsc::osdep::GetHostName(false), WideString(), 3650, 0, detailedErrorInfo,
                                    status);
        QV_TRACE_LOG(5, "DefaultCertCreator::DefaultCertCreator", "Creation %s for default certificate",
                     status.isError() ? "failed" : "succeeded");
        if (status.isError())
            QV_TRACE_LOG(5, "DefaultCertCreator::DefaultCertCreator", "certificate creation detailedErrorInfo is '%s'",
                         detailedErrorInfo.c_str());
    }
    // The lock is released only if it was taken.
    if (lock)
        lock->unlock();
}

DefaultCertCreator::~DefaultCertCreator()
{
    TraceTagEE ee(6, "DefaultCertCreator::~DefaultCertCreator");
    removeIfSet(keyTemp_);
    removeIfSet(certTemp_);
}

// Creates the store and its server_certs, open_csrs and temp subfolders. Each failure is only
// traced.
void DefaultCertCreator::createCertificateDirectoriesIfNeeded()
{
    TraceTagEE ee(6, "DefaultCertCreator::createCertificateDirectoriesIfNeeded");
    const WideString store = qv::dsc::osdep::GetCertStoreDir();
    createDirIfDoesNotExist(store);
    for (const wchar_t* sub : {L"server_certs", L"open_csrs", L"temp"})
        createDirIfDoesNotExist(path::Join(store, WideString(sub)));
}

// Exceptions stop here, so a folder that could not be created shows up later as a failed open in
// openCertificateOrKeyFile.
void DefaultCertCreator::createDirIfDoesNotExist(const WideString& dir)
{
    TraceTagEE ee(6, "DefaultCertCreator::createDirIfDoesNotExist");
    try {
        WideString p(dir);
        path::MakePathEndInSlash(p);
        const NarrowString text(p);
        if (path::IsDirectory(p.c_str())) {
            QV_TRACE_LOG(5, "DefaultCertCreator::createDirIfDoesNotExist", "Dir already exists at '%s'", text.c_str());
        } else {
            // Readable by all: the servers that use the certificate may run
            // as other users; the key file itself is private.
            path::CreateDir(p.c_str(), 0755);
            QV_TRACE_LOG(5, "DefaultCertCreator::createDirIfDoesNotExist", "Created directory at '%s'", text.c_str());
        }
    } catch (const std::exception&) {
        QV_TRACE_ERROR("DefaultCertCreator::createDirIfDoesNotExist", "Could not create dir at '%s'",
                       NarrowString(dir).c_str());
    }
}

// Called once to build the temporary file's base path and again for each rename target, so both
// always name the same place.
NarrowString DefaultCertCreator::serverCertPath(const char* fileName) const
{
    const WideString dir = path::Join(qv::dsc::osdep::GetCertStoreDir(), WideString(L"server_certs"));
    return NarrowString(path::Join(dir, WideString(NarrowString(fileName))));
}

// Existence is tested by opening the file for reading (the "e" flag requests close-on-exec), so a
// certificate that cannot be read counts as absent and is created again.
bool DefaultCertCreator::defaultCertificateExists()
{
    TraceTagEE ee(6, "DefaultCertCreator::defaultCertificateExists");
    const NarrowString cert = serverCertPath(kCertFile);
    std::FILE* f = std::fopen(cert.c_str(), "re");
    if (f != nullptr)
        std::fclose(f);
    QV_TRACE_LOG(5, "DefaultCertCreator::defaultCertificateExists", "Default Certificate %s at '%s'",
                 f != nullptr ? "exists" : "does not exist", cert.c_str());
    return f != nullptr;
}

// The key is generated and written to its temporary file first, then the certificate is built. Any
// failure records its text through fail and breaks out of the do-while. The cleanup after the loop
// runs on every path.
void DefaultCertCreator::createSelfSignedCertificate(const WideString& country, const WideString& state,
                                                     const WideString& locality, const WideString& organisation,
                                                     const WideString& unit, const WideString& commonName,
                                                     const WideString& subjectAltName, std::int64_t days,
                                                     std::uint32_t serial, NarrowString& detailedErrorInfo,
                                                     StatusChain& status)
{
    TraceTagEE ee(6, "DefaultCertCreator::createSelfSignedCertificate");
    if (status.isError())
        return;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    X509_NAME* name = nullptr;
    X509_EXTENSION* ext = nullptr;
    const char* failure = nullptr;
    // Every failure path sets the status to -1 and keeps only the latest message.
    auto fail = [&](const char* text) {
        failure = text;
        status.set(-1);
    };
    // Returns false after calling fail. The extension is freed whether or not adding it succeeded,
    // and ext is reset so that nothing is freed twice.
    auto addExtension = [&](const char* extName, const char* value, const char* createError,
                            const char* addError) {
        ext = f_.X509V3_EXT_conf(nullptr, nullptr, extName, value);
        if (ext == nullptr)
            return fail(createError), false;
        const bool added = f_.X509_add_ext(cert, ext, -1) != 0;
        f_.X509_EXTENSION_free(ext);
        ext = nullptr;
        return added ? true : (fail(addError), false);
    };

    do {
        generateNewRsaKey(key, status);
        if (status.isError()) {
            fail("Failed to generate new RSA key");
            break;
        }
        saveKeyToFile(key, status);
        if (status.isError()) {
            fail("Failed to save key to disk");
            break;
        }
        if ((cert = f_.X509_new()) == nullptr) {
            fail("Couldn't allocate X509 object");
            break;
        }
        // The version is zero-based, so 2 encodes X509 v3.
        if (f_.X509_set_version(cert, 2) == 0) {
            fail("Couldn't set X509 version to 3");
            break;
        }
        if ((name = f_.X509_NAME_new()) == nullptr) {
            fail("Couldn't create a new x509_NAME");
            break;
        }
        // The entries hold references to the parameters, which outlive the loop.
        const struct {
            const char* field;
            const WideString& value;
            const char* error;
        } entries[] = {
            {"countryName", country, "Couldn't add countryName"},
            {"stateOrProvinceName", state, "Couldn't add stateOrProvinceName"},
            {"localityName", locality, "Couldn't add localityName"},
            {"organizationName", organisation, "Couldn't add organizationName"},
            {"organizationalUnitName", unit, "Couldn't add organizationalUnitName"},
            {"commonName", commonName, "Couldn't add commonName"},
        };
        for (const auto& e : entries) {
            const NarrowString value(e.value);
            // A length of -1 means the value is measured up to its NUL, and a location of -1
            // appends the entry.
            const int rc = f_.X509_NAME_add_entry_by_txt(name, e.field, kMbstringAsc,
                                                          reinterpret_cast<const unsigned char*>(value.c_str()),
                                                          -1, -1, 0);
            // An empty value that cannot be added is skipped.
            if (rc != 1 && value.length() != 0) {
                fail(e.error);
                // This break leaves only the for loop, so failure is checked again just below.
                break;
            }
        }
        if (failure != nullptr)
            break;
        // The certificate is self-signed, so the same name serves as both issuer and subject.
        if (f_.X509_set_issuer_name(cert, name) == 0) {
            fail("Couldn't set issuer name");
            break;
        }
        if (f_.X509_set_subject_name(cert, name) == 0) {
            fail("Couldn't set subject name");
            break;
        }
        f_.X509_NAME_free(name);
        // Clearing the pointer keeps the cleanup below from freeing the name again.
        name = nullptr;
        if (subjectAltName.length() != 0 &&
            !addExtension("subjectAltName", NarrowString(subjectAltName).c_str(),
                          "Error creating subjectAltName extension", "Error adding subjectAltName to the request"))
            break;
        if (!addExtension("keyUsage", "digitalSignature,keyEncipherment", "Error creating keyUsage",
                          "Error adding keyUsage"))
            break;
        // notBefore is set to now and notAfter to now plus days times 86400.
        if (f_.X509_gmtime_adj(f_.X509_getm_notBefore(cert), 0) == nullptr) {
            fail("Error setting notBefore time");
            break;
        }
        if (f_.X509_gmtime_adj(f_.X509_getm_notAfter(cert), static_cast<long>(days) * kSecondsPerDay) == nullptr) {
            fail("Error setting notAfter time");
            break;
        }
        if (f_.ASN1_INTEGER_set(f_.X509_get_serialNumber(cert), static_cast<long>(serial)) == 0) {
            fail("Error setting serial number");
            break;
        }
        if (f_.X509_set_pubkey(cert, key) == 0) {
            fail("Error setting public key");
            break;
        }
        // The certificate is signed with its own key using SHA-256.
        if (f_.X509_sign(cert, key, f_.EVP_sha256()) == 0) {
            fail("Error signing new certificate");
            break;
        }
        saveX509ToFile(cert, status);
        // The pair takes its final names together, the certificate last: its
        // presence is what later starts test.
        if (status.isError() || ::rename(keyTemp_.c_str(), serverCertPath(kKeyFile).c_str()) != 0 ||
            ::rename(certTemp_.c_str(), serverCertPath(kCertFile).c_str()) != 0) {
            fail("Error writing self-signed cert to disk");
            break;
        }
        // After the renames the temporary names no longer exist, so they are cleared before
        // removeIfSet runs below.
        keyTemp_ = NarrowString();
        certTemp_ = NarrowString();
    } while (false);

    // name, key and cert are still set here only if a failure broke out before they were released
    // or cleared.
    if (name != nullptr)
        f_.X509_NAME_free(name);
    if (key != nullptr)
        f_.EVP_PKEY_free(key);
    if (cert != nullptr)
        f_.X509_free(cert);
    removeIfSet(keyTemp_);
    removeIfSet(certTemp_);
    // detailedErrorInfo changes only when a step failed, and then holds the message of the last
    // failure.
    if (failure != nullptr)
        detailedErrorInfo = NarrowString(failure);
    if (status.isError())
        QV_TRACE_LOG(5, "DefaultCertCreator::createSelfSignedCertificate", "Failed.  detailedErrorInfo='%s'",
                     detailedErrorInfo.c_str());
    else
        QV_TRACE_LOG(5, "DefaultCertCreator::createSelfSignedCertificate", "Succeeded");
}

// key must be null on entry, or the status is set to -1. Generates a 2048-bit RSA key with public
// exponent 65537 and frees whatever was allocated on each failure path.
void DefaultCertCreator::generateNewRsaKey(EVP_PKEY*& key, StatusChain& status)
{
    TraceTagEE ee(6, "DefaultCertCreator::generateNewRsaKey");
    if (status.isError())
        return;
    if (key != nullptr) {
        status.set(-1);
        return;
    }
    RSA* rsa = f_.RSA_generate_key(2048, kRsaF4, nullptr, nullptr);
    if (rsa == nullptr) {
        QV_TRACE_ERROR("DefaultCertCreator::generateNewRsaKey", "Failed to generate RSA key");
        status.set(-1);
        return;
    }
    // 1 is a sound key; 0 a bad one and -1 an error of the check itself.
    if (f_.RSA_check_key(rsa) <= 0) {
        f_.RSA_free(rsa);
        status.set(-1);
        return;
    }
    EVP_PKEY* pair = f_.EVP_PKEY_new();
    if (pair == nullptr) {
        QV_TRACE_ERROR("DefaultCertCreator::generateNewRsaKey", "Failed to allocate new EVP_PKEY object");
        f_.RSA_free(rsa);
        status.set(-1);
        return;
    }
    // EVP_PKEY_assign returns 1 on success. If the assignment fails, pair does not own rsa, so
    // both are freed separately.
    if (f_.EVP_PKEY_assign(pair, kEvpPkeyRsa, rsa) != 1) {
        f_.RSA_free(rsa);
        f_.EVP_PKEY_free(pair);
        status.set(-1);
        return;
    }
    key = pair; // owns the RSA key from here on
}

// Opens a temporary file beside fileName's final path and wraps it in a BIO that does not close
// it. The FILE is closed only by finishPem, through closeFile. file may be set even when the BIO
// is null, so callers always call finishPem.
BIO* DefaultCertCreator::startPem(const char* fileName, const char* what, StatusChain& status,
                                  NarrowString& temporaryPath, std::FILE*& file)
{
    const NarrowString target = serverCertPath(fileName);
    file = openFile(target.c_str(), status, temporaryPath);
    if (file == nullptr || status.isError())
        return nullptr;
    BIO* bio = f_.BIO_new_fp(file, kBioNoClose);
    if (bio == nullptr) {
        QV_TRACE_ERROR("DefaultCertCreator::startPem", "Could not create '%s' to write %s to disk", target.c_str(),
                       what);
        status.set(-1);
    }
    return bio;
}

// The BIO is freed before the FILE it writes to is closed. A close failure sets -1 only when no
// error is already recorded.
void DefaultCertCreator::finishPem(BIO* bio, std::FILE* file, StatusChain& status)
{
    if (bio != nullptr)
        f_.BIO_free(bio);
    if (!closeFile(file) && !status.isError())
        status.set(-1);
}

// Writes the key unencrypted (no cipher) as a PEM "RSA PRIVATE KEY" through i2d_RSAPrivateKey. The
// file keeps the 0600 mode that mkostemp gave it.
void DefaultCertCreator::saveKeyToFile(EVP_PKEY* key, StatusChain& status)
{
    TraceTagEE ee(6, "DefaultCertCreator::saveKeyToFile");
    if (key == nullptr) {
        QV_TRACE_ERROR("DefaultCertCreator::saveKeyToFile", "null pKey parameter");
        status.set(-1);
        return;
    }
    if (status.isError())
        return;
    std::FILE* file = nullptr;
    BIO* bio = startPem(kKeyFile, "key", status, keyTemp_, file);
    if (bio != nullptr &&
        f_.PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(f_.i2d_RSAPrivateKey), "RSA PRIVATE KEY", bio,
                              f_.EVP_PKEY_get0_RSA(key), nullptr, nullptr, 0, nullptr, nullptr) == 0) {
        const unsigned long err = f_.ERR_get_error();
        const char* reason = f_.ERR_reason_error_string(err);
        QV_TRACE_ERROR("DefaultCertCreator::saveKeyToFile", "Failed to write key to disk err=%lu, errString='%s'", err,
                       reason != nullptr ? reason : "");
        status.set(-1);
    }
    finishPem(bio, file, status);
}

void DefaultCertCreator::saveX509ToFile(X509* certificate, StatusChain& status)
{
    TraceTagEE ee(6, "DefaultCertCreator::saveX509ToFile");
    if (certificate == nullptr) {
        QV_TRACE_ERROR("DefaultCertCreator::saveX509ToFile", "null pX509 parameter");
        status.set(-1);
        return;
    }
    if (status.isError())
        return;
    std::FILE* file = nullptr;
    BIO* bio = startPem(kCertFile, "cert", status, certTemp_, file);
    // The certificate is public.
    if (file != nullptr)
        ::fchmod(::fileno(file), 0644);
    if (bio != nullptr && f_.PEM_write_bio_X509(bio, certificate) == 0)
        status.set(-1);
    finishPem(bio, file, status);
}

// Wraps the shared opener so that the call is traced under this class.
std::FILE* DefaultCertCreator::openFile(const char* target, StatusChain& status, NarrowString& temporaryPath)
{
    TraceTagEE ee(6, "DefaultCertCreator::openFile");
    return qv::ssl::cert_utils::openCertificateOrKeyFile(target, status, temporaryPath);
}

// Wraps the shared closer, which flushes and fsyncs, so that the call is traced under this class.
bool DefaultCertCreator::closeFile(std::FILE* file)
{
    TraceTagEE ee(6, "DefaultCertCreator::closeFile");
    return qv::ssl::cert_utils::closeCertificateOrKeyFile(file);
}

} // namespace sslbootstrap
