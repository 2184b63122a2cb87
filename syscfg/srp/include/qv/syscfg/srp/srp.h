// SRP-6a sessions: one srp_st per exchange, filled in by a client method, in
// the order SRP_new, SRP_set_username, SRP_set_params,
// SRP_set_auth_password, SRP_gen_pub, SRP_compute_key, SRP_respond,
// optionally SRP_verify, SRP_free. The proof contexts accumulate in call
// order. A session belongs to one thread; only the library initialisation is
// thread-safe. Results: 0 success, -1 failure unless a comment says otherwise.
#pragma once

#include "qv/syscfg/srp/srp_aux.h"

struct srp_st;
typedef srp_st SRP;

struct SRP_METHOD {
    const char* name;
    int (*init)(SRP* srp);
    int (*finish)(SRP* srp);
    int (*params)(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen, int genlen,
                  const unsigned char* salt, int saltlen);
    int (*auth)(SRP* srp, const unsigned char* a, int alen);
    int (*passwd)(SRP* srp, const unsigned char* pass, int passlen);
    int (*genpub)(SRP* srp, cstr** result);
    int (*key)(SRP* srp, cstr** result, unsigned char* pubkey, int pubkeylen);
    int (*verify)(SRP* srp, const unsigned char* proof, int prooflen);
    int (*respond)(SRP* srp, cstr** proof);
    void* data;
};

struct SRP_SERVER_LOOKUP;
struct SRP_SERVER_LOOKUP_METHOD {
    const char* name;
    int (*init)(SRP_SERVER_LOOKUP* slu);
    int (*finish)(SRP_SERVER_LOOKUP* slu);
    int (*lookup)(SRP_SERVER_LOOKUP* slu, SRP* srp, cstr* username);
    void* data;
};
struct SRP_SERVER_LOOKUP {
    SRP_SERVER_LOOKUP_METHOD* meth;
    void* data;
};

typedef int (*SRP_client_param_verify_cb)(SRP* srp, const unsigned char* mod, int modlen,
                                          const unsigned char* gen, int genlen);
typedef int (*SRP_secret_bits_cb)(int modsize);

enum {
    SRP_ROLE_CLIENT = 12,
    SRP_FLAG_MOD_ACCEL = 0x1, // ask for modular-exponentiation acceleration
    SRP_FLAG_LEFT_PAD = 0x2,  // pad A, B and g to the modulus length in hashes
};

struct srp_st {
    int role;
    int flags;
    cstr* user;
    BigInteger modulus;   // N
    BigInteger generator; // g
    cstr* salt;
    BigInteger verifier;  // v = g^x mod N
    BigInteger x;
    BigInteger pub_a;     // A
    BigInteger secret_a;  // a
    BigInteger scrambler; // u
    BigInteger premaster; // S
    cstr* extra;          // mixed into the client proof after K
    SRP_METHOD* method;
    void* method_state;
    BigIntegerCtx num_ctx;
    BigIntegerModAccel accel;
    SRP_client_param_verify_cb group_check;
    SRP_SERVER_LOOKUP* user_lookup;
};

int SRP_initialize_library();
// Once per process behind a lock; the first call's result, later calls 0.
int SRP_initialize_library_sync();
int SRP_finalize_library();
int SRP_set_modulus_min_bits(int minbits);
int SRP_get_modulus_min_bits();
int SRP_set_secret_bits_cb(SRP_secret_bits_cb cb);
int SRP_get_secret_bits(int modsize);
int SRP_use_engine(const char* engine);

SRP* SRP_new(SRP_METHOD* meth);
int SRP_free(SRP* srp);
int SRP_set_client_param_verify_cb(SRP* srp, SRP_client_param_verify_cb cb);
int SRP_set_server_lookup(SRP* srp, SRP_SERVER_LOOKUP* lookup);
int SRP_set_username(SRP* srp, const char* username);
int SRP_set_user_raw(SRP* srp, const unsigned char* user, int userlen);
int SRP_set_params(SRP* srp, const unsigned char* modulus, int modlen, const unsigned char* generator,
                   int genlen, const unsigned char* salt, int saltlen);
int SRP_set_authenticator(SRP* srp, const unsigned char* a, int alen);
int SRP_set_auth_password(SRP* srp, const char* password);
int SRP_set_auth_password_raw(SRP* srp, const unsigned char* password, int passlen);
int SRP_gen_pub(SRP* srp, cstr** result);
int SRP_add_ex_data(SRP* srp, const unsigned char* data, int datalen);
int SRP_compute_key(SRP* srp, cstr** result, unsigned char* pubkey, int pubkeylen);
int SRP_verify(SRP* srp, const unsigned char* proof, int prooflen);
int SRP_respond(SRP* srp, cstr** response);

int SRP_server_init_user(SRP* srp, const char* username);
SRP_SERVER_LOOKUP* SRP_SERVER_system_lookup();
SRP_SERVER_LOOKUP* SRP_SERVER_LOOKUP_new(SRP_SERVER_LOOKUP_METHOD* meth);
int SRP_SERVER_LOOKUP_free(SRP_SERVER_LOOKUP* slu);
int SRP_SERVER_do_lookup(SRP_SERVER_LOOKUP* slu, SRP* srp, cstr* username);

int SRP_CLIENT_builtin_param_verify_cb(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen,
                                       int genlen);
int SRP_CLIENT_compat_param_verify_cb(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen,
                                      int genlen);
int SRP_CLIENT_default_param_verify_cb(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen,
                                       int genlen);

SRP_METHOD* SRP6_client_method();
SRP_METHOD* SRP6a_client_method();
