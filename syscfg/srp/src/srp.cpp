// SRP sessions, library settings, group checks and the server-side lookup.
#include "qv/syscfg/srp/srp.h"
#include "qv/syscfg/srp/t_pwd.h"

#include "qv/foundation/osdep/CriticalSection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Smallest modulus size, in bits, that SRP_set_params accepts.
int srp_modulus_min_bits = 512;

// Default secret size: 256 bits whatever the modulus size.
int default_secret_bits_cb(int) { return 256; }
SRP_secret_bits_cb srp_sb_cb = default_secret_bits_cb;

bool library_initialized = false;
std::atomic<bool> _init_sync_called{false};
qv::dsc::osdep::CriticalSection _cs;
int _init_sync_result = 0;

int slu_nop(SRP_SERVER_LOOKUP*) { return 0; }

// Finds the user's password-file record and loads its group and salt through SRP_set_params, which
// runs the group check and the method's params hook. The stored verifier then goes to the method's
// auth hook. Returns -1 if the user is absent or either step fails.
int slu_sys_lookup(SRP_SERVER_LOOKUP*, SRP* srp, cstr* username)
{
    t_passwd* p = gettpnam(username->data);
    if (p == nullptr)
        return -1;
    if (SRP_set_params(srp, p->tc.modulus.data, p->tc.modulus.len, p->tc.generator.data, p->tc.generator.len,
                       p->tp.salt.data, p->tp.salt.len) != 0)
        return -1;
    return srp->method->auth(srp, p->tp.password.data, p->tp.password.len) != 0 ? -1 : 0;
}

// Both hooks before the lookup do nothing, so the shared instance needs no setup or teardown.
SRP_SERVER_LOOKUP_METHOD srp_s_lu_sys_meth = {"SRP/EPS system lookup", slu_nop, slu_nop, slu_sys_lookup,
                                               nullptr};
// Static instance handed out by SRP_SERVER_system_lookup. It must not go to
// SRP_SERVER_LOOKUP_free, which calls std::free on it.
SRP_SERVER_LOOKUP srp_s_sys_lookup = {&srp_s_lu_sys_meth, nullptr};

// Replaces *slot by a new number made from the bytes; false on failure.
bool setNumber(BigInteger* slot, const unsigned char* bytes, int length)
{
    // The new number is built before the old one is cleared and freed, so on failure the slot
    // keeps its previous value.
    BigInteger n = BigIntegerFromBytes(bytes, length);
    if (n == nullptr)
        return false;
    if (*slot != nullptr)
        BigIntegerClearFree(*slot);
    *slot = n;
    return true;
}

// Creates the output string when the caller passed a null one; the caller owns it either way.
// Returns null only if creation fails.
cstr** outputString(cstr** result)
{
    if (*result == nullptr)
        *result = cstr_new();
    return *result != nullptr ? result : nullptr;
}

} // namespace

// Initializes the number library and seeds the random pool. Repeated calls return 0 until
// SRP_finalize_library clears the flag.
int SRP_initialize_library()
{
    if (library_initialized)
        return 0;
    if (BigIntegerInitialize() != 0)
        return -1;
    t_stronginitrand();
    library_initialized = true;
    return 0;
}

// Double-checked locking: the acquire load pairs with the release store, so a thread that sees the
// flag also sees initialization done. Only the first caller gets SRP_initialize_library's result;
// later calls return 0 at once.
int SRP_initialize_library_sync()
{
    if (_init_sync_called.load(std::memory_order_acquire))
        return 0;
    qv::dsc::osdep::CriticalSectionLock lock(_cs);
    if (_init_sync_called.load(std::memory_order_relaxed))
        return 0;
    _init_sync_result = SRP_initialize_library();
    _init_sync_called.store(true, std::memory_order_release);
    return _init_sync_result;
}

int SRP_finalize_library()
{
    library_initialized = false;
    return BigIntegerFinalize();
}

int SRP_set_modulus_min_bits(int minbits)
{
    srp_modulus_min_bits = minbits;
    return 0;
}

int SRP_get_modulus_min_bits() { return srp_modulus_min_bits; }

int SRP_set_secret_bits_cb(SRP_secret_bits_cb cb)
{
    srp_sb_cb = cb != nullptr ? cb : default_secret_bits_cb;
    return 0;
}

int SRP_get_secret_bits(int modsize) { return srp_sb_cb(modsize); }

int SRP_use_engine(const char* engine) { return BigIntegerUseEngine(engine); }

SRP* SRP_new(SRP_METHOD* meth)
{
    if (meth == nullptr)
        return nullptr;
    // calloc leaves every number, string and pointer null, so SRP_free can skip anything never
    // set.
    auto* srp = static_cast<SRP*>(std::calloc(1, sizeof(SRP)));
    if (srp == nullptr)
        return nullptr;
    srp->user = cstr_new();
    srp->extra = cstr_new();
    srp->num_ctx = BigIntegerCtxNew();
    srp->method = meth;
    if (srp->user == nullptr || srp->extra == nullptr || (meth->init != nullptr && meth->init(srp) != 0)) {
        srp->method = nullptr; // init failed: nothing for finish to undo
        SRP_free(srp);
        return nullptr;
    }
    return srp;
}

