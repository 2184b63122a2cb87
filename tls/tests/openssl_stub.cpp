// Stand-in OpenSSL libraries for the loading tests: libcrypto.so.3 and
// libssl.so.3 with the names the TLS bootstrap resolves and nothing behind
// them. STUB_OMIT removes one name; STUB_UNSEEDED makes RAND_status say the
// generator is never seeded.
extern "C" {
#define STUB(name) __attribute__((visibility("default"))) int name() { return 1; }
#ifdef STUB_SSL
STUB(OPENSSL_init_ssl)
#else
STUB(OPENSSL_init_crypto)
__attribute__((visibility("default"))) int RAND_status()
{
#ifdef STUB_UNSEEDED
    return 0;
#else
    return 1;
#endif
}
STUB(RAND_seed) STUB(RAND_add) STUB(RAND_poll) STUB(X509_new) STUB(X509_set_version) STUB(X509_NAME_new)
STUB(X509_NAME_add_entry_by_txt) STUB(X509_set_issuer_name) STUB(X509_set_subject_name) STUB(X509_NAME_free)
STUB(X509V3_EXT_conf) STUB(X509_add_ext) STUB(X509_EXTENSION_free) STUB(X509_gmtime_adj) STUB(ASN1_INTEGER_set)
STUB(X509_get_serialNumber) STUB(X509_set_serialNumber) STUB(X509_set_pubkey) STUB(X509_sign) STUB(EVP_PKEY_free)
STUB(RSA_generate_key) STUB(RSA_check_key) STUB(EVP_PKEY_new) STUB(EVP_PKEY_assign) STUB(RSA_free) STUB(EVP_sha256)
STUB(PEM_ASN1_write_bio) STUB(i2d_RSAPrivateKey) STUB(PEM_write_bio_X509) STUB(ERR_get_error)
STUB(ERR_reason_error_string) STUB(BIO_new_file) STUB(BIO_new_fp) STUB(BIO_free) STUB(X509_getm_notBefore)
STUB(X509_getm_notAfter) STUB(EVP_PKEY_get0_RSA)
#ifndef STUB_OMIT_X509_FREE
STUB(X509_free)
#endif
#endif
}
