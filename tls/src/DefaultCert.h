// The default self-signed server certificate: on the first successful start
// of a process, a 2048-bit RSA key and a certificate for the local host name
// are made in the certificate store when "server_0.cer" is missing.
#pragma once

#include <cstdio>

#include "qv/tls/OpensslFunctions.h"
#include "qv/tls/StatusChain.h"
#include "qv/foundation/String.h"

namespace qv::dsc::osdep {
// <common application-data directory>/certstore
WideString GetCertStoreDir();
} // namespace qv::dsc::osdep

namespace qv::ssl::cert_utils {
// A certificate or key file is written under a temporary name beside `path`
// (created exclusively, mode 0600) and renamed into place once complete; the
// temporary name goes to `temporaryPath`.
std::FILE* openCertificateOrKeyFile(const char* path, qv::dsc::StatusChain& status,
                                    qv::dsc::NarrowString& temporaryPath);
// False when the data could not be flushed, synced or closed.
bool closeCertificateOrKeyFile(std::FILE* file);
} // namespace qv::ssl::cert_utils

namespace sslbootstrap {

class DefaultCertCreator {
public:
    static void createDefaultSelfSignedCertificateIfNeeded(const OpensslFunctionPointers& functions,
                                                           qv::dsc::StatusChain& status);

    DefaultCertCreator(const OpensslFunctionPointers& functions, qv::dsc::StatusChain& status);
    ~DefaultCertCreator();
    DefaultCertCreator(const DefaultCertCreator&) = delete;
    DefaultCertCreator& operator=(const DefaultCertCreator&) = delete;

private:
    void createCertificateDirectoriesIfNeeded();
    void createDirIfDoesNotExist(const qv::dsc::WideString& path);
    bool defaultCertificateExists();
    void createSelfSignedCertificate(const qv::dsc::WideString& country, const qv::dsc::WideString& state,
                                     const qv::dsc::WideString& locality, const qv::dsc::WideString& organisation,
                                     const qv::dsc::WideString& unit, const qv::dsc::WideString& commonName,
                                     const qv::dsc::WideString& subjectAltName, std::int64_t days,
                                     std::uint32_t serial, qv::dsc::NarrowString& detailedErrorInfo,
                                     qv::dsc::StatusChain& status);
    void generateNewRsaKey(EVP_PKEY*& key, qv::dsc::StatusChain& status);
    void saveKeyToFile(EVP_PKEY* key, qv::dsc::StatusChain& status);
    void saveX509ToFile(X509* certificate, qv::dsc::StatusChain& status);
    std::FILE* openFile(const char* path, qv::dsc::StatusChain& status, qv::dsc::NarrowString& temporaryPath);
    bool closeFile(std::FILE* file);
    // Opens a temporary file beside fileName in "server_certs" and a BIO on
    // it; null (status set) on failure. finishPem frees both.
    BIO* startPem(const char* fileName, const char* what, qv::dsc::StatusChain& status,
                  qv::dsc::NarrowString& temporaryPath, std::FILE*& file);
    void finishPem(BIO* bio, std::FILE* file, qv::dsc::StatusChain& status);
    qv::dsc::NarrowString serverCertPath(const char* fileName) const;

    const OpensslFunctionPointers& f_;
    qv::dsc::NarrowString keyTemp_;
    qv::dsc::NarrowString certTemp_;
};

} // namespace sslbootstrap