// The verifier, x, secret_a, premaster and the three strings are cleared before being freed;
// modulus, generator, pub_a and scrambler are freed plainly. The struct is zeroed before release.
// Returns -1 for null.
int SRP_free(SRP* srp)
{
    if (srp == nullptr)
        return -1;
    if (srp->method != nullptr && srp->method->finish != nullptr)
        srp->method->finish(srp);
    for (cstr* s : {srp->user, srp->salt, srp->extra})
        if (s != nullptr)
            cstr_clear_free(s);
    for (BigInteger n : {srp->verifier, srp->x, srp->secret_a, srp->premaster})
        if (n != nullptr)
            BigIntegerClearFree(n);
    for (BigInteger n : {srp->modulus, srp->generator, srp->pub_a, srp->scrambler})
        if (n != nullptr)
            BigIntegerFree(n);
    BigIntegerModAccelFree(srp->accel);
    BigIntegerCtxFree(srp->num_ctx);
    std::memset(srp, 0, sizeof *srp);
    std::free(srp);
    return 0;
}

int SRP_set_client_param_verify_cb(SRP* srp, SRP_client_param_verify_cb cb)
{
    srp->group_check = cb;
    return 0;
}

int SRP_set_server_lookup(SRP* srp, SRP_SERVER_LOOKUP* lookup)
{
    srp->user_lookup = lookup;
    return 0;
}

// Stores the name and, if a lookup is attached, runs it at once and returns its result. The lookup
// must therefore be set before the user, as SRP_server_init_user does.
int SRP_set_user_raw(SRP* srp, const unsigned char* user, int userlen)
{
    if (srp == nullptr || user == nullptr || userlen < 0 ||
        cstr_setn(srp->user, reinterpret_cast<const char*>(user), userlen) < 0)
        return -1;
    if (srp->user_lookup != nullptr)
        return SRP_SERVER_do_lookup(srp->user_lookup, srp, srp->user);
    return 0;
}

int SRP_set_username(SRP* srp, const char* username)
{
    if (username == nullptr)
        return -1;
    return SRP_set_user_raw(srp, reinterpret_cast<const unsigned char*>(username),
                            static_cast<int>(std::strlen(username)));
}

// Runs in order: replaces modulus and generator, makes the accelerator if the flag asks and none
// exists, stores the salt, then checks minimum size, group callback and the method's params hook.
// Values are stored before the checks, so a rejected call still leaves them in srp. A non-zero
// callback result is returned unchanged.
int SRP_set_params(SRP* srp, const unsigned char* modulus, int modlen, const unsigned char* generator, int genlen,
                   const unsigned char* salt, int saltlen)
{
    if (srp == nullptr || modulus == nullptr || generator == nullptr || salt == nullptr || modlen < 0 ||
        genlen < 0 || saltlen < 0)
        return -1;
    if (!setNumber(&srp->modulus, modulus, modlen) || !setNumber(&srp->generator, generator, genlen))
        return -1;
    if ((srp->flags & SRP_FLAG_MOD_ACCEL) != 0 && srp->accel == nullptr)
        srp->accel = BigIntegerModAccelNew(srp->modulus, srp->num_ctx);
    if (srp->salt == nullptr && (srp->salt = cstr_new()) == nullptr)
        return -1;
    if (cstr_setn(srp->salt, reinterpret_cast<const char*>(salt), saltlen) < 0)
        return -1;
    if (BigIntegerBitLen(srp->modulus) < srp_modulus_min_bits)
        return -1;
    if (srp->group_check != nullptr) {
        const int r = srp->group_check(srp, modulus, modlen, generator, genlen);
        if (r != 0)
            return r;
    }
    return srp->method->params(srp, modulus, modlen, generator, genlen, salt, saltlen);
}

int SRP_set_authenticator(SRP* srp, const unsigned char* a, int alen)
{
    return alen < 0 ? -1 : srp->method->auth(srp, a, alen);
}

int SRP_set_auth_password(SRP* srp, const char* password)
{
    if (password == nullptr)
        return -1;
    return srp->method->passwd(srp, reinterpret_cast<const unsigned char*>(password),
                               static_cast<int>(std::strlen(password)));
}

int SRP_set_auth_password_raw(SRP* srp, const unsigned char* password, int passlen)
{
    return passlen < 0 ? -1 : srp->method->passwd(srp, password, passlen);
}

int SRP_gen_pub(SRP* srp, cstr** result)
{
    return result != nullptr && outputString(result) ? srp->method->genpub(srp, result) : -1;
}

