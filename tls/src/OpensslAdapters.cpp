// Adapters for the 1.0 names that OpenSSL 3 has only as macros, and the
// binding table. This file alone sees OpenSSL's headers (for its constants).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

#include "qv/tls/OpensslFunctions.h"

namespace sslbootstrap {

// The header declares these constants so other files need no OpenSSL headers; these asserts keep
// them equal to OpenSSL's own values.
static_assert(kMbstringAsc == MBSTRING_ASC);
static_assert(kEvpPkeyRsa == EVP_PKEY_RSA);
static_assert(kRsaF4 == RSA_F4);
static_assert(kBioNoClose == BIO_NOCLOSE);

namespace {

using InitFunction = int (*)(std::uint64_t, const void*);
// Stored by setOpensslInitFunctions from the resolved OPENSSL_init_ssl and OPENSSL_init_crypto;
// the adapters below call through them without a null check, so they must be stored before any
// adapter runs.
std::atomic<InitFunction> g_initSsl{nullptr};
std::atomic<InitFunction> g_initCrypto{nullptr};

// Calls OPENSSL_init_ssl with no option bits and no settings.
int adaptSslLibraryInit() { return g_initSsl.load()(0, nullptr); }
void adaptSslLoadErrorStrings()
{
    g_initSsl.load()(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}
void adaptAddAllAlgorithmsNoconf()
{
    g_initCrypto.load()(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}
// The lock callback setters discard their argument, so callbacks passed to them are never stored
// or called.
void adaptSetLocking(void (*)(int, int, const char*, int)) {}
void adaptSetId(unsigned long (*)()) {}
void adaptSetDynlockCreate(void* (*)(const char*, int)) {}
void adaptSetDynlockLock(void (*)(int, void*, const char*, int)) {}
void adaptSetDynlockDestroy(void (*)(void*, const char*, int)) {}
// Reported as the lock count, so SslInitializer sizes its lock array to one.
int adaptNumLocks() { return 1; }

// Turns any function pointer into the void* that the binding table stores.
void* fn(auto f) { return reinterpret_cast<void*>(f); }

constexpr OpensslLibrary C = OpensslLibrary::Crypto;
constexpr OpensslLibrary T = OpensslLibrary::Tls;

// Each row gives the 1.0 name, the symbol to resolve (null: nothing is resolved), the library
// holding it, and an adapter (null: the resolved symbol fills the slot). Rows are copied by index
// into OpensslFunctionPointers, so their order must match its fields. When a row has both a symbol
// and an adapter, the symbol feeds the init pointers above and the adapter fills the slot.
const OpensslBinding kBindings[] = {
    {"SSL_library_init", "OPENSSL_init_ssl", T, fn(adaptSslLibraryInit)},
    {"SSL_load_error_strings", "OPENSSL_init_ssl", T, fn(adaptSslLoadErrorStrings)},
    {"OPENSSL_add_all_algorithms_noconf", "OPENSSL_init_crypto", C, fn(adaptAddAllAlgorithmsNoconf)},
    {"RAND_status", "RAND_status", C, nullptr},
    {"RAND_seed", "RAND_seed", C, nullptr},
    {"RAND_add", "RAND_add", C, nullptr},
    {"RAND_poll", "RAND_poll", C, nullptr},
    {"CRYPTO_set_locking_callback", nullptr, C, fn(adaptSetLocking)},
    {"CRYPTO_set_id_callback", nullptr, C, fn(adaptSetId)},
    {"CRYPTO_set_dynlock_create_callback", nullptr, C, fn(adaptSetDynlockCreate)},
    {"CRYPTO_set_dynlock_lock_callback", nullptr, C, fn(adaptSetDynlockLock)},
    {"CRYPTO_set_dynlock_destroy_callback", nullptr, C, fn(adaptSetDynlockDestroy)},
    {"CRYPTO_num_locks", nullptr, C, fn(adaptNumLocks)},
    {"X509_new", "X509_new", C, nullptr},
    {"X509_set_version", "X509_set_version", C, nullptr},
    {"X509_NAME_new", "X509_NAME_new", C, nullptr},
    {"X509_NAME_add_entry_by_txt", "X509_NAME_add_entry_by_txt", C, nullptr},
    {"X509_set_issuer_name", "X509_set_issuer_name", C, nullptr},
    {"X509_set_subject_name", "X509_set_subject_name", C, nullptr},
    {"X509_NAME_free", "X509_NAME_free", C, nullptr},
    {"X509V3_EXT_conf", "X509V3_EXT_conf", C, nullptr},
    {"X509_add_ext", "X509_add_ext", C, nullptr},
    {"X509_EXTENSION_free", "X509_EXTENSION_free", C, nullptr},
    {"X509_gmtime_adj", "X509_gmtime_adj", C, nullptr},
    {"ASN1_INTEGER_set", "ASN1_INTEGER_set", C, nullptr},
    {"X509_get_serialNumber", "X509_get_serialNumber", C, nullptr},
    {"X509_set_serialNumber", "X509_set_serialNumber", C, nullptr},
    {"X509_set_pubkey", "X509_set_pubkey", C, nullptr},
    {"X509_sign", "X509_sign", C, nullptr},
    {"EVP_PKEY_free", "EVP_PKEY_free", C, nullptr},
    {"X509_free", "X509_free", C, nullptr},
    {"RSA_generate_key", "RSA_generate_key", C, nullptr},
    {"RSA_check_key", "RSA_check_key", C, nullptr},
    {"EVP_PKEY_new", "EVP_PKEY_new", C, nullptr},
    {"EVP_PKEY_assign", "EVP_PKEY_assign", C, nullptr},
    {"RSA_free", "RSA_free", C, nullptr},
    {"EVP_sha256", "EVP_sha256", C, nullptr},
    {"PEM_ASN1_write_bio", "PEM_ASN1_write_bio", C, nullptr},
    {"i2d_RSAPrivateKey", "i2d_RSAPrivateKey", C, nullptr},
    {"PEM_write_bio_X509", "PEM_write_bio_X509", C, nullptr},
    {"ERR_get_error", "ERR_get_error", C, nullptr},
    {"ERR_reason_error_string", "ERR_reason_error_string", C, nullptr},
    {"BIO_new_file", "BIO_new_file", C, nullptr},
    {"BIO_new_fp", "BIO_new_fp", C, nullptr},
    {"BIO_free", "BIO_free", C, nullptr},
    {"X509_getm_notBefore", "X509_getm_notBefore", C, nullptr},
    {"X509_getm_notAfter", "X509_getm_notAfter", C, nullptr},
    {"EVP_PKEY_get0_RSA", "EVP_PKEY_get0_RSA", C, nullptr},
};
// Keeps table length and struct size in step, since the struct is filled as a plain array of void*
// slots.
static_assert(sizeof kBindings / sizeof kBindings[0] == kOpensslFunctionCount + kOpensslAccessorCount);
static_assert(sizeof(OpensslFunctionPointers) ==
              (kOpensslFunctionCount + kOpensslAccessorCount) * sizeof(void*));

} // namespace

const OpensslBinding* opensslBindings() { return kBindings; }

// A null argument leaves that stored pointer unchanged, so one can be set without clearing the
// other.
void setOpensslInitFunctions(void* initSsl, void* initCrypto)
{
    if (initSsl != nullptr)
        g_initSsl.store(reinterpret_cast<InitFunction>(initSsl));
    if (initCrypto != nullptr)
        g_initCrypto.store(reinterpret_cast<InitFunction>(initCrypto));
}

} // namespace sslbootstrap
