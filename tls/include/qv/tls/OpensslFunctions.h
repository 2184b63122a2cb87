// The OpenSSL functions the TLS bootstrap resolves by name, with their
// 1.0-series signatures. The structures stay opaque here.
#pragma once

#include <cstdio>

struct x509_st;
struct X509_name_st;
struct X509_extension_st;
struct asn1_string_st;
struct evp_pkey_st;
struct rsa_st;
struct evp_md_st;
struct evp_cipher_st;
struct bio_st;

namespace sslbootstrap {

using X509 = x509_st;
using X509_NAME = X509_name_st;
using X509_EXTENSION = X509_extension_st;
using ASN1_TIME = asn1_string_st;
using ASN1_INTEGER = asn1_string_st;
using EVP_PKEY = evp_pkey_st;
using RSA = rsa_st;
using EVP_MD = evp_md_st;
using EVP_CIPHER = evp_cipher_st;
using BIO = bio_st;
using i2d_of_void = int(const void*, unsigned char**);

// Constants of OpenSSL's interface (checked against its headers in
// OpensslAdapters.cpp).
constexpr int kMbstringAsc = 0x1001;
constexpr int kEvpPkeyRsa = 6;
constexpr unsigned long kRsaF4 = 0x10001;
constexpr int kBioNoClose = 0;

struct OpensslFunctionPointers {
    int (*SSL_library_init)();
    void (*SSL_load_error_strings)();
    void (*OPENSSL_add_all_algorithms_noconf)();
    int (*RAND_status)();
    void (*RAND_seed)(const void*, int);
    void (*RAND_add)(const void*, int, double);
    int (*RAND_poll)();
    void (*CRYPTO_set_locking_callback)(void (*)(int, int, const char*, int));
    void (*CRYPTO_set_id_callback)(unsigned long (*)());
    void (*CRYPTO_set_dynlock_create_callback)(void* (*)(const char*, int));
    void (*CRYPTO_set_dynlock_lock_callback)(void (*)(int, void*, const char*, int));
    void (*CRYPTO_set_dynlock_destroy_callback)(void (*)(void*, const char*, int));
    int (*CRYPTO_num_locks)();
    X509* (*X509_new)();
    int (*X509_set_version)(X509*, long);
    X509_NAME* (*X509_NAME_new)();
    int (*X509_NAME_add_entry_by_txt)(X509_NAME*, const char*, int, const unsigned char*, int, int, int);
    int (*X509_set_issuer_name)(X509*, const X509_NAME*);
    int (*X509_set_subject_name)(X509*, const X509_NAME*);
    void (*X509_NAME_free)(X509_NAME*);
    X509_EXTENSION* (*X509V3_EXT_conf)(void* conf, void* ctx, const char* name, const char* value);
    int (*X509_add_ext)(X509*, X509_EXTENSION*, int);
    void (*X509_EXTENSION_free)(X509_EXTENSION*);
    ASN1_TIME* (*X509_gmtime_adj)(ASN1_TIME*, long);
    int (*ASN1_INTEGER_set)(ASN1_INTEGER*, long);
    ASN1_INTEGER* (*X509_get_serialNumber)(X509*);
    int (*X509_set_serialNumber)(X509*, ASN1_INTEGER*);
    int (*X509_set_pubkey)(X509*, EVP_PKEY*);
    int (*X509_sign)(X509*, EVP_PKEY*, const EVP_MD*);
    void (*EVP_PKEY_free)(EVP_PKEY*);
    void (*X509_free)(X509*);
    RSA* (*RSA_generate_key)(int, unsigned long, void (*)(int, int, void*), void*);
    int (*RSA_check_key)(const RSA*);
    EVP_PKEY* (*EVP_PKEY_new)();
    int (*EVP_PKEY_assign)(EVP_PKEY*, int, void*);
    void (*RSA_free)(RSA*);
    const EVP_MD* (*EVP_sha256)();
    int (*PEM_ASN1_write_bio)(i2d_of_void*, const char*, BIO*, const void*, const EVP_CIPHER*, const unsigned char*,
                              int, int (*)(char*, int, int, void*), void*);
    int (*i2d_RSAPrivateKey)(const RSA*, unsigned char**);
    int (*PEM_write_bio_X509)(BIO*, X509*);
    unsigned long (*ERR_get_error)();
    const char* (*ERR_reason_error_string)(unsigned long);
    BIO* (*BIO_new_file)(const char*, const char*);
    BIO* (*BIO_new_fp)(std::FILE*, int);
    int (*BIO_free)(BIO*);
    // The 1.0 code read these three straight from the structures, which
    // OpenSSL 3 keeps opaque; they are resolved after the 45.
    ASN1_TIME* (*X509_getm_notBefore)(const X509*);
    ASN1_TIME* (*X509_getm_notAfter)(const X509*);
    RSA* (*EVP_PKEY_get0_RSA)(const EVP_PKEY*);
};

constexpr int kOpensslFunctionCount = 45;
constexpr int kOpensslAccessorCount = 3;

enum class OpensslLibrary { Crypto, Tls };

// How each entry is bound, in table order. OpenSSL 3 has nine of the 1.0
// names only as macros: those entries get our adapters, which call the
// OpenSSL 3 form named in `symbol` (or nothing, where OpenSSL 3 made the call
// a no-op: it locks internally and has one static lock).
struct OpensslBinding {
    const char* name;     // the 1.0 name
    const char* symbol;   // resolved by this name; null: the adapter alone
    OpensslLibrary library;
    void* adapter;        // non-null: the entry calls this
};

// kOpensslFunctionCount + kOpensslAccessorCount entries.
const OpensslBinding* opensslBindings();
// Where resolveOpenssl keeps the OpenSSL 3 symbols behind the adapters.
void setOpensslInitFunctions(void* initSsl, void* initCrypto);

} // namespace sslbootstrap