// Non-positive lengths add nothing. Always returns 0.
int SRP_add_ex_data(SRP* srp, const unsigned char* data, int datalen)
{
    if (datalen > 0)
        cstr_appendn(srp->extra, reinterpret_cast<const char*>(data), datalen);
    return 0;
}

int SRP_compute_key(SRP* srp, cstr** result, unsigned char* pubkey, int pubkeylen)
{
    if (result == nullptr || pubkey == nullptr || pubkeylen < 0 || !outputString(result))
        return -1;
    return srp->method->key(srp, result, pubkey, pubkeylen);
}

int SRP_verify(SRP* srp, const unsigned char* proof, int prooflen)
{
    return proof == nullptr ? -1 : srp->method->verify(srp, proof, prooflen);
}

int SRP_respond(SRP* srp, cstr** response)
{
    return response != nullptr && outputString(response) ? srp->method->respond(srp, response) : -1;
}

// Attaches the system lookup first, so that setting the name triggers the password-file lookup.
int SRP_server_init_user(SRP* srp, const char* username)
{
    SRP_set_server_lookup(srp, SRP_SERVER_system_lookup());
    return SRP_set_username(srp, username);
}

SRP_SERVER_LOOKUP* SRP_SERVER_system_lookup() { return &srp_s_sys_lookup; }

// The struct is zero-filled. If init fails it is freed without calling finish.
SRP_SERVER_LOOKUP* SRP_SERVER_LOOKUP_new(SRP_SERVER_LOOKUP_METHOD* meth)
{
    auto* slu = static_cast<SRP_SERVER_LOOKUP*>(std::calloc(1, sizeof(SRP_SERVER_LOOKUP)));
    if (slu == nullptr)
        return nullptr;
    slu->meth = meth;
    if (meth->init != nullptr && meth->init(slu) != 0) {
        std::free(slu);
        return nullptr;
    }
    return slu;
}

int SRP_SERVER_LOOKUP_free(SRP_SERVER_LOOKUP* slu)
{
    if (slu == nullptr)
        return -1;
    if (slu->meth->finish != nullptr)
        slu->meth->finish(slu);
    std::free(slu);
    return 0;
}

int SRP_SERVER_do_lookup(SRP_SERVER_LOOKUP* slu, SRP* srp, cstr* username)
{
    return slu->meth->lookup(slu, srp, username);
}

// Accepts only a group whose modulus and generator bytes exactly match one of the preconfigured
// groups.
int SRP_CLIENT_builtin_param_verify_cb(SRP*, const unsigned char* mod, int modlen, const unsigned char* gen,
                                       int genlen)
{
    for (int i = 0; i < t_getprecount(); ++i) {
        const t_preconf* p = t_getpreparam(i);
        if (p != nullptr && p->modulus.len == modlen && p->generator.len == genlen &&
            std::memcmp(p->modulus.data, mod, static_cast<std::size_t>(modlen)) == 0 &&
            std::memcmp(p->generator.data, gen, static_cast<std::size_t>(genlen)) == 0)
            return 0;
    }
    return -1;
}

// Falls back to a safe-prime test on srp->modulus and srp->generator, not on the byte arguments;
// SRP_set_params stores those numbers before calling the callback. With N 23 and q 11: g 5 passes
// since 5^11 mod 23 is 22, and g 2 fails since 2^11 mod 23 is 1. g 22 passes the power test but is
// refused because g + 1 equals N.
int SRP_CLIENT_compat_param_verify_cb(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen,
                                      int genlen)
{
    if (SRP_CLIENT_builtin_param_verify_cb(srp, mod, modlen, gen, genlen) == 0)
        return 0;
    // A safe-prime group: N and q = (N - 1) / 2 prime, g below N, g^q = -1.
    BigInteger q = BigIntegerFromInt(0), t = BigIntegerFromInt(0);
    int r = -1;
    if (q != nullptr && t != nullptr && srp->modulus != nullptr && srp->generator != nullptr &&
        BigIntegerCheckPrime(srp->modulus) == 1 && BigIntegerSubInt(q, srp->modulus, 1) == 0 &&
        BigIntegerDivInt(q, q, 2) == 0 && BigIntegerCheckPrime(q) == 1 &&
        BigIntegerCmp(srp->modulus, srp->generator) > 0 &&
        BigIntegerModExp(t, srp->generator, q, srp->modulus) == 0 && BigIntegerAddInt(t, t, 1) == 0 &&
        BigIntegerCmp(t, srp->modulus) == 0 && BigIntegerAddInt(t, srp->generator, 1) == 0 &&
        BigIntegerCmp(t, srp->modulus) != 0)
        r = 0;
    BigIntegerFree(q);
    BigIntegerFree(t);
    return r;
}

// The default is the strict check, which accepts preconfigured groups only.
int SRP_CLIENT_default_param_verify_cb(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen,
                                       int genlen)
{
    return SRP_CLIENT_builtin_param_verify_cb(srp, mod, modlen, gen, genlen);
}
